// The dispatcher against the scripted fake provider: key and account
// rotation, the answers and activity entries of every failure, and what
// reaches the provider in each wire format.

#include "korv/gateway/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv/outgoing/oauth.hpp"
#include "korv/base/text.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/memory_secret_store.hpp"

namespace asio = boost::asio;
namespace json = korv::json;
using korv::Auth;
using korv::Kind;
using korv::OAuth;
using korv_test::FakeProvider;
using korv_test::Reply;

namespace {

// The fixed time that AccountHarness gives the OAuth clock. Expiry times are written relative to
// it, so results don't depend on when the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;
// Taken from the code under test, so the expected messages follow its wording.
const std::string kNotice(korv::oauth::sign_in_notice);

// What a dispatch gave, read to the end.
struct Outcome {
    // True when dispatch handed back a provider's reply, false when it answered by itself. The
    // note, the kind and the streamed flag are filled only when this is true; otherwise they keep
    // their defaults.
    bool served = false;
    unsigned status = 0;
    std::string body;
    std::optional<std::string> retry_note;
    Kind kind = Kind::anthropic;
    bool call_streamed = false;

    // The "message" of an error answer.
    std::string message() const {
        // Gives a marker text instead of failing, so a wrong body shows up as a readable mismatch
        // in the caller's comparison.
        auto v = json::parse(body);
        if (!v) return "<not json>";
        auto m = json::pointer(*v, "/error/message");
        return m && m->is_string() ? std::string(m->as_string()) : "<no message>";
    }
    // Both a body that isn't JSON and a missing type give an empty string.
    std::string error_type() const {
        auto v = json::parse(body);
        auto t = v ? json::pointer(*v, "/error/type") : nullptr;
        return t && t->is_string() ? std::string(t->as_string()) : "";
    }
};

// The client's request, in Anthropic form. It asks for "acme", not the provider's "acme-large", so
// tests can see the name replaced, and its 10000 tokens lie above the 4096 cap that one test sets.
json::value messages_request(bool stream = false) {
    return json::parse(std::string(R"({"model":"acme","max_tokens":10000,"stream":)") +
                       (stream ? "true" : "false") +
                       R"(,"messages":[{"role":"user","content":"Hi"}]})")
        .value();
}

// One provider "Acme" (id prv001) at the fake, one route "Acme Large" to its
// model "acme-large", keys as given.
struct Harness {
    // Declared first, so it is already running when the constructor asks for its address and is
    // destroyed after the shared state.
    FakeProvider fake;
    korv::Config config;
    std::vector<std::string> keys;
    // Null until start() is called. run() calls it when a test has not, and then the rotation
    // starts at key 0.
    std::shared_ptr<korv::Shared> shared;

    explicit Harness(std::vector<std::string> k = {"k1", "k2"}, Kind kind = Kind::anthropic,
                     Auth auth = Auth::x_api_key)
        : keys(std::move(k)) {
        korv::Provider p;
        p.id = "prv001";
        p.name = "Acme";
        p.kind = kind;
        p.base_url = fake.base_url();
        p.auth = auth;
        config.providers.push_back(p);
        korv::Route r;
        r.id = "rte001";
        r.label = "Acme Large";
        r.provider = "prv001";
        r.model = "acme-large";
        r.tier = korv::Tier::sonnet;
        config.routes.push_back(r);
        config.token = "kv-test";
    }

    // Refers to the first element, so it must not be used after a test has cleared the list; the
    // same holds for route().
    korv::Provider& provider() { return config.providers[0]; }
    korv::Route& route() { return config.routes[0]; }

    // Builds the shared state from the configuration as it now stands.
    korv::Shared& start(std::uint64_t key_start = 0) {
        // The callback keeps its own copy, so later changes to keys don't reach the shared state.
        auto stored = keys;
        shared = korv::Shared::create(config, [stored](std::string_view) -> std::optional<std::vector<std::string>> {
            // No keys is reported as nothing stored rather than as an empty list. The callback
            // ignores the provider id, as there is only one provider.
            if (stored.empty()) return std::nullopt;
            return stored;
        });
        // Can be set only once the shared state exists. The value may lie beyond the number of
        // keys, which some tests use.
        shared->set_key_start("prv001", key_start);
        return *shared;
    }

    // Runs one dispatch to its end on the calling thread. The stream argument is separate from the
    // "stream" member of the request, so a test of streaming must set both.
    Outcome run(json::value request = messages_request(), bool stream = false,
                korv::HttpHeaders client_headers = {}) {
        if (!shared) start();
        Outcome out;
        asio::io_context ctx(1);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                // References to this function's locals are fine inside the coroutine, because
                // ctx.run() below returns only when it has finished.
                auto result = co_await korv::server::dispatch("acme", std::move(request), shared, client_headers,
                                                              stream);
                if (auto* ok = std::get_if<korv::server::Dispatched>(&result)) {
                    out.served = true;
                    out.status = ok->reply.status();
                    // The body is read here, while the reply and its io_context are still alive;
                    // only the plain text leaves the coroutine.
                    auto body = co_await ok->reply.read_all();
                    out.body = body ? *body : "<read failed>";
                    out.retry_note = ok->call.retry_note;
                    out.call_streamed = ok->call.streamed;
                    out.kind = ok->kind;
                } else {
                    // The gateway's own answer. Its only header must be the JSON content type,
                    // which is checked here for every test that goes through run().
                    auto& answer = std::get<korv::server::Response>(result);
                    out.status = answer.status;
                    out.body = answer.body;
                    EXPECT_EQ(answer.headers,
                              (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
                }
            },
            asio::detached);
        // Detached drops an exception from the coroutine, so a throw before any result shows up as
        // an unserved outcome with status 0.
        ctx.run();
        return out;
    }
};

// What one turn of a rotation table left: the answer, the keys the fake saw in
// order, where the next request starts, and the log (a failure is recorded
// here; a served reply is recorded by whoever reads it).
template <class Case>
void expect_rotation(Harness& h, const Outcome& out, const Case& c) {
    // The status, the order of keys and the next start are checked for success and failure alike.
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(h.fake.keys_seen(), c.seen);
    EXPECT_EQ(h.shared->key_start("prv001"), c.start_after);
    auto log = h.shared->recent();
    // A message in the row means that a failure is expected; without one the reply must have been
    // served, and its note is compared instead.
    if (c.message) {
        EXPECT_FALSE(out.served);
        EXPECT_EQ(out.message(), *c.message);
        // Fatal, because log[0] is read next. It only leaves this function, which is why callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error, c.message);
    } else {
        EXPECT_TRUE(out.served);
        EXPECT_EQ(out.retry_note, c.note);
        EXPECT_TRUE(log.empty());
    }
}

}  // namespace

// Each row scripts a reply per key and states which keys are tried, in what order, and where the
// next request begins. Refusals such as 401, 402, 403, 429 and a quota 400 move on to the next
// key; a 500 or a plain 400 ends the request at once.
TEST(Dispatch, KeyRotationTable) {
    const auto ok = Reply::json(200, korv_test::wire::anthropic_message("acme-large", "Hi"));
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        // Index of the first key to try, counted from 0, while notes count keys from 1.
        std::uint64_t start;
        std::vector<std::pair<std::string, Reply>> script;
        unsigned status;
        std::vector<std::string> seen;
        // In each row this is the index of the last key tried, whether it served or refused.
        std::uint64_t start_after;
        std::optional<std::string> note;     // on success
        std::optional<std::string> message;  // on failure
    };
    // In the row with start 4 and three keys, 4 mod 3 = 1, so k2 goes first, then k3, then k1, and
    // the next start is 0. Its note names the first refusal, the 429 on key 2, and not the later
    // 403. The "all 2 keys were tried" ending needs more than one key and a refusal on the last; a
    // 500 there doesn't get it.
    const std::vector<Case> cases = {
        {"429 then served", {"k1", "k2"}, 0, {{"k1", Reply::error(429, "Slow down.")}, {"k2", ok}}, 200,
         {"k1", "k2"}, 1, "key 2 of 2 after a 429 on key 1", std::nullopt},
        {"start index 4 of 3 keys", {"k1", "k2", "k3"}, 4,
         {{"k2", Reply::error(429, "a")}, {"k3", Reply::error(403, "b")}, {"k1", ok}}, 200, {"k2", "k3", "k1"}, 0,
         "key 1 of 3 after a 429 on key 2", std::nullopt},
        {"served at once, no note", {"k1", "k2"}, 1, {{"k2", ok}}, 200, {"k2"}, 1, std::nullopt, std::nullopt},
        {"402 rotates", {"k1", "k2"}, 0, {{"k1", Reply::error(402, "Pay.")}, {"k2", ok}}, 200, {"k1", "k2"}, 1,
         "key 2 of 2 after a 402 on key 1", std::nullopt},
        {"all keys refused", {"k1", "k2"}, 0,
         {{"k1", Reply::error(401, "Bad key one.")}, {"k2", Reply::error(401, "Bad key two.")}}, 401, {"k1", "k2"}, 1,
         std::nullopt, "Acme (acme-large): Bad key two. \u2014 all 2 keys were tried."},
        {"non-rotating status stops at once", {"k1", "k2", "k3"}, 0,
         {{"k1", Reply::error(429, "Slow.")}, {"k2", Reply::error(500, "Broken.")}}, 500, {"k1", "k2"}, 1,
         std::nullopt, "Acme (acme-large): Broken."},
        {"one key refused: body read, no ending", {"k1"}, 0, {{"k1", Reply::error(429, "Slow down.")}}, 429, {"k1"},
         0, std::nullopt, "Acme (acme-large): Slow down."},
        {"quota 400 rotates", {"k1", "k2"}, 0,
         {{"k1", Reply::error(400, std::string(korv_test::wire::kQuotaText))}, {"k2", ok}}, 200, {"k1", "k2"}, 1,
         "key 2 of 2 after a 400 on key 1", std::nullopt},
        {"quota 400 on the last key is final", {"k1", "k2"}, 1,
         {{"k2", Reply::error(400, "INSUFFICIENT BALANCE")}, {"k1", Reply::error(400, "INSUFFICIENT BALANCE")}},
         400, {"k2", "k1"}, 0, std::nullopt,
         "Acme (acme-large): INSUFFICIENT BALANCE \u2014 all 2 keys were tried."},
        {"plain 400 does not rotate", {"k1", "k2"}, 0, {{"k1", Reply::error(400, "Bad request.")}}, 400, {"k1"}, 0,
         std::nullopt, "Acme (acme-large): Bad request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake and shared state for each row, so no start index or log entry carries over.
        Harness h(c.keys);
        for (const auto& [key, reply] : c.script) h.fake.on_key(key, reply);
        h.start(c.start);
        Outcome out = h.run();
        ASSERT_NO_FATAL_FAILURE(expect_rotation(h, out, c));
        // Every attempt carries the whole request, the last one included.
        auto sent = h.fake.requests();
        // Fatal, since the checks below read sent[0].
        ASSERT_FALSE(sent.empty());
        // The provider must see its own model name, not the "acme" that the client asked for.
        EXPECT_NE(sent[0].body.find("\"model\":\"acme-large\""), std::string::npos) << sent[0].body;
        for (const auto& r : sent) EXPECT_EQ(r.body, sent[0].body);
        if (c.message) {
            auto log = h.shared->recent();  // its one entry, checked above
            // The entry names the route, the provider and both model names, but counts no input
            // tokens, as the provider served nothing.
            EXPECT_EQ(log[0].status, c.status);
            EXPECT_EQ(log[0].route_label, "Acme Large");
            EXPECT_EQ(log[0].provider_name, "Acme");
            EXPECT_EQ(log[0].upstream_model, "acme-large");
            EXPECT_EQ(log[0].requested_model, "acme");
            EXPECT_EQ(log[0].input_tokens, 0u);
        } else {
            // The reply must arrive with its text, in the provider's own format.
            EXPECT_EQ(out.kind, Kind::anthropic);
            EXPECT_NE(out.body.find("\"text\":\"Hi\""), std::string::npos);
        }
    }
}

// Nothing is scripted, so the fake streams its default text. The bytes must come through
// unchanged, and the call must be marked as streamed.
TEST(Dispatch, StreamedReplyIsHandedBackUnread) {
    Harness h({"k1"});
    h.start();
    Outcome out = h.run(messages_request(true), true);
    ASSERT_TRUE(out.served);
    EXPECT_TRUE(out.call_streamed);
    // The frames joined end to end, which is what reading the reply to its end yields.
    std::string want;
    for (const auto& f : korv_test::wire::anthropic_events("acme-large", "Hello from the fake.")) want += f;
    EXPECT_EQ(out.body, want);
    EXPECT_TRUE(h.fake.requests()[0].wants_stream());
}

// The gateway maps a 403 to the Anthropic error type for it. With a single key there is nothing to
// rotate to, so the status comes straight from the provider.
TEST(Dispatch, ErrorTypeFollowsTheProviderStatus) {
    Harness h({"k1"});
    h.fake.on_key("k1", Reply::error(403, "Forbidden region."));
    Outcome out = h.run();
    EXPECT_EQ(out.status, 403u);
    EXPECT_EQ(out.error_type(), "permission_error");
}

// Without keys there is nothing to rotate through: a 429, which would move on to another key, ends
// the request after one attempt.
TEST(Dispatch, KeylessProviderGetsExactlyOneAttempt) {
    Harness h({}, Kind::open_ai, Auth::none);
    h.fake.on_any(Reply::error(429, "Busy."));
    // A start index of 3 with no keys at all must neither fail nor lead to extra attempts.
    h.start(3);
    Outcome out = h.run();
    EXPECT_EQ(out.status, 429u);
    ASSERT_EQ(h.fake.request_count(), 1u);
    auto got = h.fake.requests()[0];
    // With Auth::none neither header may appear, not even with an empty value.
    EXPECT_FALSE(got.header("authorization"));
    EXPECT_FALSE(got.header("x-api-key"));
    // The ending about all keys having been tried is missing, as there were none.
    EXPECT_EQ(out.message(), "Acme (acme-large): Busy.");

    Harness served({}, Kind::open_ai, Auth::none);
    served.start(3);
    Outcome ok = served.run();
    EXPECT_TRUE(ok.served);
    // A served request puts the odd start index of 3 back to 0.
    EXPECT_EQ(served.shared->key_start("prv001"), 0u);
}

// A refused connection concerns the address and not the key, so the other two keys are not tried.
TEST(Dispatch, SendFailureAnswers502AtOnce) {
    Harness h({"k1", "k2", "k3"});
    // Replaces the fake's address with a port that refuses connections. This must happen before
    // start(), which builds the state from the configuration.
    h.provider().base_url = "http://127.0.0.1:" + std::to_string(korv_test::refused_port());
    h.start(0);
    Outcome out = h.run();
    EXPECT_EQ(out.status, 502u);
    EXPECT_EQ(out.error_type(), "api_error");
    EXPECT_EQ(out.message(), "Korvane couldn't reach Acme: the connection was refused or the address is wrong");
    // Had the other keys been tried, the start would have moved to the last of them, index 2, as
    // in the rotation table.
    EXPECT_EQ(h.shared->key_start("prv001"), 0u);
    auto log = h.shared->recent();
    // The failure is recorded although no provider ever answered.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 502);
}

// Refusals that the gateway decides alone. Each row alters the harness, and the fake must then see
// no request at all.
TEST(Dispatch, AnswersBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        unsigned status;
        std::string message;
        // Only the rows with a switched-off model leave an activity entry; a missing route,
        // provider or key does not.
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"no routes", [](Harness& h) { h.config.routes.clear(); }, 404,
         "Korvane has no models yet. Open Korvane, add a provider and a model.", false},
        {"provider removed", [](Harness& h) { h.config.providers.clear(); }, 404,
         "Korvane: the provider for \"Acme Large\" was removed.", false},
        {"no key saved", [](Harness& h) { h.keys.clear(); }, 401, "Korvane: no API key saved for Acme.", false},
        {"model off",
         [](Harness& h) { h.provider().model_info["acme-large"].off = true; }, 400,
         "Acme: \"acme-large\" isn't included in your plan on any signed-in account. Pick another model in "
         "Korvane \u203a Models.",
         true},
        {"model off, signed-in provider",
         [](Harness& h) {
             // No account is saved here, yet the answer is 400 and not the 401 for a missing
             // sign-in, so the model check has to come first.
             h.provider().oauth = OAuth::chat_gpt;
             h.provider().model_info["acme-large"].off = true;
         },
         400,
         "Acme: \"acme-large\" isn't included in your plan on any signed-in account. Pick another model in "
         "Korvane \u203a Models.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Must run before start(), or the shared state would be built from the unchanged
        // configuration.
        c.setup(h);
        h.start();
        Outcome out = h.run();
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message(), c.message);
        EXPECT_EQ(h.fake.request_count(), 0u);
        EXPECT_EQ(h.shared->recent().size(), c.recorded ? 1u : 0u);
    }
}

// Calls upstream_target directly, with no fake or harness. The lower of the two caps wins, so 8000
// on the route and 4096 on the model give 4096. With only one set, that one holds, and with none
// there is no cap. A model marked no_reasoning turns thinking off even if the route wants it.
TEST(Dispatch, TargetCapsAndThinking) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> route_cap;
        std::optional<std::uint32_t> model_cap;
        bool route_thinking;
        bool no_reasoning;
        std::optional<std::uint32_t> cap;
        bool thinking;
    };
    const Case cases[] = {
        {"smaller of both", 8000, 4096, true, false, 4096, true},
        {"route alone", 8000, std::nullopt, true, false, 8000, true},
        {"model alone", std::nullopt, 2048, true, false, 2048, true},
        {"neither", std::nullopt, std::nullopt, false, false, std::nullopt, false},
        {"no reasoning wins", std::nullopt, std::nullopt, true, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        korv::Route r;
        r.model = "m";
        r.max_output = c.route_cap;
        r.thinking = c.route_thinking;
        korv::Provider p;
        // The entry is made only when the row needs it, so "route alone" and "neither" also cover
        // a model with no information stored.
        if (c.model_cap || c.no_reasoning) {
            p.model_info["m"].max_output = c.model_cap;
            p.model_info["m"].no_reasoning = c.no_reasoning;
        }
        auto t = korv::server::upstream_target(r, p);
        EXPECT_EQ(t.model, "m") << c.name;
        EXPECT_EQ(t.max_output, c.cap) << c.name;
        EXPECT_EQ(t.thinking, c.thinking) << c.name;
    }
}

// Each wire format: the address, the headers and the converted body as the
// provider receives them.
TEST(Dispatch, SendsEachWireFormatByteExact) {
    struct Case {
        const char* name;
        Kind provider_kind;
        // Left empty, the provider's kind decides the format. In the second row
        // "/chat/completions" overrides an Anthropic provider.
        std::vector<std::string> endpoints;  // of the model, steering the format
        Kind sent;
        const char* path;
        // Names in the order they must arrive. The two anthropic- headers from the client are
        // passed on only in the Anthropic format.
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {"anthropic", Kind::anthropic, {}, Kind::anthropic, "/v1/messages",
         {"content-type", "x-api-key", "anthropic-version", "anthropic-beta", "x-team"}},
        {"chat completions by endpoint", Kind::anthropic, {"/chat/completions"}, Kind::open_ai, "/chat/completions",
         {"content-type", "x-api-key", "x-team"}},
        {"responses", Kind::responses, {}, Kind::responses, "/responses", {"content-type", "x-api-key", "x-team"}},
    };
    auto request = messages_request();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({"k1"}, c.provider_kind);
        h.provider().headers = {{"X-Team", "blue"}};
        // Below the 10000 tokens requested, so the cap has something to change in the body.
        h.route().max_output = 4096;
        // Touching model_info creates an entry, so this is done only for the row that needs one.
        if (!c.endpoints.empty()) h.provider().model_info["acme-large"].endpoints = c.endpoints;
        h.start();
        korv::HttpHeaders client{{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "b-1"}};
        Outcome out = h.run(request, false, client);
        EXPECT_TRUE(out.served);
        EXPECT_EQ(out.kind, c.sent);
        ASSERT_EQ(h.fake.request_count(), 1u);
        auto got = h.fake.requests()[0];
        EXPECT_EQ(got.path, c.path);
        std::vector<std::string> ours;
        for (const auto& n : got.header_names()) {
            // Leaves out the headers that belong to the HTTP exchange itself, so the comparison
            // covers just what the dispatcher adds.
            if (n == "host" || n == "user-agent" || n == "accept" || n == "content-length") continue;
            ours.push_back(n);
        }
        // Comparing the vectors checks the order as well as the set of names.
        EXPECT_EQ(ours, c.headers);
        // Must match what the harness configures: the provider's model name, the cap of 4096 set
        // above, and thinking, which the route leaves at its default.
        korv::UpstreamTarget target{"acme-large", 4096, true};
        json::value want;
        // The expected body comes from the converters themselves. This test thus shows that the
        // right converter got the right target, not that the conversion is correct.
        switch (c.sent) {
            case Kind::anthropic: want = korv::translate::request_for_anthropic(request, target); break;
            case Kind::open_ai: want = korv::translate::request_to_openai(request, target); break;
            case Kind::responses: want = korv::responses::request_from_anthropic(request, target); break;
        }
        EXPECT_EQ(got.body, json::compact(want));
    }
}

namespace {

// A signed-in account. Its access token "tok-" plus the id is what the fake sees as the key, so
// scripts and seen lists use names such as "tok-acc1". By default it expires an hour after the
// fixed clock, which is far enough off to need no renewal.
korv::oauth::Tokens account(std::string id, std::optional<std::string> email = std::nullopt,
                            std::uint64_t expires = kNow + 3600) {
    korv::oauth::Tokens t;
    // Both tokens are built from the id before the next line moves it away.
    t.access_token = "tok-" + id;
    t.refresh_token = "r-" + id;
    t.account_id = std::move(id);
    t.email = std::move(email);
    t.expires_at = expires;
    return t;
}

// A harness whose provider signs in with accounts rather than keys. Accounts must be saved before
// a dispatch looks for them, so the constructor does that, while start() is left to the test.
struct AccountHarness : Harness {
    // Constructed after the base but before the constructor's body, so save_all already finds it
    // in place.
    korv_test::MemorySecretStoreScope store;

    AccountHarness(OAuth type, std::vector<korv::oauth::Tokens> accounts, Kind kind = Kind::open_ai)
        : Harness({}, kind, Auth::none) {
        provider().oauth = type;
        // The clock is global to the process, which is why the destructor has to reset it.
        korv::oauth::set_clock([] { return kNow; });
        // With no accounts nothing is written, so the store looks as it does before the first
        // sign-in.
        if (!accounts.empty()) {
            EXPECT_TRUE(korv::oauth::save_all("prv001", accounts).ok());
        }
    }
    // Without this, later tests in the same process would go on with the fixed time.
    ~AccountHarness() { korv::oauth::set_clock({}); }
};

}  // namespace

// The counterpart of the key table for signed-in accounts, with the same checks through
// expect_rotation. Accounts add two things: a token close to its expiry is renewed before use, and
// a 401 leads to a renewal attempt.
TEST(Dispatch, AccountRotationTable) {
    // A Chat Completions reply, because AccountHarness makes an open_ai provider by default.
    const auto ok = Reply::json(200, korv_test::wire::chat_completion("acme-large", "Hi"));
    // The shared ending of both Copilot messages; only the words before it differ between one
    // account and several.
    const std::string copilot_tail =
        ". Free Copilot plans include only the no-credit models (such as gpt-4.1 and gpt-4o); the others need a "
        "paid plan or AI credits, or are kept for GitHub's own apps.";
    struct Case {
        const char* name;
        OAuth type;
        std::vector<korv::oauth::Tokens> accounts;
        std::vector<std::pair<std::string, Reply>> script;
        unsigned status;
        std::vector<std::string> seen;
        std::uint64_t start_after;
        std::optional<std::string> note;
        std::optional<std::string> message;
    };
    // Accounts expiring in 60 or 120 seconds need a renewal, which fails here, so nothing is sent
    // and the answer is 401. A note names an account by its e-mail or else by its id, with its
    // place counted from 1: "acc2 (2 of 2)". Copilot's model_not_supported moves on to the next
    // account, and the final message depends on how many accounts there are.
    const std::vector<Case> cases = {
        {"no accounts", OAuth::chat_gpt, {}, {}, 401, {}, 0, std::nullopt,
         "Acme: not signed in. Open Korvane \u203a Providers and sign in."},
        {"both expiring: nothing sent", OAuth::chat_gpt,
         {account("acc1", std::nullopt, kNow + 60), account("acc2", std::nullopt, kNow + 120)}, {}, 401, {}, 0,
         std::nullopt, "Acme: " + kNotice},
        {"401 forces a renewal that fails", OAuth::chat_gpt, {account("acc1")},
         {{"tok-acc1", Reply::error(401, "Token revoked.")}}, 401, {"tok-acc1"}, 0, std::nullopt,
         "Acme: " + kNotice},
        {"429 then served", OAuth::chat_gpt, {account("acc1"), account("acc2")},
         {{"tok-acc1", Reply::error(429, "Slow.")}, {"tok-acc2", ok}}, 200, {"tok-acc1", "tok-acc2"}, 1,
         "acc2 (2 of 2) after a 429 on acc1", std::nullopt},
        {"label is the e-mail", OAuth::chat_gpt, {account("acc1", "a@x.example"), account("acc2", "b@x.example")},
         {{"tok-acc1", Reply::error(400, "quota exceeded")}, {"tok-acc2", ok}}, 200, {"tok-acc1", "tok-acc2"}, 1,
         "b@x.example (2 of 2) after a 400 on a@x.example", std::nullopt},
        {"copilot not on plan, one account", OAuth::copilot, {account("acc1")},
         {{"tok-acc1", Reply::error(400, "model_not_supported")}}, 400, {"tok-acc1"}, 0, std::nullopt,
         "Acme: Not on your plan. \"acme-large\" isn't served to your account" + copilot_tail},
        {"copilot not on plan, two accounts", OAuth::copilot, {account("acc1"), account("acc2")},
         {{"tok-acc1", Reply::error(400, "model_not_supported")}, {"tok-acc2", Reply::error(400, "model_not_supported")}},
         400, {"tok-acc1", "tok-acc2"}, 1, std::nullopt,
         "Acme: Not on your plan. \"acme-large\" isn't served to any of your signed-in accounts" + copilot_tail},
        {"500 stops at once", OAuth::chat_gpt, {account("acc1"), account("acc2"), account("acc3")},
         {{"tok-acc1", Reply::error(500, "Broken.")}}, 500, {"tok-acc1"}, 0, std::nullopt,
         "Acme (acme-large): Broken."},
        {"all accounts refused", OAuth::chat_gpt, {account("acc1"), account("acc2")},
         {{"tok-acc1", Reply::error(403, "No.")}, {"tok-acc2", Reply::error(403, "Nope.")}}, 403,
         {"tok-acc1", "tok-acc2"}, 1, std::nullopt, "Acme (acme-large): Nope. \u2014 all 2 accounts were tried."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountHarness h(c.type, c.accounts);
        // The key is the access token, so a reply is tied to one account.
        for (const auto& [key, reply] : c.script) h.fake.on_key(key, reply);
        h.start(0);
        Outcome out = h.run();
        ASSERT_NO_FATAL_FAILURE(expect_rotation(h, out, c));
    }
}

// The first token has 100 seconds left and its renewal fails, so the dispatch moves on without
// sending anything for it. The note then gives the account's number and the renewal's text in
// place of a label and a status.
TEST(Dispatch, ExpiringFirstAccountRotatesWithItsRenewalText) {
    AccountHarness h(OAuth::chat_gpt, {account("acc1", std::nullopt, kNow + 100), account("acc2")});
    h.start(0);
    Outcome out = h.run();
    EXPECT_TRUE(out.served);
    EXPECT_EQ(out.retry_note, "acc2 (2 of 2) after account 1 (" + kNotice + ")");
    // Only the second account's token reaches the provider.
    EXPECT_EQ(h.fake.keys_seen(), (std::vector<std::string>{"tok-acc2"}));
    EXPECT_EQ(h.shared->key_start("prv001"), 1u);
}

// Checks names, values and order of the headers for a Copilot account. The User-Agent set on the
// provider is there to collide with the account's own.
TEST(Dispatch, AccountRequestHeaders) {
    AccountHarness h(OAuth::copilot, {account("acc1")}, Kind::anthropic);
    h.provider().headers = {{"X-Team", "blue"}, {"User-Agent", "mine"}};
    h.start();
    // This client header is absent from the expected list, so a Copilot account does not pass it
    // on.
    korv::HttpHeaders client{{"anthropic-beta", "b-1"}};
    Outcome out = h.run(messages_request(), false, client);
    EXPECT_TRUE(out.served);
    ASSERT_EQ(h.fake.request_count(), 1u);
    auto got = h.fake.requests()[0];
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [n, v] : got.headers) {
        // Header names don't depend on case, so they are lowered before comparing; the values stay
        // as sent.
        auto lower = korv::text::ascii_lower(n);
        // Unlike in the wire format test, user-agent is kept, since its replacement is part of
        // what is checked.
        if (lower == "host" || lower == "accept" || lower == "content-length") continue;
        ours.emplace_back(lower, v);
    }
    // The client sent no anthropic-version, so the value here is the gateway's default. The
    // account's headers follow the provider's, apart from the replaced user-agent.
    std::vector<std::pair<std::string, std::string>> want{
        {"content-type", "application/json"},
        {"anthropic-version", "2023-06-01"},
        {"x-team", "blue"},
        {"user-agent", "Korvane"},  // the account's replaces the provider's, in its place
        {"authorization", "Bearer tok-acc1"},
        {"editor-version", ""},
        {"editor-plugin-version", ""},
        {"copilot-integration-id", ""},
        {"openai-intent", "conversation-panel"},
        {"x-initiator", "user"},
    };
    EXPECT_EQ(ours, want);
}

// While another task holds the account lock, a dispatch waits for it without
// holding up the thread it runs on.
TEST(Dispatch, AccountLockIsAwaitedOffTheWorkerThread) {
    AccountHarness h(OAuth::chat_gpt, {account("acc1")});
    h.start();
    // Taken before the dispatch starts, so it is certain to find the lock held.
    ASSERT_TRUE(korv::oauth::REFRESH_LOCK.try_lock());
    // Both coroutines share this single thread. If the dispatch blocked it while waiting, the
    // timer could not run, the lock would stay held and the test would hang.
    asio::io_context ctx(1);
    std::optional<unsigned> status;
    int ticks = 0;
    // Starts at a value that fails the check below, so the test can't pass if the second coroutine
    // never gets that far.
    std::size_t sent_while_locked = 99;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto result = co_await korv::server::dispatch("acme", messages_request(), h.shared, {}, false);
            // Left empty when the gateway answers with an error of its own, which the check at the
            // end then catches.
            if (auto* ok = std::get_if<korv::server::Dispatched>(&result)) status = ok->reply.status();
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Ten waits of 10 ms keep the lock held for about 100 ms, time enough for the dispatch
            // to reach it.
            for (int i = 0; i < 10; ++i) {
                asio::steady_timer t(ctx, std::chrono::milliseconds(10));
                co_await t.async_wait(asio::use_awaitable);
                ++ticks;
            }
            // Counted before the unlock; afterwards the dispatch may go ahead and send its
            // request.
            sent_while_locked = h.fake.request_count();
            // Runs on the thread that took the lock, since ctx.run() is called from the test
            // itself.
            korv::oauth::REFRESH_LOCK.unlock();
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(sent_while_locked, 0u);
    // Fatal, because the next line reads the value. A status of 200 shows that the dispatch went
    // on once the lock was free.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 200u);
}
