#pragma once

#include <cmath>

#include "theme/theme.h"

namespace korvane::ui {

// One rem in px: the widget theme's font size (14 once theme::apply ran).
inline double rem(double x) { return x * theme::widget_theme().font_size; }

// Layout margins and gaps are whole pixels: one rounding rule everywhere
// (17.5 -> 18, 10.5 -> 11).
inline int px(double value) { return int(std::lround(value)); }

}  // namespace korvane::ui
