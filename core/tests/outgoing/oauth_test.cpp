/*
 * Checks how signed-in accounts are stored, read back, handed out for requests and turned into
 * headers and URLs. Storage tests put raw JSON in an in-memory store, or let save_all write it,
 * under "oauth:" plus the provider id, and compare it with what load_all returns. Access tests
 * save two accounts, fix the clock and run the coroutine to its end, so the seconds left on a
 * token are exact. The clock is shared by the whole process, so a test that replaces it must put
 * it back. Helpers that compare tokens report a mismatch without printing the secret values.
 */
#include "korv/outgoing/oauth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "korv/base/json.hpp"
#include "korv_test/memory_secret_store.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

namespace asio = boost::asio;
using korv::OAuth;
using korv::oauth::Tokens;
using korv_test::SameSecret;

// Compared word for word with the errors from access and from both sign-in starts, so any change
// to the wording must be made here too.
const std::string notice =
    "Sign-in with an account isn't part of this version of Korvane. Use an API key provider.";
const std::string not_signed_in = "Not signed in. Open Korvane \u203A Providers and sign in.";

// Sets every optional field. The initialisers are positional, so the order of the fields in Tokens
// matters: swapping two strings there would still compile.
Tokens full_account() {
    return Tokens{"at-1", "rt-1", "idt-1", "acct-1", "a@example.com", "plus", 1900000000,
                  "https://api.example.com"};
}

// The three {} leave email, plan and api_base absent, while id_token is an empty string. Saving
// keeps the two apart: absent becomes null, empty becomes "".
Tokens bare_account() { return Tokens{"at-2", "rt-2", "", "acct-2", {}, {}, 5, {}}; }

// Compares accounts without printing their tokens.
testing::AssertionResult SameAccounts(const char* a_expr, const char* b_expr,
                                      const std::vector<Tokens>& a, const std::vector<Tokens>& b) {
    // With equal sizes the failure text shows two equal counts and not which field differs, so
    // callers in a loop add the row name with SCOPED_TRACE.
    if (a == b) return testing::AssertionSuccess();
    return testing::AssertionFailure() << a_expr << " (" << a.size() << " accounts) differs from "
                                       << b_expr << " (" << b.size() << " accounts)";
}

// GoogleTest builds a new fixture for each test, so every test starts with its own store scope and
// leaves the clock reset.
class OAuthTest : public testing::Test {
protected:
    // An empty function brings the system clock back. Doing it in the destructor covers tests that
    // a failed ASSERT ends early.
    ~OAuthTest() override { korv::oauth::set_clock({}); }

    // Must stay above store, which is initialised from it; members are built in the order they are
    // declared.
    korv_test::MemorySecretStoreScope scope;
    korv_test::MemorySecretStore& store = scope.store();
};

// An empty expected list stands both for a valid empty array and for rejected text, because
// load_all returns the same result for the two.
struct LoadRow {
    const char* name;
    std::string stored;
    std::vector<Tokens> expected;
};

TEST_F(OAuthTest, LoadAllReadsBothFormsAndRejectsBadRecords) {
    const std::string a1 =
        R"({"access_token":"at-1","refresh_token":"rt-1","id_token":"idt-1","account_id":"acct-1",)"
        R"("email":"a@example.com","plan":"plus","expires_at":1900000000,"api_base":"https://api.example.com"})";
    // Leaves out id_token, email, plan and api_base, yet has to load as bare_account(): a missing
    // id_token reads as empty and the other three as absent.
    const std::string a2 =
        R"({"access_token":"at-2","refresh_token":"rt-2","account_id":"acct-2","expires_at":5})";
    // Adds fields after the three required strings. The caller supplies expires_at, without which
    // the record is rejected, and no leading comma.
    auto with = [](std::string fields) {
        return R"({"access_token":"at-2","refresh_token":"rt-2","account_id":"acct-2",)" + fields + "}";
    };
    // Stays an unchanged copy, since unknown keys must leave no trace in the loaded account. The
    // same goes for nulls: a null optional equals a missing one.
    Tokens extra = bare_account();
    Tokens nulls = bare_account();
    Tokens big = bare_account();
    // This is 2^64 - 1, the top of the unsigned 64-bit range. Reading the number through a signed
    // integer or a double would not give it back exactly.
    big.expires_at = 18446744073709551615u;
    Tokens empty_email = bare_account();
    empty_email.email = "";

    const LoadRow rows[] = {
        {"array of two in stored order", "[" + a1 + "," + a2 + "]", {full_account(), bare_account()}},
        {"one object is one account", a1, {full_account()}},
        {"JSON white space around the value", " \n[" + a2 + "]\t", {bare_account()}},
        {"empty array", "[]", {}},
        {"blank text", " \u00A0\n", {}},
        {"leading non-breaking space is not JSON white space", "\u00A0[" + a2 + "]", {}},
        {"one entry without expires_at hides all",
         "[" + a1 + R"(,{"access_token":"x","refresh_token":"y","account_id":"z"}])", {}},
        {"unknown key ignored, id_token missing gives empty", with(R"("expires_at":5,"team":[1,{"a":2}])"),
         {extra}},
        {"optionals null", with(R"("expires_at":5,"email":null,"plan":null,"api_base":null)"), {nulls}},
        {"email present but empty", with(R"("expires_at":5,"email":"")"), {empty_email}},
        {"largest expires_at", with(R"("expires_at":18446744073709551615)"), {big}},
        {"known key given twice", with(R"("expires_at":5,"expires_at":6)"), {}},
        {"known key given twice in an array entry",
         "[" + a1 + "," + with(R"("expires_at":5,"email":"a","email":"b")") + "]", {}},
        {"unknown key given twice is fine", with(R"("expires_at":5,"x":1,"x":2)"), {extra}},
        {"known key twice inside an unknown value is fine",
         with(R"("expires_at":5,"x":{"email":1,"email":2})"), {extra}},
        {"missing access_token", R"({"refresh_token":"r","account_id":"a","expires_at":5})", {}},
        {"access_token null", with(R"("expires_at":5,"access_token":null)"), {}},
        {"id_token null", with(R"("expires_at":5,"id_token":null)"), {}},
        {"email a number", with(R"("expires_at":5,"email":7)"), {}},
        {"negative expires_at", with(R"("expires_at":-1)"), {}},
        {"fractional expires_at", with(R"("expires_at":5.5)"), {}},
        {"expires_at with exponent", with(R"("expires_at":1e3)"), {}},
        {"expires_at a string", with(R"("expires_at":"5")"), {}},
        {"expires_at null", with(R"("expires_at":null)"), {}},
        {"array entry not an object", "[" + a1 + ",1]", {}},
        {"JSON string", "\"at-1\"", {}},
        {"not JSON", "at-1", {}},
        {"trailing text", "[" + a2 + "] x", {}},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the item left by the previous row, so the rows can share one store.
        store.put("oauth:prov1", row.stored);
        EXPECT_PRED_FORMAT2(SameAccounts, korv::oauth::load_all("prov1"), row.expected);
    }
}

TEST_F(OAuthTest, LoadAllWithoutItemOrWithBadBytesIsEmpty) {
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());
    // The byte 0xFF can't occur in UTF-8, so this text is not valid JSON although its brackets
    // match.
    store.put("oauth:prov1", "[\xff]");
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());
    // The API-key item of the same provider is a different item.
    store.put("oauth:prov1", "");
    store.put("prov1", "[]");
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());
}

TEST_F(OAuthTest, SaveAllWritesEveryKeyInOrderAndReadsBack) {
    const std::vector<Tokens> accounts = {full_account(), bare_account()};
    ASSERT_TRUE(korv::oauth::save_all("prov1", accounts).ok());
    // Compared as exact text, so key order, the lack of spaces and the explicit nulls are all part
    // of the stored format.
    const std::string expected =
        R"([{"access_token":"at-1","refresh_token":"rt-1","id_token":"idt-1","account_id":"acct-1",)"
        R"("email":"a@example.com","plan":"plus","expires_at":1900000000,"api_base":"https://api.example.com"},)"
        R"({"access_token":"at-2","refresh_token":"rt-2","id_token":"","account_id":"acct-2",)"
        R"("email":null,"plan":null,"expires_at":5,"api_base":null}])";
    EXPECT_PRED_FORMAT2(SameSecret, store.raw("oauth:prov1"), std::optional<std::string>(expected));
    // The plain provider id is the key of the API-key item, which saving accounts must leave
    // alone.
    EXPECT_FALSE(store.raw("prov1").has_value());
    EXPECT_PRED_FORMAT2(SameAccounts, korv::oauth::load_all("prov1"), accounts);
}

TEST_F(OAuthTest, SaveAllOfNothingDeletesTheItem) {
    ASSERT_TRUE(korv::oauth::save_all("prov1", {full_account()}).ok());
    EXPECT_TRUE(korv::oauth::save_all("prov1", {}).ok());
    EXPECT_FALSE(store.raw("oauth:prov1").has_value());
    // Deleting an item that was never there counts as success, so callers needn't check for it
    // first.
    EXPECT_TRUE(korv::oauth::save_all("never-stored", {}).ok());
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(OAuthTest, RefusedSaveGivesTheSentenceAndKeepsTheOldItem) {
    ASSERT_TRUE(korv::oauth::save_all("prov1", {full_account()}).ok());
    store.refuse_writes("error code 3");
    korv::Status s = korv::oauth::save_all("prov1", {bare_account()});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Couldn't save the sign-in in the Keychain: error code 3");
    // Reads still work while writes are refused, which shows that the failed save neither removed
    // nor replaced the first account.
    EXPECT_PRED_FORMAT2(SameAccounts, korv::oauth::load_all("prov1"), {full_account()});
}

TEST_F(OAuthTest, RemoveDeletesOnlyTheAccountItem) {
    store.put("prov1", R"(["sk-1"])");
    ASSERT_TRUE(korv::oauth::save_all("prov1", {full_account()}).ok());
    korv::oauth::remove("prov1");
    // The second call finds nothing to delete and has to be harmless.
    korv::oauth::remove("prov1");
    EXPECT_FALSE(store.raw("oauth:prov1").has_value());
    EXPECT_TRUE(store.raw("prov1").has_value());
}

TEST(OAuthLabel, EmailWhenPresentElseAccountId) {
    Tokens t = bare_account();
    EXPECT_EQ(t.label(), "acct-2");
    // Presence decides, not content: an empty email is still used as the label, and only an absent
    // one falls back to the account id.
    t.email = "";
    EXPECT_EQ(t.label(), "");
    t.email = "me@example.com";
    EXPECT_EQ(t.label(), "me@example.com");
}

TEST(OAuthNow, ReadsTheSystemClockUnlessReplaced) {
    auto secs = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Brackets the call: with whole seconds, before = 100 allows n to be 100, or 101 if a second
    // ticks over, but never more than the reading taken afterwards.
    std::uint64_t before = secs();
    std::uint64_t n = korv::oauth::now();
    EXPECT_LE(before, n);
    EXPECT_LE(n, secs());
    korv::oauth::set_clock([] { return std::uint64_t{42}; });
    EXPECT_EQ(korv::oauth::now(), 42u);
    // This test has no fixture to reset the clock, so it does so itself. The last check would fail
    // if 42 were still in force.
    korv::oauth::set_clock({});
    EXPECT_GE(korv::oauth::now(), before);
}

// Runs the access coroutine to its end on the calling thread, so tests can treat it as an ordinary
// function.
korv::Result<Tokens> run_access(const std::string& provider, std::size_t index, OAuth type,
                                bool force) {
    asio::io_context io;
    // Stays empty if the coroutine ends by an exception, because asio::detached drops it; the
    // check after run() then turns that into an error result.
    std::optional<korv::Result<Tokens>> out;
    // The captures are references to locals and parameters, which is sound because io.run()
    // returns before any of them goes away.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        out.emplace(co_await korv::oauth::access(nullptr, provider, index, type, force));
    }, asio::detached);
    io.run();
    if (!out) return korv::fail("access did not finish");
    return std::move(*out);
}

struct AccessRow {
    const char* name;
    std::uint64_t expires_in;  // seconds after now; 0 means expires_at 0
    // Position in the saved list of two accounts, counted from 0, so 2 is the first index out of
    // range.
    std::size_t index;
    OAuth type;
    bool force;
    std::optional<std::string> error;  // nothing: the account comes back
};

TEST_F(OAuthTest, AccessHandsOutTokensWithMoreThan120SecondsLeft) {
    const std::uint64_t t0 = 1800000000;
    korv::oauth::set_clock([t0] { return t0; });
    // The limit is strict: an expiry of t0 + 121 is handed out, t0 + 120 is not. Forcing gives the
    // notice however long the token has left. The index is checked before that, since index 2 with
    // force still answers "not signed in".
    const AccessRow rows[] = {
        {"121 seconds left", 121, 0, OAuth::chat_gpt, false, std::nullopt},
        {"121 seconds left, Copilot", 121, 0, OAuth::copilot, false, std::nullopt},
        {"an hour left, second account", 3600, 1, OAuth::chat_gpt, false, std::nullopt},
        {"120 seconds left", 120, 0, OAuth::chat_gpt, false, notice},
        {"120 seconds left, Copilot", 120, 0, OAuth::copilot, false, notice},
        {"expired", 1, 0, OAuth::copilot, false, notice},
        {"expires_at 0", 0, 0, OAuth::chat_gpt, false, notice},
        {"forced while valid for an hour", 3600, 0, OAuth::chat_gpt, true, notice},
        {"forced Copilot", 3600, 0, OAuth::copilot, true, notice},
        {"index equal to the count", 3600, 2, OAuth::chat_gpt, false, not_signed_in},
        {"index equal to the count, forced", 3600, 2, OAuth::copilot, true, not_signed_in},
    };
    for (const AccessRow& row : rows) {
        SCOPED_TRACE(row.name);
        Tokens first = full_account();
        Tokens second = bare_account();
        // Zero is stored as it is and not as t0 + 0, so that row tests expires_at 0 itself. Only
        // the chosen account gets this expiry, so returning the other one would fail the
        // comparison.
        std::uint64_t at = row.expires_in == 0 ? 0 : t0 + row.expires_in;
        (row.index == 1 ? second : first).expires_at = at;
        ASSERT_TRUE(korv::oauth::save_all("prov1", {first, second}).ok());
        const std::optional<std::string> before = store.raw("oauth:prov1");

        korv::Result<Tokens> r = run_access("prov1", row.index, row.type, row.force);
        if (row.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *row.error);
        } else {
            ASSERT_TRUE(r.ok());
            // EXPECT_TRUE on a plain comparison keeps the tokens out of the failure output, which
            // EXPECT_EQ might print.
            EXPECT_TRUE(*r == (row.index == 1 ? second : first));
        }
        // Access never changes what is stored.
        EXPECT_PRED_FORMAT2(SameSecret, store.raw("oauth:prov1"), before);
    }
}

TEST_F(OAuthTest, AccessWithoutAccountsIsNotSignedIn) {
    korv::Result<Tokens> r = run_access("prov1", 0, OAuth::chat_gpt, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), not_signed_in);
    // One bad entry hides every account.
    store.put("oauth:prov1",
              R"([{"access_token":"a","refresh_token":"r","account_id":"i","expires_at":4000000000},)"
              R"({"access_token":"a","refresh_token":"r","account_id":"i"}])");
    // The first entry would be valid on its own, with an expiry far ahead of the system clock this
    // test uses. The second lacks expires_at, so load_all drops both and index 0 finds nothing.
    r = run_access("prov1", 0, OAuth::chat_gpt, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), not_signed_in);
}

TEST(OAuthSignIn, BothStartsAnswerTheNoticeAndTouchNothing) {
    korv_test::MemorySecretStoreScope scope;
    // Repeats the calls to show that the answer doesn't depend on earlier attempts.
    for (int i = 0; i < 3; ++i) {
        auto login = korv::oauth::Login::begin();
        auto copilot = korv::oauth::CopilotLogin::begin();
        ASSERT_FALSE(login.ok());
        ASSERT_FALSE(copilot.ok());
        EXPECT_EQ(login.error(), notice);
        EXPECT_EQ(copilot.error(), notice);
    }
    EXPECT_EQ(korv::oauth::sign_in_notice, notice);
    EXPECT_EQ(scope.store().size(), 0u);
    // Counts reads as well as items: a refused sign-in must not even look into the store.
    EXPECT_EQ(scope.store().reads(), 0);
}

TEST(OAuthHeaders, ChatGptSendsSevenPairsInOrder) {
    Tokens t = full_account();
    // An empty account id must still send its header with an empty value, so the count stays at
    // seven.
    t.account_id = "";
    const std::vector<korv::Header> h = korv::oauth::request_headers(OAuth::chat_gpt, t);
    ASSERT_EQ(h.size(), 7u);
    const std::pair<const char*, std::string> expected[] = {
        {"authorization", "Bearer at-1"},
        {"chatgpt-account-id", ""},
        {"originator", "codex_cli_rs"},
        {"user-agent", "codex_cli_rs/0.177.0 (Korvane)"},
        {"version", "0.177.0"},
        {"session_id", ""},  // checked below: fresh each call
        {"accept", "text/event-stream"},
    };
    // Index 0 holds the bearer token and goes through SameSecret so it isn't printed; index 5
    // changes with every call, so only its form is checked, after the loop.
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h[i].name, expected[i].first);
        if (i == 0) {
            EXPECT_PRED_FORMAT2(SameSecret, h[i].value, expected[i].second);
        } else if (i != 5) {
            EXPECT_EQ(h[i].value, expected[i].second);
        }
    }
    // 48 lowercase hex digits, which is 24 bytes.
    EXPECT_EQ(h[5].value.size(), 48u);
    EXPECT_EQ(h[5].value.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OAuthHeaders, ChatGptCallsDifferOnlyInSessionId) {
    const Tokens t = full_account();
    std::vector<korv::Header> a = korv::oauth::chatgpt_headers(t);
    std::vector<korv::Header> b = korv::oauth::chatgpt_headers(t);
    ASSERT_EQ(a.size(), 7u);
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(a[1].value, "acct-1");
    EXPECT_NE(a[5].value, b[5].value);
    // Making the session ids equal lets one comparison of the whole lists prove that nothing else
    // differs.
    a[5].value = b[5].value;
    EXPECT_TRUE(a == b);
}

TEST(OAuthHeaders, CopilotSendsSevenPairsInOrderWithEmptyValues) {
    const std::vector<korv::Header> h = korv::oauth::request_headers(OAuth::copilot, full_account());
    const std::vector<korv::Header> expected = {
        {"authorization", "Bearer at-1"},
        {"editor-version", ""},
        {"editor-plugin-version", ""},
        {"copilot-integration-id", ""},
        {"user-agent", "Korvane"},
        {"openai-intent", "conversation-panel"},
        {"x-initiator", "user"},
    };
    // Has to stop the test on a mismatch, because the loop indexes both lists by the size of h.
    ASSERT_EQ(h.size(), expected.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h[i].name, expected[i].name);
        EXPECT_PRED_FORMAT2(SameSecret, h[i].value, expected[i].value);
    }
}

// Builds a provider whose own address differs from every api_base in the table, so a URL shows
// which of the two it came from.
korv::Provider provider(korv::Kind kind, std::optional<OAuth> oauth) {
    korv::Provider p;
    p.id = "acc";
    p.name = "Account";
    p.kind = kind;
    p.base_url = "https://provider.example.com/v1";
    p.auth = korv::Auth::none;
    p.oauth = oauth;
    return p;
}

// Empty can stand for the provider's own address because no row expects an empty URL: even an
// empty api_base yields a bare path such as "/models".
struct UrlRow {
    const char* name;
    korv::Provider provider;
    std::optional<std::string> api_base;
    std::string chat;    // empty: the provider's own address
    std::string models;  // empty: the provider's own address
};

TEST(OAuthUrls, CopilotApiBaseElseTheProvidersAddress) {
    using korv::Kind;
    const UrlRow rows[] = {
        {"Copilot anthropic, base ending in //, /v1 kept", provider(Kind::anthropic, OAuth::copilot),
         "https://api.copilot.example/v1//", "https://api.copilot.example/v1/v1/messages",
         "https://api.copilot.example/v1/models"},
        {"Copilot open_ai", provider(Kind::open_ai, OAuth::copilot), "https://api.copilot.example",
         "https://api.copilot.example/chat/completions", "https://api.copilot.example/models"},
        {"Copilot responses: no client_version query", provider(Kind::responses, OAuth::copilot),
         "https://api.copilot.example/", "https://api.copilot.example/responses",
         "https://api.copilot.example/models"},
        {"Copilot with empty api_base: bare paths", provider(Kind::open_ai, OAuth::copilot), "",
         "/chat/completions", "/models"},
        {"Copilot base of slashes only", provider(Kind::responses, OAuth::copilot), "///",
         "/responses", "/models"},
        {"Copilot base white space kept", provider(Kind::open_ai, OAuth::copilot), " https://a.example/ ",
         " https://a.example/ /chat/completions", " https://a.example/ /models"},
        {"Copilot without api_base", provider(Kind::open_ai, OAuth::copilot), std::nullopt, "", ""},
        {"ChatGPT ignores api_base", provider(Kind::responses, OAuth::chat_gpt),
         "https://ignored.example", "", ""},
        {"ChatGPT without api_base", provider(Kind::responses, OAuth::chat_gpt), std::nullopt, "", ""},
        {"API-key provider ignores api_base", provider(Kind::anthropic, std::nullopt),
         "https://ignored.example", "", ""},
    };
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.name);
        Tokens t = full_account();
        t.api_base = row.api_base;
        EXPECT_EQ(korv::oauth::chat_url(row.provider, t),
                  row.chat.empty() ? row.provider.chat_url() : row.chat);
        EXPECT_EQ(korv::oauth::models_url(row.provider, t),
                  row.models.empty() ? row.provider.models_url() : row.models);
    }
}

}  // namespace
