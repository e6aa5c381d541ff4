// The gateway's life cycle: start and stop of the server thread, the accept
// loop, the open connections and the choice of protocol on each.

#include <pthread.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "relay_task.hpp"
#include "server_conn.hpp"

namespace korv {
namespace server::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Open exchanges get this long to finish once shutdown began; a stalled
// provider stream must not freeze whoever stops the gateway.
constexpr auto kGrace = std::chrono::seconds(10);

std::atomic<std::size_t> buffered_now{0};

// Closes the connection once its deadline has passed. It holds the
// connection weakly: an ended connection ends it at the next tick.
asio::awaitable<void> watchdog(std::weak_ptr<Conn> weak, std::chrono::milliseconds tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(tick);
        boost::system::error_code ec;
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
        auto conn = weak.lock();
        if (!conn || !conn->socket.is_open()) co_return;
        if (std::chrono::steady_clock::now() >= conn->deadline) {
            conn->force_close();
            co_return;
        }
    }
}

}  // namespace

// ---- Budget, Hub and Conn ----

bool Budget::take(std::size_t n) {
    std::size_t used = used_.load();
    do {
        if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    buffered_now += n;
    return true;
}

void Budget::give(std::size_t n) {
    used_ -= n;
    buffered_now -= n;
}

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
    const TimeLimits& limits = conn->hub.router.time_limits();
    auto tick = std::clamp(std::min(limits.silence, limits.idle) / 4, std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
    conn->wait_at_most(limits.silence);
    asio::co_spawn(conn->socket.get_executor(), watchdog(conn, tick), asio::detached);
    boost::beast::flat_buffer buffer;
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

}  // namespace server::detail

std::size_t server::request_bytes_buffered() { return server::detail::buffered_now.load(); }

// ---- start and stop ----

namespace {

using namespace server::detail;

struct Startup {
    std::optional<std::string> error;
    std::uint16_t port = 0;
};

asio::awaitable<void> accept_loop(Hub& hub, tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        // Each context has one thread: a connection's work on it is serial.
        auto socket = co_await acceptor.async_accept(hub.next_context().get_executor(),
                                                     redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or an aborted handshake: keep serving.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(redirect_error(use_awaitable, ec));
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
                  server::RouterFactory make_router, std::promise<void> unbound) {
    // One single-threaded context per worker thread, two of them. More
    // threads only raise the throughput of dozens of clients hammering at
    // once; with requests spread out in time, as coding clients send them,
    // each added thread sleeps more and every request then pays waking it
    // (with four, an open loop of 1,000 requests a second took 20-50 us
    // longer and 10-30 us more CPU a request).
    const unsigned n_workers = 2;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    try {
        for (unsigned i = 0; i < n_workers; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            asio::make_service<OneThread>(*contexts.back());
        }
    } catch (const std::exception& e) {
        started.set_value({e.what(), 0});
        return;
    }
    asio::io_context* ioc = contexts.front().get();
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
    std::vector<asio::io_context*> plain;
    for (auto& c : contexts) plain.push_back(c.get());
    hub.emplace(std::move(plain), make_router(std::move(shared)));
    asio::co_spawn(*accept_strand, accept_loop(*hub, *acceptor), asio::detached);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    for (auto& c : contexts) {
        work.push_back(asio::make_work_guard(*c));
        workers.emplace_back([ctx = c.get()] {
            pthread_setname_np(pthread_self(), "korvane-worker");
            ctx->run();
        });
    }

    shutdown.wait();  // sent, or the sender dropped

    asio::post(*accept_strand, [&] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        unbound.set_value();
    });
    hub->begin_shutdown();
    if (!hub->wait_empty(kGrace)) {
        hub->force_close();
        hub->wait_empty(std::chrono::seconds(2));
    }
    // Tasks that outlive their connection (a producer stuck on a provider)
    // are not waited for: stopping the contexts ends them.
    work.clear();
    for (auto& c : contexts) c->stop();
    for (auto& w : workers) w.join();
    acceptor.reset();
    accept_strand.reset();
    contexts.clear();  // destroys what is left, before the hub it refers to
    hub.reset();
}

void thread_body(std::promise<Startup> started, std::shared_ptr<Shared> shared,
                 std::shared_future<void> shutdown, std::uint16_t port,
                 server::RouterFactory make_router, std::promise<void> ended, std::promise<void> unbound) {
    pthread_setname_np(pthread_self(), "korvane-server");
    // Whatever ends the thread, its handle learns it: the promise is kept
    // or broken on the way out.
    std::promise<void> end_report = std::move(ended);
    try {
        serve_thread(std::move(started), std::move(shared), std::move(shutdown), port, std::move(make_router),
                     std::move(unbound));
    } catch (...) {
        // Before the report the starter then hears that the thread ended;
        // after it, the server has simply ended, as when serving fails.
    }
    end_report.set_value();
}

}  // namespace

Running::Running(std::promise<void> shutdown, std::thread thread, std::uint16_t port,
                 std::shared_future<void> ended, std::shared_future<void> unbound)
    : shutdown_(std::move(shutdown)),
      thread_(std::move(thread)),
      ended_(std::move(ended)),
      unbound_(std::move(unbound)),
      port_(port) {}

Running& Running::operator=(Running&& other) noexcept {
    if (this != &other) {
        shutdown_.reset();
        if (thread_ && thread_->joinable()) thread_->detach();
        shutdown_ = std::move(other.shutdown_);
        thread_ = std::move(other.thread_);
        ended_ = std::move(other.ended_);
        unbound_ = std::move(other.unbound_);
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

void Running::request_stop() {
    if (!shutdown_) return;
    try {
        shutdown_->set_value();
    } catch (const std::future_error&) {
    }
    shutdown_.reset();
    // The close is one posted step on the accept strand; the bound only
    // guards against a thread that is gone or stuck. A thread that ended
    // breaks the promise, which counts as closed too.
    if (unbound_.valid()) unbound_.wait_for(std::chrono::seconds(2));
}

bool Running::wait_finished(std::chrono::milliseconds timeout) {
    if (ended_.valid() && ended_.wait_for(timeout) != std::future_status::ready) return false;
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
    return true;
}

bool Running::finished() const {
    return !ended_.valid() || ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Running::stop() {
    request_stop();
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

namespace server {

Result<Running> start(std::shared_ptr<Shared> shared) { return start(std::move(shared), router); }

Result<Running> start(std::shared_ptr<Shared> shared, RouterFactory make_router) {
    const std::uint16_t port = shared->config()->port;
    std::promise<Startup> started;
    auto startup = started.get_future();
    std::promise<void> shutdown;
    std::shared_future<void> signal = shutdown.get_future().share();
    std::promise<void> ended;
    std::shared_future<void> end_report = ended.get_future().share();
    std::promise<void> unbound;
    std::shared_future<void> unbound_report = unbound.get_future().share();
    std::thread thread;
    try {
        thread = std::thread(thread_body, std::move(started), std::move(shared), signal, port,
                             std::move(make_router), std::move(ended), std::move(unbound));
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    try {
        Startup s = startup.get();
        if (s.error) {
            thread.join();
            return fail(std::move(*s.error));
        }
        return Running(std::move(shutdown), std::move(thread), s.port, std::move(end_report),
                       std::move(unbound_report));
    } catch (const std::future_error&) {
        thread.detach();
        return fail("The gateway stopped while starting.");
    }
}

}  // namespace server
}  // namespace korv
