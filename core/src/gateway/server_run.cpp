// Start and stop of the gateway thread, the accept loop, and the HTTP/1.1
// half of the connection handling.

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/socket.h>

#include <cerrno>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "server_conn.hpp"
#include "korv/base/text.hpp"

namespace korv {
namespace server::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Open exchanges get this long to finish once shutdown began; a stalled
// provider stream must not freeze whoever stops the gateway.
constexpr auto kGrace = std::chrono::seconds(10);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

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

}  // namespace

// ---- Hub and Conn ----

bool Hub::add(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(m_);
    if (stopping) return false;
    conns_.emplace(conn.get(), conn);
    return true;
}

void Hub::remove(Conn* conn) {
    std::lock_guard lock(m_);
    conns_.erase(conn);
    if (conns_.empty()) cv_.notify_all();
}

std::vector<std::shared_ptr<Conn>> Hub::open_connections() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(m_);
    out.reserve(conns_.size());
    for (auto& [raw, weak] : conns_)
        if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
}

// The copies are released without the lock held: the last of them may end
// a connection, whose destructor takes the lock.
void Hub::begin_shutdown() {
    {
        std::lock_guard lock(m_);
        stopping = true;
    }
    for (auto& c : open_connections()) asio::post(c->socket.get_executor(), [c] { c->begin_shutdown(); });
}

void Hub::force_close() {
    for (auto& c : open_connections()) asio::post(c->socket.get_executor(), [c] { c->force_close(); });
}

bool Hub::wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return conns_.empty(); });
}

Conn::Conn(Hub& hub, tcp::socket socket) : hub(hub), socket(std::move(socket)) {}

Conn::~Conn() { hub.remove(this); }

void Conn::begin_shutdown() {
    closing = true;
    if (h2) {
        h2_begin_shutdown(*this);
    } else if (idle) {
        boost::system::error_code ec;
        socket.close(ec);
    }
}

void Conn::force_close() {
    closing = true;
    if (h2) h2_force_close(*this);
    cancel->emit(asio::cancellation_type::terminal);
    boost::system::error_code ec;
    socket.close(ec);
}

// ---- protocol sniffing ----

asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    // Decide at the first byte that differs from the HTTP/2 preface: a short
    // HTTP/1.1 request may never reach 24 bytes.
    for (;;) {
        std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
        std::size_t n = std::min(got.size(), kPreface.size());
        if (got.substr(0, n) != kPreface.substr(0, n)) break;
        if (n == kPreface.size()) {
            co_await serve_http2(conn, std::move(buffer));
            co_return;
        }
        boost::system::error_code ec;
        std::size_t read = co_await conn->socket.async_read_some(buffer.prepare(4096),
                                                                 redirect_error(use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(read);
    }
    co_await serve_http1(conn, std::move(buffer));
}

// ---- HTTP/1.1 ----

namespace {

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

// While a request is handled or its body streamed the client sends nothing
// (or its next request): a hang-up shows as readable end-of-stream. Noticing
// it at once, not at the next write, lets a handler or a producer waiting on
// a silent provider go.
asio::awaitable<void> watch_hangup(std::shared_ptr<Conn> conn) {
    boost::system::error_code ec;
    co_await conn->socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
    if (ec || !conn->socket.is_open()) co_return;
    char byte;
    ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        conn->cancel->emit(asio::cancellation_type::terminal);
}

// Starts watch_hangup; emitting the returned signal stops it.
std::shared_ptr<asio::cancellation_signal> start_hangup_watch(const std::shared_ptr<Conn>& conn) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(conn->socket.get_executor(), watch_hangup(conn),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    return stop;
}

// Writes one handler reply; false when the connection must close. A streamed
// body is written under a hang-up watch: the caller's, or one of its own.
asio::awaitable<bool> write_reply(const std::shared_ptr<Conn>& conn, Reply reply, bool head, bool keep_alive,
                                  std::shared_ptr<asio::cancellation_signal>& watch) {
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
    if (!watch) watch = start_hangup_watch(conn);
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

}  // namespace

namespace {

asio::awaitable<void> http1_exchanges(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
    tcp::socket& socket = conn->socket;
    const Router& router = conn->hub.router;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    bool linger = false;  // we answered before the request was read to its end
    for (;;) {
        if (conn->closing) break;
        // Between requests the connection is idle, and shutdown may close it;
        // once a byte of the next request is here, it is an exchange.
        bool gone = false;
        while (buffer.size() == 0 && !gone) {
            std::size_t n = socket.read_some(buffer.prepare(16 * 1024), ec);  // non-blocking
            if (!ec) {
                buffer.commit(n);
                break;
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                gone = true;
                break;
            }
            conn->idle = true;
            co_await socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
            conn->idle = false;
            gone = ec || conn->closing;
        }
        if (gone) break;
        conn->idle = false;

        // The header first, with no body limit: the route decides 404/405
        // before the size decides 413.
        http::request_parser<http::string_body> parser;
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
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = path_of(target);
        const Router::Entry* entry = router.find(path);
        const http::verb verb = req.method();
        const bool head = verb == http::verb::head;
        const std::optional<Handler>* handler = nullptr;
        Method method = Method::get;
        if (entry) {
            if ((verb == http::verb::get || head) && entry->get) {
                handler = &entry->get;
            } else if (verb == http::verb::post && entry->post) {
                handler = &entry->post;
                method = Method::post;
            }
        }
        if (!handler) {
            auto res = plain(entry ? http::status::method_not_allowed : http::status::not_found);
            if (entry) res.set(http::field::allow, Router::allow(*entry));
            // Unread body bytes would be taken for the next request.
            bool keep = req.keep_alive() && parser.is_done() && !conn->closing;
            linger = !parser.is_done();
            res.keep_alive(keep);
            if (!co_await write_whole(socket, res, head) || !keep) break;
            continue;
        }
        const std::size_t limit = router.body_limit();
        if (auto length = parser.content_length(); length && *length > limit) {
            auto res = plain(http::status::payload_too_large,
                             "Failed to buffer the request body: length limit exceeded");
            res.keep_alive(false);
            co_await write_whole(socket, res, false);
            linger = true;
            break;
        }
        if (!parser.is_done()) {
            if (text::ascii_iequals(std::string_view(req[http::field::expect]), "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                co_await http::async_write(socket, cont, redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            parser.body_limit(limit);
            // Asynchronous throughout: a large body must not hold the worker.
            co_await http::async_read(socket, buffer, parser, redirect_error(use_awaitable, ec));
            if (ec) {
                if (ec == http::error::body_limit) {
                    auto res = plain(http::status::payload_too_large,
                                     "Failed to buffer the request body: length limit exceeded");
                    res.keep_alive(false);
                    co_await write_whole(socket, res, false);
                    linger = true;
                } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                           ec != asio::error::operation_aborted &&
                           ec != asio::error::connection_reset) {
                    auto res = plain(http::status::bad_request,
                                     "Failed to buffer the request body: " + ec.message());
                    res.keep_alive(false);
                    co_await write_whole(socket, res, false);
                    linger = true;
                }
                break;
            }
        }

        Request request;
        request.method = method;
        request.head = head;
        request.target = std::string(target);
        request.path = std::string(path);
        request.headers.fields.reserve(std::distance(req.begin(), req.end()));
        for (const auto& f : req)
            request.headers.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        request.body = std::move(req.body());
        const bool keep_alive = req.keep_alive();

        // A client that hangs up while its request is handled is noticed at
        // once, so a whole reply ends the provider's transfer instead of
        // running it to the end for nobody.
        std::shared_ptr<asio::cancellation_signal> watch;
        if (method == Method::post) watch = start_hangup_watch(conn);
        Reply reply = co_await (**handler)(router.state(), std::move(request));
        bool keep = keep_alive && !conn->closing;
        bool written = co_await write_reply(conn, std::move(reply), head, keep, watch);
        if (watch) watch->emit(asio::cancellation_type::terminal);
        if (!written || !keep) break;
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

}  // namespace server::detail

// ---- start and stop ----

namespace {

using namespace server::detail;

struct Startup {
    std::optional<std::string> error;
    std::uint16_t port = 0;
};

asio::awaitable<void> accept_loop(Hub& hub, tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(
            asio::make_strand(hub.ioc), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or an aborted handshake: keep serving.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        // SSE frames are small: never let Nagle hold them back.
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Conn>(hub, std::move(socket));
        if (!hub.add(conn)) continue;
        auto signal = conn->cancel;
        asio::co_spawn(conn->socket.get_executor(), serve(conn),
                       asio::bind_cancellation_slot(signal->slot(),
                                                    [signal](std::exception_ptr) {}));
    }
}

void serve_thread(std::promise<Startup> started, std::shared_ptr<Shared> shared,
                  std::shared_future<void> shutdown, std::uint16_t port,
                  server::RouterFactory make_router) {
    std::optional<asio::io_context> ioc;
    try {
        ioc.emplace(2);
    } catch (const std::exception& e) {
        started.set_value({e.what(), 0});
        return;
    }
    // The acceptor lives on a strand so that shutdown's close is serialised
    // with the accept loop.
    std::optional<Strand> accept_strand(asio::make_strand(*ioc));
    std::optional<tcp::acceptor> acceptor;
    acceptor.emplace(*accept_strand);
    boost::system::error_code ec;
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::string sentence =
            ec == asio::error::address_in_use
                ? "Port " + std::to_string(port) + " is already in use by another program. Pick another port."
                : "Couldn't start on port " + std::to_string(port) + ": " + ec.message();
        acceptor.reset();
        accept_strand.reset();
        started.set_value({std::move(sentence), 0});
        return;
    }
    const std::uint16_t bound = acceptor->local_endpoint(ec).port();
    // From here the listener takes connections into its backlog.
    started.set_value({std::nullopt, bound});

    std::optional<Hub> hub;
    hub.emplace(*ioc, make_router(std::move(shared)));
    asio::co_spawn(*accept_strand, accept_loop(*hub, *acceptor), asio::detached);
    auto work = asio::make_work_guard(*ioc);
    std::thread workers[2];
    for (auto& w : workers)
        w = std::thread([&] {
            pthread_setname_np(pthread_self(), "korvane-worker");
            ioc->run();
        });

    shutdown.wait();  // sent, or the sender dropped

    asio::post(*accept_strand, [&] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
    hub->begin_shutdown();
    if (!hub->wait_empty(kGrace)) {
        hub->force_close();
        hub->wait_empty(std::chrono::seconds(2));
    }
    // Tasks that outlive their connection (a producer stuck on a provider)
    // are not waited for: stopping the context ends them.
    work.reset();
    ioc->stop();
    for (auto& w : workers) w.join();
    acceptor.reset();
    accept_strand.reset();
    ioc.reset();  // destroys what is left, before the hub it refers to
    hub.reset();
}

void thread_body(std::promise<Startup> started, std::shared_ptr<Shared> shared,
                 std::shared_future<void> shutdown, std::uint16_t port,
                 server::RouterFactory make_router) {
    pthread_setname_np(pthread_self(), "korvane-server");
    try {
        serve_thread(std::move(started), std::move(shared), std::move(shutdown), port, std::move(make_router));
    } catch (...) {
        // Before the report the starter then hears that the thread ended;
        // after it, the server has simply ended, as when serving fails.
    }
}

}  // namespace

Running::Running(std::promise<void> shutdown, std::thread thread, std::uint16_t port)
    : shutdown_(std::move(shutdown)), thread_(std::move(thread)), port_(port) {}

Running& Running::operator=(Running&& other) noexcept {
    if (this != &other) {
        shutdown_.reset();
        if (thread_ && thread_->joinable()) thread_->detach();
        shutdown_ = std::move(other.shutdown_);
        thread_ = std::move(other.thread_);
        port_ = other.port_;
        other.shutdown_.reset();
        other.thread_.reset();
    }
    return *this;
}

Running::~Running() {
    // Dropping the sender starts the shutdown; nobody waits for it.
    shutdown_.reset();
    if (thread_ && thread_->joinable()) thread_->detach();
}

void Running::stop() {
    if (shutdown_) {
        try {
            shutdown_->set_value();
        } catch (const std::future_error&) {
        }
        shutdown_.reset();
    }
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

namespace {

// By default glibc hands freed memory of its arenas back to the system and
// serves blocks over 128 KiB with fresh mappings, so every large request's
// buffers (body, parsed text, converted copy) were zero-filled page by page
// again: about 2 ms of a 400 KB converted request. Buffers up to 16 MiB now
// come from the arenas, which keep up to 64 MiB of free memory for reuse.
void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

}  // namespace

namespace server {

Result<Running> start(std::shared_ptr<Shared> shared) { return start(std::move(shared), router); }

Result<Running> start(std::shared_ptr<Shared> shared, RouterFactory make_router) {
    keep_freed_memory_for_reuse();
    const std::uint16_t port = shared->config()->port;
    std::promise<Startup> started;
    auto startup = started.get_future();
    std::promise<void> shutdown;
    std::shared_future<void> signal = shutdown.get_future().share();
    std::thread thread;
    try {
        thread = std::thread(thread_body, std::move(started), std::move(shared), signal, port,
                             std::move(make_router));
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    try {
        Startup s = startup.get();
        if (s.error) {
            thread.join();
            return fail(std::move(*s.error));
        }
        return Running(std::move(shutdown), std::move(thread), s.port);
    } catch (const std::future_error&) {
        thread.detach();
        return fail("The gateway stopped while starting.");
    }
}

}  // namespace server
}  // namespace korv
