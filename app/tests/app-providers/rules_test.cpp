// Window-free rules of the gallery, the provider form and the provider cards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/providers/catalog.h"
#include "screens/providers/gallery.h"
#include "screens/providers/provider_form.h"
#include "screens/providers/providers.h"
#include "window/grid.h"

namespace korvane::app {
namespace {

// Checks the rules behind the provider screens by calling them directly, mostly with tables of
// inputs and expected results. The gallery filter yields indexes into PRESETS, which are turned
// into names here so that failures are readable. Other tests cover the column counts, the parsing
// of header and key fields, the check made before a form is saved, and the texts of the form and
// the cards. The tests share no mutable state, so they can run in any order.
std::vector<std::string> names_of(const std::vector<std::size_t>& rows) {
    std::vector<std::string> out;
    for (auto i : rows) out.emplace_back(PRESETS[i].name);
    return out;
}

TEST(GalleryFilter, Table) {
    struct Row {
        const char* search;
        std::vector<std::string> names;  // empty: every row
        std::size_t count;
    };
    const std::vector<Row> rows = {
        {"", {}, 58},
        {"   ", {}, 58},
        {"zzz", {"Custom"}, 1},
        {"local", {"Ollama", "LM Studio", "llama.cpp", "Custom"}, 4},
        {"DEEP", {"DeepSeek", "DeepInfra", "Custom"}, 3},
        {"open router", {"OpenRouter", "Custom"}, 2},
        {"  router\t open ", {"OpenRouter", "Custom"}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.search);
        auto shown = gallery_rows(QString::fromUtf8(r.search));
        EXPECT_EQ(shown.size(), r.count);
        // An empty names list skips this comparison, which is why the count is checked separately.
        if (!r.names.empty()) {
            EXPECT_EQ(names_of(shown), r.names);
        }
        // Stops the test here on an empty result, because back() on an empty vector is undefined.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), PRESETS.size() - 1) << "Custom is always last and always shown";
    }
}

TEST(GalleryFilter, UrlIsMatchedAsStoredNameLowerCased) {
    // Terms are lower-cased; the name is lower-cased too, the URL is not.
    EXPECT_TRUE(preset_matches(gallery_terms("ACME"), "Acme", "https://x"));
    EXPECT_TRUE(preset_matches(gallery_terms("ex.com"), "A", "https://EX.com/v1") == false);
    EXPECT_TRUE(preset_matches(gallery_terms("EX.com"), "A", "https://ex.com/v1"));
    // One matching term is not enough: "ex" occurs in the URL, "zz" occurs nowhere.
    EXPECT_FALSE(preset_matches(gallery_terms("ex zz"), "A", "https://ex.com/v1"));
    // Without terms there is nothing to fail, so even a preset with an empty URL matches.
    EXPECT_TRUE(preset_matches(gallery_terms(""), "A", ""));
}

TEST(GalleryColumns, Table) {
    // The result stays between 2 and 8. Zero, negative and huge widths are included so that a
    // layout pass with an odd width still gets a usable column count.
    const std::vector<std::pair<double, int>> rows = {
        {880, 2}, {1100, 3}, {2000, 8}, {5000, 8}, {100, 2}, {0, 2}, {-1e9, 2}, {1e12, 8},
    };
    for (auto [w, cols] : rows) EXPECT_EQ(gallery_columns(w), cols) << w;
}

TEST(ProvidersColumns, Table) {
    // Cards use the same lower bound of 2 but stop at 6: a width of 2100 already reaches it, and
    // 5000 adds nothing.
    const std::vector<std::pair<double, int>> rows = {
        {1100, 2}, {1700, 5}, {880, 2}, {100, 2}, {2100, 6}, {5000, 6}, {-5, 2},
    };
    for (auto [w, cols] : rows) EXPECT_EQ(providers_columns(w), cols) << w;
}

TEST(HeaderRule, SplitsTrimsAndDrops) {
    // Pieces are cut at ";" and then at their first "=", so "e=f=g" gives the value "f=g". "c" has
    // no "=" and "=x" has no name, so both are dropped, while "d=" is kept with an empty value.
    auto h = parse_headers("a=1; b = 2; c; =x; d=; e=f=g");
    std::vector<korv::Header> want = {{"a", "1"}, {"b", "2"}, {"d", ""}, {"e", "f=g"}};
    EXPECT_EQ(h, want);
}

TEST(HeaderRule, Table) {
    struct Row {
        const char* text;
        std::vector<korv::Header> want;
    };
    // A repeated name is not merged: both x-a headers stay, in order. A name made of spaces is
    // empty after trimming and drops its piece, while the space inside "v v" survives.
    const std::vector<Row> rows = {
        {"", {}},
        {";;;", {}},
        {"x-a=1;x-a=2", {{"x-a", "1"}, {"x-a", "2"}}},
        {"  =  ;  k  =  v v  ", {{"k", "v v"}}},
        {"x-bn-confirm-spend=true", {{"x-bn-confirm-spend", "true"}}},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_headers(r.text), r.want) << r.text;
}

TEST(HeaderRule, TextRoundTrip) {
    std::vector<korv::Header> h = {{"a", "1"}, {"b", ""}, {"e", "f=g"}};
    // An empty value is written as "b=" and not as "b", because the parser would drop a piece
    // without "=".
    EXPECT_EQ(headers_text(h), "a=1; b=; e=f=g");
    EXPECT_EQ(parse_headers(headers_text(h)), h);
    EXPECT_EQ(headers_text({}), "");
}

TEST(KeyList, CleansTrimsAndDropsRepeats) {
    // Trimming comes before the comparison, so " k1 " and "k1" count as one key.
    EXPECT_EQ(clean_keys({" k1 ", "k1", "", "k2"}), (std::vector<std::string>{"k1", "k2"}));
    // The first occurrence keeps its place and nothing is sorted. The order matters because a card
    // numbers keys by position, as in "Key 2/3".
    EXPECT_EQ(clean_keys({"b", "a", "b ", "\t"}), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(clean_keys({"", "  "}).empty());
}

TEST(SaveChecks, OrderAndMessages) {
    const QString name_url = "Give the provider a name and a base URL.";
    const QString scheme = "The base URL starts with https:// (or http:// for a server on this Mac).";
    struct Row {
        const char* name;
        const char* url;
        korv::Auth auth;
        std::size_t keys;
        // No value means that the form passes.
        std::optional<QString> want;
    };
    const std::vector<Row> rows = {
        {"", "", korv::Auth::bearer, 0, name_url},
        {"A", "", korv::Auth::bearer, 1, name_url},
        {"", "https://x", korv::Auth::bearer, 1, name_url},
        {"", "ftp://x", korv::Auth::bearer, 0, name_url},  // emptiness first
        {"A", "HTTPS://x", korv::Auth::bearer, 1, scheme},
        {"A", "example.com", korv::Auth::none, 0, scheme},
        {"A", "ftp://x", korv::Auth::bearer, 0, scheme},  // scheme before keys
        {"Acme", "https://x", korv::Auth::bearer, 0,
         QString("Paste the API key for Acme (or set Auth to None for a local server).")},
        {"Acme", "https://x", korv::Auth::x_api_key, 0,
         QString("Paste the API key for Acme (or set Auth to None for a local server).")},
        {"A", "https://x", korv::Auth::bearer, 1, std::nullopt},
        {"A", "http://far.example", korv::Auth::none, 0, std::nullopt},
        {"A", "http://localhost:1234/v1", korv::Auth::x_api_key, 2, std::nullopt},
        // Any http:// address is taken: servers on the local network often have no TLS.
        {"A", "http://192.0.2.7:8080/v1", korv::Auth::bearer, 1, std::nullopt},
        {"A", "http://192.0.2.7:8080/v1", korv::Auth::none, 0, std::nullopt},
        {"A", "http://127.0.0.1:11434/v1", korv::Auth::bearer, 1, std::nullopt},
        {"A", "http://localhost.example/v1", korv::Auth::x_api_key, 1, std::nullopt},
        {"A", "http://192.0.2.7/v1", korv::Auth::bearer, 0,
         QString("Paste the API key for A (or set Auth to None for a local server).")},
    };
    for (const auto& r : rows) {
        // The rows have no label, so name and URL identify them. The std::string is needed because
        // two char pointers cannot be joined with +.
        SCOPED_TRACE(std::string(r.name) + " | " + r.url);
        EXPECT_EQ(check_api_form(r.name, r.url, r.auth, r.keys), r.want);
    }
}

TEST(FormTexts, TitleSubtitleTable) {
    struct Row {
        QString name;
        // No value means a provider that uses API keys; a value means one with a sign-in.
        std::optional<korv::OAuth> type;
        bool editing;
        QString base_url;
        QString title;
        QString subtitle;
    };
    const std::vector<Row> rows = {
        {"OpenRouter",
         {},
         false,
         "https://openrouter.ai/api/v1",
         "Add OpenRouter",
         "openrouter.ai · paste your API key below."},
        {"Mine",
         {},
         true,
         "http://localhost:8080/v1",
         "Edit Mine",
         "localhost:8080 · paste your API key below."},
        {"   ",
         {},
         false,
         "https://x.example",
         "Add Custom provider",
         "x.example · paste your API key below."},
        {"", {}, false, "", "Add Custom provider", "Paste the provider's URL and key."},
        {"Blank url", {}, false, "  ", "Add Blank url", "   · paste your API key below."},
        {"whatever", korv::OAuth::chat_gpt, true, "https://a", "Edit ChatGPT",
         "Sign in with your ChatGPT account. Add more accounts to switch when one runs out."},
        {"", korv::OAuth::copilot, true, "", "Edit GitHub Copilot",
         "Sign in with your GitHub account. Add more accounts to switch when one runs out."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title.toStdString());
        // display_name settles the name first; form_title then puts "Edit" or "Add" in front of
        // it.
        EXPECT_EQ(form_title(r.editing, display_name(r.name, r.type)), r.title);
        EXPECT_EQ(form_subtitle(r.type, r.base_url), r.subtitle);
    }
}

TEST(FormTexts, KeyHintTexts) {
    EXPECT_EQ(key_placeholder(""), "API key");
    EXPECT_EQ(key_placeholder("sk-…"), "API key (sk-…)");
    EXPECT_EQ(keys_description(""),
              "Saved in the Keychain. Add another key to keep going when one runs out.");
    // The hint takes the place of the sentence about adding another key; it is not appended to it.
    EXPECT_EQ(keys_description("sk-…"), "Saved in the Keychain. Looks like sk-…");
}

TEST(FormTexts, BaseUrlHelpByFormat) {
    // The example URL has to fit the path that gets appended. The Anthropic path brings its own
    // /v1, so an example ending in /v1 would double it; the other two formats expect the version
    // in the base URL.
    EXPECT_TRUE(base_url_help(korv::Kind::anthropic)
                    .startsWith("Without /v1: Korvane adds /v1/messages. Example: https://"));
    EXPECT_FALSE(base_url_help(korv::Kind::anthropic).endsWith("/v1"));
    EXPECT_TRUE(base_url_help(korv::Kind::open_ai)
                    .startsWith("Up to the version: Korvane adds /chat/completions. Example: https://"));
    EXPECT_TRUE(base_url_help(korv::Kind::open_ai).endsWith("/api/v1"));
    EXPECT_TRUE(base_url_help(korv::Kind::responses)
                    .startsWith("Up to the version: Korvane adds /responses. Example: https://"));
    EXPECT_TRUE(base_url_help(korv::Kind::responses).endsWith("/v1"));
}

TEST(AccountLabels, Table) {
    struct Row {
        std::optional<std::string> email;
        std::string account_id;
        std::optional<std::string> plan;
        QString want;
    };
    // The email comes first and the account id stands in when there is none. The plan is
    // upper-cased by Unicode rules, so "straße" becomes "STRASSE", one letter longer; a byte-wise
    // conversion would miss the ß.
    const std::vector<Row> rows = {
        {"a@b.example", "acct-1", "plus", "a@b.example · PLUS"},
        {std::nullopt, "acct-2", std::nullopt, "acct-2"},
        {"a@b.example", "acct-3", std::nullopt, "a@b.example"},
        {std::nullopt, "acct-4", "Team", "acct-4 · TEAM"},
        {std::nullopt, "acct-5", "straße", "acct-5 · STRASSE"},
    };
    for (const auto& r : rows) {
        korv::oauth::Tokens t;
        t.email = r.email;
        t.account_id = r.account_id;
        t.plan = r.plan;
        EXPECT_EQ(account_label(t), r.want);
    }
}

TEST(AccountEndpoints, HttpsWithTheRightPath) {
    std::string chatgpt = account_endpoint(korv::OAuth::chat_gpt);
    std::string copilot = account_endpoint(korv::OAuth::copilot);
    EXPECT_TRUE(chatgpt.starts_with("https://"));
    EXPECT_TRUE(chatgpt.ends_with("/backend-api/codex"));
    EXPECT_TRUE(copilot.starts_with("https://"));
    EXPECT_EQ(copilot.find('/', 8), std::string::npos) << "no path";
}

TEST(CatalogUrl, ExactMatchOnly) {
    std::string url(PRESETS[1].base_url);
    EXPECT_TRUE(is_catalog_url(url));
    // The whole string is compared without trimming or normalizing, so one extra slash or space
    // makes it a different address.
    EXPECT_FALSE(is_catalog_url(url + "/"));
    EXPECT_FALSE(is_catalog_url(" " + url));
    EXPECT_FALSE(is_catalog_url(""));  // Custom's empty URL is no catalog address
    EXPECT_TRUE(is_catalog_url("http://localhost:11434/v1"));
}

// Leaves the kind at its default; tests that depend on the format set it themselves.
korv::Provider api(korv::Auth auth) {
    korv::Provider p;
    p.id = "ab3x9q";
    p.name = "Acme";
    p.auth = auth;
    return p;
}

// Auth is none here, as for a keyless server, so the oauth value alone marks the record as an
// account. card_keys has to look at it first, or "Not signed in" would read "No key needed".
korv::Provider account(korv::OAuth type) {
    korv::Provider p = api(korv::Auth::none);
    p.oauth = type;
    return p;
}

TEST(CardStatus, Table) {
    // Long enough to be shortened to the first five and last four characters, "sk-aa…1111". A
    // short key such as "abc" would be given away whole, so it is shown as dots.
    const std::string k1 = "sk-aaaaaaaaaaaa1111", k2 = "sk-bbbbbbbbbbbb2222", k3 = "sk-cccccccccccc3333";
    struct Row {
        const char* what;
        korv::Provider provider;
        std::vector<std::string> keys;
        std::vector<std::string> labels;
        // A running counter, not an index: the position is its remainder by n. Start 4 with three
        // keys gives idx 1, shown as "Key 2/3", and next 2; start 2 gives idx 2, and next wraps to
        // 0. With n at 0 there is no remainder to take, and idx and next are both 0.
        std::uint64_t start;
        QString status;
        QString warning;
        QString count;
        // n counts the labels for an account and the keys otherwise. The count text appears from
        // two upwards.
        std::size_t n, idx, next;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"none wins", api(korv::Auth::none), {k1, k2}, {}, 0, "No key needed", "", "2 keys", 2, 0, 1},
        {"none, no keys", api(korv::Auth::none), {}, {}, 0, "No key needed", "", "", 0, 0, 0},
        {"missing", api(korv::Auth::bearer), {}, {}, 3, "Key missing", "No key", "", 0, 0, 0},
        {"one key", api(korv::Auth::x_api_key), {k1}, {}, 7, "Key sk-aa…1111", "", "", 1, 0, 0},
        {"short key", api(korv::Auth::bearer), {"abc"}, {}, 0, "Key ••••", "", "", 1, 0, 0},
        {"three keys at 4", api(korv::Auth::bearer), {k1, k2, k3}, {}, 4, "Key 2/3 · sk-bb…2222", "", "3 keys", 3, 1, 2},
        {"three keys at 2", api(korv::Auth::bearer), {k1, k2, k3}, {}, 2, "Key 3/3 · sk-cc…3333", "", "3 keys", 3, 2, 0},
        {"not signed in", account(korv::OAuth::chat_gpt), {}, {}, 0, "Not signed in", "Sign in", "", 0, 0, 0},
        {"one account", account(korv::OAuth::copilot), {}, {"me@x.example"}, 5, "Signed in as me@x.example", "", "", 1, 0, 0},
        {"two accounts at 1", account(korv::OAuth::chat_gpt), {}, {"a@x", "b@x"}, 1, "b@x · 2/2", "", "2 accounts", 2, 1, 0},
        {"label with a marker", account(korv::OAuth::chat_gpt), {}, {"a%2b@x", "c@x"}, 0, "a%2b@x · 1/2", "", "2 accounts", 2, 0, 1},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The label "a%2b@x" contains "%2", which QString::arg would take for a placeholder if the
        // label were filled in before another argument. It has to come out unchanged.
        CardKeys c = card_keys(r.provider, r.keys, r.labels, r.start);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.warning, r.warning);
        EXPECT_EQ(c.count, r.count);
        EXPECT_EQ(c.n, r.n);
        EXPECT_EQ(c.idx, r.idx);
        EXPECT_EQ(c.next, r.next);
    }
}

TEST(CardTexts, ChipsLinesAndDialogBody) {
    korv::Provider p = api(korv::Auth::bearer);
    p.kind = korv::Kind::anthropic;
    EXPECT_EQ(format_chip(p), "Anthropic format");
    p.kind = korv::Kind::open_ai;
    EXPECT_EQ(format_chip(p), "OpenAI format");
    p.kind = korv::Kind::responses;
    EXPECT_EQ(format_chip(p), "Responses format");
    // For a signed-in account the chip names the sign-in instead of the wire format.
    EXPECT_EQ(format_chip(account(korv::OAuth::copilot)), "OAuth");

    EXPECT_EQ(models_line(1, 0), "1 model · used by 0");
    // Zero takes the plural; "model" without the s is for exactly one.
    EXPECT_EQ(models_line(0, 1), "0 models · used by 1");
    EXPECT_EQ(models_line(12, 3), "12 models · used by 3");

    // With no dependent models the sentence ends after the key, so the dialog does not announce
    // the removal of 0 models.
    EXPECT_EQ(remove_body(0), "Its key is deleted from the Keychain.");
    EXPECT_EQ(remove_body(2),
              "Its key is deleted from the Keychain, and the 2 model(s) using it are removed too.");
}

}  // namespace
}  // namespace korvane::app
