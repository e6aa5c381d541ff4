#pragma once
// Plain clients of the gateway for tests: HTTP/1.1 over a raw socket (exact
// bytes) and HTTP/2 with prior knowledge over an nghttp2 client session.

#include <boost/asio.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace korv_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    Fields headers;
    std::string body;
    std::vector<std::string> chunks;  // body pieces as they arrived (HTTP/2 DATA frames)

    std::optional<std::string> header(std::string_view name) const;
};

// A raw HTTP/1.1 connection to 127.0.0.1.
class H1Client {
public:
    explicit H1Client(std::uint16_t port);
    // Writes bytes exactly as given.
    void send(std::string_view bytes);
    // Writes one request with Content-Length (when a body is given).
    void request(std::string_view method, std::string_view target, const Fields& headers = {},
                 std::optional<std::string_view> body = std::nullopt);
    // Reads one reply; `head` when it answers a HEAD request.
    HttpReply read_reply(bool head = false);
    // True when the server closed the connection (reads one byte).
    bool is_closed_by_peer();
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// One-shot HTTP/1.1 exchange on a fresh connection.
HttpReply h1_request(std::uint16_t port, std::string_view method, std::string_view target,
                     const Fields& headers = {}, std::optional<std::string_view> body = std::nullopt);

// An HTTP/2 connection (prior knowledge) to 127.0.0.1.
class H2Client {
public:
    explicit H2Client(std::uint16_t port);
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Queues one request; its stream id. Header values are sent byte for byte.
    std::int32_t submit(std::string_view method, std::string_view path, const Fields& headers = {},
                        std::optional<std::string> body = std::nullopt);
    // Exchanges frames until the stream is closed; its reply.
    HttpReply wait(std::int32_t stream);
    // Exchanges frames until the stream has at least `n` body bytes (or closed).
    const HttpReply& wait_body(std::int32_t stream, std::size_t n);
    // Cancels one stream (RST_STREAM), leaving the connection open.
    void reset(std::int32_t stream);
    // Sends what is queued and reads what arrives once.
    bool pump();
    // True once the server ended the connection.
    bool closed() const { return closed_; }

    HttpReply request(std::string_view method, std::string_view path, const Fields& headers = {},
                      std::optional<std::string> body = std::nullopt) {
        return wait(submit(method, path, headers, std::move(body)));
    }

    struct StreamState {
        HttpReply reply;
        bool done = false;
        std::string upload;
        std::size_t upload_off = 0;
    };

private:
    void flush();

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamState> streams_;
    bool closed_ = false;

    friend struct H2ClientCallbacks;
};

// Whether a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(std::uint16_t port);

// A port that is free right now (bound and released).
std::uint16_t free_port();

// Number of threads of this process.
int thread_count();
// The thread count once it reaches expected, or after 2 s of waiting for it.
int settled_thread_count(int expected);

}  // namespace korv_test
