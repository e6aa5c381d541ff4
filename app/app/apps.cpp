// The Apps screen.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// The page has its title and an empty body widget, nothing else yet.
PageParts KorvApp::claude_page() {
    return {page_title("Apps", "Choose which apps use your models. Apps read this when they start, so restart them after a change."), new QWidget};
}

}  // namespace korvane::app
