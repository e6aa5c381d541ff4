#include "window/grid.h"

#include <algorithm>
#include <cmath>

namespace korvane::app {

namespace {

int columns(float viewport_width, float gap, float step) {
    const float usable = std::min(viewport_width - 220.0f - 64.0f, 1736.0f);
    const float raw = std::floor((usable + gap) / step);
    // A negative or failed count is 0; the result is capped before the minimum.
    const float capped = std::isnan(raw) || raw < 0 ? 0.0f : std::min(raw, 65535.0f);
    return std::max(2, static_cast<int>(capped));
}

}  // namespace

int gallery_columns(float viewport_width) { return columns(viewport_width, 12.0f, 212.0f); }

int providers_columns(float viewport_width) { return columns(viewport_width, 16.0f, 280.0f); }

}  // namespace korvane::app
