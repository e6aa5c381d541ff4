#pragma once
// The Gateway screen for korvane-screens, drawn from the fixture KorvApp of
// the app screens.

#include <QString>

class QWidget;

namespace korvane::app {
class KorvApp;
}

namespace korvane::tools {

// Writes DIR/gateway-<palette>.png with the gateway running, and for "slate"
// also DIR/gateway-stopped-slate.png; leaves the gateway as it found it.
bool draw_gateway_screens(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette);

}  // namespace korvane::tools
