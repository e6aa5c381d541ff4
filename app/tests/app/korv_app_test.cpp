// KorvApp: creation, the gateway from the window, the edit pattern, the render
// cycle, busy keys, the poll, the client scans and the profile updates.

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "korv/hookups/desktop.hpp"
#include "korv_test/gateway_clients.hpp"
#include "window/frame.h"

namespace korvane::test {
namespace {

using app::Page;
using Kind = app::Page::Kind;

// Everything but the model and the status is fixed, including the time, so entries differ only in
// what a test passes in.
korv::LogEntry entry(std::string model, std::uint16_t status = 200) {
    korv::LogEntry e;
    e.at = 1'700'000'000;
    e.requested_model = std::move(model);
    e.route_label = "Route";
    e.provider_name = "Provider";
    e.upstream_model = "up";
    e.status = status;
    return e;
}

// ---- Creation

TEST(Creation, StartPageFollowsTheProviders) {
    // (No config file at all also means no provider, but its defaults would
    // start the gateway on port 8787.)
    struct Row {
        const char* name;
        int providers;
        Kind page;
    } rows[] = {
        {"no provider", 0, Kind::Gateway},
        {"one provider", 1, Kind::Models},
        {"two providers", 2, Kind::Models},
    };
    for (const Row& row : rows) {
        ConfigBuilder config;
        if (row.providers > 0) config.provider(provider("ab3x9q", "Brennock", "https://api.brennock.invalid"));
        // The second provider shows that the start page depends on there being a provider at all,
        // not on how many there are.
        if (row.providers > 1) config.provider(provider("cd4y2r", "Other", "https://api.other.invalid"));
        AppHarness h({.config = config});
        EXPECT_EQ(h.app().nav.page.kind, row.page) << row.name;
        EXPECT_FALSE(h.app().running()) << row.name;
    }
}

TEST(Creation, InputsAreMadeOnceWithTheirPlaceholders) {
    AppHarness h({.config = ConfigBuilder().port(4321)});
    app::KorvApp& app = h.app();
    // The port field is filled from the configuration at creation. It has no placeholder, as
    // checked further down.
    EXPECT_EQ(app.gw_screen.port_input->text(), "4321");
    EXPECT_EQ(app.form.catalog_search->placeholderText(), "Search 58 providers\u2026");
    EXPECT_EQ(app.form.name_input->placeholderText(), "Name, e.g. Brennock");
    EXPECT_EQ(app.form.base_url_input->placeholderText(), "https://\u2026");
    EXPECT_EQ(app.form.headers_input->placeholderText(), "Optional: name=value; name2=value2");
    ASSERT_EQ(app.form.key_inputs.size(), 1u);
    EXPECT_EQ(app.form.key_inputs[0]->placeholderText(), "API key");
    EXPECT_EQ(app.form.key_inputs[0]->objectName(), "key-input-0");
    EXPECT_EQ(app.route.label_input->placeholderText(), "Name in Claude's model picker");
    EXPECT_EQ(app.route.model_input->placeholderText(), "Provider's model id");
    EXPECT_EQ(app.route.max_output_input->placeholderText(), "No limit");
    EXPECT_EQ(app.picker.picker_search->placeholderText(), "Search, e.g. :free or claude or deepseek");
    EXPECT_TRUE(app.gw_screen.port_input->placeholderText().isEmpty());
    // One port field, five on the provider form including its first key, three on the route form
    // and the picker's search: 1 + 5 + 3 + 1 = 10. A new lasting input changes this number.
    EXPECT_EQ(app.inputs().size(), 10u);
    // The first scan of the client applications was started.
    EXPECT_EQ(h.jobs().count("scan"), 1u);
}

// No page is opened first, so a redraw comes from the input's own change signal and not from being
// on screen. An input that affects nothing but its own text must not cause a render on each key
// press.
TEST(Creation, OnlyTheThreeFilteringInputsRedrawWhileTyping) {
    AppHarness h;
    app::KorvApp& app = h.app();
    struct Row {
        QLineEdit* input;
        bool redraws;
    } rows[] = {
        {app.form.catalog_search, true}, {app.picker.picker_search, true}, {app.route.model_input, true},
        {app.form.name_input, false},    {app.route.label_input, false},   {app.gw_screen.port_input, false},
        {app.form.key_inputs[0], false}, {app.form.headers_input, false},  {app.route.max_output_input, false},
        {app.form.base_url_input, false},
    };
    for (const Row& row : rows) {
        const std::size_t before = app.renders();
        // setText emits the same change signal as typing does, so no focus or key events are
        // needed.
        row.input->setText("x");
        h.settle();
        EXPECT_EQ(app.renders() - before, row.redraws ? 1u : 0u) << row.input->objectName().toStdString();
    }
}

TEST(Creation, AutostartOnATakenPortKeepsTheSentenceAndOpensTheWindow) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const auto port = static_cast<std::uint16_t>(taken.serverPort());
    // The port is taken before the app is created, so the start fails during creation. The
    // sentence has to be kept in server_error, and the window has to open regardless.
    AppHarness h({.config = ConfigBuilder().port(port).autostart(true)});
    EXPECT_FALSE(h.app().running());
    // Asserted and not just expected, because the next check dereferences the value.
    ASSERT_TRUE(h.app().gateway.server_error.has_value());
    EXPECT_EQ(*h.app().gateway.server_error,
              "Port " + std::to_string(port) + " is already in use by another program. Pick another port.");
    ASSERT_NE(h.window(), nullptr);
    EXPECT_TRUE(h.window()->isVisible());
    EXPECT_TRUE(h.has("side-start"));
}

TEST(Creation, AutostartStartsTheGateway) {
    AppHarness h({.config = ConfigBuilder().autostart(true)});
    EXPECT_TRUE(h.app().running());
    EXPECT_FALSE(h.app().gateway.server_error.has_value());
    EXPECT_TRUE(h.has("side-stop"));
}

TEST(Creation, AccountLabelsOfSignedInProviders) {
    korv::Provider copilot = provider("cp2xyz", "Copilot", "https://api.githubcopilot.invalid");
    copilot.oauth = korv::OAuth::copilot;
    korv::Provider empty = provider("gp3abc", "ChatGPT", "https://chatgpt.invalid");
    empty.oauth = korv::OAuth::chat_gpt;
    AppHarness h({.config = ConfigBuilder()
                                .provider(copilot)
                                .provider(empty)
                                .provider(provider("ab3x9q", "Brennock", "https://api.brennock.invalid"))});
    // The store is written after creation here, so read the labels again.
    h.secrets().put("oauth:cp2xyz", R"([{"access_token":"a","refresh_token":"r","id_token":"","account_id":"acc-1",)"
                                    R"("email":"me@example.com","expires_at":0},)"
                                    R"({"access_token":"b","refresh_token":"r","id_token":"","account_id":"acc-2",)"
                                    R"("expires_at":0}])");
    auto labels = app::KorvApp::load_accounts(h.app().config()->providers);
    EXPECT_EQ(labels.size(), 2u);
    // The email is the label where there is one. Without it the account id stands in, here
    // "acc-2".
    EXPECT_EQ(labels["cp2xyz"], (std::vector<std::string>{"me@example.com", "acc-2"}));
    // A signed-in provider without stored accounts still gets an entry with an empty list, while
    // one without sign-in gets none. count() has to come before the lookup, since operator[] would
    // itself insert the empty list that the next check looks for.
    EXPECT_TRUE(labels.count("gp3abc"));
    EXPECT_TRUE(labels["gp3abc"].empty());
    EXPECT_FALSE(labels.count("ab3x9q"));
}

// ---- Start and stop

TEST(Gateway, StartWhileRunningRendersNothing) {
    AppHarness h;
    h.click("side-start");
    ASSERT_TRUE(h.app().running());
    const std::size_t renders = h.app().renders();
    // Starting a running gateway returns without a redraw, while a second stop, in the next test,
    // does redraw.
    h.app().start_server();
    h.settle();
    EXPECT_EQ(h.app().renders(), renders);
    EXPECT_TRUE(h.app().running());
}

TEST(Gateway, StopTwiceOnlyRedrawsTheSecondTime) {
    AppHarness h;
    h.click("side-start");
    // The port is read while the gateway runs, so the check after the stop tries the address that
    // was really in use.
    const std::uint16_t port = h.port();
    h.click("side-stop");
    EXPECT_FALSE(h.app().running());
    // A refused connection proves that the listener is closed, which running() alone would not
    // show.
    EXPECT_TRUE(korv_test::connection_refused(port));
    const std::size_t renders = h.app().renders();
    h.app().stop_server();
    h.settle();
    EXPECT_EQ(h.app().renders(), renders + 1);
    EXPECT_FALSE(h.app().running());
    EXPECT_TRUE(h.has("side-start"));
}

TEST(Gateway, StartClearsTheLastError) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    // The failed autostart is what puts the error in place that the later start has to clear.
    AppHarness h({.config = ConfigBuilder().port(static_cast<std::uint16_t>(taken.serverPort())).autostart(true)});
    ASSERT_TRUE(h.app().gateway.server_error);
    // The port has to be free before the click, or the start would fail again and leave an error
    // behind.
    taken.close();
    h.click("side-start");
    EXPECT_TRUE(h.app().running());
    EXPECT_FALSE(h.app().gateway.server_error);
}

TEST(Gateway, QuitStopsTheGatewayWithinTheBound) {
    AppHarness h;
    h.click("side-start");
    ASSERT_TRUE(h.app().running());
    // The result tells whether the gateway stopped within the given time. The refused connection
    // below confirms it from outside.
    EXPECT_TRUE(h.app().shutdown(std::chrono::seconds(5)));
    EXPECT_TRUE(korv_test::connection_refused(h.port()));
}

// ---- The edit pattern

TEST(Edit, FailedSaveToastsAndChangesNothing) {
    AppHarness h({.config = ConfigBuilder().provider(provider("ab3x9q", "Brennock", "https://api.brennock.invalid"))});
    // The start scan is finished first, so that it plays no part in what follows.
    h.jobs().finish_all("scan");
    auto before = h.app().config();
    // scans() goes up when a scan is started, so one asked for by the edit would show here even
    // while its job is pending.
    const std::size_t scans = h.app().scans();
    h.break_config_file();
    bool saved = h.app().edit([](korv::Config& c) { c.theme = "light"; });
    h.settle();
    EXPECT_FALSE(saved);
    // Pointers are compared, not contents: a failed save must leave the very same snapshot in
    // place, not an equal copy.
    EXPECT_EQ(h.app().config(), before) << "the gateway keeps serving the previous snapshot";
    EXPECT_EQ(h.app().scans(), scans);
    ASSERT_EQ(h.toasts().size(), 1);
    // Only the opening of the sentence is pinned, so the cause that follows it may vary.
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: ")) << h.toasts()[0].toStdString();
}

TEST(Edit, SuccessNormalisesSavesHandsOverAndRescans) {
    AppHarness h;
    h.jobs().finish_all("scan");
    const std::size_t scans = h.app().scans();
    bool saved = h.app().edit([](korv::Config& c) {
        // A token of nothing but spaces counts as missing. Normalising replaces it with a
        // generated one, recognised below by its "kv-" prefix.
        c.token = "   ";
        c.theme = "ocean";
    });
    h.settle();
    EXPECT_TRUE(saved);
    EXPECT_EQ(h.app().config()->theme, "ocean");
    EXPECT_TRUE(h.app().config()->token.starts_with("kv-")) << "normalised before the save";
    // The whole configuration is read back from disk and compared, so the generated token must
    // already have been in place when the file was written. One made after the save would differ
    // between file and memory.
    EXPECT_EQ(h.saved_config(), *h.app().config());
    EXPECT_EQ(h.app().scans(), scans + 1);
    EXPECT_TRUE(h.toasts().isEmpty());
}

// ---- Rendering

TEST(Render, ManyNotifiesMakeOneRender) {
    AppHarness h;
    const std::size_t renders = h.app().renders();
    // notify() only marks the window for a render, and the render itself waits for the event loop,
    // which does not run within this loop. Five calls therefore become one render.
    for (int i = 0; i < 5; ++i) h.app().notify();
    h.settle();
    EXPECT_EQ(h.app().renders(), renders + 1);
}

TEST(Render, ScrollIsKeptOnTheSamePageAndResetOnAnother) {
    AppHarness h;
    // Sixty entries in a window 600 px high make the page long enough to scroll.
    for (int i = 0; i < 60; ++i) h.app().gateway.shared->record(entry("m" + std::to_string(i)));
    h.click("nav-activity");
    h.tick();
    h.window()->resize(1100, 600);
    h.settle();
    // The bar is fetched once and used across renders and page changes, so the scroll area has to
    // outlive them. Replacing it on each render would leave this pointer dangling.
    QScrollBar* bar = h.find<QScrollArea>("content")->verticalScrollBar();
    // With a shorter range setValue(200) would be clamped, and the check after the render would
    // say nothing about keeping the position.
    ASSERT_GT(bar->maximum(), 200);
    bar->setValue(200);
    // The new entry makes the poll render the same page again, which is the case where the
    // position has to survive.
    h.app().gateway.shared->record(entry("newer"));
    h.tick();
    EXPECT_EQ(bar->value(), 200) << "a new request must not jump to the top";
    // Going away and back counts as a new visit, so the list opens at the top again.
    h.click("nav-gateway");
    h.click("nav-activity");
    EXPECT_EQ(bar->value(), 0);
}

TEST(Render, OldPageIsGoneAfterSettle) {
    AppHarness h;
    h.click("nav-activity");
    ASSERT_TRUE(h.has("clear-log"));
    h.click("nav-gateway");
    EXPECT_FALSE(h.has("clear-log"));
    // findChildren returns hidden widgets as well, so an empty list means that the old page was
    // destroyed. Leftovers would pile up with each render and answer to the same names as the new
    // widgets.
    EXPECT_TRUE(h.window()->findChildren<QWidget*>("clear-log").isEmpty()) << "deleted, not hidden";
}

TEST(Render, FocusedInputKeepsFocusCursorAndTextAcrossRenders) {
    AppHarness h;
    h.app().go(Page::gallery());
    h.settle();
    // The input is one object for the whole life of the app and is placed into each new page tree.
    // That is why the pointer stays valid through the renders below.
    QLineEdit* search = h.app().form.catalog_search;
    const std::size_t renders = h.app().renders();
    h.type("catalog-search", "deep");
    EXPECT_GT(h.app().renders(), renders) << "typing filters the gallery";
    EXPECT_EQ(QApplication::focusWidget(), search);
    EXPECT_EQ(search->text(), "deep");
    EXPECT_EQ(search->cursorPosition(), 4);
    // Two characters from position 1 of "deep" are "ee". A selection is more easily lost than the
    // text when the input moves to a new tree, so it is checked on its own.
    search->setSelection(1, 2);
    h.app().notify();
    h.settle();
    EXPECT_EQ(QApplication::focusWidget(), search);
    EXPECT_EQ(search->selectedText(), "ee");
    h.click("nav-activity");
    h.click("nav-providers");
    // open_gallery() clears the search before showing the page, so the text typed on the earlier
    // visit is gone.
    h.app().open_gallery();
    h.settle();
    EXPECT_EQ(search->text(), "") << "the gallery opens with an empty search";
    EXPECT_TRUE(search->isVisible());
}

TEST(Render, InputsSurviveTheWindowAndComeBackWithTheirText) {
    AppHarness h;
    h.app().form.name_input->setText("Kept");
    // Closing destroys the window together with its children. The inputs must be taken out of it
    // before that, or the pointers held by the app would dangle.
    h.close_window();
    EXPECT_EQ(h.window(), nullptr);
    EXPECT_EQ(h.app().form.name_input->text(), "Kept");
    h.open_window();
    EXPECT_EQ(h.app().form.name_input->text(), "Kept");
}

TEST(Render, KeyInputsAreRenumberedAndRemovedOnesDeleted) {
    AppHarness h;
    app::KorvApp& app = h.app();
    app.add_key_input();
    app.add_key_input();
    ASSERT_EQ(app.form.key_inputs.size(), 3u);
    app.form.key_inputs[0]->setText("a");
    app.form.key_inputs[1]->setText("b");
    app.form.key_inputs[2]->setText("c");
    // QPointer turns null when its object is destroyed. It is checked with no settling in between,
    // so the input must be gone by the time remove_key_input() returns.
    QPointer<QLineEdit> removed = app.form.key_inputs[1];
    app.remove_key_input(1);
    EXPECT_FALSE(removed);
    ASSERT_EQ(app.form.key_inputs.size(), 2u);
    // The third input moves from index 2 to 1 and its object name follows, so names keep matching
    // positions after a removal in the middle.
    EXPECT_EQ(app.form.key_inputs[1]->text(), "c");
    EXPECT_EQ(app.form.key_inputs[1]->objectName(), "key-input-1");
    EXPECT_EQ(app.form.key_inputs[0]->echoMode(), QLineEdit::Password) << "keys are masked";
    // An index past the end is ignored and leaves the list as it was.
    app.remove_key_input(7);
    EXPECT_EQ(app.form.key_inputs.size(), 2u);
}

// ---- Busy keys and results

TEST(Jobs, TwoRunsOfOneJobFinishingInReverse) {
    AppHarness h;
    // With the start scan out of the list, indexes 0 and 1 below stand for the two runs submitted
    // here.
    h.jobs().finish_all("scan");
    app::KorvApp& app = h.app();
    auto store = [&app](std::string r) { app.bg.results["r1"] = {true, r}; };
    app.run_busy<std::string>("test:r1", [] { return std::string("first"); }, store);
    // A busy key does not stop a second run of the same job. Both are pending under one key, which
    // is held once and not counted per run.
    app.run_busy<std::string>("test:r1", [] { return std::string("second"); }, store);
    h.settle();
    EXPECT_TRUE(app.is_busy("test:r1"));
    // The later run finishes first and clears the key although the earlier one is still pending,
    // so a key that is not busy does not prove that no run is left.
    h.jobs().finish(1);
    h.settle();
    EXPECT_FALSE(app.is_busy("test:r1")) << "the first result to arrive removes the key";
    EXPECT_EQ(app.bg.results["r1"].second, "second");
    // Results are stored in order of arrival, not of submission, so the older run overwrites the
    // newer value here.
    h.jobs().finish(0);
    h.settle();
    EXPECT_EQ(app.bg.results["r1"].second, "first") << "the last result wins";
}

TEST(Jobs, ResultAfterKorvAppIsGoneIsDropped) {
    AppHarness h;
    ASSERT_EQ(h.jobs().count("scan"), 1u);
    bool applied = false;
    h.app().run_busy<int>("test:r1", [] { return 1; }, [&](int) { applied = true; });
    // The job list belongs to the harness and outlives the app, so finishing the jobs afterwards
    // delivers to a receiver that no longer exists. The start scan is among them, and its callback
    // must not touch the destroyed app either.
    h.destroy_app();
    h.jobs().finish_all();
    EXPECT_FALSE(applied);
}

// ---- The poll

TEST(Poll, RendersOnlyWhenTheLogChanged) {
    AppHarness h;
    const std::size_t renders = h.app().renders();
    // Ticks without a new entry must not render, or an open window would be rebuilt all the time.
    h.tick(3);
    EXPECT_EQ(h.app().renders(), renders) << "an idle gateway causes no redraw";
    h.app().gateway.shared->record(entry("m"));
    h.tick();
    EXPECT_EQ(h.app().renders(), renders + 1);
    // The tick copies the shared log into gateway.activity, the list that the window draws from.
    ASSERT_EQ(h.app().gateway.activity.size(), 1u);
    // The log still has its entry but has not changed since, so what counts is a change and not
    // whether the log is empty.
    h.tick(2);
    EXPECT_EQ(h.app().renders(), renders + 1);
}

TEST(Poll, RescansOnTicksFourAndEightOnlyOnApps) {
    AppHarness h;
    h.app().go(Page::claude());
    h.settle();
    // Scans from creation and from opening the page are finished here, so the ones noted below
    // come from the poll.
    h.jobs().finish_all("scan");
    std::vector<int> scanned_on;
    auto run_ticks = [&](int from, int to) {
        for (int tick = from; tick <= to; ++tick) {
            // submitted() never goes down, so a rise during the tick means that this very tick
            // started a scan, whatever is still pending.
            const std::size_t n = h.jobs().submitted("scan");
            h.tick();
            if (h.jobs().submitted("scan") > n) scanned_on.push_back(tick);
        }
    };
    // No tick has run before this one, so the loop's numbers match the poll's own count. Nine
    // ticks show both rescans and that the ninth adds none.
    run_ticks(1, 9);
    EXPECT_EQ(scanned_on, (std::vector<int>{4, 8})) << "counted from the poll's start";
    scanned_on.clear();
    h.click("nav-models");
    // Ticks 12 and 16 would be due by the rule of four, so an empty list shows that the page holds
    // them back and not the count.
    run_ticks(10, 17);
    EXPECT_TRUE(scanned_on.empty()) << "other screens rescan only after changes";
}

// ---- Scans

TEST(Scan, OnlyTheNewestScanIsApplied) {
    AppHarness h({.home = HomeFixture::main_claude()});
    // The start scan is thrown away, so that indexes 0 and 1 are the two scans started below.
    h.jobs().drop_all();
    h.app().refresh_targets();  // sees the main app only
    HomeFixture().with_copy("w1", "Work").create(h.home(), h.home() + "/../system", h.codex_home());
    h.app().refresh_targets();  // sees the main app and the copy
    // The newer scan finishes first and fills the list. The older one, finished after it, must be
    // dropped, or the copy would vanish from the list.
    h.jobs().finish(1);
    h.settle();
    ASSERT_EQ(h.app().bg.targets.size(), 2u);
    h.jobs().finish(0);
    h.settle();
    EXPECT_EQ(h.app().bg.targets.size(), 2u) << "the older scan finished last and must not win";
    EXPECT_TRUE(h.app().bg.codex_status.has_value());
}

TEST(Scan, RowsCarryStatusAndRunningState) {
    AppHarness h({.home = HomeFixture::main_claude().with_copy("w1", "Work")});
    // Set before the scan is finished, so that its result carries the running state.
    h.platform().set_running("w1", true);
    h.jobs().finish_all("scan");
    ASSERT_EQ(h.app().bg.targets.size(), 2u);
    // The main installation comes before the copies, and the checks by index rely on that order.
    EXPECT_EQ(h.app().bg.targets[0].target.id, "main");
    EXPECT_FALSE(h.app().bg.targets[0].running);
    EXPECT_EQ(h.app().bg.targets[1].target.name, "Work");
    EXPECT_TRUE(h.app().bg.targets[1].running);
    EXPECT_EQ(h.app().bg.targets[0].status.kind, korv::desktop::ProfileStatus::Kind::Off);
    // The status is there even though the fixture has no Codex. Not installed is a value inside
    // the status, while an empty optional means that no scan has been applied yet.
    ASSERT_TRUE(h.app().bg.codex_status);
    EXPECT_FALSE(h.app().bg.codex_status->installed);
}

// ---- Profile updates

app::TargetRow connected_row(const AppHarness& h, std::string id, std::string name, bool running) {
    app::TargetRow row;
    row.target.id = std::move(id);
    row.target.name = std::move(name);
    // Built from row.target.id and not from id, which was moved from above and can no longer be
    // relied on. Each id gets its own folder under the temporary home, so a written profile can be
    // traced to one row.
    row.target.profile_dir = h.home() + "/profiles/" + row.target.id;
    row.status = korv::desktop::ProfileStatus::connected(false);
    row.running = running;
    return row;
}

// A provider with one route is enough for a profile to be installed. Without a route the
// installation is refused, which the failure test below makes use of.
ConfigBuilder one_route() {
    return ConfigBuilder()
        .provider(provider("ab3x9q", "Brennock", "https://api.brennock.invalid"))
        .route(route("r1abcd", "Fast", "ab3x9q", "fast-1"));
}

TEST(UpdateConnected, NamesTheRunningInstallationsJoinedWithAnd) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, bool>> targets;  // name, running
        QStringList toasts;
    } rows[] = {
        {"two running", {{"Claude", true}, {"Work", true}},
         {"Updated. Restart Claude and Work to see the new model list."}},
        {"three running", {{"Claude", true}, {"Work", true}, {"Play", true}},
         {"Updated. Restart Claude and Work and Play to see the new model list."}},
        {"one of two running", {{"Claude", false}, {"Work", true}},
         {"Updated. Restart Work to see the new model list."}},
        {"none running", {{"Claude", false}, {"Work", false}}, {}},
    };
    for (const Row& row : rows) {
        // Each case gets its own harness, so toasts and written profiles do not carry over from
        // the one before.
        AppHarness h({.config = one_route()});
        h.jobs().finish_all("scan");
        int i = 0;
        for (const auto& [name, running] : row.targets) {
            // The ids t0, t1 and so on keep the profile folders apart. With a shared id one
            // written file would satisfy the check for every row.
            h.app().bg.targets.push_back(connected_row(h, "t" + std::to_string(i++), name, running));
        }
        const std::size_t scans = h.app().scans();
        h.app().update_connected();
        h.settle();
        // Installations that are not running are updated as well but not named, since they have
        // nothing to restart. With none running there is no toast at all.
        EXPECT_EQ(h.toasts(), row.toasts) << row.name;
        // One rescan follows the whole update, not one for each installation.
        EXPECT_EQ(h.app().scans(), scans + 1) << row.name;
        for (const app::TargetRow& t : h.app().bg.targets) {
            EXPECT_TRUE(std::filesystem::exists(korv::desktop::profile_path(t.target.profile_dir))) << row.name;
        }
    }
}

TEST(UpdateConnected, OneToastPerFailureAndNoSuccessToast) {
    AppHarness h;  // no routes: every install is refused
    h.jobs().finish_all("scan");
    h.app().bg.targets.push_back(connected_row(h, "t0", "Claude", true));
    // Both rows are running, so a success toast would have names to show. Its absence is therefore
    // due to the failures.
    h.app().bg.targets.push_back(connected_row(h, "t1", "Work", true));
    h.app().update_connected();
    h.settle();
    // Each sentence starts with the installation's name, in the order of the rows. A refusal for
    // the first does not keep the second from being tried.
    EXPECT_EQ(h.toasts(), (QStringList{"Claude: Add at least one model first: Claude needs something to pick.",
                                       "Work: Add at least one model first: Claude needs something to pick."}));
}

TEST(UpdateConnected, SkipsEverythingButConnected) {
    AppHarness h({.config = one_route()});
    h.jobs().finish_all("scan");
    using PS = korv::desktop::ProfileStatus;
    for (const PS& status : {PS::managed(), PS::off(), PS::other_provider("Acme")}) {
        // The size of the list serves as the number, giving t0, t1 and t2. The rows are marked as
        // running, so the status set next is the one thing that can keep them out of the update.
        app::TargetRow row = connected_row(h, "t" + std::to_string(h.app().bg.targets.size()), "X", true);
        row.status = status;
        h.app().bg.targets.push_back(row);
    }
    h.app().update_connected();
    h.settle();
    EXPECT_TRUE(h.toasts().isEmpty());
    for (const app::TargetRow& t : h.app().bg.targets) {
        // No toast could also mean a silent write, so the files are checked too: a profile that
        // belongs to someone else must stay untouched.
        EXPECT_FALSE(std::filesystem::exists(korv::desktop::profile_path(t.target.profile_dir)));
    }
}

TEST(UpdateConnected, BeforeTheFirstScanOnlyScans) {
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude()});
    // The home does contain an installation, but the scan that would find it is still pending, so
    // there is no row to update yet.
    ASSERT_TRUE(h.app().bg.targets.empty());
    const std::size_t scans = h.app().scans();
    h.app().update_connected();
    h.settle();
    EXPECT_TRUE(h.toasts().isEmpty());
    // Another scan is started although the first one is still pending. Since the newest wins, the
    // list will reflect the state after the change.
    EXPECT_EQ(h.app().scans(), scans + 1);
}

}  // namespace
}  // namespace korvane::test
