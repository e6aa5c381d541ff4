#pragma once
// The Models screen and the route form for korvane-screens, staged on the
// fixture KorvApp of app_screens.

namespace korvane::app {
class KorvApp;
}

namespace korvane::tools {

// Chips, a cap and test results on the fixture routes; shows the Models screen.
void stage_models_screen(app::KorvApp& korv);
// A new route with OpenRouter's list filtered by "qwen"; shows the route form.
void stage_route_form(app::KorvApp& korv);

}  // namespace korvane::tools
