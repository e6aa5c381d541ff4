// The Models screen.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// Pairs a fixed title and explanation with a new plain widget; it reads nothing from the config.
PageParts KorvApp::models_page() {
    return {page_title("Models", "Every model here is in Claude's picker and Codex's /model list, as many as you like. The default of each family answers when Claude asks for plain Opus, Sonnet or Haiku."), new QWidget};
}

}  // namespace korvane::app
