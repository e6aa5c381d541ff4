/*
 * Builds the styled widgets that screens assemble, turning palette slots and rem lengths into the
 * style structs the widget classes take. Colours are looked up while a widget is being built, so
 * these functions do not recolour widgets that already exist. Nothing is stored here between
 * calls: the builders return a new widget without a parent, and the caller's layout takes it over.
 */
#include "ui/kit.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "theme/palettes.h"
#include "ui/units.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/wrap_row_layout.h"

namespace korvane::ui {
namespace {

// Takes a pointer to a Palette member, so a call names the slot and the colour is read from
// whichever palette is current at that moment.
QColor field(std::uint32_t theme::Palette::*member) { return theme::rgb(theme::current().*member); }

}  // namespace

CardFrame* card() {
  auto* frame = new CardFrame({field(&theme::Palette::surface), field(&theme::Palette::border), 10});
  frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Constructing the layout with the frame as parent also installs it, which is what lets callers
  // reach it through card()->layout().
  auto* layout = new QVBoxLayout(frame);
  const int pad = px(rem(1.25));
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(px(rem(0.75)));
  return frame;
}

QWidget* card_title(const QString& icon, const QString& title) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(px(rem(0.5)));
  layout->addWidget(new IconWidget(icon, 15, field(&theme::Palette::accent)), 0, Qt::AlignVCenter);
  layout->addWidget(new TextLabel(title, {rem(0.875), 600, field(&theme::Palette::text)}), 1,
                    Qt::AlignVCenter);
  return row;
}

QWidget* setting_row(const QString& title, const QString& description, QWidget* control) {
  auto* row = new QWidget;
  row->setObjectName("setting-row");
  auto* layout = new WrapRowLayout(px(rem(1)), px(rem(0.5)), row);
  layout->setContentsMargins(0, 6, 0, 6);
  auto* text = new QWidget;
  auto* column = new QVBoxLayout(text);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(new TextLabel(title, {rem(0.875), 400, field(&theme::Palette::text)}));
  column->addWidget(muted(description));
  text->setMinimumWidth(220);
  text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->add_growing(text);
  layout->addWidget(control);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The row gets taller once its text or control wraps; without this flag a parent layout would
  // not ask for the height at the actual width.
  policy.setHeightForWidth(true);
  row->setSizePolicy(policy);
  return row;
}

QWidget* step(unsigned number, const QString& title, const QString& detail) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(px(rem(0.75)));
  StepCircle::Style circle{field(&theme::Palette::accent_soft), field(&theme::Palette::accent), 22,
                           rem(0.75), 700};
  // Top alignment keeps the circle level with the title when the detail wraps to several lines.
  layout->addWidget(new StepCircle(QString::number(number), circle), 0, Qt::AlignTop);
  auto* text = new QWidget;
  auto* column = new QVBoxLayout(text);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(new TextLabel(title, {rem(0.875), 400, field(&theme::Palette::text)}));
  column->addWidget(muted(detail));
  text->setMinimumWidth(0);
  layout->addWidget(text, 1, Qt::AlignTop);
  return row;
}

TextLabel* muted(const QString& text) {
  return new TextLabel(text, {rem(0.75), 400, field(&theme::Palette::text_muted)});
}

TextLabel* secondary(const QString& text) {
  return new TextLabel(text, {rem(0.875), 400, field(&theme::Palette::text_secondary)});
}

ChipWidget* chip(const std::optional<QString>& icon, const QString& text, const QColor& colour) {
  auto* pill = new ChipWidget({theme::with_opacity(colour, 0.14), colour});
  auto* layout = new QHBoxLayout(pill);
  layout->setContentsMargins(px(rem(0.5)), 2, px(rem(0.5)), 2);
  layout->setSpacing(px(rem(0.25)));
  // Without an icon the text is the sole item, so the gap set above takes no room.
  if (icon) layout->addWidget(new IconWidget(*icon, 11, colour), 0, Qt::AlignVCenter);
  layout->addWidget(new TextLabel(text, {rem(0.75), 500, colour, false}), 0, Qt::AlignVCenter);
  return pill;
}

// The lengths scale with size, so a tile keeps its proportions: size 50 gives 14 and an icon of
// 26.
IconTile* icon_tile(const QString& icon, double size) {
  return new IconTile(icon, {size, size * 0.28, size * 0.52, field(&theme::Palette::accent),
                             field(&theme::Palette::accent_active), QColor(Qt::white)});
}

PillButton* ghost_button(const QString& id, const std::optional<QString>& icon, const QString& label,
                         bool enabled, std::function<void()> on_click) {
  PillButton::Style s;
  s.pad_v = 6;
  s.pad_h = px(rem(0.75));
  s.gap = 6;
  s.font_size = rem(0.875);
  s.weight = 500;
  s.icon_size = 14;
  s.border = field(&theme::Palette::border_strong);
  s.background = field(&theme::Palette::control);
  if (enabled) {
    s.hover_background = field(&theme::Palette::control_hover);
    s.label = field(&theme::Palette::text);
    s.pressed_opacity = 0.7;
  } else {
    // Hover background equals the resting one and pressed_opacity equals opacity, so the pointer
    // brings no visible change to a disabled button.
    s.hover_background = s.background;
    s.label = field(&theme::Palette::text_muted);
    s.opacity = 0.7;
    s.pressed_opacity = 0.7;
  }
  // The callback is moved in only when enabled; otherwise an empty function goes in, so a disabled
  // button holds nothing to call. A missing icon becomes a null QString.
  return new PillButton(id, icon.value_or(QString()), label, s, enabled,
                        enabled ? std::move(on_click) : std::function<void()>());
}

PillButton* cta(const QString& id, const QString& icon, const QString& label, bool enabled, bool danger,
                std::function<void()> on_click) {
  PillButton::Style s;
  s.pad_v = 11;
  s.pad_h = px(rem(1.5));
  s.gap = px(rem(0.5));
  s.font_size = rem(1);
  s.weight = 600;
  s.icon_size = 16;
  // danger has an effect only while enabled; a disabled button looks the same either way.
  if (enabled) {
    const QColor danger_colour = field(&theme::Palette::danger);
    s.background = danger ? danger_colour : field(&theme::Palette::primary);
    s.hover_background =
        danger ? theme::with_opacity(danger_colour, 0.85) : field(&theme::Palette::primary_hover);
    s.label = danger ? QColor(Qt::white) : field(&theme::Palette::on_primary);
    s.pressed_opacity = 0.75;
  } else {
    s.background = field(&theme::Palette::control);
    s.hover_background = s.background;
    s.label = field(&theme::Palette::text_muted);
  }
  return new PillButton(id, icon, label, s, enabled, enabled ? std::move(on_click) : std::function<void()>());
}

// Adding to a layout installed on another widget changes the parent, and Qt hides a widget whose
// parent changes, so show() is needed to bring it back. Install the layout first: a widget shown
// without a parent becomes a window of its own.
void place(QWidget* widget, QLayout* layout) {
  layout->addWidget(widget);
  widget->show();
}

}  // namespace korvane::ui
