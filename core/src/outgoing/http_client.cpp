#include "korv/outgoing/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"
#include "http_transfer.hpp"

namespace asio = boost::asio;

namespace korv {

// ---------------------------------------------------------------- HttpHeaders

namespace detail {

// Idle connections kept for reuse, across all providers.
constexpr long kIdleConnections = 128;
constexpr std::size_t kMaxUploadBuffer = 512 * 1024;
// Finished transfer handles kept per engine for reuse.
constexpr std::size_t kSpareHandles = 64;
// Interim (1xx) replies skipped before a final one. Servers send one
// "100 Continue" and perhaps an early hint or two; libcurl skips any number,
// so a provider sending them on and on would hold the request for ever.
constexpr unsigned kMaxInterimReplies = 10;

// The transfers of one client in one execution context: a libcurl multi
// handle in its socket mode, its sockets and timer watched by that context's
// own reactor. Every curl call happens under the engine's lock, on whichever
// thread asks (in a single-threaded context, always the same one), so a
// request, its reply and its reader stay on one thread.
struct Engine : std::enable_shared_from_this<Engine> {
    HttpClientSettings settings;
    asio::any_io_executor ex;
    std::mutex m;
    CURLM* multi = nullptr;
    std::atomic<bool> stopped{false};  // also read by the service, without the lock
    // libcurl asked for its timeout to run now: done before the lock is let go.
    bool due_now = false;
    std::optional<asio::steady_timer> timer;
    std::uint64_t timer_wait = 0;  // the pending timer wait, 0 when none
    bool unwatched = false;        // waits were dropped while nothing ran

    // One socket libcurl uses, as the reactor sees it.
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> d;
        bool ours = false;  // opened through us: we close it when libcurl is done
        int want = 0;       // CURL_POLL_* libcurl asked for
        std::uint64_t serial = 0;
        std::uint64_t read_wait = 0;  // pending waits, 0 when none
        std::uint64_t write_wait = 0;
        // The connection's addresses as the pre-request callback names
        // them, once a request went out on it.
        std::string address;
        int local_port = 0;       // once looked up
        bool idle_http1 = false;  // an HTTP/1.x exchange ended on it, none started since
    };
    std::unordered_map<int, Watch> watches;
    std::uint64_t next_serial = 1;
    std::unordered_map<std::string, int> by_address;  // our sockets by Watch::address

    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<CURL*> spare;  // finished handles, reset, for the next transfers
    // Readers with news from the call just handled. They are woken once it
    // is over, not at every callback: a whole reply read in one go (head,
    // body and end) costs its reader one wake-up instead of three.
    std::vector<std::shared_ptr<Transfer>> to_wake;

    // The engine whose lock this thread holds, if any.
    static inline thread_local Engine* inside = nullptr;

    Engine(HttpClientSettings s, asio::any_io_executor executor) : settings(std::move(s)), ex(std::move(executor)) {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        if (!multi) return;
        timer.emplace(ex);
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // libcurl's default cache holds four connections per transfer running
        // at the moment, so each lull closed connections a burst of requests
        // then had to open again.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    }

    ~Engine() { stop(); }

    // Runs fn under the lock, then whatever libcurl asked to run now, then
    // wakes the readers with news.
    template <class F>
    void locked(F&& fn) {
        std::lock_guard lk(m);
        Engine* outer = std::exchange(inside, this);
        if (!stopped) {
            fn();
            drive();
        }
        inside = outer;
    }

    // As locked(), but from inside a libcurl callback of this engine the
    // work is posted: libcurl must not be called back into.
    template <class F>
    void locked_or_later(F fn) {
        if (inside != this) {
            locked(fn);
            return;
        }
        asio::post(ex, [self = shared_from_this(), fn = std::move(fn)]() mutable { self->locked(fn); });
    }

    void drive() {
        int running = 0;
        while (due_now && !stopped) {
            due_now = false;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            settle();
        }
        settle();
        // Waits on the reactor count as work of the context: with nothing
        // running none is left, so a runtime run to completion returns.
        if (active.empty()) {
            unwatch_all();
        } else if (unwatched) {
            // libcurl only says what it wants when that changes: what it
            // still wanted while idle is watched again.
            unwatched = false;
            for (auto& [fd, w] : watches)
                if (w.want) arm(fd, w);
        }
    }

    void queue_wake(const std::shared_ptr<Transfer>& t) {
        if (t->wake_queued) return;
        t->wake_queued = true;
        to_wake.push_back(t);
    }
    void queue_wake(Transfer* t) {
        auto it = active.find(t->easy);
        if (it != active.end()) queue_wake(it->second);
    }
    void wake_readers() {
        for (auto& t : to_wake) {
            t->wake_queued = false;
            t->wake_reader();
        }
        to_wake.clear();
    }
    // Ends the finished transfers, then wakes every reader with news.
    void settle() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            finish(msg->easy_handle, msg->data.result);
        }
        wake_readers();
    }

    // ---- sockets and timer on the reactor

    static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* addr) {
        auto* e = static_cast<Engine*>(user);
        int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        if (!e->adopt(fd, true)) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int on_close(void* user, curl_socket_t fd) {
        auto* e = static_cast<Engine*>(user);
        auto it = e->watches.find(fd);
        if (it != e->watches.end() && it->second.ours) {
            it->second.d->release();
            e->forget_address(it->second);
            e->watches.erase(it);
        }
        return ::close(fd);
    }

    // Starts watching fd; false when the reactor refuses it.
    bool adopt(int fd, bool ours) {
        auto d = std::make_unique<asio::posix::stream_descriptor>(ex);
        boost::system::error_code ec;
        d->assign(fd, ec);
        if (ec) {
            d->release();
            return false;
        }
        if (auto old = watches.find(fd); old != watches.end()) {
            // A number libcurl closed without telling: never let the stale
            // object close the new descriptor behind it.
            old->second.d->release();
            forget_address(old->second);
        }
        Watch w;
        w.d = std::move(d);
        w.ours = ours;
        w.serial = next_serial++;
        watches.insert_or_assign(fd, std::move(w));
        return true;
    }

    void forget_address(Watch& w) {
        if (w.address.empty()) return;
        auto it = by_address.find(w.address);
        if (it != by_address.end() && watches.count(it->second) && &watches.at(it->second) == &w) by_address.erase(it);
        w.address.clear();
    }

    // ---- kept connections: nothing of one reply may answer the next request
    //
    // An HTTP/1.x connection that holds unread bytes or an end of stream when
    // a request would go out on it, or that carried a reply which may not
    // have a body (a body sent anyway is read as the next reply), is never
    // used again. libcurl 7.88 takes a kept connection that is readable with
    // data for alive, so the engine looks itself, once libcurl has chosen the
    // connection and before a byte of the request goes out: one peek on a
    // reused connection, and over TLS a look at what OpenSSL still holds. A
    // connection it refuses is shut down: libcurl's send fails at once, and
    // libcurl sends the request again on a new connection, as it does for any
    // kept connection found dead on the send. HTTP/2 connections are framed
    // (pending PING or SETTINGS frames are normal) and are left alone.

    static int on_prereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
        auto* t = static_cast<Transfer*>(user);
        t->engine->before_request(*t, primary_ip, local_ip, primary_port, local_port);
        return CURL_PREREQFUNC_OK;
    }

    void before_request(Transfer& t, const char* primary_ip, const char* local_ip, int primary_port, int local_port) {
        std::string key = local_ip ? local_ip : "";
        key += ' ';
        key += std::to_string(local_port);
        key += ' ';
        key += primary_ip ? primary_ip : "";
        key += ' ';
        key += std::to_string(primary_port);
        int fd = -1;
        if (auto it = by_address.find(key); it != by_address.end()) {
            fd = it->second;
        } else {
            fd = new_connection(key, local_port);
        }
        auto w = watches.find(fd);
        if (w == watches.end()) return;
        t.conn_fd = fd;
        t.conn_serial = w->second.serial;
        if (!std::exchange(w->second.idle_http1, false)) return;  // new, or HTTP/2
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !tls_holds_bytes(t.easy)) return;
        refuse(fd);
    }

    // libcurl reads a body no further than its length: the rest of the TLS
    // record that ended it stays in OpenSSL, where the peek cannot see it.
    static bool tls_holds_bytes(CURL* easy) {
        curl_tlssessioninfo* info = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return false;
        return info->backend == CURLSSLBACKEND_OPENSSL && info->internals &&
               SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
    }

    // The socket of a connection no request has gone out on yet, which is
    // now named `key`; -1 when none fits.
    int new_connection(const std::string& key, int local_port) {
        int found = -1, candidates = 0;
        for (auto& [fd, w] : watches) {
            if (!w.ours || !w.address.empty()) continue;
            ++candidates;
            found = fd;
        }
        if (candidates > 1) {
            // Several connecting at once: the local port tells them apart.
            found = -1;
            for (auto& [fd, w] : watches) {
                if (!w.ours || !w.address.empty()) continue;
                if (!w.local_port) {
                    sockaddr_storage a{};
                    socklen_t len = sizeof a;
                    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
                    w.local_port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                           : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
                }
                if (w.local_port == local_port) {
                    found = fd;
                    break;
                }
            }
        }
        if (found < 0) return -1;
        watches.at(found).address = key;
        by_address[key] = found;
        return found;
    }

    // The connection on fd is used no more; libcurl closes it at its next use.
    static void refuse(int fd) { ::shutdown(fd, SHUT_RDWR); }

    // A transfer over the connection t's request went out on has ended.
    void after_reply(const Transfer& t, CURL* easy) {
        if (t.conn_fd < 0) return;
        auto w = watches.find(t.conn_fd);
        if (w == watches.end() || w->second.serial != t.conn_serial) return;  // closed
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3) return;
        w->second.idle_http1 = true;
        if (t.status == 204 || t.status == 304) refuse(t.conn_fd);
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* e = static_cast<Engine*>(user);
        auto it = e->watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == e->watches.end()) return 0;
            if (it->second.ours) {
                // Kept registered for its next transfer; a wait still pending
                // is ignored when it fires, and cancelled once all is idle.
                it->second.want = 0;
            } else {
                // libcurl closes its own descriptors (the resolver's) itself.
                it->second.d->release();
                e->watches.erase(it);
            }
            return 0;
        }
        if (it == e->watches.end()) {
            if (!e->adopt(fd, false)) return -1;
            it = e->watches.find(fd);
        }
        it->second.want = what;
        e->arm(fd, it->second);
        return 0;
    }

    void arm(int fd, Watch& w) {
        using D = asio::posix::descriptor_base;
        if (weak_from_this().expired()) return;  // being destroyed
        if ((w.want & CURL_POLL_IN) && !w.read_wait) {
            w.read_wait = next_serial++;
            w.d->async_wait(D::wait_read, [self = shared_from_this(), fd, serial = w.serial,
                                           id = w.read_wait](boost::system::error_code ec) {
                self->on_ready(fd, serial, id, true, ec);
            });
        }
        if ((w.want & CURL_POLL_OUT) && !w.write_wait) {
            w.write_wait = next_serial++;
            w.d->async_wait(D::wait_write, [self = shared_from_this(), fd, serial = w.serial,
                                            id = w.write_wait](boost::system::error_code ec) {
                self->on_ready(fd, serial, id, false, ec);
            });
        }
    }

    void on_ready(int fd, std::uint64_t serial, std::uint64_t id, bool read, boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        locked([&] {
            auto it = watches.find(fd);
            if (it == watches.end() || it->second.serial != serial) return;
            std::uint64_t& pending = read ? it->second.read_wait : it->second.write_wait;
            if (pending != id) return;
            pending = 0;
            const int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
            if (it->second.want & wanted) {
                int mask = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
                if (ec) mask |= CURL_CSELECT_ERR;
                int running = 0;
                curl_multi_socket_action(multi, fd, mask, &running);
                settle();
            }
            // libcurl may have closed it, or asked for more, meanwhile.
            it = watches.find(fd);
            if (it != watches.end() && it->second.serial == serial) arm(fd, it->second);
        });
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* e = static_cast<Engine*>(user);
        if (timeout_ms < 0 || timeout_ms == 0) {
            if (e->timer_wait) {
                e->timer_wait = 0;
                e->timer->cancel();
            }
            if (timeout_ms == 0) e->due_now = true;
            return 0;
        }
        if (e->weak_from_this().expired()) return 0;  // being destroyed
        // Re-arming cancels a wait still pending.
        e->timer_wait = e->next_serial++;
        e->timer->expires_after(std::chrono::milliseconds(timeout_ms));
        e->timer->async_wait([self = e->shared_from_this(), id = e->timer_wait](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            self->locked([&] {
                if (self->timer_wait != id) return;
                self->timer_wait = 0;
                self->due_now = true;
            });
        });
        return 0;
    }

    void unwatch_all() {
        unwatched = true;
        for (auto& [fd, w] : watches) {
            if (!w.read_wait && !w.write_wait) continue;
            w.read_wait = w.write_wait = 0;
            boost::system::error_code ignored;
            w.d->cancel(ignored);
        }
        if (timer_wait) {
            timer_wait = 0;
            timer->cancel();
        }
    }

    // Ends every open transfer as cancelled and lets go of every socket.
    // Called when the client goes and when the context shuts down.
    void stop() {
        std::lock_guard lk(m);
        if (stopped) return;
        Engine* outer = std::exchange(inside, this);
        std::vector<CURL*> open;
        for (auto& [easy, t] : active) open.push_back(easy);
        for (CURL* easy : open) finish(easy, CURLE_ABORTED_BY_CALLBACK, true);
        wake_readers();
        stopped = true;
        for (CURL* easy : spare) curl_easy_cleanup(easy);
        spare.clear();
        if (multi) curl_multi_cleanup(multi);  // closes the kept connections through on_close
        multi = nullptr;
        for (auto& [fd, w] : watches) {
            w.d->release();
            if (w.ours) ::close(fd);
        }
        watches.clear();
        timer.reset();
        inside = outer;
    }

    void start(const std::shared_ptr<Transfer>& t);
    void finish(CURL* easy, CURLcode code, bool cancel = false);
    void resume(const std::shared_ptr<Transfer>& t);
    void cancel(const std::shared_ptr<Transfer>& t) {
        if (t->easy && active.count(t->easy)) finish(t->easy, CURLE_ABORTED_BY_CALLBACK, true);
    }
};

// The engines of one execution context, one per client; they end with it.
class CurlService : public asio::execution_context::service {
public:
    using key_type = CurlService;
    static inline asio::execution_context::id id;

    explicit CurlService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // The client's engine here; nullptr once the context is shutting down.
    std::shared_ptr<Engine> engine_for(std::uint64_t client, const HttpClientSettings& settings,
                                       const asio::any_io_executor& caller, bool& created) {
        std::lock_guard lk(m_);
        created = false;
        if (down_) return nullptr;
        auto& slot = engines_[client];
        if (!slot) {
            // Engines of clients that are gone leave with the next new one.
            std::erase_if(engines_, [&](auto& kv) { return kv.second && kv.second->stopped; });
            // The context's own executor when there is one: the engine must
            // not be tied to the caller's strand.
            asio::any_io_executor ex = caller;
            if (auto* s = caller.target<asio::strand<asio::io_context::executor_type>>()) ex = s->get_inner_executor();
            auto e = std::make_shared<Engine>(settings, ex);
            if (!e->multi) return nullptr;
            engines_[client] = e;
            created = true;
            return e;
        }
        return slot;
    }

private:
    void shutdown() override {
        std::unordered_map<std::uint64_t, std::shared_ptr<Engine>> all;
        {
            std::lock_guard lk(m_);
            down_ = true;
            all.swap(engines_);
        }
        for (auto& [id, e] : all)
            if (e) e->stop();
    }

    std::mutex m_;
    bool down_ = false;
    std::unordered_map<std::uint64_t, std::shared_ptr<Engine>> engines_;
};

// What a client shares with its engines and its fetch runtime.
struct Core {
    explicit Core(HttpClientSettings s) : settings(std::move(s)) {}

    const HttpClientSettings settings;
    const std::uint64_t id = [] {
        static std::atomic<std::uint64_t> next{1};
        return next++;
    }();

    std::mutex m;
    bool closed = false;
    std::vector<std::weak_ptr<Engine>> engines;
    // fetch()'s runtime: one thread, started by the first call.
    std::shared_ptr<asio::io_context> fetch_ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> fetch_work;
    std::thread fetch_thread;

    std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) {
        auto& ctx = asio::query(ex, asio::execution::context);
        auto& service = asio::use_service<CurlService>(ctx);
        bool created = false;
        std::lock_guard lk(m);
        if (closed) return nullptr;
        auto e = service.engine_for(id, settings, ex, created);
        if (created) {
            std::erase_if(engines, [](const std::weak_ptr<Engine>& w) { return w.expired(); });
            engines.push_back(e);
        }
        return e;
    }

    std::optional<asio::io_context::executor_type> fetch_executor() {
        std::lock_guard lk(m);
        if (closed) return std::nullopt;
        if (!fetch_ctx) {
            auto ctx = std::make_shared<asio::io_context>(1);
            fetch_work.emplace(ctx->get_executor());
            fetch_thread = std::thread([ctx] {
                pthread_setname_np(pthread_self(), "korvane-http");
                ctx->run();
            });
            fetch_ctx = std::move(ctx);
        }
        return fetch_ctx->get_executor();
    }

    // Every open transfer ends as cancelled; fetch calls in flight return.
    void close() {
        std::vector<std::shared_ptr<Engine>> open;
        std::thread runner;
        {
            std::lock_guard lk(m);
            if (closed) return;
            closed = true;
            for (auto& w : engines)
                if (auto e = w.lock()) open.push_back(std::move(e));
            engines.clear();
        }
        // Stopped while fetch()'s runtime still holds work: its thread may
        // only end, and destroy the runtime's reactor, once nothing here
        // touches that reactor any more.
        for (auto& e : open) e->stop();
        {
            std::lock_guard lk(m);
            fetch_work.reset();  // its thread ends once its calls have returned
            runner = std::move(fetch_thread);
            fetch_ctx.reset();
        }
        if (runner.joinable()) {
            if (runner.get_id() == std::this_thread::get_id()) {
                runner.detach();
            } else {
                runner.join();
            }
        }
    }
};

namespace {

// Failures whose cause is a failed system call on the socket.
bool failed_in_the_system(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

HttpError make_error(CURL* easy, CURLcode code, const Transfer& t, bool connected) {
    HttpError e;
    e.message = curl_easy_strerror(code);
    e.detail = t.errbuf;
    // libcurl keeps the last system error of a handle, and a failure of
    // another kind leaves it as it was (the handle that saw it is not used
    // again, see finish()); within one transfer an address tried and given
    // up leaves one too. So it counts only where a system call failed.
    long os_errno = 0;
    if (easy && failed_in_the_system(code) && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
        os_errno != 0) {
        e.system_error = static_cast<int>(os_errno);
    }
    // libcurl reports a reply head over its size limits as running out of
    // memory (one header line) or as a receive error (the whole head).
    const bool head_too_large =
        !t.head_complete && connected &&
        (code == CURLE_OUT_OF_MEMORY ||
         (code == CURLE_RECV_ERROR && std::string_view(t.errbuf).find("oo large") != std::string_view::npos));
    if (!t.failure.empty()) {
        e.detail = t.failure;
        e.system_error.reset();
        return e;
    }
    if (head_too_large) {
        e.detail = "the provider's reply headers are too large";
        e.system_error.reset();
        return e;
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            e.kind = HttpError::Kind::connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            e.kind = connected ? HttpError::Kind::timeout : HttpError::Kind::connect;
            break;
        default:
            e.kind = HttpError::Kind::other;
            break;
    }
    return e;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    t->heard = true;
    {
        std::lock_guard lk(t->m);
        if (t->head_done) return len;  // trailers
    }
    if (line.starts_with("HTTP/")) {
        // A new status line: interim replies before it are forgotten.
        t->head_fields.clear();
        t->head_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned v = 0;
            size_t i = sp + 1;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9' && v < 1000) {
                v = v * 10 + static_cast<unsigned>(line[i] - '0');
                ++i;
            }
            t->head_status = v;
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->head_status < 200 && ++t->interim_replies > kMaxInterimReplies) {
            t->failure = "the provider sent more than " + std::to_string(kMaxInterimReplies) + " interim replies";
            return 0;  // ends the transfer
        }
        if (t->head_status >= 200) {
            std::lock_guard lk(t->m);
            t->head_done = true;
            t->head_complete = true;
            t->status = t->head_status;
            t->headers = t->take_head_fields();
        }
        if (t->head_status >= 200) t->engine->queue_wake(t);
        return len;
    }
    add_head_line(t->head_fields, line);
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::lock_guard lk(t->m);
    if (t->cancelled) return 0;
    if (!t->head_done) {
        t->head_done = true;
        t->head_complete = true;
        t->status = t->head_status;
        t->headers = t->take_head_fields();
    }
    if (len == 0) return 0;
    if (t->chunks.size() >= t->queue_chunks) {
        // libcurl keeps this piece and offers it again after the resume.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->engine->queue_wake(t);
    return len;
}

}  // namespace

void Engine::start(const std::shared_ptr<Transfer>& t) {
    {
        // Cancelled before it was started: the provider never hears of it.
        std::lock_guard lk(t->m);
        if (t->cancelled) {
            t->done = true;
            t->head_done = true;
            return;
        }
    }
    CURL* e = nullptr;
    if (!spare.empty()) {
        e = spare.back();
        spare.pop_back();
    } else {
        e = curl_easy_init();
    }
    if (!e) {
        HttpError err;
        err.message = "The HTTP client could not start a transfer.";
        {
            std::lock_guard lk(t->m);
            t->end_locked(std::move(err), false);
        }
        t->wake_reader();
        return;
    }
    t->easy = e;
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    auto connect_ms = r.connect_timeout.value_or(settings.connect_timeout).count();
    if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout->count())));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Requests that start together while the first connection to a host is
    // still being made wait to learn whether it speaks HTTP/2, and then
    // share it, instead of each opening a connection of its own.
    if (r.url.starts_with("https:")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // A redirect would carry the key headers to whatever host it names.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

    if (r.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        const std::string& body = body_of(r);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        // libcurl hands a large body to the socket one upload buffer at a
        // time, with a trip through the reactor after each: a buffer the
        // size of the body (within reason) sends it in a few calls.
        if (large_upload(r))
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(body.size(), kMaxUploadBuffer)));
    }

    // "name:" would remove a header; "name;" sends it with an empty value.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) {
        std::string line = name;
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would otherwise ask large bodies for "100 Continue" and wait.
    list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    active.emplace(e, t);
    curl_multi_add_handle(multi, e);
}

namespace {

// An HTTP/2 provider that is closing a kept connection (GOAWAY) refuses the
// streams above the last one it took, unprocessed; libcurl 7.88 reports a
// stream it had sent in that moment as a failure of the framing layer, with
// no reply and no text of its own, where it would send it again had the
// refusal come as a stream's REFUSED_STREAM. Such a stream is sent again
// once, on another connection.
bool refused_by_closing_connection(CURL* easy, CURLcode code, const Transfer& t) {
    // The code only comes from HTTP/2 connections; it is sent again only
    // when it went out on one already in use, where such a race is.
    if (code != CURLE_HTTP2 || t.heard || t.errbuf[0] != '\0' || t.resent) return false;
    long connects = 1;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects == 0;
}

}  // namespace

void Engine::finish(CURL* easy, CURLcode code, bool cancel) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    auto t = it->second;
    if (!cancel && !stopped && refused_by_closing_connection(easy, code, *t)) {
        bool cancelled = false;
        {
            std::lock_guard lk(t->m);
            cancelled = t->cancelled;
        }
        if (!cancelled) {
            active.erase(it);
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            curl_slist_free_all(t->header_list);
            t->header_list = nullptr;
            t->easy = nullptr;
            t->resent = true;
            start(t);
            return;
        }
    }
    active.erase(it);
    curl_off_t connect_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    std::optional<HttpError> err;
    {
        std::lock_guard lk(t->m);
        if (cancel || t->cancelled) {
            err = cancelled_error();
        } else if (code != CURLE_OK) {
            err = make_error(easy, code, *t, t->head_done || connect_us > 0);
        }
    }
    curl_multi_remove_handle(multi, easy);
    after_reply(*t, easy);
    // Kept for a later transfer with every option back at its default:
    // setting up a handle anew costs more than the reset. Not one that
    // holds a large upload buffer: a reset keeps it, and idle handles would
    // hold megabytes. Nor one that saw a system error: a reset keeps that
    // too, and a later failure of another kind would read as it.
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (spare.size() < kSpareHandles && !stopped && !large_upload(t->request) && os_errno == 0) {
        curl_easy_reset(easy);
        spare.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->easy = nullptr;
    {
        std::lock_guard lk(t->m);
        t->end_locked(std::move(err), cancel);
    }
    queue_wake(t);
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lk(t->m);
        t->resume_posted = false;
        if (!t->paused || !t->easy) return;
        t->paused = false;
    }
    if (active.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

namespace {

// Parks the coroutine until ready() holds (checked under the transfer's
// lock); true when the wait was cancelled instead.
// Not a coroutine itself: the operation is initiated when awaited.
template <class Ready>
auto wait_for(const std::shared_ptr<Transfer>& t, const asio::any_io_executor& ex, Ready ready) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [t, ex, ready](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lk(t->m);
            if (ready(*t)) {
                lk.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(false); });
                return;
            }
            auto board = asio::use_service<WaitService>(asio::query(ex, asio::execution::context)).board;
            {
                std::lock_guard bl(board->m);
                board->parked.insert_or_assign(t.get(), Parked{Wake(std::move(handler)), ex, slot});
            }
            t->board = board;
            if (slot.is_connected()) {
                std::weak_ptr<Transfer> weak = t;
                std::weak_ptr<WaitBoard> weak_board = board;
                slot.assign([weak, weak_board](asio::cancellation_type) {
                    auto tt = weak.lock();
                    auto b = weak_board.lock();
                    if (tt && b) resume_parked(*b, tt.get(), true);
                });
            }
        },
        asio::use_awaitable);
}

void request_cancel(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lk(t->m);
        if (t->done) return;
        t->cancelled = true;
    }
    t->engine->locked_or_later([t] { t->engine->cancel(t); });
}

}  // namespace

}  // namespace detail

// ------------------------------------------------------------- HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> t, unsigned status, HttpHeaders headers)
    : transfer_(std::move(t)), status_(status), headers_(std::move(headers)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        cancel();
        transfer_ = std::move(o.transfer_);
        status_ = o.status_;
        headers_ = std::move(o.headers_);
    }
    return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
    if (transfer_) detail::request_cancel(transfer_);
}

asio::awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next() {
    co_return co_await next_piece();
}

asio::awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next_piece() {
    auto t = transfer_;
    if (!t) co_return detail::cancelled_error();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::optional<HttpResult<std::optional<std::string>>> out;
        bool resume = false;
        {
            std::lock_guard lk(t->m);
            if (t->cancelled) {
                out.emplace(detail::cancelled_error());
            } else if (!t->chunks.empty()) {
                out.emplace(std::optional<std::string>(std::move(t->chunks.front())));
                t->chunks.pop_front();
                if (t->paused && !t->resume_posted && t->chunks.size() <= t->queue_chunks / 2) {
                    t->resume_posted = true;
                    resume = true;
                }
            } else if (t->done) {
                if (t->error) {
                    out.emplace(*t->error);
                } else {
                    out.emplace(std::optional<std::string>());
                }
            }
        }
        // Outside the transfer's lock: the engine takes its own first.
        if (resume) t->engine->locked_or_later([t] { t->engine->resume(t); });
        if (out) co_return std::move(*out);
        bool cancelled = co_await detail::wait_for(t, ex, [](detail::Transfer& x) {
            return x.cancelled || x.done || !x.chunks.empty();
        });
        if (cancelled) {
            cancel();
            co_return detail::cancelled_error();
        }
    }
}

asio::awaitable<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit) {
    std::string all;
    for (;;) {
        auto piece = co_await next();
        if (!piece) co_return piece.error();
        if (!*piece) co_return all;
        if ((*piece)->size() > limit - all.size()) {
            cancel();
            HttpError e;
            e.kind = HttpError::Kind::too_large;
            e.message = "The reply is larger than " + std::to_string(limit) + " bytes.";
            co_return e;
        }
        all += **piece;
    }
}

// --------------------------------------------------------------- HttpClient

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), core_(std::make_shared<detail::Core>(settings_)) {}

HttpClient::~HttpClient() { core_->close(); }

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request, asio::any_io_executor ex) {
    auto engine = core_->engine_for(ex);
    if (!engine) co_return detail::stopped_error();
    auto t = std::make_shared<detail::Transfer>();
    t->engine = engine;
    t->request = std::move(request);
    t->queue_chunks = std::max<std::size_t>(1, settings_.queue_chunks);
    bool started = false;
    // Started here, on the caller's thread: over a kept connection the
    // request is on the wire before this returns.
    engine->locked([&] {
        started = true;
        engine->start(t);
    });
    if (!started) co_return detail::stopped_error();
    bool cancelled = co_await detail::wait_for(t, ex, [](detail::Transfer& x) { return x.head_done; });
    if (cancelled) {
        detail::request_cancel(t);
        co_return detail::cancelled_error();
    }
    unsigned status = 0;
    HttpHeaders headers;
    {
        std::lock_guard lk(t->m);
        // A failure before the head is the send's failure; after it, the body's.
        if (!t->head_complete) co_return t->error ? *t->error : detail::cancelled_error();
        status = t->status;
        headers = t->headers;
    }
    co_return HttpResponse(std::move(t), status, std::move(headers));
}

HttpResult<HttpReply> HttpClient::fetch(HttpRequest request) {
    auto ex = core_->fetch_executor();
    if (!ex) return detail::stopped_error();
    // Broken when the runtime goes before the call is over.
    auto done = std::make_shared<std::promise<HttpResult<HttpReply>>>();
    auto answer = done->get_future();
    asio::co_spawn(
        *ex,
        [this, request = std::move(request), done, ex = *ex]() mutable -> asio::awaitable<void> {
            auto r = co_await send(std::move(request), ex);
            if (!r) {
                done->set_value(r.error());
                co_return;
            }
            auto body = co_await r->read_all();
            if (!body) {
                done->set_value(body.error());
                co_return;
            }
            done->set_value(HttpReply{r->status(), r->headers(), std::move(*body)});
        },
        asio::detached);
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return detail::stopped_error();
    }
}

std::shared_ptr<HttpClient> http_client() { return std::make_shared<HttpClient>(); }

}  // namespace korv
