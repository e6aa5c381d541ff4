#pragma once
// The provider screens for korvane-screens: the Providers cards, the gallery,
// the API-key form and the account form, drawn from a fixture KorvApp.

#include <QString>

class QWidget;

namespace korvane::app {
class KorvApp;
}

namespace korvane::tools {

// Adds a signed-in and a local provider, a second key and a failed model
// read to the fixture, then writes DIR/providers-<palette>.png,
// gallery-<palette>.png, provider-form-<palette>.png and
// account-form-<palette>.png; false when a file could not be written.
bool draw_provider_screens(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette);

}  // namespace korvane::tools
