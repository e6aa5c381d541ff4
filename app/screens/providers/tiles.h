#pragma once
// Clickable boxes of the provider screens (gallery tiles, the add card, the
// account form's service tile) and the equal-column grid they sit in.

#include <QString>

#include <functional>
#include <string_view>
#include <vector>

class QWidget;

namespace korvane::app {

// How a clickable box paints itself; colours are palette slots, empty for none.
struct TileLook {
    int radius = 10;
    std::string_view fill{};
    std::string_view hover_fill{};
    std::string_view border{};
    std::string_view hover_border{};
    double pressed_opacity = 0.8;
    bool pointer = true;  // a pointing-hand cursor
};

// A box with a pointing-hand cursor that runs `on_click` on a click
// (nothing when it is empty). Its property "look" names the slots in use.
QWidget* click_tile(const QString& id, const TileLook& look, std::function<void()> on_click);

// A grid of `columns` equal columns with the same gap both ways, filled row
// by row; its property "columns" holds the count.
QWidget* equal_grid(const QString& id, int columns, int gap, const std::vector<QWidget*>& items,
                    bool align_top = true);

}  // namespace korvane::app
