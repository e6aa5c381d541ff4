#pragma once
// Internals of the gateway's HTTP layer: the live server (route table and
// open connections) and one accepted connection, shared by the HTTP/1.1 and
// HTTP/2 halves.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "korv/gateway/server.hpp"

namespace korv::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

class Conn;

// The running server: what every connection needs, and the set of open
// connections that shutdown walks.
class Hub {
public:
    Hub(asio::io_context& ioc, Router router) : ioc(ioc), router(std::move(router)) {}

    asio::io_context& ioc;
    const Router router;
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
// stream) run on its strand and hold it; it leaves the hub when the last
// of them ends.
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
    std::unique_ptr<H2State, void (*)(H2State*)> h2{nullptr, h2_destroy};

    // Both called on the strand.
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
