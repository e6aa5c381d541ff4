/*
 * Checks the in-memory half of the configuration records: the addresses a provider yields, the
 * kind a model is spoken to with, and how lookups, family defaults and removal act on a Config put
 * together by hand. Nothing here loads or saves a file. The tables build a fresh record per row
 * and stream the row's name into the expectation, so a failure says which case broke. Small
 * builders supply routes and providers whose ids may repeat or point nowhere, because the lookups
 * have to cope with both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korv/config/config.hpp"

namespace {

using korv::Auth;
using korv::Config;
using korv::Kind;
using korv::OAuth;
using korv::Provider;
using korv::Route;
using korv::Tier;

TEST(ConfigEndpoints, AddressTable) {
    struct Row {
        const char* name;
        Kind kind;
        // Together with the kind this decides the query: the models address carries client_version
        // only for the responses kind with an account set, not for open_ai with one.
        std::optional<OAuth> oauth;
        const char* base_url;
        const char* chat;
        const char* models;
    };
    const Row rows[] = {
        {"anthropic_plain", Kind::anthropic, std::nullopt, "https://b", "https://b/v1/messages",
         "https://b/v1/models"},
        {"anthropic_blanks_and_slash", Kind::anthropic, std::nullopt, " \thttps://b/v1/ \n",
         "https://b/v1/messages", "https://b/v1/models"},
        {"open_ai_blanks_and_slash", Kind::open_ai, std::nullopt, "  https://b/v1/  ",
         "https://b/v1/chat/completions", "https://b/v1/models"},
        {"open_ai_three_slashes", Kind::open_ai, std::nullopt, "https://b///",
         "https://b/chat/completions", "https://b/models"},
        {"anthropic_v1_twice", Kind::anthropic, std::nullopt, "https://b/v1/v1",
         "https://b/v1/messages", "https://b/v1/models"},
        {"anthropic_only_final_v1_then_no_slash", Kind::anthropic, std::nullopt,
         "https://b/v1//v1", "https://b/v1//v1/messages", "https://b/v1//v1/models"},
        {"anthropic_slashes_then_v1", Kind::anthropic, std::nullopt, "https://b/v1///",
         "https://b/v1/messages", "https://b/v1/models"},
        {"open_ai_keeps_v1", Kind::open_ai, std::nullopt, "https://b/v1",
         "https://b/v1/chat/completions", "https://b/v1/models"},
        {"responses_api_key", Kind::responses, std::nullopt, "https://b/v1/",
         "https://b/v1/responses", "https://b/v1/models"},
        {"responses_chat_gpt", Kind::responses, OAuth::chat_gpt, "https://b/codex",
         "https://b/codex/responses", "https://b/codex/models?client_version=0.177.0"},
        {"responses_copilot", Kind::responses, OAuth::copilot, "https://b",
         "https://b/responses", "https://b/models?client_version=0.177.0"},
        {"open_ai_account_no_query", Kind::open_ai, OAuth::copilot, "https://b",
         "https://b/chat/completions", "https://b/models"},
        {"anthropic_v1x_not_removed", Kind::anthropic, std::nullopt, "https://b/v1x",
         "https://b/v1x/v1/messages", "https://b/v1x/v1/models"},
        {"query_kept", Kind::open_ai, std::nullopt, "https://b/?a=1",
         "https://b/?a=1/chat/completions", "https://b/?a=1/models"},
        {"no_break_space_trimmed", Kind::open_ai, std::nullopt, "\xc2\xa0https://b\xe3\x80\x80",
         "https://b/chat/completions", "https://b/models"},
        {"empty", Kind::anthropic, std::nullopt, "", "/v1/messages", "/v1/models"},
        {"only_v1", Kind::anthropic, std::nullopt, "/v1", "/v1/messages", "/v1/models"},
    };
    for (const auto& r : rows) {
        Provider p;
        p.kind = r.kind;
        p.oauth = r.oauth;
        p.base_url = r.base_url;
        EXPECT_EQ(p.chat_url(), r.chat) << r.name;
        EXPECT_EQ(p.models_url(), r.models) << r.name;
    }
}

// What a model's entry lists outranks the provider's own kind, and the order of the list doesn't
// matter: chat completions beats messages even when messages stands first, and responses beats
// messages too. With no known path listed, the provider's kind stands.
TEST(ConfigEndpoints, KindForTable) {
    struct Row {
        const char* name;
        Kind provider_kind;
        // Optional so that a missing entry and an entry with an empty list are separate cases,
        // though both fall back to the provider's kind.
        std::optional<std::vector<std::string>> endpoints;  // nothing: no entry
        const char* model;
        Kind expected;
    };
    // Paths match as whole strings, so "/responses/" and "/Responses" count as unknown ones.
    const Row rows[] = {
        {"no_entry", Kind::responses, std::nullopt, "m", Kind::responses},
        {"empty_endpoints", Kind::open_ai, std::vector<std::string>{}, "m", Kind::open_ai},
        {"other_paths_only", Kind::anthropic, std::vector<std::string>{"/embeddings", "/v1/models"},
         "m", Kind::anthropic},
        {"chat_completions", Kind::anthropic, std::vector<std::string>{"/chat/completions"}, "m",
         Kind::open_ai},
        {"messages_listed_first_still_chat", Kind::responses,
         std::vector<std::string>{"/v1/messages", "/chat/completions"}, "m", Kind::open_ai},
        {"messages_and_responses", Kind::open_ai,
         std::vector<std::string>{"/v1/messages", "/responses"}, "m", Kind::responses},
        {"messages_only", Kind::open_ai, std::vector<std::string>{"/v1/messages"}, "m",
         Kind::anthropic},
        {"trailing_slash_does_not_count", Kind::open_ai,
         std::vector<std::string>{"/responses/", "/v1/messages/"}, "m", Kind::open_ai},
        {"case_counts", Kind::anthropic, std::vector<std::string>{"/Responses"}, "m",
         Kind::anthropic},
        {"other_model_entry", Kind::anthropic, std::vector<std::string>{"/responses"}, "M",
         Kind::anthropic},
    };
    for (const auto& r : rows) {
        Provider p;
        p.kind = r.provider_kind;
        // Guarded because operator[] would create the entry and turn the no_entry row into the
        // empty one. The key stays "m", so the row asking for "M" finds nothing.
        if (r.endpoints) p.model_info["m"].endpoints = *r.endpoints;
        EXPECT_EQ(p.kind_for(r.model), r.expected) << r.name;
    }
}

// Only the off flag rules a model out. The "on" entry sets a different field to show that having
// an entry is harmless, and "OFF" is simply an unknown key.
TEST(ConfigEndpoints, ModelUsable) {
    Provider p;
    p.model_info["off"].off = true;
    p.model_info["on"].no_reasoning = true;
    EXPECT_FALSE(p.model_usable("off"));
    EXPECT_TRUE(p.model_usable("on"));
    EXPECT_TRUE(p.model_usable("unknown"));
    EXPECT_TRUE(p.model_usable("OFF"));
}

// The id doubles as label and model, which leaves a test to state just the tier, flag and provider
// it cares about.
Route route_of(const char* id, Tier tier, bool flagged, const char* provider = "p") {
    Route r;
    r.id = id;
    r.label = id;
    r.provider = provider;
    r.model = id;
    r.tier = tier;
    r.family_default = flagged;
    return r;
}

// The name is what tells two providers with the same id apart.
Provider provider_of(const char* id, const char* name) {
    Provider p;
    p.id = id;
    p.name = name;
    return p;
}

// Ids are compared exactly, with no trimming or case folding, and among duplicates the earliest
// record is returned.
TEST(ConfigLookups, ProviderAndRouteByExactIdFirstWins) {
    Config c;
    c.providers = {provider_of("abc", "first"), provider_of("abc", "second"),
                   provider_of("xyz", "third")};
    c.routes = {route_of("r1", Tier::opus, false), route_of("r1", Tier::haiku, false)};
    // An assertion that stops the test, since the next line follows the pointer.
    ASSERT_NE(c.provider("abc"), nullptr);
    EXPECT_EQ(c.provider("abc")->name, "first");
    EXPECT_EQ(c.provider("ABC"), nullptr);
    EXPECT_EQ(c.provider(" abc"), nullptr);
    EXPECT_EQ(c.provider("abc "), nullptr);
    EXPECT_EQ(c.provider(""), nullptr);
    ASSERT_NE(c.route("r1"), nullptr);
    // The two "r1" routes differ in tier, so opus proves the first was found.
    EXPECT_EQ(c.route("r1")->tier, Tier::opus);
    EXPECT_EQ(c.route("R1"), nullptr);
    // The changing lookup gives the record itself.
    c.provider("xyz")->name = "renamed";
    // Seen through the list itself, so the pointer led into it and not to a copy.
    EXPECT_EQ(c.providers[2].name, "renamed");
    c.route("r1")->label = "L";
    EXPECT_EQ(c.routes[0].label, "L");
}

TEST(ConfigLookups, BaseUrlAndWireId) {
    Config c;
    c.port = 8787;
    EXPECT_EQ(c.base_url(), "http://127.0.0.1:8787");
    c.port = 1;
    EXPECT_EQ(c.base_url(), "http://127.0.0.1:1");
    // Zero is printed as it stands; replacing it is left to normalize().
    c.port = 0;
    EXPECT_EQ(c.base_url(), "http://127.0.0.1:0");
    Route r;
    r.id = "a2b3c4";
    EXPECT_EQ(r.wire_id(), "claude-kv-a2b3c4");
}

TEST(ConfigLookups, FamilyDefaultTable) {
    Config c;
    // s1 comes earlier but has no flag, so s2 shows that a flag beats position, and s3 that the
    // first of several flags wins.
    c.routes = {route_of("s1", Tier::sonnet, false), route_of("o1", Tier::opus, false),
                route_of("s2", Tier::sonnet, true), route_of("o2", Tier::opus, false),
                route_of("s3", Tier::sonnet, true)};
    ASSERT_NE(c.family_default(Tier::sonnet), nullptr);
    EXPECT_EQ(c.family_default(Tier::sonnet)->id, "s2");  // first flagged
    ASSERT_NE(c.family_default(Tier::opus), nullptr);
    EXPECT_EQ(c.family_default(Tier::opus)->id, "o1");  // no flag: first of the tier
    EXPECT_EQ(c.family_default(Tier::haiku), nullptr);
}

// Flags in route order, so that one comparison covers the chosen tier and the untouched ones.
std::vector<bool> flags(const Config& c) {
    std::vector<bool> out;
    for (const auto& r : c.routes) out.push_back(r.family_default);
    return out;
}

// Choosing a route clears the flag on the others of its tier and leaves the remaining tiers alone.
TEST(ConfigLookups, SetFamilyDefaultTable) {
    struct Row {
        const char* name;
        const char* id;
        std::vector<bool> expected;
    };
    // o1 h1 s1 h2 o2 h3
    const std::vector<bool> start{true, false, true, true, false, false};
    // Taking h3: the flag at index 3 (h2) drops, the one at index 5 (h3) rises, and o1 and s1 at 0
    // and 2 keep theirs.
    const Row rows[] = {
        {"unknown_id_changes_nothing", "zzzzzz", start},
        {"case_counts", "H3", start},
        {"haiku_leaves_other_tiers", "h3", {true, false, true, false, false, true}},
        {"already_default_stays", "h2", {true, false, true, true, false, false}},
        {"opus_moves", "o2", {false, false, true, true, true, false}},
    };
    for (const auto& r : rows) {
        // Built anew per row, because the call changes the record.
        Config c;
        c.routes = {route_of("o1", Tier::opus, true),   route_of("h1", Tier::haiku, false),
                    route_of("s1", Tier::sonnet, true), route_of("h2", Tier::haiku, true),
                    route_of("o2", Tier::opus, false),  route_of("h3", Tier::haiku, false)};
        c.set_family_default(r.id);
        EXPECT_EQ(flags(c), r.expected) << r.name;
    }
}

// Removal goes by id, so both providers called "a" leave, and with them r1 and r3.
TEST(ConfigLookups, RemoveProviderTakesItsRoutesAlong) {
    Config c;
    c.providers = {provider_of("a", "1"), provider_of("b", "2"), provider_of("a", "3"),
                   provider_of("c", "4")};
    // r4 names a provider that isn't in the list. Removing "a" must not sweep it up as well.
    c.routes = {route_of("r1", Tier::opus, false, "a"), route_of("r2", Tier::opus, false, "b"),
                route_of("r3", Tier::opus, false, "a"), route_of("r4", Tier::opus, false, "gone"),
                route_of("r5", Tier::opus, false, "c")};
    c.remove_provider("a");
    ASSERT_EQ(c.providers.size(), 2u);
    EXPECT_EQ(c.providers[0].name, "2");
    EXPECT_EQ(c.providers[1].name, "4");
    std::vector<std::string> ids;
    for (const auto& r : c.routes) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r4", "r5"}));

    // A provider that no longer exists still takes its routes.
    c.remove_provider("gone");
    // Emptied first, since the loop appends.
    ids.clear();
    for (const auto& r : c.routes) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r5"}));
    EXPECT_EQ(c.providers.size(), 2u);
}

}  // namespace
