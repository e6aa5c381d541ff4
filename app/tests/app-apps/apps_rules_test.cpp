// The Apps screen's rules as tables: buttons by status, chips, notices and
// the Codex card.
#include "screens/apps/apps_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using korv::desktop::ProfileStatus;
using korvane::app::ButtonLook;
using korvane::app::ChipLook;
using korvane::app::CodexView;
using korvane::app::RowFacts;
using korvane::app::Tint;

// Keeps the buttons' order, so comparing the result with a list checks the order on screen as well
// as which buttons exist.
std::vector<std::string> ids_of(const std::vector<ButtonLook>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.id);
    return out;
}

// The pointer leads into the caller's vector, so it holds only while that vector lives unchanged;
// an id that is not there gives nullptr.
const ButtonLook* find(const std::vector<ButtonLook>& buttons, const std::string& id) {
    for (const auto& b : buttons)
        if (b.id == id) return &b;
    return nullptr;
}

TEST(AppsRules, ButtonsByStatus) {
    struct Case {
        const char* name;
        ProfileStatus status;
        bool app_path;
        bool running;
        bool busy;
        std::vector<std::string> ids;
        const char* rst_label;  // nullptr: no restart button
    };
    // The rows vary one fact at a time where they can. The row without an app path sets running
    // and busy to true on purpose: the path alone decides whether a restart button exists,
    // whatever the app is doing.
    const std::vector<Case> cases = {
        {"off, stopped", ProfileStatus::off(), true, false, false, {"con-main", "rst-main"}, "Open"},
        {"off, running", ProfileStatus::off(), true, true, false, {"con-main", "rst-main"}, "Restart"},
        {"off, restarting", ProfileStatus::off(), true, true, true, {"con-main", "rst-main"}, "Restarting\u2026"},
        {"other provider", ProfileStatus::other_provider("Acme"), true, false, false, {"con-main", "rst-main"}, "Open"},
        {"connected, current", ProfileStatus::connected(true), true, true, false, {"dis-main", "rst-main"}, "Restart"},
        {"connected, stale",
         ProfileStatus::connected(false),
         true,
         false,
         false,
         {"upd-main", "dis-main", "rst-main"},
         "Open"},
        {"managed keeps the restart", ProfileStatus::managed(), true, true, false, {"rst-main"}, "Restart"},
        {"no app path, no restart",
         ProfileStatus::connected(false),
         false,
         true,
         true,
         {"upd-main", "dis-main"},
         nullptr},
        {"managed without app path: empty row", ProfileStatus::managed(), false, false, false, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowFacts row{"main", c.status, c.app_path, c.running, c.busy};
        // The second argument says that routes exist; it stays true here so that the only button
        // allowed to be disabled is a busy restart.
        auto buttons = korvane::app::row_buttons(row, true);
        EXPECT_EQ(ids_of(buttons), c.ids);
        const ButtonLook* rst = find(buttons, "rst-main");
        // For a row that expects no restart button its absence is the whole check, and the
        // continue keeps the null pointer from being read below.
        if (!c.rst_label) {
            EXPECT_EQ(rst, nullptr);
            continue;
        }
        ASSERT_NE(rst, nullptr);
        EXPECT_EQ(rst->label, c.rst_label);
        EXPECT_EQ(rst->icon, "rotate-cw");
        EXPECT_EQ(rst->enabled, !c.busy);
    }
}

// Both rows lack an app path, which leaves out the restart button and lets the connection buttons
// be compared whole. The row's id becomes the suffix of each button id, as in "con-abc123".
TEST(AppsRules, ButtonLabelsAndIcons) {
    RowFacts off{"abc123", ProfileStatus::off(), false, false, false};
    RowFacts stale{"abc123", ProfileStatus::connected(false), false, false, false};
    auto a = korvane::app::row_buttons(off, true);
    auto b = korvane::app::row_buttons(stale, true);
    // The size is asserted rather than expected because the next line indexes the vector, which
    // would be undefined on a missing element.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (ButtonLook{"con-abc123", "plug", "Use Korvane", true}));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], (ButtonLook{"upd-abc123", "refresh-cw", "Update", true}));
    EXPECT_EQ(b[1], (ButtonLook{"dis-abc123", "unplug", "Back to Claude Account", true}));
}

TEST(AppsRules, NoRoutesDisablesOnlyUseKorvane) {
    const std::vector<ProfileStatus> statuses = {ProfileStatus::off(), ProfileStatus::other_provider("X"),
                                                 ProfileStatus::connected(true), ProfileStatus::connected(false),
                                                 ProfileStatus::managed()};
    for (const auto& st : statuses) {
        RowFacts row{"main", st, true, true, false};
        for (const auto& b : korvane::app::row_buttons(row, false)) {
            SCOPED_TRACE(b.id);
            // One comparison checks both directions: con-main must be disabled, and every other
            // button must stay enabled. Statuses without a con-main, such as managed with its lone
            // restart button, check only the second half.
            EXPECT_EQ(b.enabled, b.id != "con-main");
        }
    }
    // The Codex card follows the same rule. A default status is not connected, so its buttons are
    // codex-con, which must be disabled, and codex-file, which must not.
    auto codex = korvane::app::codex_view(
        korv::codex::Status{}, [] { return true; }, false);
    for (const auto& b : codex.buttons) {
        SCOPED_TRACE(b.id);
        EXPECT_EQ(b.enabled, b.id != "codex-con");
    }
}

TEST(AppsRules, StatusChips) {
    struct Case {
        ProfileStatus status;
        ChipLook chip;
    };
    // The provider's name is placed after "Using " as it stands, so the fallback wording "another
    // provider" reads as a sentence without a case of its own.
    const std::vector<Case> cases = {
        {ProfileStatus::off(), {"Signed in to Claude", Tint::text_muted}},
        {ProfileStatus::connected(true), {"Using Korvane", Tint::success}},
        {ProfileStatus::connected(false), {"Using Korvane \u00b7 needs update", Tint::warning}},
        {ProfileStatus::other_provider("Acme Gateway"), {"Using Acme Gateway", Tint::text_secondary}},
        {ProfileStatus::other_provider("another provider"), {"Using another provider", Tint::text_secondary}},
        {ProfileStatus::managed(), {"Managed by your organisation", Tint::text_muted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip.text);
        EXPECT_EQ(korvane::app::status_chip(c.status), c.chip);
    }
}

TEST(AppsRules, Notices) {
    struct Case {
        const char* name;
        bool routes, any, all_main;
        korvane::app::Notices want;
    };
    // In these rows the first expected flag is the opposite of routes, the second equals all_main
    // and the third is the opposite of any. With routes false, any true and all_main false the
    // result is {true, false, false}.
    const std::vector<Case> cases = {
        {"fresh start: all three", false, false, true, {true, true, true}},
        {"main only, routes", true, true, true, {false, true, false}},
        {"a copy is listed: no Ferrowick card", true, true, false, {false, false, false}},
        {"a copy, no routes", false, true, false, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korvane::app::notices(c.routes, c.any, c.all_main), c.want);
    }
}

TEST(AppsRules, CodexCard) {
    using korv::codex::Status;
    // The status fields are, in order, the model label, whether the home folder exists, whether
    // Codex is connected and whether it needs an update. An empty optional stands for the time
    // before the first scan.
    struct Case {
        const char* name;
        std::optional<Status> status;
        bool cli;
        ChipLook chip;
        std::optional<std::string> starts_with;
        bool hint;
        std::vector<std::string> ids;
    };
    const std::string starts = "Starts with Big. Every Korvane model is in Codex's /model list.";
    // Two rules run through the table: the "Starts with" line needs both a connection and a label,
    // and the install hint appears exactly where the chip says "Not installed". The last two
    // buttons also show that codex-file is offered in every state.
    const std::vector<Case> cases = {
        {"connected, needs update",
         Status{"Big", true, true, true},
         false,
         {"Using Korvane \u00b7 needs update", Tint::warning},
         starts,
         false,
         {"codex-upd", "codex-dis", "codex-file"}},
        {"connected",
         Status{"Big", true, true, false},
         false,
         {"Using Korvane", Tint::success},
         starts,
         false,
         {"codex-dis", "codex-file"}},
        {"connected, no model label",
         Status{std::nullopt, true, true, false},
         false,
         {"Using Korvane", Tint::success},
         std::nullopt,
         false,
         {"codex-dis", "codex-file"}},
        {"home folder present, not connected",
         Status{std::nullopt, true, false, false},
         false,
         {"Using its own sign-in", Tint::text_muted},
         std::nullopt,
         false,
         {"codex-con", "codex-file"}},
        {"no home folder, the CLI found",
         Status{},
         true,
         {"Using its own sign-in", Tint::text_muted},
         std::nullopt,
         false,
         {"codex-con", "codex-file"}},
        {"not installed",
         Status{},
         false,
         {"Not installed", Tint::text_muted},
         std::nullopt,
         true,
         {"codex-con", "codex-file"}},
        {"before the first scan, the CLI found",
         std::nullopt,
         true,
         {"Using its own sign-in", Tint::text_muted},
         std::nullopt,
         false,
         {"codex-con", "codex-file"}},
        {"before the first scan, nothing found",
         std::nullopt,
         false,
         {"Not installed", Tint::text_muted},
         std::nullopt,
         true,
         {"codex-con", "codex-file"}},
        // A label on a Codex that is not connected is its own model: not shown.
        {"label without connection",
         Status{"gpt-5", true, false, false},
         false,
         {"Using its own sign-in", Tint::text_muted},
         std::nullopt,
         false,
         {"codex-con", "codex-file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe captures the case by reference, which is sound because the view is built and
        // checked within the same turn of the loop.
        CodexView v = korvane::app::codex_view(
            c.status, [&] { return c.cli; }, true);
        EXPECT_EQ(v.chip, c.chip);
        EXPECT_EQ(v.starts_with, c.starts_with);
        EXPECT_EQ(v.install_hint, c.hint);
        EXPECT_EQ(ids_of(v.buttons), c.ids);
    }
}

TEST(AppsRules, CodexButtons) {
    auto off = korvane::app::codex_view(
        std::nullopt, [] { return false; }, true);
    ASSERT_EQ(off.buttons.size(), 2u);
    EXPECT_EQ(off.buttons[0], (ButtonLook{"codex-con", "plug", "Use Korvane", true}));
    EXPECT_EQ(off.buttons[1], (ButtonLook{"codex-file", "file-text", "Show config file", true}));
    // No probe is given here: the status already reports a home folder, so the view must be built
    // without asking for the command line tool.
    auto stale = korvane::app::codex_view(korv::codex::Status{"x", true, true, true}, nullptr, true);
    // The third button is the config file one, already compared in full above, so only the two
    // that differ are checked.
    ASSERT_EQ(stale.buttons.size(), 3u);
    EXPECT_EQ(stale.buttons[0], (ButtonLook{"codex-upd", "refresh-cw", "Update", true}));
    EXPECT_EQ(stale.buttons[1], (ButtonLook{"codex-dis", "unplug", "Back to OpenAI", true}));
}

TEST(AppsRules, CliProbedOnlyWhenTheScanFoundNoHome) {
    int probes = 0;
    // The counter is captured by reference, so the calls are counted in this one local even if the
    // callable is copied on its way.
    auto probe = [&] {
        ++probes;
        return false;
    };
    // The home folder is present, which settles that Codex is installed although it is not
    // connected; the count must stay at zero.
    korvane::app::codex_view(korv::codex::Status{std::nullopt, true, false, false}, probe, true);
    EXPECT_EQ(probes, 0);
    korvane::app::codex_view(korv::codex::Status{}, probe, true);
    korvane::app::codex_view(std::nullopt, probe, true);
    // One probe for the status without a home folder and one for the missing status make two;
    // asking twice within a single view would break the count.
    EXPECT_EQ(probes, 2);
}

// The flag says whether the app is running. A running app has to be restarted before the change
// shows, while a stopped one picks it up when opened, so only the running case speaks of a
// restart.
TEST(AppsRules, Toasts) {
    EXPECT_EQ(korvane::app::set_up_toast("Claude", true), "Claude is set up. Restart it to switch.");
    EXPECT_EQ(korvane::app::set_up_toast("Work", false), "Work is set up. Open it to use your models.");
    EXPECT_EQ(korvane::app::back_to_normal_toast("Claude", true), "Claude is back to normal after a restart.");
    EXPECT_EQ(korvane::app::back_to_normal_toast("Work", false), "Work is back to normal.");
}

}  // namespace
