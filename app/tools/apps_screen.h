#pragma once
// The Apps screen's fixture for korvane-screens.

#include <string>

namespace korvane::app {
class KorvApp;
}

namespace korvane::tools {

// Adds a Ferrowick copy to the fixture home, connects the main Claude and
// Codex to the gateway, and shows the Apps screen once its scan is applied.
void stage_apps_screen(app::KorvApp& korv, const std::string& home);

}  // namespace korvane::tools
