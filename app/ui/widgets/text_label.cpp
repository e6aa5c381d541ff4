/*
 * Builds fonts from pixel sizes and applies a text style to a label. The label shows its text
 * literally, since plain text format leaves markup uninterpreted.
 */
#include "ui/widgets/text_label.h"

#include <QApplication>
#include <QPalette>
#include <QScreen>

namespace korvane::ui {

QFont font_for(double size_px, int weight, const QWidget* ref) {
  QFont f = ref ? ref->font() : QApplication::font();
  // Fractional sizes survive as point sizes (px * 72 / dpi).
  double dpi = 96;
  if (ref) dpi = ref->logicalDpiY();
  else if (auto* s = QGuiApplication::primaryScreen()) dpi = s->logicalDotsPerInchY();
  // At 96 dpi, 10.5 px becomes 7.875 pt; setPixelSize() takes whole pixels and would lose the
  // half.
  f.setPointSizeF(size_px * 72.0 / dpi);
  f.setWeight(QFont::Weight(weight));
  return f;
}

TextLabel::TextLabel(const QString& text, const TextStyle& style, QWidget* parent)
    : QLabel(text, parent), style_(style) {
  setTextFormat(Qt::PlainText);
  setFont(font_for(style.size, style.weight));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, style.colour);
  pal.setColor(QPalette::Text, style.colour);
  setPalette(pal);
  setWordWrap(style.wrap);
}

}  // namespace korvane::ui
