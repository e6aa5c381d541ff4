// The gateway over real sockets, HTTP/1.1 and HTTP/2 on one port: routes,
// token check, body limit, streaming, start and stop.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "korv/gateway/server.hpp"
#include "korv_test/gateway_clients.hpp"

namespace korv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using korv_test::Fields;
using korv_test::HttpReply;
using server::Reply;
using server::Request;

const std::string kToken = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHealth = R"({"ok":true,"name":"Korvane","version":"1.0.1"})";
const std::string kWrongToken =
    R"({"type":"error","error":{"type":"authentication_error","message":"Korvane: wrong or missing gateway token."}})";

enum class Proto { h1, h2 };
std::string proto_name(const testing::TestParamInfo<Proto>& p) { return p.param == Proto::h1 ? "http1" : "http2"; }

// What the test-only routes share with the test body.
struct Probe {
    std::atomic<bool> gate{false};
    std::atomic<int> produced{0};
    std::atomic<bool> source_dropped{false};
};

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The gateway's own routes plus a few that only tests serve.
server::Router test_router(std::shared_ptr<Shared> shared, std::shared_ptr<Probe> probe) {
    auto r = server::router(std::move(shared));
    r.add(server::Method::get, "/test/slow", [](std::shared_ptr<Shared>, Request) -> asio::awaitable<Reply> {
        co_await sleep_for(milliseconds(1000));
        co_return server::Response{200, {{"content-type", "text/plain"}}, "done"};
    });
    // Three chunks; the second waits until the test opens the gate.
    r.add(server::Method::post, "/test/stream", [probe](std::shared_ptr<Shared>, Request) -> asio::awaitable<Reply> {
        auto n = std::make_shared<int>(0);
        server::StreamingResponse s;
        s.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
        s.next = [n, probe]() -> asio::awaitable<std::optional<std::string>> {
            int i = (*n)++;
            if (i == 1)
                while (!probe->gate) co_await sleep_for(milliseconds(5));
            if (i == 3) co_return std::nullopt;
            co_return "event: e\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
        };
        co_return s;
    });
    // 64 KiB chunks without end; counts them and notes when it is dropped.
    r.add(server::Method::get, "/test/endless", [probe](std::shared_ptr<Shared>, Request) -> asio::awaitable<Reply> {
        std::shared_ptr<void> marker(nullptr, [probe](void*) { probe->source_dropped = true; });
        server::StreamingResponse s;
        s.next = [probe, marker]() -> asio::awaitable<std::optional<std::string>> {
            ++probe->produced;
            co_return std::string(64 * 1024, 'x');
        };
        co_return s;
    });
    // One chunk, then a provider that never says anything again.
    r.add(server::Method::get, "/test/stall", [probe](std::shared_ptr<Shared>, Request) -> asio::awaitable<Reply> {
        auto sent = std::make_shared<bool>(false);
        std::shared_ptr<void> marker(nullptr, [probe](void*) { probe->source_dropped = true; });
        server::StreamingResponse s;
        s.next = [sent, marker]() -> asio::awaitable<std::optional<std::string>> {
            if (!*sent) {
                *sent = true;
                co_return "first";
            }
            co_await sleep_for(hours(1));
            co_return std::nullopt;
        };
        co_return s;
    });
    return r;
}

Config test_config() {
    Config c;
    c.port = 0;  // a free port, reported by the handle
    c.token = kToken;
    Route a;
    a.id = "r1abcd";
    a.label = "Fast";
    Route b;
    b.id = "r2wxyz";
    b.label = "Deep";
    c.routes = {a, b};
    return c;
}

class Gateway {
public:
    explicit Gateway(Config c = test_config()) : probe(std::make_shared<Probe>()) {
        shared = Shared::create(std::move(c), [](std::string_view) { return std::nullopt; });
        auto r = server::start(shared, [p = probe](std::shared_ptr<Shared> s) { return test_router(std::move(s), p); });
        if (!r.ok()) throw std::runtime_error(r.error());
        running.emplace(std::move(*r));
        port = running->port();
    }
    ~Gateway() {
        if (running) running->stop();
    }

    HttpReply call(Proto proto, std::string_view method, std::string_view path, const Fields& headers = {},
                   std::optional<std::string> body = std::nullopt) {
        if (proto == Proto::h1) return korv_test::h1_request(port, method, path, headers, body);
        korv_test::H2Client c(port);
        return c.request(method, path, headers, std::move(body));
    }

    std::shared_ptr<Probe> probe;
    std::shared_ptr<Shared> shared;
    std::optional<Running> running;
    std::uint16_t port = 0;
};

class GatewayTest : public testing::TestWithParam<Proto> {
protected:
    Gateway gw;
    Proto proto() const { return GetParam(); }
    HttpReply call(std::string_view method, std::string_view path, const Fields& headers = {},
                   const std::optional<std::string>& body = std::nullopt) {
        return gw.call(proto(), method, path, headers, body);
    }
};

INSTANTIATE_TEST_SUITE_P(Both, GatewayTest, testing::Values(Proto::h1, Proto::h2), proto_name);

TEST_P(GatewayTest, HealthNeedsNoToken) {
    for (const char* path : {"/", "/health"}) {
        SCOPED_TRACE(path);
        for (const Fields& headers : {Fields{}, Fields{{"x-api-key", "wrong"}}}) {
            auto r = call("GET", path, headers);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, kHealth);
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
}

TEST_P(GatewayTest, HeadAnswersHeadersWithoutBody) {
    auto r = call("HEAD", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(kHealth.size()));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, "");
    auto unauth = call("HEAD", "/v1/models");
    EXPECT_EQ(unauth.status, 401);
    EXPECT_EQ(unauth.body, "");
    EXPECT_EQ(unauth.header("content-length"), std::to_string(kWrongToken.size()));
}

TEST_P(GatewayTest, ModelsWithAndWithoutToken) {
    auto r = call("GET", "/v1/models", {{"x-api-key", kToken}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"data":[{"type":"model","id":"claude-kv-r1abcd","display_name":"Fast","created_at":"2026-01-01T00:00:00Z"},)"
              R"({"type":"model","id":"claude-kv-r2wxyz","display_name":"Deep","created_at":"2026-01-01T00:00:00Z"}],)"
              R"("has_more":false,"first_id":"claude-kv-r1abcd","last_id":"claude-kv-r2wxyz"})");
    auto no = call("GET", "/v1/models");
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(no.body, kWrongToken);
    EXPECT_EQ(no.header("content-type"), "application/json");
    EXPECT_TRUE(gw.shared->recent().empty());
}

TEST_P(GatewayTest, ModelsSeesTheCurrentConfiguration) {
    Config c = *gw.shared->config();
    c.routes.clear();
    c.token = "kv-other";
    gw.shared->set_config(c);
    EXPECT_EQ(call("GET", "/v1/models", {{"x-api-key", kToken}}).status, 401);
    auto r = call("GET", "/v1/models?limit=5", {{"authorization", "Bearer kv-other"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":[],"has_more":false,"first_id":null,"last_id":null})");
}

struct TokenRow {
    const char* name;
    Fields headers;
    int status;
    bool h1 = true;  // HTTP/1.1 parsers drop white space around values and need no lower case
};

TEST_P(GatewayTest, TokenTable) {
    const std::string longer = kToken + "0";
    const std::string shorter = kToken.substr(0, kToken.size() - 1);
    const TokenRow rows[] = {
        {"nothing", {}, 401},
        {"x-api-key", {{"x-api-key", kToken}}, 200},
        {"bearer", {{"authorization", "Bearer " + kToken}}, 200},
        {"x-api-key decides over a wrong bearer", {{"x-api-key", kToken}, {"authorization", "Bearer nope"}}, 200},
        // Claude Code with the user's own key exported sends it next to the gateway's Bearer token.
        {"user's key, right bearer", {{"x-api-key", "sk-ant-api03-user"}, {"authorization", "Bearer " + kToken}}, 200},
        {"right bearer, then user's key", {{"authorization", "Bearer " + kToken}, {"x-api-key", "sk-ant-user"}}, 200},
        {"empty x-api-key, right bearer", {{"x-api-key", ""}, {"authorization", "Bearer " + kToken}}, 200},
        {"wrong x-api-key, wrong bearer", {{"x-api-key", "nope"}, {"authorization", "Bearer nope"}}, 401},
        {"wrong x-api-key, lower-case scheme", {{"x-api-key", "nope"}, {"authorization", "bearer " + kToken}}, 401},
        {"wrong x-api-key, token without scheme", {{"x-api-key", "nope"}, {"authorization", kToken}}, 401},
        {"non-ASCII x-api-key is ignored", {{"x-api-key", kToken + "\xC3\xA9"}, {"authorization", "Bearer " + kToken}}, 200},
        {"non-ASCII x-api-key, no bearer", {{"x-api-key", "\xC3\xA9"}}, 401},
        {"lower-case scheme", {{"authorization", "bearer " + kToken}}, 401},
        {"tab after scheme", {{"authorization", "Bearer\t" + kToken}}, 401},
        {"two spaces and trailing spaces", {{"authorization", "Bearer   " + kToken + "  "}}, 200},
        {"tabs around token", {{"authorization", "Bearer \t" + kToken + "\t"}}, 200},
        {"scheme alone", {{"authorization", "Bearer"}}, 401},
        {"scheme and space", {{"authorization", "Bearer "}}, 401},
        {"non-ASCII in authorization", {{"authorization", "Bearer " + kToken + "\xC3\xA9"}}, 401},
        {"one byte longer", {{"x-api-key", longer}}, 401},
        {"one byte shorter", {{"x-api-key", shorter}}, 401},
        {"bearer one byte longer", {{"authorization", "Bearer " + longer}}, 401},
        {"only the first x-api-key counts", {{"x-api-key", "nope"}, {"x-api-key", kToken}}, 401},
        {"only the first authorization counts",
         {{"authorization", "Bearer nope"}, {"authorization", "Bearer " + kToken}}, 401},
        {"first x-api-key right", {{"x-api-key", kToken}, {"x-api-key", "nope"}}, 200},
        {"x-api-key leading space", {{"x-api-key", " " + kToken}}, 401, false},
        {"x-api-key trailing space", {{"x-api-key", kToken + " "}}, 401, false},
        {"header names ignore case", {{"X-Api-Key", kToken}}, 200, true},
    };
    for (const TokenRow& row : rows) {
        if (proto() == Proto::h1 && !row.h1) continue;
        if (proto() == Proto::h2 && std::string_view(row.name) == "header names ignore case") continue;
        SCOPED_TRACE(row.name);
        auto r = call("GET", "/v1/models", row.headers);
        EXPECT_EQ(r.status, row.status);
        if (row.status == 401) {
            EXPECT_EQ(r.body, kWrongToken);
        }
    }
    EXPECT_TRUE(gw.shared->recent().empty());
}

TEST(Authorized, WorksOnRawHeaderBytes) {
    // Values HTTP/1.1 parsers would trim before they reach the check.
    HttpHeaders h;
    h = HttpHeaders({{"X-API-KEY", " tok"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "tok"}});
    EXPECT_TRUE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "to\x7F"}, {"authorization", "Bearer tok"}});
    EXPECT_TRUE(server::authorized(h, "tok"));
    h = HttpHeaders({{"authorization", "Bearer \x01tok"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", ""}});
    EXPECT_TRUE(server::authorized(h, ""));  // never the case: a configured token is never blank
}

TEST(Authorized, AKeyThatDoesNotMatchLeavesTheDecisionToBearer) {
    HttpHeaders h;
    h = HttpHeaders({{"x-api-key", "sk-ant-user"}, {"authorization", "Bearer  tok "}});
    EXPECT_TRUE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "tok "}, {"authorization", "Bearer tok"}});  // the key is not trimmed, the Bearer is
    EXPECT_TRUE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "sk-ant-user"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "sk-ant-user"}, {"authorization", "Bearer tok!"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
    h = HttpHeaders({{"x-api-key", "sk-ant-user"}, {"authorization", "Basic tok"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
}

TEST(Authorized, TabIsAVisibleByteOtherControlsAreNot) {
    HttpHeaders h;
    h = HttpHeaders({{"x-api-key", "to\tk"}});
    EXPECT_TRUE(server::authorized(h, "to\tk"));  // taken as sent, tab and all
    h = HttpHeaders({{"x-api-key", "to\nk"}, {"authorization", "Bearer to\tk"}});
    EXPECT_TRUE(server::authorized(h, "to\tk"));  // the key is passed over for the Bearer value
    h = HttpHeaders({{"authorization", "Bearer tok\t"}});
    EXPECT_TRUE(server::authorized(h, "tok"));  // trailing tab trimmed
    h = HttpHeaders({{"authorization", "Bearer to\rk"}});
    EXPECT_FALSE(server::authorized(h, "to\rk"));
    h = HttpHeaders({{"authorization", "Bearer\ttok"}});
    EXPECT_FALSE(server::authorized(h, "tok"));
}

TEST_P(GatewayTest, CountTokens) {
    const Fields auth{{"x-api-key", kToken}};
    struct Row {
        const char* name;
        std::string body;
        const char* answer;
    };
    const Row rows[] = {
        {"not JSON", "hello there, this is not json", R"({"input_tokens":1})"},
        {"empty", "", R"({"input_tokens":1})"},
        // "You are terse." 14 + "user" 4 + "hello world!" 12 = 30 bytes -> 8
        {"messages", R"({"model":"m","system":"You are terse.","messages":[{"role":"user","content":"hello world!"}]})",
         R"({"input_tokens":8})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = call("POST", "/v1/messages/count_tokens", auth, row.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, row.answer);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    auto no = call("POST", "/v1/messages/count_tokens", {}, "{}");
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(no.body, kWrongToken);
}

TEST_P(GatewayTest, UnknownPathsAndMethods) {
    auto nope = call("GET", "/nope");
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(nope.body, "");
    EXPECT_EQ(call("GET", "/v1/models/").status, 404);  // exact paths only
    EXPECT_EQ(call("POST", "/nope", {}, std::string(1000, 'x')).status, 404);

    auto get_post = call("GET", "/v1/messages");
    EXPECT_EQ(get_post.status, 405);
    EXPECT_EQ(get_post.body, "");
    EXPECT_NE(get_post.header("allow").value_or("").find("POST"), std::string::npos);

    auto post_get = call("POST", "/health", {}, "{}");
    EXPECT_EQ(post_get.status, 405);
    EXPECT_NE(post_get.header("allow").value_or("").find("GET"), std::string::npos);
    EXPECT_EQ(call("DELETE", "/v1/models").status, 405);

    // The query string takes no part in routing.
    EXPECT_EQ(call("POST", "/v1/messages?beta=true", {}, "{}").status, 401);
    EXPECT_EQ(call("GET", "/health?x=1").status, 200);
    EXPECT_TRUE(gw.shared->recent().empty());
}

TEST_P(GatewayTest, BodyLimitIsExactly64MiB) {
    const Fields auth{{"x-api-key", kToken}};
    std::string body(server::body_limit, ' ');
    body.front() = '[';  // not JSON: counts 1
    auto at_limit = call("POST", "/v1/messages/count_tokens", auth, body);
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, R"({"input_tokens":1})");
    body.push_back(' ');
    auto over = call("POST", "/v1/messages/count_tokens", {}, std::move(body));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(GatewayHttp1, LimitChecksComeAfterRouting) {
    Gateway gw;
    // The announced length alone decides; no body byte is sent.
    for (auto [path, status] : {std::pair{"/nope", 404}, {"/health", 405}, {"/v1/messages/count_tokens", 413}}) {
        SCOPED_TRACE(path);
        korv_test::H1Client c(gw.port);
        c.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
        auto r = c.read_reply();
        EXPECT_EQ(r.status, status);
    }
}

TEST(GatewayHttp1, ChunkedBodyOverTheLimit) {
    Gateway gw;
    korv_test::H1Client c(gw.port);
    c.send("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, 'a');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    boost::system::error_code ec;
    for (int i = 0; i < 65 && !ec; ++i) {
        std::string piece = size + chunk + "\r\n";
        asio::write(c.socket(), asio::buffer(piece), ec);
    }
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 413);
}

TEST(GatewayHttp1, ExpectContinueAndKeepAlive) {
    Gateway gw;
    korv_test::H1Client c(gw.port);
    c.send("POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
           "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    auto cont = c.read_reply();
    EXPECT_EQ(cont.status, 100);
    c.send("{}");
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"input_tokens":1})");
    // Same connection, several more requests, HEAD among them.
    for (int i = 0; i < 3; ++i) {
        c.request("HEAD", "/health");
        EXPECT_EQ(c.read_reply(true).status, 200);
        c.request("GET", "/nope");
        EXPECT_EQ(c.read_reply().status, 404);
        c.request("GET", "/health");
        EXPECT_EQ(c.read_reply().body, kHealth);
    }
}

TEST(GatewayHttp1, PipelinedRequestsAnsweredInOrder) {
    Gateway gw;
    korv_test::H1Client c(gw.port);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken + "\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, kHealth);
    EXPECT_EQ(c.read_reply().status, 404);
    EXPECT_EQ(c.read_reply().status, 200);
}

TEST_P(GatewayTest, HangUpDropsAWaitingProducer) {
    // The producer waits on a provider that says nothing: the client's
    // hang-up alone must let it go.
    if (proto() == Proto::h1) {
        korv_test::H1Client c(gw.port);
        c.request("GET", "/test/stall");
        std::string got;
        while (got.find("first") == std::string::npos) {
            char buf[1024];
            got.append(buf, c.socket().read_some(asio::buffer(buf)));
        }
    } else {
        korv_test::H2Client c(gw.port);
        auto id = c.submit("GET", "/test/stall");
        EXPECT_EQ(c.wait_body(id, 5).body, "first");
    }
    for (int i = 0; i < 500 && !gw.probe->source_dropped; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(gw.probe->source_dropped);
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST(GatewayHttp2, CancelledStreamDropsTheProducer) {
    Gateway gw;
    korv_test::H2Client c(gw.port);
    auto id = c.submit("GET", "/test/endless");
    c.wait_body(id, 1);
    EXPECT_FALSE(gw.probe->source_dropped);
    c.reset(id);
    // The connection stays usable, and the producer is let go.
    EXPECT_EQ(c.request("GET", "/health").body, kHealth);
    for (int i = 0; i < 500 && !gw.probe->source_dropped; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(gw.probe->source_dropped);
}

TEST(GatewayHttp1, MalformedRequestGets400) {
    Gateway gw;
    korv_test::H1Client c(gw.port);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 400);
}

TEST_P(GatewayTest, StreamsChunkByChunk) {
    const std::string all = "event: e\ndata: {\"i\":0}\n\nevent: e\ndata: {\"i\":1}\n\nevent: e\ndata: {\"i\":2}\n\n";
    const std::size_t first = all.find("event", 1);
    if (proto() == Proto::h1) {
        korv_test::H1Client c(gw.port);
        c.request("POST", "/test/stream", {}, "{}");
        // The first event arrives while the producer still holds the second.
        std::string got;
        while (got.find("{\"i\":0}\n\n") == std::string::npos) {
            char buf[4096];
            std::size_t n = c.socket().read_some(asio::buffer(buf));
            got.append(buf, n);
        }
        EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos);
        EXPECT_EQ(got.find("{\"i\":1}"), std::string::npos);
        gw.probe->gate = true;
        // The rest as a whole chunked reply, ending with the last chunk.
        while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
            char buf[4096];
            std::size_t n = c.socket().read_some(asio::buffer(buf));
            got.append(buf, n);
        }
        EXPECT_NE(got.find("{\"i\":2}"), std::string::npos);
        // Still usable afterwards.
        c.request("GET", "/health");
        EXPECT_EQ(c.read_reply().body, kHealth);
    } else {
        korv_test::H2Client c(gw.port);
        auto id = c.submit("POST", "/test/stream", {}, "{}");
        const auto& partial = c.wait_body(id, first);
        EXPECT_EQ(partial.body, all.substr(0, first));
        EXPECT_EQ(partial.header("content-type"), "text/event-stream");
        EXPECT_EQ(partial.header("content-length"), std::nullopt);
        gw.probe->gate = true;
        auto r = c.wait(id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, all);
        EXPECT_GE(r.chunks.size(), 3u);
        EXPECT_EQ(c.request("GET", "/health").body, kHealth);
    }
}

TEST_P(GatewayTest, SlowReaderHoldsTheProducerBack) {
    std::optional<korv_test::H1Client> c1;
    std::optional<korv_test::H2Client> c2;
    if (proto() == Proto::h1) {
        c1.emplace(gw.port);
        c1->request("GET", "/test/endless");
    } else {
        c2.emplace(gw.port);
        c2->submit("GET", "/test/endless");
    }
    // The client reads nothing: production stops at what the transport holds.
    int held = -1;
    for (int i = 0; i < 50 && gw.probe->produced != held; ++i) {
        held = gw.probe->produced;
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(gw.probe->produced.load(), held);
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 1000);  // far below 64 MiB
    EXPECT_FALSE(gw.probe->source_dropped);
    // The client leaves: the producer is dropped.
    c1.reset();
    c2.reset();
    for (int i = 0; i < 500 && !gw.probe->source_dropped; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(gw.probe->source_dropped);
}

TEST_P(GatewayTest, ManyKeepAliveClients) {
    constexpr int kClients = 500;
    const Fields auth{{"x-api-key", kToken}};
    int ok = 0;
    if (proto() == Proto::h1) {
        std::vector<std::unique_ptr<korv_test::H1Client>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<korv_test::H1Client>(gw.port));
        for (int round = 0; round < 3; ++round) {
            for (auto& c : clients) c->request("GET", "/v1/models", auth);
            for (auto& c : clients) ok += c->read_reply().status == 200;
        }
    } else {
        std::vector<std::unique_ptr<korv_test::H2Client>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<korv_test::H2Client>(gw.port));
        for (int round = 0; round < 3; ++round) {
            std::vector<std::int32_t> ids;
            for (auto& c : clients) ids.push_back(c->submit("GET", "/v1/models", auth));
            for (int i = 0; i < kClients; ++i) ok += clients[i]->wait(ids[i]).status == 200;
        }
    }
    EXPECT_EQ(ok, 3 * kClients);
}

// ---- start and stop ----

TEST(GatewayStart, TakenPortGivesTheSentenceAndNoThread) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = holder.local_endpoint().port();
    Config c = test_config();
    c.port = taken;
    auto shared = Shared::create(c, [](std::string_view) { return std::nullopt; });
    const int threads = korv_test::thread_count();
    auto r = server::start(shared);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Port " + std::to_string(taken) + " is already in use by another program. Pick another port.");
    EXPECT_EQ(korv_test::settled_thread_count(threads), threads);

    // A free port starts, serves and stops cleanly afterwards.
    c.port = korv_test::free_port();
    shared->set_config(c);
    auto ok = server::start(shared);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->port(), c.port);
    EXPECT_EQ(korv_test::h1_request(c.port, "GET", "/health").status, 200);
    ok->stop();
    EXPECT_EQ(korv_test::settled_thread_count(threads), threads);
    EXPECT_TRUE(korv_test::connection_refused(c.port));
}

TEST(GatewayStart, OtherBindFailureSentence) {
    // Low ports are refused to ordinary users; as root this test process
    // becomes one (each test runs in a process of its own).
    if (::geteuid() == 0) {
        ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
        ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    }
    Config c = test_config();
    c.port = 1;
    auto shared = Shared::create(c, [](std::string_view) { return std::nullopt; });
    const int threads = korv_test::thread_count();
    auto r = server::start(shared);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Couldn't start on port 1: Permission denied");
    EXPECT_EQ(korv_test::settled_thread_count(threads), threads);
}

TEST(GatewayStart, ServerThreadIsNamed) {
    Gateway gw;
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "korvane-server";
    }
    EXPECT_TRUE(found);
}

class GatewayStop : public testing::TestWithParam<Proto> {};
INSTANTIATE_TEST_SUITE_P(Both, GatewayStop, testing::Values(Proto::h1, Proto::h2), proto_name);

TEST_P(GatewayStop, WaitsForTheOpenExchangeAndRefusesNewConnections) {
    Gateway gw;
    // An idle keep-alive client must not hold the stop back.
    korv_test::H1Client idle1(gw.port);
    korv_test::H2Client idle2(gw.port);
    EXPECT_EQ(idle2.request("GET", "/health").status, 200);

    auto reply = std::async(std::launch::async, [&] { return gw.call(GetParam(), "GET", "/test/slow"); });
    std::this_thread::sleep_for(milliseconds(200));
    auto started = steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { gw.running->stop(); });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(korv_test::connection_refused(gw.port));
    EXPECT_EQ(stopping.wait_for(milliseconds(0)), std::future_status::timeout);  // still waiting for the reply
    auto r = reply.get();
    stopping.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    EXPECT_LT(steady_clock::now() - started, seconds(9));  // well inside the bound: nothing was cut
    EXPECT_TRUE(idle1.is_closed_by_peer());
    EXPECT_TRUE(korv_test::connection_refused(gw.port));
    gw.running.reset();
}

TEST_P(GatewayStop, ClosesAStalledStreamAfterTenSeconds) {
    Gateway gw;
    std::optional<korv_test::H1Client> c1;
    std::optional<korv_test::H2Client> c2;
    if (GetParam() == Proto::h1) {
        c1.emplace(gw.port);
        c1->request("GET", "/test/stall");
        std::string got;
        while (got.find("first") == std::string::npos) {
            char buf[1024];
            got.append(buf, c1->socket().read_some(asio::buffer(buf)));
        }
    } else {
        c2.emplace(gw.port);
        auto id = c2->submit("GET", "/test/stall");
        EXPECT_EQ(c2->wait_body(id, 5).body, "first");
    }
    auto started = steady_clock::now();
    gw.running->stop();
    auto took = steady_clock::now() - started;
    EXPECT_GE(took, seconds(10));
    EXPECT_LT(took, seconds(14));
    if (c1) {
        EXPECT_TRUE(c1->is_closed_by_peer());
    }
    if (c2) {
        while (c2->pump()) {
        }
        EXPECT_TRUE(c2->closed());
    }
    gw.running.reset();
}

// The window's Quit: the request returns at once although a stalled stream
// holds the shutdown for its 10-second grace; the end is reported after it.
TEST(GatewayStop, RequestReturnsAtOnceAndTheEndIsReportedWithinTheBound) {
    Gateway gw;
    korv_test::H1Client c(gw.port);
    c.request("GET", "/test/stall");
    std::string got;
    while (got.find("first") == std::string::npos) {
        char buf[1024];
        got.append(buf, c.socket().read_some(asio::buffer(buf)));
    }
    EXPECT_FALSE(gw.running->finished());
    auto started = steady_clock::now();
    gw.running->request_stop();
    EXPECT_LT(steady_clock::now() - started, seconds(1));
    EXPECT_FALSE(gw.running->finished());
    EXPECT_FALSE(gw.running->wait_finished(milliseconds(300)));
    EXPECT_TRUE(korv_test::connection_refused(gw.port));  // the shutdown is under way
    EXPECT_TRUE(gw.running->wait_finished(seconds(14)));
    auto took = steady_clock::now() - started;
    EXPECT_GE(took, seconds(10));
    EXPECT_TRUE(gw.running->finished());
    EXPECT_TRUE(c.is_closed_by_peer());
    gw.running->request_stop();  // harmless once over
    gw.running->stop();
    EXPECT_TRUE(gw.running->wait_finished(milliseconds(0)));
    gw.running.reset();
}

// A stop request closes the listener before it returns, so a new gateway
// can take the port at once while the old one finishes its open exchange.
TEST(GatewayStop, RequestFreesThePortWhileTheOpenExchangeFinishes) {
    Gateway old_gw;
    auto slow = std::async(std::launch::async, [&] { return korv_test::h1_request(old_gw.port, "GET", "/test/slow"); });
    std::this_thread::sleep_for(milliseconds(200));
    old_gw.running->request_stop();
    EXPECT_TRUE(korv_test::connection_refused(old_gw.port));

    Config c = test_config();
    c.port = old_gw.port;
    old_gw.shared->set_config(c);
    auto next = server::start(old_gw.shared);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->port(), old_gw.port);
    EXPECT_FALSE(old_gw.running->finished()) << "the old gateway still finishes its exchange";
    EXPECT_EQ(korv_test::h1_request(old_gw.port, "GET", "/health").status, 200);

    auto r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    EXPECT_TRUE(old_gw.running->wait_finished(seconds(5)));
    next->stop();
}

// A serving thread that ends on its own (here: its route table cannot be
// built) is reported finished, so nobody shows a gone gateway as running.
TEST(GatewayStart, AServerThreadThatFailsIsReportedFinished) {
    Gateway healthy;
    EXPECT_FALSE(healthy.running->finished());
    EXPECT_FALSE(healthy.running->wait_finished(milliseconds(50)));

    auto shared = Shared::create(test_config(), [](std::string_view) { return std::nullopt; });
    auto r = server::start(shared, [](std::shared_ptr<Shared>) -> server::Router {
        throw std::runtime_error("no route table");
    });
    ASSERT_TRUE(r.ok()) << r.error();
    const std::uint16_t port = r->port();
    EXPECT_TRUE(r->wait_finished(seconds(5)));
    EXPECT_TRUE(r->finished());
    EXPECT_TRUE(korv_test::connection_refused(port));
    r->stop();  // returns at once: nothing left to stop

    EXPECT_FALSE(healthy.running->finished());
    EXPECT_EQ(korv_test::h1_request(healthy.port, "GET", "/health").status, 200);
}

TEST(GatewayStop, DroppingTheHandleClosesTheListener) {
    std::uint16_t port;
    {
        Gateway gw;
        port = gw.port;
        EXPECT_EQ(korv_test::h1_request(port, "GET", "/health").status, 200);
        gw.running.reset();  // dropped without stop
    }
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
        refused = korv_test::connection_refused(port);
        if (!refused) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(refused);
    std::this_thread::sleep_for(milliseconds(200));  // let the detached thread finish before exit
}

}  // namespace
}  // namespace korv
