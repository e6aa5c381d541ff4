#include "korv/outgoing/http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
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
#include <boost/asio/query.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"

namespace asio = boost::asio;

namespace korv {

// ---------------------------------------------------------------- HttpHeaders

namespace detail {

// Idle connections kept for reuse, across all providers.
constexpr long kIdleConnections = 128;

// A parked coroutine: resumed with true when its wait was cancelled.
using Wake = asio::any_completion_handler<void(bool)>;

struct Transfer;

struct Parked {
    Wake handler;
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
};

// The coroutines of one execution context (an io_context) parked in this
// client. They are kept here, not in the transfers, so that destroying the
// context destroys them too, as it does its own pending operations; a wake
// after that finds nothing to post to a context that is gone.
struct WaitBoard {
    std::mutex m;
    std::unordered_map<const Transfer*, Parked> parked;
    bool alive = true;
};

class WaitService : public asio::execution_context::service {
public:
    using key_type = WaitService;
    static inline asio::execution_context::id id;

    explicit WaitService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), board(std::make_shared<WaitBoard>()) {}

    const std::shared_ptr<WaitBoard> board;

private:
    void shutdown() override {
        std::unordered_map<const Transfer*, Parked> orphans;
        {
            std::lock_guard lk(board->m);
            board->alive = false;
            orphans.swap(board->parked);
        }
        // Destroyed here, on the context's own thread, outside the lock.
    }
};

// Takes a parked coroutine off its board and resumes it on its executor.
void resume_parked(WaitBoard& board, const Transfer* t, bool by_cancel) {
    std::lock_guard lk(board.m);
    auto it = board.parked.find(t);
    if (it == board.parked.end() || !board.alive) return;
    Parked p = std::move(it->second);
    board.parked.erase(it);
    // Posted under the board's lock: the context cannot shut down meanwhile.
    asio::post(p.ex, [h = std::move(p.handler), slot = p.slot, by_cancel]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(by_cancel);
    });
}

// State of one exchange, shared by the transfer thread and the reader.
struct Transfer {
    std::shared_ptr<Engine> engine;
    HttpRequest request;  // keeps the body alive while libcurl reads it
    std::size_t queue_chunks = 16;

    // Transfer thread only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool wake_queued = false;  // in the engine's list of readers to wake
    char errbuf[CURL_ERROR_SIZE] = {};
    unsigned head_status = 0;
    std::vector<HttpHeaders::Field> head_fields;

    HttpHeaders take_head_fields() {
        HttpHeaders h;
        for (auto& [n, v] : head_fields) h.add(n, std::move(v));
        head_fields.clear();
        return h;
    }

    std::mutex m;
    bool head_done = false;      // the reader may look at the head (or the failure)
    bool head_complete = false;  // a whole reply head arrived
    unsigned status = 0;
    HttpHeaders headers;
    std::deque<std::string> chunks;
    bool paused = false;
    bool resume_posted = false;
    bool done = false;
    bool cancelled = false;
    std::optional<HttpError> error;
    std::shared_ptr<WaitBoard> board;  // where the reader is parked, if it is

    // Takes the board of the parked reader, if any. Call with m held; resume
    // the reader once m is released: a post that destroys the reader's frame
    // on the spot (its context shutting down) ends its HttpResponse, which
    // takes m.
    std::shared_ptr<WaitBoard> take_board_locked() { return std::exchange(board, nullptr); }
};

// The transfer thread: one libcurl multi handle in its socket mode, driven
// by epoll, so each event touches only the transfers whose sockets are ready
// (however many streams sit open and idle). Commands from other threads go
// through a queue and an eventfd; every curl handle is touched on this
// thread only.
struct Engine {
    HttpClientSettings settings;
    CURLM* multi = nullptr;
    int epfd = -1;
    int wakefd = -1;

    std::mutex m;
    std::vector<std::function<void()>> commands;
    bool started = false;
    bool stopping = false;
    std::thread thread;

    // Transfer thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // libcurl's timer
    // Readers with news from the socket just served. They are woken once
    // it is handled, not at every callback: a whole reply read in one go
    // (head, body and end) then costs its reader one wake-up instead of three.
    std::vector<std::shared_ptr<Transfer>> to_wake;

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
            std::shared_ptr<WaitBoard> b;
            {
                std::lock_guard lk(t->m);
                b = t->take_board_locked();
            }
            if (b) resume_parked(*b, t.get(), false);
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

    explicit Engine(HttpClientSettings s) : settings(std::move(s)) {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        epfd = epoll_create1(EPOLL_CLOEXEC);
        wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epfd < 0 || wakefd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wakefd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) return;
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // libcurl's default cache holds four connections per transfer running
        // at the moment, so each lull closed connections a burst of requests
        // then had to open again.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    }

    ~Engine() {
        if (multi) curl_multi_cleanup(multi);
        if (wakefd >= 0) ::close(wakefd);
        if (epfd >= 0) ::close(epfd);
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* e = static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(e->epfd, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.data.fd = s;
        if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
        if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
        if (epoll_ctl(e->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
            epoll_ctl(e->epfd, EPOLL_CTL_ADD, s, &ev);
        }
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* e = static_cast<Engine*>(user);
        if (timeout_ms < 0) {
            e->deadline.reset();
        } else {
            e->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
    }

    // Queues a command for the transfer thread; false once stopped.
    bool post(std::function<void()> fn) {
        {
            std::lock_guard lk(m);
            if (stopping || !multi) return false;
            commands.push_back(std::move(fn));
            if (!started) {
                started = true;
                thread = std::thread([this] {
                    pthread_setname_np(pthread_self(), "korvane-http");
                    run();
                });
            }
        }
        wake();
        return true;
    }

    void stop() {
        {
            std::lock_guard lk(m);
            if (stopping) return;
            stopping = true;
        }
        if (wakefd >= 0) wake();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    void run() {
        int running = 0;
        epoll_event events[64];
        for (;;) {
            int wait_ms = -1;
            if (deadline) {
                // Rounded up: waking before the deadline would only spin.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
            }
            int n = epoll_wait(epfd, events, 64, wait_ms);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wakefd) {
                    std::uint64_t drained;
                    [[maybe_unused]] auto r = ::read(wakefd, &drained, sizeof drained);
                    continue;
                }
                int mask = 0;
                if (events[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
                if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
                if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
                curl_multi_socket_action(multi, fd, mask, &running);
                settle();
            }
            std::vector<std::function<void()>> todo;
            {
                std::lock_guard lk(m);
                if (stopping) break;
                todo.swap(commands);
            }
            for (auto& c : todo) c();
            // After the commands: a transfer just added asks for an expired
            // timer, and is started now rather than after another epoll_wait.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                deadline.reset();
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            settle();
        }
        // Shutting down: every open transfer ends as cancelled.
        std::vector<CURL*> open;
        for (auto& [easy, t] : active) open.push_back(easy);
        for (CURL* easy : open) finish(easy, CURLE_ABORTED_BY_CALLBACK, true);
        wake_readers();
        std::lock_guard lk(m);
        commands.clear();
    }

    void start(const std::shared_ptr<Transfer>& t);
    void finish(CURL* easy, CURLcode code, bool cancel = false);
    void resume(const std::shared_ptr<Transfer>& t);
    void cancel(const std::shared_ptr<Transfer>& t) {
        if (t->easy && active.count(t->easy)) finish(t->easy, CURLE_ABORTED_BY_CALLBACK, true);
    }
};

namespace {

HttpError make_error(CURL* easy, CURLcode code, const Transfer& t, bool connected) {
    HttpError e;
    e.message = curl_easy_strerror(code);
    e.detail = t.errbuf;
    long os_errno = 0;
    if (easy && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
        e.system_error = static_cast<int>(os_errno);
    }
    // libcurl reports a reply head over its size limits as running out of
    // memory (one header line) or as a receive error (the whole head).
    const bool head_too_large =
        !t.head_complete && connected &&
        (code == CURLE_OUT_OF_MEMORY ||
         (code == CURLE_RECV_ERROR && std::string_view(t.errbuf).find("oo large") != std::string_view::npos));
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

HttpError cancelled_error() {
    HttpError e;
    e.kind = HttpError::Kind::cancelled;
    e.message = "The transfer was cancelled.";
    return e;
}

HttpError stopped_error() {
    HttpError e;
    e.kind = HttpError::Kind::cancelled;
    e.message = "The HTTP client has been shut down.";
    return e;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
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
    if ((line.front() == ' ' || line.front() == '\t') && !t->head_fields.empty()) {
        // An obsolete folded line continues the previous value.
        auto& last = t->head_fields.back();
        last.second += ' ';
        last.second += trim_ows(line);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->head_fields.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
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
    CURL* e = curl_easy_init();
    if (!e) {
        std::shared_ptr<WaitBoard> b;
        {
            std::lock_guard lk(t->m);
            t->done = true;
            HttpError err;
            err.message = "The HTTP client could not start a transfer.";
            t->error = err;
            t->head_done = true;
            b = t->take_board_locked();
        }
        if (b) resume_parked(*b, t.get(), false);
        return;
    }
    t->easy = e;
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    auto connect_ms = r.connect_timeout.value_or(settings.connect_timeout).count();
    if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout->count())));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A redirect would carry the key headers to whatever host it names.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (r.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        const std::string& body = r.shared_body ? *r.shared_body : r.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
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

void Engine::finish(CURL* easy, CURLcode code, bool cancel) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    auto t = it->second;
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
    curl_easy_cleanup(easy);
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->easy = nullptr;
    std::lock_guard lk(t->m);
    t->done = true;
    if (cancel) t->cancelled = true;
    if (err && !t->error) t->error = std::move(err);
    if (!t->head_done) {
        t->head_done = true;
        if (!t->error) {
            HttpError e;
            e.message = "The reply ended before its head was complete.";
            t->error = e;
        }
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
    t->engine->post([t] { t->engine->cancel(t); });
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
        secret_ = std::move(o.secret_);
        shown_ = std::move(o.shown_);
        held_ = std::move(o.held_);
        ended_ = o.ended_;
    }
    return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
    if (transfer_) detail::request_cancel(transfer_);
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// How many bytes at the end of `text` begin `secret` (never all of it).
// A secret holds no line feed, so only the unfinished last line counts.
std::size_t secret_start_at_end(std::string_view text, std::string_view secret) {
    auto nl = text.rfind('\n');
    std::string_view tail = nl == std::string_view::npos ? text : text.substr(nl + 1);
    for (std::size_t k = std::min(tail.size(), secret.size() - 1); k > 0; --k)
        if (tail.substr(tail.size() - k) == secret.substr(0, k)) return k;
    return 0;
}

}  // namespace

void HttpResponse::redact(std::string secret, std::string shown) {
    secret_ = std::move(secret);
    shown_ = std::move(shown);
}

asio::awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next() {
    if (secret_.empty()) co_return co_await next_piece();
    for (;;) {
        if (ended_) co_return std::optional<std::string>();
        auto piece = co_await next_piece();
        if (!piece) co_return piece;
        if (!*piece) {
            ended_ = true;
            if (held_.empty()) co_return piece;
            co_return std::optional<std::string>(std::exchange(held_, {}));
        }
        std::string text = std::exchange(held_, {});
        text += **piece;
        replace_all(text, secret_, shown_);
        if (std::size_t k = secret_start_at_end(text, secret_)) {
            held_ = text.substr(text.size() - k);
            text.resize(text.size() - k);
        }
        if (!text.empty()) co_return std::optional<std::string>(std::move(text));
    }
}

asio::awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next_piece() {
    auto t = transfer_;
    if (!t) co_return detail::cancelled_error();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        bool post_resume = false;
        {
            std::lock_guard lk(t->m);
            if (t->cancelled) co_return detail::cancelled_error();
            if (!t->chunks.empty()) {
                std::string piece = std::move(t->chunks.front());
                t->chunks.pop_front();
                if (t->paused && !t->resume_posted && t->chunks.size() <= t->queue_chunks / 2) {
                    t->resume_posted = true;
                    post_resume = true;
                }
                if (post_resume) t->engine->post([t] { t->engine->resume(t); });
                co_return std::optional<std::string>(std::move(piece));
            }
            if (t->done) {
                if (t->error) co_return *t->error;
                co_return std::optional<std::string>();
            }
        }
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
    : settings_(std::move(settings)), engine_(std::make_shared<detail::Engine>(settings_)) {}

HttpClient::~HttpClient() { engine_->stop(); }

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request, asio::any_io_executor ex) {
    auto t = std::make_shared<detail::Transfer>();
    t->engine = engine_;
    t->request = std::move(request);
    t->queue_chunks = std::max<std::size_t>(1, settings_.queue_chunks);
    if (!engine_->post([t] { t->engine->start(t); })) co_return detail::stopped_error();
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
    asio::io_context ctx(1);
    std::optional<HttpResult<HttpReply>> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto r = co_await send(std::move(request), ctx.get_executor());
            if (!r) {
                out.emplace(r.error());
                co_return;
            }
            auto body = co_await r->read_all();
            if (!body) {
                out.emplace(body.error());
                co_return;
            }
            out.emplace(HttpReply{r->status(), r->headers(), std::move(*body)});
        },
        asio::detached);
    ctx.run();
    if (!out) return detail::cancelled_error();
    return std::move(*out);
}

std::shared_ptr<HttpClient> http_client() { return std::make_shared<HttpClient>(); }

}  // namespace korv
