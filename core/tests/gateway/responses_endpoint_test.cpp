// POST "/v1/responses" end to end: Codex's requests converted, dispatched to
// each provider kind, and answered as a Responses stream or one object.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korv/outgoing/http_client.hpp"
#include "korv/base/json.hpp"
#include "korv/gateway/relay.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using namespace korv_test;

namespace {

std::string codex(std::string_view model, bool stream, json::object extra = {}) {
    json::object r;
    r["model"] = model;
    r["instructions"] = "Be brief.";
    r["input"] = json::array{json::object{
        {"type", "message"},
        {"role", "user"},
        {"content", json::array{json::object{{"type", "input_text"}, {"text", "Hi"}}}}}};
    r["stream"] = stream;
    // Extras are assigned last, so one with an existing key replaces the default and a new key is
    // added after the others.
    for (auto& kv : extra) r[kv.key()] = kv.value();
    return json::compact(r);
}

// Text that doesn't parse becomes a null value, so callers needn't check a result before looking
// members up.
json::value parse(std::string_view s) {
    auto v = json::parse(s);
    return v.ok() ? *v : json::value();
}

// Joins the text of every content part of every output item, in order and whatever their types.
// Items without a content array add nothing, and a response without "output" gives an empty
// string.
std::string output_text(const json::value& response) {
    std::string text;
    if (const auto* out = json::get_array(response, "output"))
        for (const auto& item : *out)
            if (const auto* content = json::get_array(item, "content"))
                for (const auto& part : *content)
                    if (auto t = json::str(part, "text")) text += *t;
    return text;
}

TEST(ResponsesStream, ChatProviderStreamBecomesResponsesEvents) {
    GatewayHarness g;
    g.fake.on_any(Reply::sse(wire::chat_chunks("up-chat", "Hello Codex")));
    auto r = g.post("/v1/responses", codex("claude-kv-chat", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    auto events = parse_sse(r.body);
    auto names = event_names(events);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "response.created");
    EXPECT_EQ(names.back(), "response.completed");
    json::value last = parse(events.back().data);
    // The closing event carries the whole response, so the text streamed in pieces must be
    // complete again here.
    EXPECT_EQ(output_text(*json::pointer(last, "/response")), "Hello Codex");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].input_tokens, 12u);
    EXPECT_EQ(log[0].output_tokens, 34u);
    EXPECT_TRUE(log[0].streamed);
    EXPECT_FALSE(log[0].error);
    // The provider was asked for a stream whatever Codex asked.
    EXPECT_EQ(g.fake.requests()[0].json().at("stream"), true);
}

TEST(ResponsesStream, ErrorMidStreamIsOneFailedEvent) {
    GatewayHarness g;
    auto frames = wire::chat_chunks("up-chat", "Hello Codex");
    // Two frames go out before the error and the normal ending still follows it. The converter
    // must therefore stop at the error, or the leftover frames would add a second closing event.
    frames.insert(frames.begin() + 2, "data: {\"error\":{\"message\":\"boom\"}}\n\n");
    g.fake.on_any(Reply::sse(frames));
    auto r = g.post("/v1/responses", codex("claude-kv-chat", true));
    auto names = event_names(parse_sse(r.body));
    EXPECT_EQ(std::count(names.begin(), names.end(), "response.failed"), 1);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "response.failed");
    EXPECT_EQ(std::count(names.begin(), names.end(), "response.completed"), 0);
    // The entry keeps status 200, which had been sent before the error arrived; only its message
    // tells of the failure.
    g.expect_one_entry(200, "boom");
}

// message_stop ends the answer and the entry while the provider still holds
// its connection open.
TEST(ResponsesStream, RecordedAtMessageStopWithoutWaitingForTheProvider) {
    GatewayHarness g;
    auto frames = wire::anthropic_events("up-anth", "Done early");
    // Sends every frame and then holds the connection open, so an answer that waited for the
    // provider to close would not end.
    g.fake.on_any(Reply::sse(frames).stall_after(frames.size()));
    auto r = g.post("/v1/responses", codex("claude-kv-anth", true));
    EXPECT_EQ(event_names(parse_sse(r.body)).back(), "response.completed");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].error);
    // The fake is still unfinished after the entry was read, which shows that the entry didn't
    // depend on the provider's end.
    EXPECT_FALSE(g.fake.finished(0));
}

TEST(ResponsesStream, CodexLeavingIsRecordedOnce) {
    GatewayHarness g;
    std::vector<std::string> frames = wire::anthropic_events("up-anth", "A long answer");
    // Repeats the fourth frame 200 times ahead of the last three. Paced at 10 ms, the answer lasts
    // about two seconds, leaving ample time to go away in the middle.
    for (int i = 0; i < 200; ++i) frames.insert(frames.end() - 3, frames[3]);
    g.fake.on_any(Reply::sse(frames).pace(std::chrono::milliseconds(10)));
    {
        // The inner scope ends the client's life, and with it the connection, before the checks
        // below.
        H1Client c(g.port);
        c.request("POST", "/v1/responses", {{"x-api-key", g.token}, {"content-type", "application/json"}},
                  codex("claude-kv-anth", true));
        char buf[256];
        // Waits for the first bytes of the answer, so that the client leaves during the stream and
        // not before it. That is why the entry has status 200.
        c.socket().read_some(boost::asio::buffer(buf));
    }
    // The departure must reach the provider's side as well: the gateway drops its own connection
    // and doesn't read the answer to the end.
    EXPECT_TRUE(g.fake.wait_client_gone(0));
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, "Codex closed the connection.");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_FALSE(g.fake.finished(0));
}

// The answer a stream keeps for its closing events is bounded: past the
// bound the stream fails at once, whatever kind of content fills it; bytes
// that keep nothing (pings) do not count.
TEST(ResponsesStream, AnswerKeptPastTheBoundFailsTheStream) {
    constexpr std::size_t limit = 16 * 1024;
    const std::string piece(1000, 'x');
    auto start = [](std::vector<std::string>& f) {
        f.push_back(wire::anthropic_events("up-anth", "")[0]);
    };
    auto event = [](std::string_view name, json::object data) {
        data["type"] = name;
        return wire::frame(name, data);
    };
    auto block = [&](json::object head) {
        return event("content_block_start", json::object{{"index", 0}, {"content_block", std::move(head)}});
    };
    auto delta = [&](json::object d) {
        return event("content_block_delta", json::object{{"index", 0}, {"delta", std::move(d)}});
    };
    auto stop = [&] { return event("content_block_stop", json::object{{"index", 0}}); };
    auto end = [&](std::vector<std::string>& f) {
        f.push_back(event("message_delta",
                          json::object{{"delta", json::object{{"stop_reason", "end_turn"}}},
                                       {"usage", json::object{{"output_tokens", 5}}}}));
        f.push_back(event("message_stop", {}));
    };
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool fails;
    };
    std::vector<Case> cases;
    {
        Case c{"text", {}, true};
        start(c.frames);
        c.frames.push_back(block(json::object{{"type", "text"}, {"text", ""}}));
        for (int i = 0; i < 64; ++i) c.frames.push_back(delta(json::object{{"type", "text_delta"}, {"text", piece}}));
        c.frames.push_back(stop());
        end(c.frames);
        cases.push_back(std::move(c));
    }
    {
        Case c{"reasoning", {}, true};
        start(c.frames);
        c.frames.push_back(block(json::object{{"type", "thinking"}, {"thinking", ""}}));
        for (int i = 0; i < 64; ++i)
            c.frames.push_back(delta(json::object{{"type", "thinking_delta"}, {"thinking", piece}}));
        c.frames.push_back(stop());
        end(c.frames);
        cases.push_back(std::move(c));
    }
    {
        Case c{"arguments", {}, true};
        start(c.frames);
        c.frames.push_back(
            block(json::object{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "run"}, {"input", json::object{}}}));
        for (int i = 0; i < 64; ++i)
            c.frames.push_back(delta(json::object{{"type", "input_json_delta"}, {"partial_json", piece}}));
        c.frames.push_back(stop());
        end(c.frames);
        cases.push_back(std::move(c));
    }
    {
        // Items without content still keep their ids and names.
        Case c{"empty tool calls", {}, true};
        start(c.frames);
        for (int i = 0; i < 2000; ++i) {
            c.frames.push_back(block(
                json::object{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "run"}, {"input", json::object{}}}));
            c.frames.push_back(stop());
        }
        end(c.frames);
        cases.push_back(std::move(c));
    }
    {
        Case c{"pings and a short text", {}, false};
        start(c.frames);
        for (int i = 0; i < 200; ++i) c.frames.push_back(event("ping", json::object{{"pad", piece}}));
        c.frames.push_back(block(json::object{{"type", "text"}, {"text", ""}}));
        for (int i = 0; i < 8; ++i) c.frames.push_back(delta(json::object{{"type", "text_delta"}, {"text", piece}}));
        c.frames.push_back(stop());
        end(c.frames);
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayHarness g;
        g.shared->set_answer_limit(limit);
        g.fake.on_any(Reply::sse(c.frames));
        auto r = g.post("/v1/responses", codex("claude-kv-anth", true));
        EXPECT_EQ(r.status, 200);
        auto events = parse_sse(r.body);
        auto names = event_names(events);
        ASSERT_FALSE(names.empty());
        // What the client was handed of the answer is what the gateway kept.
        std::size_t seen = 0;
        for (const auto& e : events) {
            json::value v = parse(e.data);
            if (e.name.ends_with(".delta")) seen += json::str(v, "delta").value_or("").size();
            if (e.name == "response.output_item.added") {
                for (const char* key : {"/item/id", "/item/call_id", "/item/name"})
                    seen += json::str(json::pointer(v, key)).value_or("").size();
            }
        }
        if (c.fails) {
            EXPECT_EQ(names.back(), "response.failed");
            EXPECT_EQ(std::count(names.begin(), names.end(), "response.failed"), 1);
            EXPECT_EQ(std::count(names.begin(), names.end(), "response.completed"), 0);
            EXPECT_GT(seen, limit);
            EXPECT_LE(seen, limit + piece.size());
            json::value failed = parse(events.back().data);
            EXPECT_EQ(json::str(json::pointer(failed, "/response/error/message")),
                      "Anthro sent a reply Korvane can't read.");
            g.expect_one_entry(200, "Anthro sent a reply Korvane can't read.");
        } else {
            EXPECT_EQ(names.back(), "response.completed");
            EXPECT_LE(seen, limit);
            auto log = g.entries();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_FALSE(log[0].error);
        }
    }
}

TEST(ResponsesWhole, AnswersOneResponseObject) {
    GatewayHarness g;
    // The provider streams although the client asked for one object, so the gateway has to gather
    // the events into the response.
    g.fake.on_any(Reply::sse(wire::anthropic_events("up-anth", "Whole answer")));
    auto r = g.post("/v1/responses", codex("claude-kv-anth", false));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto v = parse(r.body);
    EXPECT_EQ(json::str(v, "object"), "response");
    EXPECT_EQ(json::str(v, "status"), "completed");
    // The client sees the model name it asked for, not the provider's "up-anth".
    EXPECT_EQ(json::str(v, "model"), "claude-kv-anth");
    EXPECT_EQ(output_text(v), "Whole answer");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].input_tokens, 12u);
    EXPECT_EQ(log[0].output_tokens, 34u);
    // Records the form the client was given, not the form of the provider's reply.
    EXPECT_FALSE(log[0].streamed);
}

TEST(ResponsesWhole, ProviderFailureIsAnAnthropicErrorBody) {
    GatewayHarness g;
    auto frames = wire::anthropic_events("up-anth", "Whole answer");
    // Keeps the opening frames, so the failure comes after the answer has begun. Nothing has gone
    // to the client yet, so the status can still be 502, where a streamed answer would be stuck
    // with 200.
    frames.resize(3);
    frames.push_back("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Busy.\"}}\n\n");
    g.fake.on_any(Reply::sse(frames));
    auto r = g.post("/v1/responses", codex("claude-kv-anth", false));
    EXPECT_EQ(r.status, 502);
    // The provider's message is kept, but its "overloaded_error" type is replaced by "api_error".
    EXPECT_EQ(r.body, json::compact(korv::translate::error_body("api_error", "Busy.")));
    g.expect_one_entry(502, "Busy.");
}

// A whole-JSON Chat reply is expanded into events; a Responses reply is a
// stream whatever its content type says.
TEST(ResponsesWhole, ReplyFormsAreReadByKindAndContentType) {
    struct Case {
        const char* name;
        std::string model;
        Reply reply;
    };
    // The Chat provider's reply form depends on its content type: the last case has two bytes
    // outside ASCII after "application/json", so it isn't taken for whole JSON and is read as a
    // stream. The Responses case is labelled as JSON and must be read as a stream all the same.
    for (Case& c : std::vector<Case>{
             {"chat_whole_json", "claude-kv-chat", Reply::json(200, wire::chat_completion("up-chat", "Fine text"))},
             {"responses_labelled_json", "claude-kv-resp",
              Reply::stream(wire::responses_events("up-resp", "Fine text"), "application/json")},
             {"chat_stream_with_odd_content_type", "claude-kv-chat",
              Reply::stream(wire::chat_chunks("up-chat", "Fine text"), "application/json\xC3\xA9")},
         }) {
        SCOPED_TRACE(c.name);
        GatewayHarness g;
        g.fake.on_any(c.reply);
        auto r = g.post("/v1/responses", codex(c.model, false));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(output_text(parse(r.body)), "Fine text");
    }
}

// Whole JSON is told by a content type of visible ASCII or tabs that
// contains "application/json", as the provider wrote it.
TEST(ResponsesWhole, JsonContentTypeIsVisibleAsciiContainingApplicationJson) {
    struct Case {
        const char* name;
        std::optional<std::string> type;  // none: no content-type field
        bool json;
    };
    // The whole value is checked, not just the part that matches: "application/json" followed by
    // 0x01, 0x7F or a UTF-8 byte is refused, while a tab passes. Matching is case-sensitive, and
    // "application/problem+json" fails because the exact text isn't in it.
    const Case cases[] = {
        {"plain", "application/json", true},
        {"with_parameter", "application/json; charset=utf-8", true},
        {"inner_tab", "application/json;\tcharset=utf-8", true},
        {"vendor_suffix_only", "application/problem+json", false},
        {"other_case", "Application/JSON", false},
        {"event_stream", "text/event-stream", false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
        {"control_byte", "application/json;\x01", false},
        {"delete_byte", "application/json\x7F", false},
        {"non_ascii", "application/json; x=caf\xC3\xA9", false},
    };
    FakeProvider fake;
    auto client = korv::http_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::text(200, "{}");
        // Drops the headers the fake reply starts with, so the "missing" case really sends no
        // content type and the others send only their own.
        reply.headers.clear();
        if (c.type) reply.header("content-type", *c.type);
        fake.on_any(reply, 1);
        // Stays empty if the request fails, which keeps a failed exchange from passing as a "not
        // JSON" answer.
        std::optional<bool> got;
        // A context that has run out of work must be restarted before it can run again, so each
        // case gets a new one.
        boost::asio::io_context ctx(1);
        // Kept alive while the coroutine runs: the coroutine reads its captures.
        auto ask = [&]() -> boost::asio::awaitable<void> {
            korv::HttpRequest req;
            req.method = "GET";
            req.url = fake.url("/kind");
            auto r = co_await client->send(std::move(req), ctx.get_executor());
            if (r.ok()) got = korv::server::is_json_content_type(*r);
        };
        boost::asio::co_spawn(ctx, ask(), boost::asio::detached);
        // Blocks until the coroutine has finished, so the locals it holds by reference outlive it
        // and the result can be read afterwards.
        ctx.run();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.json);
    }
}

TEST(ResponsesRequest, RouteDecidesCapAndThinking) {
    // Both halves send this same request, so any difference in what the provider receives comes
    // from the route's settings.
    json::object reasoning{{"reasoning", json::object{{"effort", "high"}}}};
    {
        GatewayHarness g([](korv::Config& c) { c.routes[0].max_output = 4096; });
        g.fake.on_any(FakeProvider::speaking("ok"));
        g.post("/v1/responses", codex("claude-kv-anth", false, reasoning));
        // Stops before the first request is indexed if none arrived.
        ASSERT_EQ(g.fake.request_count(), 1u);
        auto sent = g.fake.requests()[0].json();
        EXPECT_TRUE(sent.as_object().contains("thinking")) << json::compact(sent);
        auto cap = json::count(json::get(sent, "max_tokens"));
        ASSERT_TRUE(cap);
        // Only the upper bound is fixed: asking for thinking must not push "max_tokens" over the
        // route's 4096.
        EXPECT_LE(*cap, 4096u);
    }
    {
        GatewayHarness g([](korv::Config& c) { c.routes[0].thinking = false; });
        g.fake.on_any(FakeProvider::speaking("ok"));
        g.post("/v1/responses", codex("claude-kv-anth", false, reasoning));
        ASSERT_EQ(g.fake.request_count(), 1u);
        EXPECT_FALSE(g.fake.requests()[0].json().as_object().contains("thinking"));
    }
}

TEST(ResponsesRequest, NoRoutesGetTheDispatchersAnswer) {
    GatewayHarness g([](korv::Config& c) { c.routes.clear(); });
    auto r = g.post("/v1/responses", codex("gpt-5", true));
    // The client asked for a stream, yet a request that can't be routed gets a plain status and a
    // JSON error body, not events.
    EXPECT_EQ(r.status, 404);
    json::value body = parse(r.body);
    EXPECT_EQ(json::str(json::pointer(body, "/error/message")),
              "Korvane has no models yet. Open Korvane, add a provider and a model.");
    EXPECT_EQ(g.fake.request_count(), 0u);
}

TEST(ResponsesRequest, TokenThenJson) {
    GatewayHarness g;
    // The body is broken in both requests. With a wrong token the answer is 401, so the token is
    // checked before the body is judged; with the right one the same "[" gives 400.
    auto r = h1_request(g.port, "POST", "/v1/responses", {{"authorization", "Bearer nope"}}, "[");
    EXPECT_EQ(r.status, 401);
    r = g.post("/v1/responses", "[");
    EXPECT_EQ(r.status, 400);
    json::value body = parse(r.body);
    EXPECT_EQ(json::str(json::pointer(body, "/error/message")), "Korvane: the request body isn't JSON.");
    // Neither refusal leaves an entry in the log.
    EXPECT_TRUE(g.shared->recent().empty());
}

}  // namespace
