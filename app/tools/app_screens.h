#pragma once
// The main window's screens for korvane-screens: a fixture KorvApp on a
// temporary data folder and home, drawn in the current palette.

#include <QString>

namespace korvane::tools {

// Writes DIR/frame-<palette>.png and DIR/activity-<palette>.png; false when a
// file could not be written.
bool draw_app_screens(const QString& out, const QString& palette);

}  // namespace korvane::tools
