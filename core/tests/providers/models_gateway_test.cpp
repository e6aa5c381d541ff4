// Testing a route through a running gateway: what the test sends, and how
// the gateway's answers and silence read.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "korv/gateway/server.hpp"
#include "korv/providers/upstream_models.hpp"
#include "korv_test/gateway_clients.hpp"

namespace {

using namespace std::chrono_literals;
using korv::upstream::test_through_gateway;
namespace server = korv::server;

// The same token is put in the gateway's configuration and sent by the tests, so a test that wants
// a refusal has to pass a different one.
const std::string kToken = "kv-" + std::string(48, 'a');

// A gateway whose "/v1/messages" answers as the test says and keeps what it got.
class RouteTestGateway : public testing::Test {
protected:
    // Starts a gateway that gives this one answer to every authorized request, after the delay if
    // there is one. Tests call it once and set their limits before calling test_through_gateway.
    void start(server::Reply answer, std::chrono::milliseconds delay = 0ms) {
        korv::Config config;
        // Port 0 lets the system pick a free one, so tests don't collide. The real number is known
        // only after the start and comes from port().
        config.port = 0;
        config.token = kToken;
        auto shared = korv::Shared::create(config, [](std::string_view) { return std::nullopt; });
        // answer and delay are copied because the handler runs after start() has returned. this is
        // kept as a pointer, so the server has to be stopped before the fixture goes away.
        auto started = server::start(shared, [this, answer, delay](std::shared_ptr<korv::Shared> state) {
            server::Router r = server::router(state);
            r.add(server::Method::post, "/v1/messages",
                  [this, answer, delay](std::shared_ptr<korv::Shared> s,
                                 server::Request req) -> boost::asio::awaitable<server::Reply> {
                      // Checked before the request is recorded, so got holds only requests that
                      // carried the right token.
                      if (!server::authorized(req.headers, s->config()->token)) {
                          co_return server::error_response(401, "Korvane: wrong or missing gateway token.");
                      }
                      {
                          // The lock covers the recording alone and is released before the wait
                          // below. Held across a co_await, it could be unlocked on a different
                          // thread, which a std::mutex doesn't allow.
                          std::lock_guard lk(m);
                          got.push_back(req);
                      }
                      if (delay > 0ms) {
                          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
                          // Waits without blocking the server's thread, as a sleep would.
                          co_await t.async_wait(boost::asio::use_awaitable);
                      }
                      co_return answer;
                  });
            return r;
        });
        // A failed ASSERT leaves only this function, not the calling test, so running stays empty
        // in that case.
        ASSERT_TRUE(started.ok()) << started.error();
        running.emplace(std::move(*started));
    }

    ~RouteTestGateway() override {
        // Stops the server while m and got still exist, since a handler may be using them. The
        // check covers tests that never start one.
        if (running) running->stop();
    }

    // Valid only after a successful start(), because it reads the optional without checking it.
    std::uint16_t port() const { return running->port(); }

    korv::upstream::Timeouts limits;
    std::mutex m;
    std::vector<server::Request> got;
    // Declared last and therefore destroyed first, ahead of the mutex and the list that the
    // handlers use.
    std::optional<korv::Running> running;
};

TEST_F(RouteTestGateway, SendsTheRouteTestAndShowsTheReply) {
    start(server::json_response(200, *korv::json::parse(
        R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"OK"}]})")));
    auto reply = test_through_gateway(port(), kToken, "claude-kv-abc234", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");

    ASSERT_EQ(got.size(), 1u);
    // The limit is 64 tokens here, against 32 when a model is tested directly. The rest of the
    // body has the same shape as the Anthropic one.
    EXPECT_EQ(got[0].body,
              R"({"model":"claude-kv-abc234","max_tokens":64,"stream":false,"messages":)"
              R"([{"role":"user","content":"Reply with just: OK"}]})");
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& [name, value] : got[0].headers.fields()) {
        // Keeps the three headers that matter and ignores those the HTTP client adds itself. Their
        // relative order is still checked.
        if (name == "x-api-key" || name == "anthropic-version" || name == "content-type") {
            named.emplace_back(name, value);
        }
    }
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                         {"x-api-key", kToken},
                         {"anthropic-version", "2023-06-01"},
                         {"content-type", "application/json"}}));
}

TEST_F(RouteTestGateway, WrongTokenGivesTheGatewaysOwnMessage) {
    start(server::json_response(200, korv::json::object{}));
    auto reply = test_through_gateway(port(), "kv-wrong", "claude-kv-abc234", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Korvane: wrong or missing gateway token.");
    // Shows that the refusal came from the token check: the handler left before recording
    // anything.
    EXPECT_TRUE(got.empty());
}

TEST_F(RouteTestGateway, TokenThatCouldSplitTheRequestIsNotSent) {
    start(server::json_response(200, korv::json::object{}));
    // A line break in a header value would end that header and begin another. The caller gets the
    // same sentence as for a wrong token, so this case needs no message of its own.
    auto reply = test_through_gateway(port(), kToken + "\r\nx-injected: 1", "claude-kv-abc234", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Korvane: wrong or missing gateway token.");
}

TEST_F(RouteTestGateway, RefusalIsTheMessageAlone) {
    start(server::error_response(404, "Korvane has no models yet. Open Korvane, add a provider and a model."));
    auto reply = test_through_gateway(port(), kToken, "claude-kv-gone00", limits);
    ASSERT_FALSE(reply.ok());
    // Neither the status nor a prefix such as "Acme said 404:" is added, because the gateway's
    // messages already name their source.
    EXPECT_EQ(reply.error(), "Korvane has no models yet. Open Korvane, add a provider and a model.");
}

TEST_F(RouteTestGateway, AnswerThatIsNotJson) {
    server::Response plain;
    plain.headers = {{"content-type", "text/plain"}};
    plain.body = "OK";
    start(plain);
    auto reply = test_through_gateway(port(), kToken, "claude-kv-abc234", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "The gateway's answer wasn't JSON.");
}

TEST_F(RouteTestGateway, SlowGatewayIsNotAnswering) {
    // Well below the 1500 ms delay of the answer, so the limit is what ends the call. The sentence
    // then joins the gateway's own opening with the short text for a timeout.
    limits.gateway = 200ms;
    start(server::json_response(200, korv::json::object{}), 1500ms);
    auto reply = test_through_gateway(port(), kToken, "claude-kv-abc234", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "The gateway isn't answering: it timed out");
}

TEST_F(RouteTestGateway, StoppedGatewayIsNotAnswering) {
    // No gateway is started. The local variable hides the fixture's port(), which would read an
    // empty optional here.
    std::uint16_t port = korv_test::free_port();
    auto reply = test_through_gateway(port, kToken, "claude-kv-abc234", limits);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(),
              "The gateway isn't answering: the connection was refused or the address is wrong");
}

TEST_F(RouteTestGateway, ProxySettingsAreIgnoredForTheGateway) {
    // A proxy that does not exist: going through it could only fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    // Set in both spellings, since clients differ in which one they read, and in ALL_PROXY as the
    // general fallback.
    setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // Only the content array is given, without id, type or role, and that is enough for the reply
    // to be read.
    start(server::json_response(200, *korv::json::parse(R"({"content":[{"type":"text","text":"OK"}]})")));
    auto reply = test_through_gateway(port(), kToken, "claude-kv-abc234", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");
}

}  // namespace
