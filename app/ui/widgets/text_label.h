#pragma once

#include <QColor>
#include <QLabel>

namespace korvane::ui {

// The text style a kit label was given: size in px (may be fractional),
// weight (400 normal, 500, 600, 700) and colour.
struct TextStyle {
  double size = 14;
  int weight = 400;
  QColor colour;
  bool wrap = true;
};

// A QLabel whose font and colour come from a TextStyle, kept for tests.
class TextLabel : public QLabel {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const TextStyle& style, QWidget* parent = nullptr);
  const TextStyle& style() const { return style_; }

 private:
  TextStyle style_;
};

// The QFont for a size in px and a CSS-like weight.
QFont font_for(double size_px, int weight, const QWidget* ref = nullptr);

}  // namespace korvane::ui
