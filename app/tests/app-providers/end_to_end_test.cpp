// From an empty window to a provider whose models come from a real server:
// the gallery's Custom tile, the fake provider's address and a key, the card
// filling in from the background read, and its picker.
#include <gtest/gtest.h>

#include "providers_fixture.h"

namespace korvane::test {
namespace {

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

    ASSERT_EQ(h.app().config()->providers.size(), 1u);
    const QString pid = QString::fromStdString(h.app().config()->providers[0].id);
    EXPECT_EQ(h.app().nav.page, app::Page::providers());
    ASSERT_TRUE(h.wait_until([&] {
        return h.has("p-usage-" + pid) && h.text("p-usage-" + pid).startsWith("2 models");
    })) << h.text("p-usage-" + pid).toStdString();
    EXPECT_EQ(h.text("p-models-" + pid), "Models");
    EXPECT_EQ(h.text("p-status-" + pid), QString::fromUtf8("Key sk-fa\u20263456"));
    EXPECT_EQ(h.provider().keys_seen().front(), "sk-fake-key-123456");
    EXPECT_EQ(h.saved_config().providers.at(0).models, (std::vector<std::string>{"m-a", "m-b"}));

    h.click("p-models-" + pid);
    EXPECT_EQ(h.app().nav.page, app::Page::picker(pid.toStdString()));
}

}  // namespace
}  // namespace korvane::test
