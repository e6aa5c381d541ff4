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
//
// A wrapping one breaks its lines at word boundaries, and inside a word only
// where that word alone is wider than the line (a long model id or URL), so
// no text of it ever pushes its row wider: its minimum width is at most ten
// characters. Its height for a width is that of all its lines.
class TextLabel : public QLabel {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const TextStyle& style, QWidget* parent = nullptr);
  const TextStyle& style() const { return style_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The room for text inside the label at a widget width.
  int text_width(int width) const;
  // Height of the wrapped text at a text width.
  int text_height(int width) const;

  TextStyle style_;
  // The last measure, for the text and font it was taken with (layouts ask
  // many times in a row).
  struct Measure {
    QString text;
    QFont font;
    int width = -1;
    int height = 0;
    int widest_word = -1;
  };
  mutable Measure measure_;
};

// The QFont for a size in px and a CSS-like weight.
QFont font_for(double size_px, int weight, const QWidget* ref = nullptr);

}  // namespace korvane::ui
