#pragma once
// A scripted provider for gateway and client tests: an HTTP/1.1 server on
// 127.0.0.1 (ephemeral port, its own thread) that speaks Anthropic Messages,
// Chat Completions, Responses and model lists, whole and streamed, answers
// per key or path as scripted, and records every request it gets.
//
//   korv_test::FakeProvider fake;
//   fake.on_key("k1", Reply::error(429, "Slow down."));
//   fake.on_key("k2", Reply::sse(wire::anthropic_events("m", "Hi")).cut_after(2));
//   ... send to fake.url("/v1/messages") ...
//   EXPECT_EQ(fake.keys_seen(), (std::vector<std::string>{"k1", "k2"}));
//
// Unscripted requests get a plausible answer in the format of their path
// (whole, or streamed when the body says "stream": true).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korv/base/json.hpp"

namespace korv_test {

// One request as the fake received it.
struct Recorded {
    std::string method;
    std::string target;  // as sent, with any query
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    std::string key;  // the x-api-key value, else the Bearer token, else empty
    std::uint16_t peer_port = 0;  // the client's port: equal ports mean a reused connection

    // First value of a header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    // Header names in order, lower-cased.
    std::vector<std::string> header_names() const;
    // The body as JSON; null when it is not JSON.
    korv::json::value json() const;
    // The body asks for a streamed reply ("stream": true).
    bool wants_stream() const;
};

// What the fake answers.
struct Reply {
    enum class End { complete, cut, reset, stall };

    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // whole body, sent with content-length
    std::vector<std::string> chunks;  // streamed body, one chunk each
    bool streamed = false;            // chunked transfer encoding
    bool close_delimited = false;     // no length, no chunked coding: the close ends the body
    std::chrono::milliseconds delay{0};       // before the reply head
    std::chrono::milliseconds chunk_delay{0}; // before each chunk
    End end = End::complete;
    std::size_t end_after = std::numeric_limits<std::size_t>::max();  // chunks before cut/stall

    // A whole reply with content-type "application/json".
    static Reply json(unsigned status, std::string body);
    static Reply json(unsigned status, const char* body) { return json(status, std::string(body)); }
    static Reply json(unsigned status, const korv::json::value& body);
    // A whole reply with the given content type.
    static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
    // A refusal whose body is {"error":{"type":"error","message":...}}.
    static Reply error(unsigned status, std::string message);
    // A 200 event stream (content-type "text/event-stream"), one frame per chunk.
    static Reply sse(std::vector<std::string> frames);
    // A streamed reply of any chunks.
    static Reply stream(std::vector<std::string> chunks, std::string content_type = "application/octet-stream");
    // A redirect to another address.
    static Reply redirect(std::string location, unsigned status = 302);

    Reply& header(std::string name, std::string value);
    // Waits before sending the head.
    Reply& after(std::chrono::milliseconds d);
    // Waits before each chunk.
    Reply& pace(std::chrono::milliseconds d);
    // Drops the connection after n chunks (a whole body is then sent
    // streamed and cut there), without ending the body properly.
    Reply& cut_after(std::size_t n);
    // Sends n chunks, then holds the connection open until release().
    Reply& stall_after(std::size_t n);
    // Like cut_after, but the connection is reset (RST) instead of closed.
    Reply& reset_after(std::size_t n);
    // Sends the body (or its chunks, raw) with neither a length nor chunked
    // coding and then closes the connection, which ends the body properly.
    Reply& until_close();
};

using Responder = std::function<Reply(const Recorded&)>;

// Canned replies in each wire format. `frames` functions give one SSE frame
// per element ("event: ...\ndata: ...\n\n" or "data: ...\n\n").
namespace wire {
inline constexpr unsigned kInputTokens = 12;
inline constexpr unsigned kOutputTokens = 34;

korv::json::value anthropic_message(std::string_view model, std::string_view text,
                                    unsigned in = kInputTokens, unsigned out = kOutputTokens);
std::vector<std::string> anthropic_events(std::string_view model, std::string_view text,
                                          unsigned in = kInputTokens, unsigned out = kOutputTokens);
korv::json::value chat_completion(std::string_view model, std::string_view text,
                                  unsigned in = kInputTokens, unsigned out = kOutputTokens);
std::vector<std::string> chat_chunks(std::string_view model, std::string_view text,
                                     unsigned in = kInputTokens, unsigned out = kOutputTokens);
korv::json::value responses_object(std::string_view model, std::string_view text,
                                   unsigned in = kInputTokens, unsigned out = kOutputTokens);
std::vector<std::string> responses_events(std::string_view model, std::string_view text,
                                          unsigned in = kInputTokens, unsigned out = kOutputTokens);
// {"object":"list","data":[{"id":...,"object":"model",...}, ...]}
korv::json::value model_list(const std::vector<std::string>& ids);
// An SSE frame of an event name (empty: none) and a JSON payload.
std::string frame(std::string_view event, const korv::json::value& data);

// Typical refusal texts.
inline constexpr std::string_view kQuotaText = "Your credit balance is too low: INSUFFICIENT BALANCE.";
inline constexpr std::string_view kNotOnPlanText = "The requested model is not supported.";
}  // namespace wire

// The fake server. Rules are tried in the order they were added; the first
// that matches and has uses left answers.
class FakeProvider {
public:
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

    FakeProvider();
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::string url(std::string_view path) const;

    // Every request carrying this key (x-api-key or Bearer).
    FakeProvider& on_key(std::string key, Reply reply, std::size_t times = kUnlimited);
    FakeProvider& on_key(std::string key, Responder fn, std::size_t times = kUnlimited);
    // Every request to this path (query ignored).
    FakeProvider& on_path(std::string path, Reply reply, std::size_t times = kUnlimited);
    FakeProvider& on_path(std::string path, Responder fn, std::size_t times = kUnlimited);
    // Requests to this path with this key.
    FakeProvider& on(std::string path, std::string key, Reply reply, std::size_t times = kUnlimited);
    // Any request.
    FakeProvider& on_any(Reply reply, std::size_t times = kUnlimited);
    FakeProvider& on_any(Responder fn, std::size_t times = kUnlimited);

    // A responder answering in the format of the request's path, whole or
    // streamed as asked, with this text (the default answer says
    // "Hello from the fake.").
    static Responder speaking(std::string text);

    // Every request received so far, in arrival order.
    std::vector<Recorded> requests() const;
    std::size_t request_count() const;
    // The keys of every request received so far, in order.
    std::vector<std::string> keys_seen() const;
    // Waits until at least n requests arrived; false on timeout.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Body bytes written so far for request i (its reply).
    std::uint64_t bytes_sent(std::size_t i) const;
    // Waits until the client of request i went away before its reply ended.
    bool wait_client_gone(std::size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Whether request i's reply was written to its end.
    bool finished(std::size_t i) const;

    // Ends every stalled reply (closing its connection) and lets later
    // stalls pass at once.
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t refused_port();

}  // namespace korv_test
