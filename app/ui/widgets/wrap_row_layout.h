#pragma once

#include <QLayout>
#include <QList>

class QWidget;

namespace korvane::ui {

// The app's one row that wraps: items in order, each at its preferred
// width, moving onto a further line (row_gap below) when the next one does
// not fit, like a CSS flex row with wrapping.
//
// - A growing item (add_growing) counts with its minimum width when lines
//   are broken and then takes a share of its line's free width (a title
//   column that grows from nothing).
// - A spacer (add_spacer) takes the free width of its line, pushing what
//   follows it to the line's end.
// - An item wider than a line alone gets the line's width; its content
//   wraps or elides.
// - Its height for a width is the sum of its lines (heightForWidth), each as
//   high as its tallest item at the width that item gets; it can shrink to
//   its widest item's minimum width.
class WrapRowLayout : public QLayout {
  Q_OBJECT
 public:
  WrapRowLayout(int column_gap, int row_gap, QWidget* parent = nullptr);
  ~WrapRowLayout() override;

  // Where items sit on a line taller than they are: Qt::AlignTop,
  // Qt::AlignVCenter (the default) or Qt::AlignBottom. An item's own
  // vertical alignment, when it has one, wins.
  void set_line_alignment(Qt::Alignment vertical);
  void add_growing(QWidget* widget, int stretch = 1);
  void add_spacer();

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(entries_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

  // Whether the items take more than one line at this width (margins
  // included, as the width of the row).
  bool wraps_at(int width) const;

 private:
  struct Entry {
    QLayoutItem* item;
    int stretch = 0;         // share of the line's free width
    bool from_min = false;   // breaks lines at its minimum width
    bool spacer = false;
  };
  // One line: the entries on it and the width each gets.
  struct Line {
    QList<int> index;
    QList<int> width;
  };
  QList<Line> lines_for(int width) const;
  int arrange(const QRect& rect, bool apply) const;

  QList<Entry> entries_;
  int column_gap_, row_gap_;
  Qt::Alignment vertical_ = Qt::AlignVCenter;
};

}  // namespace korvane::ui
