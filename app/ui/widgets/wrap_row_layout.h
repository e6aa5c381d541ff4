#pragma once

#include <QLayout>
#include <QList>

namespace korvane::ui {

// Two items: a text column that grows from a minimum width, then a control
// at the end of the line. When the line is narrower than the column's
// minimum plus the gap plus the control, the control wraps onto a second
// line at the start, row_gap below.
class WrapRowLayout : public QLayout {
  Q_OBJECT
 public:
  WrapRowLayout(int column_gap, int row_gap, QWidget* parent = nullptr);
  ~WrapRowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

  // Whether the control sits on a second line at this width.
  bool wraps_at(int width) const;

 private:
  int layout(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int column_gap_, row_gap_;
};

}  // namespace korvane::ui
