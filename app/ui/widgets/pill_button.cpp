/*
 * Paints a whole button by hand as one rounded shape with an optional icon and a label. Mouse
 * events only flip hovered_ and ask for a repaint; visual_state() turns that flag, the pressed
 * state and the style into colours, and paintEvent() draws what it returns. sizeHint() and
 * paintEvent() add up the same label, icon and gap widths, so a change to one must be made in the
 * other.
 */
#include "ui/widgets/pill_button.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "assets/svg.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_label.h"

namespace korvane::ui {

PillButton::PillButton(const QString& id, const QString& icon, const QString& label, const Style& style,
                       bool enabled, std::function<void()> on_click, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), style_(style) {
  setObjectName(id);
  setText(label);
  setFont(font_for(style.font_size, style.weight));
  // A click leaves the keyboard focus where it was, for example in a text input.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  // Never shrinks below its label, never grows.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setEnabled(enabled);
  // The handler is connected only for a button built enabled; enabling it later adds none.
  if (enabled) {
    setCursor(Qt::PointingHandCursor);
    if (on_click) connect(this, &QAbstractButton::clicked, this, [cb = std::move(on_click)] { cb(); });
  }
}

PillButton::VisualState PillButton::visual_state() const {
  VisualState v{style_.background, style_.label, style_.border, style_.opacity};
  if (!isEnabled()) return v;
  // The early return above keeps a disabled button's colours fixed even while hovered_ is true.
  if (hovered_ || isDown()) v.background = style_.hover_background;
  if (isDown()) v.opacity = style_.pressed_opacity;
  return v;
}

QSize PillButton::sizeHint() const {
  // Content, padding and (only when there is one) the 1 px border around
  // the padding.
  const QFontMetricsF fm(font());
  const double border = style_.border.isValid() ? 1 : 0;
  // A 40 px label with pad_h 12, a border, a 14 px icon and a gap of 6 gives 40 + 24 + 2 + 20 =
  // 86.
  double w = fm.horizontalAdvance(text()) + 2 * style_.pad_h + 2 * border;
  double h = std::max(fm.height(), icon_.isEmpty() ? 0.0 : style_.icon_size) + 2 * style_.pad_v + 2 * border;
  if (!icon_.isEmpty()) w += style_.icon_size + style_.gap;
  return {int(std::ceil(w)), int(std::ceil(h))};
}

QRectF PillButton::outline() const {
  // A 1 px pen on the half-pixel line covers exactly the outer pixel ring;
  // a fill alone reaches the widget's edge.
  const QRectF whole(rect());
  return style_.border.isValid() ? whole.adjusted(0.5, 0.5, -0.5, -0.5) : whole;
}

void PillButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void PillButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void PillButton::paintEvent(QPaintEvent*) {
  const VisualState v = visual_state();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(v.opacity);
  const QRectF r = outline();
  // Half the height as radius makes both ends half circles.
  const double radius = r.height() / 2;
  p.setPen(v.border.isValid() ? QPen(v.border, 1) : Qt::NoPen);
  p.setBrush(v.background);
  p.drawRoundedRect(r, radius, radius);

  const QFontMetricsF fm(font());
  const double label_w = fm.horizontalAdvance(text());
  const double content_w = label_w + (icon_.isEmpty() ? 0 : style_.icon_size + style_.gap);
  double x = (width() - content_w) / 2;
  if (!icon_.isEmpty()) {
    const QPixmap pm = svg::tinted(icon_path(icon_), style_.icon_size, v.label, devicePixelRatioF());
    p.drawPixmap(QPointF(x, (height() - style_.icon_size) / 2), pm);
    x += style_.icon_size + style_.gap;
  }
  p.setPen(v.label);
  p.setFont(font());
  // The extra pixel of width keeps rounding from clipping the last glyph.
  p.drawText(QRectF(x, 0, label_w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace korvane::ui
