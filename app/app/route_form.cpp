// The route form.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// Whether an id is present decides the title, not its text; the subtitle stays the same.
PageParts KorvApp::route_form(std::optional<std::string> route_id) {
    return {page_title(route_id ? "Edit model" : "Add a model", "Pick where it goes and what Claude calls it."),
            new QWidget};
}

}  // namespace korvane::app
