// Reading a provider's model list: busy key, failures kept, success stored
// on a fresh copy, overlapping reads, removed providers.

#include <gtest/gtest.h>

#include "harness.h"
#include "korv_test/fake_provider.hpp"

namespace korvane::test {
namespace {

using korv_test::Reply;
namespace wire = korv_test::wire;

constexpr const char* kId = "ab3x9q";
// One string, "models:ab3x9q", serves as busy key, as label of the waiting job and as key of the
// kept result.
const std::string kKey = std::string("models:") + kId;

HarnessOptions one_provider() {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider(kId, "Brennock")).keys(kId, {"k1"});
    o.fake_provider = true;
    return o;
}

// Reads the configuration in memory, not the saved file. A removed provider and an empty list both
// give an empty vector, so a test that must tell them apart looks up the provider itself.
std::vector<std::string> stored_models(AppHarness& h) {
    const korv::Provider* p = h.app().config()->provider(kId);
    return p ? p->models : std::vector<std::string>{};
}

TEST(LoadModels, ProviderRemovedBeforeTheStartStartsNoJob) {
    AppHarness h(one_provider());
    const std::size_t before = h.jobs().submitted();
    h.app().load_models("gone42");
    h.settle();
    EXPECT_EQ(h.jobs().submitted(), before);
    EXPECT_FALSE(h.app().is_busy("models:gone42"));
}

TEST(LoadModels, ProviderRemovedBeforeTheResultDropsTheList) {
    AppHarness h(one_provider());
    h.app().load_models(kId);
    EXPECT_TRUE(h.app().is_busy(kKey));
    // The edit falls between start and finish of the job, so the result arrives for a provider
    // that no longer exists. It must neither bring the provider back nor leave an entry in the
    // results.
    ASSERT_TRUE(h.app().edit([](korv::Config& c) { c.remove_provider(kId); }));
    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    EXPECT_FALSE(h.app().is_busy(kKey));
    EXPECT_EQ(h.app().config()->provider(kId), nullptr);
    EXPECT_TRUE(h.saved_config().providers.empty());
    EXPECT_EQ(h.app().bg.results.count(kKey), 0u);
}

TEST(LoadModels, FailureIsKeptThenASuccessClearsIt) {
    AppHarness h(one_provider());
    // The trailing 1 limits this reply to one request; the second read then gets the list scripted
    // below.
    h.provider().on_path("/v1/models", Reply::error(500, "Upstream is down."), 1);
    h.provider().on_path("/v1/models", Reply::json(200, wire::model_list({"m-2", "m-1"})));

    h.app().load_models(kId);
    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    ASSERT_EQ(h.app().bg.results.count(kKey), 1u);
    EXPECT_FALSE(h.app().bg.results.at(kKey).first);
    EXPECT_NE(h.app().bg.results.at(kKey).second.find("Upstream is down."), std::string::npos)
        << h.app().bg.results.at(kKey).second;
    EXPECT_TRUE(stored_models(h).empty());

    h.app().load_models(kId);
    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    // Success is recorded by the absence of an entry, and the list "m-2", "m-1" is stored sorted.
    EXPECT_EQ(h.app().bg.results.count(kKey), 0u);
    EXPECT_EQ(stored_models(h), (std::vector<std::string>{"m-1", "m-2"}));
    EXPECT_EQ(h.saved_config().providers.at(0).models, (std::vector<std::string>{"m-1", "m-2"}));
    EXPECT_EQ(h.provider().keys_seen().back(), "k1");
    EXPECT_TRUE(h.toasts().isEmpty());
}

// The list is put into the configuration as it is when the job ends. Writing back a copy taken at
// the start would lose the route added in between.
TEST(LoadModels, ARouteSavedWhileLoadingSurvives) {
    AppHarness h(one_provider());
    h.app().load_models(kId);
    ASSERT_TRUE(h.app().edit([](korv::Config& c) { c.routes.push_back(route("r00001", "Mine", kId, "x")); }));
    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    EXPECT_NE(h.app().config()->route("r00001"), nullptr);
    EXPECT_EQ(stored_models(h), (std::vector<std::string>{"fake-large", "fake-small"}));
    const korv::Config saved = h.saved_config();
    EXPECT_EQ(saved.routes.size(), 1u);
    EXPECT_EQ(saved.providers.at(0).models, (std::vector<std::string>{"fake-large", "fake-small"}));
}

// Replies are handed out in the order the jobs are finished, not started. The job started last is
// finished first and gets "first"; the older job then gets "second" and overwrites it, so finish
// order decides what stays.
TEST(LoadModels, OverlappingReadsTheLastResultWins) {
    AppHarness h(one_provider());
    h.provider().on_path("/v1/models", Reply::json(200, wire::model_list({"first"})), 1);
    h.provider().on_path("/v1/models", Reply::json(200, wire::model_list({"second"})), 1);
    h.app().load_models(kId);
    h.app().load_models(kId);
    ASSERT_EQ(h.jobs().count(kKey), 2u);

    // The later read finishes first: it removes the key though one still runs.
    h.jobs().finish(h.jobs().pending() - 1);
    h.settle();
    EXPECT_FALSE(h.app().is_busy(kKey));
    EXPECT_EQ(stored_models(h), std::vector<std::string>{"first"});

    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    EXPECT_EQ(stored_models(h), std::vector<std::string>{"second"});
}

// With the file unwritable the new list still reaches the configuration in memory, and the failed
// write shows neither a toast nor a kept failure. Saving ticks in the picker behaves differently:
// there a failed write leaves the configuration as it was.
TEST(LoadModels, UnwritableDataFolderStillUpdatesTheGateway) {
    AppHarness h(one_provider());
    h.break_config_file();
    h.app().load_models(kId);
    ASSERT_TRUE(h.jobs().finish(kKey));
    h.settle();
    EXPECT_EQ(stored_models(h), (std::vector<std::string>{"fake-large", "fake-small"}));
    EXPECT_TRUE(h.toasts().isEmpty());
    EXPECT_EQ(h.app().bg.results.count(kKey), 0u);
}

}  // namespace
}  // namespace korvane::test
