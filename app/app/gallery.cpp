// The provider gallery.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

PageParts KorvApp::gallery_page() {
    return {page_title("Add a provider", "Pick one. The next page asks only for its API key."), new QWidget};
}

}  // namespace korvane::app
