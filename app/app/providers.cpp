// The Providers screen.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

PageParts KorvApp::providers_page() {
    return {page_title("Providers", "Where requests go. Keys are kept in your Mac's Keychain."), new QWidget};
}

}  // namespace korvane::app
