/*
 * Builds small widgets whose colours are given as palette slot names. Clickable turns mouse events
 * into hovered and pressed flags plus a callback; the icon button and segment option derive from
 * it and paint from those flags. Painted fills look their colour up at each paint, while labels
 * and icons receive theirs when built or when the hover changes. The factory functions return
 * widgets without a parent, so the caller has to place them in a layout or own them.
 */
#include "ui/controls.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <string>
#include <utility>

#include "theme/palettes.h"
#include "ui/kit.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_label.h"

namespace korvane::app {

namespace {

// A widget filled with a palette slot, with rounded corners and an
// optional 1 px border of another slot.
class Box final : public QWidget {
public:
    // The slot names are copied into strings because painting happens long after the caller's
    // views may have gone. The "tint" property records the fill's slot name on the widget.
    Box(std::string_view slot, int radius, bool round, std::string_view border = {})
        : slot_(slot), border_(border), radius_(radius), round_(round) {
        setProperty("tint", qs(slot_));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(slot_color(slot_));
        QRectF box(rect());
        if (border_.empty()) {
            p.setPen(Qt::NoPen);
        } else {
            // The line on whole pixels, inside the widget.
            p.setPen(QPen(slot_color(border_), 1));
            // A 1 px pen is centred on its path. In a box 20 px wide the edges move to 0.5 and
            // 19.5, so the line covers pixels 0 and 19 exactly instead of blurring over two.
            box.adjust(0.5, 0.5, -0.5, -0.5);
        }
        if (round_) {
            // The radius plays no part here; the ellipse follows the widget's size.
            p.drawEllipse(box);
        } else {
            p.drawRoundedRect(box, radius_, radius_);
        }
    }

private:
    std::string slot_;
    std::string border_;
    int radius_;
    bool round_;
};

class IconButton final : public Clickable {
public:
    IconButton(const QString& icon, std::function<void()> on_click) : Clickable(std::move(on_click)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 6, 6, 6);
        icon_ = new ui::IconWidget(icon, 14, slot_color("text_secondary"));
        row->addWidget(icon_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setProperty("tint", "text_secondary");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The opacity applies to this painter, so it fades the hover fill; the icon is a child
        // widget and paints itself.
        if (pressed()) p.setOpacity(0.7);
        if (hovered()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(slot_color("hover"));
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
    }
    void hover_changed() override {
        const char* slot = hovered() ? "text" : "text_secondary";
        // The icon holds its own colour and must be told of the change, while update() below
        // repaints the background behind it.
        icon_->set_colour(slot_color(slot));
        setProperty("tint", slot);
        update();
    }

private:
    ui::IconWidget* icon_;
};

// The selection is fixed when the option is built and has no setter, so showing another choice
// means building the row again.
class SegmentOption final : public Clickable {
public:
    SegmentOption(const QString& label, bool selected, std::function<void()> on_click)
        : Clickable(std::move(on_click)), selected_(selected) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(rem_px(0.75), 5, rem_px(0.75), 5);
        QLabel* text = text_label(label, 0.875 * 14, selected ? 600 : 400, selected ? "accent" : "text_secondary");
        row->addWidget(text);
        setProperty("selected", selected);
        setProperty("text", label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // A selected option keeps its fill under the pointer. One that is neither selected nor
        // hovered paints nothing, and the row's own background shows through.
        const char* fill = selected_ ? "control" : (hovered() ? "hover" : nullptr);
        if (!fill) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(slot_color(fill));
        p.drawRoundedRect(QRectF(rect()), 7, 7);
    }

private:
    bool selected_;
};

}  // namespace

Clickable::Clickable(std::function<void()> on_click, bool pointer, QWidget* parent)
    : QWidget(parent), on_click_(std::move(on_click)) {
    // WA_Hover makes Qt repaint the widget when the pointer enters or leaves, which the hover
    // fills depend on.
    setAttribute(Qt::WA_Hover);
    if (pointer) setCursor(Qt::PointingHandCursor);
}

void Clickable::enterEvent(QEnterEvent*) {
    hovered_ = true;
    hover_changed();
}

void Clickable::leaveEvent(QEvent*) {
    hovered_ = false;
    // Both flags are cleared before the hook runs, so an override sees the final state.
    pressed_ = false;
    hover_changed();
}

void Clickable::mousePressEvent(QMouseEvent* event) {
    // Other buttons are ignored here. The base handler is not called, so the press stays accepted
    // and does not travel on to a parent widget.
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    update();
}

void Clickable::mouseReleaseEvent(QMouseEvent* event) {
    // A click is a press and a release inside; leaving in between drops it.
    if (event->button() != Qt::LeftButton || !pressed_) return;
    // Qt sends the release to the widget that took the press, even when the pointer has moved off
    // it, so the position has to be checked.
    const bool inside = rect().contains(event->position().toPoint());
    pressed_ = false;
    update();
    // The click may rebuild the page; nothing of this widget is touched after it.
    if (inside && on_click_) on_click_();
}

QColor slot_color(std::string_view slot) {
    using P = theme::Palette;
    // Pairs each slot name with a pointer to the palette member, so one table serves whichever
    // palette is current. A new palette colour needs an entry here before a widget can use it by
    // name.
    static constexpr std::pair<std::string_view, std::uint32_t P::*> kSlots[] = {
        {"backdrop_top", &P::backdrop_top}, {"background", &P::background},
        {"sidebar", &P::sidebar},           {"surface", &P::surface},
        {"muted_bg", &P::muted_bg},         {"inset", &P::inset},
        {"border", &P::border},             {"hover", &P::hover},
        {"control", &P::control},           {"control_hover", &P::control_hover},
        {"border_strong", &P::border_strong}, {"text", &P::text},
        {"text_secondary", &P::text_secondary}, {"text_muted", &P::text_muted},
        {"accent", &P::accent},             {"accent_active", &P::accent_active},
        {"accent_soft", &P::accent_soft},   {"primary", &P::primary},
        {"primary_hover", &P::primary_hover}, {"on_primary", &P::on_primary},
        {"success", &P::success},           {"warning", &P::warning},
        {"danger", &P::danger},
    };
    const P& palette = theme::current();
    for (const auto& [name, field] : kSlots) {
        if (name == slot) return theme::rgb(palette.*field);
    }
    // An unknown or misspelt name is not an error; it gets the normal text colour.
    return theme::rgb(palette.text);
}

int rem_px(double rem) { return ui::px(ui::rem(rem)); }

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont font_px(double px, int weight) { return ui::font_for(px, weight); }

QLabel* text_label(const QString& text, double px, int weight, std::string_view slot, bool one_line) {
    auto* label = new ui::TextLabel(text, ui::TextStyle{px, weight, slot_color(slot), !one_line});
    label->setProperty("tint", qs(slot));
    return label;
}

ui::ElidedLabel* elided_text(const QString& text, double px, int weight, std::string_view slot, const QString& id) {
    auto* label = new ui::ElidedLabel(text);
    label->setFont(font_px(px, weight));
    label->set_colour(slot_color(slot));
    // Keeps the full text readable from the widget even when the drawn text is cut.
    label->setProperty("text", text);
    label->setProperty("tint", qs(slot));
    label->setMinimumWidth(0);
    if (!id.isEmpty()) label->setObjectName(id);
    return label;
}

QWidget* rounded_box(std::string_view slot, int radius, std::string_view border) {
    return new Box(slot, radius, false, border);
}

QWidget* input_box(QWidget* input, int width) {
    auto* box = new QWidget;
    // A width of zero or less leaves the box free to follow its layout.
    if (width > 0) box->setFixedWidth(width);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    ui::place(input, row);
    return box;
}

// Returns the layout, not the widget around it; the caller gets the widget to place from the
// layout's parentWidget().
QVBoxLayout* shrinking_column(int spacing) {
    auto* column = new QWidget;
    column->setMinimumWidth(0);
    // With the Ignored policy the parent layout disregards the content's width hint, so long lines
    // can be squeezed rather than widen the page.
    column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(spacing);
    return lines;
}

QWidget* dot(int size, std::string_view slot) {
    // The size is passed as the radius but not used, as the round form draws an ellipse; the fixed
    // square below makes it a circle.
    auto* circle = new Box(slot, size, true);
    circle->setFixedSize(size, size);
    return circle;
}

QWidget* icon_button(const QString& id, const QString& icon, std::function<void()> on_click) {
    auto* button = new IconButton(icon, std::move(on_click));
    button->setObjectName(id);
    return button;
}

// With the prefix "mode" the row is named "modesegmented" and its options "mode-0", "mode-1" and
// so on. A selected index outside the list, such as -1, leaves no option highlighted.
QWidget* segmented_widget(const QString& prefix, const std::vector<QString>& labels, int selected,
                          std::function<void(int)> choose) {
    QWidget* row = rounded_box("inset", 9, "border");
    row->setObjectName(prefix + "segmented");
    row->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(rem_px(0.25));
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        // The callback and the index are captured by value, since clicks come after this function
        // has returned and its locals are gone.
        auto* option = new SegmentOption(labels[static_cast<std::size_t>(i)], i == selected, [choose, i] { choose(i); });
        option->setObjectName(prefix + "-" + QString::number(i));
        layout->addWidget(option);
    }
    return row;
}

}  // namespace korvane::app
