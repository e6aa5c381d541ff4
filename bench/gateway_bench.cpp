// Gateway overhead against a minimal fake provider on loopback, side by side
// in one run: the same client talks to the fake directly and through the
// gateway. The gateway runs in a child process of its own (this program
// started with --serve), so its memory is measured alone.
//
//   gateway_bench [--quick]
//   gateway_bench --side-by-side [--rounds=N] [--quick] [--only=TEXT] [--fake=node] [--tls[=h2]]
//   gateway_bench --upstream-client [--quick]
//
// --side-by-side: direct call vs the same call through the gateway, alternated
// over N rounds, for a small request and a ~400 KB coding-agent request,
// passthrough and converted (Chat Completions, Responses), at 1 client and
// (small) open loop at 1,000 req/s; added p50/p99 and the gateway's CPU per
// request, and the same for a one-thread byte relay in front of the fake
// (the cost of one more loopback hop). --only keeps the cases whose name
// contains TEXT (for profiling); --fake=node puts a Node process with the
// same replies in place of the in-memory fake (bench/fake_provider.mjs);
// BENCH_TRACE=1 prints the gateway's pid. --tls (implies --fake=node) has the
// Node fake serve HTTPS with a throwaway CA the bench makes in a temporary
// folder (the `openssl` command), handed to the gateway's client as its CA
// file; --tls=h2 has it speak HTTP/2 (ALPN) to the gateway. The direct calls
// and the relay's go over the same TLS (HTTP/1.1).
//
// --upstream-client: what one small request costs its sender, through the
// gateway's upstream client (libcurl) and through a minimal blocking client.
//
// Figures: whole-request latency p50/p99 at 1 and 64 concurrent clients
// (Anthropic passthrough of a small request; a 400 KB request converted for
// a Chat Completions provider), time to first byte and per-event delay of a
// 1,000-event stream, streamed events per second, and the gateway's peak
// memory with 100 concurrent streams.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/base/json.hpp"
#include "korv/base/memory.hpp"
#include "korv_test/synthetic_request.hpp"
#include "korv/gateway/server.hpp"
#include "korv/outgoing/http_client.hpp"

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace json = korv::json;

namespace {

// TLS of the side-by-side run: the client's context, and the ports that
// speak TLS (the fake and the relay in front of it).
asio::ssl::context* g_tls = nullptr;
// Client's constructor reads this set without a lock, from many threads at once. All inserts (the
// fake's port in main, the relay's in side_by_side) therefore have to come before the first load
// threads start. The gateway's port is not put in, so clients speak plain HTTP to the gateway even
// in a TLS run.
std::set<std::uint16_t> g_tls_ports;
// Side by side: answers other than 200 are counted (and the first shown)
// instead of ending the run.
std::atomic<bool> g_count_failures{false};
// Runs up over the whole process and is not reset, so side_by_side takes the difference around
// each gateway run. The value before the increment also decides in Client::whole which single
// answer gets printed.
std::atomic<long> g_failures{0};

// Used on both sides: the --serve child puts it in its configuration and Client::make sends it as
// the x-api-key header. Both are the same program, so they agree without passing it on the command
// line.
constexpr std::string_view kToken = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";

// An integer, so that it can travel as decimal text inside a stream event and be subtracted on
// arrival. The stamp and the receive time are both taken in the parent process from the same
// steady clock; the gateway child only carries the text.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the fake provider: fixed answers, streams stamped with send times -------

std::string anthropic_reply() {
    // 600 plain letters need no JSON escaping, so the text can be pasted between the raw string
    // pieces as it is. The other replies use the same length, which leaves the format as the
    // difference between the paths.
    std::string text(600, 'x');
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"up","content":[{"type":"text","text":")" +
           text +
           R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":34}})";
}

// Token counts match the other two formats (12 in, 34 out); the total has to stay their sum, 46.
std::string chat_reply() {
    std::string text(600, 'x');
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":")" +
           text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})";
}

// fake_session sends this only when a request to the Responses path does not ask for a stream;
// otherwise it sends responses_stream_reply.
std::string responses_reply() {
    std::string text(600, 'x');
    return R"({"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"up","output":[{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
           text + R"(","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":34,"total_tokens":46}})";
}

// One complete stream as a single string. The text occurs twice, in the delta and again in the
// finished item, so the reply is a little over twice the size of the 600-letter text.
std::string responses_stream_reply() {
    std::string text(600, 'x');
    // The type goes on the event line and again into the JSON, so the two cannot differ. `data` is
    // the rest of the object without its braces: type "a" with data "b":1 gives the payload
    // {"type":"a","b":1}.
    auto ev = [](std::string_view type, const std::string& data) {
        return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"," + data + "}\n\n";
    };
    // Shared by the first and the last event so that both describe the same response id and model.
    // It has no braces, because each user adds its own status and remaining fields after it.
    const std::string head = R"("id":"resp_1","object":"response","created_at":1,"model":"up")";
    return ev("response.created", R"("response":{)" + head + R"(,"status":"in_progress","output":[]})") +
           ev("response.output_item.added", R"("output_index":0,"item":{"type":"message","id":"m1","status":"in_progress","role":"assistant","content":[]})") +
           ev("response.output_text.delta", R"("output_index":0,"content_index":0,"item_id":"m1","delta":")" + text + "\"") +
           ev("response.output_item.done", R"("output_index":0,"item":{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" + text + R"(","annotations":[]}]})") +
           ev("response.completed", R"("response":{)" + head + R"(,"status":"completed","usage":{"input_tokens":12,"output_tokens":34,"total_tokens":46}})");
}

// The last body the fake received on each path: the side-by-side run sends
// the gateway's own upstream body directly, so both paths carry the same bytes.
std::mutex g_seen_mutex;
// Keyed by request target, with a later body replacing an earlier one. Any of the fake's four
// threads may write it while the main thread reads it, hence the mutex.
std::map<std::string, std::string> g_seen;
// On only around the one probe request of each case. Measured runs skip the lock and the copy of a
// body that may be 400 KB. The relaxed load is enough because the flag protects no data; the map
// has its own mutex.
std::atomic<bool> g_record{false};

// The blank line at the end closes the event. `data` must be a single line, since a line break
// inside it would need a data prefix of its own in this format.
std::string anthropic_event(std::string_view type, std::string_view data) {
    std::string f = "event: ";
    f += type;
    f += "\ndata: ";
    f += data;
    f += "\n\n";
    return f;
}

// The send time travels as the event's visible text, such as "t=123456;", so it is still there
// after the gateway has translated the event to another format. The semicolon tells Client::stream
// that the number is complete when a read cuts a stamp in two.
std::string stamped_delta(bool chat) {
    std::string t = "t=" + std::to_string(now_ns()) + ";";
    if (chat)
        return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
               t + "\"},\"finish_reason\":null}]}\n\n";
    return anthropic_event("content_block_delta",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + "\"}}");
}

// The number after `key` in a request body, or `fallback`.
long body_param(std::string_view body, std::string_view key, long fallback) {
    // The first occurrence counts. With "bench-events=50 bench-pace-us=0 " and the key
    // "bench-events=", parsing starts at the 5 and stops at the space, giving 50.
    auto at = body.find(key);
    if (at == std::string_view::npos) return fallback;
    long v = fallback;
    const char* first = body.data() + at + key.size();
    // from_chars skips no blanks and leaves v alone when no digit follows, so `key: 5` with a
    // space yields the fallback. Callers must pass the key with everything up to the first digit,
    // as in "connections": with its colon.
    std::from_chars(first, body.data() + body.size(), v);
    return v;
}

// `data` is held by reference across the suspension. Callers await the call within the same
// expression that builds the string, so a temporary lives until the write is done. False means the
// connection is gone and the session should end.
asio::awaitable<bool> write_chunk(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    co_await asio::async_write(s, http::make_chunk(asio::buffer(data)), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Serves one kept-alive connection, one request after another, until a read or write fails. The
// coroutine owns the socket, so returning closes it. The buffer sits outside the loop because a
// read may already hold the first bytes of the next request.
asio::awaitable<void> fake_session(tcp::socket s) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> p;
        // Beast limits a request body to 1 MB by default; 256u << 20 raises that to 256 MiB, so
        // the large coding-agent bodies have ample room.
        p.body_limit(256u << 20);
        co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto& req = p.get();
        // The target alone picks the reply format. The text is searched for anywhere in the path,
        // so a prefix such as /v1 does not matter, and whatever matches neither test gets the
        // Messages format.
        const bool chat = req.target().find("chat/completions") != std::string_view::npos;
        const bool responses = req.target().find("/responses") != std::string_view::npos;
        // An exact text match, not a JSON parse: a body written with a space after the colon
        // counts as not streaming. A body that says "stream":false, such as chat_body's, takes the
        // fixed reply below.
        const bool stream = req.body().find("\"stream\":true") != std::string::npos;
        // The body is stored before the answer goes out. Once the probing client has its response,
        // FakeProvider::seen is sure to find the body.
        if (g_record.load(std::memory_order_relaxed)) {
            std::lock_guard g(g_seen_mutex);
            g_seen[std::string(req.target())] = req.body();
        }
        if (!stream) {
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = chat ? chat_reply() : responses ? responses_reply() : anthropic_reply();
            // Follows the client's wish, so a load client keeps its connection for the whole run
            // and connection setup stays out of the latencies. prepare_payload comes after the
            // body is set because it derives Content-Length from it.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        if (responses) {
            // Responses providers are always asked to stream: one short reply.
            http::response<http::string_body> res{http::status::ok, 11};
            // These events go out as one body with a Content-Length and carry no time stamps, so
            // bench-events and bench-pace-us have no effect on this path.
            res.set(http::field::content_type, "text/event-stream");
            res.body() = responses_stream_reply();
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        // The stream's shape rides in the message text: the gateway forwards
        // the conversation, not the client's own headers.
        const int events = static_cast<int>(body_param(req.body(), "bench-events=", 1000));
        // Without the marker the pace is 0 and the events go out back to back, as in the
        // throughput run; the event count falls back to 1,000.
        const long pace_us = body_param(req.body(), "bench-pace-us=", 0);
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/event-stream");
        res.chunked(true);
        res.keep_alive(req.keep_alive());
        // Only the header is sent through the serializer; the chunks are then written by hand.
        // That is why the message is marked chunked above and why the stream must end with
        // make_chunk_last.
        http::response_serializer<http::empty_body> sr{res};
        co_await http::async_write_header(s, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // A Messages stream has to open with message_start and content_block_start before any
        // delta, while a Chat stream may begin with its first chunk. On the direct path this first
        // chunk is also what the client's time to first byte measures.
        if (!chat) {
            if (!co_await write_chunk(s, anthropic_event("message_start",
                    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"up","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})")))
                co_return;
            if (!co_await write_chunk(s, anthropic_event("content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")))
                co_return;
        }
        asio::steady_timer timer(s.get_executor());
        for (int i = 0; i < events; ++i) {
            // Each wait starts after the previous write, so the pace is a minimum gap and not a
            // fixed schedule: 1,000 events at 200 us take at least 0.2 s, plus the time of the
            // writes.
            if (pace_us > 0) {
                timer.expires_after(std::chrono::microseconds(pace_us));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // The stamp is taken when the event is built, directly before its write, so time spent
            // in that write counts towards the event's delay.
            if (!co_await write_chunk(s, stamped_delta(chat))) co_return;
        }
        std::string tail;
        if (chat) {
            tail = "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34,\"total_tokens\":46}}\n\ndata: [DONE]\n\n";
        } else {
            tail = anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                   anthropic_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":34}})") +
                   anthropic_event("message_stop", R"({"type":"message_stop"})");
        }
        // The closing events share one chunk and contain no "t=", so the client's event count
        // covers the deltas alone.
        if (!co_await write_chunk(s, tail)) co_return;
        // The zero-length chunk ends the body. Without it the client's parser would not report the
        // message as done, and the connection could not carry the next request.
        co_await asio::async_write(s, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Holds main's acceptor by reference, so main has to stop the context and join its threads before
// the acceptor goes away. Sessions run on whichever of the four threads is free; each one is a
// single chain of awaits and so needs no strand.
asio::awaitable<void> fake_accept(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Without it the kernel may hold a small event back until earlier data is acknowledged,
        // and that wait would show up as delay on the stream. A failure to set it is ignored.
        s.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(s.get_executor(), fake_session(std::move(s)), asio::detached);
    }
}

// ---- the floor: a byte relay -------------------------------------------------------
//
// What one more loopback hop costs on this machine: a relay on one thread
// that forwards bytes both ways between a client and the fake, parsing
// nothing. Whatever the gateway adds beyond this is its own work.

struct RelayPair {
    // Owned jointly by the two pumps of a connection, so both sockets stay open until the second
    // pump has ended. Each pump reads one socket and writes the other, so a socket has at most one
    // read and one write pending.
    tcp::socket client;
    tcp::socket upstream;
};

// Moves bytes in one direction; relay_accept starts two of these per connection. The shared
// pointer is taken by value so that the coroutine itself keeps the sockets alive.
asio::awaitable<void> relay_pump(std::shared_ptr<RelayPair> pair, bool to_upstream) {
    tcp::socket& from = to_upstream ? pair->client : pair->upstream;
    tcp::socket& to = to_upstream ? pair->upstream : pair->client;
    // Allocated once per direction and reused. At 256 KiB, a request of 400 KB needs at least two
    // rounds of read and write.
    std::vector<char> buf(256 * 1024);
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n =
            co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    // Passes on the end of input by closing only the sending side, so the opposite pump can still
    // deliver a reply under way. An error from the call is ignored, since the peer may already be
    // gone.
    to.shutdown(tcp::socket::shutdown_send, ec);
}

// Opens one connection to the fake for each client it accepts, so the relay's connection count
// mirrors the client's. The connect is awaited in the loop, which means clients are taken on one
// at a time.
asio::awaitable<void> relay_accept(tcp::acceptor& acceptor, std::uint16_t upstream_port) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        tcp::socket up(s.get_executor());
        co_await up.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), upstream_port),
                                  asio::redirect_error(asio::use_awaitable, ec));
        // Leaving this round destroys both sockets, so the client sees its connection closed, and
        // the relay goes on accepting.
        if (ec) continue;
        s.set_option(tcp::no_delay(true), ec);
        up.set_option(tcp::no_delay(true), ec);
        auto pair = std::make_shared<RelayPair>(RelayPair{std::move(s), std::move(up)});
        asio::co_spawn(acceptor.get_executor(), relay_pump(pair, true), asio::detached);
        asio::co_spawn(acceptor.get_executor(), relay_pump(pair, false), asio::detached);
    }
}

// A relay in front of the fake, on a thread of its own named "bench-relay".
class Relay {
public:
    // Port 0 lets the kernel choose a free port, which is then read back from the bound acceptor.
    // The accept loop is spawned before the thread starts, because run() returns at once when the
    // context has no work.
    explicit Relay(std::uint16_t upstream_port)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          port_(acceptor_.local_endpoint().port()) {
        asio::co_spawn(ioc_, relay_accept(acceptor_, upstream_port), asio::detached);
        thread_ = std::thread([this] {
            // process_cpu_ns finds the relay's CPU time by comparing this name, so the two
            // spellings must match. Linux keeps at most 15 characters of a thread name.
            pthread_setname_np(pthread_self(), "bench-relay");
            ioc_.run();
        });
    }
    // stop() makes run() return even though the accept loop and the pumps are still waiting. The
    // join must come before the members are destroyed, as the thread uses ioc_ until it ends.
    ~Relay() {
        ioc_.stop();
        thread_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    std::uint16_t port() const { return port_; }

private:
    // Declared first because the acceptor is built on it and has to be destroyed before it. The
    // hint of 1 matches the single thread that runs it.
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::thread thread_;
};

// ---- the gateway child ------------------------------------------------------------

int serve_gateway(std::uint16_t fake_port, const char* ca_file) {
    // Body of the --serve child. The configuration is put together here in memory, with three
    // providers that all lead to the same fake and one route to each.
    korv::Config c;
    // Asks for any free port; the one actually taken is printed below for the parent. Fixed
    // numbers could collide with another process.
    c.port = 0;
    c.token = std::string(kToken);
    std::string base = (ca_file ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(fake_port);
    korv::Provider anth;
    // The routes below use the same three ids, and the bench's requests name claude-kv-anth,
    // claude-kv-chat and claude-kv-resp. Keep these in step when renaming one.
    anth.id = "anth";
    anth.name = "Anthropic fake";
    anth.kind = korv::Kind::anthropic;
    anth.base_url = base;
    korv::Provider chat;
    chat.id = "chat";
    chat.name = "Chat fake";
    chat.kind = korv::Kind::open_ai;
    // The two OpenAI-style providers carry /v1 in their base address, while the first one has
    // none. The paths the bench expects at the fake are /v1/chat/completions, /v1/responses and
    // /v1/messages.
    chat.base_url = base + "/v1";
    chat.auth = korv::Auth::bearer;
    // A copy, so the base address and the bearer authentication carry over from `chat`; only the
    // id, name and kind are changed.
    korv::Provider resp = chat;
    resp.id = "resp";
    resp.name = "Responses fake";
    resp.kind = korv::Kind::responses;
    c.providers = {anth, chat, resp};
    korv::Route ra;
    ra.id = "anth";
    ra.label = "A";
    ra.provider = "anth";
    ra.model = "up";
    // Copying `ra` keeps the upstream model "up" on all three routes, the name that the bench's
    // own direct bodies use as well.
    korv::Route rc = ra;
    rc.id = "chat";
    rc.label = "C";
    rc.provider = "chat";
    korv::Route rr = ra;
    rr.id = "resp";
    rr.label = "R";
    rr.provider = "resp";
    c.routes = {ra, rc, rr};
    korv::HttpClientSettings settings;
    // The fake's certificate is signed by the CA that make_test_certs has just made, which no
    // system store knows, so the upstream client needs this file to verify it.
    if (ca_file) settings.ca_file = ca_file;
    auto shared = korv::Shared::create(
        std::move(c),
        [](std::string_view) {
            // Gives the same single key for whatever provider is asked for, so no key store is
            // consulted. The fake does not look at keys.
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"key-1"});
        },
        std::move(settings));
    korv::memory::keep_freed_for_reuse();
    auto running = korv::server::start(shared);
    if (!running.ok()) {
        std::fprintf(stderr, "gateway: %s\n", running.error().c_str());
        return 1;
    }
    // The parent waits in spawn_child for this line. Standard output is a pipe here and therefore
    // fully buffered; without the flush the parent would wait on a port number still sitting in
    // this process.
    std::printf("%u\n", static_cast<unsigned>(running->port()));
    std::fflush(stdout);
    // Serve until the parent closes our input.
    char b;
    // Nothing is sent over this pipe: read blocks until the parent closes its end and then returns
    // 0. Child::stop relies on that to end the gateway without a signal.
    while (::read(0, &b, 1) > 0) {
    }
    running->stop();
    return 0;
}

// A plain handle to a running process, with no destructor: whoever holds it has to call stop(). A
// pid of -1 means there is no process, or that it was stopped already.
struct Child {
    pid_t pid = -1;
    int to_child = -1;
    std::uint16_t port = 0;

    void stop() {
        // Makes a second stop() harmless and lets FakeProvider call it even when it has no Node
        // process.
        if (pid < 0) return;
        ::close(to_child);
        // Blocks until the child has really ended and collects it, so no zombie is left and its
        // CPU no longer disturbs what is measured next.
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    // Peak and current resident memory in KiB.
    std::pair<long, long> memory() const {
        // Has to be read while the child runs. After stop() there is no such file, and the result
        // is {0, 0}.
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        long hwm = 0, rss = 0;
        while (std::getline(f, line)) {
            // The peak only rises during a process's life, unlike VmRSS. A line such as "VmHWM:
            // 51200 kB" loses its first six characters; stol skips the blanks and stops at the
            // unit, giving 51200.
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
            if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        }
        return {hwm, rss};
    }
};

// Starts `file` (looked up on PATH) with `args`, its input a pipe the parent
// closes to stop it, and reads the port it prints on its first line.
Child spawn_child(const char* file, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Of the two pipes the child uses the reading end of `in` as its input and the writing end of
    // `out` as its output; the parent keeps the opposite ends.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept a copy of this writing end, its own input would never reach the end when
    // the parent closes, and stop() would wait for ever.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    // posix_spawnp wants mutable char pointers and a null at the end. The pointers refer to the
    // strings in `args`, which this function owns until it returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    // Only `file` decides what runs; args[0] is just the name the child sees. A path with a slash,
    // such as /proc/self/exe, is used directly without a search on PATH.
    if (posix_spawnp(&c.pid, file, &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", file);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The one descriptor that outlives this function: closing it is the signal for the child to
    // finish.
    c.to_child = in[1];
    // Read byte by byte up to the line break. The output pipe is closed right after, so a child
    // must print nothing further to its standard output.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // A child that died early closes the pipe and leaves an empty line; an error text fails the
    // digit check. Either way stoi is reached only with digits, such as "43817".
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "%s did not print its port\n", file);
        std::exit(1);
    }
    c.port = static_cast<std::uint16_t>(std::stoi(line));
    return c;
}

// Runs this same binary again. With a fake on port 43817 the command line is `gateway_bench
// --serve 43817`, plus the CA file in a TLS run, which is why main accepts three or four arguments
// there. A process of its own gives the gateway its own memory and CPU accounts.
Child start_gateway(std::uint16_t fake_port, const std::string& ca_file = {}) {
    std::vector<std::string> args{"gateway_bench", "--serve", std::to_string(fake_port)};
    if (!ca_file.empty()) args.push_back(ca_file);
    return spawn_child("/proc/self/exe", std::move(args));
}

// A throwaway CA and a certificate for 127.0.0.1 and localhost signed by it,
// in a new temporary folder: ca.crt, server.key, server.crt.
std::string make_test_certs() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/gateway_bench_tls_XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string d = dir;
    {
        // The surrounding braces close the file, and so flush it, before openssl reads it in the
        // command below.
        std::ofstream ext(d + "/ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    // -nodes leaves the private keys unencrypted; otherwise openssl would stop to ask for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd = "cd " + d + " && openssl req -x509" + ec +
                            "-keyout ca.key -out ca.crt -days 2 -subj /CN=gateway-bench-ca 2>/dev/null && "
                            "openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
                            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                            "-extfile ext.cnf -out server.crt 2>/dev/null";
    // The steps are joined with &&, so the status is non-zero as soon as one of them fails. Their
    // own messages are discarded, which leaves this line as the only report.
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not make the test certificates with openssl\n");
        std::exit(1);
    }
    return d;
}

// ---- the client -----------------------------------------------------------------------

struct Target {
    std::uint16_t port;
    std::string path;
};

// `pad` is the length of the user text, not of the whole body. The exact spelling matters to
// others: the fake looks for "stream":true without a space, and Client::stream inserts its
// settings after the first "content":" it finds.
std::string messages_body(std::string_view model, bool stream, std::size_t pad) {
    std::string text(pad, 'a');
    std::string b = R"({"model":")" + std::string(model) + R"(","max_tokens":1024,)";
    if (stream) b += R"("stream":true,)";
    b += R"("messages":[{"role":"user","content":")" + text + R"("}]})";
    return b;
}

// The Chat Completions body the gateway sends for messages_body: the direct
// baseline of the converted case.
std::string chat_body(std::size_t pad) {
    std::string text(pad, 'a');
    return R"({"model":"up","messages":[{"role":"user","content":")" + text + R"("}],"stream":false,"max_tokens":1024})";
}

// One blocking connection, opened in the constructor and kept for all later exchanges, so it
// belongs to a single thread at a time. No error_code is passed to the calls, so a failed connect,
// read or write throws.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
        // Both conditions are needed: with TLS on, the gateway's own port is still spoken to in
        // plain HTTP.
        if (g_tls && g_tls_ports.count(port)) {
            tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *g_tls);
            // Has to be set before the handshake, which is where the certificate is checked: its
            // chain against the CA loaded in main, and its name against this address.
            tls_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
            tls_->handshake(asio::ssl::stream_base::client);
        }
    }

    // One whole exchange; its latency in microseconds.
    double whole(const std::string& path, const std::string& body) {
        // Built before the clock starts, so copying a body of 400 KB is not counted. The time runs
        // from the first write until the whole answer has been read.
        auto req = make(path, body);
        auto t0 = Clock::now();
        write(req);
        http::response<http::string_body> res;
        read(res);
        auto t1 = Clock::now();
        if (res.result_int() != 200) {
            // While failures are counted, the first one sees 0 here, falls through and is printed;
            // later ones return their latency at once. Outside that mode the && stops before the
            // increment, and the answer ends the program below. A failed exchange still
            // contributes its latency to the sample.
            if (g_count_failures && g_failures++ > 0) return std::chrono::duration<double, std::micro>(t1 - t0).count();
            std::cerr << "status " << res.result_int() << ": " << res.body() << "\n";
            if (!g_count_failures) std::exit(1);
        }
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

    // Delays are in order of arrival. `events` counts the stamps found, so opening and closing
    // events of the stream are not in it.
    struct StreamStats {
        double ttfb_us = 0;
        double total_us = 0;
        std::vector<double> delays_us;  // receive time minus the fake's send stamp
        std::size_t events = 0;
    };

    StreamStats stream(const std::string& path, const std::string& body, int events, long pace_us) {
        // The trailing space matters: it ends the last number before the original message text
        // begins.
        std::string text = "bench-events=" + std::to_string(events) + " bench-pace-us=" + std::to_string(pace_us) + " ";
        std::string shaped = body;
        // 11 is the length of "content":" with its quotes and colon, so the settings land at the
        // very start of the text. The body must hold the content as a plain string, as
        // messages_body writes it.
        shaped.insert(shaped.find("\"content\":\"") + 11, text);
        auto req = make(path, shaped);
        StreamStats st;
        st.delays_us.reserve(static_cast<std::size_t>(events));
        std::string acc;
        // Everything in `acc` before this offset has been searched for stamps.
        std::size_t scanned = 0;
        auto t0 = Clock::now();
        bool first = true;
        http::response_parser<http::empty_body> p;
        auto scan = [&] {
            // Taken once per call, so events that arrive in the same chunk share one receive time.
            const std::int64_t now = now_ns();
            for (;;) {
                auto at = acc.find("t=", scanned);
                if (at == std::string::npos) break;
                auto end = acc.find(';', at);
                // The stamp is cut off at the end of the data so far. `scanned` still points
                // before it, so the next chunk completes it and it is found again.
                if (end == std::string::npos) break;
                std::int64_t sent = 0;
                // Skips the two characters "t=". A stamp of 5,000,000 seen at 5,030,000 gives a
                // delay of 30.0 us.
                std::from_chars(acc.data() + at + 2, acc.data() + end, sent);
                st.delays_us.push_back(static_cast<double>(now - sent) / 1000.0);
                scanned = end + 1;
            }
            // Drops the searched part only once it exceeds 64 KiB, because each erase moves the
            // rest to the front. This keeps the 20,000-event stream from piling up in memory. The
            // offset goes back to 0 as all positions have shifted.
            if (scanned > 65536) {
                acc.erase(0, scanned);
                scanned = 0;
            }
        };
        auto on_body = [&](std::uint64_t, std::string_view data, boost::system::error_code&) -> std::size_t {
            // Set by the first piece of body data, not by the response header, so the figure is
            // the time until the stream's content begins.
            if (first) {
                st.ttfb_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                first = false;
            }
            acc.append(data);
            scan();
            // Tells the parser that all the bytes were consumed.
            return data.size();
        };
        // The parser keeps only a reference to the callback, so `on_body` has to be a named object
        // that lives until parsing ends. The callback is also needed for the data itself, since
        // empty_body accepts no payload.
        p.on_chunk_body(on_body);
        write(req);
        if (tls_) {
            http::read_header(*tls_, buf_, p);
            while (!p.is_done()) http::read_some(*tls_, buf_, p);
        } else {
            http::read_header(socket_, buf_, p);
            while (!p.is_done()) http::read_some(socket_, buf_, p);
        }
        st.total_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        st.events = st.delays_us.size();
        return st;
    }

    // A GET's body (the Node fake's control paths).
    std::string fetch(const std::string& path) {
        // Carries neither key nor body; only the Node fake's control paths are fetched this way.
        // Each caller uses a fresh Client, so such a request never shares a connection with
        // measured traffic.
        http::request<http::empty_body> req{http::verb::get, path, 11};
        req.set(http::field::host, "127.0.0.1");
        write(req);
        http::response<http::string_body> res;
        read(res);
        return res.body();
    }

private:
    template <class M>
    void write(M& m) {
        if (tls_) {
            http::write(*tls_, m);
        } else {
            http::write(socket_, m);
        }
    }
    template <class M>
    void read(M& m) {
        if (tls_) {
            http::read(*tls_, buf_, m);
        } else {
            http::read(socket_, buf_, m);
        }
    }

    // The same headers go to the fake, the relay and the gateway, so the routes differ only in
    // path and body. prepare_payload comes last because it computes Content-Length from the
    // finished body.
    http::request<http::string_body> make(const std::string& path, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, path, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.set("x-api-key", std::string(kToken));
        req.set("anthropic-version", "2023-06-01");
        req.body() = body;
        req.keep_alive(true);
        req.prepare_payload();
        return req;
    }

    asio::io_context ioc_;
    tcp::socket socket_;
    // Wraps socket_ by reference, so it is declared after it and destroyed before it. Null means
    // plain HTTP, which is what write and read test.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
    // Kept between calls because a read may take in bytes beyond the current response; a buffer
    // per call would lose them.
    beast::flat_buffer buf_;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Latencies of `requests` whole exchanges from each of `clients` threads.
std::vector<double> run_whole(std::uint16_t port, const std::string& path, const std::string& body, int clients,
                              int requests) {
    std::vector<double> all;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            Client cl(port);
            // Fills connection pools and caches before timing. These exchanges are left out of the
            // latencies but not out of the CPU counters, so side_by_side adds them to its divisor.
            for (int i = 0; i < 20; ++i) cl.whole(path, body);  // warm-up
            std::vector<double> mine;
            for (int i = 0; i < requests; ++i) mine.push_back(cl.whole(path, body));
            // Taken once, after the thread's last exchange, so that waiting for the lock cannot
            // lengthen a measured request.
            std::lock_guard g(m);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    return all;
}

// The last column is the difference of the two medians, not the median of paired differences: 100
// direct and 250 through the gateway print +150.0.
void row(const char* what, const std::vector<double>& direct, const std::vector<double>& gw) {
    double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    double g50 = percentile(gw, 0.5), g99 = percentile(gw, 0.99);
    std::printf("| %-44s | %9.1f | %9.1f | %9.1f | %9.1f | %+9.1f |\n", what, d50, d99, g50, g99, g50 - d50);
}


// ---- side by side: direct vs gateway, alternated, with the gateway's CPU ----------

// CPU time (ns) of all live threads of a process, from the scheduler's own
// per-thread accounting (finer than the tick-based utime/stime).
// With a name, only the threads of that name count.
std::int64_t process_cpu_ns(pid_t pid, std::string_view name = {}) {
    // The sum covers threads that exist now; one that has ended takes its time with it. A
    // difference between two calls is therefore sound only for threads that live through both, as
    // those of the gateway, the fake and the relay do.
    std::int64_t total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (auto* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d)) {
            // Skips "." and ".."; the remaining entries are thread ids.
            if (e->d_name[0] == '.') continue;
            if (!name.empty()) {
                std::ifstream c(dir + "/" + e->d_name + "/comm");
                std::string comm;
                // A thread that ended since the directory was listed cannot be read any more and
                // is skipped too.
                if (!std::getline(c, comm) || comm != name) continue;
            }
            std::ifstream f(dir + "/" + e->d_name + "/schedstat");
            std::int64_t run = 0;
            // The first field of schedstat is the time spent on a CPU in nanoseconds; the waiting
            // time and the slice count after it are not read.
            if (f >> run) total += run;
        }
        ::closedir(d);
    }
    return total;
}

struct Measured {
    std::vector<double> lat_us;
    double cpu_us_per_req = 0;  // gateway only
};

// Open loop: requests start on a fixed schedule at `rate` per second whatever
// the answers do, spread over `conns` connections; latency counts from the
// scheduled start, so a stall shows up in every request it delays.
std::vector<double> run_open_loop(std::uint16_t port, const std::string& path, const std::string& body, int rate,
                                  int requests, int conns) {
    std::vector<double> all;
    std::mutex m;
    std::vector<std::thread> threads;
    // At 1,000 requests per second this is 1,000,000 ns, one request each millisecond.
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    // A head start of 50 ms for connecting and warming up, so that the first scheduled requests do
    // not already start late.
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake on schedule, not up to 50 us late
            Client cl(port);
            for (int i = 0; i < 5; ++i) cl.whole(path, body);  // warm-up
            std::vector<double> mine;
            // The schedule is dealt out in turn. With 16 connections, thread 0 sends requests 0,
            // 16 and 32, thread 1 sends 1, 17 and 33, so each connection has 16 ms before its next
            // one is due.
            for (int i = c; i < requests; i += conns) {
                auto due = start + period * i;
                std::this_thread::sleep_until(due);
                double took = cl.whole(path, body);
                // The part of the time since `due` that passed before the request was sent. If it
                // was due at 10.0 ms, went out at 10.3 ms because the previous answer was slow,
                // and took 0.2 ms, then late is 0.3 ms and 500 us are recorded.
                auto late = std::chrono::duration<double, std::micro>(Clock::now() - due).count() - took;
                mine.push_back(took + std::max(0.0, late));
            }
            std::lock_guard g(m);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    return all;
}

// With an even number of values this is the upper of the middle two, following percentile's
// rounding.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Escapes the quote, the backslash and the line break, which is enough for the replies built
// above; other control characters pass through unchanged. The stream reply needs it most, as it is
// full of line breaks.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\', out += ch;
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out + "\"";
}

// The provider of a side-by-side run: this process's in-memory fake (four
// Asio threads named "bench-fake"), or one Node process running
// fake_provider.mjs with the same replies.
class FakeProvider {
public:
    // The in-memory fake, already listening on `port`.
    explicit FakeProvider(std::uint16_t port) : port_(port) {}
    // A Node fake of our own.
    // mode: "http", "https" or "h2" (with the certificates in cert_dir).
    static FakeProvider node(const std::string& mode = "http", const std::string& cert_dir = {}) {
        char path[] = "/tmp/gateway_bench_replies_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) std::abort();
        // Handing over the finished strings means the Node process sends the same replies as the
        // in-memory fake, with no second copy of them to maintain.
        const std::string replies = "{\"anthropic\":" + json_string(anthropic_reply()) +
                                    ",\"chat\":" + json_string(chat_reply()) +
                                    ",\"responses_stream\":" + json_string(responses_stream_reply()) + "}";
        if (::write(fd, replies.data(), replies.size()) != static_cast<ssize_t>(replies.size())) std::abort();
        ::close(fd);
        FakeProvider f(0);
        std::vector<std::string> args{"node", KORV_BENCH_DIR "/fake_provider.mjs", path, mode};
        if (!cert_dir.empty()) args.push_back(cert_dir);
        // Returns only once the Node process has printed its port, so the fake accepts connections
        // from here on.
        f.node_ = spawn_child("node", std::move(args));
        f.port_ = f.node_.port;
        // The file stays until the destructor removes it, after the process has been stopped.
        f.replies_file_ = path;
        return f;
    }
    // Leaves the source with a pid of -1, so its destructor stops nothing. Declaring a move
    // constructor also removes copying, so two objects cannot both own the process.
    FakeProvider(FakeProvider&& o) noexcept
        : port_(o.port_), node_(std::exchange(o.node_, Child{})), replies_file_(std::move(o.replies_file_)) {}
    ~FakeProvider() {
        node_.stop();
        if (!replies_file_.empty()) ::unlink(replies_file_.c_str());
    }

    std::uint16_t port() const { return port_; }
    bool is_node() const { return node_.pid >= 0; }
    // The CPU time of the fake's threads so far.
    std::int64_t cpu_ns() const {
        // The in-memory fake shares this process with the clients and the relay, so its threads
        // are picked out by name; the Node fake is a process of its own and counts whole.
        return is_node() ? process_cpu_ns(node_.pid) : process_cpu_ns(::getpid(), "bench-fake");
    }
    // Keeps (or stops keeping) the last body received on each path.
    void record(bool on) {
        if (!is_node()) {
            // Emptied before recording starts, so a body left from an earlier case cannot pass for
            // the new one.
            if (on) {
                std::lock_guard g(g_seen_mutex);
                g_seen.clear();
            }
            g_record = on;
            return;
        }
        Client(port_).whole("/__record", on ? "on" : "off");
    }
    // Connections the fake accepted so far (the Node fake only; else -1).
    long connections() {
        // Asking opens a connection that the fake counts too, so a caller taking the difference of
        // two calls has to subtract one.
        if (!is_node()) return -1;
        auto body = Client(port_).fetch("/__stats");
        return body_param(body, "\"connections\":", -1);
    }
    std::string seen(const std::string& path) {
        if (!is_node()) {
            std::lock_guard g(g_seen_mutex);
            // A path that was not seen gives an empty string, which side_by_side treats as an
            // error.
            return g_seen[path];
        }
        return Client(port_).fetch("/__seen?p=" + path);
    }

private:
    std::uint16_t port_;
    Child node_;
    std::string replies_file_;
};

int side_by_side(FakeProvider& fake, int rounds, bool quick, std::string_view only, const std::string& ca_file) {
    const std::uint16_t fake_port = fake.port();
    // One gateway serves all cases and rounds, so its provider connections and caches stay warm
    // between them, as in long use.
    Child gw = start_gateway(fake_port, ca_file);
    Relay relay(fake_port);
    // The relay forwards TLS bytes unopened, so a client's handshake through it is with the fake
    // itself. The client must therefore speak TLS on the relay's port as well.
    if (g_tls) g_tls_ports.insert(relay.port());
    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "gateway pid %d\n", static_cast<int>(gw.pid));
    struct Path {
        const char* name;
        const char* model;
        const char* upstream;  // the fake's path for this provider
    };
    // The upstream entry must equal the request target that the fake records, or the probe below
    // finds no body.
    const Path paths[] = {{"passthrough (Anthropic)", "claude-kv-anth", "/v1/messages"},
                          {"to Chat Completions", "claude-kv-chat", "/v1/chat/completions"},
                          {"to Responses", "claude-kv-resp", "/v1/responses"}};
    // A case's bodies, path and counts are fixed when it is built; the vectors fill up as the
    // rounds run, and the tables print medians over them.
    struct Case {
        std::string name;
        std::string gw_body, direct_body, direct_path;
        bool open_loop;
        int n;         // requests per client
        int clients = 1;
        // per round: added p50, added p99, gateway CPU per request
        std::vector<double> add50, add99, cpu, d50, g50;
        std::vector<double> relay50, relay_cpu;  // the byte relay: added p50, CPU per request
        std::vector<double> fake_cpu;  // the fake provider's CPU per request, direct
        std::vector<double> d_rps, g_rps;  // requests per second, direct and gateway
        std::vector<double> d99, d999, g99, g999;  // the tails of both paths
        std::vector<double> g_conns;  // provider connections the gateway opened in its run (Node fake)
        long failures = 0;  // gateway answers other than 200, all rounds
    };
    std::vector<Case> cases;
    // Made only to report the size; the cases build their own bodies with the proper model name.
    const std::string big_probe = korv_test::synthetic_request("x", 400 * 1024);
    std::printf("Synthetic coding-agent request: %zu bytes\n", big_probe.size());
    std::fflush(stdout);
    // Sizes: 0 small, 1 the 400 KB request as Claude Code writes it (already
    // in the gateway's compact form, so a passthrough only checks it), 2 the
    // same request spelled by another writer ("1E6"), which a passthrough
    // writes anew.
    for (int size = 0; size < 3; ++size)
        for (auto& p : paths) {
            // The respelled request matters only where the body is passed through. The string_view
            // makes this a comparison of text; two char pointers would compare addresses.
            if (size == 2 && p.upstream != std::string_view("/v1/messages")) continue;
            std::string body = size == 0   ? messages_body(p.model, false, 200)
                               : size == 1 ? korv_test::synthetic_request(p.model, 400 * 1024)
                                           : korv_test::synthetic_request_respelled(p.model, 400 * 1024);
            // The direct call sends exactly what the gateway sends upstream.
            fake.record(true);
            // A single request outside the measurement. Failures are not being counted yet, so an
            // answer other than 200 ends the program here with its status and body.
            Client(gw.port).whole("/v1/messages", body);
            fake.record(false);
            const std::string upstream = fake.seen(p.upstream);
            if (upstream.empty()) {
                std::fprintf(stderr, "the fake saw no request on %s\n", p.upstream);
                return 1;
            }
            const char* sz = size == 0 ? "small" : "400 KB";
            for (bool open : {false, true}) {
                if (open && size > 0) continue;  // the open loop is for small requests
                Case c;
                // --only searches these names, so changing their wording changes what the option
                // selects. One example is "small, passthrough (Anthropic), open loop 1000/s".
                c.name = std::string(sz) + ", " + p.name + (size == 2 ? ", respelled" : "") +
                         (open ? ", open loop 1000/s" : ", 1 client");
                c.gw_body = body;
                c.direct_body = upstream;
                c.direct_path = p.upstream;
                c.open_loop = open;
                // The full open loop of 2,000 requests at 1,000 per second lasts about two seconds
                // on each path; the large bodies get fewer requests as each one costs more.
                c.n = size > 0 ? (quick ? 30 : 150) : open ? (quick ? 500 : 2000) : (quick ? 300 : 2000);
                if (only.empty() || c.name.find(only) != std::string::npos) cases.push_back(c);
                // Derived from `c` even when --only has dropped `c` itself, so --only="32 clients"
                // still finds this case. For the same reason `c` is copied into the list above and
                // not moved.
                if (size == 0 && !open && p.upstream == std::string_view("/v1/messages")) {
                    // Throughput: is the gateway the bound before the provider is?
                    Case many = c;
                    many.name = std::string(sz) + ", " + p.name + ", 32 clients";
                    many.clients = 32;
                    many.n = quick ? 50 : 200;
                    if (only.empty() || many.name.find(only) != std::string::npos) cases.push_back(std::move(many));
                }
            }
        }
    for (int round = 0; round < rounds; ++round) {
        for (auto& c : cases) {
            // The direct, gateway and relay runs all go through this lambda, so they get the same
            // load and warm-up and only the port, path and body vary.
            auto run = [&](std::uint16_t port, const std::string& path, const std::string& body) {
                return c.open_loop ? run_open_loop(port, path, body, 1000, c.n, 16)
                                   : run_whole(port, path, body, c.clients, c.n);
            };
            // The CPU counters cannot tell warm-up requests apart, so the divisor includes them:
            // 2,000 + 20 = 2,020 for one client, 32 * (200 + 20) = 7,040 for 32 clients, and 2,000
            // + 16 * 5 = 2,080 for the open loop. These figures have to follow the warm-up loops
            // in run_whole and run_open_loop.
            const double total = c.open_loop ? c.n + 16 * 5 : c.clients * (c.n + 20.0);  // warm-up included
            const std::int64_t fake0 = fake.cpu_ns();
            auto t0 = Clock::now();
            auto d = run(fake_port, c.direct_path, c.direct_body);
            auto t1 = Clock::now();
            c.fake_cpu.push_back(static_cast<double>(fake.cpu_ns() - fake0) / 1000.0 / total);
            const long conns0 = fake.connections();
            const std::int64_t cpu0 = process_cpu_ns(gw.pid);
            const long failed0 = g_failures;
            // Only the gateway run tolerates failed answers. One in the direct or relay run still
            // ends the program, since there it would mean that the baseline is broken.
            g_count_failures = true;
            auto g = run(gw.port, "/v1/messages", c.gw_body);
            g_count_failures = false;
            c.failures += g_failures - failed0;
            const std::int64_t cpu1 = process_cpu_ns(gw.pid);
            auto t2 = Clock::now();
            // Less the control request's own connection.
            if (conns0 >= 0) c.g_conns.push_back(static_cast<double>(fake.connections() - conns0 - 1));
            c.d99.push_back(percentile(d, 0.99));
            c.d999.push_back(percentile(d, 0.999));
            c.g99.push_back(percentile(g, 0.99));
            c.g999.push_back(percentile(g, 0.999));
            const std::int64_t relay0 = process_cpu_ns(::getpid(), "bench-relay");
            auto r = run(relay.port(), c.direct_path, c.direct_body);
            c.relay_cpu.push_back(static_cast<double>(process_cpu_ns(::getpid(), "bench-relay") - relay0) / 1000.0 /
                                  total);
            c.relay50.push_back(percentile(r, 0.5) - percentile(d, 0.5));
            c.d_rps.push_back(total / std::chrono::duration<double>(t1 - t0).count());
            c.g_rps.push_back(total / std::chrono::duration<double>(t2 - t1).count());
            c.d50.push_back(percentile(d, 0.5));
            c.g50.push_back(percentile(g, 0.5));
            // Taken within one round, where the runs follow each other closely, so slow drift of
            // the machine between rounds largely drops out.
            c.add50.push_back(percentile(g, 0.5) - percentile(d, 0.5));
            c.add99.push_back(percentile(g, 0.99) - percentile(d, 0.99));
            c.d99.push_back(percentile(d, 0.99));
            c.d999.push_back(percentile(d, 0.999));
            c.g99.push_back(percentile(g, 0.99));
            c.g999.push_back(percentile(g, 0.999));
            // Nanoseconds to microseconds, then per request: 202,000,000 ns over 2,020 requests is
            // 100 us.
            c.cpu.push_back(static_cast<double>(cpu1 - cpu0) / 1000.0 / total);
        }
        // Progress goes to stderr so that the tables on stdout can be redirected without it.
        std::fprintf(stderr, "round %d/%d done\n", round + 1, rounds);
    }
    // Needs at least one value, which main ensures by raising --rounds to 1 or more. The values 3,
    // 9 and 5 give "3..9".
    auto spread = [](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char b[64];
        std::snprintf(b, sizeof b, "%.0f..%.0f", *lo, *hi);
        return std::string(b);
    };
    std::printf("\nDirect vs gateway, alternated, %d rounds; medians over rounds (min..max), microseconds\n\n", rounds);
    std::printf("| %-52s | %8s | %8s | %-17s | %-17s | %-15s | %-9s | %-11s | %-9s |\n", "case", "direct50", "gw p50",
                "added p50", "added p99", "gw CPU/req", "fake CPU", "relay added", "relay CPU");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(19, '-').c_str(), std::string(19, '-').c_str(),
                std::string(17, '-').c_str(), std::string(11, '-').c_str(), std::string(13, '-').c_str(),
                std::string(11, '-').c_str());
    for (auto& c : cases) {
        char a50[48], a99[48], cpu[48];
        std::snprintf(a50, sizeof a50, "%+.0f (%s)", median(c.add50), spread(c.add50).c_str());
        std::snprintf(a99, sizeof a99, "%+.0f (%s)", median(c.add99), spread(c.add99).c_str());
        std::snprintf(cpu, sizeof cpu, "%.0f (%s)", median(c.cpu), spread(c.cpu).c_str());
        std::printf("| %-52s | %8.0f | %8.0f | %-17s | %-17s | %-15s | %9.0f | %+11.0f | %9.0f |\n", c.name.c_str(),
                    median(c.d50), median(c.g50), a50, a99, cpu, median(c.fake_cpu), median(c.relay50),
                    median(c.relay_cpu));
    }
    std::printf("\n(relay: the same direct request through a one-thread byte relay in front of the fake,\n"
                "the cost of one more loopback hop on this machine with no parsing at all)\n");
    std::printf("\nLatency of both paths, p50 / p99 / p99.9; medians over rounds, microseconds%s\n\n",
                fake.is_node() ? "; conns: provider connections the gateway opened in its run" : "");
    std::printf("| %-52s | %-22s | %-22s | %-11s | %6s |\n", "case", "direct", "gateway", "conns", "errors");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(24, '-').c_str(),
                std::string(24, '-').c_str(), std::string(13, '-').c_str(), std::string(8, '-').c_str());
    for (auto& c : cases) {
        // The "-" stays when the fake is in memory, where g_conns remains empty.
        char d[64], g[64], n[48] = "-";
        std::snprintf(d, sizeof d, "%.0f / %.0f / %.0f", median(c.d50), median(c.d99), median(c.d999));
        std::snprintf(g, sizeof g, "%.0f / %.0f / %.0f", median(c.g50), median(c.g99), median(c.g999));
        if (!c.g_conns.empty()) std::snprintf(n, sizeof n, "%.0f (%s)", median(c.g_conns), spread(c.g_conns).c_str());
        std::printf("| %-52s | %-22s | %-22s | %-11s | %6ld |\n", c.name.c_str(), d, g, n, c.failures);
    }
    // The throughput table appears only if --only has left a case with several clients; the
    // single-client rates would say nothing about a limit.
    bool any_many = false;
    for (auto& c : cases) any_many = any_many || c.clients > 1;
    if (any_many) {
        std::printf("\nThroughput, requests per second (warm-up included); medians over rounds (min..max)\n\n");
        std::printf("| %-52s | %-19s | %-19s |\n", "case", "direct", "gateway");
        std::printf("|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(21, '-').c_str(),
                    std::string(21, '-').c_str());
        for (auto& c : cases) {
            if (c.clients == 1) continue;
            char d[48], g[48];
            std::snprintf(d, sizeof d, "%.0f (%s)", median(c.d_rps), spread(c.d_rps).c_str());
            std::snprintf(g, sizeof g, "%.0f (%s)", median(c.g_rps), spread(c.g_rps).c_str());
            std::printf("| %-52s | %-19s | %-19s |\n", c.name.c_str(), d, g);
        }
    }
    // This child was started after the Node fake and inherited the writing end of that process's
    // input pipe. It has to end first, or the fake would not see its input close when it is
    // stopped.
    gw.stop();
    return 0;
}

// ---- the upstream client alone ---------------------------------------------

// What sending one request (small, or the 400 KB one) costs the sender:
// the gateway's upstream client (libcurl driven from an Asio reactor, as in
// the gateway) against this program's minimal blocking client (Beast on one
// socket), one request at a time to the fake.
int upstream_client_once(std::uint16_t fake_port, bool quick, bool large) {
    // The large request gets a tenth of the small one's count, for the measured runs and the
    // warm-up alike, which keeps the run time in bounds.
    const int n = large ? (quick ? 200 : 2000) : (quick ? 2000 : 20000);
    const int warm = large ? 20 : 200;
    const std::string body = large ? korv_test::synthetic_request("up", 400 * 1024) : messages_body("up", false, 200);
    auto own_cpu = [] {
        // The process total less the fake's threads. No relay runs in this mode, so what remains
        // is the client under test on the main thread.
        return process_cpu_ns(::getpid()) - process_cpu_ns(::getpid(), "bench-fake");
    };
    auto fake_cpu = [] { return process_cpu_ns(::getpid(), "bench-fake"); };
    struct Row {
        const char* name;
        std::vector<double> lat;
        double cpu_us = 0;
        double fake_us = 0;
    };
    std::vector<Row> rows;
    // Each client runs twice in turn, so a drift of the machine shows as a difference between its
    // two rows.
    for (int round = 0; round < 2; ++round) {
        {
            Row r{"minimal blocking client (Beast)", {}, 0, 0};
            Client cl(fake_port);
            for (int i = 0; i < warm; ++i) cl.whole("/v1/messages", body);
            // Read after the warm-up, so connecting and first-use costs stay out of the
            // per-request figures and n alone is the right divisor.
            const std::int64_t c0 = own_cpu(), f0 = fake_cpu();
            for (int i = 0; i < n; ++i) r.lat.push_back(cl.whole("/v1/messages", body));
            r.cpu_us = static_cast<double>(own_cpu() - c0) / 1000.0 / n;
            r.fake_us = static_cast<double>(fake_cpu() - f0) / 1000.0 / n;
            rows.push_back(std::move(r));
        }
        {
            Row r{"gateway's upstream client (libcurl)", {}, 0, 0};
            // Driven by run() on this very thread, so the client's reactor work falls under
            // own_cpu just as the blocking client's does.
            asio::io_context ioc(1);
            korv::HttpClient client;
            // One string shared by all sends, so the bench itself adds no copy of a 400 KB body
            // per request.
            auto shared = std::make_shared<const std::string>(body);
            bool failed = false;
            std::int64_t c0 = 0, f0 = 0;
            asio::co_spawn(
                ioc,
                [&]() -> asio::awaitable<void> {
                    auto ex = co_await asio::this_coro::executor;
                    for (int i = 0; i < warm + n; ++i) {
                        // The counters are first read here, inside the coroutine, because warm-up
                        // and measurement are one uninterrupted loop on the same client.
                        if (i == warm) {
                            c0 = own_cpu();
                            f0 = fake_cpu();
                        }
                        korv::HttpRequest req;
                        req.url = "http://127.0.0.1:" + std::to_string(fake_port) + "/v1/messages";
                        req.headers = {{"content-type", "application/json"},
                                       {"x-api-key", std::string(kToken)},
                                       {"anthropic-version", "2023-06-01"}};
                        req.shared_body = shared;
                        req.no_proxy = true;
                        // Starts after the request has been put together, as in Client::whole, so
                        // both latencies cover sending and reading only. The CPU figure includes
                        // the building for both clients.
                        const auto t0 = Clock::now();
                        auto res = co_await client.send(std::move(req), ex);
                        if (!res.ok() || res->status() != 200) {
                            failed = true;
                            co_return;
                        }
                        // The body is read to its end before the time is taken, which matches the
                        // blocking client's whole exchange.
                        auto all = co_await res->read_all();
                        if (!all.ok()) {
                            failed = true;
                            co_return;
                        }
                        if (i >= warm)
                            r.lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    }
                },
                asio::detached);
            ioc.run();
            // Checked before the division below, since a run that broke off has fewer than n
            // requests and its averages would be wrong.
            if (failed) {
                std::fprintf(stderr, "the upstream client failed against the fake\n");
                return 1;
            }
            r.cpu_us = static_cast<double>(own_cpu() - c0) / 1000.0 / n;
            r.fake_us = static_cast<double>(fake_cpu() - f0) / 1000.0 / n;
            rows.push_back(std::move(r));
        }
    }
    std::printf("%s request (%zu bytes) at a time to the fake, %d requests a run, two runs each, alternated\n\n",
                large ? "One large" : "One small", body.size(), n);
    std::printf("| %-40s | %9s | %9s | %12s | %12s |\n", "client", "p50 us", "p99 us", "CPU/req us", "fake CPU us");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str());
    for (const Row& r : rows)
        std::printf("| %-40s | %9.1f | %9.1f | %12.1f | %12.1f |\n", r.name, percentile(r.lat, 0.5),
                    percentile(r.lat, 0.99), r.cpu_us, r.fake_us);
    std::printf("\n");
    return 0;
}

int upstream_client(std::uint16_t fake_port, bool quick) {
    // The small request first, then the large one; a failure in the first skips the second and
    // becomes the exit status.
    for (bool large : {false, true})
        if (int rc = upstream_client_once(fake_port, quick, large)) return rc;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The child role is decided before any option is parsed, because a spawned gateway must not
    // start a fake of its own.
    if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--serve")
        return serve_gateway(static_cast<std::uint16_t>(std::stoi(argv[2])), argc == 4 ? argv[3] : nullptr);
    bool quick = false, streams_only = false, sbs = false, upstream = false, node_fake = false;
    std::string tls;  // "", "https" or "h2"

    // --rounds below 1, or not a number, becomes 1, so every table has at least one value to take
    // a median from.
    int rounds = 5;
    // A view into argv, which lives as long as main does.
    std::string_view only;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--streams") streams_only = true;
        else if (a == "--side-by-side") sbs = true;
        else if (a == "--upstream-client") upstream = true;
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        else if (a == "--fake=node") node_fake = true;
        else if (a == "--fake=memory") node_fake = false;
        else if (a == "--tls" || a == "--tls=h1") tls = "https";
        else if (a == "--tls=h2") tls = "h2";
        else {
            std::fprintf(stderr, "usage: gateway_bench [--quick] [--streams | --side-by-side [--rounds=N] [--only=TEXT]"
                                 " [--fake=node] [--tls[=h2]] | --upstream-client]\n");
            return 2;
        }
    }
    const int n1 = quick ? 300 : 3000;
    // BENCH_N64 lengthens the 64-client runs (for profiling the gateway under load).
    const int n64 = std::getenv("BENCH_N64") ? std::atoi(std::getenv("BENCH_N64")) : quick ? 20 : 100;

    // The fake provider: its own io_context with four threads, so it is not
    // the bottleneck of the 64-client runs.
    asio::io_context fake_ioc;
    // The constructor binds and listens, so connections can already queue here before a fake
    // thread runs.
    tcp::acceptor acceptor(fake_ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t fake_port = acceptor.local_endpoint().port();
    // Spawned before the threads start; with nothing to do, run() would return at once and the
    // threads would end.
    asio::co_spawn(fake_ioc, fake_accept(acceptor), asio::detached);
    std::vector<std::thread> fake_threads;
    for (int i = 0; i < 4; ++i)
        fake_threads.emplace_back([&] {
            // FakeProvider::cpu_ns and upstream_client_once look the fake's threads up by exactly
            // this name.
            pthread_setname_np(pthread_self(), "bench-fake");
            fake_ioc.run();
        });

    // These two modes print their own tables and leave here. If both options are given, the
    // side-by-side run wins.
    if (sbs || upstream) {
        int rc = 0;
        if (sbs) {
            std::string certs, ca;
            // Declared outside the inner block because g_tls points into it and clients use it
            // until the fake has gone.
            std::optional<asio::ssl::context> ctx;
            if (!tls.empty()) {
                certs = make_test_certs();
                ca = certs + "/ca.crt";
                ctx.emplace(asio::ssl::context::tls_client);
                ctx->load_verify_file(ca);
                ctx->set_verify_mode(asio::ssl::verify_peer);
                g_tls = &*ctx;
            }
            {
                // TLS always means the Node fake, since the in-memory one speaks plain HTTP only,
                // so --tls overrides --fake=memory. The block around it ends the Node process
                // before the certificate folder is deleted.
                FakeProvider fake = node_fake || !tls.empty() ? FakeProvider::node(tls.empty() ? "http" : tls, certs)
                                                              : FakeProvider(fake_port);
                // Has to come before side_by_side, whose first control request to the Node fake
                // already needs TLS.
                if (g_tls) g_tls_ports.insert(fake.port());
                std::printf("Provider fake: %s%s\n",
                            fake.is_node() ? "one Node process (fake_provider.mjs)" : "in memory, four Asio threads",
                            tls == "h2"      ? ", HTTPS, HTTP/2 to the gateway (direct calls: HTTP/1.1 over the same TLS)"
                            : !tls.empty()   ? ", HTTPS, HTTP/1.1"
                                             : "");
                rc = side_by_side(fake, rounds, quick, only, ca);
            }
            if (!certs.empty()) std::filesystem::remove_all(certs);
        } else {
            rc = upstream_client(fake_port, quick);
        }
        // Ends run() although the accept loop is still waiting. The threads are joined before the
        // acceptor and the context leave scope.
        fake_ioc.stop();
        for (auto& t : fake_threads) t.join();
        return rc;
    }

    Child gw = start_gateway(fake_port);
    auto [hwm0, rss0] = gw.memory();
    Relay relay(fake_port);

    const std::string small = messages_body("claude-kv-anth", false, 200);
    // 409,600 letters of text, sent to the route that needs conversion; the direct run gets the
    // Chat body of the same text, so both carry the same message.
    const std::string big = messages_body("claude-kv-chat", false, 400 * 1024);
    const std::string big_direct = chat_body(400 * 1024);

    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "gateway pid %d\n", static_cast<int>(gw.pid));
    if (!streams_only) {
    std::printf("Whole requests, latency in microseconds (direct = client -> fake; gateway = client -> gateway -> fake)\n\n");
    std::printf("| %-44s | %9s | %9s | %9s | %9s | %9s |\n", "case", "direct50", "direct99", "gw p50", "gw p99", "added p50");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str());
    for (int clients : {1, 64}) {
        // Requests per client, so the 64-client run makes 6,400 measured requests in full mode and
        // 1,280 in quick mode, unless BENCH_N64 says otherwise.
        int n = clients == 1 ? n1 : n64;
        std::string label = "passthrough, ~1 KB, " + std::to_string(clients) + " client(s)";
        auto d = run_whole(fake_port, "/v1/messages", small, clients, n);
        auto g = run_whole(gw.port, "/v1/messages", small, clients, n);
        row(label.c_str(), d, g);
    }
    for (int clients : {1, 64}) {
        int n = clients == 1 ? (quick ? 50 : 500) : (quick ? 5 : 20);
        std::string label = "converted to Chat, 400 KB, " + std::to_string(clients) + " client(s)";
        auto d = run_whole(fake_port, "/v1/chat/completions", big_direct, clients, n);
        auto g = run_whole(gw.port, "/v1/messages", big, clients, n);
        row(label.c_str(), d, g);
    }

    }
    std::printf("\nStreams (1,000 events paced 200 us apart; delay = client receive time - fake send time)\n\n");
    std::printf("| %-30s | %10s | %12s | %12s | %12s |\n", "path", "TTFB us", "delay p50 us", "delay p99 us", "events");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(12, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str());
    struct StreamCase {
        const char* name;
        std::uint16_t port;
        std::string path;
        std::string body;
    };
    std::vector<StreamCase> cases = {
        {"direct (Anthropic stream)", fake_port, "/v1/messages", messages_body("up", true, 200)},
        {"relay, bytes only", relay.port(), "/v1/messages", messages_body("up", true, 200)},
        {"gateway, passthrough", gw.port, "/v1/messages", messages_body("claude-kv-anth", true, 200)},
        {"gateway, Chat translated", gw.port, "/v1/messages", messages_body("claude-kv-chat", true, 200)},
    };
    for (auto& c : cases) {
        Client cl(c.port);
        // 50 unpaced events on the same connection, so opening it and the first pass through the
        // gateway's code are not part of the time to first byte.
        cl.stream(c.path, c.body, 50, 0);  // warm-up
        // The pace keeps the stream far from saturation, so the delays show the cost of forwarding
        // and not of queueing; it lasts at least 0.2 s.
        auto st = cl.stream(c.path, c.body, 1000, 200);
        std::printf("| %-30s | %10.1f | %12.1f | %12.1f | %12zu |\n", c.name, st.ttfb_us, percentile(st.delays_us, 0.5),
                    percentile(st.delays_us, 0.99), st.events);
        if (std::getenv("BENCH_TRACE"))
            for (std::size_t k : {0, 1, 2, 10, 100, 500, 998})
                if (k < st.delays_us.size()) std::printf("   #%zu %.1f\n", k, st.delays_us[k]);
    }

    std::printf("\nStreamed events per second (one stream of 20,000 unpaced events)\n\n");
    std::printf("| %-30s | %12s |\n", "path", "events/s");
    std::printf("|%s|%s|\n", std::string(32, '-').c_str(), std::string(14, '-').c_str());
    for (auto& c : cases) {
        Client cl(c.port);
        auto st = cl.stream(c.path, c.body, 20000, 0);
        // Microseconds to seconds first: 20,000 events in 50,000 us are 400,000 per second. The
        // time starts at the request, so the wait for the first byte is included.
        std::printf("| %-30s | %12.0f |\n", c.name, static_cast<double>(st.events) / (st.total_us / 1e6));
    }
    gw.stop();

    // A fresh gateway for the memory figure, so earlier phases do not count.
    Child mem = start_gateway(fake_port);
    // Taken before any stream starts; the peak is later reported as growth over this value.
    auto [mhwm0, mrss0] = mem.memory();
    {
        std::vector<std::thread> threads;
        std::atomic<std::size_t> events{0};
        for (int i = 0; i < 100; ++i)
            threads.emplace_back([&] {
                Client cl(mem.port);
                // At 1 ms apart, a stream lasts at least a second, which is long enough for all
                // 100 to be open together.
                auto st = cl.stream("/v1/messages", messages_body("claude-kv-anth", true, 200), 1000, 1000);
                events += st.events;
            });
        for (auto& t : threads) t.join();
        // Must be read before mem.stop(), while the process still exists. The peak stays recorded
        // after the streams have ended.
        auto [hwm, rss] = mem.memory();
        std::printf("\nGateway memory with 100 concurrent streams (1,000 events each, 1 ms apart; %zu events relayed)\n\n",
                    events.load());
        std::printf("| %-30s | %10s |\n", "", "KiB");
        std::printf("|%s|%s|\n", std::string(32, '-').c_str(), std::string(12, '-').c_str());
        std::printf("| %-30s | %10ld |\n", "RSS after start", mrss0);
        std::printf("| %-30s | %10ld |\n", "peak RSS (VmHWM)", hwm);
        // The recorded peak never falls, so peak minus starting peak is what the streams added;
        // 61,440 after 20,480 KiB gives 40,960.
        std::printf("| %-30s | %10ld |\n", "peak added by the streams", hwm - mhwm0);
    }
    mem.stop();
    (void)hwm0;
    (void)rss0;

    fake_ioc.stop();
    for (auto& t : fake_threads) t.join();
    return 0;
}
