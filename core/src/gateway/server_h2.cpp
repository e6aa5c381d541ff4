// The HTTP/2 half of the connection handling (cleartext, prior knowledge):
// an nghttp2 server session driven by a reader and a writer coroutine on the
// connection's thread, one task per request stream.

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <map>

#include "server_conn.hpp"
#include "korv/base/text.hpp"

namespace korv::server::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Measured against name plus value plus 32 bytes for each header field, so even empty fields use
// it up: 65536 / 32 allows at most 2048 fields in one request.
constexpr std::size_t kHeaderBytesLimit = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 128;
constexpr std::int32_t kStreamWindow = 1 << 20;
// Sixteen times the stream window: 16 MiB against 1 MiB. Sixteen streams can fill their own
// windows at once before the connection's window holds the others back, well below the 128 streams
// allowed.
constexpr std::int32_t kConnectionWindow = 1 << 24;
constexpr std::size_t kWriteBatch = 64 * 1024;

// A wake-up for a coroutine waiting on the connection's thread: a timer
// that never expires, cancelled to wake; the flag covers a wake before the
// wait.
struct Event {
    explicit Event(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool set = false;
    void notify() {
        set = true;
        timer.cancel();
    }
    // Several notify() calls before a wait merge into one wake, and a wake doesn't tell its
    // reason. Callers therefore loop and look at their own state again after each return. The flag
    // is cleared on the way out, so the next wait blocks until a new notify().
    asio::awaitable<void> wait() {
        if (!set) {
            boost::system::error_code ec;
            co_await timer.async_wait(redirect_error(use_awaitable, ec));
        }
        set = false;
    }
};

struct Stream {
    Stream(std::int32_t id, const asio::any_io_executor& ex, Budget& budget) : id(id), held(budget), wake(ex) {}

    std::int32_t id;
    std::string method;
    std::string target;
    HttpHeaders headers;
    std::size_t header_bytes = 0;
    std::string body;
    Held held;  // the body's share of what all connections may hold
    std::optional<Response> refusal;  // answered once the body is dropped (a wrong token)
    std::size_t dropped = 0;          // body bytes dropped meanwhile
    const Handler* handler = nullptr;
    bool post = false;
    bool answered = false;  // the HTTP layer or a handler already answered
    bool closed = false;    // nghttp2 closed the stream; its task must stop

    // Body being sent: out[off..] is handed to nghttp2 as it asks.
    std::string out;
    // Bytes of out already copied to nghttp2. It never passes out.size(): when it gets there,
    // read_body empties out and sets it back to 0.
    std::size_t off = 0;
    // Nothing follows what is in out. It may be set while out still has bytes, as answer_whole
    // does, and read_body then reports the end together with the last of them.
    bool eof = false;
    bool want_chunk = false;  // the streamed body needs its next chunk
    Event wake;
    // Shared because the completion handler in start_ready holds it as well: the signal must
    // outlive the slot bound to the task, even when the ending task drops the last reference to
    // the Stream.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

}  // namespace

struct H2State {
    H2State(Conn& conn) : conn(conn), write_wake(conn.socket.get_executor()) {}
    // The session goes in the destructor's body, before the members, so nghttp2 never outlives the
    // Stream objects it has raw pointers to. It is null when creating the session failed.
    ~H2State() {
        if (session) nghttp2_session_del(session);
    }
    Conn& conn;
    // Weak because the Conn owns this state: a strong pointer here would be a cycle, and the
    // connection would never be destroyed.
    std::weak_ptr<Conn> self;  // for the stream tasks, which keep the connection open
    nghttp2_session* session = nullptr;
    // Owns each stream from on_begin_headers until on_stream_close. nghttp2 has only raw pointers
    // to these objects, as user data and as body source, so an entry must not be erased earlier. A
    // running task shares the ownership and may outlast the entry.
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    // Requests complete in the read being processed, started once all of it
    // has been: a reset later in the same read must find nothing running.
    std::vector<std::shared_ptr<Stream>> ready;
    // Rung by whoever queues frames or sets dead. The writer sleeps on it whenever nghttp2 has
    // nothing to send, so queued output without a notify() would stay unsent until something else
    // woke it.
    Event write_wake;
    // Once true it is never reset. Reader, writer and stream tasks each check it after a wait,
    // because any of the others may have set it in between.
    bool dead = false;
};

// Deleting needs the complete type, and H2State is defined only here.
void h2_destroy(H2State* state) { delete state; }

namespace {

// The connection owning a session (callbacks get the H2State).
Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    // Null when nghttp2 doesn't know the stream or has already closed it, so callers must check.
    // The pointer doesn't own the Stream; the map in H2State does.
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->off < s->out.size()) {
        // With 40000 bytes in out and a length of 16384, three calls copy 16384, 16384 and 7232
        // bytes. The third one empties out and, if eof is set, also carries the end flag, so no
        // empty frame has to follow.
        std::size_t n = std::min(length, s->out.size() - s->off);
        std::memcpy(buf, s->out.data() + s->off, n);
        s->off += n;
        if (s->off == s->out.size()) {
            s->out.clear();
            s->off = 0;
            if (s->eof) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else {
                s->want_chunk = true;
                s->wake.notify();
            }
        }
        return static_cast<ssize_t>(n);
    }
    if (s->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    // Back-pressure: the next chunk is fetched only once this one is sent.
    s->want_chunk = true;
    s->wake.notify();
    return NGHTTP2_ERR_DEFERRED;
}

// Only queues the response and wakes the writer, which does the sending. That lets it run inside
// nghttp2's receive callbacks as well as from a stream task.
void submit(H2State& h2, Stream& s, std::uint16_t status,
            const std::vector<std::pair<std::string, std::string>>& headers,
            std::optional<std::size_t> content_length, bool with_body) {
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nva;
    std::string status_text = std::to_string(status);
    std::string length_text = content_length ? std::to_string(*content_length) : std::string();
    names.reserve(headers.size());
    for (const auto& h : headers) names.push_back(text::ascii_lower(h.first));
    auto add = [&](std::string_view n, std::string_view v) {
        // nghttp2 takes non-const pointers but doesn't write through them. Without the no-copy
        // flags it copies names and values during the submit call, so the local strings need to
        // live only until then.
        nva.push_back(nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_text);
    for (std::size_t i = 0; i < headers.size(); ++i) add(names[i], headers[i].second);
    if (content_length) add("content-length", length_text);
    s.answered = true;
    if (with_body) {
        nghttp2_data_provider provider;
        // nghttp2 keeps this raw pointer until the body is sent or the stream closes. The streams
        // map keeps the Stream alive for that long.
        provider.source.ptr = &s;
        provider.read_callback = read_body;
        nghttp2_submit_response(h2.session, s.id, nva.data(), nva.size(), &provider);
    } else {
        nghttp2_submit_response(h2.session, s.id, nva.data(), nva.size(), nullptr);
    }
    h2.write_wake.notify();
}

// For HEAD the length is still announced but no body goes out: a 12-byte body gives content-length
// 12 and no DATA frame. An empty body is sent the same way, with a length of 0, and the header
// then ends the stream.
void answer_whole(H2State& h2, Stream& s, Response whole, bool head) {
    std::size_t length = whole.body.size();
    bool with_body = !head && length > 0;
    if (with_body) s.out = std::move(whole.body);
    s.eof = true;
    submit(h2, s, whole.status, whole.headers, length, with_body);
}

void answer_plain(H2State& h2, Stream& s, std::uint16_t status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!body.empty()) headers.emplace_back("content-type", "text/plain; charset=utf-8");
    std::size_t length = body.size();
    s.out = std::move(body);
    s.eof = true;
    submit(h2, s, status, headers, length, length > 0);
}

asio::awaitable<void> run_stream(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> s) {
    H2State& h2 = *conn->h2;
    // Reset (or the connection gone) before the handler ran: nothing of it
    // starts, no provider request above all.
    if (s->closed || h2.dead) co_return;
    const Router& router = conn->hub.router;
    Request request;
    request.method = s->post ? Method::post : Method::get;
    request.head = s->method == "HEAD";
    request.target = s->target;
    auto q = s->target.find('?');
    request.path = q == std::string::npos ? s->target : s->target.substr(0, q);
    request.headers = std::move(s->headers);
    request.body = std::move(s->body);
    // Taken before the request is moved into the handler; it is needed again once the reply is
    // there.
    const bool head = request.head;

    Reply reply = co_await (*s->handler)(router.state(), std::move(request));
    s->held.release();  // the handler has let go of the body
    // The client may have reset the stream while the handler ran. nghttp2 has then closed it, and
    // there is nothing left to answer.
    if (s->closed || h2.dead) co_return;
    if (auto* whole = std::get_if<Response>(&reply)) {
        answer_whole(h2, *s, std::move(*whole), head);
        co_return;
    }
    auto& streaming = std::get<StreamingResponse>(reply);
    // No content-length, since the total isn't known yet. out is still empty, so nghttp2's first
    // read_body call is deferred and sets want_chunk, and that gets the loop below going.
    submit(h2, *s, streaming.status, streaming.headers, std::nullopt, !head);
    if (head) co_return;
    for (;;) {
        while (!s->want_chunk) {
            // on_stream_close and kill_streams ring this event too, so closed and dead are checked
            // before want_chunk is looked at again.
            co_await s->wake.wait();
            if (s->closed || h2.dead) co_return;
        }
        s->want_chunk = false;
        std::optional<std::string> chunk = co_await streaming.next();
        if (s->closed || h2.dead) co_return;
        // An empty chunk isn't the end of the body; only a missing one is. There is nothing to
        // send for it, so the next is fetched without waiting for nghttp2 to ask again.
        if (chunk && chunk->empty()) {
            s->want_chunk = true;
            continue;
        }
        if (chunk) {
            s->out = std::move(*chunk);
            s->off = 0;
        } else {
            s->eof = true;
        }
        // After a deferred read nghttp2 doesn't call read_body again until it is told to resume.
        // This is needed for the end as well: with eof set and out empty, read_body returns 0
        // bytes and the end flag, which closes the body.
        nghttp2_session_resume_data(h2.session, s->id);
        h2.write_wake.notify();
        if (s->eof) co_return;
    }
}

// While a request is being received, the client may not go silent for
// long; with no stream open the connection is idle.
void arm_deadline(H2State& h2) {
    const TimeLimits& limits = h2.conn.hub.router.time_limits();
    bool receiving = false;
    for (const auto& [id, s] : h2.streams)
        if (!s->answered) receiving = true;
    if (receiving) h2.conn.wait_at_most(limits.silence);
    else if (h2.streams.empty()) h2.conn.wait_at_most(limits.idle);
    else h2.conn.wait_freely();
}

struct Callbacks {
    static H2State& state(void* user) { return *static_cast<H2State*>(user); }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        // Trailers arrive as HEADERS frames too, but in another category. They must not create a
        // second Stream for the same id.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2State& h2 = state(user);
        auto s = std::make_shared<Stream>(frame->hd.stream_id, h2.conn.socket.get_executor(), h2.conn.hub.budget);
        nghttp2_session_set_stream_user_data(session, s->id, s.get());
        h2.streams.emplace(s->id, std::move(s));
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = stream_of(session, frame->hd.stream_id);
        if (!s) return 0;
        // The 32 is HTTP/2's own allowance for each field: a 6-byte name with a 10-byte value
        // counts as 48.
        s->header_bytes += namelen + valuelen + 32;
        // Fails this stream only: nghttp2 resets it and the connection's other streams go on.
        if (s->header_bytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") s->method = v;
        else if (n == ":path") s->target = v;
        else if (!n.empty() && n[0] != ':') s->headers.add(n, std::string(v));
        return 0;
    }

    // Routing happens once the request's header is complete, so 404/405
    // win over the body's size.
    static void route(H2State& h2, Stream& s) {
        std::optional<std::uint64_t> declared;
        if (auto length = s.headers.get("content-length")) {
            std::uint64_t n = 0;
            // Counts only if the whole value is digits: "120" declares 120, while "12x" stops
            // early and is taken as not declared. A number too large for 64 bits becomes the
            // largest one instead of being taken as absent.
            auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            if (ec == std::errc() && p == length->data() + length->size()) declared = n;
            else if (ec == std::errc::result_out_of_range) declared = UINT64_MAX;
        }
        Router::Verdict v = h2.conn.hub.router.decide(s.method, s.target, declared, s.headers);
        // The handler stays null here. The body is then only counted as it comes in, and
        // complete() sends the stored refusal when the request ends.
        if (v.after_body) {
            s.refusal = std::move(v.after_body);
            return;
        }
        if (!v.handler) {
            answer_plain(h2, s, v.status, std::move(v.body), std::move(v.headers));
            return;
        }
        // Asks for the declared size up front, so a request that doesn't fit is turned away before
        // its body arrives. Without a declared length the budget is asked chunk by chunk in
        // on_data_chunk_recv.
        if (declared && !s.held.hold(static_cast<std::size_t>(*declared))) {
            answer_whole(h2, s, error_response(503, Router::busy_text), false);
            return;
        }
        s.handler = v.handler;
        s.post = v.method == Method::post;
    }

    static void complete(H2State& h2, const std::shared_ptr<Stream>& s) {
        if (s->answered) return;
        if (s->refusal) {
            answer_whole(h2, *s, std::move(*s->refusal), s->method == "HEAD");
            return;
        }
        if (!s->handler) return;
        // Set before any response exists. It takes the stream out of the silence limit in
        // arm_deadline.
        s->answered = true;
        h2.ready.push_back(s);
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        H2State& h2 = state(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = h2.streams.find(frame->hd.stream_id);
        if (it == h2.streams.end()) return 0;
        std::shared_ptr<Stream> s = it->second;
        // Must come before complete(): a request without a body ends in this same frame, and
        // complete() needs the handler or refusal that route() stores. Trailers skip this step but
        // can still end the request.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) route(h2, *s);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) complete(h2, s);
        (void)session;
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                  const std::uint8_t* data, std::size_t len, void* user) {
        Stream* s = stream_of(session, id);
        // A stream answered early, with a 404 or 413 say, may still be sending its body; those
        // bytes are dropped here.
        if (!s || s->answered) return 0;
        H2State& h2 = state(user);
        const std::size_t have = s->refusal ? s->dropped : s->body.size();
        // A body of exactly the limit passes; one byte more is refused. Refused requests are held
        // to the same limit through dropped, so theirs turns into a 413 as well.
        if (have + len > h2.conn.hub.router.body_limit()) {
            // A fresh string rather than clear(), which may keep the allocation although the next
            // line gives its share of the budget back.
            s->body = std::string();
            s->held.release();
            answer_plain(h2, *s, 413, std::string(Router::too_large_text));
            return 0;
        }
        if (s->refusal) {
            s->dropped += len;  // refused already: counted, never kept
            return 0;
        }
        // Asks for the running total, not the increase: with 3000 bytes stored and 1000 arriving
        // it asks for 4000. It comes before the append, so no byte is stored that the budget
        // refused.
        if (!s->held.hold(have + len)) {
            s->body = std::string();
            s->held.release();
            answer_whole(h2, *s, error_response(503, Router::busy_text), false);
            return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        H2State& h2 = state(user);
        auto it = h2.streams.find(id);
        if (it == h2.streams.end()) return 0;
        std::shared_ptr<Stream> s = std::move(it->second);
        h2.streams.erase(it);
        s->held.release();
        // After the erase, so that the closed stream no longer counts: when it was the last one,
        // the connection becomes idle here.
        arm_deadline(h2);
        s->closed = true;
        s->wake.notify();
        // A handler or a chunk producer still waiting is cancelled.
        asio::post(h2.conn.socket.get_executor(),
                   [s] { s->cancel->emit(asio::cancellation_type::terminal); });
        return 0;
    }

    static nghttp2_session_callbacks* make() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
        return cbs;
    }
};

// The only coroutine that writes to the socket in HTTP/2, with one write at a time, so frames go
// out whole and in nghttp2's order. It also closes the socket when the session is over.
asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
    H2State& h2 = *conn->h2;
    std::string batch;
    while (!h2.dead) {
        batch.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(h2.session, &data);
            if (n < 0) {
                h2.dead = true;
                break;
            }
            if (n == 0) break;
            // Copied because nghttp2's pointer is good only until the next send call. The size is
            // checked after the append, so a batch can pass 64 KiB by the last piece: 60 KiB plus
            // 16 KiB goes out as 76 KiB.
            batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (batch.size() >= kWriteBatch) break;
        }
        if (h2.dead) break;
        if (!batch.empty()) {
            boost::system::error_code ec;
            co_await asio::async_write(conn->socket, asio::buffer(batch), redirect_error(use_awaitable, ec));
            if (ec) h2.dead = true;
            continue;
        }
        // Both are false once a GOAWAY was sent or received, the remaining streams have ended and
        // all output is written. This is how a graceful shutdown gets to closing the socket.
        if (!nghttp2_session_want_read(h2.session) && !nghttp2_session_want_write(h2.session)) break;
        co_await h2.write_wake.wait();
    }
    // Set before closing, so that the reader, whose pending read fails with the close, and the
    // stream tasks find the connection dead.
    h2.dead = true;
    boost::system::error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
}

// Starts the requests the last read completed, but none whose stream was
// closed (reset by the client, say) or whose connection died meanwhile.
void start_ready(H2State& h2) {
    std::vector<std::shared_ptr<Stream>> ready = std::move(h2.ready);
    // A moved-from vector is valid but its contents are unspecified; clearing makes sure no
    // request is started twice.
    h2.ready.clear();
    for (auto& s : ready) {
        if (s->closed || h2.dead) continue;
        auto signal = s->cancel;
        asio::co_spawn(h2.conn.socket.get_executor(), run_stream(h2.self.lock(), s),
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    }
}

// Each stream task holds the connection, so one left waiting would keep it from being destroyed.
// closed is set first, so a task that wakes finds it set and leaves the session alone. Entries
// stay in the map, which makes the loop's iterator safe to advance.
void kill_streams(H2State& h2) {
    for (auto& [id, s] : h2.streams) {
        s->closed = true;
        s->wake.notify();
        s->cancel->emit(asio::cancellation_type::terminal);
    }
}

}  // namespace

void h2_begin_shutdown(Conn& conn) {
    H2State& h2 = *conn.h2;
    if (h2.dead) return;
    // Streams already started finish; the client opens no new ones here.
    nghttp2_submit_goaway(h2.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2.session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    h2.write_wake.notify();
}

void h2_force_close(Conn& conn) {
    H2State& h2 = *conn.h2;
    h2.dead = true;
    kill_streams(h2);
    h2.write_wake.notify();
}

asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer) {
    // One set for all connections: the callbacks have no state of their own and find their
    // connection through the user pointer given to the session.
    static nghttp2_session_callbacks* const callbacks = Callbacks::make();
    conn->h2.reset(new H2State(*conn));
    H2State& h2 = *conn->h2;
    h2.self = conn;
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Header values reach the token check exactly as sent.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
    int rv = nghttp2_session_server_new2(&h2.session, callbacks, &h2, option);
    nghttp2_option_del(option);
    if (rv != 0) co_return;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(h2.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the connection itself. Its window can't be changed through SETTINGS,
    // which only covers the windows of streams, so it needs this call.
    nghttp2_session_set_local_window_size(h2.session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // A shutdown may have begun while the protocol was still being detected. There was no HTTP/2
    // state then to send a GOAWAY on, so it is made up for here.
    if (conn->closing) h2_begin_shutdown(*conn);

    asio::co_spawn(conn->socket.get_executor(), writer(conn), asio::detached);

    conn->idle = false;
    std::vector<std::uint8_t> in(16 * 1024);
    // The order matters: nghttp2 takes in the whole read first, then the completed requests start,
    // then the deadline is set from the streams as they now stand. The writer is woken even if no
    // request completed, since nghttp2 may have queued acknowledgements or window updates.
    auto feed = [&](const std::uint8_t* data, std::size_t n) {
        ssize_t used = nghttp2_session_mem_recv(h2.session, data, n);
        if (used < 0) h2.dead = true;
        start_ready(h2);
        arm_deadline(h2);
        h2.write_wake.notify();
    };
    // These bytes still include the client's preface, which the protocol detection only looked at.
    // nghttp2 expects it at the start of a server session and checks it itself.
    feed(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
    while (!h2.dead) {
        boost::system::error_code ec;
        std::size_t n = co_await conn->socket.async_read_some(asio::buffer(in), redirect_error(use_awaitable, ec));
        if (ec || h2.dead) break;
        feed(in.data(), n);
    }
    h2.dead = true;
    kill_streams(h2);
    // The writer may be asleep and holds the connection too. Without this wake it would never see
    // dead, and the connection would stay registered.
    h2.write_wake.notify();
}

}  // namespace korv::server::detail
