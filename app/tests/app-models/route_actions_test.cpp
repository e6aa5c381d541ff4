// The route actions: moving, defaults, removal (each saved through the edit
// pattern and followed by the connected-profile update), and route tests
// through the gateway or straight at the provider.

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "korv/hookups/desktop.hpp"
#include "korv_test/fake_provider.hpp"
#include "screens/models/route_logic.h"

namespace korvane::test {
namespace {

using app::Direction;
using app::Page;
using korv::Tier;
using korv_test::FakeProvider;
using korv_test::Reply;

// The .invalid top-level domain is reserved and does not resolve, so a request sent here by
// mistake cannot reach a real server. Tests that need an answer take fake_provider() instead.
constexpr const char* kUrl = "https://api.brennock.invalid";

// Keeps the order and any duplicates of the config's routes, so one comparison of the result
// checks position, absence and repeated ids together.
std::vector<std::string> ids(const korv::Config& c) {
    std::vector<std::string> out;
    for (const auto& r : c.routes) out.push_back(r.id);
    return out;
}

// B and C name no tier and land in the sonnet family, between an opus and a haiku route. That
// gives moves both a neighbour of the same family (B and C) and one of another (A and B), and
// leaves sonnet empty once B and C are removed.
ConfigBuilder four_routes() {
    return std::move(ConfigBuilder()
                         .provider(provider("prov01", "Brennock", kUrl))
                         .route(route("aaaaaa", "A", "prov01", "a", Tier::opus))
                         .route(route("bbbbbb", "B", "prov01", "b"))
                         .route(route("cccccc", "C", "prov01", "c"))
                         .route(route("dddddd", "D", "prov01", "d", Tier::haiku)));
}

// The main Claude app with Korvane's profile from an older configuration, so
// only a reinstall makes it current again.
void connect_stale_claude(AppHarness& h) {
    // Scans already queued are run first, so that none of them is still pending when the profile
    // is changed below.
    h.jobs().finish_all("scan");
    const auto targets = korv::desktop::targets(h.app().env().places);
    ASSERT_EQ(targets.size(), 1u);
    // Starts from a copy of the live config and changes just the token. The profile written from
    // it therefore differs from what the app would write now, while the live config stays as it
    // was.
    korv::Config older = *h.app().config();
    older.token = "kv-older";
    ASSERT_TRUE(korv::desktop::connect(targets[0], older, h.app().env().places));
    // The profile was written behind the app's back, so the app has to look again. The scan is a
    // job that waits until the test finishes it.
    h.app().refresh_targets();
    h.jobs().finish_all("scan");
    ASSERT_EQ(h.app().bg.targets.size(), 1u);
    // connected(false) means that a profile is there but is not current. Without this check, a
    // later claude_current() could pass although the action under test updated nothing.
    ASSERT_EQ(h.app().bg.targets[0].status, korv::desktop::ProfileStatus::connected(false));
}

// Reads the profile from its place again and compares it with the live config, rather than using
// bg.targets, so the answer does not depend on a finished scan. Having no target counts as not
// current.
bool claude_current(AppHarness& h) {
    const auto targets = korv::desktop::targets(h.app().env().places);
    return !targets.empty() &&
           korv::desktop::status(targets[0], *h.app().config(), h.app().env().places) ==
               korv::desktop::ProfileStatus::connected(true);
}

// Covers moves that change the order and moves that cannot. First up, last down and an unknown id
// leave the list as it is, yet must still save the config and bring the profile up to date. B
// moving up swaps with A although their families differ, so the move works on the whole list.
TEST(RouteActions, MoveTableSavesAndUpdatesEveryTime) {
    struct Row {
        const char* name;
        const char* id;
        Direction direction;
        std::vector<std::string> order;
    } rows[] = {
        {"first up", "aaaaaa", Direction::up, {"aaaaaa", "bbbbbb", "cccccc", "dddddd"}},
        {"last down", "dddddd", Direction::down, {"aaaaaa", "bbbbbb", "cccccc", "dddddd"}},
        {"across families", "bbbbbb", Direction::up, {"bbbbbb", "aaaaaa", "cccccc", "dddddd"}},
        {"within a family", "bbbbbb", Direction::down, {"aaaaaa", "cccccc", "bbbbbb", "dddddd"}},
        {"unknown id", "zzzzzz", Direction::up, {"aaaaaa", "bbbbbb", "cccccc", "dddddd"}},
    };
    for (const Row& row : rows) {
        AppHarness h({.config = four_routes(), .home = HomeFixture::main_claude()});
        connect_stale_claude(h);
        // With the file gone, the order read back below has to come from a new save. Otherwise the
        // rows whose order stays the same would pass on the old file.
        std::filesystem::remove(h.config_path());
        const QString button = QString(row.direction == Direction::up ? "up-" : "down-") + row.id;
        // Where the screen has no such button, as for the unknown zzzzzz, the action is called
        // directly. A direct call needs settle() before the checks; click() is used without it in
        // these tests.
        if (h.has(button)) {
            h.click(button);
        } else {
            h.app().move_route(row.id, row.direction);
            h.settle();
        }
        // The order is compared on disk and in memory, because a save that missed either one would
        // leave the gateway and the file apart.
        EXPECT_EQ(ids(h.saved_config()), row.order) << row.name;
        EXPECT_EQ(ids(*h.app().config()), row.order) << row.name;
        EXPECT_TRUE(claude_current(h)) << row.name;
    }
}

TEST(RouteActions, MakingTheDefaultAgainStillSavesAndUpdates) {
    AppHarness h({.config = four_routes(), .home = HomeFixture::main_claude()});
    connect_stale_claude(h);
    h.click("def-cccccc");
    // Making C the default is checked in the live config, in the file and on screen. The button
    // goes away for the route that is now the default, and B, in the same family, still offers it.
    EXPECT_EQ(h.app().config()->family_default(Tier::sonnet)->id, "cccccc");
    EXPECT_TRUE(h.saved_config().route("cccccc")->family_default);
    EXPECT_FALSE(h.has("def-cccccc"));
    EXPECT_TRUE(h.has("def-bbbbbb"));

    // The first change has already updated the profile, so it is made stale again. C no longer has
    // a button, hence the direct call, and the removed file again proves that repeating the same
    // default writes a new one.
    connect_stale_claude(h);
    std::filesystem::remove(h.config_path());
    h.app().make_default("cccccc");
    h.settle();
    EXPECT_TRUE(h.saved_config().route("cccccc")->family_default);
    EXPECT_TRUE(claude_current(h));
}

TEST(RouteActions, RemoveDropsEveryCopyOfTheIdAtOnce) {
    AppHarness h({.config = four_routes()});
    // A second route with the same id, as if written into the file by hand.
    // Two rows would then share their names, so act away from the Models screen.
    h.app().go(Page::activity());
    h.settle();
    // The doubled config goes straight into the gateway's shared state and not into the file. The
    // removal therefore has to work from the live config, where bbbbbb stands twice, once as
    // sonnet and once as haiku.
    korv::Config doubled = *h.app().config();
    doubled.routes.push_back(route("bbbbbb", "B again", "prov01", "b2", Tier::haiku));
    h.app().gateway.shared->set_config(doubled);
    h.app().remove_route("bbbbbb");
    h.settle();
    // Removal happens without a confirmation dialog, and one call takes out both entries, leaving
    // three of the five routes.
    EXPECT_FALSE(h.dialog().open);
    EXPECT_EQ(ids(h.saved_config()), (std::vector<std::string>{"aaaaaa", "cccccc", "dddddd"}));

    h.app().go(Page::models());
    h.settle();
    // C was the last sonnet route after both copies of B went, so its family now shows the empty
    // placeholder.
    h.click("rm-cccccc");
    EXPECT_EQ(ids(*h.app().config()), (std::vector<std::string>{"aaaaaa", "dddddd"}));
    EXPECT_TRUE(h.has("empty-sonnet"));
}

TEST(RouteActions, FailedSaveChangesNothingAndUpdatesNoProfile) {
    AppHarness h({.config = four_routes(), .home = HomeFixture::main_claude()});
    connect_stale_claude(h);
    // Counted after the setup, which submits scans of its own. An equal count at the end then
    // shows that the failed action started no profile update.
    const std::size_t scans = h.jobs().submitted("scan");
    h.break_config_file();
    // This move would swap A and B if it were saved. Since saving fails, the order in memory must
    // stay untouched as well, or the app would run on settings that the file does not hold.
    h.click("down-aaaaaa");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    EXPECT_EQ(ids(*h.app().config()), (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc", "dddddd"}));
    EXPECT_EQ(h.jobs().submitted("scan"), scans);
    EXPECT_FALSE(claude_current(h));
}

// ---- Route tests

korv::Provider fake_provider() { return provider("prov01", "Brennock", kFakeUrl); }

// Uses JobMode::pool, so the test runs in the background while the gateway serves it, and
// wait_until() waits for the busy key to clear. The other tests finish their jobs by hand.
TEST(RouteTests, ThroughTheRunningGatewayUnderTheWireId) {
    AppHarness h({.config = ConfigBuilder().provider(fake_provider()).keys("prov01", {"k1"}).route(
                      route("aaaaaa", "A", "prov01", "upstream-model")),
                  .jobs = JobMode::pool,
                  .fake_provider = true});
    h.provider().on_any(FakeProvider::speaking("OK"));
    h.click("side-start");
    ASSERT_TRUE(h.app().running());
    h.click("test-aaaaaa");
    ASSERT_TRUE(h.wait_until([&] { return !h.app().is_busy("test:aaaaaa"); }));
    EXPECT_EQ(h.text("result-aaaaaa"), "Replied: OK");
    EXPECT_EQ(h.widget("result-aaaaaa")->property("tint").toString(), "success");
    const auto log = h.app().gateway.shared->recent();
    ASSERT_EQ(log.size(), 1u);
    // The two names show the path taken: the gateway is asked for claude-kv- plus the route id,
    // and the provider receives the route's own model, upstream-model.
    EXPECT_EQ(log[0].requested_model, "claude-kv-aaaaaa");
    ASSERT_EQ(h.provider().requests().size(), 1u);
    EXPECT_EQ(h.provider().requests()[0].json().at("model").as_string(), "upstream-model");
    EXPECT_EQ(h.provider().keys_seen(), std::vector<std::string>{"k1"});
}

TEST(RouteTests, StoppedGatewayMeansADirectCallWithTheHeldKeys) {
    AppHarness h({.config = ConfigBuilder().provider(fake_provider()).keys("prov01", {"stored"}).route(
                      route("aaaaaa", "A", "prov01", "upstream-model")),
                  .fake_provider = true});
    // The first key is turned down with a 429, so the reply can come just from the second. This
    // shows that a direct call also moves on to the next key.
    h.provider().on_key("k1", Reply::error(429, "Slow down."));
    h.provider().on_key("k2", FakeProvider::speaking("Hi there"));
    // The keys the gateway holds are used, not the secret store's.
    h.app().gateway.shared->set_keys("prov01", {"k1", "k2"});
    h.click("test-aaaaaa");
    ASSERT_TRUE(h.jobs().finish("test:aaaaaa"));
    h.settle();
    EXPECT_EQ(h.text("result-aaaaaa"), "Replied: Hi there");
    // The order proves the fallback from k1 to k2, and the absence of "stored" proves which keys
    // were used. The empty gateway log below confirms that the call went round the gateway.
    EXPECT_EQ(h.provider().keys_seen(), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(h.app().gateway.shared->recent().empty());
}

TEST(RouteTests, NotOnYourPlanMarksTheModelOffAndKeepsChangesMadeMeanwhile) {
    AppHarness h({.config = ConfigBuilder().provider(fake_provider()).keys("prov01", {"k1"}).route(
                      route("aaaaaa", "A", "prov01", "gpt-5")),
                  .fake_provider = true});
    h.provider().on_any(Reply::error(400, "Not on your plan. Pick another model."));
    // The job stays queued after the click, which leaves room for the edit below before the result
    // arrives. Writing back a config taken at the start would lose the new label.
    h.click("test-aaaaaa");
    // Renamed while the test runs.
    ASSERT_TRUE(h.app().edit([](korv::Config& c) { c.route("aaaaaa")->label = "Renamed"; }));
    ASSERT_TRUE(h.jobs().finish("test:aaaaaa"));
    h.settle();

    const korv::Config saved = h.saved_config();
    EXPECT_TRUE(saved.provider("prov01")->model_info.at("gpt-5").off);
    EXPECT_EQ(saved.route("aaaaaa")->label, "Renamed");
    EXPECT_FALSE(h.app().config()->provider("prov01")->model_usable("gpt-5"));
    EXPECT_TRUE(h.texts("route-aaaaaa").contains("Not on your plan"));
    EXPECT_TRUE(h.text("result-aaaaaa").contains("Not on your plan. Pick another model."));
    EXPECT_EQ(h.widget("result-aaaaaa")->property("tint").toString(), "danger");
}

// The counterpart of the test above: the same 400 status, but with a small "n". The wording is
// matched by case, so the model gets no entry in model_info, while the failure is still shown on
// the route.
TEST(RouteTests, OtherCaseMarksNothing) {
    AppHarness h({.config = ConfigBuilder().provider(fake_provider()).keys("prov01", {"k1"}).route(
                      route("aaaaaa", "A", "prov01", "gpt-5")),
                  .fake_provider = true});
    h.provider().on_any(Reply::error(400, "not on your plan."));
    h.click("test-aaaaaa");
    ASSERT_TRUE(h.jobs().finish("test:aaaaaa"));
    h.settle();
    EXPECT_TRUE(h.app().config()->provider("prov01")->model_info.empty());
    EXPECT_TRUE(h.saved_config().provider("prov01")->model_info.empty());
    EXPECT_TRUE(h.has("result-aaaaaa"));
}

TEST(RouteTests, OverlappingRunsFirstClearsTheKeyLastResultStays) {
    AppHarness h({.config = ConfigBuilder().provider(fake_provider()).keys("prov01", {"k1"}).route(
                      route("aaaaaa", "A", "prov01", "m")),
                  .fake_provider = true});
    // Each reply is good for one request, so "one" goes to whichever job finishes first and not to
    // the one submitted first.
    h.provider().on_any(FakeProvider::speaking("one"), 1);
    h.provider().on_any(FakeProvider::speaking("two"), 1);
    // Test all does not skip a route that is already being tested, so two jobs end up waiting
    // under the same key.
    h.click("test-all");
    h.click("test-all");
    ASSERT_EQ(h.jobs().count("test:aaaaaa"), 2u);

    h.jobs().finish(h.jobs().labels().size() - 1);  // the later run ends first
    h.settle();
    // Both runs share one busy key. The first to end clears it and enables the button again,
    // although the earlier run is still waiting; that run then overwrites the result when it ends.
    EXPECT_FALSE(h.app().is_busy("test:aaaaaa"));
    EXPECT_EQ(h.text("result-aaaaaa"), "Replied: one");
    EXPECT_TRUE(h.enabled("test-aaaaaa"));

    ASSERT_TRUE(h.jobs().finish("test:aaaaaa"));
    h.settle();
    EXPECT_EQ(h.text("result-aaaaaa"), "Replied: two");
}

TEST(RouteTests, TestAllStartsEveryRouteAndMissingOnesDoNothing) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "A", "prov01", "m1"))
                                .route(route("bbbbbb", "B", "prov01", "m2", Tier::opus))
                                .route(route("cccccc", "C", "gone00", "m3"))});
    // No job is finished here, so the busy keys and button texts show the state right after the
    // start. Route C points to gone00, which is not in the config, and so keeps its plain "Test"
    // button.
    h.click("test-all");
    EXPECT_TRUE(h.app().is_busy("test:aaaaaa"));
    EXPECT_TRUE(h.app().is_busy("test:bbbbbb"));
    EXPECT_FALSE(h.app().is_busy("test:cccccc"));  // its provider is gone
    EXPECT_EQ(h.text("test-aaaaaa"), "Testing\u2026");
    EXPECT_EQ(h.text("test-bbbbbb"), "Testing\u2026");
    EXPECT_EQ(h.text("test-cccccc"), "Test");

    // An unknown route id must return before it notifies the window, so the render count stays the
    // same even after settling.
    const std::size_t renders = h.app().renders();
    h.app().test_route("nothere");
    h.settle();
    EXPECT_EQ(h.app().renders(), renders);
}

}  // namespace
}  // namespace korvane::test
