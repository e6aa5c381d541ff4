#pragma once
// The one kind of outgoing HTTP client: provider requests, model lists and
// tests all go through it.
//
// Transfers run in the caller's own runtime: each execution context that
// sends gets an engine driven by that context's reactor, so a request and
// its reply never change threads. The engine is a libcurl multi handle whose
// sockets and timer that context's reactor watches. A coroutine awaits the
// reply head, then takes the body chunk by chunk from a small bounded queue.
// When the reader falls behind, the transfer pauses instead of buffering.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korv/base/result.hpp"
#include "korv/outgoing/http_headers.hpp"

namespace korv {

// One outgoing request.
struct HttpRequest {
    std::string method = "POST";
    std::string url;
    HttpHeaders headers;  // sent in this order after the client's own
    std::string body;   // sent when not empty, or always for POST
    // Sent instead of `body` when set: one immutable body for several
    // attempts (keys, accounts) instead of a copy for each.
    std::shared_ptr<const std::string> shared_body;
    // Limit on the whole exchange (connect, head and body); none by default.
    std::optional<std::chrono::milliseconds> timeout;
    // Replaces the client's 20-second limit on making a connection.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Ignores proxy settings of the environment (calls to the local gateway).
    bool no_proxy = false;
};

// Why an exchange failed.
struct HttpError {
    enum class Kind {
        connect,    // the connection could not be made (refused, DNS, TLS, connect timeout)
        timeout,    // a per-request limit ran out after connecting
        cancelled,  // the reader or the client ended the transfer
        too_large,  // the reply is larger than its reader takes
        other,      // anything else: the peer broke off, a malformed reply, ...
    };
    Kind kind = Kind::other;
    std::string message;             // the client's own text of the failure
    std::string detail;              // the transfer's more precise text, when any
    std::optional<int> system_error; // the operating-system error beneath it, when any
};

// A value or the failure of an exchange.
template <class T>
using HttpResult = Result<T, HttpError>;

namespace detail {
struct Transfer;
struct Core;
}  // namespace detail

// A reply whose head has arrived; the body is read with next() or
// read_all(). Dropping it (or cancel()) ends the transfer at once.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }

    // The next piece of the body; nullopt at its end. Every await resumes on
    // the given executor.
    boost::asio::awaitable<HttpResult<std::optional<std::string>>> next();
    // The rest of the body in one piece; a body longer than `limit` ends the
    // transfer and fails as too large.
    boost::asio::awaitable<HttpResult<std::string>> read_all(
        std::size_t limit = std::numeric_limits<std::size_t>::max());
    // Ends the transfer; further reads report it as cancelled.
    void cancel();

private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<detail::Transfer> t, unsigned status, HttpHeaders headers);
    boost::asio::awaitable<HttpResult<std::optional<std::string>>> next_piece();
    std::shared_ptr<detail::Transfer> transfer_;
    unsigned status_ = 0;
    HttpHeaders headers_;
};

// A whole reply, as the blocking helper gives it.
struct HttpReply {
    unsigned status = 0;
    HttpHeaders headers;
    std::string body;
};

// Settings a client is built with.
struct HttpClientSettings {
    std::string user_agent = "Korvane/1.0.1";
    std::chrono::milliseconds connect_timeout{20000};
    // Body pieces held for a slow reader before the transfer pauses.
    std::size_t queue_chunks = 16;
    // A PEM file of certificate authorities TLS peers may also be signed by
    // (a test's or a bench's own CA), besides the system's; empty: the
    // system's alone.
    std::string ca_file;
};

// The outgoing client. Safe for use from any number of threads; connections
// are kept and reused across requests.
class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the status and headers of the final
    // reply (interim 1xx replies are skipped, redirects are not followed).
    // Resumes on `ex`. Cancelling the awaiting operation ends the transfer.
    boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request,
                                                          boost::asio::any_io_executor ex);

    // Blocking form for background threads: the whole exchange on the
    // client's own runtime thread (started by the first call), so
    // connections are reused across calls. Never call it on an Asio worker.
    HttpResult<HttpReply> fetch(HttpRequest request);

    const HttpClientSettings& settings() const { return settings_; }

private:
    HttpClientSettings settings_;
    std::shared_ptr<detail::Core> core_;
};

// A new client: user agent "Korvane/1.0.1", 20-second connect timeout, no
// overall timeout.
std::shared_ptr<HttpClient> http_client();

}  // namespace korv
