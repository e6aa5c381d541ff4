#pragma once
// Internals of the gateway's HTTP layer: the live server (route table and
// open connections) and one accepted connection, shared by the HTTP/1.1 and
// HTTP/2 halves.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korv/gateway/server.hpp"

namespace korv::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

class Conn;
struct ReadWatch;

// The request body bytes one gateway may hold at once.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    // Takes n bytes; false (taking nothing) when they would pass the limit.
    bool take(std::size_t n);
    void give(std::size_t n);

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Bytes taken from a budget by one request, given back when it goes.
class Held {
public:
    explicit Held(Budget& budget) : budget_(&budget) {}
    Held(Held&& o) noexcept : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
    Held& operator=(Held&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = o.budget_;
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~Held() { release(); }

    // Holds `total` bytes in all; false when the budget has no room.
    bool hold(std::size_t total) {
        if (total <= bytes_) return true;
        if (!budget_->take(total - bytes_)) return false;
        bytes_ = total;
        return true;
    }
    void release() {
        if (bytes_) budget_->give(std::exchange(bytes_, 0));
    }

private:
    Budget* budget_;
    std::size_t bytes_ = 0;
};

// The running server: what every connection needs, and the set of open
// connections that shutdown walks.
class Hub {
public:
    Hub(std::vector<asio::io_context*> contexts, Router router)
        : contexts_(std::move(contexts)), router(std::move(router)), budget(this->router.buffered_limit()) {}

private:
    const std::vector<asio::io_context*> contexts_;
    std::size_t next_ = 0;

public:
    // Where the next connection lives, in turn. Each context has one
    // thread: a connection, its relays and its provider transfers never
    // change threads. Called by the accept loop only.
    asio::io_context& next_context() { return *contexts_[next_++ % contexts_.size()]; }

    const Router router;
    Budget budget;
    std::atomic<bool> stopping{false};

    // False once shutdown began: the connection is then closed at once.
    bool add(const std::shared_ptr<Conn>& conn);
    void remove(Conn* conn);
    // Asks every connection to finish its exchange and close.
    void begin_shutdown();
    // Closes every connection now, exchanges in progress included.
    void force_close();
    // Waits until no connection is open; false on timeout.
    bool wait_empty(std::chrono::milliseconds timeout);

private:
    std::vector<std::shared_ptr<Conn>> open_connections();

    std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
};

struct H2State;
void h2_destroy(H2State* state);

// One accepted connection. Its coroutines (and, over HTTP/2, one task per
// stream) run on its context's one thread and hold it; it leaves the hub
// when the last of them ends.
class Conn {
public:
    Conn(Hub& hub, tcp::socket socket);
    ~Conn();

    Hub& hub;
    tcp::socket socket;
    // Terminal cancellation of the connection's main coroutine.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    bool idle = true;      // waiting for the next request: shutdown may close it
    bool closing = false;  // finish the exchange in progress, then close
    // Past this the connection is closed: a client that went silent while
    // sending a request, or an idle one. Moved on as the exchange goes.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    void wait_at_most(std::chrono::milliseconds limit) { deadline = std::chrono::steady_clock::now() + limit; }
    void wait_freely() { deadline = std::chrono::steady_clock::time_point::max(); }
    // HTTP/1.1: the wait for readability kept armed from one use to the
    // next (see arm_read_watch), held by the wait itself, not here; and
    // whether end-of-stream now means the client hung up on an exchange.
    std::weak_ptr<ReadWatch> read_watch;
    bool watch_hangup = false;
    std::unique_ptr<H2State, void (*)(H2State*)> h2{nullptr, h2_destroy};

    // Both called on the connection's thread.
    void begin_shutdown();
    void force_close();
};

// Reads the first bytes, tells the protocols apart and serves the connection.
asio::awaitable<void> serve(std::shared_ptr<Conn> conn);

// The two protocol halves; `buffer` holds the bytes read so far.
asio::awaitable<void> serve_http1(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer);
asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer);

// HTTP/2 hooks for Conn::begin_shutdown / force_close.
void h2_begin_shutdown(Conn& conn);
void h2_force_close(Conn& conn);

}  // namespace korv::server::detail
