// Stand-in for the model picker's opening until the picker's own actions are
// merged in; it only shows the picker page.

#include "app/korv_app.h"

namespace korvane::app {

void KorvApp::open_picker(const std::string& provider_id) { go(Page::picker(provider_id)); }

}  // namespace korvane::app
