#pragma once
// The Apps screen's rules, kept apart from the widgets so they can be read
// and tested as tables: which buttons an installation row offers, the status
// chips, what the Codex card shows, and the sentences the actions toast.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korv/hookups/codex.hpp"
#include "korv/hookups/desktop.hpp"

namespace korvane::platform {
class Services;
}

namespace korvane::app {

// The palette slot a chip is tinted with.
enum class Tint { text_muted, text_secondary, success, warning };

// The palette slot's name ("text_muted", ...).
const char* slot_name(Tint tint);

// A status chip: its text and tint.
struct ChipLook {
    std::string text;
    Tint tint = Tint::text_muted;
    bool operator==(const ChipLook&) const = default;
};

// One outlined button: element id, icon name, label, whether it acts.
struct ButtonLook {
    std::string id;
    std::string icon;
    std::string label;
    bool enabled = true;
    bool operator==(const ButtonLook&) const = default;
};

// What an installation row is drawn from.
struct RowFacts {
    std::string id;  // the target's id ("main" for the main app)
    korv::desktop::ProfileStatus status;
    bool has_app_path = false;
    bool running = false;
    bool busy = false;  // "target:{id}" is in busy
};

// The status chip of an installation.
ChipLook status_chip(const korv::desktop::ProfileStatus& status);

// The buttons of an installation row in their order: "con-", "upd-", "dis-",
// then "rst-" (which sits at the right end, after a spacer).
std::vector<ButtonLook> row_buttons(const RowFacts& row, bool has_routes);

// The notice cards above the lists.
struct Notices {
    bool no_routes = false;      // "Add at least one model first…"
    bool ferrowick = false;      // "Keep your normal Claude too" with "open-ferrowick"
    bool not_installed = false;  // "Claude isn't installed on this Mac."
    bool operator==(const Notices&) const = default;
};

// all_main: every listed installation is the main app (true when none is).
Notices notices(bool has_routes, bool any_targets, bool all_main);

// Everything the Codex card shows.
struct CodexView {
    ChipLook chip;
    std::optional<std::string> starts_with;  // "Starts with {}. …"
    bool install_hint = false;               // "Install Codex first …"
    std::vector<ButtonLook> buttons;         // "codex-file" last, after a spacer
    bool operator==(const CodexView&) const = default;
};

// status: the last scan's Codex state, absent before the first scan.
// cli_found: asked only when the scan does not say Codex is installed.
CodexView codex_view(const std::optional<korv::codex::Status>& status, const std::function<bool()>& cli_found,
                     bool has_routes);

// The Codex command-line tool, looked for under the same home and system
// folders as the Claude installations (the inverse of Places::for_home).
std::optional<std::string> codex_cli(const korv::desktop::Places& places);

// The toasts of the client-app actions.
std::string set_up_toast(const std::string& name, bool running);
std::string back_to_normal_toast(const std::string& name, bool running);

// The restart's wait for the app to quit: at most this many checks, this far apart.
inline constexpr int RESTART_CHECKS = 40;
inline constexpr int RESTART_CHECK_MS = 250;

// Quits the installation, waits for it to stop (at most RESTART_CHECKS
// checks, RESTART_CHECK_MS apart) and opens it when it has an app path.
// Blocking: runs in a background job.
void restart_sequence(platform::Services& platform, const korv::desktop::Target& target);

// The companion app: tried by its identity, else its web page.
inline constexpr const char* FERROWICK_BUNDLE = "com.pellmoor.ferrowick";
inline constexpr const char* FERROWICK_PAGE = "https://ferrowick.invalid";

}  // namespace korvane::app
