// The Apps screen and its actions through the window: a temporary home with
// Claude installations and Codex, fake desktop services, jobs finished by the
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"
#include "korv/hookups/codex.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/base/json.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// The ids and the label are relied on further down: "Big" appears in the Codex card's text and
// "kv-rte001" in the catalog file.
ConfigBuilder with_route() {
    ConfigBuilder b;
    // Nothing here calls the provider: its address leads nowhere.
    b.provider(provider("prov01", "Brennock", "http://127.0.0.1:9")).route(route("rte001", "Big", "prov01", "big-model", korv::Tier::opus));
    return b;
}

// Applies every waiting scan and redraws.
void scan(AppHarness& h) {
    // Finishing comes before settling: the results must be applied first, or the redraw would
    // still show the old state.
    h.jobs().finish_all("scan");
    h.settle();
}

// The Apps screen with the first scan applied.
void open_apps(AppHarness& h) {
    // Opening the screen is what queues the scan, so the click has to come before scan(), which
    // would otherwise have nothing to finish.
    h.click("nav-claude");
    scan(h);
}

std::string support_dir(const AppHarness& h) { return h.home() + "/Library/Application Support"; }

// Lists companion copies with the given app paths in the instances file.
void write_copies(const AppHarness& h, const std::vector<std::pair<std::string, std::string>>& copies) {
    korv::json::array list;
    for (const auto& [id, app_path] : copies) {
        korv::json::object entry;
        entry["id"] = id;
        entry["name"] = "Copy " + id;
        entry["source_bundle_id"] = "com.anthropic.claudefordesktop";
        entry["data_path"] = h.home() + "/copies/" + id;
        // An empty path leaves the key out instead of writing an empty string; this is how the
        // tests describe a copy that has no restart button.
        if (!app_path.empty()) entry["app_path"] = app_path;
        list.push_back(std::move(entry));
    }
    fs::create_directories(support_dir(h) + "/Ferrowick");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // scan can read it. Opening it replaces an earlier list, so each call must name all the copies
    // wanted.
    std::ofstream(support_dir(h) + "/Ferrowick/instances.json") << korv::json::compact(korv::json::value(list));
}

bool exists(const std::string& path) { return fs::exists(path); }

// An empty list gives an empty string, so a missing toast shows up as a failed comparison instead
// of a call to back() on an empty list.
QString last_toast(const AppHarness& h) {
    const QStringList all = h.toasts();
    return all.isEmpty() ? QString() : all.back();
}

// ---- The screen

TEST(AppsScreen, BeforeTheFirstScan) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude()});
    h.click("nav-claude");
    // The scan has been queued but not finished, so the checks below see the screen without
    // results: Claude counts as not installed although the home contains it.
    ASSERT_GE(h.jobs().count("scan"), 1u);
    EXPECT_TRUE(h.has("apps-not-installed"));
    EXPECT_TRUE(h.has("apps-ferrowick"));
    EXPECT_TRUE(h.has("open-ferrowick"));
    EXPECT_FALSE(h.has("apps-no-routes"));
    EXPECT_TRUE(h.ids("con-").isEmpty());
    EXPECT_EQ(h.text("codex-status"), "Not installed");
    EXPECT_TRUE(h.has("codex-hint"));

    scan(h);
    EXPECT_FALSE(h.has("apps-not-installed"));
    EXPECT_TRUE(h.has("apps-ferrowick"));
    // The search is by prefix, so the Codex button "codex-con" is not part of this list.
    EXPECT_EQ(h.ids("con-"), QStringList{"con-main"});
}

TEST(AppsScreen, FreshStartShowsAllThreeNotices) {
    // No configuration means no routes, and the empty home means no Claude, which together bring
    // up all three notices.
    AppHarness h({.home = HomeFixture::empty()});
    open_apps(h);
    EXPECT_TRUE(h.has("apps-no-routes"));
    EXPECT_EQ(h.text("apps-no-routes"), "Add at least one model first: Claude needs something in its model picker.");
    EXPECT_TRUE(h.has("apps-ferrowick"));
    EXPECT_TRUE(h.shows("Keep your normal Claude too"));
    EXPECT_TRUE(h.shows("Make a second Claude with Ferrowick (New Instance \u203a Claude). The copy has its own settings, "
                        "so it can use Korvane while your main Claude stays signed in to your account. It shows up "
                        "here as soon as it exists."));
    EXPECT_EQ(h.text("open-ferrowick"), "Open Ferrowick");
    EXPECT_EQ(h.text("apps-not-installed"), "Claude isn't installed on this Mac.");
    EXPECT_TRUE(h.ids("target-").isEmpty());
}

TEST(AppsScreen, MainAppButtonsByRunningAndBusy) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude()});
    open_apps(h);
    EXPECT_EQ(h.text("status-main"), "Signed in to Claude");
    EXPECT_EQ(h.text("target-name-main"), "Claude");
    EXPECT_FALSE(h.has("running-main"));
    EXPECT_EQ(h.text("rst-main"), "Open");
    EXPECT_TRUE(h.enabled("con-main"));

    h.platform().set_running("main", true);
    // Changing the fake platform does not reach the screen by itself; a new scan has to be asked
    // for and then applied before the row reads "Running".
    h.app().refresh_targets();
    scan(h);
    EXPECT_EQ(h.text("running-main"), "Running");
    EXPECT_EQ(h.text("rst-main"), "Restart");

    // The restart job is deliberately left unfinished, which keeps the row busy for the checks
    // that follow.
    h.click("rst-main");
    EXPECT_EQ(h.text("rst-main"), "Restarting\u2026");
    EXPECT_FALSE(h.enabled("rst-main"));
    h.click_disabled("rst-main");
    // The count stays at one, so the press on the disabled button did not queue a second restart
    // of the same app.
    EXPECT_EQ(h.jobs().count("target:main"), 1u);
}

TEST(AppsScreen, NoRoutesDisablesOnlyUseKorvane) {
    AppHarness h({.home = HomeFixture::main_claude().with_codex()});
    open_apps(h);
    EXPECT_FALSE(h.enabled("con-main"));
    EXPECT_FALSE(h.enabled("codex-con"));
    EXPECT_TRUE(h.enabled("rst-main"));
    EXPECT_TRUE(h.enabled("open-ferrowick"));
    EXPECT_TRUE(h.enabled("codex-file"));
    // An enabled con-main would open the question for the main app, so the closed dialog shows
    // that the press had no effect.
    h.click_disabled("con-main");
    EXPECT_FALSE(h.dialog().open);
}

TEST(AppsScreen, ManagedMainAppKeepsOnlyTheRestart) {
    // The managed state takes away connecting, updating and disconnecting together, hence the
    // three empty prefix lists; restarting does not touch the profile and stays.
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude().managed()});
    open_apps(h);
    EXPECT_EQ(h.text("status-main"), "Managed by your organisation");
    EXPECT_TRUE(h.ids("con-").isEmpty());
    EXPECT_TRUE(h.ids("upd-").isEmpty());
    EXPECT_TRUE(h.ids("dis-").isEmpty());
    EXPECT_TRUE(h.has("rst-main"));
}

TEST(AppsScreen, FerrowickCardGoesOnceACopyIsListed) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude()});
    open_apps(h);
    EXPECT_TRUE(h.has("apps-ferrowick"));
    // The copy is added after the first scan, so the same window is seen with the card and then
    // without it, as happens when a copy is made while the screen is open.
    write_copies(h, {{"cp0001", ""}});
    h.app().refresh_targets();
    scan(h);
    EXPECT_FALSE(h.has("apps-ferrowick"));
    EXPECT_EQ(h.ids("target-name-"), (QStringList{"target-name-main", "target-name-cp0001"}));
    // A copy without an app path has no restart button.
    EXPECT_EQ(h.ids("con-"), (QStringList{"con-main", "con-cp0001"}));
    EXPECT_EQ(h.ids("rst-"), QStringList{"rst-main"});
}

TEST(AppsScreen, OpenFerrowickFallsBackToItsWebPage) {
    AppHarness h({.config = with_route()});
    open_apps(h);
    h.click("open-ferrowick");
    // The two records show both steps: the application is tried by its bundle id, and since the
    // fake platform does not open it, the web page follows.
    EXPECT_EQ(h.platform().bundles(), std::vector<std::string>{"com.pellmoor.ferrowick"});
    EXPECT_EQ(h.platform().urls(), std::vector<std::string>{"https://ferrowick.invalid"});
}

TEST(AppsScreen, ShowConfigFileRevealsCodexConfig) {
    AppHarness h({.config = with_route()});
    open_apps(h);
    h.click("codex-file");
    // The test creates no config.toml; the button passes on the path in the Codex home all the
    // same.
    EXPECT_EQ(h.platform().reveals(), std::vector<std::string>{h.codex_home() + "/config.toml"});
}

TEST(AppsScreen, CodexPresentThroughItsCommandLineTool) {
    AppHarness h({.config = with_route()});
    open_apps(h);
    EXPECT_EQ(h.text("codex-status"), "Not installed");
    EXPECT_EQ(h.text("codex-hint"), "Install Codex first (npm i -g @openai/codex, or the Codex app), then come back.");
    EXPECT_TRUE(h.has("codex-con"));
    EXPECT_TRUE(h.has("codex-file"));

    // The tool in the home's ~/.local/bin, no Codex home folder.
    fs::create_directories(h.home() + "/.local/bin");
    // An ordinary file with that name is enough for the card to count the tool as found; no
    // execute permission is set here.
    std::ofstream(h.home() + "/.local/bin/codex") << "#!/bin/sh\n";
    // Only a redraw is requested and no scan is applied, so the change of status below comes from
    // looking for the tool again while the card is built.
    h.app().notify();
    h.settle();
    EXPECT_EQ(h.text("codex-status"), "Using its own sign-in");
    EXPECT_FALSE(h.has("codex-hint"));
}

TEST(AppsScreen, CodexConnectAndDisconnect) {
    AppHarness h({.config = with_route(), .home = HomeFixture::empty().with_codex()});
    open_apps(h);
    EXPECT_EQ(h.text("codex-status"), "Using its own sign-in");
    EXPECT_FALSE(h.has("codex-hint"));

    h.click("codex-con");
    EXPECT_EQ(last_toast(h),
              "Codex now uses Korvane. Start a new Codex session (or restart the Codex app) to see your models.");
    // Codex is connected on its own: the gateway is not started for it.
    EXPECT_FALSE(h.app().running());
    EXPECT_TRUE(h.has("codex-con"));  // until the rescan is applied
    scan(h);
    EXPECT_EQ(h.text("codex-status"), "Using Korvane");
    EXPECT_EQ(h.text("codex-starts"), "Starts with Big. Every Korvane model is in Codex's /model list.");
    // The full list in order also proves what is absent: no install hint, no update button and no
    // codex-con once Codex is connected.
    EXPECT_EQ(h.ids("codex-"), (QStringList{"codex-card", "codex-name", "codex-status", "codex-starts",
                                            "codex-dis", "codex-file"}));

    h.click("codex-dis");
    EXPECT_EQ(last_toast(h), "Codex is back on its own sign-in and model.");
    scan(h);
    EXPECT_EQ(h.text("codex-status"), "Using its own sign-in");
}

// Removing the last model keeps Codex's last catalog (Codex refuses an
// empty one), and the card asks for an update.
TEST(AppsScreen, CodexKeepsItsCatalogWhenTheLastModelGoes) {
    AppHarness h({.config = with_route(), .home = HomeFixture::empty().with_codex()});
    open_apps(h);
    h.click("codex-con");
    scan(h);
    ASSERT_EQ(h.text("codex-status"), "Using Korvane");
    const std::string catalog = h.data_dir() + "/codex-models.json";
    // Reads the raw bytes so that the later comparison is exact. A file that cannot be opened
    // yields an empty string, which the search for the route's id below would catch.
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read(catalog);
    ASSERT_NE(before.find("kv-rte001"), std::string::npos);

    h.app().remove_route("rte001");
    h.settle();
    // Proves that the route really went, so the unchanged catalog below is not just the result of
    // a removal that failed.
    EXPECT_TRUE(h.app().config()->routes.empty());
    EXPECT_EQ(read(catalog), before);
    // The card still needs a scan to notice that the installed catalog no longer matches the
    // configuration.
    scan(h);
    EXPECT_EQ(h.text("codex-status"), "Using Korvane \u00b7 needs update");
    EXPECT_TRUE(h.has("codex-upd"));
}

// ---- Actions

TEST(AppsActions, MainAppOffAsksFirst) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude()});
    open_apps(h);
    h.click("con-main");
    DialogView d = h.dialog();
    ASSERT_TRUE(d.open);
    EXPECT_EQ(d.title, "Use Korvane in your main Claude?");
    EXPECT_EQ(d.body,
              "Your main Claude app will use your providers instead of your Claude account until you disconnect. "
              "To keep both, make a Claude copy in Ferrowick and connect that instead.");
    EXPECT_EQ(d.confirm_label, "Connect Main Claude");
    EXPECT_EQ(d.cancel_label, "Cancel");
    // Worked out while the dialog is open, so the check after cancelling looks at the very file
    // that confirming would have written.
    const std::string profile = korv::desktop::profile_path(support_dir(h) + "/Claude-3p");

    // Cancelling must leave no trace: no profile file, no started gateway and no toast.
    h.cancel();
    EXPECT_FALSE(h.dialog().open);
    EXPECT_FALSE(exists(profile));
    EXPECT_FALSE(h.app().running());
    EXPECT_TRUE(h.toasts().isEmpty());
}

TEST(AppsActions, CopiesAndOtherProvidersConnectAtOnce) {
    // The empty home leaves the copy as the only target. Connecting it does not replace the user's
    // main app, so there is no question to confirm.
    AppHarness h({.config = with_route(), .home = HomeFixture::empty()});
    write_copies(h, {{"cp0001", ""}});
    open_apps(h);
    h.click("con-cp0001");
    EXPECT_FALSE(h.dialog().open);
    EXPECT_EQ(h.toasts(), QStringList{"Copy cp0001 is set up. Open it to use your models."});
    EXPECT_TRUE(exists(korv::desktop::profile_path(h.home() + "/copies/cp0001/Profile-3p")));

    // The main app applied to another provider connects without the question.
    AppHarness other({.config = with_route(), .home = HomeFixture::main_claude()});
    const std::string dir = support_dir(other) + "/Claude-3p";
    // Two files together make the state: the mode "3p" here, and the applied id "abc" in
    // _meta.json, whose entry supplies the name shown as "Using Acme Gateway".
    std::ofstream(dir + "/claude_desktop_config.json") << R"({"deploymentMode":"3p"})";
    // A file stream creates no folders, so configLibrary has to exist before _meta.json is
    // written.
    fs::create_directories(dir + "/configLibrary");
    std::ofstream(dir + "/configLibrary/_meta.json")
        << R"({"appliedId":"abc","entries":[{"id":"abc","name":"Acme Gateway"}]})";
    open_apps(other);
    EXPECT_EQ(other.text("status-main"), "Using Acme Gateway");
    other.click("con-main");
    EXPECT_FALSE(other.dialog().open);
    EXPECT_EQ(other.toasts(), QStringList{"Claude is set up. Open it to use your models."});
}

TEST(AppsActions, ConnectingClaudeStartsTheGateway) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude()});
    // Set before the first scan so that the target is already known as running when it is
    // connected; that is why the toast says "Restart it" and not "Open it".
    h.platform().set_running("main", true);
    open_apps(h);
    ASSERT_FALSE(h.app().running());
    h.click("con-main");
    // Counted after the click and before the confirmation, so the difference of one belongs to the
    // connecting itself.
    const std::size_t scans = h.app().scans();
    h.confirm();
    EXPECT_TRUE(h.app().running());
    EXPECT_EQ(h.toasts(), QStringList{"Claude is set up. Restart it to switch."});
    EXPECT_EQ(h.app().scans(), scans + 1);
}

TEST(AppsActions, FailureIsToastedUnchanged) {
    // Without routes the core refuses; its sentence is shown as it is.
    AppHarness h({.home = HomeFixture::main_claude()});
    open_apps(h);
    // Called directly because con-main is disabled without routes and a click could not reach this
    // path. Index 0 is the main app, the only target in this home.
    h.app().do_connect(h.app().bg.targets.at(0));
    h.settle();
    EXPECT_EQ(h.toasts(), QStringList{"Add at least one model first: Claude needs something to pick."});
}

TEST(AppsActions, DisconnectToastMentionsARestartOnlyWhenRunning) {
    struct Case {
        bool running;
        const char* toast;
    };
    for (const Case& c : {Case{true, "Copy cp0001 is back to normal after a restart."},
                          Case{false, "Copy cp0001 is back to normal."}}) {
        SCOPED_TRACE(c.toast);
        AppHarness h({.config = with_route()});
        write_copies(h, {{"cp0001", ""}});
        // The running state has to be in place before the first scan, since the toast's wording
        // follows from it.
        h.platform().set_running("cp0001", c.running);
        open_apps(h);
        h.click("con-cp0001");
        // The disconnect button exists only after a scan has seen the new profile, so the click
        // below depends on this step.
        scan(h);
        // Taken after connecting, so the comparison covers what disconnecting does to the gateway
        // and nothing earlier.
        const bool was_running = h.app().running();
        h.click("dis-cp0001");
        EXPECT_EQ(last_toast(h), c.toast);
        // Disconnecting leaves the gateway as it was.
        EXPECT_EQ(h.app().running(), was_running);
        scan(h);
        EXPECT_EQ(h.ids("con-"), QStringList{"con-cp0001"});
    }
}

TEST(AppsActions, RestartQuitsWaitsAndOpensTheTargetsOwnPath) {
    AppHarness h({.config = with_route()});
    // Quotes, a backslash and spaces test that the path survives the JSON file and reaches both
    // quitting and opening unchanged.
    const std::string odd = "/Apps/My \"Claude\" \\ copy.app";
    write_copies(h, {{"cp0001", odd}});
    h.platform().set_running("cp0001", true);
    open_apps(h);
    EXPECT_EQ(h.text("rst-cp0001"), "Restart");
    h.click("rst-cp0001");
    EXPECT_TRUE(h.app().is_busy("target:cp0001"));

    // It never quits: 40 checks, a pause after each, then opened anyway.
    const std::size_t scans = h.app().scans();
    // Earlier work may already have asked whether the app runs, so the count is taken here and
    // subtracted below to leave only the job's own checks.
    const std::size_t checks = h.platform().running_checks().size();
    ASSERT_TRUE(h.jobs().finish("target:cp0001"));
    h.settle();
    EXPECT_EQ(h.platform().quits(), std::vector<std::string>{odd});
    EXPECT_EQ(h.platform().running_checks().size() - checks, 40u);
    // Forty pauses of 250 match the forty checks, so the last check is followed by a pause too
    // before the app is opened.
    EXPECT_EQ(h.platform().sleeps(), std::vector<int>(40, 250));
    EXPECT_EQ(h.platform().opened_apps(), std::vector<std::string>{odd});
    EXPECT_FALSE(h.app().is_busy("target:cp0001"));
    EXPECT_EQ(h.app().scans(), scans + 1);
    EXPECT_TRUE(h.toasts().isEmpty());
    scan(h);
    // The fake app never quit, so the new scan finds it running and the label returns to
    // "Restart", enabled again now that the job is over.
    EXPECT_EQ(h.text("rst-cp0001"), "Restart");
    EXPECT_TRUE(h.enabled("rst-cp0001"));
}

TEST(AppsActions, RestartOfAStoppedAppOpensAtOnce) {
    AppHarness h({.config = with_route()});
    write_copies(h, {{"cp0001", "/Apps/Work.app"}});
    h.platform().set_running("cp0001", true);
    // The quit request now takes effect, so the first check finds the app stopped: one more check
    // than before, no pause, and then the opening.
    h.platform().set_quits_when_asked(true);
    open_apps(h);
    h.click("rst-cp0001");
    const std::size_t checks = h.platform().running_checks().size();
    ASSERT_TRUE(h.jobs().finish("target:cp0001"));
    h.settle();
    EXPECT_EQ(h.platform().running_checks().size(), checks + 1);
    EXPECT_TRUE(h.platform().sleeps().empty());
    EXPECT_EQ(h.platform().opened_apps(), std::vector<std::string>{"/Apps/Work.app"});
}

TEST(AppsActions, RestartWithoutAppPathOpensNothing) {
    AppHarness h({.config = with_route()});
    write_copies(h, {{"cp0001", ""}});
    open_apps(h);
    // A copy without an app path shows no restart button, so the action is called directly. The
    // home has no main Claude, which makes the copy target 0.
    h.app().restart_claude(h.app().bg.targets.at(0));
    ASSERT_TRUE(h.jobs().finish("target:cp0001"));
    h.settle();
    // The quit request still goes out, with an empty path; only the opening is left out, and a
    // scan is queued afterwards as after other restarts.
    EXPECT_EQ(h.platform().quits(), std::vector<std::string>{""});
    EXPECT_TRUE(h.platform().opened_apps().empty());
    EXPECT_GE(h.jobs().count("scan"), 1u);
}

// ---- End to end: the real profile files in a temporary home.

TEST(AppsEndToEnd, ConnectAndDisconnectTheMainApp) {
    AppHarness h({.config = with_route(), .home = HomeFixture::main_claude().with_copy("cp0001", "Work")});
    const std::string dir = support_dir(h) + "/Claude-3p";
    const std::string desk = dir + "/claude_desktop_config.json";
    // Replaces the file with a known starting mode, "1p", so that the state after disconnecting
    // can be compared with it.
    std::ofstream(desk) << R"({"deploymentMode":"1p","keep":0.5})";
    open_apps(h);
    EXPECT_EQ(h.text("status-main"), "Signed in to Claude");
    EXPECT_FALSE(h.has("apps-ferrowick"));

    h.click("con-main");
    h.confirm();
    EXPECT_EQ(last_toast(h), "Claude is set up. Open it to use your models.");
    EXPECT_TRUE(exists(korv::desktop::profile_path(dir)));
    scan(h);
    EXPECT_EQ(h.text("status-main"), "Using Korvane");
    EXPECT_EQ(h.ids("dis-"), QStringList{"dis-main"});
    EXPECT_TRUE(h.ids("upd-").isEmpty());

    h.click("dis-main");
    EXPECT_EQ(last_toast(h), "Claude is back to normal.");
    // Disconnecting removes the profile file itself, not just the setting that pointed to it, and
    // the mode read back below is "1p" again.
    EXPECT_FALSE(exists(korv::desktop::profile_path(dir)));
    korv::desktop::JsonFile back = korv::desktop::read_json(desk);
    ASSERT_EQ(back.kind, korv::desktop::JsonFile::Kind::found);
    EXPECT_EQ(korv::json::str(back.value, "deploymentMode"), std::optional<std::string_view>("1p"));
    scan(h);
    EXPECT_EQ(h.text("status-main"), "Signed in to Claude");
    // After the round trip the main app offers to connect again, and the copy, which was not
    // touched, still does.
    EXPECT_EQ(h.ids("con-"), (QStringList{"con-main", "con-cp0001"}));
}

TEST(AppsEndToEnd, StaleProfileOffersUpdate) {
    AppHarness h({.config = with_route(), .home = HomeFixture::empty().with_copy("cp0001", "Work")});
    open_apps(h);
    h.click("con-cp0001");
    scan(h);
    EXPECT_EQ(h.text("status-cp0001"), "Using Korvane");
    // A new token makes the installed profile stale.
    ASSERT_TRUE(h.app().edit([](korv::Config& c) { c.token = "kv-" + std::string(48, 'b'); }));
    // The edit changes only the configuration; the scan is what compares it with the profile on
    // disk and finds the two different.
    scan(h);
    EXPECT_EQ(h.text("status-cp0001"), "Using Korvane \u00b7 needs update");
    EXPECT_EQ(h.ids("upd-"), QStringList{"upd-cp0001"});
    // Updating runs without a question and ends in the same toast as a first connection; the next
    // scan then finds the profile current again.
    h.click("upd-cp0001");
    EXPECT_EQ(last_toast(h), "Work is set up. Open it to use your models.");
    scan(h);
    EXPECT_EQ(h.text("status-cp0001"), "Using Korvane");
}

}  // namespace
}  // namespace korvane::test
