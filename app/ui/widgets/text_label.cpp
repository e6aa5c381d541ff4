/*
 * Measures and paints wrapped label text with QTextLayout in place of QLabel's own wrapping.
 * wrap_lines() serves both the height calculation and paintEvent(), so the height a layout
 * reserves matches the lines drawn. Labels without word wrap fall through to QLabel everywhere.
 * Measures are cached in measure_ and thrown away when the text or font differs.
 */
#include "ui/widgets/text_label.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace korvane::ui {

namespace {

// Lays `layout` out in lines of `width`; returns the height of all lines.
double wrap_lines(QTextLayout& layout, double width, Qt::Alignment align) {
  QTextOption option;
  // Breaks between words where possible and inside a word only when it alone is wider than the
  // line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(align & Qt::AlignHorizontal_Mask);
  layout.setTextOption(option);
  const double leading = QFontMetricsF(layout.font()).leading();
  double y = 0;
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Leading goes between lines only: three lines get it twice.
    if (lines++) y += leading;
    // A label not yet laid out can have a width of zero or less; one pixel is the least a line
    // gets.
    line.setLineWidth(std::max(width, 1.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

QFont font_for(double size_px, int weight, const QWidget* ref) {
  QFont f = ref ? ref->font() : QApplication::font();
  // Fractional sizes survive as point sizes (px * 72 / dpi).
  double dpi = 96;
  // At 96 dpi, 10.5 px becomes 7.875 pt; setPixelSize() takes whole pixels only.
  if (ref) dpi = ref->logicalDpiY();
  else if (auto* s = QGuiApplication::primaryScreen()) dpi = s->logicalDotsPerInchY();
  f.setPointSizeF(size_px * 72.0 / dpi);
  f.setWeight(QFont::Weight(weight));
  return f;
}

TextLabel::TextLabel(const QString& text, const TextStyle& style, QWidget* parent)
    : QLabel(text, parent), style_(style) {
  // Plain text shows characters such as '<' as they are instead of reading them as markup.
  setTextFormat(Qt::PlainText);
  setFont(font_for(style.size, style.weight));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, style.colour);
  pal.setColor(QPalette::Text, style.colour);
  setPalette(pal);
  setWordWrap(style.wrap);
}

int TextLabel::text_width(int width) const {
  const QMargins m = contentsMargins();
  return width - m.left() - m.right() - 2 * margin();
}

int TextLabel::text_height(int width) const {
  if (text().isEmpty()) return 0;
  // The new Measure starts with width and widest_word at -1, so both are taken again. A change of
  // width alone keeps widest_word, which does not depend on it.
  if (measure_.text != text() || measure_.font != font()) measure_ = {text(), font()};
  if (measure_.width != width) {
    QTextLayout layout(text(), font());
    measure_.width = width;
    measure_.height = int(std::ceil(wrap_lines(layout, width, alignment())));
  }
  return measure_.height;
}

bool TextLabel::hasHeightForWidth() const { return wordWrap() || QLabel::hasHeightForWidth(); }

int TextLabel::heightForWidth(int width) const {
  if (!wordWrap()) return QLabel::heightForWidth(width);
  const QMargins m = contentsMargins();
  return text_height(text_width(width)) + m.top() + m.bottom() + 2 * margin();
}

QSize TextLabel::sizeHint() const {
  if (!wordWrap()) return QLabel::sizeHint();
  // QLabel picks the preferred width; the height for it comes from the lines as they are painted
  // here.
  const int width = QLabel::sizeHint().width();
  return {width, heightForWidth(width)};
}

QSize TextLabel::minimumSizeHint() const {
  if (!wordWrap()) return QLabel::minimumSizeHint();
  // The longest word, but no more than ten characters: a longer word breaks.
  const QFontMetricsF fm(font());
  if (measure_.text != text() || measure_.font != font()) measure_ = {text(), font()};
  if (measure_.widest_word < 0) {
    double widest = 0;
    for (const QString& word : text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
      widest = std::max(widest, fm.horizontalAdvance(word));
    }
    // With an average character of 7 px the cap is 70: a 45 px word gives 45, a 120 px one gives
    // 70 and is broken.
    measure_.widest_word = int(std::ceil(std::min(widest, 10 * fm.averageCharWidth())));
  }
  const QMargins m = contentsMargins();
  const int extra_w = m.left() + m.right() + 2 * margin();
  const int extra_h = m.top() + m.bottom() + 2 * margin();
  return {measure_.widest_word + extra_w, int(std::ceil(fm.height())) + extra_h};
}

void TextLabel::paintEvent(QPaintEvent* event) {
  if (!wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  const QRect box = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  QTextLayout layout(text(), font());
  const double height = wrap_lines(layout, box.width(), alignment());
  double top = box.top();
  if (alignment() & Qt::AlignVCenter) top += (box.height() - height) / 2;
  if (alignment() & Qt::AlignBottom) top += box.height() - height;
  QPainter p(this);
  drawFrame(&p);  // a style sheet's background and border
  p.setPen(palette().color(foregroundRole()));
  // Text higher than the box starts at its top edge, so the first lines stay visible whatever the
  // alignment.
  layout.draw(&p, QPointF(box.left(), std::max(top, double(box.top()))));
}

}  // namespace korvane::ui
