/*
 * Builds the small clickable parts used to choose providers, models and routes, plus the plain box
 * around routes. The chip, the suggestion row and the pick button derive from Clickable, which
 * takes the click handler and reports hover and press; each paints its own background from named
 * colour slots. The classes stay local, and callers get a plain QWidget from a factory function
 * that also sets the object name. The widgets are created without a parent, so the caller has to
 * place them in a layout or otherwise own them.
 */
#include "screens/models/route_widgets.h"

#include <QEnterEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <string_view>
#include <utility>

#include "ui/controls.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"

namespace korvane::app {

namespace {

// A pill whose selection is fixed at construction; showing another selection takes a new chip.
class ProviderChip final : public Clickable {
public:
    ProviderChip(const QString& name, bool selected, std::function<void()> on_click)
        : Clickable(std::move(on_click)), selected_(selected) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(ui::px(ui::rem(0.75)), 6, ui::px(ui::rem(0.75)), 6);
        // A name too long for the row ends in "…" rather than widening it.
        ui::ElidedLabel* text = elided_text(name, 0.875 * 14, 400, selected ? "accent" : "text_secondary");
        text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        row->addWidget(text);
        // Maximum lets the chip shrink below its preferred width, where the label elides, but not
        // grow beyond it.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // These properties mirror what paintEvent draws but are not read by it, so a change of
        // colours has to be made in both places.
        setProperty("selected", selected);
        setProperty("border", selected ? "accent" : "border");
        setProperty("fill", selected ? "accent_soft" : "");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the whole line
        // inside the widget. A chip 30 high gives a box of 29 and a radius of 14.5, which makes
        // the ends fully round.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double radius = box.height() / 2;
        p.setPen(QPen(slot_color(selected_ ? "accent" : "border"), 1));
        if (selected_) {
            p.setBrush(slot_color("accent_soft"));
        } else if (hovered()) {
            p.setBrush(slot_color("hover"));
        } else {
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(box, radius, radius);
    }

private:
    bool selected_;
};

// One model id in the list. The background is painted here, but the text colour belongs to the
// label, so hovering has to update both.
class SuggestionRow final : public Clickable {
public:
    SuggestionRow(const QString& model, std::function<void()> on_click) : Clickable(std::move(on_click)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(ui::px(ui::rem(0.5)), 4, ui::px(ui::rem(0.5)), 4);
        // A model id too long for the list ends in "…".
        text_ = new ui::ElidedLabel(model);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Converts pixels to points at 96 dpi: 0.875 * 14 is 12.25 pixels, which gives 9.1875
        // points.
        mono.setPointSizeF(0.875 * 14 * 72.0 / 96.0);
        text_->setFont(mono);
        // Ignored keeps a long id from widening the list; the label takes whatever width the row
        // has.
        text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        set_slot("text_secondary");
        row->addWidget(text_, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Without hover nothing is painted, so the box behind the list shows through.
        if (!hovered()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(slot_color("hover"));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    void hover_changed() override {
        set_slot(hovered() ? "text" : "text_secondary");
        update();
    }

private:
    // Needs text_ to exist, so the constructor calls it only after creating the label. The tint
    // property records the slot name beside the colour.
    void set_slot(std::string_view slot) {
        text_->set_colour(slot_color(slot));
        text_->setProperty("tint", qs(slot));
    }

    ui::ElidedLabel* text_;
};

// Draws only the frame and fill; pick_button adds the logo, name and count on top.
class PickButton final : public Clickable {
public:
    explicit PickButton(std::function<void()> on_click) : Clickable(std::move(on_click)) {
        // Its name elides when the row is narrower than the button.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Affects only what this painter draws. The logo and labels are child widgets that paint
        // themselves, so they keep full strength while pressed.
        if (pressed()) p.setOpacity(0.7);
        p.setPen(QPen(slot_color("border_strong"), 1));
        p.setBrush(slot_color(hovered() ? "control_hover" : "control"));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

}  // namespace

QWidget* provider_chip(const QString& id, const QString& name, bool selected, std::function<void()> on_click) {
    auto* chip = new ProviderChip(name, selected, std::move(on_click));
    chip->setObjectName(id);
    return chip;
}

QWidget* suggestion_row(const QString& model, std::function<void()> on_click) {
    auto* row = new SuggestionRow(model, std::move(on_click));
    // The name differs for each model id, while the role is the same on every row, so rows can be
    // found singly or as a group.
    row->setObjectName("sugg-" + model);
    row->setProperty("role", "sugg-row");
    return row;
}

QWidget* pick_button(const QString& id, QWidget* logo, const QString& name, int routes,
                     std::function<void()> on_click) {
    auto* button = new PickButton(std::move(on_click));
    button->setObjectName(id);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(6, 5, ui::px(ui::rem(0.75)), 5);
    row->setSpacing(ui::px(ui::rem(0.5)));
    // The logo is optional. Adding it to the button's layout makes the button its parent, and so
    // its owner.
    if (logo != nullptr) row->addWidget(logo, 0, Qt::AlignVCenter);
    ui::ElidedLabel* title = elided_text(name, 0.875 * 14, 400, "text");
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(title, 0, Qt::AlignVCenter);
    // The count is a plain label, so in a tight row it is the title that elides.
    QLabel* count = text_label(QString::number(routes), 0.75 * 14, 400, "text_muted");
    count->setObjectName(id + "-count");
    row->addWidget(count, 0, Qt::AlignVCenter);
    return button;
}

QWidget* route_box() { return rounded_box("muted_bg", 8, "border"); }

}  // namespace korvane::app
