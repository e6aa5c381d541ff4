// Provider request headers and the readings of failures and refusal bodies.

#include "korv/outgoing/upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "korv/base/paths.hpp"
#include "korv_test/fake_provider.hpp"

using namespace std::chrono_literals;
using korv::Auth;
using korv::HttpHeaders;
using korv::HttpError;
using korv::Kind;
using korv::OAuth;
using korv::Provider;
using korv_test::FakeProvider;
using korv_test::Reply;
using Fields = std::vector<korv::HttpHeaders::Field>;

namespace {

// Leaves oauth and headers at their defaults, so a case that needs a sign-in or extra headers sets
// them on the returned value. The default address is not an OpenRouter one, which keeps the
// attribution headers out of every row that doesn't pass its own base_url.
Provider provider(Kind kind, Auth auth, std::string base_url = "https://api.example.com/v1") {
    Provider p;
    p.id = "prv001";
    p.name = "Example";
    p.kind = kind;
    p.auth = auth;
    p.base_url = std::move(base_url);
    return p;
}

// Takes the fields as a list of pairs, so a case can repeat a name, as the row with two
// anthropic-beta values does.
HttpHeaders incoming(std::vector<std::pair<std::string, std::string>> fields) {
    return HttpHeaders(std::move(fields));
}

}  // namespace

// Each row builds a provider, offers it a key and the client's headers, and compares the complete
// resulting list. An extra, missing or reordered header therefore fails the row, and so does a
// name that isn't in lower case.
TEST(UpstreamHeaders, Table) {
    struct Case {
        const char* name;
        // A function rather than a ready value, so that a row can adjust the provider after the
        // helper has filled it in, in the same place where the row is declared.
        std::function<Provider()> make;
        std::optional<std::string> key;
        HttpHeaders from_client;
        Fields want;
    };
    // What is left when no key and no provider-specific header applies. The rows that expect a key
    // to be dropped use it to show that the rest of the request headers still go out.
    const Fields oa = {{"content-type", "application/json"}};
    // A key that can't stand in a header is left out, not repaired: "sk-1\nx-evil: 1" yields the
    // content type alone, while " sk 2 " keeps its spaces. For Anthropic the first of two beta
    // values wins, so "tools-1" goes on and "second" doesn't. A client version with a line break
    // gives way to 2023-06-01, but a bad beta has no fallback and disappears.
    std::vector<Case> cases = {
        {"bearer key follows the content type",
         [] { return provider(Kind::open_ai, Auth::bearer); }, "sk-1", {},
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}}},
        {"x-api-key sent unchanged",
         [] { return provider(Kind::open_ai, Auth::x_api_key); }, " sk 2 ", {},
         {{"content-type", "application/json"}, {"x-api-key", " sk 2 "}}},
        {"key with a line break is left out",
         [] { return provider(Kind::open_ai, Auth::x_api_key); }, "sk-1\nx-evil: 1", {}, oa},
        {"key with a non-ASCII byte is left out",
         [] { return provider(Kind::open_ai, Auth::bearer); }, "sk-\xC3\xA9", {}, oa},
        {"auth none sends no key",
         [] { return provider(Kind::open_ai, Auth::none); }, "sk-1", {}, oa},
        {"no key, no key header",
         [] { return provider(Kind::open_ai, Auth::bearer); }, std::nullopt, {}, oa},
        {"anthropic default version",
         [] { return provider(Kind::anthropic, Auth::x_api_key); }, "k", {},
         {{"content-type", "application/json"}, {"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}},
        {"anthropic forwards the client's version and beta",
         [] { return provider(Kind::anthropic, Auth::x_api_key); }, "k",
         incoming({{"Anthropic-Version", "2024-01-01"}, {"anthropic-beta", "tools-1"}, {"anthropic-beta", "second"}}),
         {{"content-type", "application/json"},
          {"x-api-key", "k"},
          {"anthropic-version", "2024-01-01"},
          {"anthropic-beta", "tools-1"}}},
        {"invalid client version falls back, invalid beta dropped",
         [] { return provider(Kind::anthropic, Auth::x_api_key); }, "k",
         incoming({{"anthropic-version", "2024\r\nx: y"}, {"anthropic-beta", "b\x01"}}),
         {{"content-type", "application/json"}, {"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}},
        {"signed-in provider gets no beta",
         [] {
             auto p = provider(Kind::anthropic, Auth::none);
             // The kind is still anthropic, so the default version is expected. The sign-in alone
             // accounts for the client's beta being held back.
             p.oauth = OAuth::copilot;
             return p;
         },
         std::nullopt, incoming({{"anthropic-beta", "tools-1"}}),
         {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}}},
        {"chat completions gets no anthropic headers",
         [] { return provider(Kind::open_ai, Auth::bearer); }, "k",
         incoming({{"anthropic-version", "2024-01-01"}, {"anthropic-beta", "x"}}),
         {{"content-type", "application/json"}, {"authorization", "Bearer k"}}},
        {"responses gets no anthropic headers",
         [] { return provider(Kind::responses, Auth::none); }, std::nullopt,
         incoming({{"anthropic-version", "2024-01-01"}}), oa},
        {"openrouter attribution after the anthropic headers",
         [] { return provider(Kind::anthropic, Auth::bearer, "https://OpenRouter.AI:443/api/v1"); }, "k", {},
         {{"content-type", "application/json"},
          {"authorization", "Bearer k"},
          {"anthropic-version", "2023-06-01"},
          {"http-referer", std::string(korv::upstream::kProductPage)},
          {"x-openrouter-title", "Korvane"},
          {"x-title", "Korvane"}}},
        {"provider headers trimmed, lower-cased, replacing in place",
         [] {
             auto p = provider(Kind::open_ai, Auth::bearer);
             // Traced through: "  X-Custom  " becomes x-custom and its value " v 1 " becomes "v
             // 1", with the inner space kept. Content-Type replaces the built-in value but stays
             // first. x-empty survives with an empty value. The name with a space, the value with
             // a line break and the empty name are each dropped without affecting their
             // neighbours.
             p.headers = {{"  X-Custom  ", " v 1 "}, {"Content-Type", "application/json; charset=utf-8"},
                          {"x-empty", ""},          {"bad name", "v"},
                          {"x-bad-value", "a\nb"},  {"", "v"}};
             return p;
         },
         "k", {},
         {{"content-type", "application/json; charset=utf-8"},
          {"authorization", "Bearer k"},
          {"x-custom", "v 1"},
          {"x-empty", ""}}},
        {"provider header replaces the key header",
         [] {
             auto p = provider(Kind::open_ai, Auth::bearer);
             // The capital letter doesn't prevent the match: "Token abc" takes the place of
             // "Bearer k" in second position, and no second authorization field is added.
             p.headers = {{"Authorization", "Token abc"}};
             return p;
         },
         "k", {}, {{"content-type", "application/json"}, {"authorization", "Token abc"}}},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> key;
        // The view points into the row's own string, which outlives the call. A row without a key
        // leaves the view unset, which is a different input from an empty key.
        if (c.key) key = *c.key;
        auto got = korv::upstream::upstream_headers(c.make(), key, c.from_client);
        EXPECT_EQ(got.fields(), c.want) << c.name;
    }
}

// The host decides, not the text of the address as a whole, because the match adds attribution
// headers to requests.
TEST(UpstreamHeaders, OpenRouterHostMatching) {
    struct Case {
        const char* url;
        bool match;
    };
    // Accepted rows show that outer spaces, letter case, port, a missing scheme and a query
    // directly after the host don't matter, and that a subdomain counts. The refused ones show
    // that the name must start the host or follow a dot: "eu.openrouter.ai" matches and
    // "notopenrouter.ai" doesn't. It must also end the host, and finding it in the path is not
    // enough.
    const Case cases[] = {
        {"https://openrouter.ai/api/v1", true},
        {"  https://OPENROUTER.ai/api/v1  ", true},
        {"https://openrouter.ai:8443/api", true},
        {"https://eu.openrouter.ai/api", true},
        {"openrouter.ai/api/v1", true},
        {"https://openrouter.ai?x=1", true},
        {"https://notopenrouter.ai/api", false},
        {"https://myopenrouter.ai", false},
        {"https://openrouter.ai.evil.example/api", false},
        {"https://api.example.com/openrouter.ai", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(korv::upstream::is_openrouter(c.url), c.match) << c.url;
}

TEST(RefusalBodies, PhraseTables) {
    // The two answers are independent, so every body states both. A phrase added to one table that
    // also catches the other table's bodies fails here.
    struct Case {
        const char* name;
        std::string body;
        bool exhausted;
        bool not_on_plan;
    };
    // Matching ignores case and works on bodies that aren't valid UTF-8. The literal before
    // BILLING is split because B is a hex digit and would otherwise be read as part of the \xFE
    // escape. "model is not supported" counts but "model not supported" doesn't, so the phrases
    // are matched closely, while the code model_not_supported is recognised in its own right.
    const Case cases[] = {
        {"rate limit in capitals", "{\"error\":\"RATE LIMIT reached\"}", true, false},
        {"invalid UTF-8 next to billing", "\xFF\xFE" "BILLING\xC3", true, false},
        {"insufficient balance", "Insufficient Balance", true, false},
        {"openai quota code", "{\"code\":\"insufficient_quota\"}", true, false},
        {"credit balance", "Your credit balance is too low", true, false},
        {"model is not supported", "The requested model is not supported.", false, true},
        {"without is", "The requested model not supported.", false, false},
        {"copilot code", "{\"error\":{\"code\":\"model_not_supported\"}}", false, true},
        {"not enabled", "Model gpt-5 is not enabled for this org", false, true},
        {"integrator", "NOT AVAILABLE FOR INTEGRATOR", false, true},
        {"plain refusal", "{\"error\":{\"message\":\"invalid x-api-key\"}}", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korv::upstream::says_key_exhausted(c.body), c.exhausted) << c.name;
        EXPECT_EQ(korv::upstream::says_model_not_on_plan(c.body), c.not_on_plan) << c.name;
    }
}

TEST(ShortError, ClassificationFirstThenInnermostCause) {
    // Carries a system error number as well, yet the expected sentence is the fixed one for
    // refused connections: the kind is looked at before the number.
    HttpError connect{HttpError::Kind::connect, "Couldn't connect to server", "Failed to connect", 111};
    HttpError timeout{HttpError::Kind::timeout, "Timeout was reached", "Operation timed out after 300 ms", {}};
    // With kind other the number decides. It wins over both texts, although the second one also
    // describes the reset.
    HttpError os{HttpError::Kind::other, "Failure when receiving data from the peer",
                 "Recv failure: Connection reset by peer", 104};
    // No number here, so the more specific second text is used.
    HttpError detail{HttpError::Kind::other, "Transferred a partial file", "transfer closed early", {}};
    // With the second text empty too, the general first text is the last resort, so the result
    // isn't blank.
    HttpError bare{HttpError::Kind::other, "Transferred a partial file", "", {}};
    EXPECT_EQ(korv::upstream::short_error(connect), "the connection was refused or the address is wrong");
    EXPECT_EQ(korv::upstream::short_error(timeout), "it timed out");
    // The expected text is looked up rather than written out, because the wording for a system
    // error belongs to the platform.
    EXPECT_EQ(korv::upstream::short_error(os), korv::paths::os_error_text(104));
    EXPECT_EQ(korv::upstream::short_error(detail), "transfer closed early");
    EXPECT_EQ(korv::upstream::short_error(bare), "Transferred a partial file");
}

// The hand-built errors above assume how the client fills in its fields. These requests check that
// assumption against failures the client produces itself.
TEST(ShortError, FromRealFailures) {
    FakeProvider fake;
    // Far longer than the 300 ms the request allows, so the timeout comes first even on a slow
    // machine.
    fake.on_path("/slow", Reply::json(200, "{}").after(5s));
    // The reply begins normally and is then broken off, which makes this a failure while
    // receiving, not while connecting.
    fake.on_path("/reset", Reply::stream({"data: 1\n\n", "data: 2\n\n"}).reset_after(1));
    auto client = korv::http_client();

    korv::HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(korv_test::refused_port()) + "/v1/messages";
    auto r1 = client->fetch(refused);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(korv::upstream::short_error(r1.error()), "the connection was refused or the address is wrong");

    korv::HttpRequest slow;
    slow.url = fake.url("/slow");
    slow.timeout = 300ms;
    auto r2 = client->fetch(slow);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(korv::upstream::short_error(r2.error()), "it timed out");

    korv::HttpRequest reset;
    reset.url = fake.url("/reset");
    auto r3 = client->fetch(reset);
    ASSERT_FALSE(r3.ok());
    std::string why = korv::upstream::short_error(r3.error());
    // Looks for one word only, since the full sentence comes from the system or the client and can
    // differ between platforms.
    EXPECT_NE(why.find("reset"), std::string::npos) << why;
}

// What each provider kind receives, field by field and byte by byte.
TEST(UpstreamHeaders, ReachTheProviderAsBuilt) {
    FakeProvider fake;
    auto client = korv::http_client();
    struct Case {
        Kind kind;
        Auth auth;
        const char* path;
        std::vector<std::string> want;  // our fields, in order
    };
    const Case cases[] = {
        {Kind::anthropic, Auth::x_api_key, "/v1/messages",
         {"content-type", "x-api-key", "anthropic-version", "anthropic-beta", "x-empty", "x-team"}},
        {Kind::open_ai, Auth::bearer, "/chat/completions", {"content-type", "authorization", "x-empty", "x-team"}},
        {Kind::responses, Auth::none, "/responses", {"content-type", "x-empty", "x-team"}},
    };
    // Holds a two-byte UTF-8 character and a decimal fraction, so a client that re-encoded or
    // re-serialised the body would be noticed in the comparison below.
    const std::string body = "{\"model\":\"m\",\"input\":\"caf\xC3\xA9\",\"t\":0.7}";
    for (const auto& c : cases) {
        // The base address only feeds the header building here. The request's own address is put
        // together from the row's path.
        auto p = provider(c.kind, c.auth, fake.base_url());
        p.headers = {{"X-Empty", ""}, {" X-Team ", " blue "}};
        korv::HttpRequest r;
        r.url = fake.url(c.path);
        // Key and beta are offered to all three kinds. Only the Anthropic row expects the beta,
        // and the row with Auth::none expects no key.
        r.headers = korv::upstream::upstream_headers(p, "key-1", incoming({{"anthropic-beta", "beta-1"}}));
        r.body = body;
        auto reply = client->fetch(r);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        // The fake is shared by all rows and keeps earlier requests, so the latest one belongs to
        // this row.
        auto got = fake.requests().back();
        std::vector<std::string> ours;
        for (const auto& n : got.header_names()) {
            // These fields are not among those upstream_headers is expected to build, so they are
            // skipped. Any other unexpected field stays in the list and fails the comparison.
            if (n == "host" || n == "user-agent" || n == "accept" || n == "content-length") continue;
            ours.push_back(n);
        }
        EXPECT_EQ(ours, c.want) << c.path;
        // Compared as an optional, so that a header which arrived empty passes and one lost on the
        // way fails.
        EXPECT_EQ(got.header("x-empty"), std::optional<std::string>("")) << c.path;
        EXPECT_EQ(got.header("x-team").value_or(""), "blue") << c.path;
        EXPECT_EQ(got.body, body) << c.path;
        const char* want_key = c.auth == Auth::none ? "" : "key-1";
        // The fake reports the bare key whichever header carried it, so x-api-key and bearer rows
        // share one expected value. An empty string means that no key came.
        EXPECT_EQ(got.key, want_key) << c.path;
    }
}
