#pragma once
// The main window: the one KorvApp that outlives every window (MainApp),
// the remembered window, closing the active one, and reopening.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "korv/base/result.hpp"

namespace korvane {

// The window's size and its minimum, in logical pixels.
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 740;
inline constexpr int kMinWidth = 880;
inline constexpr int kMinHeight = 560;

}  // namespace korvane

namespace korvane::app {

class KorvApp;

// The process-wide slot of the one KorvApp: made by the first window's
// build, never replaced, kept until the process ends.
class MainApp {
public:
    using Factory = std::function<std::unique_ptr<KorvApp>()>;

    // How the KorvApp is made; set once by main (or a test) before the first window.
    static void set_factory(Factory factory);
    // The KorvApp, made now if it does not exist yet.
    static KorvApp& obtain();
    // The KorvApp, or nullptr before the first window.
    static KorvApp* get();
    // Ends it at process exit (main), after the windows are gone.
    static void destroy();
};

}  // namespace korvane::app

namespace korvane {

// Stores the main window's handle (the only writer).
void remember_window(QWidget* window);
// The remembered window, or nullptr when none was remembered or it is gone.
QWidget* tracked_window();
// Closes the active window, else the remembered one, after the current event.
void close_active_window();
// Brings the main window forward, or opens a new one.
void ensure_main_window();
// The root view of a new window around the one KorvApp (made on the first call).
QWidget* build_root_view();
// A new, hidden main window around a KorvApp: root view, frameless, 1100 x 740
// centred, minimum 880 x 560, deleted when closed, with the shared shortcuts.
QWidget* make_main_window(app::KorvApp& app);
// Opens a window with the main window's options; the failure's text otherwise.
korv::Result<QWidget*> open_main_window();
// Where a window of that size goes: centred on the primary screen's
// available area, not clamped to it.
QPoint centred_position(QSize size);
// The line written when no window could be opened.
QString window_failure_line(const QString& reason);

}  // namespace korvane
