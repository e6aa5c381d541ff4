// POST "/v1/messages" end to end: the real gateway, the fake provider behind
// it, whole replies and streams of each wire format, and the one activity
// entry of each request.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "korv/base/json.hpp"
#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using namespace korv_test;

namespace {

// Text that isn't JSON gives a default value instead of dereferencing a failed result, so a
// garbled reply shows up as a failed field comparison in the calling test.
json::value parse(std::string_view s) {
    auto v = json::parse(s);
    return v.ok() ? *v : json::value();
}

// Returns the signed type of std::count, so callers can compare it with plain literals such as 0
// and 1 without a signed/unsigned mismatch.
long count_of(const std::vector<std::string>& names, std::string_view name) {
    return std::count(names.begin(), names.end(), name);
}

// A Responses provider's stream cut to its first `keep` frames, then failing
// with "kaput".
std::vector<std::string> failing_responses_stream(std::string_view text, std::size_t keep) {
    auto frames = wire::responses_events("up-resp", text);
    // Drops the stream's normal ending, so that the failure pushed below is its last frame. `keep`
    // must not exceed the number of frames built: a larger value would pad the list with empty
    // strings. With keep = 4 the provider sends five frames, the fifth being the failure.
    frames.resize(keep);
    frames.push_back(wire::frame("response.failed",
                                 json::object{{"type", "response.failed"},
                                              {"response", json::object{{"error", json::object{{"message", "kaput"}}}}}}));
    return frames;
}

// The ASSERT lines return from this helper alone, which is why it must stay void. A calling test
// goes on after such a failure, so it can't rely on the head having been right.
void expect_event_stream_head(const HttpReply& r) {
    EXPECT_EQ(r.status, 200);
    ASSERT_GE(r.headers.size(), 2u);
    std::vector<std::string> names;
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so they are folded
    // before the search. The vector keeps the order in which they arrived.
    for (const auto& [n, v] : r.headers) names.push_back(korv::text::ascii_lower(n));
    auto ct = std::find(names.begin(), names.end(), "content-type");
    auto cc = std::find(names.begin(), names.end(), "cache-control");
    ASSERT_NE(ct, names.end());
    ASSERT_NE(cc, names.end());
    // Both iterators point into the same vector, so this compares positions: content-type has to
    // come before cache-control.
    EXPECT_LT(ct, cc);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // The head goes out before the length of the stream is known, so no length may be announced.
    EXPECT_FALSE(r.header("content-length"));
}

// ---- streams ---------------------------------------------------------------

TEST(MessagesStream, AnthropicPassthroughIsByteExactAndCountsUsage) {
    GatewayHarness g;
    auto frames = wire::anthropic_events("up-anth", "Hello there, friend");
    g.fake.on_any(Reply::sse(frames));
    // The query string must not keep the request from reaching the /v1/messages route.
    auto r = g.post("/v1/messages?beta=true", message_request("claude-kv-anth", true));
    expect_event_stream_head(r);
    // Together with the token counts below, this shows that usage is read from the frames on their
    // way through without rewriting them.
    EXPECT_EQ(r.body, joined(frames));
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].input_tokens, 12u);
    EXPECT_EQ(log[0].output_tokens, 34u);
    EXPECT_TRUE(log[0].streamed);
    EXPECT_FALSE(log[0].error);
    EXPECT_EQ(log[0].provider_name, "Anthro");
    EXPECT_EQ(log[0].requested_model, "claude-kv-anth");
}

TEST(MessagesStream, PassthroughOverHttp2) {
    GatewayHarness g;
    auto frames = wire::anthropic_events("up-anth", "Over two");
    g.fake.on_any(Reply::sse(frames));
    // The same relay over the other protocol: the joined frames must match although HTTP/2 carries
    // the body in its own framing.
    auto r = g.post_h2("/v1/messages", message_request("claude-kv-anth", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, joined(frames));
    EXPECT_EQ(g.entries().size(), 1u);
}

TEST(MessagesStream, PassthroughWithoutUsageCountsZero) {
    GatewayHarness g;
    // Neither event carries a usage object, so there is nothing to count. The stream also ends on
    // an error without a message_stop.
    g.fake.on_any(Reply::sse({"event: ping\ndata: {\"type\":\"ping\"}\n\n",
                              "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n\n"}));
    auto r = g.post("/v1/messages", message_request("claude-kv-anth", true));
    EXPECT_EQ(r.status, 200);
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].input_tokens, 0u);
    EXPECT_EQ(log[0].output_tokens, 0u);
    // The provider's own error event is relayed unchanged and noted.
    EXPECT_EQ(log[0].error, "Overloaded");
    // The failure came inside a stream whose 200 had already been received, so it changes the
    // entry's error and not its status.
    EXPECT_EQ(log[0].status, 200);
}

struct ChatCase;
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, the parameter would be shown as a dump of the struct's bytes.
void PrintTo(const ChatCase& c, std::ostream* os);

struct ChatCase {
    const char* name;
    // A function rather than a ready list: the frames are built when the test runs, not while the
    // suite is being registered during static initialisation.
    std::function<std::vector<std::string>()> frames;
    bool closes;                         // message_stop expected (exactly once)
    std::optional<std::string> note;     // the entry's note, and an error event
};

void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }

class ChatStream : public ::testing::TestWithParam<ChatCase> {};

TEST_P(ChatStream, TranslatesToAnthropicEvents) {
    const ChatCase& c = GetParam();
    GatewayHarness g;
    g.fake.on_any(Reply::sse(c.frames()));
    auto r = g.post("/v1/messages", message_request("claude-kv-chat", true));
    expect_event_stream_head(r);
    auto events = parse_sse(r.body);
    auto names = event_names(events);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "message_start");
    // The cases pair these two checks: a stream that closes has no note, and one with a note must
    // not close. A message_stop beside an error would tell the client that a broken reply was
    // complete.
    EXPECT_EQ(count_of(names, "message_stop"), c.closes ? 1 : 0);
    EXPECT_EQ(count_of(names, "error"), c.note ? 1 : 0);
    for (const auto& e : events) {
        if (e.name == "error") {
            EXPECT_EQ(e.data, json::compact(korv::translate::error_body("api_error", *c.note)));
        }
        // Translated events have to stay valid JSON one by one, the error event included.
        EXPECT_TRUE(json::parse(e.data).ok()) << e.data;
    }
    // Every event names the model the client asked for, never the provider's id.
    json::value first = parse(events.front().data);
    EXPECT_EQ(json::str(json::pointer(first, "/message/model")), "claude-kv-chat");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    // Compares two optionals, so a case without a note also requires the entry to have no error.
    EXPECT_EQ(log[0].error, c.note);
    // The counts are checked just for streams that run to their end. In the error cases the
    // failure comes ahead of most of the provider's frames, and no count is required of them.
    if (c.closes) {
        EXPECT_EQ(log[0].input_tokens, 12u);
        EXPECT_EQ(log[0].output_tokens, 34u);
    }
}

// Each call returns a new vector, so the cases below can remove or insert frames without affecting
// one another.
std::vector<std::string> chat_frames() { return wire::chat_chunks("up-chat", "Hello from chat"); }

// The last argument turns each case's name into part of the test's name, so the names must be
// unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStream,
    ::testing::Values(
        ChatCase{"with_done", chat_frames, true, std::nullopt},
        ChatCase{"without_done",
                 [] {
                     auto f = chat_frames();
                     // Takes away the closing frame, the done marker by the case's name. The end
                     // of the provider's stream must then be enough to produce message_stop.
                     f.pop_back();
                     return f;
                 },
                 true, std::nullopt},
        ChatCase{"error_object",
                 [] {
                     auto f = chat_frames();
                     // The error goes in after two frames, with the rest of the reply still
                     // following it. Those later frames must not bring a message_stop after the
                     // error.
                     f.insert(f.begin() + 2, "data: {\"error\":{\"message\":\"boom\"}}\n\n");
                     return f;
                 },
                 false, std::string("boom")},
        ChatCase{"null_error_counts",
                 [] {
                     auto f = chat_frames();
                     // The presence of the key decides, not its value. As null holds no message to
                     // quote, the note is the whole object as text: {"error":null}.
                     f.insert(f.begin() + 2, "data: {\"error\":null}\n\n");
                     return f;
                 },
                 false, std::string("{\"error\":null}")}),
    [](const auto& info) { return std::string(info.param.name); });

// Each event reaches the client as soon as the provider has sent it: with
// the provider silent after its text, the client already has all of it.
struct HeldCase {
    const char* name;
    // The path sets the format the client speaks and the model picks the provider, so the pair
    // decides which conversion a case exercises, if one is needed.
    const char* path;
    const char* model;
    std::function<std::vector<std::string>(std::string_view)> frames;
    // Must match what the frame builder puts ahead of its first text piece. Too small a number
    // would stall the provider before all the text is out, and the test would wait for text that
    // was never sent.
    std::size_t before_text;  // frames ahead of the text pieces
    const char* delta_event;  // the client's text event, and the field of its text
    const char* delta_field;
};

// Reads the streamed body until `done` holds for what arrived; false when the
// connection ended or went quiet for 10 seconds first.
bool read_until(H1Client& c, const std::function<bool(const std::string&)>& done, std::string& body) {
    namespace http = boost::beast::http;
    // Waits at most 10,000 ms. poll also reports a closed connection as ready, so the read that
    // follows sees the end at once instead of waiting for the timeout.
    auto readable = [&] {
        pollfd p{c.socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1;
    };
    // The parser stores no body of its own; the chunk callback below receives the data instead.
    // This therefore works for chunked replies, which is how a stream without a content-length
    // arrives here.
    http::response_parser<http::empty_body> parser;
    // Must be a named object that outlives the reads, because the parser keeps a reference to the
    // callback and not a copy.
    auto on_body = [&](std::uint64_t, std::string_view data, boost::system::error_code&) {
        body.append(data);
        // Tells the parser how much was consumed. Returning less would leave it with bytes to
        // offer again.
        return data.size();
    };
    parser.on_chunk_body(on_body);
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    // Non-blocking reads: bytes already buffered are parsed first, and the
    // wait for more is bounded.
    c.socket().non_blocking(true);
    // One step is one successful read. A would_block result leads to a bounded wait and another
    // try; any other error, the end of the connection included, makes it return false and stops
    // the loops below.
    auto step = [&] {
        for (;;) {
            ec = {};
            http::read_some(c.socket(), buf, parser, ec);
            if (ec != boost::asio::error::would_block) return !ec;
            if (!readable()) return false;
        }
    };
    // The head is finished first, since the body loop relies on it. If the connection fails here,
    // that loop is skipped and the result rests on an empty body.
    while (!parser.is_header_done() && step()) {
    }
    // `done` is asked before each further read. Once the stalled provider's last piece has
    // arrived, another read would just sit out the 10 seconds.
    while (parser.is_header_done() && !done(body) && !parser.is_done() && step()) {
    }
    return done(body);
}

// Joins one field, given as a JSON pointer, over the events of one name. Events where the field is
// missing or isn't a string add nothing, so the result can be compared with the full text while
// the stream is still open.
std::string text_of(std::string_view body, std::string_view event, std::string_view field) {
    std::string text;
    for (const auto& e : parse_sse(body)) {
        if (e.name != event) continue;
        auto v = parse(e.data);
        if (auto t = json::str(json::pointer(v, field))) text += *t;
    }
    return text;
}

TEST(MessagesStream, EventsReachTheClientWhileTheProviderIsSilent) {
    const std::string text = "one two three four";
    // One piece for each word of the text above. The two have to change together, because the
    // stall point below is computed from this number.
    const std::size_t pieces = 4;
    const HeldCase cases[] = {
        {"passthrough", "/v1/messages", "claude-kv-anth",
         [](std::string_view t) { return wire::anthropic_events("up-anth", t); }, 3, "content_block_delta",
         "/delta/text"},
        {"chat translated", "/v1/messages", "claude-kv-chat",
         [](std::string_view t) { return wire::chat_chunks("up-chat", t); }, 1, "content_block_delta",
         "/delta/text"},
        {"responses translated", "/v1/messages", "claude-kv-resp",
         [](std::string_view t) { return wire::responses_events("up-resp", t); }, 4, "content_block_delta",
         "/delta/text"},
        {"codex from chat", "/v1/responses", "claude-kv-chat",
         [](std::string_view t) { return wire::chat_chunks("up-chat", t); }, 1, "response.output_text.delta",
         "/delta"},
        {"codex from anthropic", "/v1/responses", "claude-kv-anth",
         [](std::string_view t) { return wire::anthropic_events("up-anth", t); }, 3,
         "response.output_text.delta", "/delta"},
    };
    for (const HeldCase& k : cases) {
        SCOPED_TRACE(k.name);
        GatewayHarness g;
        auto frames = k.frames(text);
        // The provider stalls right after the last text piece and before its closing frames: 3 + 4
        // = 7 frames for the passthrough, 1 + 4 = 5 for chat, 4 + 4 = 8 for responses.
        g.fake.on_any(Reply::sse(frames).stall_after(k.before_text + pieces));
        std::string body_text = std::string(k.path) == "/v1/messages"
                                    ? message_request(k.model, true)
                                    : json::compact(json::object{{"model", k.model}, {"input", "Hi"}, {"stream", true}});
        H1Client c(g.port);
        c.request("POST", k.path, {{"x-api-key", g.token}, {"content-type", "application/json"}}, body_text);
        std::string body;
        // Equality with the whole text means that no piece is being held back. A gateway that kept
        // the last piece until the next frame came would never satisfy this while the provider is
        // stalled.
        bool all = read_until(c, [&](const std::string& b) { return text_of(b, k.delta_event, k.delta_field) == text; },
                              body);
        EXPECT_TRUE(all) << "received while the provider was silent:\n" << body;
        // Shows that the text arrived before the provider was done, and not because the reply had
        // ended in the meantime.
        EXPECT_FALSE(g.fake.finished(0));
        if (std::string(k.model) == "claude-kv-anth" && std::string(k.path) == "/v1/messages") {
            // Passed through as sent: nothing beyond the provider's own bytes.
            std::vector<std::string> sent(frames.begin(), frames.begin() + k.before_text + pieces);
            EXPECT_EQ(body, joined(sent));
        }
        // Comes after the checks on purpose: released earlier, the provider would finish its
        // reply, and a gateway that buffers to the end would pass as well.
        g.fake.release();
    }
}

TEST(MessagesStream, ProviderCutMidStreamEndsWithOneErrorFrame) {
    for (std::string model : {"claude-kv-anth", "claude-kv-chat"}) {
        SCOPED_TRACE(model);
        GatewayHarness g;
        auto frames = model == "claude-kv-anth" ? wire::anthropic_events("up", "Hello there, friend")
                                                : chat_frames();
        // Three frames get through before the connection breaks, so the client already has a 200
        // and part of a reply. The failure can be told to it just as an event.
        g.fake.on_any(Reply::sse(frames).cut_after(3));
        auto r = g.post("/v1/messages", message_request(model, true));
        EXPECT_EQ(r.status, 200);
        auto events = parse_sse(r.body);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "error");
        EXPECT_EQ(count_of(event_names(events), "error"), 1);
        // A message_stop here would let the client take the cut reply for a complete one.
        EXPECT_EQ(count_of(event_names(events), "message_stop"), 0);
        std::string provider = model == "claude-kv-anth" ? "Anthro" : "Chatty";
        json::value last = parse(events.back().data);
        auto message = json::str(json::pointer(last, "/error/message"));
        ASSERT_TRUE(message);
        // Checks just the beginning: what follows the colon describes the failed transfer and
        // isn't fixed by this test.
        EXPECT_TRUE(message->starts_with(provider + " stopped mid-reply: ")) << *message;
        // The entry must hold exactly the text the client was shown, under the status the client
        // had already received.
        g.expect_one_entry(200, std::string(*message));
    }
}

TEST(MessagesStream, ClientLeavingEndsTheTransferAndIsRecordedOnce) {
    GatewayHarness g;
    std::vector<std::string> frames = wire::anthropic_events("up-anth", "A long answer");
    // Copies a text frame 200 times ahead of the three closing frames. At the 10 ms pace set
    // below, the reply lasts about two seconds, which leaves time for the client to go while the
    // provider is still sending.
    for (int i = 0; i < 200; ++i) frames.insert(frames.end() - 3, frames[3]);
    g.fake.on_any(Reply::sse(frames).pace(std::chrono::milliseconds(10)));
    {
        // The block ends the client's life, and with it the connection, before the checks below.
        H1Client c(g.port);
        c.request("POST", "/v1/messages",
                  {{"x-api-key", g.token}, {"content-type", "application/json"}},
                  message_request("claude-kv-anth", true));
        char buf[256];
        // Blocks until some of the reply has arrived, so the client leaves during the transfer and
        // not before it.
        c.socket().read_some(boost::asio::buffer(buf));  // the head and the first frames
    }  // gone
    EXPECT_TRUE(g.fake.wait_client_gone(0));
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, "Claude closed the connection.");
    EXPECT_EQ(log[0].status, 200);
    // A second entry, say one from the provider's side ending after the client's, could come late.
    // The pause gives it time to show before the entries are counted again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g.shared->recent().size(), 1u);
    // The provider must have been stopped partway, not drained to its end after the client had
    // gone.
    EXPECT_FALSE(g.fake.finished(0));
}

// The gateway hears of the client leaving while the provider is silent: the
// provider's transfer ends at once, not at its next chunk.
TEST(MessagesStream, ClientLeavingEndsAStalledTransfer) {
    for (bool h2 : {false, true})
    for (std::string model : {"claude-kv-anth", "claude-kv-resp"}) {
        SCOPED_TRACE(model + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
        GatewayHarness g;
        auto frames = model == "claude-kv-anth" ? wire::anthropic_events("up", "Hello there")
                                                : wire::responses_events("up", "Hello there");
        // Two frames are enough for the client to see a reply begin. After that the provider sends
        // nothing, so the gateway can't learn of the departure from a failed write.
        g.fake.on_any(Reply::sse(frames).stall_after(2));
        const Fields headers{{"x-api-key", g.token}, {"content-type", "application/json"}};
        if (h2) {
            // Leaving this block drops the whole HTTP/2 connection. The cancelling of a single
            // stream is tested with the whole replies further down.
            H2Client c(g.port);
            auto id = c.submit("POST", "/v1/messages", headers, message_request(model, true));
            // Waits for at least one byte of the body, so the reply is known to be under way when
            // the client goes.
            EXPECT_GT(c.wait_body(id, 1).body.size(), 0u);
        } else {
            H1Client c(g.port);
            c.request("POST", "/v1/messages", headers, message_request(model, true));
            char buf[256];
            EXPECT_GT(c.socket().read_some(boost::asio::buffer(buf)), 0u);
        }  // gone, with the provider still silent
        EXPECT_TRUE(g.fake.wait_client_gone(0));
        auto log = g.entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error, "Claude closed the connection.");
        EXPECT_EQ(log[0].status, 200);
    }
}

// A client that stops reading holds the provider back: the gateway buffers
// no more than its bounded queues, and everything arrives once it reads.
TEST(MessagesStream, SlowClientHoldsTheProviderBack) {
    GatewayHarness g;
    const std::string piece(16 * 1024, 'x');
    std::vector<std::string> frames = wire::anthropic_events("up-anth", "x");
    const int fillers = 4096;  // 64 MiB of text
    std::string delta = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                        "\"delta\":{\"type\":\"text_delta\",\"text\":\"" + piece + "\"}}\n\n";
    // Goes in ahead of the closing three frames, so the stream stays well formed: 4096 copies of
    // 16 KiB of text, plus the event around each one.
    frames.insert(frames.end() - 3, fillers, delta);
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    g.fake.on_any(Reply::sse(frames));

    H1Client c(g.port);
    // Limits what the system takes in on behalf of the client that isn't reading. With a large
    // receive buffer, more of the reply would leave the gateway and the stall would come later.
    c.socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
    c.request("POST", "/v1/messages", {{"x-api-key", g.token}, {"content-type", "application/json"}},
              message_request("claude-kv-anth", true));
    // The counters below are asked about request 0, so the provider must have received it first.
    ASSERT_TRUE(g.fake.wait_requests(1));
    // Wait until the provider's writes stall.
    std::uint64_t sent = 0;
    // Ends after five samples in a row, 100 ms apart, without a new byte. Any progress sets the
    // count back to 0, so a short pause isn't taken for the stall.
    for (int still = 0; still < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::uint64_t now = g.fake.bytes_sent(0);
        still = now == sent ? still + 1 : 0;
        sent = now;
    }
    // Half of the total, more than 32 MiB, is a wide margin: it leaves room for the socket buffers
    // along the way as well as the gateway's queues, yet a gateway that read without limit would
    // exceed it.
    EXPECT_LT(sent, total / 2) << "the gateway buffered without bound";
    EXPECT_FALSE(g.fake.finished(0));

    // The first read of the reply. It frees the queues, the provider's writes resume, and the rest
    // must follow without loss or reordering, as the comparison with the joined frames shows.
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), total);
    EXPECT_EQ(r.body, joined(frames));
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].error);
}

TEST(MessagesStream, ResponsesProviderBecomesAnthropicEvents) {
    GatewayHarness g;
    g.fake.on_any(Reply::sse(wire::responses_events("up-resp", "Hello from responses")));
    auto r = g.post("/v1/messages", message_request("claude-kv-resp", true));
    expect_event_stream_head(r);
    auto events = parse_sse(r.body);
    auto names = event_names(events);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "message_start");
    EXPECT_EQ(names.back(), "message_stop");
    std::string text;
    for (const auto& e : events) {
        json::value v = parse(e.data);
        // Looks at each event whatever its name; those without this field add nothing. The joined
        // pieces must give back the provider's text.
        if (auto t = json::str(json::pointer(v, "/delta/text"))) text += *t;
    }
    EXPECT_EQ(text, "Hello from responses");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].input_tokens, 12u);
    EXPECT_EQ(log[0].output_tokens, 34u);
    EXPECT_FALSE(log[0].error);
}

// A closing count of 0 input tokens keeps the count message_start gave.
TEST(MessagesStream, ZeroInputAtTheEndKeepsTheStartCount) {
    GatewayHarness g;
    // Builds the response object of an event with nothing in it but its usage.
    auto usage = [](unsigned in, unsigned out) {
        return json::object{{"usage", json::object{{"input_tokens", in}, {"output_tokens", out}}}};
    };
    // The provider reports 12 in and 0 out at the start, then 0 in and 7 out at the end. The entry
    // must combine them as 12 and 7: a plain overwrite by the last report would lose the 12.
    g.fake.on_any(Reply::sse({
        wire::frame("response.created", json::object{{"type", "response.created"}, {"response", usage(12, 0)}}),
        wire::frame("response.output_text.delta", json::object{{"type", "response.output_text.delta"}, {"delta", "Hi"}}),
        wire::frame("response.completed", json::object{{"type", "response.completed"}, {"response", usage(0, 7)}}),
    }));
    auto r = g.post("/v1/messages", message_request("claude-kv-resp", true));
    auto names = event_names(parse_sse(r.body));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "message_stop");
    g.expect_one_entry_counting(12u, 7u);
}

TEST(MessagesStream, ResponsesProviderFailureIsTheLastEvent) {
    GatewayHarness g;
    // Keeps the four frames that come ahead of the text, so the failure arrives after the stream
    // has opened but before any text.
    g.fake.on_any(Reply::sse(failing_responses_stream("Hello from responses", 4)));
    auto r = g.post("/v1/messages", message_request("claude-kv-resp", true));
    auto events = parse_sse(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "error");
    // The provider's own message is passed on with the provider's name in front, and the entry
    // records the same words. Its status is 200 because the stream had begun; the same failure on
    // a whole reply is a 502.
    EXPECT_EQ(events.back().data, json::compact(korv::translate::error_body("api_error", "Respo: kaput")));
    g.expect_one_entry(200, "Respo: kaput");
}

// ---- whole replies -----------------------------------------------------------

TEST(MessagesWhole, AnthropicReplyPassesByteForByte) {
    GatewayHarness g;
    // Odd spacing and a 201: the bytes arrive untouched, the entry keeps 201.
    std::string body = "{ \"id\":\"msg_1\",  \"type\":\"message\",\"content\":[{\"type\":\"text\",\"text\":\"0.70\"}] }";
    // The extra header is there to be dropped: the check below makes sure that it doesn't reach
    // the client.
    g.fake.on_any(Reply::json(201, body).header("x-provider", "secret"));
    auto r = g.post("/v1/messages", message_request("claude-kv-anth", false));
    // The client gets 200 where the provider said 201. The provider's own status is kept in the
    // entry alone.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("x-provider"));
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 201);
    // The body has no usage object, which counts as zero and not as an error.
    EXPECT_EQ(log[0].input_tokens, 0u);
    EXPECT_EQ(log[0].output_tokens, 0u);
    EXPECT_FALSE(log[0].streamed);
}

TEST(MessagesWhole, AnthropicReplyUsageIsRecorded) {
    GatewayHarness g;
    g.fake.on_any(Reply::json(200, wire::anthropic_message("up-anth", "Hi")));
    auto r = g.post("/v1/messages", message_request("claude-kv-anth", false));
    EXPECT_EQ(r.status, 200);
    g.expect_one_entry_counting(12u, 34u);
}

// A whole reply that breaks off is a failure, not an empty success.
TEST(MessagesWhole, AnthropicReplyCutIsA502) {
    GatewayHarness g;
    // The provider announces success and then sends none of the body. The gateway must have the
    // whole body before it settles the client's status, or it would already have answered 200.
    g.fake.on_any(Reply::json(200, wire::anthropic_message("up-anth", "Hello there")).cut_after(0));
    auto r = g.post("/v1/messages", message_request("claude-kv-anth", false));
    EXPECT_EQ(r.status, 502);
    json::value body = parse(r.body);
    EXPECT_EQ(json::str(json::pointer(body, "/error/type")), "api_error");
    EXPECT_EQ(error_message(r), "Anthro sent a reply Korvane can't read.");
    g.expect_one_entry(502, "Anthro sent a reply Korvane can't read.");
}

TEST(MessagesWhole, ChatReplyIsConvertedWithTheClientsModelName) {
    GatewayHarness g;
    // The reply names the provider's model, up-chat. The client must see the name it asked for.
    g.fake.on_any(Reply::json(200, wire::chat_completion("up-chat", "Converted text")));
    auto r = g.post("/v1/messages", message_request("claude-kv-chat", false));
    EXPECT_EQ(r.status, 200);
    auto m = parse(r.body);
    EXPECT_EQ(json::str(m, "model"), "claude-kv-chat");
    EXPECT_EQ(json::str(json::pointer(m, "/content/0/text")), "Converted text");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].input_tokens, 12u);
    EXPECT_EQ(log[0].output_tokens, 34u);
}

TEST(MessagesWhole, ChatReplyThatIsNotJsonIsA502) {
    GatewayHarness g;
    // A 200 from the provider is not enough: a page of HTML can't be converted, so the client gets
    // a 502 and the entry records the same.
    g.fake.on_any(Reply::text(200, "<html><body>Gateway</body></html>", "text/html"));
    auto r = g.post("/v1/messages", message_request("claude-kv-chat", false));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_message(r), "Chatty sent a reply Korvane can't read.");
    g.expect_one_entry(502, "Chatty sent a reply Korvane can't read.");
}

// A whole reply of either format that ends before its length is reached,
// closed or reset, is answered and recorded as unreadable.
TEST(MessagesWhole, ReplyEndingMidReadIsA502) {
    struct Case {
        const char* name;
        std::string model;
        Reply reply;
        std::string provider;
    };
    // Closed and reset are different errors at the socket. Both must lead to the same answer, so
    // that the client's message doesn't depend on how the connection ended.
    const Case cases[] = {
        {"chat_closed", "claude-kv-chat", Reply::json(200, wire::chat_completion("up-chat", "Hello")).cut_after(0),
         "Chatty"},
        {"chat_reset", "claude-kv-chat", Reply::json(200, wire::chat_completion("up-chat", "Hello")).reset_after(0),
         "Chatty"},
        {"anthropic_reset", "claude-kv-anth",
         Reply::json(200, wire::anthropic_message("up-anth", "Hello")).reset_after(0), "Anthro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayHarness g;
        g.fake.on_any(c.reply);
        auto r = g.post("/v1/messages", message_request(c.model, false));
        const std::string text = c.provider + " sent a reply Korvane can't read.";
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(json::str(json::pointer(parse(r.body), "/error/type")), "api_error");
        EXPECT_EQ(error_message(r), text);
        g.expect_one_entry(502, text);
    }
}

// A client that cancels (HTTP/2) or hangs up (HTTP/1.1) while a whole reply
// is still being read is recorded once, with the provider's status and the
// client's leaving, and the provider's transfer ends.
TEST(MessagesWhole, ClientCancellingMidReplyIsRecorded) {
    struct Case {
        const char* name;
        const char* path;
        std::string model;
        Reply reply;
        const char* note;
    };
    // The note names the client by its path: Claude for /v1/messages, Codex for /v1/responses. The
    // responses case stalls after two frames of a stream, since that provider streams even when
    // the client wants a whole reply.
    const Case cases[] = {
        {"anthropic", "/v1/messages", "claude-kv-anth",
         Reply::json(200, wire::anthropic_message("up-anth", "Hello")).stall_after(0), "Claude closed the connection."},
        {"chat", "/v1/messages", "claude-kv-chat",
         Reply::json(200, wire::chat_completion("up-chat", "Hello")).stall_after(0), "Claude closed the connection."},
        {"responses", "/v1/messages", "claude-kv-resp",
         Reply::sse(wire::responses_events("up-resp", "Hello")).stall_after(2), "Claude closed the connection."},
        {"codex", "/v1/responses", "claude-kv-chat",
         Reply::json(200, wire::chat_completion("up-chat", "Hello")).stall_after(0), "Codex closed the connection."},
    };
    for (bool h2 : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
        GatewayHarness g;
        g.fake.on_any(c.reply);
        std::string body = std::string(c.path) == "/v1/messages"
                               ? message_request(c.model, false)
                               : json::compact(json::object{{"model", c.model}, {"input", "Hi"}});
        const Fields headers{{"x-api-key", g.token}, {"content-type", "application/json"}};
        // Until the provider has answered part of its reply, and the gateway
        // has had time to take the head of it.
        auto wait_for_reply_head = [&] {
            // The deadline keeps a provider that never answers from hanging the test; the lambda
            // then returns false and the ASSERT at the call stops it. The pause after the loop
            // covers the time between the provider's write and the gateway's read.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (g.fake.bytes_sent(0) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return g.fake.bytes_sent(0) > 0;
        };
        if (h2) {
            H2Client client(g.port);
            auto id = client.submit("POST", c.path, headers, body);
            ASSERT_TRUE(wait_for_reply_head());
            // Cancels one stream and leaves the connection open. The provider's transfer has to
            // end while the client object still exists, so closing the connection can't be what
            // ended it.
            client.reset(id);
            EXPECT_TRUE(g.fake.wait_client_gone(0));
        } else {
            {
                H1Client client(g.port);
                client.request("POST", c.path, headers, body);
                ASSERT_TRUE(wait_for_reply_head());
            }  // hung up
            EXPECT_TRUE(g.fake.wait_client_gone(0));
        }
        auto log = g.entries(1);
        ASSERT_EQ(log.size(), 1u);
        // The client was sent no reply, so the 200 here is the provider's, taken from the head
        // that arrived before the stall.
        EXPECT_EQ(log[0].status, 200);
        EXPECT_EQ(log[0].error, c.note);
    }
}

// The same on a kept connection, one whole exchange and a GET later: the
// hang-up during the last request is still noticed, and the earlier
// requests, answered in full, are not taken for one.
TEST(MessagesWhole, HangUpOnAKeptConnectionEndsTheTransfer) {
    GatewayHarness g;
    // The 1 limits this reply to one request; the next request that reaches the provider gets the
    // stalled reply set up below.
    g.fake.on_any(Reply::json(200, wire::anthropic_message("up-anth", "Hello")), 1);
    g.fake.on_any(Reply::json(200, wire::anthropic_message("up-anth", "Hello")).stall_after(0));
    const Fields headers{{"x-api-key", g.token}, {"content-type", "application/json"}};
    {
        H1Client client(g.port);
        client.request("POST", "/v1/messages", headers, message_request("claude-kv-anth", false));
        // Reading the reply in full matters: it leaves the connection clean for the next request
        // and makes this exchange one that must not be recorded as a hang-up.
        EXPECT_EQ(client.read_reply().status, 200);
        // Answered without the provider, so it isn't counted there: the POST that follows is the
        // provider's second request, with index 1.
        client.request("GET", "/v1/models", {{"x-api-key", g.token}});
        EXPECT_EQ(client.read_reply().status, 200);
        client.request("POST", "/v1/messages", headers, message_request("claude-kv-anth", false));
        ASSERT_TRUE(g.fake.wait_requests(2));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g.fake.bytes_sent(1) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }  // hung up
    EXPECT_TRUE(g.fake.wait_client_gone(1));
    EXPECT_TRUE(g.fake.finished(0));
    auto log = g.entries(2);
    ASSERT_GE(log.size(), 2u);
    // The entries are in order of time: the front is the first exchange, which ended well, and the
    // back is the one the client left.
    EXPECT_EQ(log.front().error, std::nullopt);
    EXPECT_EQ(log.back().error, "Claude closed the connection.");
}

TEST(MessagesWhole, ResponsesReplyIsCollectedIntoOneMessage) {
    GatewayHarness g;
    g.fake.on_any(Reply::sse(wire::responses_events("up-resp", "Collected reply")));
    // The client asks for a whole reply while the provider answers with events. The gateway has to
    // gather them, and the JSON content type below shows that none of the stream's form is left.
    auto r = g.post("/v1/messages", message_request("claude-kv-resp", false));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto m = parse(r.body);
    EXPECT_EQ(json::str(m, "model"), "claude-kv-resp");
    EXPECT_EQ(json::str(json::pointer(m, "/content/0/text")), "Collected reply");
    g.expect_one_entry_counting(12u, 34u);
}

TEST(MessagesWhole, ResponsesFailureIsA502WithTheProvidersText) {
    GatewayHarness g;
    // The failure comes after two frames. Nothing has been sent to the client yet, so the status
    // can still say 502, unlike in the streamed test above.
    g.fake.on_any(Reply::sse(failing_responses_stream("x", 2)));
    auto r = g.post("/v1/messages", message_request("claude-kv-resp", false));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_message(r), "Respo: kaput");
    auto log = g.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 502);
    EXPECT_EQ(log[0].error, "Respo: kaput");
    EXPECT_EQ(log[0].input_tokens, 0u);
}

// ---- the request as read --------------------------------------------------------

TEST(MessagesRequest, WrongTokenWinsOverBadJson) {
    GatewayHarness g;
    // Both the token and the body are wrong, and the 401 shows that the token is checked first. A
    // caller without a valid token learns nothing about its body.
    auto r = h1_request(g.port, "POST", "/v1/messages", {{"x-api-key", "kv-wrong"}}, "not json");
    EXPECT_EQ(r.status, 401);
    json::value body = parse(r.body);
    EXPECT_EQ(json::str(json::pointer(body, "/error/type")), "authentication_error");
    EXPECT_EQ(error_message(r), "Korvane: wrong or missing gateway token.");
    // A refused request must stop at the gateway: it reaches no provider and leaves no activity
    // entry.
    EXPECT_EQ(g.fake.request_count(), 0u);
    EXPECT_TRUE(g.shared->recent().empty());
}

TEST(MessagesRequest, BodyThatIsNotJsonIs400) {
    GatewayHarness g;
    // The object breaks off after its first key. The token is good here, so the body is what gets
    // the request refused, again with no provider call and no entry.
    auto r = g.post("/v1/messages", "{\"model\":");
    EXPECT_EQ(r.status, 400);
    json::value body = parse(r.body);
    EXPECT_EQ(json::str(json::pointer(body, "/error/type")), "invalid_request_error");
    EXPECT_EQ(error_message(r), "Korvane: the request body isn't JSON.");
    EXPECT_EQ(g.fake.request_count(), 0u);
    EXPECT_TRUE(g.shared->recent().empty());
}

TEST(MessagesRequest, OddBodiesAreDispatchedAsSent) {
    struct Case {
        const char* name;
        std::string body;
        std::string requested;  // the name the entry records
        bool stream;
    };
    // The text "true" is not the boolean, so the first case counts as not streamed. A model that
    // isn't a string, or a body that isn't an object, is recorded under an empty name and is still
    // sent to a provider.
    for (const Case& c : {
             Case{"stream_as_text", R"({"model":"claude-kv-anth","stream":"true","messages":[]})", "claude-kv-anth", false},
             Case{"model_as_number", R"({"model":5,"messages":[]})", "", false},
             Case{"array_body", R"([1,2,3])", "", false},
         }) {
        SCOPED_TRACE(c.name);
        GatewayHarness g;
        g.fake.on_any(FakeProvider::speaking("ok"));
        auto r = g.post("/v1/messages", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        // Being odd doesn't make a request invalid: as long as the body is JSON, it goes out, and
        // exactly once.
        EXPECT_EQ(g.fake.request_count(), 1u);
        auto log = g.entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].requested_model, c.requested);
        EXPECT_EQ(log[0].streamed, c.stream);
    }
}

TEST(MessagesRequest, SecondKeyServesAfterA429) {
    GatewayHarness g;
    // The first key is refused before any of the reply has begun, so the gateway can still turn to
    // the second without the client seeing the 429.
    g.fake.on_key("a1", Reply::error(429, "Slow down."));
    g.fake.on_key("a2", Reply::sse(wire::anthropic_events("up-anth", "Second key")));
    auto r = g.post("/v1/messages", message_request("claude-kv-anth", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(count_of(event_names(parse_sse(r.body)), "message_stop"), 1);
    // Checks the order as well as the set: a1 is tried first, then a2, and neither is tried twice.
    EXPECT_EQ(g.fake.keys_seen(), (std::vector<std::string>{"a1", "a2"}));
    auto log = g.entries();
    // Two requests to the provider still make one entry, because an entry stands for the client's
    // request. The failed attempt survives in its retry note.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].retry_note, "key 2 of 2 after a 429 on key 1");
}

}  // namespace
