// Latency of a small request through the outgoing client while 0 or 100
// other streams through the same client are open: stalled (their provider
// sent one event and then nothing) or flowing (an event every 10 ms). The
// client (libcurl on the caller's reactor) must keep serving the fast
// request; p50/p99 are reported as counters. Run: ./scripts/bench or build/release/bench/upstream_client_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "korv/outgoing/http_client.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// A tiny provider on 127.0.0.1: "/fast" answers at once, "/slow" sends one
// event and then holds the connection open until the server stops.
class MiniProvider {
public:
    MiniProvider() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen(1024);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~MiniProvider() {
        ioc_.stop();
        thread_.join();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    asio::awaitable<void> serve(tcp::socket s) {
        boost::beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (req.target() == "/drip") {
                // An event every 10 ms until the client goes.
                static constexpr std::string_view head =
                    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
                co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
                static constexpr std::string_view event = "e\r\ndata: event\n\n\r\n";
                asio::steady_timer t(s.get_executor());
                while (!ec) {
                    t.expires_after(std::chrono::milliseconds(10));
                    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    co_await asio::async_write(s, asio::buffer(event), asio::redirect_error(asio::use_awaitable, ec));
                }
                co_return;
            }
            if (req.target() == "/slow") {
                static constexpr std::string_view head =
                    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                    "e\r\ndata: first\n\n\r\n";
                co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
                char byte;
                while (!ec) {
                    co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
                }
                co_return;
            }
            static constexpr std::string_view fast =
                "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n{\"ok\":true}";
            co_await asio::async_write(s, asio::buffer(fast), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            s.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(ioc_, serve(std::move(s)), asio::detached);
        }
    }

    asio::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Opens n streams through the client on a runtime thread of their own:
// stalled ones (one event, then nothing) or flowing ones (an event every
// 10 ms, each read as it comes).
class StalledStreams {
public:
    StalledStreams(std::shared_ptr<korv::HttpClient> client, const MiniProvider& p, int n, bool flowing) {
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(
                ioc_,
                [this, client, flowing, url = p.url(flowing ? "/drip" : "/slow")]() -> asio::awaitable<void> {
                    korv::HttpRequest r;
                    r.method = "GET";
                    r.url = url;
                    auto sent = co_await client->send(std::move(r), ioc_.get_executor());
                    if (!sent) co_return;
                    auto first = co_await sent->next();
                    ++open_;
                    if (!first || !*first) co_return;
                    for (;;) {
                        auto more = co_await sent->next();  // stalled: never comes until shutdown
                        if (!more || !*more || !flowing) co_return;
                    }
                },
                asio::detached);
        }
        thread_ = std::thread([this] { ioc_.run(); });
        while (open_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~StalledStreams() {
        ioc_.stop();
        thread_.join();
    }

private:
    asio::io_context ioc_{1};
    std::atomic<int> open_{0};
    std::thread thread_;
};

void BM_FastRequestBesideStalledStreams(benchmark::State& state) {
    MiniProvider provider;
    auto client = korv::http_client();
    const int stalled = static_cast<int>(state.range(0));
    auto streams = std::make_unique<StalledStreams>(client, provider, stalled, state.range(1) != 0);
    korv::HttpRequest fast;
    fast.method = "GET";
    fast.url = provider.url("/fast");
    (void)client->fetch(fast);  // warm connection
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto reply = client->fetch(fast);
        auto t1 = std::chrono::steady_clock::now();
        if (!reply || reply->status != 200) state.SkipWithError("fast request failed");
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    streams.reset();
    client.reset();
}
// Args: open streams, whether they flow (1) or stall (0).
BENCHMARK(BM_FastRequestBesideStalledStreams)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
