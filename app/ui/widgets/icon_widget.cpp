/*
 * Shows one square SVG at a size that may be fractional. The constructor resolves the name to a
 * path once, and each paint asks the svg helpers for a pixmap at the current device pixel ratio.
 */
#include "ui/widgets/icon_widget.h"

#include <QPainter>
#include <cmath>

#include "assets/svg.h"

namespace korvane::ui {

QString icon_path(const QString& name) {
  return name.contains('/') ? name : "icons/" + name + ".svg";
}

IconWidget::IconWidget(const QString& name, double size, const QColor& colour, QWidget* parent)
    : QWidget(parent), path_(icon_path(name)), size_(size), colour_(colour) {
  // Rounded up so a fractional icon is not cut off: size 10.5 gives an 11 px widget.
  const int side = int(std::ceil(size));
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
}

void IconWidget::set_colour(const QColor& colour) {
  colour_ = colour;
  update();
}

QSize IconWidget::sizeHint() const {
  const int side = int(std::ceil(size_));
  return {side, side};
}

void IconWidget::paintEvent(QPaintEvent*) {
  const qreal dpr = devicePixelRatioF();
  const QPixmap pm = colour_.isValid() ? svg::tinted(path_, size_, colour_, dpr)
                                       : svg::colour(path_, size_, dpr);
  if (pm.isNull()) return;
  QPainter p(this);
  // Centres the icon in the rounded-up square; 10.5 in 11 px starts at 0.25.
  const QPointF at((width() - size_) / 2.0, (height() - size_) / 2.0);
  p.drawPixmap(at, pm);
}

}  // namespace korvane::ui
