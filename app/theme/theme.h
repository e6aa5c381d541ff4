#pragma once

#include <QColor>
#include <QLinearGradient>
#include <map>
#include <string>
#include <string_view>

namespace korvane::theme {

// How scroll bars show: always, or only while scrolling (the system's choice).
enum class ScrollbarMode { always, scrolling, hover };

// The theme of our stock-widget layer: mode, named colour slots, sizes. The
// slot names are the ones theme::apply sets ("accent.background", ...); slots
// it does not set keep our default for the mode.
struct WidgetTheme {
  bool dark = true;
  std::map<std::string, QColor, std::less<>> colors;
  double font_size = 14;  // px; also the window's rem
  double radius = 6;
  double radius_lg = 8;
  bool shadow = true;
  ScrollbarMode scrollbar_mode = ScrollbarMode::scrolling;

  // The slot's colour; an unknown slot reads as transparent.
  QColor color(std::string_view slot) const;
};

// Our default slot record for light or dark mode.
WidgetTheme default_theme(bool dark);

// The process-wide widget theme (UI thread only).
const WidgetTheme& widget_theme();

// Makes the palette with this id current ("slate", "midnight", "graphite",
// "ocean", "light"; anything else is "slate") and pushes it into the widget
// theme, the application's QPalette (Fusion) and the small stock-widget QSS.
void apply(std::string_view id);

// The window background: top to bottom, backdrop_top to background of the
// current palette, in object-bounding coordinates (fills any rectangle).
QLinearGradient backdrop();

// The stylesheet for stock widgets derived from a widget theme.
QString stock_style_sheet(const WidgetTheme& t);

}  // namespace korvane::theme
