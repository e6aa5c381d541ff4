/*
 * Holds two process-wide slots, the application object and a guarded handle to the remembered
 * window, and builds, shows and closes windows around them. ensure_main_window raises the
 * remembered window if it still exists; otherwise open_main_window builds and shows a new one,
 * which is then remembered. Closing a window deletes it but leaves the KorvApp in its slot, so a
 * reopened window works on the same state. The factory must be set before the first build.
 */
#include "shell/window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <mutex>

#include "shell/actions.h"
#include "ui/root_view.h"
#include "ui/title_bar.h"
#include "window/frame.h"
#include "window/korv_app.h"

namespace korvane {

namespace {

struct MainAppSlot {
    app::MainApp::Factory factory;
    std::unique_ptr<app::KorvApp> app;
};

MainAppSlot& main_app_slot() {
    static MainAppSlot slot;
    return slot;
}

struct TrackedWindow {
    std::mutex lock;
    QPointer<QWidget> window;  // reads as null once the window is gone
};

TrackedWindow& main_window() {
    static TrackedWindow tracked;
    return tracked;
}

void bring_forward(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

namespace app {

void MainApp::set_factory(Factory factory) { main_app_slot().factory = std::move(factory); }

KorvApp& MainApp::obtain() {
    MainAppSlot& slot = main_app_slot();
    // The factory runs only while the slot is empty; calling it unset would throw
    // std::bad_function_call.
    if (!slot.app) slot.app = slot.factory();
    return *slot.app;
}

KorvApp* MainApp::get() { return main_app_slot().app.get(); }

void MainApp::destroy() { main_app_slot().app.reset(); }

}  // namespace app

void remember_window(QWidget* window) {
    TrackedWindow& tracked = main_window();
    std::lock_guard hold(tracked.lock);
    tracked.window = window;
}

QWidget* tracked_window() {
    TrackedWindow& tracked = main_window();
    std::lock_guard hold(tracked.lock);
    return tracked.window.data();
}

void close_active_window() {
    QPointer<QWidget> window = QApplication::activeWindow();
    if (!window) window = tracked_window();
    if (!window) return;
    // The zero timer lets the current event finish first, and the QPointer copy turns null if the
    // window is deleted in between.
    QTimer::singleShot(0, [window] {
        // Gone by now: nothing to close, nothing to say.
        if (window) window->close();
    });
}

void ensure_main_window() {
    if (QWidget* window = tracked_window()) {
        if (window->isMinimized()) window->showNormal();
        bring_forward(window);
        return;
    }
    auto opened = open_main_window();
    if (!opened) {
        std::fputs(window_failure_line(QString::fromStdString(opened.error())).toLocal8Bit().constData(), stderr);
        return;
    }
    remember_window(*opened);
    bring_forward(*opened);
}

QWidget* build_root_view() { return make_main_window(app::MainApp::obtain()); }

QWidget* make_main_window(app::KorvApp& app) {
    auto* window = new ui::RootView(new app::MainFrame(app));
    window->title_bar()->set_menu_bar(shell::make_menu_bar());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->setWindowTitle("Korvane");
    window->setMinimumSize(kMinWidth, kMinHeight);
    window->resize(kWindowWidth, kWindowHeight);
    window->move(centred_position(QSize(kWindowWidth, kWindowHeight)));
    // Every window carries the shared shortcuts.
    const shell::AppActions& actions = shell::app_actions();
    // QWidget::addAction takes no ownership, so deleting a window on close leaves the shared
    // actions alive for the next one.
    window->addAction(actions.close_window);
    window->addAction(actions.quit);
    return window;
}

QPoint centred_position(QSize size) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {0, 0};
    const QRect area = screen->availableGeometry();
    // An area of 1920 x 1040 at (0, 25) puts an 1100 x 740 window at (410, 175); an area 1000 wide
    // at x 0 gives x = -50.
    return {area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2};
}

korv::Result<QWidget*> open_main_window() {
    // Checked before build_root_view, so a failure here creates neither a window nor the KorvApp.
    if (QGuiApplication::primaryScreen() == nullptr) return korv::fail("no screen to show the window on");
    QWidget* window = build_root_view();
    window->show();
    return window;
}

QString window_failure_line(const QString& reason) {
    return "korvane: failed to open window: " + reason + "\n";
}

}  // namespace korvane
