/*
 * Keeps the actions for closing the window and quitting in one set, built on first use and shared
 * by the menu bars. Both run through dispatch, and one table maps an action to its name and back.
 * They belong to the application object, so QApplication must exist before the first call to
 * app_actions or make_menu_bar. The Edit items differ: each menu bar makes its own.
 */
#include "shell/actions.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <array>
#include <functional>
#include <utility>

#include "shell/window.h"

namespace korvane::shell {

namespace {

constexpr std::array<std::pair<AppAction, std::string_view>, 2> kNames{{
    {AppAction::CloseWindow, "korvane::CloseWindow"},
    {AppAction::Quit, "korvane::Quit"},
}};

// The Edit items act on the focused text input, if any.
QLineEdit* focused_input() { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }

// The input is looked up when the item is triggered, not when the menu is built, and without a
// focused QLineEdit nothing happens. With the menu as context, the connection ends when the menu
// is destroyed.
QAction* edit_action(QMenu* menu, const QString& text, QKeySequence::StandardKey key,
                     std::function<void(QLineEdit*)> op) {
    QAction* action = menu->addAction(text);
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, menu, [op = std::move(op)] {
        if (QLineEdit* input = focused_input()) op(input);
    });
    return action;
}

}  // namespace

std::string_view action_name(AppAction action) {
    for (const auto& [a, name] : kNames) {
        if (a == action) return name;
    }
    return {};
}

std::optional<AppAction> action_by_name(std::string_view name) {
    for (const auto& [a, n] : kNames) {
        if (n == name) return a;
    }
    return std::nullopt;
}

// The JSON value is ignored; the name alone picks the action, and an unknown one gives nullopt.
std::optional<AppAction> action_from_json(std::string_view name, const boost::json::value&) {
    return action_by_name(name);
}

void dispatch(AppAction action) {
    switch (action) {
    case AppAction::CloseWindow:
        close_active_window();
        break;
    case AppAction::Quit:
        // Only ends the event loop; stopping the gateway and deleting the window follow in main
        // once exec returns.
        QCoreApplication::quit();
        break;
    }
}

const AppActions& app_actions() {
    static const AppActions actions = [] {
        AppActions made;
        QObject* owner = QCoreApplication::instance();
        made.close_window = new QAction("Close Window", owner);
        // Passing data() without a length works because the table's views cover whole string
        // literals, which end in a null byte.
        made.close_window->setObjectName(QString::fromUtf8(action_name(AppAction::CloseWindow).data()));
        made.close_window->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
        made.close_window->setShortcutContext(Qt::ApplicationShortcut);
        QObject::connect(made.close_window, &QAction::triggered, [] { dispatch(AppAction::CloseWindow); });
        made.quit = new QAction("Quit Korvane", owner);
        made.quit->setObjectName(QString::fromUtf8(action_name(AppAction::Quit).data()));
        made.quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        made.quit->setShortcutContext(Qt::ApplicationShortcut);
        QObject::connect(made.quit, &QAction::triggered, [] { dispatch(AppAction::Quit); });
        return made;
    }();
    return actions;
}

QMenuBar* make_menu_bar() {
    auto* bar = new QMenuBar;
    bar->setObjectName("menu-bar");
    bar->setNativeMenuBar(false);
    const AppActions& actions = app_actions();

    QMenu* korvane = bar->addMenu("Korvane");
    // Adding an action to a menu does not transfer ownership, so the shared one outlives this bar
    // and can go into the next.
    korvane->addAction(actions.quit);

    QMenu* edit = bar->addMenu("Edit");
    edit_action(edit, "Cut", QKeySequence::Cut, [](QLineEdit* input) { input->cut(); });
    edit_action(edit, "Copy", QKeySequence::Copy, [](QLineEdit* input) { input->copy(); });
    edit_action(edit, "Paste", QKeySequence::Paste, [](QLineEdit* input) { input->paste(); });
    edit_action(edit, "Select All", QKeySequence::SelectAll, [](QLineEdit* input) { input->selectAll(); });

    QMenu* window = bar->addMenu("Window");
    window->addAction(actions.close_window);
    return bar;
}

}  // namespace korvane::shell
