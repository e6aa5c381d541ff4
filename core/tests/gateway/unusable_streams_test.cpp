// Streams on /v1/messages that are no whole answer: a page of HTML or an
// empty body where a stream was asked for, a stream that stops before its
// closing event. The client gets the 502 of a reply Korvane can't read
// while nothing was sent yet, the error event of a provider failure once
// the stream has begun; never a finished message.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using namespace korv_test;

namespace {

// The first `keep` frames of a stream, in each wire format.
std::vector<std::string> chat_first(std::size_t keep) {
    auto f = wire::chat_chunks("up-chat", "Hello there, friend");
    // A keep larger than the stream would not fail: resize pads with empty strings. Each call here
    // passes a count that ends before the closing frame, which is what makes the stream
    // unfinished.
    f.resize(keep);
    return f;
}

// Cuts between events, so an event is either whole or absent. The case that breaks inside an event
// appends its own half frame afterwards.
std::vector<std::string> anthropic_first(std::size_t keep) {
    auto f = wire::anthropic_events("up-anth", "Hello there, friend");
    f.resize(keep);
    return f;
}

// With 5 the cut falls before the event that completes the response; both tests lean on that, so a
// change in the number of events wire::responses_events gives can turn these rows around.
std::vector<std::string> responses_first(std::size_t keep) {
    auto f = wire::responses_events("up-resp", "Hello there, friend");
    f.resize(keep);
    return f;
}

// One row of the table. Rows are filled by position, so the order of the fields is part of how
// cases() is written.
struct Case {
    const char* name;
    std::string model;
    // A function rather than a ready reply: the frames are built only when check() runs the row,
    // and a row can edit them first.
    std::function<Reply()> reply;
    // What the client sees: a 502 answer with this text, or a 200 stream
    // whose last event is an error with this text, or ("") a finished one.
    enum class Sees { answer_502, error_event, finished } sees;
    // Compared whole with both the client's message and the log entry's error. A finished row
    // leaves it empty and never reads it; its log entry must then hold no error at all.
    std::string text;
};

// Starts with a space because the provider's name goes in front: "Chatty" + kEndedEarly gives
// "Chatty stopped mid-reply: ...". It is a std::string so that adding it to a plain literal joins
// the two.
const std::string kEndedEarly = " stopped mid-reply: the reply ended before it was complete";

std::vector<Case> cases() {
    using S = Case::Sees;
    // Two things decide a row: whether the client's stream has begun, and whether the reply closed
    // properly. An empty body announced by its length, or a page typed as HTML in any letter case,
    // is refused before the first byte, hence a 502. The same emptiness or HTML sent as a stream
    // shows itself only after the 200 is out, hence an error event. For Chat, either finish_reason
    // or [DONE] is enough to count as finished.
    return {
        {"Chat stream closed before finish_reason", "claude-kv-chat",
         [] { return Reply::sse(chat_first(3)).until_close(); }, S::error_event, "Chatty" + kEndedEarly},
        {"Chat stream ended (chunked) before finish_reason", "claude-kv-chat",
         [] { return Reply::sse(chat_first(3)); }, S::error_event, "Chatty" + kEndedEarly},
        {"Chat stream closed after finish_reason, without [DONE]", "claude-kv-chat",
         [] {
             // Drops only the last frame, the [DONE] marker, and leaves the frame with
             // finish_reason in place.
             auto f = wire::chat_chunks("up-chat", "Hello there, friend");
             f.pop_back();
             return Reply::sse(f).until_close();
         },
         S::finished, ""},
        {"Chat stream with [DONE] and no finish_reason", "claude-kv-chat",
         [] {
             // The mirror of the row above: the marker is there, but the frame with finish_reason
             // is not.
             auto f = chat_first(3);
             f.push_back("data: [DONE]\n\n");
             return Reply::sse(f);
         },
         S::finished, ""},
        {"empty Chat stream", "claude-kv-chat", [] { return Reply::sse({}); }, S::error_event,
         "Chatty sent a reply Korvane can't read."},
        {"Chat stream of no bytes, said by its length", "claude-kv-chat",
         [] { return Reply::text(200, "", "text/event-stream"); }, S::answer_502,
         "Chatty sent a reply Korvane can't read."},
        {"HTML page from a Chat provider", "claude-kv-chat",
         [] { return Reply::text(200, "<html><body>Service moved</body></html>", "text/html; charset=utf-8"); },
         S::answer_502, "Chatty sent a reply Korvane can't read."},
        {"HTML page from an Anthropic provider", "claude-kv-anth",
         [] { return Reply::text(200, "<html><body>Service moved</body></html>", "TEXT/HTML"); },
         S::answer_502, "Anthro sent a reply Korvane can't read."},
        {"HTML page streamed under another type", "claude-kv-anth",
         [] { return Reply::stream({"<html><body>", "Service moved</body></html>"}, "text/plain"); },
         S::error_event, "Anthro sent a reply Korvane can't read."},
        {"Anthropic stream closed before message_stop", "claude-kv-anth",
         [] { return Reply::sse(anthropic_first(4)).until_close(); }, S::error_event, "Anthro" + kEndedEarly},
        {"Anthropic stream closed inside an event", "claude-kv-anth",
         [] {
             // The half event has neither whole JSON nor the blank line that ends an event.
             // check() still wants the client's body to start with exactly these bytes and to end
             // in an error event that parses by itself.
             auto f = anthropic_first(4);
             f.push_back("event: content_block_delta\ndata: {\"type\":\"content_bl");
             return Reply::sse(f).until_close();
         },
         S::error_event, "Anthro" + kEndedEarly},
        {"empty Anthropic stream", "claude-kv-anth", [] { return Reply::sse({}); }, S::error_event,
         "Anthro sent a reply Korvane can't read."},
        {"whole Anthropic stream", "claude-kv-anth",
         [] { return Reply::sse(wire::anthropic_events("up-anth", "Hello there, friend")).until_close(); },
         S::finished, ""},
        {"Responses stream closed before it completed", "claude-kv-resp",
         [] { return Reply::sse(responses_first(5)).until_close(); }, S::error_event, "Respo" + kEndedEarly},
    };
}

// One row; a failed assertion ends the row, not the table.
void check(const Case& c) {
    // A new harness for each row, so the log can hold nothing but this row's request.
    GatewayHarness h;
    // Kept in a variable because its chunks are compared with the client's body further down.
    const Reply reply = c.reply();
    h.fake.on_any(reply);
    auto r = h.post("/v1/messages", message_request(c.model, true));
    auto events = parse_sse(r.body);
    auto names = event_names(events);
    auto log = h.entries();
    // Every branch reads log[0], so a missing entry has to end the row here.
    ASSERT_EQ(log.size(), 1u);
    switch (c.sees) {
    case Case::Sees::answer_502:
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(error_message(r.body), c.text);
        EXPECT_EQ(log[0].status, 502);
        EXPECT_EQ(log[0].error, c.text);
        break;
    case Case::Sees::error_event:
        EXPECT_EQ(r.status, 200);
        // Fatal on purpose: back() on an empty vector is undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "error");
        EXPECT_EQ(error_message(events.back().data), c.text);
        // Exactly one error and no message_stop: a client that waits for message_stop must not
        // take the cut text for a whole message.
        EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "message_stop"), 0) << r.body;
        // What came before passes as it came.
        if (c.model == "claude-kv-anth" && !reply.chunks.empty()) {
            // A prefix and not an equality, since the error event follows. Only the Anthropic
            // format can be compared this way; the other two are translated, so their bytes differ
            // from what the provider sent.
            EXPECT_TRUE(r.body.starts_with(joined(reply.chunks))) << r.body;
        }
        // The status had already gone out as 200 when the stream broke, so the log shows the
        // failure only through its error text.
        EXPECT_EQ(log[0].status, 200);
        EXPECT_EQ(log[0].error, c.text);
        break;
    case Case::Sees::finished:
        EXPECT_EQ(r.status, 200);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "message_stop");
        EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 0) << r.body;
        if (c.model == "claude-kv-anth") {
            // A finished Anthropic stream reaches the client unchanged, with nothing added before
            // or after it.
            EXPECT_EQ(r.body, joined(reply.chunks));
        }
        EXPECT_EQ(log[0].status, 200);
        EXPECT_EQ(log[0].error, std::nullopt);
        break;
    }
}

TEST(MessagesStreams, AReplyThatIsNoWholeAnswerEndsAsAFailure) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The same rule holds behind the Responses endpoint, which reads every
// provider through one event producer: a stream cut short is a failed
// response, never a completed one.
TEST(ResponsesStreams, AStreamCutShortIsAFailure) {
    // No column for the outcome: every row must fail the same way, with the provider's name in
    // front of the shared text.
    struct Row {
        const char* model;
        std::vector<std::string> frames;
        const char* provider;
    } rows[] = {
        {"claude-kv-chat", chat_first(3), "Chatty"},
        {"claude-kv-anth", anthropic_first(4), "Anthro"},
        {"claude-kv-resp", responses_first(5), "Respo"},
    };
    for (const Row& row : rows) {
        // The provider answers with a stream both times. When the client asked for a whole reply,
        // nothing has been sent by the time the cut is noticed, so a real 502 is still possible; a
        // streaming client already has its 200.
        for (bool stream : {true, false}) {
            SCOPED_TRACE(std::string(row.model) + (stream ? " stream" : " whole"));
            GatewayHarness h;
            h.fake.on_any(Reply::sse(row.frames).until_close());
            json::object req{{"model", row.model},
                             {"stream", stream},
                             {"input", json::array{json::object{{"role", "user"}, {"content", "Hi"}}}}};
            auto r = h.post("/v1/responses", json::compact(req));
            const std::string text = row.provider + kEndedEarly;
            if (stream) {
                auto names = event_names(parse_sse(r.body));
                EXPECT_EQ(r.status, 200);
                // Passes only when there are events and the last one is response.failed. The ||
                // stops at an empty list, so back() is never called on one.
                EXPECT_FALSE(names.empty() || names.back() != "response.failed") << r.body;
                EXPECT_EQ(std::count(names.begin(), names.end(), "response.completed"), 0) << r.body;
                EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
                h.expect_one_entry(200, text);
            } else {
                EXPECT_EQ(r.status, 502);
                EXPECT_EQ(error_message(r.body), text);
                h.expect_one_entry(502, text);
            }
        }
    }
}

}  // namespace
