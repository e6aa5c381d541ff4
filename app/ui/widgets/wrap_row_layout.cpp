/*
 * Lays out a text item and a control on one line, or on two when the width is too small.
 * wraps_at() makes that choice, and layout() serves both measuring and placing, so
 * heightForWidth() and setGeometry() follow the same arithmetic. The order of insertion gives the
 * roles: the first item is the text, the second the control.
 */
#include "ui/widgets/wrap_row_layout.h"

#include <QWidget>
#include <algorithm>

namespace korvane::ui {

WrapRowLayout::WrapRowLayout(int column_gap, int row_gap, QWidget* parent)
    : QLayout(parent), column_gap_(column_gap), row_gap_(row_gap) {
  setContentsMargins(0, 0, 0, 0);
}

// QLayout leaves its items to the subclass, so those still held are deleted here; takeAt() hands
// ownership to the caller.
WrapRowLayout::~WrapRowLayout() {
  while (!items_.isEmpty()) delete items_.takeFirst();
}

void WrapRowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrapRowLayout::itemAt(int index) const {
  // Qt walks a layout until it gets null, so an index past the end must return null.
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* WrapRowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// The width is the one inside the margins. With a text minimum of 200, a gap of 16 and a control
// of 80, 296 still fits on one line and 295 wraps.
bool WrapRowLayout::wraps_at(int width) const {
  if (items_.size() < 2) return false;
  const int text_min = items_[0]->minimumSize().width();
  const int control = items_[1]->sizeHint().width();
  return width < text_min + column_gap_ + control;
}

// Asks for the one-line arrangement, with the text at its preferred width but no less than its
// minimum.
QSize WrapRowLayout::sizeHint() const {
  if (items_.isEmpty()) return {0, 0};
  QSize s = items_[0]->sizeHint();
  s.setWidth(std::max(s.width(), items_[0]->minimumSize().width()));
  if (items_.size() > 1) {
    const QSize c = items_[1]->sizeHint();
    s = {s.width() + column_gap_ + c.width(), std::max(s.height(), c.height())};
  }
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrapRowLayout::minimumSize() const {
  QSize s;
  // Takes the widest item rather than the sum, because the control can wrap: 200 and 80 give 200,
  // not 296. A sum would keep the row from ever getting narrow enough to wrap.
  for (auto* item : items_) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int WrapRowLayout::heightForWidth(int width) const { return layout(QRect(0, 0, width, 0), false); }

void WrapRowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  layout(rect, true);
}

// Returns the total height including margins and moves the items only when apply is set. The
// height of rect is not used, which is why heightForWidth() can pass 0.
int WrapRowLayout::layout(const QRect& rect, bool apply) const {
  const QRect r = rect.marginsRemoved(contentsMargins());
  if (items_.isEmpty()) return 0;
  QLayoutItem* text = items_[0];
  QLayoutItem* control = items_.size() > 1 ? items_[1] : nullptr;
  const auto text_height = [&](int w) {
    return text->hasHeightForWidth() ? text->heightForWidth(w) : text->sizeHint().height();
  };
  const QMargins m = contentsMargins();
  if (!control) {
    const int h = text_height(r.width());
    if (apply) text->setGeometry(QRect(r.x(), r.y(), r.width(), h));
    return h + m.top() + m.bottom();
  }
  const QSize c = control->sizeHint();
  if (!wraps_at(r.width())) {
    // The text takes what the control and the gap leave: 300 px with a gap of 16 and a control of
    // 80 gives 204.
    const int text_w = r.width() - column_gap_ - c.width();
    const int th = text_height(text_w);
    const int h = std::max(th, c.height());
    if (apply) {
      // Both centred on the line; the control at its end.
      text->setGeometry(QRect(r.x(), r.y() + (h - th) / 2, text_w, th));
      // QRect::right() is x + width - 1, so the 1 is added back to end the control flush with the
      // row.
      control->setGeometry(QRect(r.right() + 1 - c.width(), r.y() + (h - c.height()) / 2, c.width(), c.height()));
    }
    return h + m.top() + m.bottom();
  }
  const int th = text_height(r.width());
  if (apply) {
    text->setGeometry(QRect(r.x(), r.y(), r.width(), th));
    // A control wider than the row is narrowed to it. With text 34 high, row_gap_ 8 and a control
    // 20 high, it starts 42 px down and the content is 62 high.
    control->setGeometry(QRect(r.x(), r.y() + th + row_gap_, std::min(c.width(), r.width()), c.height()));
  }
  return th + row_gap_ + c.height() + m.top() + m.bottom();
}

}  // namespace korvane::ui
