#include "http_plain.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "korv/base/text.hpp"
#include "http_transfer.hpp"

namespace korv::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A read takes at most this much: a piece of body is never larger, which
// bounds what a paused reply holds (the queue's pieces times this).
constexpr std::size_t kReadSize = 16 * 1024;
// libcurl's limit on a whole reply head.
constexpr std::size_t kHeadLimit = 300 * 1024;
// Idle connections kept, across all hosts, as the libcurl side keeps.
constexpr std::size_t kIdleLimit = 128;
// libcurl does not reuse a connection idle for longer than this: servers
// close theirs after a while, and a request sent into that close has to go
// again.
constexpr auto kMaxIdle = std::chrono::seconds(118);
// A connection idle for longer than this is checked before it is reused.
constexpr auto kCheckIdle = std::chrono::seconds(1);
// How long one address of a host may take to connect before the next one
// is tried beside it (libcurl's happy-eyeballs delay).
constexpr auto kNextAddress = std::chrono::milliseconds(200);

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted IPv4 address in its one plain form (four parts, no leading
// zeros), which libcurl sends unchanged.
bool dotted_quad(std::string_view h) {
    int parts = 0;
    while (true) {
        std::size_t dot = h.find('.');
        std::string_view part = h.substr(0, dot);
        if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Host names of letters, digits, dots and dashes in lower case whose last
// label starts with a letter (so libcurl never reads them as a number), or
// a plain dotted address: the forms libcurl sends unchanged. Anything else
// (IPv6, upper case, "127.1", user info) stays with libcurl.
bool plain_host(std::string_view h) {
    if (h.empty() || h.front() == '.' || h.front() == '-' || h.back() == '.') return false;
    const bool chars_ok = std::all_of(h.begin(), h.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (!chars_ok) return false;
    std::size_t dot = h.rfind('.');
    char first = h[dot == std::string_view::npos ? 0 : dot + 1];
    return (first >= 'a' && first <= 'z') || dotted_quad(h);
}

// libcurl answers these names itself, IPv6 first, without asking the
// system's resolver (which may know only one of the two).
bool local_name(std::string_view h) { return h == "localhost" || h.ends_with(".localhost"); }

// A path and query that libcurl sends as they are: no dot segments (which
// it removes), no fragment, nothing it would refuse or encode.
bool plain_path(std::string_view p) {
    if (p.empty()) return true;
    if (p.front() != '/') return false;
    static constexpr auto kSent = [] {
        std::array<bool, 256> t{};
        for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
        for (int c = '0'; c <= '9'; ++c) t[c] = true;
        for (char c : std::string_view("-._~!$&'()*+,;=:@/?%")) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    for (char c : p)
        if (!kSent[static_cast<unsigned char>(c)]) return false;
    std::string_view path = p.substr(0, p.find('?'));
    for (std::size_t at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
        std::string_view seg = path.substr(at + 1);
        seg = seg.substr(0, seg.find('/'));
        if (seg == "." || seg == "..") return false;
    }
    return true;
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// libcurl takes the proxy of a cleartext request from these (not from
// HTTP_PROXY, which a web server's environment may set from a header).
bool proxy_in_environment() {
    return env_set("http_proxy") || env_set("all_proxy") || env_set("ALL_PROXY");
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim_ows(list.substr(0, comma));
        if (text::ascii_lower(item) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Reads a reply as the libcurl side does: lines ended by LF with or without
// CR, the status code after the first space, obsolete folded lines joined
// to the field before, any byte kept in a value, interim replies skipped;
// the body framed by chunked coding, a length, or the end of the
// connection.
class ReplyReader {
public:
    enum class Fault { none, malformed, too_large };

    explicit ReplyReader(bool head_request) : head_request_(head_request) {}

    unsigned status = 0;
    std::vector<HttpHeaders::Field> fields;
    bool head_ready = false;  // the final head is complete
    bool done = false;        // the whole reply is in
    bool reusable = false;    // the connection may carry another request
    Fault fault = Fault::none;

    bool until_close() const { return state_ == State::until_close; }

    // Takes what it can of data, body bytes appended to body. Stops early
    // once the final head is complete, so it can be handed on first.
    void put(std::string_view& data, std::string& body) {
        while (!data.empty() && !done && fault == Fault::none) {
            switch (state_) {
                case State::head:
                    if (head_line(data)) return;
                    break;
                case State::fixed:
                    if (take_body(data, body)) done = true;
                    break;
                case State::until_close:
                    body.append(data.data(), data.size());
                    data = {};
                    break;
                case State::chunk_size:
                case State::chunk_end:
                case State::trailer:
                    chunk_line(data);
                    break;
                case State::chunk_data:
                    if (take_body(data, body)) state_ = State::chunk_end;
                    break;
            }
        }
    }

private:
    enum class State { head, fixed, until_close, chunk_size, chunk_data, chunk_end, trailer };
    static constexpr std::size_t kLineLimit = 100 * 1024;  // libcurl's, for one line of the head

    State state_ = State::head;
    bool head_request_;
    bool http10_ = false;
    bool status_seen_ = false;
    std::string line_;
    std::size_t head_size_ = 0;
    std::uint64_t left_ = 0;

    // Moves up to left_ bytes of data to body; true once left_ is all in.
    bool take_body(std::string_view& data, std::string& body) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
        body.append(data.data(), n);
        data.remove_prefix(n);
        left_ -= n;
        return left_ == 0;
    }

    // Gathers one line; true once it is whole (in line_, without its end).
    bool take_line(std::string_view& data, std::size_t limit) {
        std::size_t nl = data.find('\n');
        std::size_t n = nl == std::string_view::npos ? data.size() : nl;
        line_.append(data.data(), n);
        data.remove_prefix(nl == std::string_view::npos ? n : n + 1);
        if (line_.size() > limit) {
            fault = Fault::too_large;
            return false;
        }
        if (nl == std::string_view::npos) return false;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        return true;
    }

    // One line of a head; true when the final head has just ended.
    bool head_line(std::string_view& data) {
        const std::size_t before = data.size();
        const bool whole = take_line(data, kLineLimit);
        head_size_ += before - data.size();
        if (fault != Fault::none) return false;
        if (head_size_ > kHeadLimit) {
            fault = Fault::too_large;
            return false;
        }
        if (!whole) return false;
        const bool final_head = head_line_whole(line_);
        line_.clear();  // its room serves the next line
        return final_head;
    }

    bool head_line_whole(std::string_view line) {
        if (!status_seen_) {
            status_line(line);
            return false;
        }
        if (line.empty()) return head_end();
        add_head_line(fields, line);
        return false;
    }

    void status_line(std::string_view line) {
        if (!line.starts_with("HTTP/")) {
            fault = Fault::malformed;
            return;
        }
        status_seen_ = true;
        http10_ = line.starts_with("HTTP/1.0");
        std::size_t sp = line.find(' ');
        unsigned v = 0;
        int digits = 0;
        for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
            v = v * 10 + static_cast<unsigned>(line[i] - '0');
        if (digits != 3 || v < 100) {
            fault = Fault::malformed;
            return;
        }
        status = v;
    }

    const std::string* field(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return &v;
        return nullptr;
    }

    bool head_end() {
        if (status < 200) {
            // An interim reply: the final one follows.
            status = 0;
            fields.clear();
            status_seen_ = false;
            head_size_ = 0;
            return false;
        }
        head_ready = true;
        const std::string* connection = field("connection");
        bool keep = http10_ ? connection && has_token(*connection, "keep-alive")
                            : !(connection && has_token(*connection, "close"));
        bool chunked = false;
        for (const auto& [n, v] : fields) {
            if (n != "transfer-encoding") continue;
            std::string_view list = v;
            std::size_t comma = list.rfind(',');
            chunked = text::ascii_lower(trim_ows(comma == std::string_view::npos ? list : list.substr(comma + 1))) == "chunked";
        }
        if (head_request_ || status == 204 || status == 304) {
            done = true;
        } else if (chunked) {
            state_ = State::chunk_size;
        } else if (const std::string* length = field("content-length")) {
            std::uint64_t n = 0;
            if (length->empty() || length->size() > 18 ||
                !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
                fault = Fault::malformed;
                return true;
            }
            for (char c : *length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            left_ = n;
            state_ = State::fixed;
            if (n == 0) done = true;
        } else {
            state_ = State::until_close;
            keep = false;
        }
        reusable = keep;
        return true;
    }

    void chunk_line(std::string_view& data) {
        if (!take_line(data, kLineLimit)) return;
        chunk_line_whole(line_);
        line_.clear();  // its room serves the next line
    }

    void chunk_line_whole(std::string_view line) {
        switch (state_) {
            case State::chunk_size: {
                std::uint64_t n = 0;
                std::size_t i = 0;
                for (; i < line.size() && i < 16 && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
                    char c = line[i];
                    n = n * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                }
                if (i == 0 || (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])))) {
                    fault = Fault::malformed;
                    return;
                }
                left_ = n;
                state_ = n == 0 ? State::trailer : State::chunk_data;
                return;
            }
            case State::chunk_end:
                if (!line.empty()) {
                    fault = Fault::malformed;
                    return;
                }
                state_ = State::chunk_size;
                return;
            case State::trailer:
                if (line.empty()) done = true;
                return;
            default:
                return;
        }
    }
};

HttpError failure(CURLcode code, std::string detail, std::optional<int> system_error = std::nullopt) {
    HttpError e;
    e.message = curl_easy_strerror(code);
    e.detail = std::move(detail);
    e.system_error = system_error;
    return e;
}

std::optional<int> os_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return ec.value();
    return std::nullopt;
}


}  // namespace

// One kept connection.
struct Conn {
    explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}
    tcp::socket sock;
    Clock::time_point idle_since{};
};

class PlainPool {
public:
    PlainPool(asio::any_io_executor executor, const HttpClientSettings& s)
        : ex(std::move(executor)), user_agent(s.user_agent), connect_timeout(s.connect_timeout) {}

    const asio::any_io_executor ex;
    const std::string user_agent;
    const std::chrono::milliseconds connect_timeout;

    // A kept connection to key that is still open, if there is one.
    std::unique_ptr<Conn> take(const std::string& key) {
        std::lock_guard lk(m_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& list = it->second;
        const auto now = Clock::now();
        while (!list.empty()) {
            std::unique_ptr<Conn> c = std::move(list.back());
            list.pop_back();
            --idle_count_;
            const auto idle_for = now - c->idle_since;
            if (idle_for > kMaxIdle) continue;
            if (idle_for > kCheckIdle) {
                // A closed or chattering peer is not reused; "nothing to
                // read yet" is the one good answer.
                char byte;
                ssize_t n = ::recv(c->sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            }
            return c;
        }
        return nullptr;
    }

    void give_back(const std::string& key, std::unique_ptr<Conn> c) {
        std::lock_guard lk(m_);
        if (stopped_ || idle_count_ >= kIdleLimit) return;  // closed on the way out
        c->idle_since = Clock::now();
        idle_[key].push_back(std::move(c));
        ++idle_count_;
    }

    // False once the pool is stopped: the exchange must not start.
    bool enter(const std::shared_ptr<PlainExchange>& x) {
        std::lock_guard lk(m_);
        if (stopped_) return false;
        open_.emplace(x.get(), x);
        return true;
    }
    void leave(const PlainExchange* x) {
        std::lock_guard lk(m_);
        open_.erase(x);
    }

    std::vector<std::shared_ptr<PlainExchange>> stop() {
        std::vector<std::shared_ptr<PlainExchange>> open;
        std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
        {
            std::lock_guard lk(m_);
            stopped_ = true;
            for (auto& [p, w] : open_)
                if (auto x = w.lock()) open.push_back(std::move(x));
            open_.clear();
            idle.swap(idle_);
            idle_count_ = 0;
        }
        return open;  // the idle connections close here
    }

private:
    std::mutex m_;
    bool stopped_ = false;
    std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
    std::size_t idle_count_ = 0;
    std::unordered_map<const PlainExchange*, std::weak_ptr<PlainExchange>> open_;
};

// One request and its reply over our own connection. Every step runs under
// m, on whichever thread the context runs it: a multi-threaded context may
// complete a read on one thread while the client is dropped on another.
struct PlainExchange : std::enable_shared_from_this<PlainExchange> {
    std::shared_ptr<PlainPool> pool;
    // Not owned: the transfer owns this exchange, and the reader owns the
    // transfer. Steps that need the request's body hold it while they run.
    std::weak_ptr<Transfer> transfer;
    PlainTarget where;
    std::string key;   // host:port, the pool's key
    std::string head;  // the request head, as libcurl writes it
    bool sends_body = false;
    bool head_request = false;
    std::chrono::milliseconds connect_limit{0};
    std::optional<std::chrono::milliseconds> overall;

    std::mutex m;
    bool ended = false;
    std::unique_ptr<Conn> conn;  // once connected (connections being made are in trying)
    std::uint64_t gen = 0;  // which connection the pending steps belong to
    bool reused = false;
    bool retried = false;
    bool written = false;    // the whole request is out
    bool reading = false;    // a read is pending
    bool paused = false;     // the reader's queue is full
    bool got_bytes = false;  // a byte of the reply has arrived on this connection
    bool head_given = false; // the final head is the reader's
    std::size_t sent = 0;    // of the head and body
    std::vector<tcp::endpoint> endpoints;
    std::size_t next_endpoint = 0;
    struct Attempt {
        std::unique_ptr<Conn> c;
        std::uint64_t id;
    };
    std::vector<Attempt> trying;  // connections being made
    std::uint64_t attempt = 0;    // the latest one started
    std::optional<asio::steady_timer> attempt_timer;
    boost::system::error_code last_error;
    std::optional<tcp::resolver> resolver;
    std::optional<asio::steady_timer> timer;
    std::uint64_t timer_gen = 0;
    std::optional<Clock::time_point> overall_deadline;
    std::optional<Clock::time_point> connect_deadline;
    beast::flat_buffer in;
    std::optional<ReplyReader> reader;
    std::string piece;

    bool wake_due = false;   // the reader has news

    bool connected() const { return conn != nullptr; }

    // Runs f under m, then wakes the reader if f gave it news. The wake
    // comes once m is let go: it may end the reader's frame on the spot
    // (its context going down), and that end cancels the exchange.
    template <class F>
    void step(F&& f) {
        step_then_wake(std::forward<F>(f), false);
    }
    // The same from a completion handler of our own sockets and timers: no
    // lock is held there, so a reader on this thread is resumed in place,
    // not through the scheduler. (The client's calls come in under its
    // engine's lock, where a resumed reader could not start a request.)
    template <class F>
    void step_in_handler(F&& f) {
        step_then_wake(std::forward<F>(f), true);
    }
    template <class F>
    void step_then_wake(F&& f, bool in_place) {
        bool due = false;
        {
            std::lock_guard lk(m);
            f();
            due = std::exchange(wake_due, false);
        }
        if (!due) return;
        if (auto t = transfer.lock()) t->wake_reader(in_place);
    }

    // ---- steps, all with m held

    void begin() {
        if (overall) overall_deadline = Clock::now() + *overall;
        new_reader();
        conn = pool->take(key);
        if (conn) {
            reused = true;
            arm_timer();
            send();
        } else {
            connect_new();
        }
    }

    void new_reader() { reader.emplace(head_request); }

    void connect_new() {
        ++gen;
        conn.reset();
        trying.clear();
        attempt_timer.reset();
        reading = false;  // a read on the old connection is ignored now
        if (connect_limit.count() > 0) connect_deadline = Clock::now() + connect_limit;
        arm_timer();
        const auto port = static_cast<unsigned short>(std::stoul(where.port));
        boost::system::error_code ec;
        auto address = asio::ip::make_address_v4(where.host, ec);
        if (!ec || local_name(where.host)) {
            if (!ec) {
                endpoints = {tcp::endpoint(address, port)};
            } else {
                endpoints = {tcp::endpoint(asio::ip::address_v6::loopback(), port),
                             tcp::endpoint(asio::ip::address_v4::loopback(), port)};
            }
            next_endpoint = 0;
            connect_next();
            return;
        }
        resolver.emplace(pool->ex);
        resolver->async_resolve(where.host, where.port,
                                [self = shared_from_this(), g = gen](boost::system::error_code e, tcp::resolver::results_type r) {
                                    self->step_in_handler([&] {
                                        if (self->ended || g != self->gen) return;
                                        if (e || r.empty()) {
                                            HttpError err = failure(CURLE_COULDNT_RESOLVE_HOST,
                                                                    "Could not resolve host: " + self->where.host);
                                            err.kind = HttpError::Kind::connect;
                                            self->end(std::move(err));
                                            return;
                                        }
                                        self->endpoints.clear();
                                        for (const auto& entry : r) self->endpoints.push_back(entry.endpoint());
                                        self->next_endpoint = 0;
                                        self->connect_next();
                                    });
                                });
    }

    // The addresses in turn, until one takes the connection. One that has
    // not answered within kNextAddress keeps trying while the next starts
    // beside it, and the first to connect wins, as libcurl does: a
    // dropped IPv6 address must not cost the whole connect limit. Only
    // simple operations are used on the sockets, every one started and
    // finished under m: a composed one would touch a socket between its
    // steps, outside the lock, while the client may close it from another
    // thread.
    void connect_next() {
        while (next_endpoint < endpoints.size()) {
            const tcp::endpoint ep = endpoints[next_endpoint++];
            auto c = std::make_unique<Conn>(pool->ex);
            boost::system::error_code ec;
            c->sock.open(ep.protocol(), ec);
            if (!ec) c->sock.non_blocking(true, ec);  // write_more's sends must not wait
            if (ec) {
                last_error = ec;
                continue;
            }
            const std::uint64_t id = ++attempt;
            c->sock.async_connect(ep, [self = shared_from_this(), g = gen, id](boost::system::error_code e) {
                self->step_in_handler([&] {
                    if (self->ended || g != self->gen) return;
                    self->on_attempt(id, e);
                });
            });
            trying.push_back({std::move(c), id});
            if (next_endpoint < endpoints.size()) {
                if (!attempt_timer) attempt_timer.emplace(pool->ex);
                attempt_timer->expires_after(kNextAddress);
                attempt_timer->async_wait([self = shared_from_this(), g = gen, id](boost::system::error_code e) {
                    if (e == asio::error::operation_aborted) return;
                    self->step_in_handler([&] {
                        if (self->ended || g != self->gen || id != self->attempt || self->connected()) return;
                        self->connect_next();
                    });
                });
            }
            return;
        }
        if (!trying.empty()) return;  // the ones started may still answer
        HttpError err = failure(CURLE_COULDNT_CONNECT,
                                "Failed to connect to " + where.host + " port " + where.port + ": " +
                                    last_error.message(),
                                os_error(last_error));
        err.kind = HttpError::Kind::connect;
        end(std::move(err));
    }

    void on_attempt(std::uint64_t id, const boost::system::error_code& e) {
        auto it = std::find_if(trying.begin(), trying.end(), [&](const Attempt& a) { return a.id == id; });
        if (it == trying.end()) return;
        if (e) {
            last_error = e;
            trying.erase(it);
            if (attempt_timer) attempt_timer->cancel();
            connect_next();
            return;
        }
        conn = std::move(it->c);
        trying.clear();  // the others end as aborted
        attempt_timer.reset();
        on_connected();
    }

    void on_connected() {
        boost::system::error_code ignored;
        conn->sock.set_option(tcp::no_delay(true), ignored);
        connect_deadline.reset();
        arm_timer();
        send();
    }

    void send() {
        if (transfer.expired()) {
            end(cancelled_error());
            return;
        }
        written = false;
        sent = 0;
        got_bytes = false;
        write_more();
        read_more();
    }

    std::string_view body_to_send(const Transfer& t) const {
        return sends_body ? std::string_view(body_of(t.request)) : std::string_view();
    }

    // What of the request is still to go out.
    std::array<asio::const_buffer, 2> unsent(std::string_view body) const {
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
        if (sent < head.size()) {
            out[0] += sent;
            // A large body follows its head in a send of its own, as libcurl
            // sends it: the provider reads it sooner (measured: ~60 us less
            // for 400 KB on loopback, and less work for the provider).
            if (body.size() > kDefaultUploadBuffer) out[1] = asio::const_buffer();
        } else {
            out[0] = asio::const_buffer();
            out[1] += sent - head.size();
        }
        return out;
    }

    // The first send happens here, before the caller's send() returns.
    void write_more() {
        auto t = transfer.lock();
        if (!t) {
            end(cancelled_error());
            return;
        }
        const std::string_view body = body_to_send(*t);
        const std::size_t total = head.size() + body.size();
        // What the socket takes goes at once: a completion for it would be
        // posted, and cost a trip through the scheduler.
        for (;;) {
            if (sent >= total) {
                written = true;
                return;
            }
            boost::system::error_code e;
            const std::size_t n = conn->sock.write_some(unsent(body), e);
            if (e == asio::error::would_block || e == asio::error::try_again) break;
            if (e) {
                broken(e, CURLE_SEND_ERROR);
                return;
            }
            sent += n;
        }
        // The handler holds the transfer, and so the body it is writing.
        conn->sock.async_write_some(unsent(body), [self = shared_from_this(), t, g = gen](boost::system::error_code e,
                                                                                        std::size_t n) {
            self->step_in_handler([&] {
                if (self->ended || g != self->gen) return;
                if (e) {
                    self->broken(e, CURLE_SEND_ERROR);
                    return;
                }
                self->sent += n;
                self->write_more();
            });
        });
    }

    void read_more() {
        if (reading || paused || ended) return;
        reading = true;
        conn->sock.async_read_some(in.prepare(kReadSize),
                                   [self = shared_from_this(), g = gen](boost::system::error_code e, std::size_t n) {
                                       self->step_in_handler([&] {
                                           if (self->ended || g != self->gen) return;
                                           self->reading = false;
                                           self->on_read(e, n);
                                       });
                                   });
    }

    void on_read(const boost::system::error_code& e, std::size_t n) {
        if (e == asio::error::eof) {
            at_eof();
            return;
        }
        if (e) {
            broken(e, CURLE_RECV_ERROR);
            return;
        }
        in.commit(n);
        got_bytes = true;
        feed();
        read_more();
    }

    // Hands what has arrived to the reader of the reply, and what it makes
    // of it to the reader of the transfer, until that one's queue is full or
    // more is needed.
    void feed() {
        while (!ended && !paused && in.size() > 0) {
            auto buf = in.data();
            std::string_view data(static_cast<const char*>(buf.data()), buf.size());
            const std::size_t before = data.size();
            reader->put(data, piece);
            in.consume(before - data.size());
            if (reader->fault != ReplyReader::Fault::none) {
                malformed();
                return;
            }
            if (reader->head_ready && !head_given) give_head();
            if (!piece.empty()) give_piece();
            if (reader->done) {
                reply_complete();
                return;
            }
        }
    }

    void give_head() {
        head_given = true;
        auto t = transfer.lock();
        if (!t) return;
        {
            std::lock_guard lk(t->m);
            t->head_done = true;
            t->head_complete = true;
            t->status = reader->status;
            t->headers = take_headers(reader->fields);
        }
        wake_due = true;
    }

    void give_piece() {
        auto t = transfer.lock();
        if (!t) {
            piece.clear();
            return;
        }
        {
            std::lock_guard lk(t->m);
            t->chunks.push_back(std::exchange(piece, {}));
            if (t->chunks.size() >= t->queue_chunks) {
                // Reading stops until the reader has taken half of them.
                t->paused = true;
                paused = true;
            }
        }
        wake_due = true;
    }

    // A provider that answers before taking the whole request (a refusal
    // of a large body) is not waited for: the answer stands and the
    // connection, with the rest of the request unsent, is closed.
    void reply_complete() {
        const bool keep = written && reader->reusable && in.size() == 0;
        end(std::nullopt, keep);
    }

    void at_eof() {
        if (reader->until_close()) {
            end(std::nullopt, false);
            return;
        }
        if (!got_bytes && reused && !retried) {
            retry();
            return;
        }
        if (!got_bytes) {
            end(failure(CURLE_GOT_NOTHING, "the provider closed the connection without a reply"));
        } else if (!head_given) {
            end(failure(CURLE_RECV_ERROR, "the connection closed before the reply's head was complete"));
        } else {
            end(failure(CURLE_PARTIAL_FILE, "the connection closed before the reply's body was complete"));
        }
    }

    void broken(const boost::system::error_code& e, CURLcode code) {
        // A kept connection the provider had closed meanwhile: the request
        // goes once more, on a new one, as libcurl does.
        const bool gone = e == asio::error::connection_reset || e == asio::error::broken_pipe ||
                          e == asio::error::eof;
        if (gone && !got_bytes && reused && !retried) {
            retry();
            return;
        }
        end(failure(code, e.message(), os_error(e)));
    }

    void malformed() {
        if (reader->fault == ReplyReader::Fault::too_large) {
            end(failure(CURLE_RECV_ERROR, "the provider's reply headers are too large"));
            return;
        }
        end(failure(CURLE_WEIRD_SERVER_REPLY, head_given ? "a malformed reply body" : "a malformed reply head"));
    }

    void retry() {
        retried = true;
        reused = false;
        in.consume(in.size());
        new_reader();
        head_given = false;
        connect_new();
    }

    void arm_timer() {
        std::optional<Clock::time_point> due = overall_deadline;
        if (!connected() && connect_deadline && (!due || *connect_deadline < *due)) due = connect_deadline;
        if (!due) {
            if (timer) timer->cancel();
            return;
        }
        if (!timer) timer.emplace(pool->ex);
        timer->expires_at(*due);
        timer->async_wait([self = shared_from_this(), id = ++timer_gen](boost::system::error_code e) {
            if (e == asio::error::operation_aborted) return;
            self->step_in_handler([&] {
                if (self->ended || id != self->timer_gen) return;
                self->timed_out();
            });
        });
    }

    void timed_out() {
        HttpError err = failure(CURLE_OPERATION_TIMEDOUT, connected() ? "the reply took longer than its limit"
                                                                    : "no connection within the time allowed");
        err.kind = connected() ? HttpError::Kind::timeout : HttpError::Kind::connect;
        end(std::move(err));
    }

    // The end of the exchange: a failure, or the reply (whole when
    // `keep`, and the connection then kept for the next request).
    void end(std::optional<HttpError> err, bool keep = false, bool cancel = false) {
        if (ended) return;
        ended = true;
        ++timer_gen;
        // No socket, timer or resolver outlives its context: they go now,
        // and their pending steps end as aborted.
        timer.reset();
        resolver.reset();
        attempt_timer.reset();
        trying.clear();
        if (keep && conn) {
            pool->give_back(key, std::move(conn));
        } else {
            conn.reset();
        }
        pool->leave(this);
        auto t = transfer.lock();
        if (!t) return;
        {
            std::lock_guard lk(t->m);
            t->end_locked(std::move(err), cancel);
        }
        wake_due = true;
    }
};

std::optional<PlainTarget> plain_target(const HttpRequest& r) {
    std::string_view url = r.url;
    if (!url.starts_with("http://")) return std::nullopt;
    url.remove_prefix(7);
    std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (!plain_path(rest)) return std::nullopt;
    PlainTarget p;
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!plain_host(host)) return std::nullopt;
    p.host = host;
    if (colon == std::string_view::npos) {
        p.port = "80";
        p.host_field = host;
    } else {
        std::string_view port = authority.substr(colon + 1);
        // The default port written out, or a port out of range: libcurl's
        // own spelling of those is left to it.
        if (!is_digits(port) || port.size() > 5 || port.front() == '0' || std::stoul(std::string(port)) > 65535 ||
            port == "80")
            return std::nullopt;
        p.port = port;
        p.host_field = authority;
    }
    p.target = rest.empty() ? "/" : std::string(rest);
    if (!r.no_proxy && proxy_in_environment()) return std::nullopt;
    return p;
}

std::shared_ptr<PlainPool> make_plain_pool(const asio::any_io_executor& ex, const HttpClientSettings& s) {
    return std::make_shared<PlainPool>(ex, s);
}

namespace {

// The request head as libcurl writes it: its own fields first, the
// caller's in their order, then the body's length and type.
std::string request_head(const HttpRequest& r, const PlainTarget& where, const std::string& user_agent,
                         bool sends_body) {
    const HttpHeaders& h = r.headers;
    std::string s;
    s.reserve(256 + r.url.size());
    s += r.method;
    s += ' ';
    s += where.target;
    s += " HTTP/1.1\r\n";
    // A caller's Host goes first, in libcurl's spelling, instead of its own.
    if (auto host = h.get("host")) {
        s += host->empty() ? "Host:" : "Host: ";
        s += *host;
        s += "\r\n";
    } else {
        s += "Host: ";
        s += where.host_field;
        s += "\r\n";
    }
    if (!user_agent.empty() && !h.contains("user-agent")) {
        s += "User-Agent: ";
        s += user_agent;
        s += "\r\n";
    }
    if (!h.contains("accept")) s += "Accept: */*\r\n";
    for (const auto& [name, value] : h) {
        if (name == "host") continue;
        // A value of blanks alone is not sent at all (an empty one is).
        if (!value.empty() && value.find_first_not_of(" \t") == std::string::npos) continue;
        s += name;
        s += value.empty() ? ":" : ": ";
        s += value;
        s += "\r\n";
    }
    if (sends_body) {
        if (!h.contains("content-length")) {
            s += "Content-Length: ";
            s += std::to_string(body_of(r).size());
            s += "\r\n";
        }
        if (!h.contains("content-type")) s += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    s += "\r\n";
    return s;
}

}  // namespace

void plain_start(const std::shared_ptr<PlainPool>& pool, const std::shared_ptr<Transfer>& t, PlainTarget where) {
    auto x = std::make_shared<PlainExchange>();
    x->pool = pool;
    x->transfer = t;
    const HttpRequest& r = t->request;
    x->head_request = r.method == "HEAD";
    x->sends_body = r.method != "GET" && r.method != "HEAD";
    x->head = request_head(r, where, pool->user_agent, x->sends_body);
    x->key = where.host + ':' + where.port;
    x->where = std::move(where);
    x->connect_limit = r.connect_timeout.value_or(pool->connect_timeout);
    if (r.timeout) x->overall = std::max(std::chrono::milliseconds(1), *r.timeout);
    t->plain = x;
    x->step([&] {
        if (!pool->enter(x)) {
            x->end(stopped_error());
            return;
        }
        x->begin();
    });
}

void plain_cancel(PlainExchange& x) {
    x.step([&] { x.end(cancelled_error(), false, true); });
}

void plain_resume(PlainExchange& x) {
    x.step([&] {
        if (x.ended || !x.paused) return;
        x.paused = false;
        x.feed();
        if (!x.ended && x.conn) x.read_more();
    });
}

void plain_stop(PlainPool& pool) {
    for (auto& x : pool.stop()) plain_cancel(*x);
}

}  // namespace korv::detail
