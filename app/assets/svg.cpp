/*
 * Draws embedded SVG assets into square pixmaps, with one renderer behind both the full-colour and
 * the tinted output. Each public function looks in its own static cache first and stores what it
 * drew, including the null pixmap of a failed load. The caches have no lock and hold pixmaps, so
 * both functions belong on the GUI thread.
 */
#include "assets/svg.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

#include "assets/assets.h"

namespace korvane::svg {
namespace {

QImage render(const QString& path, double size, qreal dpr) {
  auto bytes = Assets::instance().load(path);
  if (!bytes || !bytes->has_value()) return {};
  QSvgRenderer renderer(**bytes);
  if (!renderer.isValid()) return {};
  // Device pixels: size 16 at dpr 1.5 gives 24. The floor of 1 keeps a tiny size from making a
  // null image.
  const int px = std::max(1, int(std::lround(size * dpr)));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(0, 0, px, px));
  p.end();
  // Set after painting, so the renderer above works in device pixels.
  image.setDevicePixelRatio(dpr);
  return image;
}

QString key(const QString& path, double size, const QColor& colour, qreal dpr) {
  return path + '|' + QString::number(size) + '|' + colour.name(QColor::HexArgb) + '|' +
         QString::number(dpr);
}

// Bounded, so a session that draws many sizes cannot grow without end.
constexpr qsizetype cache_limit = 2048;

}  // namespace

QPixmap colour(const QString& path, double size, qreal dpr) {
  static QHash<QString, QPixmap> cache;
  const QString k = key(path, size, QColor(), dpr);
  if (auto it = cache.constFind(k); it != cache.constEnd()) return *it;
  QPixmap pm = QPixmap::fromImage(render(path, size, dpr));
  if (cache.size() >= cache_limit) cache.clear();
  cache.insert(k, pm);
  return pm;
}

QPixmap tinted(const QString& path, double size, const QColor& colour, qreal dpr) {
  static QHash<QString, QPixmap> cache;
  const QString k = key(path, size, colour, dpr);
  if (auto it = cache.constFind(k); it != cache.constEnd()) return *it;
  QImage image = render(path, size, dpr);
  if (!image.isNull()) {
    QPainter p(&image);
    // SourceIn keeps the alpha already drawn and replaces the colour, so smooth edges stay smooth.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, image.width(), image.height()), colour);
  }
  QPixmap pm = QPixmap::fromImage(image);
  // A full cache is dropped whole; pixmaps already handed out stay valid, as they share their
  // data.
  if (cache.size() >= cache_limit) cache.clear();
  cache.insert(k, pm);
  return pm;
}

}  // namespace korvane::svg
