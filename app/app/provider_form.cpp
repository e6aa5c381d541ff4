// The provider form.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// An id, even an empty one, picks the edit title; nullopt picks the add title.
PageParts KorvApp::provider_form(std::optional<std::string> provider_id) {
    return {page_title(provider_id ? "Edit provider" : "Add a provider", QString()), new QWidget};
}

}  // namespace korvane::app
