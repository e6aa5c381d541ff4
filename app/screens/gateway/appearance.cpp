// The appearance card: the five palettes as swatches; a click applies one,
// stores it and redraws the whole window.

#include "screens/gateway/appearance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/controls.h"
#include "ui/widgets/wrap_row_layout.h"
#include "window/frame.h"
#include "window/korv_app.h"
#include "theme/theme.h"
#include "ui/kit.h"
#include "ui/widgets/icon_widget.h"

namespace korvane::app {

SwatchColours swatch_colours(const theme::Palette& palette) {
    return {theme::rgb(palette.border),  theme::rgb(palette.sidebar), theme::rgb(palette.backdrop_top),
            theme::rgb(palette.surface), theme::rgb(palette.primary), theme::rgb(palette.control),
            theme::rgb(palette.border_strong)};
}

// ---- Miniature

SwatchMiniature::SwatchMiniature(const SwatchColours& colours, QWidget* parent) : QWidget(parent), colours_(colours) {
    setFixedHeight(62);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SwatchMiniature::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(outer, 6, 6);
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    // Content area, then the sidebar strip over its left end.
    p.fillRect(outer, colours_.backdrop);
    p.fillRect(QRectF(outer.left(), outer.top(), 26, outer.height()), colours_.sidebar);
    const double left = outer.left() + 26 + 6;
    const double width = outer.right() - 6 - left;
    p.setPen(QPen(colours_.frame, 1));
    p.setBrush(colours_.bar);
    p.drawRoundedRect(QRectF(left + 0.5, outer.top() + 6 + 0.5, width - 1, 17), 3, 3);
    const double pills_top = outer.top() + 6 + 18 + 5;
    p.setPen(Qt::NoPen);
    p.setBrush(colours_.primary_pill);
    p.drawRoundedRect(QRectF(left, pills_top, 26, 10), 5, 5);
    p.setPen(QPen(colours_.control_edge, 1));
    p.setBrush(colours_.control_pill);
    p.drawRoundedRect(QRectF(left + 26 + 4 + 0.5, pills_top + 0.5, 19, 9), 4.5, 4.5);
    p.setClipping(false);
    p.setPen(QPen(colours_.frame, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outer, 6, 6);
}

// ---- Swatch

ThemeSwatch::ThemeSwatch(const theme::Palette& palette, bool selected, std::function<void()> on_click,
                         QWidget* parent)
    : Clickable(std::move(on_click), true, parent), selected_(selected) {
    const theme::Palette& active = theme::current();
    border_ = theme::rgb(selected ? active.accent : active.border);
    hover_ = theme::rgb(active.hover);
    setObjectName(QString("theme-%1").arg(qs(palette.id)));
    setProperty("selected", selected);
    setProperty("tint", selected ? "accent" : "border");
    setFixedWidth(124);
    auto* column = new QVBoxLayout(this);
    const int pad = rem_px(0.5);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(pad);
    auto* mini = new SwatchMiniature(swatch_colours(palette));
    mini->setObjectName(objectName() + "-mini");
    column->addWidget(mini);
    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(rem_px(0.25));
    if (selected) {
        auto* mark = new ui::IconWidget("check", 13, theme::rgb(active.accent));
        mark->setObjectName(objectName() + "-check");
        mark->setProperty("tint", "accent");
        row->addWidget(mark, 0, Qt::AlignVCenter);
    }
    QLabel* name = text_label(qs(palette.name), 0.875 * 14, 400, selected ? "text" : "text_secondary");
    name->setObjectName(objectName() + "-name");
    row->addWidget(name, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addWidget(label);
}

void ThemeSwatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 2));
    p.setBrush(hovered() ? QBrush(hover_) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

// ---- The card and its action

QWidget* KorvApp::appearance_card() {
    ui::CardFrame* card = ui::card();
    card->setObjectName("appearance-card");
    card->layout()->addWidget(ui::card_title("palette", "Appearance"));
    auto* swatches = new QWidget;
    swatches->setObjectName("theme-row");
    auto* flow = new ui::WrapRowLayout(rem_px(0.75), rem_px(0.75), swatches);
    flow->setContentsMargins(0, 0, 0, 0);
    const std::string_view active = theme::current().id;
    for (const theme::Palette& palette : theme::PALETTES) {
        const std::string id(palette.id);
        flow->addWidget(new ThemeSwatch(palette, palette.id == active, [this, id] { choose_theme(id); }));
    }
    card->layout()->addWidget(swatches);
    return card;
}

void KorvApp::choose_theme(const std::string& id) {
    theme::apply(id);
    // Stored for the next start; the running window keeps the new palette
    // even when the save fails.
    edit([&id](korv::Config& c) { c.theme = id; });
    notify();
    if (frame_) frame_->window()->update();
}

}  // namespace korvane::app
