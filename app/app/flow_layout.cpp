/*
 * Lays out items from left to right and starts a new line when the next one no longer fits. Qt
 * asks heightForWidth() how tall a given width would be and later calls setGeometry() with the
 * final rectangle; both run arrange(), so the measured height and the real placement come from the
 * same line breaking. The layout owns its items until takeAt() gives one away. items_ and spacers_
 * must change together, because arrange() looks up both with one index.
 */
#include "app/flow_layout.h"

#include <QSpacerItem>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace korvane::app {

FlowLayout::FlowLayout(int column_gap, int row_gap, QWidget* parent)
    : QLayout(parent), column_gap_(column_gap), row_gap_(row_gap) {
    setContentsMargins(0, 0, 0, 0);
}

// QLayout does not delete the items of a subclass, so they are freed here. takeAt(0) returns null
// once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::add_spacer() {
    items_.push_back(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    spacers_.push_back(true);
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
    spacers_.push_back(false);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    // The flag goes with its item; otherwise every later flag would describe the wrong one. The
    // caller owns the returned item.
    spacers_.removeAt(index);
    return items_.takeAt(index);
}

QSize FlowLayout::sizeHint() const {
    // On one line when there is room for everything.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // The gap comes before each shown item but the first: widths 50, 60 and 70 with a gap of
        // 10 give 200.
        width += hint.width() + (shown++ ? column_gap_ : 0);
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

// The widest and the tallest minimum, not a sum, since wrapping can put each item on a line of its
// own.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Returns the height including margins, and moves items only when apply is true. The height of
// rect is not used, so heightForWidth() can pass 0.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    struct Placed {
        int index;
        QSize size;
    };
    std::vector<std::vector<Placed>> lines(1);
    int used = 0;  // width taken on the current line
    for (int i = 0; i < items_.size(); ++i) {
        QLayoutItem* item = items_[i];
        if (item->isEmpty()) continue;
        QSize size = spacers_[i] ? QSize(0, 0) : item->sizeHint();
        // An item wider than the area is cut to the area's width instead of running past the edge.
        size.setWidth(std::min(size.width(), area.width()));
        const int needed = (lines.back().empty() ? 0 : column_gap_) + size.width();
        // With 200 px and a gap of 10, items of 120 and 90 need 220, so the second one wraps. The
        // first item of a line never wraps, which avoids empty lines.
        if (!lines.back().empty() && used + needed > area.width() && !spacers_[i]) {
            lines.emplace_back();
            used = 0;
        }
        used += (lines.back().empty() ? 0 : column_gap_) + size.width();
        lines.back().push_back({i, size});
    }

    if (lines.front().empty()) return m.top() + m.bottom();
    int y = area.top();
    for (const std::vector<Placed>& line : lines) {
        if (line.empty()) continue;
        int height = 0;
        int width = 0;
        for (const Placed& p : line) {
            height = std::max(height, p.size.height());
            width += p.size.width();
        }
        width += column_gap_ * static_cast<int>(line.size() - 1);
        const int spare = std::max(0, area.width() - width);
        if (apply) {
            int x = area.left();
            for (const Placed& p : line) {
                int w = p.size.width();
                if (spacers_[p.index]) w += spare;
                // Centred on the line: a 20 px item on a 30 px line starts 5 px down.
                items_[p.index]->setGeometry(QRect(x, y + (height - p.size.height()) / 2, w, p.size.height()));
                x += w + column_gap_;
            }
        }
        y += height + row_gap_;
    }
    // The loop adds a row gap after the last line too, so one is taken off: lines of 20 and 30
    // with a gap of 8 give 58, plus margins.
    return y - row_gap_ - area.top() + m.top() + m.bottom();
}

}  // namespace korvane::app
