// The picker's actions: opening, ticking, matching, tests four at a time
// (results only for the picker that started them) and saving ticks as routes.

#include <gtest/gtest.h>

#include <QLineEdit>

#include <algorithm>
#include <set>

#include "harness.h"
#include "korv_test/fake_provider.hpp"

namespace korvane::test {
namespace {

using app::Page;
using korv_test::Recorded;
using korv_test::Reply;
namespace wire = korv_test::wire;

constexpr const char* kId = "ab3x9q";
constexpr const char* kOther = "zz7k2m";

// Gives the provider a stored model list, so the picker has models to work with while the reload
// that opening starts is still waiting.
korv::Provider listing(std::string id, std::string name, std::vector<std::string> models) {
    korv::Provider p = provider(std::move(id), std::move(name));
    p.models = std::move(models);
    return p;
}

// The fake answers a test of a model whose id starts with "bad" with an error.
void script_tests(korv_test::FakeProvider& fake) {
    // The answer is worked out from the model named in the request, so it is right in whatever
    // order a test finishes its jobs.
    fake.on_path("/v1/messages", [](const Recorded& r) {
        const std::string model = r.json().as_object().at("model").as_string().c_str();
        if (model.starts_with("bad")) return Reply::error(400, "No such model: " + model);
        return Reply::json(200, wire::anthropic_message(model, "OK"));
    });
}

// Lists the model ids of the waiting test jobs in the order they were started. The filter is
// needed because the reload of the model list waits in the same queue. "pick-test:" has ten
// characters, so substr(10) turns "pick-test:m7" into "m7". A finished job no longer appears here;
// use submitted() to count those too.
std::vector<std::string> pick_test_labels(const ManualJobs& jobs) {
    std::vector<std::string> out;
    for (const std::string& l : jobs.labels()) {
        if (l.starts_with("pick-test:")) out.push_back(l.substr(10));
    }
    return out;
}

using Tests = std::map<std::string, std::optional<std::pair<bool, std::string>>>;

// Opening replaces the ticks with the models that have a route of this provider. The two routes of
// "b" make one tick, and "x" belongs to the other provider.
TEST(PickerActions, OpeningTicksTheProvidersRoutesAndStartsAReload) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(listing(kId, "Brennock", {"a", "b", "c"}))
                   .provider(listing(kOther, "Other", {"a", "x"}))
                   .route(route("r00001", "A", kId, "a"))
                   .route(route("r00002", "B", kId, "b"))
                   .route(route("r00003", "B again", kId, "b"))
                   .route(route("r00004", "X", kOther, "x"));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    // Leftovers of an earlier visit are planted in the ticks, the test results and the search
    // field, so the checks below fail if opening merges with old state instead of resetting it.
    h.app().picker.picks = {"stale"};
    h.app().picker.picker_tests["stale"] = std::pair{true, "OK"};
    h.app().picker.picker_search->setText("abc");

    h.app().open_picker(kId);
    h.settle();
    EXPECT_EQ(h.app().picker.picks, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(h.app().picker.picker_search->text().isEmpty());
    EXPECT_TRUE(h.app().picker.picker_tests.empty());
    EXPECT_EQ(h.jobs().count(std::string("models:") + kId), 1u);
    EXPECT_TRUE(h.app().is_busy(std::string("models:") + kId));
    EXPECT_EQ(h.app().nav.page, Page::picker(kId));
}

TEST(PickerActions, SearchAndSelectAllShown) {
    korv::Provider p = listing(kId, "Brennock",
                               {"anthropic/claude-opus-4", "anthropic/claude-sonnet-4", "x-large", "y-small"});
    // A model marked off sorts behind the others: "x-large" is stored before "y-small" but is
    // listed after it. Ticking the shown models skips it, though it can still be ticked by hand.
    p.model_info["x-large"].off = true;
    HarnessOptions o;
    o.config = ConfigBuilder().provider(p);
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.settle();

    // The search ignores case and extra spaces and looks for the words separately: "claude" and
    // "opus" are both in the first id though a hyphen joins them there, while the sonnet id lacks
    // "opus".
    h.app().picker.picker_search->setText("  Claude   OPUS ");
    EXPECT_EQ(h.app().picker_matches(kId), std::vector<std::string>{"anthropic/claude-opus-4"});
    h.app().picker.picker_search->clear();
    EXPECT_EQ(h.app().picker_matches(kId),
              (std::vector<std::string>{"anthropic/claude-opus-4", "anthropic/claude-sonnet-4", "y-small", "x-large"}));
    EXPECT_TRUE(h.app().picker_matches("gone42").empty());

    h.app().pick_all_shown(kId, true);
    EXPECT_EQ(h.app().picker.picks,
              (std::set<std::string>{"anthropic/claude-opus-4", "anthropic/claude-sonnet-4", "y-small"}));

    // Clearing the shown ones unticks a model that is off the plan too, but
    // keeps ticks that the search hides.
    h.app().toggle_pick("x-large");
    h.app().picker.picker_search->setText("large");
    h.app().pick_all_shown(kId, false);
    EXPECT_EQ(h.app().picker.picks,
              (std::set<std::string>{"anthropic/claude-opus-4", "anthropic/claude-sonnet-4", "y-small"}));

    // Without the provider nothing changes.
    h.app().pick_all_shown("gone42", false);
    EXPECT_EQ(h.app().picker.picks.size(), 3u);
}

TEST(PickerActions, ThreeTicksStartInDescendingOrder) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"a", "b", "c", "d"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    // The fourth tick has no model in the provider's list, so it gets neither a job nor an entry
    // in the results.
    h.app().picker.picks = {"a", "b", "c", "not-listed"};
    h.app().test_picks(kId);
    h.settle();

    // Jobs start from the end of the sorted ticks, so "c" comes first.
    EXPECT_EQ(pick_test_labels(h.jobs()), (std::vector<std::string>{"c", "b", "a"}));
    // An entry without a value stands for a test that has started and has no result yet.
    EXPECT_EQ(h.app().picker.picker_tests,
              (Tests{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}));
    // finish_all returns how many jobs it finished. C++ leaves the order in which these three
    // calls run open, which is fine here because just the sum is checked.
    EXPECT_EQ(h.jobs().finish_all("pick-test:b") + h.jobs().finish_all("pick-test:a") +
                  h.jobs().finish_all("pick-test:c"),
              3u);
    h.settle();
    EXPECT_TRUE(pick_test_labels(h.jobs()).empty());
    EXPECT_EQ(h.app().picker.picker_tests.size(), 3u);
    EXPECT_EQ(h.app().picker.picker_tests.count("not-listed"), 0u);
}

TEST(PickerActions, NeverMoreThanFourInFlightEachIdOnce) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    script_tests(h.provider());
    h.app().open_picker(kId);
    h.app().picker.picks = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
    h.app().test_picks(kId);
    h.settle();

    std::vector<std::string> started = pick_test_labels(h.jobs());
    // Seven ticks for four slots: m7 to m4 start at once, and m3 to m1 wait for a slot.
    EXPECT_EQ(started, (std::vector<std::string>{"m7", "m6", "m5", "m4"}));
    // Finish in an order unlike the start order; the next id starts only
    // when a slot frees.
    for (std::size_t round = 0; round < 7; ++round) {
        const std::vector<std::string> waiting = pick_test_labels(h.jobs());
        ASSERT_LE(waiting.size(), 4u);
        ASSERT_FALSE(waiting.empty());
        // Alternates between the newest and the oldest waiting job. Round 0 finishes m4, which
        // frees the slot for m3, and the start order must still come out as m7 down to m1.
        const std::string next = round % 2 ? waiting.front() : waiting.back();
        ASSERT_TRUE(h.jobs().finish("pick-test:" + next));
        h.settle();
        for (const std::string& id : pick_test_labels(h.jobs())) {
            if (std::find(started.begin(), started.end(), id) == started.end()) started.push_back(id);
        }
    }
    EXPECT_TRUE(pick_test_labels(h.jobs()).empty());
    EXPECT_EQ(started, (std::vector<std::string>{"m7", "m6", "m5", "m4", "m3", "m2", "m1"}));
    // The list of started ids leaves out repeats, so a model tested twice would go unnoticed
    // there. Counting submitted jobs catches it: seven ids must give seven jobs.
    std::size_t tested = 0;
    for (const char* l : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"})
        tested += h.jobs().submitted(std::string("pick-test:") + l);
    EXPECT_EQ(tested, 7u);
    for (const auto& [id, test] : h.app().picker.picker_tests) {
        ASSERT_TRUE(test.has_value()) << id;
        EXPECT_TRUE(test->first) << id;
        EXPECT_EQ(test->second, "OK");
    }
}

// A tick goes only when its test has finished and failed. "slow" is left running on purpose, as
// its empty result must not count as a failure. The results themselves stay, so the reason for a
// failure can still be read after the tick is gone.
TEST(PickerActions, UntickFailedLeavesResultsAndPassedTicks) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"bad-one", "good-one", "slow"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    script_tests(h.provider());
    h.app().open_picker(kId);
    h.app().picker.picks = {"bad-one", "good-one", "slow"};
    h.app().test_picks(kId);
    h.jobs().finish("pick-test:bad-one");
    h.jobs().finish("pick-test:good-one");
    h.settle();
    ASSERT_TRUE(h.app().picker.picker_tests.at("bad-one").has_value());
    EXPECT_FALSE(h.app().picker.picker_tests.at("bad-one")->first);
    EXPECT_NE(h.app().picker.picker_tests.at("bad-one")->second.find("No such model: bad-one"), std::string::npos);

    h.app().drop_failed_picks();
    EXPECT_EQ(h.app().picker.picks, (std::set<std::string>{"good-one", "slow"}));
    EXPECT_EQ(h.app().picker.picker_tests.size(), 3u);
    EXPECT_FALSE(h.app().picker.picker_tests.at("slow").has_value());
}

// Six ticks start m6 to m3 and leave m2 and m1 queued. After leaving the page a finishing job must
// neither store its result nor start the next id; otherwise tests would go on for a picker that is
// no longer open.
TEST(PickerActions, AResultAfterLeavingThePickerIsDropped) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"m1", "m2", "m3", "m4", "m5", "m6"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.app().picker.picks = {"m1", "m2", "m3", "m4", "m5", "m6"};
    h.app().test_picks(kId);
    h.settle();
    ASSERT_EQ(pick_test_labels(h.jobs()).size(), 4u);

    h.app().go(Page::models());
    h.settle();
    ASSERT_TRUE(h.jobs().finish("pick-test:m6"));
    h.settle();
    EXPECT_EQ(h.app().picker.picker_tests.count("m6"), 0u);
    // The rest of the run is not started.
    h.jobs().finish_all();
    h.settle();
    EXPECT_EQ(h.jobs().submitted("pick-test:m2") + h.jobs().submitted("pick-test:m1"), 0u);
    EXPECT_TRUE(std::none_of(h.app().picker.picker_tests.begin(), h.app().picker.picker_tests.end(),
                             [](const auto& e) { return e.second.has_value(); }));
}

// Both providers list the same model id, so the id can't tell whose result arrives. A result
// accepted by id alone would show up in the wrong provider's picker.
TEST(PickerActions, AResultOfAnotherProvidersPickerIsDropped) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(listing(kId, "Brennock", {"shared-model"}))
                   .provider(listing(kOther, "Other", {"shared-model"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.app().picker.picks = {"shared-model"};
    h.app().test_picks(kId);
    h.settle();

    h.app().open_picker(kOther);
    h.settle();
    ASSERT_TRUE(h.jobs().finish("pick-test:shared-model"));
    h.settle();
    EXPECT_TRUE(h.app().picker.picker_tests.empty());

    // Reopening the same provider's picker is a new visit too.
    h.app().picker.picks = {"shared-model"};
    h.app().test_picks(kOther);
    // The provider is the same before and after this call, so comparing provider ids isn't enough
    // either: the result has to belong to the visit that started the test.
    h.app().open_picker(kOther);
    h.settle();
    ASSERT_TRUE(h.jobs().finish("pick-test:shared-model"));
    h.settle();
    EXPECT_TRUE(h.app().picker.picker_tests.empty());
}

TEST(PickerActions, TestOfARemovedProviderDoesNothing) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"a"}));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().picker.picks = {"a"};
    h.app().test_picks("gone42");
    EXPECT_TRUE(pick_test_labels(h.jobs()).empty());
    EXPECT_TRUE(h.app().picker.picker_tests.empty());
}

// ---- Saving

struct SaveRow {
    const char* name;
    std::vector<std::string> existing;  // models with a route of the provider
    // The ticks are the complete wanted set, not a list of changes. Existing m1, m2, m3 against
    // ticks m1, m4 means that m4 is added and m2 and m3 are removed, hence "Added 1, removed 2."
    std::set<std::string> ticks;
    const char* toast;
};

TEST(SavePicks, ToastByCountsAndTheModelsPage) {
    const SaveRow rows[] = {
        {"added and removed", {"m1", "m2", "m3"}, {"m1", "m4"}, "Added 1, removed 2."},
        {"one added", {}, {"m1"}, "Added 1 model. They're in Claude's and Codex's model lists."},
        {"one removed", {"m1", "m2"}, {"m2"}, "Removed 1 model."},
        {"no change", {"m1"}, {"m1"}, "No change."},
    };
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigBuilder b;
        b.provider(listing(kId, "Brennock", {"m1", "m2", "m3", "m4"}));
        b.provider(listing(kOther, "Other", {"m1"}));
        // A route of another provider for a model id that is also ticked. It must not make m1
        // count as already present in the "one added" row, nor be removed in the others.
        b.route(route("oth001", "Other m1", kOther, "m1"));
        int n = 0;
        for (const std::string& m : row.existing) b.route(route("rte00" + std::to_string(++n), m, kId, m));
        HarnessOptions o;
        o.config = b;
        o.fake_provider = true;
        AppHarness h(std::move(o));
        h.app().open_picker(kId);
        h.settle();
        // Set after opening, because opening fills the ticks from the existing routes and would
        // overwrite them.
        h.app().picker.picks = row.ticks;
        h.click("pick-save");

        EXPECT_EQ(h.toasts(), QStringList{row.toast});
        EXPECT_EQ(h.app().nav.page, Page::models());
        std::set<std::string> models;
        for (const korv::Route& r : h.saved_config().routes) {
            if (r.provider == kId) models.insert(r.model);
        }
        EXPECT_EQ(models, row.ticks);
        // The other provider's route of the same model id stays.
        EXPECT_NE(h.saved_config().route("oth001"), nullptr);
        // The configuration in memory and the saved file must agree after a successful save.
        EXPECT_EQ(*h.app().config(), h.saved_config());
    }
}

// Five ticks give four new routes, as "zeta-opus" already has one. A new route becomes its
// family's default only if the family had no route before it. Within one save the earlier
// additions count too: the llama 8b route takes haiku, so the qwen route that follows doesn't.
TEST(SavePicks, NewRoutesGetFamilyLabelAndTheFirstBecomesDefault) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(listing(kId, "Brennock", {"llama-3.1-8b-instant", "meta-llama/llama-3.3-70b-instruct:free",
                                                       "mistral-large-latest", "qwen-2-7b-chat", "zeta-opus"}))
                   .route(route("keep01", "Kept", kId, "zeta-opus", korv::Tier::opus));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.app().picker.picks = {"zeta-opus", "qwen-2-7b-chat", "llama-3.1-8b-instant",
                            "meta-llama/llama-3.3-70b-instruct:free", "mistral-large-latest"};
    h.app().save_picks(kId);
    h.settle();

    const korv::Config c = h.saved_config();
    ASSERT_EQ(c.routes.size(), 5u);
    EXPECT_EQ(c.routes[0].id, "keep01");
    // Appended in byte order of the model ids.
    struct Expect {
        const char* model;
        const char* label;
        korv::Tier tier;
        bool family_default;
    };
    const Expect expect[] = {
        {"llama-3.1-8b-instant", "Llama 3.1 8b Instant", korv::Tier::haiku, true},
        {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70b Instruct (free)", korv::Tier::sonnet, true},
        {"mistral-large-latest", "Mistral Large Latest", korv::Tier::opus, false},  // opus had a route
        {"qwen-2-7b-chat", "Qwen 2 7b Chat", korv::Tier::haiku, false},             // second in haiku
    };
    // The offset of one skips the route that was there before; new routes come after it.
    for (std::size_t i = 0; i < 4; ++i) {
        const korv::Route& r = c.routes[i + 1];
        SCOPED_TRACE(expect[i].model);
        EXPECT_EQ(r.model, expect[i].model);
        EXPECT_EQ(r.label, expect[i].label);
        EXPECT_EQ(r.tier, expect[i].tier);
        EXPECT_EQ(r.family_default, expect[i].family_default);
        EXPECT_EQ(r.provider, kId);
        EXPECT_EQ(r.id.size(), 6u);
        EXPECT_FALSE(r.max_output.has_value());
        EXPECT_TRUE(r.thinking);
        EXPECT_FALSE(r.long_context);
    }
    EXPECT_EQ(h.toasts(), QStringList{"Added 4 models. They're in Claude's and Codex's model lists."});
}

// The route's model has left the provider's list, so it has a tick but no row on the page. The
// tick is what keeps the route: without it, saving would treat the model as unticked and remove a
// route the user couldn't see there. Testing skips it, since it isn't listed.
TEST(SavePicks, ATickNotInTheListKeepsItsRoute) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(listing(kId, "Brennock", {"a"}))
                   .route(route("old001", "Retired", kId, "retired-model"));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.settle();
    EXPECT_EQ(h.app().picker.picks, std::set<std::string>{"retired-model"});
    EXPECT_FALSE(h.has("pick-retired-model"));

    h.app().test_picks(kId);
    EXPECT_TRUE(pick_test_labels(h.jobs()).empty());

    h.app().save_picks(kId);
    h.settle();
    EXPECT_NE(h.saved_config().route("old001"), nullptr);
    EXPECT_EQ(h.toasts(), QStringList{"No change."});
}

TEST(SavePicks, AFailedSaveKeepsTicksPageAndConfiguration) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(listing(kId, "Brennock", {"a", "b"})).route(route("r00001", "A", kId, "a"));
    o.fake_provider = true;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    h.settle();
    h.app().picker.picks = {"b"};
    // Broken only after the picker is open, so that the save is the step that fails.
    h.break_config_file();
    h.app().save_picks(kId);
    h.settle();

    ASSERT_EQ(h.toasts().size(), 1);
    // Just the start of the message is compared, because the rest carries the reason for the
    // failure.
    EXPECT_TRUE(h.toasts().front().startsWith("Couldn't save settings: ")) << h.toasts().front().toStdString();
    EXPECT_EQ(h.app().nav.page, Page::picker(kId));
    EXPECT_EQ(h.app().picker.picks, std::set<std::string>{"b"});
    // The swap of "a" for "b" must not have reached memory, and the tick on "b" stays, so the user
    // can save again without redoing the choice.
    ASSERT_EQ(h.app().config()->routes.size(), 1u);
    EXPECT_EQ(h.app().config()->routes[0].model, "a");
}

}  // namespace
}  // namespace korvane::test
