// The outgoing client over TLS, the way every real provider is reached:
// against an HTTPS provider with a CA of its own (handed to the client as
// its CA file), over HTTP/1.1 and HTTP/2, connections counted at the
// provider.

#include "korv/outgoing/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv_test/tls_provider.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korv_test::TlsProvider;

namespace {

korv::HttpClientSettings trusting(const TlsProvider& p) {
    korv::HttpClientSettings s;
    s.ca_file = p.ca_file();
    return s;
}

korv::HttpRequest request(const TlsProvider& p) {
    korv::HttpRequest r;
    r.url = p.url("/v1/messages");
    r.body = R"({"model":"m","messages":[]})";
    r.headers.set("content-type", "application/json");
    r.no_proxy = true;
    // Generous: a stall would end as a timeout here instead of hanging.
    r.timeout = 30s;
    return r;
}

// Sends `rounds` rounds of `at_once` requests started together, each round
// `gap` after the last has ended, on one runtime; the failures' texts.
std::vector<std::string> send_rounds(korv::HttpClient& client, const TlsProvider& p, int rounds, int at_once,
                                     std::chrono::milliseconds gap = 0ms) {
    std::vector<std::string> failures;
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int r = 0; r < rounds; ++r) {
                if (r > 0 && gap.count() > 0) {
                    asio::steady_timer wait(ex, gap);
                    co_await wait.async_wait(asio::use_awaitable);
                }
                int left = at_once;
                auto one = [&]() -> asio::awaitable<void> {
                    auto res = co_await client.send(request(p), ex);
                    if (!res) {
                        failures.push_back(res.error().message + " " + res.error().detail);
                    } else if (res->status() != 200) {
                        failures.push_back("status " + std::to_string(res->status()));
                    } else if (auto body = co_await res->read_all(); !body || body->find("\"n\":") == std::string::npos) {
                        failures.push_back("no body");
                    }
                    --left;
                };
                for (int i = 0; i < at_once; ++i) asio::co_spawn(ex, one(), asio::detached);
                asio::steady_timer idle(ex);
                while (left > 0) {
                    idle.expires_after(1ms);
                    co_await idle.async_wait(asio::use_awaitable);
                }
            }
        },
        asio::detached);
    ctx.run();
    return failures;
}

const std::vector<std::string> kNone;

}  // namespace

TEST(HttpsClient, ProviderCaIsTrustedOnlyWhenHandedToTheClient) {
    TlsProvider tls;
    korv::HttpClient stranger;
    auto refused = stranger.fetch(request(tls));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, korv::HttpError::Kind::connect);

    korv::HttpClient client(trusting(tls));
    auto reply = client.fetch(request(tls));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
}

struct Protocol {
    const char* name;
    bool http2;
};
void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

class HttpsReuse : public testing::TestWithParam<Protocol> {};

INSTANTIATE_TEST_SUITE_P(Protocols, HttpsReuse, testing::Values(Protocol{"http1", false}, Protocol{"http2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HttpsReuse, SequentialRequestsShareOneConnection) {
    TlsProvider tls({.http2 = GetParam().http2});
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 20, 1), kNone);
    EXPECT_EQ(tls.requests(), 20u);
    EXPECT_EQ(tls.connections(), 1u);
    EXPECT_EQ(tls.http2_connections(), GetParam().http2 ? 1u : 0u);
    // Each stream ended with its reply's last frame: nothing to reset.
    EXPECT_EQ(tls.resets(), 0u);
}

// libcurl 7.88 resets such a stream (and with IGNORE_CONTENT_LENGTH every one).
TEST(HttpsClient, DISABLED_StreamEndedByAnEmptyFrameAfterTheWholeBodyIsNotReset) {
    // Every byte the Content-Length names arrives before the stream ends:
    // the transfer still waits for the end instead of resetting the stream,
    // which a provider counting resets would answer by closing the
    // connection.
    TlsProvider tls({.http2 = true, .end_stream_apart = true});
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 50, 1), kNone);
    EXPECT_EQ(tls.requests(), 50u);
    EXPECT_EQ(tls.connections(), 1u);
    EXPECT_EQ(tls.resets(), 0u);
}

TEST_P(HttpsReuse, ReplyHeldInTheTlsLayerCompletesWithoutWaiting) {
    // The reply comes as many small TLS records in one write: after the
    // first read the rest sits decrypted or buffered in the client's TLS
    // layer while the socket has nothing more to report.
    TlsProvider tls({.http2 = GetParam().http2, .reply_records = 12, .pad = 40000});
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 10, 1), kNone);
    EXPECT_EQ(tls.requests(), 10u);
    EXPECT_EQ(tls.connections(), 1u);
}

TEST(HttpsClient, RequestsStartedTogetherShareOneHttp2Connection) {
    TlsProvider tls({.http2 = true});
    korv::HttpClient client(trusting(tls));
    // The first burst starts before anything is known of the provider.
    EXPECT_EQ(send_rounds(client, tls, 3, 8), kNone);
    EXPECT_EQ(tls.requests(), 24u);
    EXPECT_EQ(tls.connections(), 1u);
}

TEST(HttpsClient, Http1BurstReusesTheConnectionsOfTheLastOne) {
    TlsProvider tls;
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 3, 4), kNone);
    EXPECT_EQ(tls.requests(), 12u);
    EXPECT_EQ(tls.connections(), 4u);
}

TEST(HttpsClient, StreamRefusedByAClosingConnectionIsSentAgainOnce) {
    // Each connection takes three streams, then refuses the next unprocessed
    // with GOAWAY and closes: the refused request goes out again on a new
    // connection, and the provider processes every request exactly once.
    TlsProvider tls({.http2 = true, .streams_per_connection = 3});
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 7, 1), kNone);
    EXPECT_EQ(tls.requests(), 7u);
    EXPECT_EQ(tls.connections(), 3u);
}

TEST(HttpsClient, Http2ConnectionWithFramesWaitingIsUsedAgain) {
    // After each reply the provider sends a PING and a SETTINGS frame, which
    // wait on the idle connection for the next request: framed traffic, not
    // leftovers of a reply.
    TlsProvider tls({.http2 = true, .frames_after_reply = 20ms});
    korv::HttpClient client(trusting(tls));
    EXPECT_EQ(send_rounds(client, tls, 5, 1, 80ms), kNone);
    EXPECT_EQ(tls.requests(), 5u);
    EXPECT_EQ(tls.connections(), 1u);
    EXPECT_EQ(tls.http2_connections(), 1u);
    // The client read the frames on the connection it kept.
    EXPECT_GE(tls.ping_acks(), 1u);
}

namespace {

using Piece = TlsProvider::Piece;

struct LeftoverCase {
    std::string name;
    std::vector<Piece> pieces;  // the reply, then what follows it
    unsigned status;
    std::string body;
};
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

const std::string kStale = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"stale\":1}";

std::vector<LeftoverCase> leftover_cases() {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    const std::string none = "HTTP/1.1 204 No Content\r\n\r\n";
    return {
        {"SecondReplyLater", {{a}, {kStale, 40ms}}, 200, "{\"a\":1}"},
        // In the reply's own record: libcurl reads them with the body.
        {"BytesPastTheLength", {{a + kStale}}, 200, "{\"a\":1}"},
        // A record of their own in the same write: they reach the client
        // with the reply, behind it.
        {"BytesPastTheLengthInTheirOwnRecord", {{a}, {kStale}}, 200, "{\"a\":1}"},
        // The body's record carries them: libcurl reads no further than the
        // length, and the rest stays decrypted in the client's TLS layer.
        {"BytesPastTheLengthInTheBodysRecord",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n"}, {"{\"a\":1}" + kStale}},
         200,
         "{\"a\":1}"},
        {"BodyWithNoContent", {{none + kStale}}, 204, ""},
        {"BodyWithNoContentInItsOwnRecord", {{none}, {kStale}}, 204, ""},
        {"BodyAfterNoContent", {{none}, {kStale, 40ms}}, 204, ""},
    };
}

}  // namespace

class HttpsLeftovers : public testing::TestWithParam<LeftoverCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, HttpsLeftovers, testing::ValuesIn(leftover_cases()),
                         [](const testing::TestParamInfo<LeftoverCase>& i) { return i.param.name; });

// Whatever followed an HTTP/1.1 reply over TLS answers no later request: the
// next requests go once each, on a new connection, and get their own answers.
TEST_P(HttpsLeftovers, NeverAnswerTheNextRequest) {
    const LeftoverCase& c = GetParam();
    TlsProvider tls({.script = [&](std::size_t index) -> std::optional<std::vector<Piece>> {
        if (index == 0) return c.pieces;
        return std::nullopt;
    }});
    korv::HttpClient client(trusting(tls));
    auto first = client.fetch(request(tls));
    ASSERT_TRUE(first) << first.error().message << " " << first.error().detail;
    EXPECT_EQ(first->status, c.status);
    EXPECT_EQ(first->body, c.body);
    std::this_thread::sleep_for(100ms);  // whatever follows has arrived
    for (int n = 2; n <= 3; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        auto next = client.fetch(request(tls));
        ASSERT_TRUE(next) << next.error().message << " " << next.error().detail;
        EXPECT_EQ(next->status, 200u);
        EXPECT_NE(next->body.find("{\"n\":" + std::to_string(n) + ","), std::string::npos) << next->body;
    }
    EXPECT_EQ(tls.requests(), 3u) << "each request reached the provider once";
    // The first connection was not used again; the second was.
    EXPECT_EQ(tls.connections(), 2u);
}
