// Tables for the pure rules of the route form and the route actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/models/route_logic.h"

namespace {

using korvane::app::Direction;
using korvane::app::RouteDefaults;
namespace routes = korvane::app::routes;

// Builds a route whose label and model follow from its id: "s1" gets label "s1" and model "m-s1".
// The label is read from r.id, because the id parameter has already been moved from at that point.
// The default provider "p1" needs no matching provider except where a test looks the name up, as
// RouteDetail does.
korv::Route route(std::string id, korv::Tier tier, bool family_default = false, std::string provider = "p1") {
    korv::Route r;
    r.id = std::move(id);
    r.label = r.id;
    r.provider = std::move(provider);
    r.model = "m-" + r.id;
    r.tier = tier;
    r.family_default = family_default;
    return r;
}

korv::Provider provider(std::string id, std::string name) {
    korv::Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

// Lists route ids in stored order with duplicates kept, so one comparison checks membership and
// position together.
std::vector<std::string> ids(const korv::Config& c) {
    std::vector<std::string> out;
    for (const auto& r : c.routes) out.push_back(r.id);
    return out;
}

// The rows pin the steps of the label. For "meta-llama/llama-3.3-70b-instruct:free" the part up to
// the slash goes, the rest splits into words at the hyphens, first letters become capitals, and
// ":free" turns into " (free)". That suffix is case-sensitive, so ":FREE" stays as it is. Known
// words such as "Ai" get a fixed spelling whatever their case, and empty words vanish, so "a--b"
// has a single space.
TEST(PrettyLabel, Table) {
    struct Row {
        const char* model;
        const char* label;
    };
    const Row rows[] = {
        {"anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5"},
        {"deepseek-chat", "DeepSeek Chat"},
        {"openai/gpt-4o-mini", "GPT 4o Mini"},
        {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70b Instruct (free)"},
        {"z-ai/glm-4.6", "GLM 4.6"},
        {"qwen/Qwen3-VL", "Qwen3 VL"},
        {"Meta_AI model", "Meta AI Model"},
        {"mistralai/Mistral-large", "Mistral Large"},
        {"llama3.1_8B", "Llama3.1 8B"},
        {"a--b", "A B"},
        {"vendor/model:FREE", "Model:FREE"},
        // Beyond ASCII: full case mapping of the first character, the rest kept.
        {"\u00dfeta-\u00e9lan", "SSeta \u00c9lan"},
        {"x/\U00010428-model", "\U00010400 Model"},
        {"GPT-DeepSeek-Ai", "GPT DeepSeek AI"},
        {"", ""},
        {"a/", ""},
        {":free", " (free)"},
        {"--", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(korvane::app::pretty_label(row.model), row.label) << row.model;
    }
}

// A blank field is a valid answer meaning no cap, which is why success and value are separate
// columns. Commas, underscores, one leading plus and outer spaces are accepted, but a space
// between digits is not. The limits are tested from both sides: 255 fails and 256 passes,
// 4294967295 is the largest 32-bit value and the next number fails instead of wrapping round.
TEST(MaxOutput, Table) {
    struct Row {
        const char* text;
        bool ok;
        // Compared just for rows with ok set; there, nullopt means that no cap was given.
        std::optional<std::uint32_t> cap;
    };
    const Row rows[] = {
        {"", true, std::nullopt},
        {"   ", true, std::nullopt},
        {"64,000", true, 64000},
        {"32_768", true, 32768},
        {"+300", true, 300},
        {"256", true, 256},
        {" 8192 ", true, 8192},
        {"4294967295", true, 4294967295u},
        {"255", false, {}},
        {"0", false, {}},
        {"-1", false, {}},
        {"+", false, {}},
        {"1e5", false, {}},
        {"64 000", false, {}},
        {"4294967296", false, {}},
        {"99999999999999999999999", false, {}},
        {"++300", false, {}},
        {"\u0663\u0660\u0660", false, {}},  // non-ASCII digits
    };
    for (const Row& row : rows) {
        const auto got = korvane::app::parse_max_output(QString::fromUtf8(row.text));
        // This has to be an assertion that stops the test, since the branches below read either
        // the value or the error and must not read the one that is absent.
        ASSERT_EQ(got.ok(), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(*got, row.cap) << row.text;
        } else {
            EXPECT_EQ(got.error(), "Max output is a number of tokens, at least 256 (or leave it empty).") << row.text;
        }
    }
}

// The form proposes the first family without a route, trying sonnet, then opus, then haiku, and
// makes the new route that family's default. With only haiku taken the answer is still sonnet.
// Once the three have routes it falls back to sonnet with the default flag off, so an existing
// default is not displaced.
TEST(NewRouteDefaults, Table) {
    using korv::Tier;
    struct Row {
        const char* name;
        std::vector<korv::Route> routes;
        Tier tier;
        bool family_default;
    };
    const Row rows[] = {
        {"no routes", {}, Tier::sonnet, true},
        {"sonnet taken, opus empty", {route("s1", Tier::sonnet)}, Tier::opus, true},
        {"sonnet and opus taken", {route("s1", Tier::sonnet), route("o1", Tier::opus)}, Tier::haiku, true},
        {"only haiku", {route("h1", Tier::haiku)}, Tier::sonnet, true},
        {"all taken", {route("h1", Tier::haiku), route("s1", Tier::sonnet), route("o1", Tier::opus)}, Tier::sonnet, false},
    };
    for (const Row& row : rows) {
        korv::Config c;
        // Two providers are needed to show that the first stored one is chosen.
        c.providers = {provider("first", "A"), provider("second", "B")};
        c.routes = row.routes;
        const RouteDefaults d = korvane::app::new_route_defaults(c);
        EXPECT_EQ(d.provider, std::optional<std::string>("first")) << row.name;
        EXPECT_EQ(d.tier, row.tier) << row.name;
        EXPECT_EQ(d.family_default, row.family_default) << row.name;
        EXPECT_TRUE(d.thinking) << row.name;
        EXPECT_FALSE(d.long_context) << row.name;
    }
    // Without providers there is nothing to preselect, and the result is nullopt rather than an
    // empty id.
    EXPECT_EQ(korvane::app::new_route_defaults(korv::Config{}).provider, std::nullopt);
}

TEST(Suggestions, FirstFortyOfAnEmptyFilter) {
    std::vector<std::string> models;
    for (int i = 0; i < 300; ++i) models.push_back("model-" + std::to_string(1000 + i));
    const auto shown = korvane::app::suggestions(models, QString());
    ASSERT_EQ(shown.size(), 40u);
    EXPECT_EQ(shown.front(), "model-1000");
    EXPECT_EQ(shown.back(), "model-1039");
}

// Matching ignores case and keeps the order of the list. "gpt-4O" matches both "GPT-4o" and
// "gpt-4o-mini", but the first equals the typed text apart from case and would add nothing, so it
// is left out. That is also why typing "o1" shows an empty list.
TEST(Suggestions, Table) {
    const std::vector<std::string> models = {"GPT-4o", "gpt-4o-mini", "claude-3", "Claude-3-Opus", " spaced", "o1"};
    struct Row {
        const char* typed;
        std::vector<std::string> shown;
    };
    const Row rows[] = {
        // The exact id in another case leaves; longer ids holding it stay.
        {"gpt-4O", {"gpt-4o-mini"}},
        {"CLAUDE", {"claude-3", "Claude-3-Opus"}},
        {"claude-3", {"Claude-3-Opus"}},
        // Not trimmed: a leading space only matches ids that have it.
        {" claude", {}},
        {" sp", {" spaced"}},
        {"zzz", {}},
        {"o1", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(korvane::app::suggestions(models, QString::fromUtf8(row.typed)), row.shown) << row.typed;
    }
}

TEST(Suggestions, TheTypedIdCountsTowardsTheForty) {
    // 41 matches with the typed id first: 40 are taken, one of them is the typed id.
    std::vector<std::string> models = {"ab"};
    for (int i = 0; i < 40; ++i) models.push_back("ab" + std::to_string(100 + i));
    const auto shown = korvane::app::suggestions(models, QStringLiteral("AB"));
    ASSERT_EQ(shown.size(), 39u);
    // The cut at forty comes before the typed id is dropped: "ab" and ab100 to ab138 are taken,
    // then "ab" goes, leaving 39. Dropping it first would let ab139 in.
    EXPECT_EQ(shown.back(), "ab138");
}

// A move swaps a route with its stored neighbour whatever the family of either, so moving b up
// passes a, an opus route. At the ends of the list and for an unknown id the order stays as it
// was.
TEST(MoveRoute, Table) {
    using korv::Tier;
    struct Row {
        const char* name;
        const char* id;
        Direction direction;
        std::vector<std::string> order;
    };
    // Stored: a (opus), b (sonnet), c (sonnet), d (haiku).
    const Row rows[] = {
        {"first up", "a", Direction::up, {"a", "b", "c", "d"}},
        {"last down", "d", Direction::down, {"a", "b", "c", "d"}},
        {"across families", "b", Direction::up, {"b", "a", "c", "d"}},
        {"within a family", "b", Direction::down, {"a", "c", "b", "d"}},
        {"unknown id", "zzz", Direction::up, {"a", "b", "c", "d"}},
        {"empty id", "", Direction::down, {"a", "b", "c", "d"}},
    };
    for (const Row& row : rows) {
        korv::Config c;
        c.routes = {route("a", Tier::opus), route("b", Tier::sonnet), route("c", Tier::sonnet), route("d", Tier::haiku)};
        routes::move(c, row.id, row.direction);
        EXPECT_EQ(ids(c), row.order) << row.name;
    }
}

TEST(MoveRoute, MovesOnlyTheFirstOfDuplicateIds) {
    korv::Config c;
    c.routes = {route("a", korv::Tier::sonnet), route("x", korv::Tier::sonnet), route("x", korv::Tier::opus)};
    // The two routes share an id, so label and tier are what tell them apart after the swap.
    c.routes[2].label = "second x";
    routes::move(c, "x", Direction::down);
    EXPECT_EQ(c.routes[1].label, "second x");
    EXPECT_EQ(c.routes[2].tier, korv::Tier::sonnet);
}

// Unlike move, which acts on the first match, remove takes out both routes called "a" and keeps
// the order of the others.
TEST(RemoveRoute, DropsEveryRouteWithTheId) {
    korv::Config c;
    c.routes = {route("a", korv::Tier::opus), route("b", korv::Tier::sonnet), route("a", korv::Tier::haiku),
                route("c", korv::Tier::haiku)};
    routes::remove(c, "a");
    EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c"}));
    routes::remove(c, "nope");
    EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c"}));
}

// The id decides between the two cases. A known id is overwritten in its slot, so editing a route
// doesn't change its position; an unknown id goes to the end.
TEST(PutRoute, ReplacesInPlaceOrAppends) {
    korv::Config c;
    c.routes = {route("a", korv::Tier::sonnet), route("b", korv::Tier::sonnet)};
    korv::Route edited = route("a", korv::Tier::opus);
    edited.label = "Edited";
    routes::put(c, edited);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.routes[0], edited);

    routes::put(c, route("n", korv::Tier::haiku));
    EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b", "n"}));
}

// Putting a default route clears the flag on other routes of the same tier, which keeps one
// default per family. Putting a route without the flag touches no other route.
TEST(PutRoute, AFamilyDefaultClearsTheOldOneAndOffLeavesIt) {
    korv::Config c;
    c.routes = {route("old", korv::Tier::sonnet, true), route("other", korv::Tier::opus, true)};
    routes::put(c, route("quiet", korv::Tier::sonnet, false));
    EXPECT_TRUE(c.route("old")->family_default);

    routes::put(c, route("new", korv::Tier::sonnet, true));
    EXPECT_FALSE(c.route("old")->family_default);
    EXPECT_FALSE(c.route("quiet")->family_default);
    EXPECT_TRUE(c.route("new")->family_default);
    EXPECT_TRUE(c.route("other")->family_default);  // another family keeps its own
}

TEST(MarkOff, CreatesOrUpdatesTheEntryOfTheFirstProvider) {
    korv::Config c;
    c.providers = {provider("p", "First"), provider("p", "Duplicate"), provider("q", "Other")};
    // Set beforehand to show that marking a model off keeps what its entry already holds.
    c.providers[0].model_info["m"].no_reasoning = true;
    routes::mark_off(c, "p", "m");
    routes::mark_off(c, "p", "fresh");
    EXPECT_TRUE(c.providers[0].model_info["m"].off);
    EXPECT_TRUE(c.providers[0].model_info["m"].no_reasoning);
    EXPECT_EQ(c.providers[0].model_info["fresh"], (korv::ModelInfo{{}, true, false, std::nullopt}));
    EXPECT_TRUE(c.providers[1].model_info.empty());

    // The copy lets the whole configuration be compared, so an entry created for an unknown
    // provider would show up.
    const korv::Config before = c;
    routes::mark_off(c, "gone", "m");
    EXPECT_EQ(c, before);
}

// The line is built from parts joined by a middle dot. The cap part is left out when the route has
// none, and a provider id that isn't found gives "missing provider" instead of a name. Each route
// is copied from the one before with one change, so a differing text points to that change.
TEST(RouteDetail, Table) {
    korv::Config c;
    c.providers = {provider("p1", "Brennock")};
    korv::Route capped = route("abc234", korv::Tier::sonnet);
    capped.model = "gpt-4o";
    capped.max_output = 8192;
    korv::Route plain = capped;
    plain.max_output.reset();
    korv::Route orphan = plain;
    orphan.provider = "gone";
    EXPECT_EQ(korvane::app::route_detail(c, capped), "Brennock \u00b7 gpt-4o \u00b7 max 8192 out \u00b7 in Claude: claude-kv-abc234");
    EXPECT_EQ(korvane::app::route_detail(c, plain), "Brennock \u00b7 gpt-4o \u00b7 in Claude: claude-kv-abc234");
    EXPECT_EQ(korvane::app::route_detail(c, orphan), "missing provider \u00b7 gpt-4o \u00b7 in Claude: claude-kv-abc234");
}

}  // namespace
