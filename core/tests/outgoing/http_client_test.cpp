// The outgoing client against the scripted fake provider: what goes on the
// wire, how replies and failures come back, back-pressure, cancellation, and
// that slow streams never hold up other requests.

#include "korv/outgoing/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv_test/fake_provider.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korv::HttpError;
using korv::HttpRequest;
using korv_test::FakeProvider;
using korv_test::Reply;

namespace {

// Fills in just the method and the address; the body, headers and limits keep the defaults of
// HttpRequest until a test changes them on the returned copy.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

// The method is left unset on purpose of the default: the tests that use this helper rely on
// HttpRequest starting out as a POST, which the first HttpClient test checks on the wire.
// Content-type goes in first, so it precedes the fields a test adds later.
HttpRequest post(std::string url, std::string body) {
    HttpRequest r;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers.set("content-type", "application/json");
    return r;
}

// Runs one coroutine to its end on a private single-threaded runtime.
template <class F>
void run(F f) {
    // f outlives ctx, because a parameter is destroyed after the locals, so the closure and its
    // captures stay valid for as long as the coroutine can use them. Results come back through
    // captured references, which may be read once run() returns, as by then no work is left on the
    // context.
    asio::io_context ctx(1);
    asio::co_spawn(ctx, f(ctx.get_executor()), asio::detached);
    ctx.run();
}

// Suspends the calling coroutine alone. A std::this_thread sleep would block the single runtime
// thread, and with it the transfer the test is watching.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::string big_text(std::size_t n) {
    std::string s(n, 'x');
    // 7 and 26 share no factor, so the text passes through 26 different letters before it repeats:
    // a, h, o, v, c and so on. A lost, doubled or shifted piece therefore shows up in a
    // comparison, unless the shift is a multiple of 26, which a run of one letter would hide at
    // any length.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// A listening socket on 127.0.0.1 with this backlog, closed on scope exit;
// no thread accepts on it unless a test starts one.
class Listener {
public:
    explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(fd_, backlog) != 0)
            return;
        socklen_t len = sizeof addr_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
        ok_ = true;
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    const sockaddr_in& address() const { return addr_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)) + std::string(path);
    }

private:
    int fd_;
    sockaddr_in addr_{};
    bool ok_ = false;
};

// Clears the proxy variables for one test and puts back what was there, so
// a failing check cannot leave a proxy behind for the tests after it.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                             "no_proxy",   "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

class HttpClient : public testing::Test {
protected:
    std::shared_ptr<korv::HttpClient> make_client() const {
        return std::make_shared<korv::HttpClient>(korv::HttpClientSettings{});
    }
};

// The tests build their clients from settings; the factory must stay the
// same client as those defaults.
TEST(HttpClientSettings, FactoryClientHasTheDefaultSettings) {
    auto client = korv::http_client();
    const korv::HttpClientSettings defaults;
    EXPECT_EQ(client->settings().user_agent, "Korvane/1.0.1");
    EXPECT_EQ(client->settings().connect_timeout, 20s);
    EXPECT_EQ(client->settings().user_agent, defaults.user_agent);
    EXPECT_EQ(client->settings().connect_timeout, defaults.connect_timeout);
    EXPECT_EQ(client->settings().queue_chunks, defaults.queue_chunks);
}

TEST(HttpHeaders, SetReplacesInPlaceAndAddAppends) {
    korv::HttpHeaders h;
    h.set("Content-Type", "application/json");
    h.set("x-api-key", "k");
    // Two fields now share one name in different case. The later set("x-extra") must fold them
    // into one, which takes the list from four entries to three.
    h.add("X-Extra", "1");
    h.add("x-extra", "2");
    h.set("CONTENT-TYPE", "text/plain");  // keeps the first place
    h.set("x-extra", "3");                // all values replaced, first place kept
    std::vector<korv::HttpHeaders::Field> want{
        {"content-type", "text/plain"}, {"x-api-key", "k"}, {"x-extra", "3"}};
    // Compares names, values and order together. The names are expected in lower case although the
    // first was set as Content-Type and then as CONTENT-TYPE.
    EXPECT_EQ(h.fields(), want);
    EXPECT_EQ(h.get("X-API-KEY").value_or("?"), "k");
    EXPECT_FALSE(h.get("missing"));
}

TEST_F(HttpClient, SendsHeadersInOrderWithEmptyValuesAndTheExactBody) {
    FakeProvider fake;
    auto client = make_client();
    std::string body = "{\"text\":\"h\xC3\xA9llo \\u0000 \xF0\x9F\x98\x80\",\"n\":0.7}\r\n\t end";
    HttpRequest r = post(fake.url("/v1/messages?beta=true"), body);
    r.headers.set("x-api-key", "sk-test-1");
    r.headers.set("anthropic-version", "2023-06-01");
    r.headers.set("x-empty", "");
    r.headers.set("x-spaced", "a  b");
    auto reply = client->fetch(r);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);

    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/v1/messages?beta=true");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].header("user-agent").value_or(""), "Korvane/1.0.1");
    EXPECT_EQ(got[0].header("x-empty"), std::optional<std::string>(""));
    EXPECT_EQ(got[0].header("x-spaced").value_or(""), "a  b");
    EXPECT_FALSE(got[0].header("expect"));
    EXPECT_FALSE(got[0].header("accept-encoding"));
    // Our fields go out in our order, after the client's own.
    std::vector<std::string> ours;
    for (const auto& n : got[0].header_names()) {
        if (n == "host" || n == "user-agent" || n == "accept" || n == "content-length") continue;
        ours.push_back(n);
    }
    std::vector<std::string> want{"content-type", "x-api-key", "anthropic-version", "x-empty", "x-spaced"};
    EXPECT_EQ(ours, want);
}

TEST_F(HttpClient, LargeBodyGoesWithoutExpectContinue) {
    FakeProvider fake;
    auto client = make_client();
    std::string body = big_text(2 * 1024 * 1024);
    auto reply = client->fetch(post(fake.url("/v1/messages"), body));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].header("expect"));
    EXPECT_EQ(got[0].header("content-length").value_or(""), std::to_string(body.size()));
    EXPECT_EQ(got[0].body, body);
}

// A provider that reads nothing for a while: the body fills both socket
// buffers, the sender has to wait for room, and the provider still gets
// every byte in order.
TEST_F(HttpClient, BodyLargerThanTheSocketBuffersWaitsForTheProvider) {
    Listener listener(4);
    ASSERT_TRUE(listener.ok());
    std::string body = big_text(24 * 1024 * 1024);
    std::string received;
    std::thread provider([&] {
        int c = ::accept(listener.fd(), nullptr, nullptr);
        if (c < 0) return;
        std::this_thread::sleep_for(300ms);
        std::string in;
        char buf[64 * 1024];
        std::size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            auto end = in.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                auto at = in.find("Content-Length: ");
                if (at == std::string::npos || at > end) break;
                want = end + 4 + std::stoul(in.substr(at + 16));
            }
        }
        if (want != std::string::npos && in.size() >= want) received = in.substr(in.find("\r\n\r\n") + 4);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    auto client = make_client();
    HttpRequest r = post(listener.url("/v1/messages"), body);
    r.timeout = 20s;  // a sender that stops at a full buffer fails here, not by hanging
    auto reply = client->fetch(r);
    provider.join();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
}

TEST_F(HttpClient, RedirectsAreHandedBackNotFollowed) {
    FakeProvider fake;
    fake.on_path("/old", Reply::redirect(fake.url("/v1/models")));
    auto client = make_client();
    HttpRequest r = get(fake.url("/old"));
    r.headers.set("x-api-key", "secret");
    auto reply = client->fetch(r);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->headers.get("location").value_or(""), fake.url("/v1/models"));
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpClient, RefusalsComeBackAsRepliesWithTheirBody) {
    FakeProvider fake;
    fake.on_key("k1", Reply::error(429, "Slow down."));
    auto client = make_client();
    HttpRequest r = post(fake.url("/v1/messages"), "{}");
    r.headers.set("x-api-key", "k1");
    auto reply = client->fetch(r);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(reply->body, "{\"error\":{\"type\":\"error\",\"message\":\"Slow down.\"}}");
}

TEST_F(HttpClient, ReusesTheConnectionAcrossRequests) {
    FakeProvider fake;
    auto client = make_client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->fetch(get(fake.url("/v1/models"))).ok());
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].peer_port, got[1].peer_port);
    EXPECT_EQ(got[1].peer_port, got[2].peer_port);
}

// Transfers one after another reuse their handles: nothing of one request
// (its method, body, fields or limits) may leak into the next.
TEST_F(HttpClient, EachRequestGoesOutAsItselfAfterOthers) {
    FakeProvider fake;
    // Slower than the PUT's limit: a limit left behind would cut it short.
    Reply slow = Reply::json(200, "{}");
    slow.delay = 150ms;
    fake.on_path("/d", slow);
    auto client = make_client();
    struct Step {
        std::string method, path, body, field;
    };
    const std::vector<Step> steps{
        {"HEAD", "/a", "", ""},
        {"POST", "/b", big_text(300 * 1024), "x-one"},
        {"PUT", "/c", "{\"c\":1}", "x-two"},
        {"GET", "/d", "", ""},
        {"POST", "/e", "{}", ""},
        {"DELETE", "/f", "", ""},
        {"GET", "/g", "", ""},
    };
    for (const auto& s : steps) {
        HttpRequest r;
        r.method = s.method;
        r.url = fake.url(s.path);
        r.body = s.body;
        if (!s.field.empty()) r.headers.set(s.field, "1");
        if (s.method == "PUT") r.timeout = 50ms;  // a short limit must not outlive its request
        auto reply = client->fetch(r);
        ASSERT_TRUE(reply.ok()) << s.method << " " << reply.error().message;
    }
    auto got = fake.requests();
    ASSERT_EQ(got.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].method + " " + steps[i].path);
        EXPECT_EQ(got[i].method, steps[i].method);
        EXPECT_EQ(got[i].target, steps[i].path);
        EXPECT_EQ(got[i].body, steps[i].body);
        for (const char* f : {"x-one", "x-two"}) EXPECT_EQ(got[i].header(f).has_value(), steps[i].field == f) << f;
    }
}

// Connections opened for a burst of concurrent requests stay open for the
// next burst, even once nothing is running in between.
TEST_F(HttpClient, ABurstReusesTheConnectionsOfTheLastOne) {
    FakeProvider fake;
    fake.on_any(Reply::json(200, "{}").after(400ms));  // so the requests overlap
    auto client = make_client();
    constexpr int kBurst = 8;
    auto burst = [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kBurst; ++i)
            threads.emplace_back([&] { EXPECT_TRUE(client->fetch(get(fake.url("/v1/models"))).ok()); });
        for (auto& t : threads) t.join();
    };
    burst();
    burst();
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 2u * kBurst);
    std::set<std::uint16_t> first, all;
    for (std::size_t i = 0; i < got.size(); ++i) {
        (i < kBurst ? first : all).insert(got[i].peer_port);
    }
    EXPECT_EQ(first.size(), static_cast<std::size_t>(kBurst));  // one connection each
    for (auto port : all) EXPECT_TRUE(first.contains(port)) << "a new connection from port " << port;
}

TEST_F(HttpClient, StreamedBodyArrivesPieceByPieceInOrder) {
    FakeProvider fake;
    auto frames = korv_test::wire::anthropic_events("m", "one two three four");
    fake.on_any(Reply::sse(frames).pace(5ms));
    auto client = make_client();
    std::string all;
    int pieces = 0;
    unsigned status = 0;
    std::string content_type;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto r = co_await client->send(post(fake.url("/v1/messages"), "{\"stream\":true}"), ex);
        EXPECT_TRUE(r.ok());
        if (!r) co_return;
        status = r->status();
        content_type = std::string(r->headers().get("content-type").value_or(""));
        for (;;) {
            auto piece = co_await r->next();
            EXPECT_TRUE(piece.ok());
            if (!piece || !*piece) break;
            all += **piece;
            ++pieces;
        }
    });
    std::string want;
    for (const auto& f : frames) want += f;
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(content_type, "text/event-stream");
    EXPECT_EQ(all, want);
    EXPECT_GT(pieces, 1);  // paced frames arrive separately, not gathered at the end
}

TEST_F(HttpClient, SlowReaderPausesTheTransferInsteadOfBuffering) {
    FakeProvider fake;
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kChunks = 1024;  // 64 MiB in all
    std::vector<std::string> chunks(kChunks, big_text(kChunk));
    fake.on_any(Reply::stream(chunks));
    auto client = make_client();
    std::uint64_t sent_early = 0, sent_later = 0, total = 0;
    bool intact = true;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto r = co_await client->send(get(fake.url("/big")), ex);
        EXPECT_TRUE(r.ok());
        if (!r) co_return;
        auto first = co_await r->next();
        EXPECT_TRUE(first.ok() && *first);
        total += (*first)->size();
        // The reader stops; the provider must stop with it.
        co_await sleep_for(700ms);
        sent_early = fake.bytes_sent(0);
        co_await sleep_for(700ms);
        sent_later = fake.bytes_sent(0);
        std::string expect = big_text(kChunk);
        std::string acc = **first;
        for (;;) {
            auto piece = co_await r->next();
            EXPECT_TRUE(piece.ok());
            if (!piece || !*piece) break;
            total += (*piece)->size();
            acc += **piece;
            while (acc.size() >= kChunk) {
                if (acc.compare(0, kChunk, expect) != 0) intact = false;
                acc.erase(0, kChunk);
            }
        }
    });
    // What is in flight is bounded by socket buffers and the small queue.
    EXPECT_LT(sent_early, 24u * 1024 * 1024);
    EXPECT_EQ(sent_early, sent_later);
    EXPECT_EQ(total, kChunk * kChunks);
    EXPECT_TRUE(intact);
}

TEST_F(HttpClient, DroppingTheReplyEndsTheTransferAtTheProvider) {
    FakeProvider fake;
    fake.on_any(Reply::sse(korv_test::wire::anthropic_events("m", "a b c d e f")).stall_after(2));
    auto client = make_client();
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto r = co_await client->send(post(fake.url("/v1/messages"), "{}"), ex);
        EXPECT_TRUE(r.ok());
        if (!r) co_return;
        auto piece = co_await r->next();
        EXPECT_TRUE(piece.ok() && *piece);
        // r goes out of scope here, mid-stream.
    });
    EXPECT_TRUE(fake.wait_client_gone(0, 5s));
    EXPECT_FALSE(fake.finished(0));
}

TEST_F(HttpClient, CancellingTheWaitForTheHeadEndsTheTransfer) {
    FakeProvider fake;
    fake.on_any(Reply::json(200, "{}").after(3s));
    auto client = make_client();
    asio::io_context ctx(1);
    asio::cancellation_signal cancel;
    std::optional<HttpError::Kind> kind;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto r = co_await client->send(get(fake.url("/slow")), ctx.get_executor());
            if (!r) kind = r.error().kind;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer t(ctx, 100ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto started = std::chrono::steady_clock::now();
    ctx.run();
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, HttpError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(HttpClient, CutStreamReportsAFailureWithText) {
    FakeProvider fake;
    fake.on_any(Reply::sse(korv_test::wire::chat_chunks("m", "a b c d")).cut_after(2));
    auto client = make_client();
    std::optional<HttpError> failure;
    std::string got;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto r = co_await client->send(post(fake.url("/chat/completions"), "{}"), ex);
        EXPECT_TRUE(r.ok());  // the head arrived: the failure belongs to the body
        if (!r) co_return;
        auto body = co_await r->read_all();
        if (!body) failure = body.error();
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, HttpError::Kind::other);
    EXPECT_FALSE(failure->message.empty());
}

TEST_F(HttpClient, RefusedConnectionIsAConnectFailure) {
    auto client = make_client();
    auto reply = client->fetch(get("http://127.0.0.1:" + std::to_string(korv_test::refused_port()) + "/v1/models"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::connect);
    EXPECT_FALSE(reply.error().message.empty());
}

TEST_F(HttpClient, LimitRunningOutAfterConnectingIsATimeout) {
    FakeProvider fake;
    fake.on_any(Reply::json(200, "{}").after(5s));
    auto client = make_client();
    HttpRequest r = get(fake.url("/v1/models"));
    r.timeout = 300ms;
    auto reply = client->fetch(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::timeout);
}

TEST_F(HttpClient, ConnectionThatCannotBeMadeInTimeIsAConnectFailure) {
    // A listener with a full backlog that never accepts: new connections hang.
    Listener listener(0);
    ASSERT_TRUE(listener.ok());
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&listener.address()), sizeof(sockaddr_in));
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    auto client = make_client();
    HttpRequest r = get(listener.url("/v1/models"));
    r.connect_timeout = 300ms;
    auto reply = client->fetch(r);
    for (int c : fillers) ::close(c);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::connect);
}

TEST_F(HttpClient, ProxyFromTheEnvironmentAndItsBypass) {
    ProxyEnvironment env;
    FakeProvider proxy;
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    auto client = make_client();
    auto via = client->fetch(get("http://provider.invalid/v1/models"));
    ASSERT_TRUE(via.ok()) << via.error().message;
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://provider.invalid/v1/models");

    // Calls to the local gateway skip the proxy.
    FakeProvider direct;
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(korv_test::refused_port())).c_str(), 1);
    HttpRequest r = get(direct.url("/v1/models"));
    r.no_proxy = true;
    auto reply = client->fetch(r);
    ::unsetenv("http_proxy");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(direct.request_count(), 1u);
}

// The proxy variables as libcurl reads them for a cleartext request: a
// request any of them applies to reaches the proxy, the others go direct.
TEST_F(HttpClient, ProxyVariablesApplyAsLibcurlReadsThem) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> vars;  // "proxy" stands for the proxy's address
        bool bypass;                                             // the request's own no_proxy
        bool via_proxy;
    };
    const std::vector<Case> cases{
        {"http_proxy", {{"http_proxy", "proxy"}}, false, true},
        {"all_proxy", {{"all_proxy", "proxy"}}, false, true},
        {"ALL_PROXY", {{"ALL_PROXY", "proxy"}}, false, true},
        // Not read for http: a web server's environment may set it from a header.
        {"HTTP_PROXY alone", {{"HTTP_PROXY", "proxy"}}, false, false},
        {"an empty http_proxy", {{"http_proxy", ""}}, false, false},
        {"no_proxy naming the host", {{"http_proxy", "proxy"}, {"no_proxy", "127.0.0.1"}}, false, false},
        {"NO_PROXY naming the host", {{"all_proxy", "proxy"}, {"NO_PROXY", "127.0.0.1"}}, false, false},
        {"no_proxy of every host", {{"http_proxy", "proxy"}, {"no_proxy", "*"}}, false, false},
        {"no_proxy naming another host", {{"http_proxy", "proxy"}, {"no_proxy", "example.com,10.0.0.1"}}, false, true},
        {"the request's own bypass", {{"http_proxy", "proxy"}, {"all_proxy", "proxy"}}, true, false},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyEnvironment env;
        FakeProvider proxy, direct;
        for (const auto& [name, value] : c.vars) {
            std::string v = std::string_view(value) == "proxy" ? proxy.base_url() : value;
            ::setenv(name, v.c_str(), 1);
        }
        HttpRequest r = get(direct.url("/v1/models"));
        r.no_proxy = c.bypass;
        auto reply = client->fetch(r);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(proxy.request_count(), c.via_proxy ? 1u : 0u);
        EXPECT_EQ(direct.request_count(), c.via_proxy ? 0u : 1u);
        if (c.via_proxy && proxy.request_count() == 1) {
            EXPECT_EQ(proxy.requests()[0].target, direct.url("/v1/models"));
        }
    }
}

TEST_F(HttpClient, ShuttingDownTheClientEndsOpenStreams) {
    FakeProvider fake;
    fake.on_any(Reply::sse({"data: 1\n\n"}).stall_after(1));
    auto client = make_client();
    std::optional<HttpError::Kind> kind;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto r = co_await client->send(get(fake.url("/s")), ex);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message + " " + r.error().detail);
        if (!r) co_return;
        auto first = co_await r->next();
        EXPECT_TRUE(first.ok() && *first);
        client.reset();
        auto next = co_await r->next();
        if (!next) kind = next.error().kind;
    });
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, HttpError::Kind::cancelled);
}

// One runtime thread, one client: 100 streams that stall after their first
// event, with nobody reading past it, must not hold up an unrelated request.
TEST_F(HttpClient, HundredStalledStreamsDoNotHoldUpAFastRequest) {
    FakeProvider fake;
    fake.on_path("/slow", Reply::sse({"data: first\n\n", "data: never\n\n"}).stall_after(1));
    fake.on_path("/fast", Reply::json(200, "{\"ok\":true}"));
    auto client = make_client();
    constexpr int kSlow = 100;
    asio::io_context ctx(1);
    std::atomic<int> heads{0};
    std::atomic<int> ended{0};
    std::vector<std::optional<korv::HttpResponse>> open(kSlow);
    for (int i = 0; i < kSlow; ++i) {
        asio::co_spawn(
            ctx,
            [&, i]() -> asio::awaitable<void> {
                auto r = co_await client->send(get(fake.url("/slow")), ctx.get_executor());
                EXPECT_TRUE(r.ok());
                if (!r) co_return;
                auto first = co_await r->next();
                EXPECT_TRUE(first.ok() && *first);
                ++heads;
                auto rest = co_await r->read_all();  // waits for the stall to end
                ++ended;
                (void)rest;
            },
            asio::detached);
    }
    std::optional<unsigned> fast_status;
    bool slow_all_open_meanwhile = false;
    std::chrono::steady_clock::duration fast_took{};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (heads < kSlow) co_await sleep_for(5ms);
            auto t0 = std::chrono::steady_clock::now();
            auto r = co_await client->send(get(fake.url("/fast")), ctx.get_executor());
            if (r) {
                auto body = co_await r->read_all();
                if (body && *body == "{\"ok\":true}") fast_status = r->status();
            }
            fast_took = std::chrono::steady_clock::now() - t0;
            slow_all_open_meanwhile = ended == 0;
            fake.release();
        },
        asio::detached);
    ctx.run();
    ASSERT_TRUE(fast_status);
    EXPECT_EQ(*fast_status, 200u);
    EXPECT_TRUE(slow_all_open_meanwhile);
    EXPECT_EQ(ended, kSlow);
    RecordProperty("fast_request_us_with_100_stalled_streams",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(fast_took).count()));
    std::printf("fast request with %d stalled streams open: %lld us\n", kSlow,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(fast_took).count()));
}

// A runtime torn down while one of its coroutines waits in the client (the
// gateway stopping with a stalled stream open): the waiting task goes with
// the runtime, its transfer ends, and the client stays usable.
TEST_F(HttpClient, RuntimeDestroyedWhileAReaderWaits) {
    FakeProvider fake;
    fake.on_path("/stall", Reply::sse({"data: 1\n\n"}).stall_after(1));
    auto client = make_client();
    std::atomic<bool> parked{false};
    {
        asio::io_context ctx(1);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto r = co_await client->send(get(fake.url("/stall")), ctx.get_executor());
                if (!r) co_return;
                auto first = co_await r->next();
                parked = true;
                auto never = co_await r->next();
                ADD_FAILURE() << "resumed after its runtime was gone";
            },
            asio::detached);
        while (!parked) ctx.run_one();
        ctx.poll();
    }
    EXPECT_TRUE(fake.wait_client_gone(0, 5s));
    fake.release();
    auto again = client->fetch(get(fake.url("/v1/models")));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->status, 200u);
}

namespace {

// Linux lists one entry per thread of the process in this directory, so counting the entries
// counts the threads.
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

// A request and its reply are handled on the caller's own runtime: sending
// starts no thread, a runtime run to its end returns once its exchanges are
// over (kept connections hold nothing up), and the next run on the same
// runtime reuses the connection.
TEST_F(HttpClient, ExchangesRunOnTheCallersRuntimeAndKeepTheirConnection) {
    FakeProvider fake;
    auto client = make_client();
    asio::io_context ctx(1);
    const std::size_t before = thread_count();
    std::size_t during = 0;
    for (int run = 0; run < 2; ++run) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto r = co_await client->send(get(fake.url("/v1/models")), ctx.get_executor());
                EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
                if (!r) co_return;
                auto body = co_await r->read_all();
                EXPECT_TRUE(body.ok());
                during = std::max(during, thread_count());
            },
            asio::detached);
        auto t0 = std::chrono::steady_clock::now();
        ctx.run();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        ctx.restart();
    }
    EXPECT_EQ(during, before);
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].peer_port, got[1].peer_port);
}

// One runtime served by several threads, many exchanges at once, each
// coroutine on its own strand: every reply reaches its own reader whole.
TEST_F(HttpClient, ManyExchangesOnAMultiThreadedRuntime) {
    FakeProvider fake;
    fake.on_any(Reply::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}).pace(1ms));
    auto client = make_client();
    asio::io_context ctx(4);
    constexpr int kExchanges = 64;
    std::atomic<int> whole{0};
    for (int i = 0; i < kExchanges; ++i) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto r = co_await client->send(get(fake.url("/s")), ex);
                if (!r) co_return;
                auto body = co_await r->read_all();
                if (body && *body == "data: a\n\ndata: b\n\ndata: c\n\n") ++whole;
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole, kExchanges);
}

// The client dropped on another thread while its runtime's thread reads a
// stream: the reader hears the transfer was cancelled, the provider sees
// the connection go, and nothing is left running.
TEST_F(HttpClient, DroppingTheClientOnAnotherThreadEndsAStreamBeingRead) {
    FakeProvider fake;
    fake.on_any(Reply::sse({"data: 1\n\n"}).stall_after(1));
    auto client = make_client();
    asio::io_context ctx(1);
    std::atomic<bool> reading{false};
    std::optional<HttpError::Kind> kind;
    asio::co_spawn(
        ctx,
        [&, c = client]() mutable -> asio::awaitable<void> {
            auto r = co_await c->send(get(fake.url("/s")), ctx.get_executor());
            c.reset();  // from here only the main thread holds the client
            EXPECT_TRUE(r.ok());
            if (!r) co_return;
            auto first = co_await r->next();
            EXPECT_TRUE(first.ok() && *first);
            reading = true;
            auto next = co_await r->next();
            if (!next) kind = next.error().kind;
        },
        asio::detached);
    std::thread runner([&] { ctx.run(); });
    while (!reading) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the reader is parked by now
    client.reset();
    runner.join();  // returns only once nothing is left running
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, HttpError::Kind::cancelled);
    EXPECT_TRUE(fake.wait_client_gone(0, 5s));
    fake.release();
}
