/*
 * Paints rounded, clickable boxes and lays widgets out in columns of equal width. A tile picks its
 * colours from its stored look and the mouse state at each paint, so hover and press need no
 * separate state here. The grid takes finished widgets and places them by their index.
 */
#include "screens/providers/tiles.h"

#include <QGridLayout>
#include <QPainter>
#include <QWidget>

#include <string>

#include "ui/controls.h"
#include "ui/widgets/text_label.h"

namespace korvane::app {

namespace {

class Tile final : public Clickable {
public:
    Tile(const TileLook& look, std::function<void()> on_click)
        : Clickable(std::move(on_click), look.pointer),
          radius_(look.radius),
          fill_(look.fill),
          hover_fill_(look.hover_fill),
          border_(look.border),
          hover_border_(look.hover_border),
          pressed_opacity_(look.pressed_opacity),
          pointer_(look.pointer) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const bool hover = underMouse();
        const std::string& fill = hover && !hover_fill_.empty() ? hover_fill_ : fill_;
        const std::string& border = hover && !hover_border_.empty() ? hover_border_ : border_;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Fades border and fill together, and only for tiles with the pointer cursor.
        if (pressed() && pointer_) p.setOpacity(pressed_opacity_);
        p.setPen(border.empty() ? QPen(Qt::NoPen) : QPen(slot_color(border), 1));
        p.setBrush(fill.empty() ? QBrush(Qt::NoBrush) : QBrush(slot_color(fill)));
        // The half-pixel inset keeps the 1 px border wholly inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    }

private:
    int radius_;
    // Owned copies, because the look holds only string views, whose text may not outlive the tile.
    std::string fill_, hover_fill_, border_, hover_border_;
    double pressed_opacity_;
    bool pointer_;
};

}  // namespace

QWidget* click_tile(const QString& id, const TileLook& look, std::function<void()> on_click) {
    auto* tile = new Tile(look, std::move(on_click));
    tile->setObjectName(id);
    tile->setProperty("look",
                      QStringList{qs(look.fill), qs(look.hover_fill), qs(look.border), qs(look.hover_border)});
    return tile;
}

QWidget* equal_grid(const QString& id, int columns, int gap, const std::vector<QWidget*>& items,
                    bool align_top) {
    auto* grid = new QWidget;
    grid->setObjectName(id);
    grid->setProperty("columns", columns);
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(gap);
    layout->setVerticalSpacing(gap);
    for (int c = 0; c < columns; ++c) layout->setColumnStretch(c, 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // `columns` must be at least 1, as it is the divisor. With 3 columns, item 4 lands in row
        // 1, column 1.
        const int row = static_cast<int>(i) / columns;
        const int col = static_cast<int>(i) % columns;
        // Without an alignment the item fills its cell, so tiles in a row share one height.
        layout->addWidget(items[i], row, col, align_top ? Qt::AlignTop : Qt::Alignment());
    }
    return grid;
}

}  // namespace korvane::app
