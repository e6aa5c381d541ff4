// From an empty window to a provider whose models come from a real server:
// the gallery's Custom tile, the fake provider's address and a key, the card
// filling in from the background read, and its picker.
#include <gtest/gtest.h>

#include "providers_fixture.h"

namespace korvane::test {
namespace {

// Drives the window and a fake provider server together with pooled jobs, so model reads finish in
// the background and the tests poll with wait_until before they look at a card. The first test
// goes from the gallery through the form to a saved card and its picker; the second starts from a
// stored provider and follows a failed read, then a good one. Replies have to be registered with
// on_path before the read that takes them.
TEST(ProvidersEndToEnd, CustomProviderThroughTheWindow) {
    HarnessOptions options;
    options.jobs = JobMode::pool;
    options.fake_provider = true;
    AppHarness h(options);
    h.provider().on_path("/v1/models",
                         korv_test::Reply::json(200, korv_test::wire::model_list({"m-b", "m-a"})));

    h.click("nav-providers");
    EXPECT_TRUE(h.ids("p-card-").isEmpty());
    h.click("add-provider");
    h.click("gal-57");
    h.type("name-input", "Fake");
    h.type("base-url-input", QString::fromStdString(h.provider().base_url() + "/v1"));
    h.type("key-input-0", "sk-fake-key-123456");
    h.click("save-provider");
    ASSERT_TRUE(h.toasts().isEmpty()) << h.toasts().join("; ").toStdString();

    // The id is not known before the save, so it is read back from the config and the card's
    // widget names below are built from it. The size check stops the test before providers[0] is
    // read from an empty list.
    ASSERT_EQ(h.app().config()->providers.size(), 1u);
    const QString pid = QString::fromStdString(h.app().config()->providers[0].id);
    EXPECT_EQ(h.app().nav.page, app::Page::providers());
    ASSERT_TRUE(h.wait_until([&] {
        return h.has("p-usage-" + pid) && h.text("p-usage-" + pid).startsWith("2 models");
    })) << h.text("p-usage-" + pid).toStdString();
    EXPECT_EQ(h.text("p-models-" + pid), "Models");
    // The card shows the first five and the last four characters: sk-fake-key-123456 becomes
    // sk-fa…3456.
    EXPECT_EQ(h.text("p-status-" + pid), QString::fromUtf8("Key sk-fa\u20263456"));
    EXPECT_EQ(h.provider().keys_seen().front(), "sk-fake-key-123456");
    // The server answered m-b before m-a, so this also checks that the list is saved in sorted
    // order.
    EXPECT_EQ(h.saved_config().providers.at(0).models, (std::vector<std::string>{"m-a", "m-b"}));

    h.click("p-models-" + pid);
    EXPECT_EQ(h.app().nav.page, app::Page::picker(pid.toStdString()));
}

TEST(ProvidersEndToEnd, FailedModelReadStaysOnTheCardUntilAReadSucceeds) {
    HarnessOptions options;
    options.jobs = JobMode::pool;
    options.fake_provider = true;
    options.config = ConfigBuilder()
                         .provider(provider("ab3x9q", "Fake", std::string(kFakeUrl) + "/v1", korv::Kind::open_ai,
                                            korv::Auth::bearer))
                         .keys("ab3x9q", {"sk-fake-key-123456"});
    AppHarness h(options);
    // The error is registered for one use and the list follows it, so the first read fails and the
    // second gets m-a.
    h.provider().on_path("/v1/models", korv_test::Reply::error(500, "Upstream is down."), 1);
    h.provider().on_path("/v1/models", korv_test::Reply::json(200, korv_test::wire::model_list({"m-a"})));
    h.click("nav-providers");

    h.app().load_models("ab3x9q");
    ASSERT_TRUE(h.wait_until([&] { return h.has("p-error-ab3x9q"); }));
    EXPECT_TRUE(h.text("p-error-ab3x9q").contains("Upstream is down."));
    EXPECT_EQ(h.text("p-models-ab3x9q"), "Models");
    h.tick(2);
    EXPECT_TRUE(h.has("p-error-ab3x9q"));

    h.app().load_models("ab3x9q");
    ASSERT_TRUE(h.wait_until([&] { return !h.has("p-error-ab3x9q"); }));
    EXPECT_EQ(h.text("p-usage-ab3x9q"), QString::fromUtf8("1 model \u00b7 used by 0"));
}

}  // namespace
}  // namespace korvane::test
