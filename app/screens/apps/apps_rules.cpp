#include "screens/apps/apps_rules.h"

namespace korvane::app {

using Kind = korv::desktop::ProfileStatus::Kind;

const char* slot_name(Tint tint) {
    switch (tint) {
        case Tint::text_muted:
            return "text_muted";
        case Tint::text_secondary:
            return "text_secondary";
        case Tint::success:
            return "success";
        case Tint::warning:
            return "warning";
    }
    return "text_muted";
}

ChipLook status_chip(const korv::desktop::ProfileStatus& status) {
    switch (status.kind) {
        case Kind::Off:
            return {"Signed in to Claude", Tint::text_muted};
        case Kind::Connected:
            if (status.current) return {"Using Korvane", Tint::success};
            return {"Using Korvane \u00b7 needs update", Tint::warning};
        case Kind::OtherProvider:
            return {"Using " + status.name, Tint::text_secondary};
        case Kind::Managed:
            return {"Managed by your organisation", Tint::text_muted};
    }
    return {"Signed in to Claude", Tint::text_muted};
}

std::vector<ButtonLook> row_buttons(const RowFacts& row, bool has_routes) {
    std::vector<ButtonLook> out;
    const Kind kind = row.status.kind;
    if (kind == Kind::Off || kind == Kind::OtherProvider)
        out.push_back({"con-" + row.id, "plug", "Use Korvane", has_routes});
    if (kind == Kind::Connected && !row.status.current) out.push_back({"upd-" + row.id, "refresh-cw", "Update", true});
    if (kind == Kind::Connected) out.push_back({"dis-" + row.id, "unplug", "Back to Claude Account", true});
    if (row.has_app_path) {
        std::string label = row.busy ? "Restarting\u2026" : row.running ? "Restart" : "Open";
        out.push_back({"rst-" + row.id, "rotate-cw", std::move(label), !row.busy});
    }
    return out;
}

Notices notices(bool has_routes, bool any_targets, bool all_main) {
    return {.no_routes = !has_routes, .ferrowick = all_main || !any_targets, .not_installed = !any_targets};
}

CodexView codex_view(const std::optional<korv::codex::Status>& status, const std::function<bool()>& cli_found,
                     bool has_routes) {
    const bool connected = status && status->connected;
    const bool needs_update = status && status->needs_update;
    // The command-line tool is looked for only when the scan did not already
    // find Codex's home folder: it is a file-system probe on the UI thread.
    const bool present = (status && status->installed) || (cli_found && cli_found());

    CodexView v;
    if (connected && needs_update)
        v.chip = {"Using Korvane \u00b7 needs update", Tint::warning};
    else if (connected)
        v.chip = {"Using Korvane", Tint::success};
    else if (present)
        v.chip = {"Using its own sign-in", Tint::text_muted};
    else
        v.chip = {"Not installed", Tint::text_muted};

    if (connected && status->model_label)
        v.starts_with = "Starts with " + *status->model_label + ". Every Korvane model is in Codex's /model list.";
    v.install_hint = !present;

    if (!connected) {
        v.buttons.push_back({"codex-con", "plug", "Use Korvane", has_routes});
    } else {
        if (needs_update) v.buttons.push_back({"codex-upd", "refresh-cw", "Update", true});
        v.buttons.push_back({"codex-dis", "unplug", "Back to OpenAI", true});
    }
    v.buttons.push_back({"codex-file", "file-text", "Show config file", true});
    return v;
}

std::optional<std::string> codex_cli(const korv::desktop::Places& places) {
    constexpr std::string_view support = "/Library/Application Support";
    constexpr std::string_view bundle = "/Applications/Claude.app";
    // Places that were not made from a home and a system root give no answer
    // rather than a look at folders nobody chose.
    if (!places.app_support.ends_with(support) || !places.claude_app.ends_with(bundle)) return std::nullopt;
    const std::string home = places.app_support.substr(0, places.app_support.size() - support.size());
    std::string root = places.claude_app.substr(0, places.claude_app.size() - bundle.size());
    if (root.empty()) root.push_back('/');
    return korv::codex::cli_path(home, root);
}

std::string set_up_toast(const std::string& name, bool running) {
    return name + (running ? " is set up. Restart it to switch." : " is set up. Open it to use your models.");
}

std::string back_to_normal_toast(const std::string& name, bool running) {
    return name + " is back to normal" + (running ? " after a restart" : "") + ".";
}

}  // namespace korvane::app
