// The shell: actions by name, menus and shortcuts, closing and reopening the
// main window around the one KorvApp.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.h"
#include "korv_test/gateway_clients.hpp"
#include "shell/actions.h"
#include "shell/window.h"

namespace korvane::test {
namespace {

using shell::AppAction;

TEST(Actions, ResolveByNameFromAnyJsonValue) {
    EXPECT_EQ(shell::action_name(AppAction::CloseWindow), "korvane::CloseWindow");
    EXPECT_EQ(shell::action_name(AppAction::Quit), "korvane::Quit");
    // One value of each shape a caller might pass: null, empty and filled objects, an array, a
    // string and a number. The payload must never affect which action the name resolves to.
    const boost::json::value values[] = {nullptr, boost::json::object{}, boost::json::parse(R"({"a":1,"b":[2]})"),
                                         boost::json::array{1, 2}, "text", 7};
    for (const auto& value : values) {
        EXPECT_EQ(shell::action_from_json("korvane::CloseWindow", value), AppAction::CloseWindow)
            << boost::json::serialize(value);
        EXPECT_EQ(shell::action_from_json("korvane::Quit", value), AppAction::Quit) << boost::json::serialize(value);
    }
    // Lookup needs the full name with its prefix. An unknown name, the bare suffix and an empty
    // string all give nullopt.
    EXPECT_EQ(shell::action_by_name("korvane::Nope"), std::nullopt);
    EXPECT_EQ(shell::action_by_name("CloseWindow"), std::nullopt);
    EXPECT_EQ(shell::action_by_name(""), std::nullopt);
}

TEST(Actions, SharedShortcutsWorkInEveryWindow) {
    const shell::AppActions& actions = shell::app_actions();
    EXPECT_EQ(actions.close_window->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_EQ(actions.quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Qt's default context, WindowShortcut, would tie the key to the window holding the action.
    // ApplicationShortcut lets it fire from whichever of the application's windows is active.
    EXPECT_EQ(actions.close_window->shortcutContext(), Qt::ApplicationShortcut);
    EXPECT_EQ(actions.quit->shortcutContext(), Qt::ApplicationShortcut);
    // Comparing addresses shows that a second call returns the same object, so menus and windows
    // can share these actions.
    EXPECT_EQ(&shell::app_actions(), &actions) << "made once";
}

TEST(Menus, ThreeMenusWithTheirItemsAndKeys) {
    // The bar is made without a parent, so the test has to own it.
    std::unique_ptr<QMenuBar> bar(shell::make_menu_bar());
    EXPECT_FALSE(bar->isNativeMenuBar());
    struct Item {
        const char* menu;
        const char* text;
        QKeySequence key;
    } expected[] = {
        {"Korvane", "Quit Korvane", QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {"Edit", "Cut", QKeySequence(QKeySequence::Cut)},
        {"Edit", "Copy", QKeySequence(QKeySequence::Copy)},
        {"Edit", "Paste", QKeySequence(QKeySequence::Paste)},
        {"Edit", "Select All", QKeySequence(QKeySequence::SelectAll)},
        {"Window", "Close Window", QKeySequence(Qt::CTRL | Qt::Key_W)},
    };
    QStringList titles;
    std::vector<Item> found;
    for (QAction* top : bar->actions()) {
        titles << top->text();
        for (QAction* item : top->menu()->actions()) {
            // Only the number of entries in found is used, so the texts stay null; the real
            // comparison with expected happens in the next statement.
            found.push_back({nullptr, nullptr, item->shortcut()});
            // Each item must match one expected row on menu, text and key together. Order inside a
            // menu isn't checked here, while the order of the menus themselves is checked through
            // titles.
            EXPECT_TRUE(std::any_of(std::begin(expected), std::end(expected), [&](const Item& e) {
                return top->text() == e.menu && item->text() == e.text && item->shortcut() == e.key;
            })) << top->text().toStdString() << " / " << item->text().toStdString();
        }
    }
    EXPECT_EQ(titles, (QStringList{"Korvane", "Edit", "Window"}));
    EXPECT_EQ(found.size(), std::size(expected));
}

TEST(Menus, EditItemsActOnTheFocusedInput) {
    QWidget window;
    auto* input = new QLineEdit(&window);
    window.show();
    // Focus is only reported for the active window, so the window is activated before the input
    // asks for focus.
    QApplication::setActiveWindow(&window);
    input->setFocus();
    input->setText("hello");
    std::unique_ptr<QMenuBar> bar(shell::make_menu_bar());
    auto item = [&](const QString& text) {
        for (QAction* top : bar->actions()) {
            for (QAction* a : top->menu()->actions()) {
                if (a->text() == text) return a;
            }
        }
        // The cast gives the lambda one return type, since a bare nullptr would not agree with the
        // QAction* returned above.
        return static_cast<QAction*>(nullptr);
    };
    // Pending activation and focus events are handled before the check below; the edit items act
    // on whatever widget has focus.
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), input);
    // The steps build on each other: selecting all and cutting leaves an empty input with "hello"
    // on the clipboard, and two pastes then give "hellohello".
    item("Select All")->trigger();
    EXPECT_EQ(input->selectedText(), "hello");
    item("Cut")->trigger();
    EXPECT_EQ(input->text(), "");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello");
    item("Paste")->trigger();
    item("Paste")->trigger();
    EXPECT_EQ(input->text(), "hellohello");
    // Five characters from position 0 select the first "hello". Copying must leave the text whole,
    // unlike Cut.
    input->setSelection(0, 5);
    item("Copy")->trigger();
    EXPECT_EQ(input->text(), "hellohello");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello");
}

TEST(Quit, WorksWithNoWindow) {
    ASSERT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));
    bool timed_out = false;
    // If quitting doesn't end the loop, this timer does so after 5 seconds with exit code 1, so
    // the test fails instead of hanging.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timed_out = true;
        QApplication::exit(1);
    });
    guard.start(5000);
    // A zero delay runs the trigger once exec() has started the event loop. Asking to quit before
    // that would have no loop to end.
    QTimer::singleShot(0, [] { shell::app_actions().quit->trigger(); });
    const int code = QApplication::exec();
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(code, 0);
}

TEST(CloseWindow, WithNoWindowDoesNothing) {
    // Forgets any window an earlier test left tracked, so dispatch has neither a remembered window
    // nor, with none open, an active one to close.
    remember_window(nullptr);
    shell::dispatch(AppAction::CloseWindow);
    QApplication::processEvents();
    EXPECT_EQ(tracked_window(), nullptr);
}

TEST(CloseWindow, ClosesTheActiveWindowAndKeepsEverythingElse) {
    AppHarness h({.main_app = true});
    h.click("side-start");
    ASSERT_TRUE(h.app().running());
    // QPointer turns null when the widget is destroyed, which lets the test see the deletion
    // without touching freed memory.
    QPointer<QWidget> window = h.window();
    ASSERT_EQ(QApplication::activeWindow(), window.data());
    shell::app_actions().close_window->trigger();
    // The window must still exist right after trigger() returns, because the action may be running
    // inside one of that window's own event handlers.
    EXPECT_TRUE(window) << "closed after the current event, not inside it";
    h.settle();
    EXPECT_FALSE(window);
    EXPECT_EQ(tracked_window(), nullptr);
    // Closing the window must not stop the gateway: the app still reports it running, and a real
    // request to its port is still answered.
    EXPECT_TRUE(h.app().running());
    EXPECT_EQ(korv_test::h1_request(h.port(), "GET", "/health").status, 200);
}

TEST(CloseWindow, ClosesTheRememberedWindowWhenNoneIsActive) {
    AppHarness h({.main_app = true});
    QPointer<QWidget> window = h.window();
    // With no active window, dispatch has to fall back to the tracked main window.
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    shell::dispatch(AppAction::CloseWindow);
    h.settle();
    EXPECT_FALSE(window);
}

TEST(CloseWindow, ClosesAnotherActiveWindowRatherThanTheMainOne) {
    AppHarness h({.main_app = true});
    QPointer<QWidget> main = h.window();
    auto* other = new QWidget;
    // Closing then also destroys the widget, so other_alive turning null proves it was closed.
    other->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QWidget> other_alive = other;
    other->show();
    QApplication::setActiveWindow(other);
    shell::dispatch(AppAction::CloseWindow);
    QApplication::processEvents();
    // processEvents() leaves deferred deletions queued, so they are delivered by hand before the
    // pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(other_alive);
    EXPECT_TRUE(main);
}

TEST(Reopen, SameKorvAppPageInputsAndGatewayInANewCentredWindow) {
    AppHarness h({.main_app = true});
    EXPECT_EQ(h.factory_calls(), 1);
    // Kept to compare addresses after reopening: the same object has to come back, not an equal
    // one.
    app::KorvApp* first = &h.app();
    h.click("side-start");
    h.click("nav-activity");
    // The text is typed but not saved, so it can only survive if the input itself outlives the
    // window that showed it.
    h.app().form.name_input->setText("Kept");
    QPointer<QWidget> old = h.window();
    h.close_window();
    // The old window must really be gone, or the checks below could pass by finding it again.
    ASSERT_FALSE(old);

    ensure_main_window();
    // The harness has to pick up the newly made window before h.window() can return it.
    h.track_main_window();
    QWidget* window = h.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(h.factory_calls(), 1) << "KorvApp is made once per process";
    EXPECT_EQ(app::MainApp::get(), first);
    EXPECT_EQ(h.app().nav.page, app::Page::activity());
    // Shows that the new window has rebuilt the activity page's controls, beyond the page value
    // being remembered.
    EXPECT_TRUE(h.has("clear-log"));
    EXPECT_EQ(h.app().form.name_input->text(), "Kept");
    EXPECT_TRUE(h.app().running());
    EXPECT_EQ(korv_test::h1_request(h.port(), "GET", "/health").status, 200);

    EXPECT_EQ(window->size(), QSize(kWindowWidth, kWindowHeight));
    EXPECT_EQ(window->minimumSize(), QSize(kMinWidth, kMinHeight));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // On a 1920 x 1080 area at the origin this gives (410, 170). On an 800 x 600 area it gives
    // (-150, -70), and those negative positions are expected. The literals repeat the window size,
    // so they have to change together with kWindowWidth and kWindowHeight.
    EXPECT_EQ(window->pos(), QPoint(area.x() + (area.width() - 1100) / 2, area.y() + (area.height() - 740) / 2))
        << "centred, not clamped to the screen";
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
}

TEST(Reopen, WhileOpenBringsTheSameWindowForward) {
    AppHarness h({.main_app = true});
    QWidget* window = h.window();
    // Qt still counts a minimised window as visible, so minimising doesn't change the number,
    // while a second main window would raise it by one.
    auto count_windows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) ++n;
        }
        return n;
    };
    const int before = count_windows();
    window->showMinimized();
    ensure_main_window();
    h.settle();
    // Compares with the pointer taken before minimising, so replacing the window would fail even
    // if the count stayed the same.
    EXPECT_EQ(tracked_window(), window);
    EXPECT_EQ(count_windows(), before);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(h.factory_calls(), 1);
}

TEST(Window, FailureLine) {
    // The newline is part of the result, so a caller can write the line out as it is.
    EXPECT_EQ(window_failure_line("no screen"), "korvane: failed to open window: no screen\n");
}

}  // namespace
}  // namespace korvane::test
