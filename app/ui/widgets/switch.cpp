/*
 * Paints a checkable button as a 36 x 20 track with a sliding thumb. style() reads the checked
 * state, the enabled state and the current theme afresh at each paint, so no colours are stored.
 */
#include "ui/widgets/switch.h"

#include <QPainter>

#include "theme/palettes.h"

namespace korvane::ui {

Switch::Switch(bool on, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setChecked(on);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
}

Switch::Style Switch::style() const {
  const auto& p = theme::current();
  return {theme::rgb(isChecked() ? p.accent : p.border_strong), QColor(Qt::white), isEnabled() ? 1.0 : 0.5};
}

void Switch::paintEvent(QPaintEvent*) {
  const Style s = style();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(s.opacity);
  const QRectF track = QRectF(0, 0, 36, 20).translated(0, (height() - 20) / 2.0);
  p.setPen(Qt::NoPen);
  p.setBrush(s.track);
  p.drawRoundedRect(track, 10, 10);
  // The 16 px thumb keeps 2 px from either end: x is 2 when off and 18 when on, as QRectF::right()
  // is 36.
  const double x = isChecked() ? track.right() - 18 : track.left() + 2;
  p.setBrush(s.thumb);
  p.drawEllipse(QRectF(x, track.top() + 2, 16, 16));
}

}  // namespace korvane::ui
