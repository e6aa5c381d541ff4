// The HTTP/1.1 half of a gateway connection: one coroutine loop that reads
// a request, lets the route table decide, and writes the answer.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

#include "server_conn.hpp"
#include "korv/base/text.hpp"

namespace korv::server::detail {

struct ReadWatch {
    using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;
    Waiter waiter;
};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::size_t kBodyReadAhead = 256 * 1024;

// A request body read into a string. Beast's own string body sizes the
// string before each copy, which zero-fills every byte first; appending
// copies each byte once.
struct RequestBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            if (length) {
                if (*length > body_.max_size()) {
                    ec = http::error::buffer_overflow;
                    return;
                }
                body_.reserve(static_cast<std::size_t>(*length));
            }
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t extra = beast::buffer_bytes(buffers);
            if (extra > body_.max_size() - body_.size()) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), b.size());
            }
            ec = {};
            return extra;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

std::string_view path_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

// Plain answers of the HTTP layer itself (404, 405, 413, 400).
http::response<http::string_body> plain(http::status status, std::string body = {}) {
    http::response<http::string_body> res{status, 11};
    if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The socket is non-blocking: what fits goes out at once, the rest waits
// for the socket (the serializer keeps its place).
template <class Res>
asio::awaitable<bool> write_whole(tcp::socket& socket, Res& res, bool head) {
    boost::system::error_code ec;
    http::serializer<false, typename Res::body_type> sr{res};
    if (head) {
        http::write_header(socket, sr, ec);
        if (would_block(ec)) co_await http::async_write_header(socket, sr, redirect_error(use_awaitable, ec));
    } else {
        http::write(socket, sr, ec);
        if (would_block(ec)) co_await http::async_write(socket, sr, redirect_error(use_awaitable, ec));
    }
    co_return !ec;
}

// One wait for readability per connection, left armed from one use to the
// next: between exchanges it is what the idle connection waits on, during
// one it is the hang-up watch. While a request is handled or its body
// streamed the client sends nothing (or its next request): a hang-up shows
// as readable end-of-stream. Noticing it at once, not at the next write,
// lets a handler or a producer waiting on a silent provider go. Each arming
// costs a system call, so a request arms it once, not once per use.
//
// The pending wait holds the watch and the watch its waiter, so a context
// that ends with the wait pending drops the waiting coroutine with it.
std::shared_ptr<ReadWatch> arm_read_watch(const std::shared_ptr<Conn>& conn) {
    if (auto armed = conn->read_watch.lock()) return armed;
    auto watch = std::make_shared<ReadWatch>();
    conn->read_watch = watch;
    conn->socket.async_wait(tcp::socket::wait_read, [conn, watch](boost::system::error_code ec) {
        conn->read_watch.reset();
        if (watch->waiter) {
            // Already on the connection's one thread: resumed in place.
            auto waiter = std::move(watch->waiter);
            std::move(waiter)(ec);
            return;
        }
        if (ec || !conn->watch_hangup || !conn->socket.is_open()) return;
        char byte;
        ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            conn->cancel->emit(asio::cancellation_type::terminal);
    });
    return watch;
}

// Waits until the connection is readable (or closed), through its watch.
template <class Token>
auto async_readable(const std::shared_ptr<Conn>& conn, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [conn](auto handler) {
            // Swapped in: this Asio's move assignment of the type recurses.
            ReadWatch::Waiter(std::move(handler)).swap(arm_read_watch(conn)->waiter);
        },
        token);
}

// Writes one handler reply; false when the connection must close. A streamed
// body is written under the hang-up watch.
asio::awaitable<bool> write_reply(const std::shared_ptr<Conn>& conn, Reply reply, bool head, bool keep_alive) {
    tcp::socket& socket = conn->socket;
    if (auto* whole = std::get_if<Response>(&reply)) {
        http::response<http::string_body> res;
        res.result(whole->status);
        res.version(11);
        for (auto& [n, v] : whole->headers) res.insert(n, v);
        res.keep_alive(keep_alive);
        res.body() = std::move(whole->body);
        res.prepare_payload();
        co_return co_await write_whole(socket, res, head);
    }
    auto& streaming = std::get<StreamingResponse>(reply);
    http::response<http::empty_body> res;
    res.result(streaming.status);
    res.version(11);
    for (auto& [n, v] : streaming.headers) res.insert(n, v);
    res.keep_alive(keep_alive);
    res.chunked(true);
    boost::system::error_code ec;
    http::serializer<false, http::empty_body> sr{res};
    co_await http::async_write_header(socket, sr, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    if (head) co_return false;  // no chunks follow; close rather than leave a chunked body open
    conn->watch_hangup = true;
    arm_read_watch(conn);
    for (;;) {
        std::optional<std::string> chunk = co_await streaming.next();
        if (!chunk) break;
        if (chunk->empty()) continue;  // an empty chunk would end the body
        co_await asio::async_write(socket, http::make_chunk(asio::buffer(*chunk)),
                                   redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    if (ec) co_return false;
    co_await asio::async_write(socket, http::make_chunk_last(), redirect_error(use_awaitable, ec));
    co_return !ec;
}

// Answers a body that could not be read: too large (413) or malformed
// (400); nothing when the client went away.
asio::awaitable<void> refuse_body(const std::shared_ptr<Conn>& conn, boost::system::error_code ec, bool& linger) {
    if (ec == http::error::body_limit) {
        auto res = plain(http::status::payload_too_large, std::string(Router::too_large_text));
        res.keep_alive(false);
        co_await write_whole(conn->socket, res, false);
        linger = true;
    } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
        auto res = plain(http::status::bad_request, "Failed to buffer the request body: " + ec.message());
        res.keep_alive(false);
        co_await write_whole(conn->socket, res, false);
        linger = true;
    }
}

}  // namespace

namespace {

asio::awaitable<void> http1_exchanges(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
    tcp::socket& socket = conn->socket;
    const Router& router = conn->hub.router;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    const TimeLimits& limits = router.time_limits();
    bool linger = false;  // we answered before the request was read to its end
    for (;;) {
        conn->watch_hangup = false;  // between exchanges end-of-stream is a plain close
        if (conn->closing) break;
        if (buffer.size() == 0) conn->wait_at_most(limits.idle);
        // Between requests the connection is idle, and shutdown may close it;
        // once a byte of the next request is here, it is an exchange.
        bool gone = false;
        while (buffer.size() == 0 && !gone) {
            // With the watch still armed from the exchange, whatever came
            // since shows on it: no read to find out (it would mostly fail).
            if (conn->read_watch.expired()) {
                std::size_t n = socket.read_some(buffer.prepare(16 * 1024), ec);  // non-blocking
                if (!ec) {
                    buffer.commit(n);
                    break;
                }
                if (ec != asio::error::would_block && ec != asio::error::try_again) {
                    gone = true;
                    break;
                }
            }
            conn->idle = true;
            co_await async_readable(conn, redirect_error(use_awaitable, ec));
            conn->idle = false;
            gone = ec || conn->closing;
        }
        if (gone) break;
        conn->idle = false;
        conn->wait_at_most(limits.silence);

        // The header first, with no body limit: the route decides 404/405
        // before the size decides 413.
        http::request_parser<RequestBody> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        // Usually the whole header is here already: parse it without a trip
        // through the scheduler, and wait only for what has not arrived.
        http::read_header(socket, buffer, parser, ec);
        if (would_block(ec))
            co_await http::async_read_header(socket, buffer, parser, redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                ec != asio::error::bad_descriptor) {
                auto res = plain(http::status::bad_request);
                res.keep_alive(false);
                co_await write_whole(socket, res, false);
            }
            break;
        }
        auto& req = parser.get();
        // Only a final "chunked" frames a request body; any other coding
        // would leave the body's bytes to be read as the next request.
        if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) {
            auto res = plain(http::status::bad_request);
            res.keep_alive(false);
            co_await write_whole(socket, res, false);
            break;
        }
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = path_of(target);
        HttpHeaders headers;
        for (const auto& f : req) headers.add(f.name_string(), std::string(f.value()));
        Router::Verdict verdict = router.decide(
            std::string_view(req.method_string().data(), req.method_string().size()), target,
            parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt,
            headers);
        const bool head = verdict.head;
        const Method method = verdict.method;
        if (verdict.status == 413) {
            auto res = plain(http::status::payload_too_large, std::move(verdict.body));
            res.keep_alive(false);
            co_await write_whole(socket, res, false);
            linger = true;
            break;
        }
        const bool expects_continue =
            text::ascii_iequals(std::string_view(req[http::field::expect]), "100-continue");
        if (verdict.after_body) {
            // Refused from the header: the body is read and dropped, never
            // held, and the connection stays usable.
            bool keep = req.keep_alive() && !conn->closing;
            if (!parser.is_done() && expects_continue) {
                // The client waits for our word before sending the body;
                // it gets the refusal instead, and the connection closes.
                keep = false;
                linger = true;
            } else if (!parser.is_done()) {
                http::request_parser<http::buffer_body> sink{std::move(parser)};
                sink.body_limit(router.body_limit());
                char scratch[16 * 1024];
                while (!sink.is_done()) {
                    sink.get().body().data = scratch;
                    sink.get().body().size = sizeof scratch;
                    conn->wait_at_most(limits.silence);
                    co_await http::async_read_some(socket, buffer, sink, redirect_error(use_awaitable, ec));
                    if (ec == http::error::need_buffer) ec = {};
                    if (ec) break;
                }
                if (ec) {
                    co_await refuse_body(conn, ec, linger);
                    break;
                }
            }
            conn->wait_freely();
            if (!co_await write_reply(conn, std::move(*verdict.after_body), verdict.head, keep) || !keep)
                break;
            continue;
        }
        if (!verdict.handler) {
            auto res = plain(static_cast<http::status>(verdict.status), std::move(verdict.body));
            for (auto& [n, v] : verdict.headers) res.set(n, v);
            // Unread body bytes would be taken for the next request.
            bool keep = req.keep_alive() && parser.is_done() && !conn->closing;
            linger = !parser.is_done();
            res.keep_alive(keep);
            if (!co_await write_whole(socket, res, req.method() == http::verb::head) || !keep) break;
            continue;
        }
        const Handler& handler = *verdict.handler;
        const std::size_t limit = router.body_limit();
        // The body's bytes count against what all connections may hold:
        // the declared length at once, a chunked body as it grows.
        Held held(conn->hub.budget);
        if (!parser.is_done()) {
            bool room = !parser.content_length() || held.hold(static_cast<std::size_t>(*parser.content_length()));
            if (room && expects_continue) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                co_await http::async_write(socket, cont, redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            parser.body_limit(limit);
            // Room for a declared body up front: the parser then reads it in
            // 64 KB pieces, not in the 16 KB the header read left room for.
            bool read_ahead = false;
            if (room && parser.content_length()) {
                const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(*parser.content_length()),
                                                               kBodyReadAhead);
                if (buffer.capacity() - buffer.size() < want) {
                    buffer.reserve(buffer.size() + want);
                    read_ahead = true;
                }
            }
            // Usually a small body came with its header: parse what is here
            // at once (a completion would be posted, a trip through the
            // scheduler). Beyond that, asynchronous throughout: a large body
            // must not hold the worker.
            for (bool first = true; room && !parser.is_done(); first = false) {
                conn->wait_at_most(limits.silence);
                ec = {};
                if (first) http::read_some(socket, buffer, parser, ec);
                if (!first || would_block(ec))
                    co_await http::async_read_some(socket, buffer, parser, redirect_error(use_awaitable, ec));
                if (ec) break;
                room = held.hold(parser.get().body().size());
            }
            // The read-ahead room goes once the body is read: an idle
            // keep-alive connection does not hold it.
            if (read_ahead) buffer.shrink_to_fit();
            if (!room) {
                held.release();
                conn->wait_freely();
                co_await write_reply(conn, error_response(503, Router::busy_text), false, false);
                linger = true;
                break;
            }
            if (ec) {
                co_await refuse_body(conn, ec, linger);
                break;
            }
        }
        conn->wait_freely();

        Request request;
        request.method = method;
        request.head = head;
        request.target = std::string(target);
        request.path = std::string(path);
        request.headers = std::move(headers);
        request.body = std::move(req.body());
        const bool keep_alive = req.keep_alive();

        // A client that hangs up while its request is handled is noticed at
        // once, so a whole reply ends the provider's transfer instead of
        // running it to the end for nobody.
        if (method == Method::post) {
            conn->watch_hangup = true;
            arm_read_watch(conn);
        }
        Reply reply = co_await handler(router.state(), std::move(request));
        held.release();  // the handler has let go of the body
        bool keep = keep_alive && !conn->closing;
        if (!co_await write_reply(conn, std::move(reply), head, keep) || !keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // A client still sending a body we refused would get a reset instead of
    // our answer if we closed now: read and drop what it sends, for a while.
    if (linger && socket.is_open()) {
        asio::steady_timer deadline(socket.get_executor(), kLinger);
        deadline.async_wait([conn](boost::system::error_code e) {
            boost::system::error_code ignored;
            if (!e) conn->socket.close(ignored);
        });
        std::vector<char> sink(16 * 1024);
        for (std::size_t dropped = 0; dropped < kLingerBytes;) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
            if (ec) break;
            dropped += n;
        }
        deadline.cancel();
    }
    socket.close(ec);
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
    try {
        co_await http1_exchanges(conn, std::move(buffer));
    } catch (...) {
        // Cancelled by a hang-up or by shutdown, or a handler failed: the
        // exchange is over either way.
        boost::system::error_code ec;
        conn->socket.close(ec);
    }
}
}  // namespace korv::server::detail
