// The model catalog file Codex reads Korvane's routes from.

#include <gtest/gtest.h>

#include "codex_fixture.hpp"
#include "korv/hookups/codex.hpp"

namespace {

using namespace codex_test;
namespace codex = korv::codex;

using CodexCatalog = CodexHome;

TEST_F(CodexCatalog, FileMatchesTheGoldenText) {
    auto config = two_routes();
    ASSERT_TRUE(codex::write_catalog(config).ok());
    // Compared byte for byte, so a change to the layout or to two_routes() needs a matching change
    // in the golden file.
    EXPECT_EQ(read_file(catalog), test_data("codex/catalog.json"));
    EXPECT_EQ(mode_of(catalog), 0600u);
    EXPECT_EQ(codex::catalog_path(), catalog);
}

TEST_F(CodexCatalog, NoRoutesGiveAnEmptyList) {
    korv::Config config = two_routes();
    config.routes.clear();
    ASSERT_TRUE(codex::write_catalog(config).ok());
    // The text ends at the closing brace, without a final newline.
    EXPECT_EQ(read_file(catalog), "{\n  \"models\": []\n}");
}

TEST_F(CodexCatalog, EntriesFollowTheRoutes) {
    auto config = two_routes();
    auto cat = codex::catalog(config);
    const auto& models = cat.as_object().at("models").as_array();
    ASSERT_EQ(models.size(), 2u);
    // Entries keep the order of the routes. The first route has thinking and long_context on,
    // which gives it reasoning keys and a window of 1000000. The second has thinking off and gets
    // 200000.
    const auto& thinking = models[0].as_object();
    const auto& plain = models[1].as_object();
    EXPECT_EQ(thinking.at("description"), "acme-large via Korvane (Acme AI)");
    EXPECT_EQ(plain.at("description"), "small-1 via Korvane ()");  // provider gone
    EXPECT_EQ(thinking.at("context_window"), 1000000);
    EXPECT_EQ(plain.at("max_context_window"), 200000);
    EXPECT_EQ(plain.at("supported_reasoning_levels").as_array().size(), 0u);
    EXPECT_EQ(plain.at("supports_reasoning_summaries"), false);
    EXPECT_FALSE(plain.contains("default_reasoning_level"));
    EXPECT_FALSE(plain.contains("default_reasoning_summary"));
    // The two optional keys close a thinking entry.
    auto last = thinking.end() - 1;
    EXPECT_EQ(last->key(), "default_reasoning_summary");
    // Position is checked as well as presence: the level comes just before the summary.
    EXPECT_EQ((last - 1)->key(), "default_reasoning_level");
    EXPECT_EQ(thinking.at("base_instructions").as_string().size(), 212u);
}

TEST_F(CodexCatalog, TextsKeepEveryCharacter) {
    auto config = two_routes();
    // The length is given because a plain literal would end at the zero byte: 4 + 1 + 6 makes 11
    // characters. Text cut at that byte on its way into the catalog would fail the comparisons
    // below.
    config.routes[0].label = std::string("Acme\0Sonnet", 11);
    config.routes[0].model = std::string("acme\0large", 10);
    auto cat = codex::catalog(config);
    const auto& entry = cat.as_object().at("models").as_array()[0].as_object();
    EXPECT_EQ(entry.at("display_name").as_string(), korv::json::string(config.routes[0].label));
    EXPECT_EQ(entry.at("description").as_string(),
              korv::json::string(config.routes[0].model + " via Korvane (Acme AI)"));
}

TEST_F(CodexCatalog, MovingARouteChangesTheCatalog) {
    auto config = two_routes();
    auto before = codex::catalog(config);
    std::swap(config.routes[0], config.routes[1]);
    auto after = codex::catalog(config);
    EXPECT_NE(before, after);
    // The priority is the position in the list, so the moved route now has 0, while the slug is
    // made from the route id and travels with its route.
    EXPECT_EQ(after.as_object().at("models").as_array()[0].as_object().at("priority"), 0);
    EXPECT_EQ(after.as_object().at("models").as_array()[1].as_object().at("slug"), "kv-rsonn1");
}

TEST_F(CodexCatalog, AFailedWriteLeavesTheOldFile) {
    auto config = two_routes();
    ASSERT_TRUE(codex::write_catalog(config).ok());
    auto old = read_file(catalog);
    // A folder where the temporary file goes makes the write fail.
    std::filesystem::create_directories(data + "/codex-models.tmp-" + std::to_string(getpid()) + "/x");
    // Changes what would be written. With the same routes, an unchanged file would not prove that
    // the write had failed.
    config.routes.pop_back();
    auto st = codex::write_catalog(config);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Couldn't write the Codex model list: ", 0), 0u) << st.error();
    // The old catalog survives because the target is not touched until the temporary file is
    // complete.
    EXPECT_EQ(read_file(catalog), old);
}

}  // namespace
