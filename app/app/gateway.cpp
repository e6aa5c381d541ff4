// The Gateway screen.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// Returns the screen's two parts, a header made of a title with its explanatory text and a plain
// body widget.
PageParts KorvApp::gateway_page() {
    return {page_title("Any model, inside Claude", "Korvane runs a small gateway on this Mac. Claude Desktop and Claude Code talk to it as if it were Anthropic, and it sends each request to the provider and model you chose."), new QWidget};
}

}  // namespace korvane::app
