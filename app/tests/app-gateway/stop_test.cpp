// Stopping the gateway while a request is still open through it: the window
// never waits for the open request, the port is free at once for Start or a
// port change, the open request still finishes, and Quit waits for it.

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "harness.h"
#include "korv_test/gateway_clients.hpp"
#include "shell/activation.h"

namespace korvane::test {
namespace {

using korv_test::Reply;
using namespace std::chrono_literals;

// The id ab3x9q ties provider, key and route together. Clients ask for the route by "claude-kv-"
// plus its id, so r1abcd is requested as claude-kv-r1abcd.
ConfigBuilder one_route() {
    return ConfigBuilder()
        .provider(provider("ab3x9q", "Brennock"))
        .keys("ab3x9q", {"k1"})
        .route(route("r1abcd", "Fast", "ab3x9q", "fast-1"));
}

// A streamed request through the gateway, read up to its first event.
class OpenStream {
public:
    // Blocks until the first event has come through, so a Stop clicked after construction meets a
    // reply that is already under way.
    OpenStream(std::uint16_t port, const std::string& token) : client_(port) {
        client_.request("POST", "/v1/messages",
                        {{"x-api-key", token}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                        R"({"model":"claude-kv-r1abcd","max_tokens":32,"stream":true,)"
                        R"("messages":[{"role":"user","content":"Hi"}]})");
        read_until("message_start");
    }

    // Reads until `marker` arrived; false when the connection ended first.
    bool read_until(std::string_view marker) {
        // Searches all the text received so far, which finds a marker split over two reads and
        // returns without reading when it has already arrived.
        while (got_.find(marker) == std::string::npos) {
            char buf[4096];
            boost::system::error_code ec;
            // Returns as soon as some bytes are there, but blocks without a time limit while the
            // stream is silent. Callers that must keep the window alive run this on another
            // thread.
            const std::size_t n = client_.socket().read_some(boost::asio::buffer(buf), ec);
            if (ec) return false;
            got_.append(buf, n);
        }
        return true;
    }
    const std::string& got() const { return got_; }

private:
    korv_test::H1Client client_;
    std::string got_;
};

// Measures how long a call holds the calling thread, which in these tests is also the window's
// thread.
std::chrono::milliseconds time_of(const std::function<void()>& act) {
    QElapsedTimer clock;
    clock.start();
    act();
    return std::chrono::milliseconds(clock.elapsed());
}

// Ticks the poll until the old gateways are done.
bool old_ones_done(AppHarness& h) {
    // Ticks before it looks, so a gateway that ended since the last try can leave the list first.
    // A stalled stream has to be released beforehand or this waits for the old gateway's grace to
    // run out.
    return h.wait_until(
        [&] {
            h.tick();
            return h.app().gateway.finishing.empty();
        },
        15s);
}

TEST(StopWithAnOpenStream, TheClickReturnsAtOnceAndTheCardReadsOff) {
    // Both Stop buttons must behave alike. Each round builds its own harness, so nothing finishing
    // in the first can disturb the second.
    for (const char* button : {"side-stop", "stop"}) {
        AppHarness h({.config = one_route(), .fake_provider = true});
        // The provider sends the start of the stream and then holds back the rest until release(),
        // which keeps the request open for as long as the test needs.
        h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).stall_after(2));
        h.click("nav-gateway");
        h.click("start");
        ASSERT_TRUE(h.app().running());
        OpenStream stream(h.port(), h.app().config()->token);

        // A stalled provider holds the old gateway for its whole grace; the
        // window must not wait for that.
        EXPECT_LT(time_of([&] { h.click(button); }), 1s) << button;
        EXPECT_TRUE(h.wait_until([&] { return h.text("side-title") == "Gateway off"; }, 15s)) << button;
        EXPECT_TRUE(h.has("start")) << button;
        // Only the listening socket is closed; the connection already accepted lives on in the
        // finishing gateway.
        EXPECT_TRUE(korv_test::connection_refused(h.port())) << "it no longer listens: " << button;
        EXPECT_EQ(h.app().gateway.finishing.size(), 1u) << "the open stream still finishes: " << button;

        h.provider().release();
        EXPECT_TRUE(old_ones_done(h)) << button;
    }
}

TEST(StopWithAnOpenStream, StartWorksWhileTheOldGatewayFinishes) {
    AppHarness h({.config = one_route(), .fake_provider = true});
    // The trailing 1 limits the stalled reply to one request. The message posted later through the
    // new gateway would otherwise hang as well.
    h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).stall_after(2), 1);
    h.click("side-start");
    OpenStream stream(h.port(), h.app().config()->token);
    h.click("side-stop");
    ASSERT_EQ(h.app().gateway.finishing.size(), 1u);

    // The same port, while the old gateway still holds the open stream.
    h.click("side-start");
    ASSERT_TRUE(h.app().running()) << h.app().gateway.server_error.value_or("");
    EXPECT_EQ(h.text("side-title"), "Gateway on");
    auto reply = h.post_message("claude-kv-r1abcd");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Traffic through the new gateway does not touch the old one, which still holds its stream.
    EXPECT_EQ(h.app().gateway.finishing.size(), 1u);

    h.provider().release();
    EXPECT_TRUE(old_ones_done(h));
    EXPECT_TRUE(h.app().running()) << "letting go of the old one leaves the new one alone";
}

TEST(StopWithAnOpenStream, APortChangeReturnsAtOnceAndListensOnTheNewPort) {
    AppHarness h({.config = one_route(), .fake_provider = true});
    h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).stall_after(2), 1);
    h.click("nav-gateway");
    h.click("start");
    const std::uint16_t old_port = h.port();
    OpenStream stream(old_port, h.app().config()->token);

    // Picked while the first gateway is listening, so it cannot be the old port again.
    const std::uint16_t new_port = korv_test::free_port();
    h.type("port-input", QString::number(new_port));
    // One click both stops the old gateway and starts the new one, and still may not wait for the
    // stalled stream.
    EXPECT_LT(time_of([&] { h.click("port-apply"); }), 1s);
    ASSERT_TRUE(h.app().running()) << h.app().gateway.server_error.value_or("");
    EXPECT_EQ(h.app().config()->port, new_port);
    EXPECT_EQ(korv_test::h1_request(new_port, "GET", "/health").status, 200);
    EXPECT_TRUE(korv_test::connection_refused(old_port));
    EXPECT_EQ(h.toasts().back(),
              QString("Port %1. Connected Claude apps need Update on the Apps page (Codex updates itself).").arg(new_port));

    h.provider().release();
    EXPECT_TRUE(old_ones_done(h));
}

TEST(StopWithAnOpenStream, TheOpenRequestFinishesWholeAndIsLogged) {
    AppHarness h({.config = one_route(), .fake_provider = true});
    // Pacing puts 150 ms between the pieces, so the stream is still under way when Stop is clicked
    // and yet ends by itself, without release().
    h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).pace(150ms));
    h.click("side-start");
    OpenStream stream(h.port(), h.app().config()->token);
    h.click("side-stop");
    EXPECT_FALSE(h.app().running());

    // The stream keeps flowing from the stopped gateway to its end.
    auto rest = std::async(std::launch::async, [&] { return stream.read_until("message_stop"); });
    ASSERT_TRUE(h.wait_until([&] { return rest.wait_for(0s) == std::future_status::ready; }, 15s));
    EXPECT_TRUE(rest.get()) << stream.got();
    EXPECT_NE(stream.got().find("Hello"), std::string::npos) << stream.got();

    h.click("nav-activity");
    // The entry for a request that ended after the stop has to reach the Activity page through the
    // poll, hence a tick before each look.
    EXPECT_TRUE(h.wait_until(
        [&] {
            h.tick();
            return h.has("log-0");
        },
        15s));
    EXPECT_EQ(h.text("log-0-status"), "200");
    EXPECT_TRUE(old_ones_done(h));
}

TEST(StopWithAnOpenStream, QuitWaitsForTheGatewaysStillFinishing) {
    {
        AppHarness h({.config = one_route(), .fake_provider = true});
        // First case: a stream that ends on its own within the bound, next to a second gateway
        // that is running normally.
        h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).pace(150ms), 1);
        h.click("side-start");
        OpenStream stream(h.port(), h.app().config()->token);
        h.click("side-stop");
        h.click("side-start");  // a second one, running at the quit
        ASSERT_TRUE(h.app().running());
        // True means that everything, the finishing gateway included, ended within the given time.
        EXPECT_TRUE(h.app().shutdown(10s));
        // Read only after the shutdown has returned. The remaining events must already have been
        // sent, and they stay readable in the socket's buffer.
        EXPECT_TRUE(stream.read_until("message_stop")) << "the quit let the open stream end: " << stream.got();
        EXPECT_TRUE(korv_test::connection_refused(h.port()));
    }
    {
        AppHarness h({.config = one_route(), .fake_provider = true});
        h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).stall_after(2), 1);
        h.click("side-start");
        OpenStream stream(h.port(), h.app().config()->token);
        h.click("side-stop");
        // Second case: the provider is stalled, so the bound passes and the result is false. The
        // call can be repeated, and succeeds once the stream is released.
        EXPECT_FALSE(h.app().shutdown(300ms)) << "a stalled stream outlasts the bound";
        h.provider().release();
        EXPECT_TRUE(h.app().shutdown(10s));
    }
}

// A relaunch meanwhile hands over to this copy instead of starting another:
// the window's thread is free to answer.
TEST(StopWithAnOpenStream, ARelaunchStillHandsOverWhileTheOldGatewayFinishes) {
    // A socket in a fresh directory keeps the test away from any copy of the app running on the
    // same machine.
    QTemporaryDir dir;
    const QString name = QDir(dir.path()).filePath("korvane.sock");
    int activations = 0;
    shell::ActivationServer activation([&] { ++activations; });
    ASSERT_TRUE(activation.listen(name));

    AppHarness h({.config = one_route(), .fake_provider = true});
    h.provider().on_any(Reply::sse(korv_test::wire::anthropic_events("fast-1", "Hello")).stall_after(2), 1);
    h.click("side-start");
    OpenStream stream(h.port(), h.app().config()->token);

    // hand_over() waits for an answer that only this thread's event loop can give, so it needs a
    // thread of its own. The delay makes the relaunch arrive after the Stop click has begun.
    auto relaunch = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        return shell::hand_over(name, 2000);
    });
    h.click("side-stop");
    ASSERT_TRUE(h.wait_until([&] { return relaunch.wait_for(0s) == std::future_status::ready; }, 15s));
    EXPECT_TRUE(relaunch.get());
    EXPECT_EQ(activations, 1);

    h.provider().release();
    EXPECT_TRUE(old_ones_done(h));
}

}  // namespace
}  // namespace korvane::test
