// Reference for the gateway's load figures: the smallest Beast server built
// like the gateway (coroutine per connection on its strand, two worker
// threads, keep-alive, TCP_NODELAY) that answers every request with a fixed
// text. Usage: hello_server <port>; runs until SIGINT or SIGTERM.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> session(tcp::socket socket) {
    // Lives across requests: a read may take in bytes of the next pipelined request, and they wait
    // here for the next pass. A buffer made inside the loop would lose them.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        // A Beast parser handles one message, so the loop makes a new one per request; the limits,
        // 65536 header bytes and 67108864 body bytes, have to be set again with it.
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(parser.get().keep_alive());
        res.body() = "Hello, world!";
        // Sets Content-Length from the body, here 13, so it must come after the body is filled in.
        // Without it a keep-alive client could not tell where the answer ends.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> listen(asio::io_context& ioc, tcp::acceptor& acceptor) {
    for (;;) {
        // The new socket gets its own strand as executor; session is spawned on that same
        // executor, so its steps do not overlap though two threads run the context.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hello_server <port>\n");
        return 2;
    }
    asio::io_context ioc{2};
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(),
                                              static_cast<unsigned short>(std::stoi(argv[1]))));
    asio::co_spawn(ioc, listen(ioc, acceptor), asio::detached);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Stopping the context makes both run() calls return, which lets the joins below finish; open
    // connections are not drained first.
    signals.async_wait([&](auto, int) { ioc.stop(); });
    std::thread a([&] { ioc.run(); }), b([&] { ioc.run(); });
    a.join();
    b.join();
}
