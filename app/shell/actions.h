#pragma once
// The application's two actions, known by name, and the QActions that carry
// their key strokes (Ctrl+W, Ctrl+Q) in every window.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

class QAction;
class QMenuBar;

namespace korvane::shell {

enum class AppAction { CloseWindow, Quit };

// "korvane::CloseWindow", "korvane::Quit".
std::string_view action_name(AppAction action);
// The action of a name; nothing for an unknown name.
std::optional<AppAction> action_by_name(std::string_view name);
// The action of a name built from data, as key maps written as data do: the
// value carries nothing and is ignored.
std::optional<AppAction> action_from_json(std::string_view name, const boost::json::value& value);
// Runs an action's handler.
void dispatch(AppAction action);

// The two shared QActions, created once, with application-wide shortcuts;
// every window's menu bar holds them.
struct AppActions {
    QAction* close_window = nullptr;
    QAction* quit = nullptr;
};
const AppActions& app_actions();

// The menu bar of one window: "Korvane", "Edit" and "Window".
QMenuBar* make_menu_bar();

}  // namespace korvane::shell
