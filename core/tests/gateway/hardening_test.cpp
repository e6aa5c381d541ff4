// The gateway against hostile clients and misbehaving providers: request
// framing, memory held per request and per reply, time limits, secrets in
// provider texts, replies cut short or unreadable.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/gateway/server.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_clients.hpp"
#include "korv_test/gateway_harness.hpp"

namespace korv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono;
using namespace std::chrono_literals;
using korv_test::codex_request;
using korv_test::error_message;
using korv_test::Fields;
using korv_test::GatewayHarness;
using korv_test::H1Client;
using korv_test::H2Client;
using korv_test::HttpReply;
using korv_test::message_request;
using korv_test::Reply;
namespace wire = korv_test::wire;

constexpr std::size_t MiB = 1024 * 1024;

std::string error_type(const HttpReply& r) {
    auto v = json::parse(r.body);
    return v.ok() ? std::string(json::str(json::pointer(*v, "/error/type")).value_or("")) : std::string();
}

// The process's resident size (the gateway runs in the test's process).
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// How much the resident size grew since `before` (0 when it shrank).
std::size_t grown_since(std::size_t before) {
    const std::size_t now = resident_bytes();
    return now > before ? now - before : 0;
}

// Reads and drops what arrives until the peer closes (true) or the time
// is up (false).
bool closed_within(tcp::socket& socket, milliseconds limit) {
    auto until = steady_clock::now() + limit;
    for (;;) {
        auto left = duration_cast<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket.native_handle(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n <= 0) continue;
        char buf[16 * 1024];
        ssize_t got = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
}

// Whether any byte of an answer arrives within the time.
bool answer_within(tcp::socket& socket, milliseconds limit) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

void send_all(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
}

// Sends `n` bytes of filler in large writes.
void send_filler(tcp::socket& socket, std::size_t n) {
    const std::string block(MiB, ' ');
    while (n > 0) {
        std::size_t k = std::min(n, block.size());
        asio::write(socket, asio::buffer(block.data(), k));
        n -= k;
    }
}

// ---- raw HTTP/2 frames, for exact control of what arrives together ----

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    std::size_t len = payload.size();
    f += static_cast<char>((len >> 16) & 0xff);
    f += static_cast<char>((len >> 8) & 0xff);
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((stream >> 24) & 0x7f);
    f += static_cast<char>((stream >> 16) & 0xff);
    f += static_cast<char>((stream >> 8) & 0xff);
    f += static_cast<char>(stream & 0xff);
    f += payload;
    return f;
}

std::string hpack_string(std::string_view s) {
    std::string out;
    out += static_cast<char>(s.size());  // all strings here are shorter than 127
    out += s;
    return out;
}

// A POST request head: :method POST, :scheme http, :path, the token.
std::string h2_post_head(std::string_view path, std::string_view token, std::size_t length) {
    std::string block = "\x83\x86";                 // :method POST, :scheme http
    block += '\x04' + hpack_string(path);           // :path, literal value
    block += '\x01' + hpack_string("127.0.0.1");     // :authority (a request needs it), literal value
    block += '\x00' + hpack_string("x-api-key") + hpack_string(token);
    block += '\x00' + hpack_string("content-length") + hpack_string(std::to_string(length));
    return block;
}

// The payload of the next frame from the server of this type and stream
// (and with all of these flags); frames before it are skipped. Nothing when
// the connection ends or 10 s pass first.
std::optional<std::string> h2_await(tcp::socket& socket, std::uint8_t type, std::uint32_t stream,
                                    std::uint8_t flags = 0) {
    std::string in;
    const auto deadline = steady_clock::now() + 10s;
    auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(in[i])); };
    for (;;) {
        while (in.size() >= 9) {
            const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
            if (in.size() < 9 + len) break;
            const std::uint32_t id = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
            if (byte(3) == type && id == stream && (byte(4) & flags) == flags) return in.substr(9, len);
            in.erase(0, 9 + len);
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= 0ms || !answer_within(socket, left)) return std::nullopt;
        char buf[16 * 1024];
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return std::nullopt;
        in.append(buf, n);
    }
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kEmptySettings = h2_frame(4, 0, 0, "");

// ---- a gateway with its limits set for a test ----

class TunedGateway {
public:
    explicit TunedGateway(server::TimeLimits limits, std::size_t buffered = server::buffered_limit) {
        Config c;
        c.port = 0;
        c.token = token;
        shared = Shared::create(std::move(c), [](std::string_view) { return std::nullopt; });
        auto r = server::start(shared, [=](std::shared_ptr<Shared> s) {
            auto router = server::router(std::move(s));
            router.set_time_limits(limits);
            router.set_buffered_limit(buffered);
            return router;
        });
        if (!r.ok()) throw std::runtime_error(r.error());
        running.emplace(std::move(*r));
        port = running->port();
    }
    ~TunedGateway() { running->stop(); }

    std::string token = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";
    std::shared_ptr<Shared> shared;
    std::optional<Running> running;
    std::uint16_t port = 0;
};

// ==== 1. request bodies: the token decided first, a bound on what is held, time limits ====

TEST(RequestBodies, WrongTokenBodyIsDroppedNotHeldThen401) {
    GatewayHarness h;
    const std::size_t connections = 8, declared = 24 * MiB, sent = 20 * MiB;
    std::vector<std::unique_ptr<H1Client>> clients;
    const std::size_t before = resident_bytes();
    for (std::size_t i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<H1Client>(h.port));
        clients.back()->send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: wrong\r\nContent-Length: " +
                             std::to_string(declared) + "\r\n\r\n");
        send_filler(clients.back()->socket(), sent);
    }
    // 160 MiB were sent, unfinished, by clients without the token.
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 64 * MiB) << "bodies of refused requests were held";
    EXPECT_EQ(server::request_bytes_buffered(), 0u);
    for (auto& c : clients) {
        send_filler(c->socket(), declared - sent);
        auto r = c->read_reply();
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(error_message(r), "Korvane: wrong or missing gateway token.");
        // Read to its end, the request leaves the connection usable.
        c->request("GET", "/health");
        EXPECT_EQ(c->read_reply().status, 200);
    }
    EXPECT_EQ(h.fake.request_count(), 0u);
}

TEST(RequestBodies, RefusalsKeepTheirOrder) {
    GatewayHarness h;
    struct Row {
        const char* name;
        std::string head;
        int status;
    } rows[] = {
        {"unknown path, wrong token", "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 404},
        {"method, wrong token", "PUT /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 405},
        {"too large, wrong token", "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", 413},
        {"wrong token", "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 401},
        {"models, wrong token", "GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: nope\r\n\r\n", 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        H1Client c(h.port);
        c.send(row.head);
        if (row.status == 401 && row.head.starts_with("POST")) c.send("0123456789");
        EXPECT_EQ(c.read_reply().status, row.status);
    }
    // HTTP/2: the body is dropped as it comes, then 401.
    H2Client c(h.port);
    std::vector<std::int32_t> ids;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 6; ++i)
        ids.push_back(c.submit("POST", "/v1/messages", {{"x-api-key", "wrong"}}, std::string(20 * MiB, ' ')));
    for (auto id : ids) {
        auto r = c.wait(id);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(error_message(r), "Korvane: wrong or missing gateway token.");
    }
    // The client's own copies of the bodies are 120 MiB of this.
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 180 * MiB) << "bodies of refused streams were held";
    EXPECT_EQ(server::request_bytes_buffered(), 0u);
}

TEST(RequestBodies, BytesHeldAcrossConnectionsAreBounded) {
    // Sixteen clients each announce a 64 MiB body and send part of it: four
    // such bodies fill what the gateway holds; the others are told to come
    // back, with an Anthropic error body.
    TunedGateway gw({30s, 120s});
    std::vector<std::unique_ptr<H1Client>> clients;
    int busy = 0;
    std::vector<H1Client*> accepted;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<H1Client>(gw.port));
        H1Client& c = *clients.back();
        c.send("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: " + gw.token +
               "\r\nContent-Length: " + std::to_string(server::body_limit) + "\r\n\r\n");
        if (answer_within(c.socket(), 500ms)) {
            auto r = c.read_reply();
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(error_type(r), "overloaded_error");
            EXPECT_EQ(error_message(r),
                      "Korvane: too many requests are being received at once. Try again in a moment.");
            ++busy;
        } else {
            accepted.push_back(&c);
        }
        EXPECT_LE(server::request_bytes_buffered(), server::buffered_limit);
    }
    EXPECT_EQ(accepted.size(), server::buffered_limit / server::body_limit);
    EXPECT_EQ(busy, 16 - static_cast<int>(accepted.size()));
    for (H1Client* c : accepted) send_filler(c->socket(), 16 * MiB);
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 160 * MiB);
    // Once one finishes, its room is free again.
    H1Client* first = accepted.front();
    send_filler(first->socket(), server::body_limit - 16 * MiB);
    EXPECT_EQ(first->read_reply().status, 200);
    H1Client late(gw.port);
    late.send("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: " + gw.token +
              "\r\nContent-Length: " + std::to_string(server::body_limit) + "\r\n\r\n");
    EXPECT_FALSE(answer_within(late.socket(), 300ms));
}

TEST(TimeLimits, DefaultsAreThirtySecondsOfSilenceAndTwoMinutesIdle) {
    server::TimeLimits limits;
    EXPECT_EQ(limits.silence, 30s);
    EXPECT_EQ(limits.idle, 120s);
    auto r = server::router(Shared::create(Config{}, [](std::string_view) { return std::nullopt; }));
    EXPECT_EQ(r.time_limits().silence, 30s);
    EXPECT_EQ(r.time_limits().idle, 120s);
}

TEST(TimeLimits, SilentSendersAndIdleConnectionsAreClosed) {
    TunedGateway gw({300ms, 900ms});
    struct Row {
        const char* name;
        std::string bytes;
        milliseconds open_at_least;
    } rows[] = {
        {"nothing sent", "", 0ms},
        {"half a header", "POST /v1/messages HTTP/1.1\r\nHost: x\r\n", 0ms},
        {"half a body", "POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: " + gw.token +
                            "\r\nContent-Length: 100\r\n\r\n{\"a\":", 0ms},
        {"half a refused body", "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", 0ms},
        {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 500ms},
        {"HTTP/2, a stream's body never comes",
         std::string(kPreface) + kEmptySettings + h2_frame(1, 0x4, 1, h2_post_head("/v1/messages", "x", 10)), 0ms},
        {"HTTP/2, idle", std::string(kPreface) + kEmptySettings, 500ms},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect({asio::ip::address_v4::loopback(), gw.port});
        if (!row.bytes.empty()) send_all(s, row.bytes);
        if (row.open_at_least > 0ms) {
            EXPECT_FALSE(closed_within(s, row.open_at_least));
        }
        EXPECT_TRUE(closed_within(s, 10s));
    }
    // A client that keeps sending, slowly, is not cut off.
    H1Client c(gw.port);
    c.send("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: " + gw.token +
           "\r\nContent-Length: 6\r\n\r\n");
    for (char ch : std::string("[1,2,]")) {
        std::this_thread::sleep_for(150ms);
        c.send(std::string(1, ch));
    }
    EXPECT_EQ(c.read_reply().status, 200);
}

// ==== 2. provider replies: a whole reply and a recorded error are bounded ====

TEST(ProviderReplies, WholeReplyOver64MiBIsUnreadable) {
    struct Row {
        const char* name;
        Reply reply;
    } rows[] = {
        {"a 200", Reply::json(200, "{\"pad\":\"" + std::string(server::body_limit, 'x') + "\"}")},
        {"a refusal", Reply::error(400, std::string(server::body_limit, 'x'))},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayHarness h;
        h.fake.on_any(row.reply);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", false));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(error_message(r), "Anthro sent a reply Korvane can't read.");
        h.expect_one_entry(502, "Anthro sent a reply Korvane can't read.");
    }
}

TEST(ProviderReplies, RecordedErrorTextIsCutOnACharacterBoundary) {
    GatewayHarness h;
    std::string text = "x";
    while (text.size() < MiB) text += "\u00e9";  // two bytes each, after one byte
    h.fake.on_any(Reply::error(400, text));
    auto r = h.post("/v1/messages", message_request("claude-kv-anth", false));
    EXPECT_EQ(r.status, 400);
    auto log = h.entries();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(log[0].error);
    const std::string& kept = *log[0].error;
    EXPECT_LE(kept.size(), Shared::error_text_limit + 3);
    EXPECT_GT(kept.size(), Shared::error_text_limit / 2);
    ASSERT_TRUE(kept.ends_with("\u2026"));
    std::string start = "Anthro (up-anth): " + text;
    std::string body = kept.substr(0, kept.size() - 3);
    EXPECT_EQ(body, start.substr(0, body.size()));
    // Whole characters only: the last one kept is complete.
    EXPECT_TRUE(body.ends_with("\u00e9")) << body.substr(body.size() - 4);
}

// ==== 3. a Responses stream whose client leaves ====

TEST(ResponsesClientGone, ProviderTransferEndsAtOnce) {
    for (std::string model : {"claude-kv-anth", "claude-kv-chat", "claude-kv-resp"}) {
        SCOPED_TRACE(model);
        GatewayHarness h;
        // A provider that streams fast and long, to a client that reads a
        // little and leaves.
        std::vector<std::string> frames =
            model == "claude-kv-anth"   ? wire::anthropic_events("up", "A long answer")
            : model == "claude-kv-chat" ? wire::chat_chunks("up", "A long answer")
                                        : wire::responses_events("up", "A long answer");
        // The first frame that carries text, repeated.
        auto carries_text = [](const std::string& f) {
            auto c = f.find("\"content\":\"");
            return f.find("text_delta") != std::string::npos || f.find("output_text.delta") != std::string::npos ||
                   (c != std::string::npos && f[c + 11] != '"');
        };
        std::size_t at = 0;
        while (at + 1 < frames.size() && !carries_text(frames[at])) ++at;
        const std::string filler = frames[at];
        frames.insert(frames.begin() + static_cast<long>(at), 200000, filler);
        h.fake.on_any(Reply::sse(frames));
        {
            H1Client c(h.port);
            c.socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
            c.request("POST", "/v1/responses", {{"x-api-key", h.token}, {"content-type", "application/json"}},
                      codex_request(model, true));
            char buf[4096];
            c.socket().read_some(asio::buffer(buf));
            ASSERT_TRUE(h.fake.wait_requests(1));
            std::this_thread::sleep_for(300ms);  // the queues fill up
        }
        auto left = steady_clock::now();
        EXPECT_TRUE(h.fake.wait_client_gone(0, 10s));
        EXPECT_LT(steady_clock::now() - left, 1s) << "the provider transfer went on after the client left";
        auto log = h.entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error, "Codex closed the connection.");
    }
}

TEST(ResponsesClientGone, NothingIsMadeForAClientThatLeft) {
    // The closing events of a Responses stream repeat the whole answer: for a
    // client that has left they are not made at all, and the provider's
    // transfer ends first.
    GatewayHarness h;
    std::vector<std::string> frames = wire::anthropic_events("up", "x");
    std::size_t at = 0;
    while (at + 1 < frames.size() && frames[at].find("text_delta") == std::string::npos) ++at;
    const std::string big = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                            "\"delta\":{\"type\":\"text_delta\",\"text\":\"" + std::string(16 * 1024, 'x') + "\"}}\n\n";
    frames.insert(frames.begin() + static_cast<long>(at), 4096, big);
    h.fake.on_any(Reply::sse(frames));
    auto c = std::make_unique<H1Client>(h.port);
    c->request("POST", "/v1/responses", {{"x-api-key", h.token}, {"content-type", "application/json"}},
               codex_request("claude-kv-anth", true));
    std::vector<char> buf(64 * 1024);
    for (std::size_t got = 0; got < 24 * MiB;) got += c->socket().read_some(asio::buffer(buf));
    const std::size_t before = resident_bytes();
    c.reset();  // gone, 24 MiB of answer into the stream
    EXPECT_TRUE(h.fake.wait_client_gone(0));
    auto log = h.entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, "Codex closed the connection.");
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 48 * MiB) << "closing events were made for a client that had left";
    EXPECT_FALSE(h.fake.finished(0));
}

// ==== 5. the credential a provider quotes is masked ====

TEST(ProviderTexts, QuotedKeyIsMaskedForTheClientAndTheLog) {
    const std::string key = "sk-ant-api03-abcdefghijklmnop-WXYZ";
    const std::string masked = "sk-an\u2026WXYZ";
    {
        SCOPED_TRACE("a refusal");
        GatewayHarness h;
        h.shared->set_keys("anth", {key});
        h.fake.on_any(Reply::error(401, "invalid x-api-key " + key + " (and again: " + key + ")"));
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", false));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body.find(key), std::string::npos);
        const std::string text =
            "Anthro (up-anth): invalid x-api-key " + masked + " (and again: " + masked + ")";
        EXPECT_EQ(error_message(r), text);
        h.expect_one_entry(401, text);
    }
    {
        SCOPED_TRACE("an error event cut inside the key");
        GatewayHarness h;
        h.shared->set_keys("anth", {key});
        const std::string event =
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\","
            "\"message\":\"bad key " + key + "\"}}\n\n";
        const std::size_t cut = event.find(key) + 9;
        std::vector<std::string> chunks = wire::anthropic_events("up-anth", "Hi");
        chunks.resize(2);
        chunks.push_back(event.substr(0, cut));
        chunks.push_back(event.substr(cut));
        h.fake.on_any(Reply::stream(chunks, "text/event-stream"));
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", true));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find(key), std::string::npos);
        EXPECT_NE(r.body.find("bad key " + masked), std::string::npos);
        h.expect_one_entry(200, "bad key " + masked);
    }
}

// ==== 6. replies cut short or unreadable are failures ====

TEST(Truncation, OverlongStreamLineEndsWithTheProviderFailure) {
    for (std::string model : {"claude-kv-anth", "claude-kv-chat", "claude-kv-resp"}) {
        SCOPED_TRACE(model);
        GatewayHarness h;
        std::vector<std::string> frames =
            model == "claude-kv-anth"   ? wire::anthropic_events("up", "Hello")
            : model == "claude-kv-chat" ? wire::chat_chunks("up", "Hello")
                                        : wire::responses_events("up", "Hello");
        frames.insert(frames.begin() + 1, "data: {\"pad\":\"" + std::string(17 * MiB, 'x') + "\"}\n\n");
        h.fake.on_any(Reply::sse(frames));
        auto r = h.post("/v1/messages", message_request(model, true));
        EXPECT_EQ(r.status, 200);
        auto events = korv_test::parse_sse(r.body);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "error");
        EXPECT_NE(events.back().data.find("sent a reply Korvane can't read."), std::string::npos);
        EXPECT_EQ(r.body.find("message_stop"), std::string::npos);
        auto log = h.entries();
        ASSERT_EQ(log.size(), 1u);
        ASSERT_TRUE(log[0].error);
        EXPECT_TRUE(log[0].error->ends_with("sent a reply Korvane can't read."));
    }
}

TEST(Truncation, WholeSuccessThatIsNotJsonIs502) {
    struct Row {
        const char* model;
        const char* path;
        const char* provider;
    } rows[] = {
        {"claude-kv-resp", "/v1/messages", "Respo"},
        {"claude-kv-resp", "/v1/responses", "Respo"},
        {"claude-kv-anth", "/v1/messages", "Anthro"},
        {"claude-kv-anth", "/v1/responses", "Anthro"},
        {"claude-kv-chat", "/v1/responses", "Chatty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.path);
        GatewayHarness h;
        h.fake.on_any(Reply::text(200, "<html><body>Service moved</body></html>", "text/html"));
        std::string body = std::string_view(row.path) == "/v1/messages" ? message_request(row.model, false)
                                                                         : codex_request(row.model, false);
        auto r = h.post(row.path, body);
        EXPECT_EQ(r.status, 502);
        const std::string text = std::string(row.provider) + " sent a reply Korvane can't read.";
        EXPECT_EQ(error_message(r), text);
        h.expect_one_entry(502, text);
    }
}

// ==== 7. HTTP/2 streams reset as soon as they are opened ====

TEST(RapidReset, AStreamResetBeforeItsRequestStartsNone) {
    GatewayHarness h;
    h.fake.on_any(Reply::json(200, wire::anthropic_message("up-anth", "Hi")));
    const std::string body = message_request("claude-kv-anth", false);
    // A kept provider connection: a request wrongly started reaches the
    // provider at once.
    ASSERT_EQ(h.post("/v1/messages", body).status, 200);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), h.port});
    const std::string ping = h2_frame(6, 0, 0, "rapidrst");
    send_all(s, std::string(kPreface) + kEmptySettings + ping);
    ASSERT_TRUE(h2_await(s, 6, 0, 0x1));
    // Each burst is one write the gateway takes in one read (it reads up to
    // 16 KiB at a time); the PING answered tells it has been read whole.
    // Fewer resets on the connection than nghttp2 allows before it ends it.
    std::uint32_t id = 1;
    for (int round = 0; round < 25; ++round) {
        std::string burst;
        for (int i = 0; i < 32; ++i, id += 2) {
            burst += h2_frame(1, 0x4, id, h2_post_head("/v1/messages", h.token, body.size()));
            burst += h2_frame(0, 0x1, id, body);
            burst += h2_frame(3, 0, id, std::string("\0\0\0\x08", 4));  // RST_STREAM, CANCEL
        }
        burst += ping;
        ASSERT_LT(burst.size(), 16u * 1024u);
        send_all(s, burst);
        ASSERT_TRUE(h2_await(s, 6, 0, 0x1)) << "round " << round;
    }
    // A request that is not reset is still served on the same connection
    // (":status 200" is the first entry of the static table it is sent as).
    send_all(s, h2_frame(1, 0x4, id, h2_post_head("/v1/messages", h.token, body.size())) +
                    h2_frame(0, 0x1, id, body));
    const auto head = h2_await(s, 1, id);
    ASSERT_TRUE(head && !head->empty());
    EXPECT_EQ((*head)[0], '\x88');
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.fake.request_count(), 2u) << "reset streams started provider requests";
}

// ==== 8. provider reply headers over the client's limit ====

TEST(ProviderReplies, HeadersTooLargeAreSaidSo) {
    GatewayHarness h;
    h.fake.on_any(
        Reply::json(200, wire::anthropic_message("up-anth", "Hi")).header("x-padding", std::string(200 * 1024, 'p')));
    auto r = h.post("/v1/messages", message_request("claude-kv-anth", false));
    EXPECT_EQ(r.status, 502);
    const std::string text = "Korvane couldn't reach Anthro: the provider's reply headers are too large";
    EXPECT_EQ(error_message(r), text);
    h.expect_one_entry(502, text);
}

}  // namespace
}  // namespace korv

// ==== 4. request framing ====

namespace korv {
namespace {

// A hidden request in the body of a request whose framing the gateway does
// not read must never be answered as a request of its own.
TEST(Framing, TransferEncodingOtherThanFinalChunkedIs400AndCloses) {
    GatewayHarness h;
    const std::string hidden = "GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: " + h.token + "\r\n\r\n";
    for (const char* coding : {"gzip", "chunked, gzip", "xchunked", "identity", "gzip, chunked, br"}) {
        SCOPED_TRACE(coding);
        H1Client c(h.port);
        c.send(std::string("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: ") + h.token +
               "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + hidden);
        auto r = c.read_reply();
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(closed_within(c.socket(), 5s));
    }
    // A final "chunked" still frames the body.
    H1Client c(h.port);
    c.send(std::string("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: ") + h.token +
           "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200);
}

}  // namespace
}  // namespace korv
