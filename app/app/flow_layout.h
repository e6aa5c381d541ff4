#pragma once
// A row of widgets that wraps onto further lines when it does not fit, items
// centred on their line. A spacer takes the free width of its line, pushing
// what follows it to the right end.

#include <QLayout>
#include <QList>

namespace korvane::app {

class FlowLayout final : public QLayout {
    Q_OBJECT

public:
    FlowLayout(int column_gap, int row_gap, QWidget* parent = nullptr);
    ~FlowLayout() override;

    // A zero-width item that grows to fill the rest of its line.
    void add_spacer();

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    QList<bool> spacers_;  // parallel to items_
    int column_gap_;
    int row_gap_;
};

}  // namespace korvane::app
