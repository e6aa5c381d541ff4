// Korvane's desktop app: hand over to a running copy or start, open the
// window, and on Quit stop the gateway without waiting for background work.

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "window/jobs.h"
#include "window/korv_app.h"
#include "korv/base/memory.hpp"
#include "korv/config/config.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/config/secret_store.hpp"
#include "platform/services.h"
#include "shell/actions.h"
#include "shell/activation.h"
#include "shell/window.h"
#include "theme/theme.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    korv::memory::keep_freed_for_reuse();
    QApplication::setApplicationName("korvane");
    // Closing the window keeps the app, its state and its gateway.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString socket = korvane::shell::socket_name();
    if (korvane::shell::hand_over(socket)) return 0;

    korv::set_secret_store(korv::system_secret_store());
    auto* services = new korvane::platform::LinuxServices;  // lives until exit
    auto* jobs = new korvane::app::PoolJobs;                // never waited for
    korvane::app::MainApp::set_factory([services, jobs] {
        return std::make_unique<korvane::app::KorvApp>(korvane::app::AppEnv{
            .platform = *services,
            .jobs = *jobs,
            .places = korv::desktop::Places::system(),
        });
    });
    korvane::shell::ActivationServer activation([] { korvane::ensure_main_window(); });
    activation.listen(socket);

    // The start: the configured palette, the two actions, then the window.
    korvane::theme::apply(korv::Config::load().theme);
    korvane::shell::app_actions();
    QTimer::singleShot(0, [] {
        auto opened = korvane::open_main_window();
        if (!opened) {
            std::fputs(korvane::window_failure_line(QString::fromStdString(opened.error())).toLocal8Bit().constData(),
                       stderr);
            return;
        }
        korvane::remember_window(*opened);
        (*opened)->raise();
        (*opened)->activateWindow();
    });

    const int code = QApplication::exec();

    // Quit: the window goes first, so nothing looks frozen; then the
    // gateway's open exchanges get a few seconds; jobs get nothing.
    if (QWidget* window = korvane::tracked_window()) delete window;
    bool gateway_done = true;
    if (korvane::app::KorvApp* app = korvane::app::MainApp::get()) {
        gateway_done = app->shutdown(std::chrono::seconds(3));
    }
    if (!gateway_done || jobs->active() > 0) {
        // Work still running holds only copies and writes no files.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    korvane::app::MainApp::destroy();
    return code;
}
