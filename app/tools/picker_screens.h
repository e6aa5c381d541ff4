#pragma once
// The model picker for korvane-screens: a provider with 450 models, a few
// ticks and finished tests, drawn in the current palette.

#include <QString>

class QWidget;

namespace korvane::app {
class KorvApp;
}

namespace korvane::tools {

// Shows the picker of the fixture's first provider in `window` and writes
// DIR/picker-<palette>.png; false when the file could not be written. Reads
// no model list from the network: the list is placed in the configuration.
bool draw_picker_screen(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette);

}  // namespace korvane::tools
