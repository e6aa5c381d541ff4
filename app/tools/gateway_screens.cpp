/*
 * Draws the gateway page running and, for the slate palette, stopped as well, then restores the
 * state found on entry. State changes are flushed before the next grab, so the picture shows the
 * new state.
 */
#include "tools/gateway_screens.h"

#include <QWidget>

#include "screens/gateway/hub.h"
#include "tools/shot.h"
#include "window/korv_app.h"

namespace korvane::tools {

namespace {

bool grab_gateway(QWidget* window, const QString& path) {
    show_window(window);
    // The dots at one fixed moment, so the picture does not depend on timing.
    if (auto* hub = window->findChild<app::HubView*>("hub-view")) hub->advance(700);
    settle(1);
    return save_grab(window, path);
}

}  // namespace

bool draw_gateway_screens(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette) {
    const bool was_running = korv.running();
    korv.go(app::Page::gateway());
    korv.flush();
    if (!was_running) korv.start_server();
    korv.flush();
    bool ok = grab_gateway(window, out + "/gateway-" + palette + ".png");
    if (palette == "slate") {
        korv.stop_server();
        korv.flush();
        // The grab stands left of && so that an earlier failure does not skip this picture.
        ok = grab_gateway(window, out + "/gateway-stopped-" + palette + ".png") && ok;
        korv.start_server();
    }
    // Undoes the start above, and also the restart in the slate branch.
    if (!was_running) korv.stop_server();
    korv.flush();
    return ok;
}

}  // namespace korvane::tools
