#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

namespace korvane::svg {

// An asset (by Assets path, "icons/x.svg" or "logos/groq.svg") drawn at
// size x size logical px in its own colours. Null when the asset is missing
// or not valid SVG.
QPixmap colour(const QString& path, double size, qreal dpr);

// The same asset drawn as a mask and filled with colour: what a one-colour
// icon needs, since QtSvg paints "currentColor" black. Cached per (path,
// size, colour, dpr).
QPixmap tinted(const QString& path, double size, const QColor& colour, qreal dpr);

}  // namespace korvane::svg
