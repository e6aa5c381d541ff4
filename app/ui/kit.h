#pragma once

#include <QColor>
#include <QString>
#include <functional>
#include <optional>

#include "ui/widgets/frames.h"
#include "ui/widgets/pill_button.h"
#include "ui/widgets/text_label.h"

class QWidget;

// The widget kit every screen is drawn from. Each function builds a new
// widget from the current palette (read afresh, never cached) and hands it to
// the caller, who places it. Icons are names of the embedded set ("pencil").
namespace korvane::ui {

// A full-width card: padding 1.25 rem, gap 0.75 rem, radius 10, 1 px border,
// surface background. Fill it through its QVBoxLayout (card()->layout()).
CardFrame* card();

// A card heading: a 15 px accent icon, then the title (0.875 rem, 600, text).
QWidget* card_title(const QString& icon, const QString& title);

// A settings row: title and muted description on the left (at least 220 px,
// growing), the control at the end; the control wraps onto a second line
// when the row is too narrow. The row takes ownership of control.
QWidget* setting_row(const QString& title, const QString& description, QWidget* control);

// A numbered set-up step: a 22 px accent_soft circle with the number, then
// the title and a muted detail.
QWidget* step(unsigned number, const QString& title, const QString& detail);

// Small muted text (0.75 rem, text_muted) and secondary text (0.875 rem,
// text_secondary); both wrap.
TextLabel* muted(const QString& text);
TextLabel* secondary(const QString& text);

// A small pill label tinted with colour (background at 0.14 of its alpha);
// the optional 11 px icon comes first.
ChipWidget* chip(const std::optional<QString>& icon, const QString& text, const QColor& colour);

// A size x size tile with an accent gradient and a white icon at 0.52 x size.
IconTile* icon_tile(const QString& icon, double size);

// The outlined pill button. A disabled one never calls on_click.
PillButton* ghost_button(const QString& id, const std::optional<QString>& icon, const QString& label,
                         bool enabled, std::function<void()> on_click);

// The filled call-to-action pill (danger: a red one).
PillButton* cta(const QString& id, const QString& icon, const QString& label, bool enabled, bool danger,
                std::function<void()> on_click);

// Re-parents a persistent widget into a layout and shows it.
void place(QWidget* widget, class QLayout* layout);

}  // namespace korvane::ui
