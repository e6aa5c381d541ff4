#include "tools/gateway_screens.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cstdio>

#include "app/hub.h"
#include "app/korv_app.h"
#include "shell/window.h"

namespace korvane::tools {

namespace {

bool grab_gateway(QWidget* window, const QString& path) {
    window->resize(kWindowWidth, kWindowHeight);
    window->show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // The dots at one fixed moment, so the picture does not depend on timing.
    if (auto* hub = window->findChild<app::HubView*>("hub-view")) hub->advance(700);
    QApplication::processEvents();
    const QPixmap shot = window->grab();
    if (!shot.save(path, "PNG")) {
        std::fprintf(stderr, "korvane-screens: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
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
        ok = grab_gateway(window, out + "/gateway-stopped-" + palette + ".png") && ok;
        korv.start_server();
    }
    if (!was_running) korv.stop_server();
    korv.flush();
    return ok;
}

}  // namespace korvane::tools
