#pragma once
// Column counts of the two grid screens for a window width: the 220 px
// sidebar and 64 px of padding come off, the content is at most 1736 px.

namespace korvane::app {

// Provider gallery: tiles of at least 200 px with 12 px gaps.
int gallery_columns(float viewport_width);
// Providers screen: cards of at least 264 px with 16 px gaps.
int providers_columns(float viewport_width);

}  // namespace korvane::app
