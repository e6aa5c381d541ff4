/*
 * Draws a single line of text and cuts it at the right when it is too wide. The cut is worked out
 * from the current width at each paint and never stored, so a resize needs no extra step; the full
 * text stays readable in the tooltip.
 */
#include "ui/widgets/elided_label.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace korvane::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  // Ignored lets a layout give it less than the text needs, down to the zero width of
  // minimumSizeHint().
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setToolTip(text);
}

void ElidedLabel::set_text(const QString& text) {
  text_ = text;
  setToolTip(text);
  updateGeometry();
  update();
}

void ElidedLabel::set_colour(const QColor& colour) {
  colour_ = colour;
  update();
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text_, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
  // The text's real advance, rounded up: a width rounded down would cut the
  // text it was sized for.
  const double advance = QFontMetricsF(font()).horizontalAdvance(text_);
  return {int(std::ceil(advance)), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

}  // namespace korvane::ui
