/*
 * Places items from left to right and starts a further line when the next one does not fit.
 * lines_for() decides which entries share a line and how wide each gets; arrange() turns those
 * lines into heights and, when asked, into geometry. heightForWidth() and setGeometry() both go
 * through arrange(), so the height promised for a width is the height used at it.
 */
#include "ui/widgets/wrap_row_layout.h"

#include <QSpacerItem>
#include <QWidget>
#include <algorithm>

namespace korvane::ui {

WrapRowLayout::WrapRowLayout(int column_gap, int row_gap, QWidget* parent)
    : QLayout(parent), column_gap_(column_gap), row_gap_(row_gap) {
  setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items only; a widget belongs to its parent widget, not to its QWidgetItem.
WrapRowLayout::~WrapRowLayout() {
  while (!entries_.isEmpty()) delete entries_.takeFirst().item;
}

void WrapRowLayout::set_line_alignment(Qt::Alignment vertical) {
  vertical_ = vertical & Qt::AlignVertical_Mask;
  invalidate();
}

void WrapRowLayout::add_growing(QWidget* widget, int stretch) {
  // Gives the widget the layout's parent widget as its parent, which a directly appended item
  // would not do.
  addChildWidget(widget);
  entries_.append({new QWidgetItem(widget), std::max(stretch, 1), true, false});
  invalidate();
}

void WrapRowLayout::add_spacer() {
  entries_.append({new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, true, true});
  invalidate();
}

// Items added the usual way have stretch 0: they keep their preferred width and get no share of
// the free width.
void WrapRowLayout::addItem(QLayoutItem* item) { entries_.append({item}); }

QLayoutItem* WrapRowLayout::itemAt(int index) const {
  return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

// The caller owns the returned item; an index out of range gives null, which Qt's clearing loops
// rely on to stop.
QLayoutItem* WrapRowLayout::takeAt(int index) {
  if (index < 0 || index >= entries_.size()) return nullptr;
  QLayoutItem* item = entries_.takeAt(index).item;
  invalidate();
  return item;
}

QSize WrapRowLayout::sizeHint() const {
  // Everything on one line.
  int width = 0;
  int height = 0;
  int shown = 0;
  for (const Entry& e : entries_) {
    if (e.item->isEmpty()) continue;
    const QSize hint = e.spacer ? QSize(0, 0) : e.item->sizeHint();
    width += hint.width() + (shown++ ? column_gap_ : 0);
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize WrapRowLayout::minimumSize() const {
  // One item a line, each at its minimum.
  QSize size(0, 0);
  for (const Entry& e : entries_) {
    if (!e.item->isEmpty() && !e.spacer) size = size.expandedTo(e.item->minimumSize());
  }
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int WrapRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void WrapRowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

bool WrapRowLayout::wraps_at(int width) const {
  const QMargins m = contentsMargins();
  return lines_for(width - m.left() - m.right()).size() > 1;
}

QList<WrapRowLayout::Line> WrapRowLayout::lines_for(int width) const {
  width = std::max(width, 0);
  QList<Line> lines(1);
  int used = 0;
  for (int i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Hidden widgets report isEmpty() and take neither width nor gap. A QSpacerItem reports it as
    // well, hence the exception for spacers.
    if (e.item->isEmpty() && !e.spacer) continue;
    int basis = 0;
    if (!e.spacer) {
      const int least = e.item->minimumSize().width();
      const int most = std::max(least, e.item->maximumSize().width());
      // The preferred width is held between the item's minimum and maximum; taking the larger of
      // the two as upper bound keeps std::clamp valid when the maximum is the smaller.
      basis = e.from_min ? least : std::clamp(e.item->sizeHint().width(), least, most);
    }
    basis = std::min(basis, width);
    Line* line = &lines.back();
    const int gap = line->index.isEmpty() ? 0 : column_gap_;
    // A spacer never starts a line of its own.
    if (!line->index.isEmpty() && !e.spacer && used + gap + basis > width) {
      lines.append(Line{});
      line = &lines.back();
      used = 0;
    }
    used += (line->index.isEmpty() ? 0 : column_gap_) + basis;
    line->index.append(i);
    line->width.append(basis);
  }
  // The list starts with one line, which is still empty when nothing is visible; the result is
  // then no lines at all.
  if (lines.back().index.isEmpty()) lines.removeLast();

  // The free width of each line goes to its growing items and spacers.
  for (Line& line : lines) {
    int taken = column_gap_ * int(line.index.size() - 1);
    int stretch = 0;
    for (int k = 0; k < line.index.size(); ++k) {
      taken += line.width[k];
      stretch += entries_[line.index[k]].stretch;
    }
    int free = width - taken;
    if (free <= 0 || stretch == 0) continue;
    for (int k = 0; k < line.index.size() && stretch > 0; ++k) {
      const Entry& e = entries_[line.index[k]];
      if (e.stretch == 0) continue;
      // Each share is taken from what is left, over the stretch that is left, so rounding loses no
      // pixel: 100 px over three items of stretch 1 gives 33, 33 and 34. What an item's maximum
      // width refuses passes to the growing entries after it.
      const int share = free * e.stretch / stretch;
      const int most = e.spacer ? share : std::max(0, e.item->maximumSize().width() - line.width[k]);
      const int given = std::min(share, most);
      line.width[k] += given;
      free -= given;
      stretch -= e.stretch;
    }
  }
  return lines;
}

// Returns the full height, margins included. With apply false nothing is moved, and only the width
// of rect matters.
int WrapRowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  const QList<Line> lines = lines_for(area.width());
  int y = area.top();
  for (int n = 0; n < lines.size(); ++n) {
    const Line& line = lines[n];
    QList<int> heights;
    int line_height = 0;
    for (int k = 0; k < line.index.size(); ++k) {
      const Entry& e = entries_[line.index[k]];
      int h = 0;
      if (!e.spacer) {
        // Wrapped text is asked for its height at the width it was just given, so widths must be
        // settled first.
        h = e.item->hasHeightForWidth() ? e.item->heightForWidth(line.width[k]) : e.item->sizeHint().height();
        h = std::clamp(h, e.item->minimumSize().height(), std::max(e.item->minimumSize().height(),
                                                                    e.item->maximumSize().height()));
      }
      heights.append(h);
      line_height = std::max(line_height, h);
    }
    if (apply) {
      int x = area.left();
      for (int k = 0; k < line.index.size(); ++k) {
        QLayoutItem* item = entries_[line.index[k]].item;
        const Qt::Alignment own = item->alignment() & Qt::AlignVertical_Mask;
        const Qt::Alignment at = own ? own : vertical_;
        int top = y;
        // A 20 px item on a 30 px line is moved down by 5.
        if (at & Qt::AlignVCenter) top = y + (line_height - heights[k]) / 2;
        if (at & Qt::AlignBottom) top = y + line_height - heights[k];
        item->setGeometry(QRect(x, top, line.width[k], heights[k]));
        x += line.width[k] + column_gap_;
      }
    }
    // The gap goes between lines, not after the last: lines of 20 and 30 with a gap of 8 make 58.
    y += line_height + (n + 1 < lines.size() ? row_gap_ : 0);
  }
  return y - area.top() + m.top() + m.bottom();
}

}  // namespace korvane::ui
