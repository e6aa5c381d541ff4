#pragma once
// What the outgoing client's engine shares with the reader of a reply: the
// state of one exchange, and where its reader is parked.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "korv/base/text.hpp"
#include "korv/outgoing/http_client.hpp"

namespace korv::detail {

namespace asio = boost::asio;

constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;  // libcurl's own

struct Engine;

// Without the blanks around it (and a line's end), as a reply's fields are
// read.
inline std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// One field line of a reply head: a name lower-cased and a trimmed value,
// or an obsolete folded line that continues the value before it. A line
// without a colon is dropped.
inline void add_head_line(std::vector<HttpHeaders::Field>& fields, std::string_view line) {
    if (line.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
        auto& last = fields.back();
        last.second += ' ';
        last.second += trim_ows(line);
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fields.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
}

// The fields gathered so far, handed over as headers; fields is left empty.
inline HttpHeaders take_headers(std::vector<HttpHeaders::Field>& fields) {
    HttpHeaders h;
    for (auto& [n, v] : fields) h.add(n, std::move(v));
    fields.clear();
    return h;
}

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
inline void resume_parked(WaitBoard& board, const Transfer* t, bool by_cancel) {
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

struct Engine;

inline const std::string& body_of(const HttpRequest& r) { return r.shared_body ? *r.shared_body : r.body; }

// Whether libcurl is given an upload buffer larger than its own for r.
inline bool large_upload(const HttpRequest& r) {
    return r.method != "GET" && r.method != "HEAD" && body_of(r).size() > kDefaultUploadBuffer;
}

// State of one exchange, shared by the engine and the reader.
struct Transfer {
    std::shared_ptr<Engine> engine;
    HttpRequest request;  // keeps the body alive while libcurl reads it
    std::size_t queue_chunks = 16;

    // Under the engine's lock only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool wake_queued = false;  // in the engine's list of readers to wake
    char errbuf[CURL_ERROR_SIZE] = {};
    bool heard = false;   // a line of the reply arrived
    bool resent = false;  // sent again after its connection refused it
    unsigned head_status = 0;
    std::vector<HttpHeaders::Field> head_fields;
    unsigned interim_replies = 0;  // 1xx replies skipped so far
    int conn_fd = -1;              // the socket the request went out on, when known
    std::uint64_t conn_serial = 0;
    std::string failure;           // why we ended the transfer ourselves, when we did

    HttpHeaders take_head_fields() { return take_headers(head_fields); }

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

    // The exchange is over, with err when it failed. Call with m held. A
    // reply that ended before its head without a failure of its own fails
    // for that.
    void end_locked(std::optional<HttpError> err, bool cancel) {
        done = true;
        if (cancel) cancelled = true;
        if (err && !error) error = std::move(err);
        if (!head_done) {
            head_done = true;
            if (!error) {
                HttpError e;
                e.message = "The reply ended before its head was complete.";
                error = e;
            }
        }
    }

    // Resumes the parked reader, if any. Call with m not held: a post that
    // destroys the reader's frame on the spot ends its HttpResponse, which
    // takes m.
    void wake_reader() {
        std::shared_ptr<WaitBoard> b;
        {
            std::lock_guard lk(m);
            b = std::exchange(board, nullptr);
        }
        if (b) resume_parked(*b, this, false);
    }
};

inline HttpError cancelled_error() {
    HttpError e;
    e.kind = HttpError::Kind::cancelled;
    e.message = "The transfer was cancelled.";
    return e;
}

inline HttpError stopped_error() {
    HttpError e;
    e.kind = HttpError::Kind::cancelled;
    e.message = "The HTTP client has been shut down.";
    return e;
}

}  // namespace korv::detail
