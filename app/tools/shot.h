#pragma once
// Shared steps of korvane-screens: settling a window and writing its grab.

#include <QString>

class QWidget;

namespace korvane::tools {

// Lets queued results and redraws land before a grab.
void settle(int rounds = 5);

// Sizes `window` to the app window, shows it and settles it.
void show_window(QWidget* window, int rounds = 5);

// Writes the grab of `window` to `path` as PNG and prints the path; false
// (with a message on stderr) when the file could not be written.
bool save_grab(QWidget* window, const QString& path);

// show_window, then save_grab.
bool grab(QWidget* window, const QString& path);

}  // namespace korvane::tools
