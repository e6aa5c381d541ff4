/*
 * Paints the kit's rounded surfaces: cards, chips, step circles and gradient icon tiles. Each
 * widget copies its style when built and reads it back in paintEvent(). Cards and chips share
 * paint_frame(), while the circle and the tile draw themselves and fix their size from the style.
 */
#include "ui/widgets/frames.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_label.h"

namespace korvane::ui {
namespace {

void paint_frame(QWidget* w, const FrameStyle& s) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  // An invalid colour and a fully transparent one both mean no border.
  const bool bordered = s.border.isValid() && s.border.alpha() > 0;
  // The half pixel inset centres the 1 px pen on whole pixels; on the widget's edge, half of the
  // line would be clipped.
  const QRectF r = QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Caps the radius at half the shorter side, so an oversized value gives a pill: a 100 x 24
  // widget leaves a 99 x 23 rectangle, and 9999 becomes 11.5.
  const double radius = std::min(s.radius, std::min(r.width(), r.height()) / 2);
  p.setPen(bordered ? QPen(s.border, 1) : Qt::NoPen);
  p.setBrush(s.background);
  p.drawRoundedRect(r, radius, radius);
}

}  // namespace

CardFrame::CardFrame(const FrameStyle& style, QWidget* parent) : QWidget(parent), style_(style) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void CardFrame::paintEvent(QPaintEvent*) { paint_frame(this, style_); }

ChipWidget::ChipWidget(const Style& style, QWidget* parent) : QWidget(parent), style_(style) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ChipWidget::paintEvent(QPaintEvent*) {
  // The huge radius relies on the cap in paint_frame() to give round ends at whatever height the
  // chip has.
  paint_frame(this, {style_.background, QColor(), 9999});
}

StepCircle::StepCircle(const QString& number, const Style& style, QWidget* parent)
    : QWidget(parent), number_(number), style_(style) {
  const int d = int(std::lround(style.diameter));
  setFixedSize(d, d);
  setFont(font_for(style.font_size, style.weight));
}

void StepCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(style_.background);
  p.drawEllipse(QRectF(rect()));
  p.setPen(style_.text);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, number_);
}

IconTile::IconTile(const QString& icon, const Style& style, QWidget* parent)
    : QWidget(parent), style_(style) {
  const int side = int(std::lround(style.size));
  setFixedSize(side, side);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // No parent is passed: adding the icon to this layout makes the tile its parent and owner.
  layout->addWidget(new IconWidget(icon, style.icon_size, style.icon), 0, Qt::AlignCenter);
}

void IconTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // 135 degrees on a square runs corner to corner.
  QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
  g.setColorAt(0, style_.from);
  g.setColorAt(1, style_.to);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(rect()), style_.radius, style_.radius);
}

}  // namespace korvane::ui
