// Testing one model straight at the scripted fake: each wire format, the
// key walk, the Responses stream, signed-in accounts and failure sentences.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <ostream>

#include "korv/convert/responses.hpp"
#include "models_fixture.hpp"

namespace {

using namespace models_test;
using korv::Auth;
using korv::Kind;
using korv::OAuth;
using korv::upstream::test_model;
using korv_test::FakeProvider;
using korv_test::Reply;
namespace json = korv::json;
namespace wire = korv_test::wire;
using Ids = std::vector<std::string>;

// Searched for in the Responses body only. The other two formats are compared with the prompt
// written out, so a change of wording must be made there as well.
const std::string kPrompt = "Reply with just: OK";

struct KindCase {
    const char* name;
    Kind kind;
    const char* path;
};

// GoogleTest finds this overload by its name and prints the case name in failures instead of the
// raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// All three paths start with /v1, but for different reasons: the fixture's base address for
// anthropic lacks /v1 and the format's path adds it, while for the other two the base address
// already ends in it.
const KindCase kind_cases[] = {
    {"anthropic", Kind::anthropic, "/v1/messages"},
    {"chat_completions", Kind::open_ai, "/v1/chat/completions"},
    {"responses", Kind::responses, "/v1/responses"},
};

class TestEachKind : public ModelsTest, public testing::WithParamInterface<KindCase> {};

TEST_P(TestEachKind, SendsTheTinyRequestAndShowsTheReply) {
    const KindCase& c = GetParam();
    // The reply is padded on purpose: "  OK\n" must come back as "OK", which shows that outer
    // white space is trimmed in each format.
    fake.on_any(FakeProvider::speaking("  OK\n"));
    auto reply = test_model(provider(c.kind), {"k1"}, "model-x", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");

    auto seen = fake.requests();
    // Must stop the test when it fails, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].key, "k1");
    json::value body = seen[0].json();
    EXPECT_EQ(json::str(body, "model"), "model-x");
    switch (c.kind) {
        case Kind::anthropic:
            // Compared as text, so the order of the fields is fixed too, along with the limit of
            // 32 tokens and streaming switched off.
            EXPECT_EQ(seen[0].body,
                      R"({"model":"model-x","max_tokens":32,"stream":false,"messages":)"
                      R"([{"role":"user","content":"Reply with just: OK"}]})");
            EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
            break;
        case Kind::open_ai:
            EXPECT_EQ(json::count(json::get(body, "max_tokens")), 32u);
            EXPECT_EQ(json::compact(*json::get(body, "messages")),
                      R"([{"role":"user","content":"Reply with just: OK"}])");
            // A null pointer means the field is absent, which is not the same as present with a
            // null value.
            EXPECT_EQ(json::get(body, "reasoning_effort"), nullptr);
            EXPECT_EQ(seen[0].header("anthropic-version"), std::nullopt);
            break;
        case Kind::responses:
            // No token limit goes to a Responses provider; thinking is off.
            EXPECT_EQ(json::get(body, "max_output_tokens"), nullptr);
            EXPECT_EQ(json::get(body, "reasoning"), nullptr);
            EXPECT_NE(seen[0].body.find(kPrompt), std::string::npos);
            break;
    }
}

// The suffix becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores. Names added to the table must keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, TestEachKind, testing::ValuesIn(kind_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelsTest, TestFollowsTheModelsOwnFormat) {
    korv::Provider p = provider(Kind::open_ai);
    // The provider as a whole speaks chat completions, but this model lists /responses as its
    // endpoint, and that choice wins for this model.
    p.model_info["gpt-r"].endpoints = {"/responses"};
    fake.on_path("/v1/responses", Reply::error(401, "Bad key."));
    // A second key is offered although it must stay unused: the same 401 makes the other formats
    // go on to the next key.
    auto reply = test_model(p, {"k1", "k2"}, "gpt-r", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Acme said 401: Bad key.");
    // One attempt only in the Responses format, whatever the status.
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/responses");
    EXPECT_EQ(seen[0].key, "k1");
}

// A 401 counts against the key, not the model, so the walk goes on and the first refusal leaves no
// trace in the result.
TEST_F(ModelsTest, TestTriesTheNextKeyAfterAKeyRefusal) {
    fake.on_key("k1", Reply::error(401, "Bad key."));
    fake.on_key("k2", FakeProvider::speaking("OK"));
    auto reply = test_model(provider(Kind::anthropic), {"k1", "k2"}, "m", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");
    EXPECT_EQ(fake.keys_seen(), (Ids{"k1", "k2"}));
}

// A 400 would be the same with any key. The walk ends at k1, and its message is reported instead
// of being hidden by later attempts.
TEST_F(ModelsTest, TestStopsAtARefusalThatIsNotAboutTheKey) {
    fake.on_key("k1", Reply::error(400, "max_tokens is too small."));
    auto reply = test_model(provider(Kind::open_ai), {"k1", "k2"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Acme said 400: max_tokens is too small.");
    EXPECT_EQ(fake.keys_seen(), Ids{"k1"});
}

// An empty key list still means one request, because a provider may need no key. The walk must not
// treat it as nothing to do.
TEST_F(ModelsTest, TestWithoutKeysMakesOneAttemptWithoutKey) {
    fake.on_any(Reply::error(429, "Slow down."));
    auto reply = test_model(provider(Kind::open_ai), {}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Acme said 429: Slow down.");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, "");
}

TEST_F(ModelsTest, TestReplyThatIsNotJson) {
    // The status is 200, so success depends on the body as well. The resulting sentence names
    // neither provider nor status.
    fake.on_any(Reply::text(200, "OK"));
    auto reply = test_model(provider(Kind::anthropic), {"k1"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "The reply wasn't JSON.");
}

TEST_F(ModelsTest, TestReplyWithThinkingAndTwoTexts) {
    // Thinking is not part of the shown reply, and the text blocks are joined with nothing between
    // them: "O" and "K" give "OK".
    fake.on_any(Reply::json(200, R"({"type":"message","role":"assistant","content":[
        {"type":"thinking","thinking":"easy"},{"type":"text","text":"O"},{"type":"text","text":"K"}]})"));
    auto reply = test_model(provider(Kind::anthropic), {"k1"}, "m", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");
}

TEST_F(ModelsTest, TestOfAnUnreachableProvider) {
    korv::Provider p = provider(Kind::open_ai);
    p.base_url = refused_base() + "/v1";
    auto reply = test_model(p, {"k1", "k2"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    // Here the full request address is shown, while the Responses format further down names the
    // provider instead. The two sentences come out differently for the same failure.
    EXPECT_EQ(reply.error(), "Couldn't reach " + p.base_url + "/chat/completions: " + kRefused);

    p.kind = Kind::responses;
    reply = test_model(p, {"k1"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Couldn't reach Acme: " + kRefused);

    // A password written into the address is never shown.
    p.kind = Kind::open_ai;
    std::string base = refused_base();
    p.base_url = "http://proxyuser:s3cret-pw@" + base.substr(7) + "/v1";
    reply = test_model(p, {"k1"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Couldn't reach " + base + "/v1/chat/completions: " + kRefused);
}

TEST_F(ModelsTest, TestTimesOut) {
    limits.test = 300ms;
    fake.on_key("k1", Reply::json(200, wire::anthropic_message("m", "OK")).after(3s));
    // k2 would be answered at once, so the test could succeed if the walk went on. It must not: a
    // timeout ends it at k1, which keeps the wait to one limit instead of one per key.
    fake.on_any(FakeProvider::speaking("OK"));
    auto reply = test_model(provider(Kind::anthropic), {"k1", "k2"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Couldn't reach " + fake.base_url() + "/v1/messages: " + kTimedOut);
    EXPECT_EQ(fake.keys_seen(), Ids{"k1"});
    fake.release();
}

// ---- Responses streams -----------------------------------------------------

std::string data(const json::value& event) { return "data: " + json::compact(event) + "\n\n"; }

// Returns a null value when the text doesn't parse, after recording the failure. An ASSERT can't
// be used here because it needs a function returning void.
json::value event(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::value();
}

TEST_F(ModelsTest, ResponsesLastEventWithoutLineEndIsNotRead) {
    // The first two events end with a blank line and the third has no line ending at all. An event
    // counts only once it is complete, so "K" is dropped and "O" is the whole reply.
    std::string body = data(event(R"({"type":"response.created","response":{"id":"r"}})")) +
                       data(event(R"({"type":"response.output_text.delta","delta":"O"})")) +
                       "data: " + json::compact(event(R"({"type":"response.output_text.delta","delta":"K"})"));
    fake.on_any(Reply::text(200, body, "text/event-stream"));
    auto reply = test_model(provider(Kind::responses), {"k1"}, "m", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "O");
}

TEST_F(ModelsTest, ResponsesFailedEventEndsTheTest) {
    json::value failed = event(
        R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"Model overloaded."}}})");
    // The converter is fed the same event directly to obtain the expected sentence, so this test
    // follows its wording instead of repeating it.
    korv::responses::FromResponses probe("m");
    auto expected = probe.push(failed);
    ASSERT_FALSE(expected.ok());

    // Labelled as plain JSON although the body is an event stream: the events have to be read
    // regardless of the content type.
    fake.on_any(Reply::text(200, data(event(R"({"type":"response.created","response":{}})")) + data(failed),
                            "application/json"));
    auto reply = test_model(provider(Kind::responses), {"k1"}, "m", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), expected.error());
    // Guards against both sides agreeing on a sentence that leaves out the provider's own message.
    EXPECT_NE(reply.error().find("Model overloaded."), std::string::npos);
}

TEST_F(ModelsTest, ResponsesWithoutEventsStillAnswered) {
    // A line starting with a colon is a comment in an event stream, so no event arrives. The 200
    // still proves that the model can be reached, and the test succeeds with a placeholder text.
    fake.on_any(Reply::text(200, ": keep-alive\n\n", "text/event-stream"));
    auto reply = test_model(provider(Kind::responses), {"k1"}, "m", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "(empty reply, but the model answered)");
}

// ---- Signed-in providers ---------------------------------------------------

TEST_F(ModelsTest, TestUsesTheActiveAccount) {
    // The first account points at an address that refuses connections, so picking the wrong one
    // fails instead of passing by luck.
    korv::Provider p = account_provider(
        OAuth::copilot, Kind::open_ai,
        {account("tok-a", refused_base()), account("tok-b", fake.base_url() + "/api/")});
    p.active = 3;  // 3 % 2: the second account
    fake.on_any(FakeProvider::speaking("OK"));
    auto reply = test_model(p, {}, "gpt-4.1", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The account's own address replaces the provider's, so there is no /v1, and its trailing
    // slash doesn't lead to a double one: "/api/" plus the format's path gives
    // "/api/chat/completions".
    EXPECT_EQ(seen[0].path, "/api/chat/completions");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-b");
    EXPECT_EQ(seen[0].header("x-initiator"), "user");
    EXPECT_EQ(seen[0].header("user-agent"), "Korvane");
}

TEST_F(ModelsTest, TestOfASignedInProviderWithoutUsableTokens) {
    korv::oauth::Tokens old = account("tok-old");
    // One second after the epoch, long before the fixture's fixed clock of 1'800'000'000, so the
    // token has expired whatever the real time is.
    old.expires_at = 1;
    korv::Provider p = account_provider(OAuth::chat_gpt, Kind::responses, {old});
    auto reply = test_model(p, {}, "gpt-5", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), std::string(korv::oauth::sign_in_notice));
    // The notice must come before any model request is made, so the fake sees nothing.
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ModelsTest, AccountHeadersOnlyForSignedInProviders) {
    namespace asio = boost::asio;
    // Runs one coroutine to its end on a private io_context. The coroutine refers to p and out by
    // reference, which works because ioc.run() returns only when no work is left, while both are
    // still alive.
    auto run = [](korv::Provider p) {
        asio::io_context ioc;
        // Optional because the result exists only once the coroutine has finished. If it never
        // does, the check below reports it and the caller gets a plain failure to look at.
        std::optional<korv::Result<korv::upstream::AccountHeaders>> out;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                out.emplace(co_await korv::upstream::oauth_headers(korv::http_client(), p));
            },
            asio::detached);
        ioc.run();
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : korv::Result<korv::upstream::AccountHeaders>(korv::fail("none"));
    };
    auto plain = run(provider(Kind::open_ai));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "not a signed-in provider");

    korv::Provider p = account_provider(OAuth::chat_gpt, Kind::responses, {account("tok-a")});
    // accept is also set by the account, x-extra isn't. That shows both outcomes: accept keeps its
    // third place but changes its value, and x-extra stays as it was.
    p.headers = {{"x-extra", "1"}, {"accept", "application/json"}};
    auto signed_in = run(p);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    EXPECT_EQ(signed_in->tokens.access_token, "tok-a");
    std::vector<std::string> names;
    for (const auto& [name, value] : signed_in->headers) names.push_back(name);
    // The account's headers replace the provider's in place and follow them.
    EXPECT_EQ(names, (Ids{"content-type", "x-extra", "accept", "authorization", "chatgpt-account-id",
                          "originator", "user-agent", "version", "session_id"}));
    EXPECT_EQ(signed_in->headers.get("accept"), "text/event-stream");
}

}  // namespace
