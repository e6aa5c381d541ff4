/*
 * Pins how a requested model name is resolved to one of the configured routes. The name is trimmed
 * and loses one trailing [1m], then is tried as a prefixed id, as an exact model or case-blind
 * label, and by the tier word it contains; a fallback by tier takes whatever is left. Most tables
 * expect a 1-based position in a small fixed config, so reordering its routes changes the expected
 * numbers.
 */
#include "korv/config/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korv_test/config_fixture.hpp"

namespace {

using korv::Config;
using korv::Route;
using korv::Tier;
using korv_config_test::route_of;

// The four routes of the worked example, in order.
Config worked_config() {
    Config c;
    // The name gpt-5-mini is both the model of route 1 and the label of route 2, so the result
    // shows which match won. Routes 2 and 4 are both sonnet but only 4 is flagged, which makes 4
    // the answer whenever nothing matches.
    c.routes = {route_of("a2b3c4", "Fast", "gpt-5-mini", Tier::haiku, false),
                route_of("d5e6f7", "gpt-5-mini", "gpt-5", Tier::sonnet, false),
                route_of("g8h9jk", "Kimi", "kimi-k2", Tier::opus, true),
                route_of("m2n3p4", "GLM", "glm-4.6", Tier::sonnet, true)};
    return c;
}

// Position (1-based) of the resolved route, 0 for none.
int position(const Config& c, std::string_view name) {
    const Route* r = korv::route::resolve(c, name);
    if (r == nullptr) return 0;
    // Valid only because resolve returns a pointer into c.routes; the subtraction would be
    // undefined for a pointer to a copy.
    return static_cast<int>(r - c.routes.data()) + 1;
}

struct Row {
    const char* why;
    std::string name;
    int expected;
};

// An id is looked up only behind a lower-case prefix. In "kv-gpt-5" the rest is no id, so the
// whole name is compared and route 2's model gpt-5 is not found. With two markers, one remains
// attached to the id and the lookup fails.
TEST(RouteResolve, WorkedTable) {
    const Row rows[] = {
        {"id_after_claude_kv", "claude-kv-g8h9jk", 3},
        {"id_after_kv", "kv-a2b3c4", 1},
        {"trimmed_marker_removed", " \t claude-kv-m2n3p4[1m] \n", 4},
        {"one_marker_removed_only", "claude-kv-a2b3c4[1m][1m]", 4},
        {"model_before_later_label", "gpt-5-mini", 1},
        {"label_ignores_case_model_does_not", "GPT-5-MINI", 2},
        {"label_case_ignored", "kimi", 3},
        {"nothing_matches_fallback", "KIMI-K2", 4},
        {"tier_opus_flagged", "claude-opus-4-1", 3},
        {"tier_haiku_first_route", "claude-3-5-haiku-latest", 1},
        {"tier_after_lower_casing", "Claude-Sonnet-4-5", 4},
        {"opus_before_sonnet", "sonnet-or-opus", 3},
        {"unknown_id_fallback", "claude-kv-zzzzzz", 4},
        {"prefix_case_sensitive", "Claude-kv-g8h9jk", 4},
        {"rest_no_id_whole_name_compared", "kv-gpt-5", 4},
    };
    Config c = worked_config();
    for (const auto& r : rows) EXPECT_EQ(position(c, r.name), r.expected) << r.why << ": " << r.name;
}

TEST(RouteResolve, NoRoutesGivesNothing) {
    Config c;
    for (const char* name : {"claude-kv-g8h9jk", "", "opus", "anything"}) {
        EXPECT_EQ(korv::route::resolve(c, name), nullptr) << name;
    }
}

TEST(RouteResolve, HaikuTierWithoutRoutesFallsBackToSonnet) {
    Config c = worked_config();
    // Removes the sole haiku route, so the tier word is recognised but has no route to go to.
    c.routes.erase(c.routes.begin());
    EXPECT_EQ(korv::route::resolve(c, "claude-3-5-haiku-latest")->id, "m2n3p4");
}

// Trimming happens once, before the marker is cut. "claude-kv-g8h9jk[1m]  " therefore gives route
// 3, while a space in front of the marker stays part of the id and leads to the fallback.
TEST(RouteResolve, EdgeTable) {
    Config c = worked_config();
    // An empty label found by a blank name, and a route with an empty id.
    Config with_empty = c;
    // Being an unflagged haiku route, it can't be the fallback, so a 5 below must come from a
    // match on the empty label or the empty id.
    with_empty.routes.push_back(route_of("", "", "x", Tier::haiku, false));
    const Row rows[] = {
        {"empty_name_fallback", "", 4},
        {"blank_name_fallback", " \xc2\xa0\t", 4},
        {"marker_only_fallback", "[1m]", 4},
        {"capital_marker_kept", "claude-kv-g8h9jk[1M]", 4},
        {"marker_in_the_middle_kept", "claude-kv-g8h9jk[1m]x", 4},
        {"blank_after_marker_trimmed_first", "claude-kv-g8h9jk[1m]  ", 3},
        {"blank_before_marker_stays", "claude-kv-g8h9jk [1m]", 4},
        {"bare_claude_kv_prefix", "claude-kv-", 4},
        {"bare_kv_prefix", "kv-", 4},
        {"kv_slug_with_marker", "kv-g8h9jk[1m]", 3},
        {"label_with_marker", "Kimi[1m]", 3},
        {"model_with_marker", "glm-4.6[1m]", 4},
        {"label_prefix_does_not_match", "Kim", 4},
        {"model_part_does_not_match", "glm", 4},
        {"plain_tier_word", "opus", 3},
        {"tier_word_upper", "HAIKU", 1},
        {"haiku_mentioned_with_sonnet", "haiku-sonnet", 4},
    };
    for (const auto& r : rows) EXPECT_EQ(position(c, r.name), r.expected) << r.why;
    EXPECT_EQ(position(with_empty, ""), 5);
    EXPECT_EQ(position(with_empty, "[1m]"), 5);
    EXPECT_EQ(position(with_empty, "kv-"), 5);
    EXPECT_EQ(position(with_empty, "claude-kv-"), 5);
}

TEST(RouteResolve, LabelsFoldOnlyAsciiLetters) {
    Config c;
    // Route 2 carries the flag, so a label that fails to match route 1 shows up as 2.
    c.routes = {route_of("r1", "\xc3\x89t\xc3\xa9", "m1", Tier::sonnet, false),
                route_of("r2", "Other", "m2", Tier::sonnet, true)};
    EXPECT_EQ(position(c, "\xc3\x89T\xc3\xa9"), 1);  // ASCII T folded
    EXPECT_EQ(position(c, "\xc3\xa9t\xc3\xa9"), 2);  // É and é differ
}

// Tier outranks the flag: an unflagged sonnet route beats a flagged opus one. Within a tier a
// flagged route wins over an earlier unflagged one, and without flags the first is taken.
TEST(RouteResolve, FallbackOrderSonnetOpusHaiku) {
    struct Case {
        const char* why;
        std::vector<Route> routes;
        const char* expected_id;
    };
    const Case cases[] = {
        {"later_flagged_sonnet_beats_unflagged",
         {route_of("s1", "a", "a", Tier::sonnet, false), route_of("s2", "b", "b", Tier::sonnet, true)},
         "s2"},
        {"first_sonnet_without_flags",
         {route_of("o1", "a", "a", Tier::opus, true), route_of("s1", "b", "b", Tier::sonnet, false),
          route_of("s2", "c", "c", Tier::sonnet, false)},
         "s1"},
        {"opus_when_no_sonnet",
         {route_of("h1", "a", "a", Tier::haiku, true), route_of("o1", "b", "b", Tier::opus, false)},
         "o1"},
        {"only_haiku_takes_every_family",
         {route_of("h1", "a", "a", Tier::haiku, false), route_of("h2", "b", "b", Tier::haiku, true)},
         "h2"},
    };
    for (const auto& k : cases) {
        Config c;
        c.routes = k.routes;
        // This name matches no id, label or model and holds no tier word, so just the fallback
        // decides.
        const Route* r = korv::route::resolve(c, "gpt-unknown");
        ASSERT_NE(r, nullptr) << k.why;
        EXPECT_EQ(r->id, k.expected_id) << k.why;
    }
}

// The tier word may stand anywhere in the name, and opus is looked for before sonnet, sonnet
// before haiku. This differs from the fallback order, where sonnet comes first, so the two must
// not be merged into one list.
TEST(RouteTier, OfModelNameTable) {
    struct TierRow {
        const char* name;
        std::optional<Tier> expected;
    };
    const TierRow rows[] = {
        {"opus", Tier::opus},
        {"claude-OPUS-4", Tier::opus},
        {"Sonnet", Tier::sonnet},
        {"claude-3-5-haiku", Tier::haiku},
        {"haiku-sonnet", Tier::sonnet},
        {"sonnet-or-opus", Tier::opus},
        {"haiku then opus", Tier::opus},
        {"gpt-5", std::nullopt},
        {"", std::nullopt},
        {"op us", std::nullopt},
        {"\xc3\x93pus", std::nullopt},  // non-ASCII letters are not folded
    };
    for (const auto& r : rows) EXPECT_EQ(korv::tier_of_model_name(r.name), r.expected) << r.name;
}

}  // namespace
