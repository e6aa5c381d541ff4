#pragma once

#include <QColor>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::theme {

// One colour scheme; colours are 0xRRGGBB, always opaque.
struct Palette {
  std::string_view id;
  std::string_view name;
  std::uint32_t backdrop_top, background, sidebar, surface, muted_bg, inset, border, hover, control,
      control_hover, border_strong, text, text_secondary, text_muted, accent, accent_active,
      accent_soft, primary, primary_hover, on_primary, success, warning, danger;
  bool dark;
};

// The five built-in palettes; the position is the palette's index.
extern const std::array<Palette, 5> PALETTES;

// Index of the current palette; written only by theme::apply (UI thread).
extern std::atomic<std::size_t> CURRENT;

// The current palette: PALETTES at min(CURRENT, 4), read afresh at each call.
const Palette& current();

// An opaque colour from 0xRRGGBB.
QColor rgb(std::uint32_t value);
// The colour with its alpha multiplied by factor (clamped to [0, 1]).
QColor with_opacity(QColor colour, double factor);

}  // namespace korvane::theme
