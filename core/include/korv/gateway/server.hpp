#pragma once
// The loopback gateway: its shared state and activity log, the route table
// and token check, the small endpoints, and start/stop of the server thread
// that serves HTTP/1.1 and cleartext HTTP/2 on one port.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/outgoing/upstream.hpp"
#include "korv/base/json.hpp"
#include "korv/base/result.hpp"

namespace korv {

// One activity record; the window redraws when any field differs.
struct LogEntry {
    std::uint64_t at = 0;
    std::string requested_model;
    std::string route_label;
    std::string provider_name;
    std::string upstream_model;
    std::uint16_t status = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool streamed = false;
    std::optional<std::string> error;
    std::optional<std::string> retry_note;

    bool operator==(const LogEntry&) const = default;
};

// The credential a request went out with, as its provider may quote it back
// in a refusal or a failure: such texts show it masked before they are
// forwarded or recorded. Successful answers are never touched.
class KeyMask {
public:
    // Shorter keys are placeholder words ("ollama", "EMPTY") that ordinary text holds; issued keys are 32+.
    static constexpr std::size_t min_length = 16;

    KeyMask() = default;  // masks nothing
    explicit KeyMask(std::string_view key);

    bool empty() const { return key_.empty(); }
    const std::string& key() const { return key_; }
    const std::string& shown() const { return shown_; }
    // `text` with every occurrence of the key in its display form.
    std::string operator()(std::string text) const;

private:
    std::string key_;
    std::string shown_;
};

// One request in flight, from the moment its route and provider are known.
// It keeps the configuration snapshot it was resolved against, so the route
// and provider it points into live as long as the call, whatever the window
// saves meanwhile; nothing of them is copied per request.
struct Call {
    std::string requested_model;
    std::shared_ptr<const Config> config;
    const Route* route = nullptr;        // in *config
    const Provider* provider = nullptr;  // in *config
    Kind kind = Kind::anthropic;         // the wire format of this model
    std::optional<std::string> retry_note;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool streamed = false;
    KeyMask key_mask;  // the credential of the attempt that answered

    // The call of `route` served by `provider`, both entries of `config`,
    // in the wire format the provider uses for the route's model.
    static Call resolved(std::string requested_model, std::shared_ptr<const Config> config,
                         const Route& route, const Provider& provider);

    // The provider's name, the route's label and upstream model ("" when unset).
    const std::string& provider_name() const;
    const std::string& route_label() const;
    const std::string& upstream_model() const;

    // The activity entry of this call's outcome, made now.
    LogEntry entry(std::uint16_t status, std::uint64_t input_tokens, std::uint64_t output_tokens,
                   std::optional<std::string> error) const;
    // The same with both clocks given (tests).
    LogEntry entry_at(std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point mono, std::uint16_t status,
                      std::uint64_t input_tokens, std::uint64_t output_tokens,
                      std::optional<std::string> error) const;
};

// The state the gateway and the window share: the configuration snapshot,
// the keys and first key per provider, the activity log and the client.
class Shared {
public:
    // Reads a provider's stored API keys; nothing when it has none.
    using KeyReader = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

    // The shared state for a configuration, keys read from the secret store.
    static std::shared_ptr<Shared> create(Config config);
    // The same with the keys read through `read_keys`.
    static std::shared_ptr<Shared> create(Config config, const KeyReader& read_keys);
    // The same with the outgoing client built from `client_settings`.
    static std::shared_ptr<Shared> create(Config config, const KeyReader& read_keys,
                                          HttpClientSettings client_settings);

    // The current configuration: an immutable snapshot, never changed after
    // it is handed out (copy it to edit).
    std::shared_ptr<const Config> config() const;
    // Replaces the snapshot; keys and first keys stay as they are.
    void set_config(Config config);

    // A copy of the provider's keys, empty when it has none.
    std::vector<std::string> keys_for(std::string_view provider_id) const;
    // Stores the trimmed non-blank keys; none left removes the entry.
    void set_keys(std::string_view provider_id, std::vector<std::string> keys);

    // Index of the key or account to try first (0 when never set).
    std::uint64_t key_start(std::string_view provider_id) const;
    void set_key_start(std::string_view provider_id, std::uint64_t index);

    // Appends to the activity log, dropping the oldest beyond 200 entries;
    // the error text is cut to error_text_limit bytes.
    void record(LogEntry entry);
    // The log, newest first.
    std::vector<LogEntry> recent() const;
    void clear_log();
    // Changes on every record() and clear_log() and at nothing else, so a
    // poll can skip copying a log it has already seen.
    std::uint64_t log_version() const { return log_version_.load(std::memory_order_acquire); }

    // The outgoing client every provider request goes through.
    const std::shared_ptr<HttpClient>& client() const { return client_; }

    // Bytes of answer one converted stream may keep for its closing events
    // (as much as a whole reply may hold); past it the stream fails.
    std::size_t answer_limit() const { return answer_limit_.load(std::memory_order_relaxed); }
    void set_answer_limit(std::size_t bytes) { answer_limit_.store(bytes, std::memory_order_relaxed); }

    static constexpr std::size_t log_capacity = 200;
    // Bytes of error text an entry keeps; a longer text is cut and ends in "…".
    static constexpr std::size_t error_text_limit = 4096;

private:
    Shared() = default;

    mutable std::shared_mutex config_lock_;
    std::shared_ptr<const Config> config_;
    mutable std::shared_mutex keys_lock_;
    std::map<std::string, std::vector<std::string>, std::less<>> keys_;
    mutable std::shared_mutex starts_lock_;
    std::map<std::string, std::uint64_t, std::less<>> starts_;
    mutable std::mutex log_lock_;
    std::deque<LogEntry> log_;
    std::atomic<std::uint64_t> log_version_{0};
    std::shared_ptr<HttpClient> client_;
    std::atomic<std::size_t> answer_limit_{upstream::reply_limit};
};

namespace server {

// The methods the route table serves; a GET route also answers HEAD.
enum class Method { get, post };

// One request as a handler sees it: headers and the whole body already read.
struct Request {
    Method method = Method::get;
    bool head = false;        // a HEAD served by a GET route: the body is not sent
    std::string target;       // as sent, query included
    std::string path;         // target up to the first '?'
    HttpHeaders headers;      // in the order received
    std::string body;
};

// A whole answer.
struct Response {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The producer of a streamed body: each call gives the next chunk, nothing at
// the end. It is called again only after the previous chunk was handed to the
// client's connection (back-pressure), and dropped, unfinished, when the
// client goes away or the server closes the exchange; it runs on the
// connection's executor and its waits must be cancellable Asio operations.
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// An answer whose body is sent chunk by chunk as it is produced
// (HTTP/1.1 chunked transfer, HTTP/2 DATA frames).
struct StreamingResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    ChunkSource next;
};

using Reply = std::variant<Response, StreamingResponse>;

// A route's handler; the route table hands it the shared state.
using Handler = std::function<boost::asio::awaitable<Reply>(std::shared_ptr<Shared>, Request)>;

// Largest request body a route reads whole (64 MiB).
inline constexpr std::size_t body_limit = 67'108'864;
// Request body bytes held across all connections at once (256 MiB). A
// request that would pass it is answered 503 "overloaded_error", which
// clients retry after a pause; waiting instead would hold its connection
// and descriptor for a time nobody can tell.
inline constexpr std::size_t buffered_limit = 268'435'456;

// How long a connection may keep the gateway waiting.
struct TimeLimits {
    // Silence while a request's header or body is being received.
    std::chrono::milliseconds silence{30'000};
    // An open connection with no request under way. Longer than the idle
    // time clients keep pooled connections for, so a client never sends a
    // request on a connection the gateway is closing.
    std::chrono::milliseconds idle{120'000};
};

// Request body bytes the running gateways hold now.
std::size_t request_bytes_buffered();

// The route table: exact paths, one handler per method, shared state attached.
class Router {
public:
    explicit Router(std::shared_ptr<Shared> state) : state_(std::move(state)) {}

    // `needs_token`: a request without the gateway token is refused from its
    // header, and its body dropped unread.
    void add(Method method, std::string path, Handler handler, bool needs_token = false);
    void set_body_limit(std::size_t limit) { body_limit_ = limit; }
    void set_buffered_limit(std::size_t limit) { buffered_limit_ = limit; }
    void set_time_limits(TimeLimits limits) { time_limits_ = limits; }

    struct Entry {
        std::string path;
        std::optional<Handler> get;
        std::optional<Handler> post;
        bool get_needs_token = false;
        bool post_needs_token = false;
    };
    // The entry of an exact path, or nullptr.
    const Entry* find(std::string_view path) const;
    // The "allow" header value of an entry.
    static std::string allow(const Entry& entry);

    // What the table makes of a request head, before any body is read: the
    // handler that serves it, or the plain answer that refuses it. The path
    // decides 404 and 405 before the declared length decides 413.
    struct Verdict {
        const Handler* handler = nullptr;  // served by this handler
        Method method = Method::get;
        bool head = false;                 // a HEAD served by the GET handler
        std::uint16_t status = 0;          // refused: 404, 405, 413 or 401
        std::string body;                  // the refusal's plain text, when any
        std::vector<std::pair<std::string, std::string>> headers;  // "allow" of a 405
        // The answer once the body has been read and dropped (a wrong token).
        std::optional<Response> after_body;
    };
    // `content_length` is the declared body length, when one was declared
    // and readable (a value beyond 64 bits counts as the largest). The
    // order of refusals: 404 or 405, then 413, then the token's 401.
    Verdict decide(std::string_view method, std::string_view target,
                   std::optional<std::uint64_t> content_length, const HttpHeaders& headers) const;
    // The text of a 413 answer.
    static constexpr std::string_view too_large_text = "Failed to buffer the request body: length limit exceeded";

    // The answer to a request the gateway has no room to receive.
    static constexpr std::string_view busy_text =
        "Korvane: too many requests are being received at once. Try again in a moment.";

    std::size_t body_limit() const { return body_limit_; }
    std::size_t buffered_limit() const { return buffered_limit_; }
    const TimeLimits& time_limits() const { return time_limits_; }
    const std::shared_ptr<Shared>& state() const { return state_; }

private:
    std::shared_ptr<Shared> state_;
    std::vector<Entry> entries_;
    std::size_t body_limit_ = server::body_limit;
    std::size_t buffered_limit_ = server::buffered_limit;
    TimeLimits time_limits_;
};

// Builds the route table of a running gateway.
using RouterFactory = std::function<Router(std::shared_ptr<Shared>)>;

}  // namespace server

// The handle of a running gateway. Dropping it without stop() starts the
// same graceful shutdown, but nobody waits for it.
class Running {
public:
    // `ended` becomes ready when the server thread ends, for whatever reason;
    // `unbound` once the listener is closed after a stop request.
    Running(std::promise<void> shutdown, std::thread thread, std::uint16_t port,
            std::shared_future<void> ended, std::shared_future<void> unbound = {});
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) noexcept;
    ~Running();

    // Signals the graceful shutdown and waits for the server thread: open
    // exchanges finish, and those still open after 10 seconds are closed.
    void stop();

    // Signals the same graceful shutdown and returns as soon as the listener
    // is closed (a moment), so the port is free for a new gateway while the
    // open exchanges finish; wait_finished() or finished() tell when it is
    // over. A window must not freeze meanwhile.
    void request_stop();
    // Waits up to `timeout` for the server thread to end; true once it has
    // ended (it is then joined). After stop() it is true at once.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Whether the server thread has ended: stopped, or gone by a failure
    // while serving. Never blocks.
    bool finished() const;

    // The port the listener was bound to.
    std::uint16_t port() const { return port_; }

private:
    std::optional<std::promise<void>> shutdown_;
    std::optional<std::thread> thread_;
    std::shared_future<void> ended_;
    std::shared_future<void> unbound_;
    std::uint16_t port_ = 0;
};

namespace server {

// Starts the gateway thread and returns once it listens on 127.0.0.1 at the
// configured port (port 0 takes a free one), or why it could not.
Result<Running> start(std::shared_ptr<Shared> shared);
// The same with another route table (tests add routes to it).
Result<Running> start(std::shared_ptr<Shared> shared, RouterFactory make_router);

// The gateway's route table with the shared state attached.
Router router(std::shared_ptr<Shared> shared);

// Whether the request presents the gateway token in "x-api-key" or, when
// that does not match, as "authorization: Bearer "; constant-time compares.
bool authorized(const HttpHeaders& headers, std::string_view token);

// A whole answer: compact JSON, "content-type" "application/json".
Response json_response(std::uint16_t status, const json::value& body);
// An Anthropic error body whose type follows the status.
Response error_response(std::uint16_t status, std::string_view message);

// The model list answered by GET "/v1/models".
json::value models_body(const Config& config);

// GET "/" and "/health".
boost::asio::awaitable<Reply> health(std::shared_ptr<Shared> shared, Request request);
// GET "/v1/models".
boost::asio::awaitable<Reply> models(std::shared_ptr<Shared> shared, Request request);
// POST "/v1/messages/count_tokens".
boost::asio::awaitable<Reply> count_tokens(std::shared_ptr<Shared> shared, Request request);
// POST "/v1/messages".
boost::asio::awaitable<Reply> messages(std::shared_ptr<Shared> shared, Request request);
// POST "/v1/responses".
boost::asio::awaitable<Reply> responses_api(std::shared_ptr<Shared> shared, Request request);

}  // namespace server
}  // namespace korv
