#include "korv_test/fake_provider.hpp"

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "korv/base/text.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
namespace json = korv::json;

namespace korv_test {

// ----------------------------------------------------------------- Recorded

std::optional<std::string> Recorded::header(std::string_view name) const {
    // The first match wins when a name repeats. A header sent with an empty value returns an empty
    // string, unlike the nullopt for one that was not sent.
    for (const auto& [n, v] : headers) {
        if (korv::text::ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> Recorded::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(korv::text::ascii_lower(h.first));
    return out;
}

json::value Recorded::json() const {
    // A body that does not parse, such as the empty body of a GET, comes back as JSON null. The
    // body is parsed again on each call.
    auto v = json::parse(body);
    return v ? *v : json::value(nullptr);
}

bool Recorded::wants_stream() const {
    auto v = json();
    const auto* s = json::get(v, "stream");
    // Only the JSON boolean true counts: 1, "true" or a missing field all give false.
    return s && s->is_bool() && s->as_bool();
}

// -------------------------------------------------------------------- Reply

Reply Reply::json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Reply Reply::json(unsigned status, const json::value& body) { return json(status, json::compact(body)); }

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::error(unsigned status, std::string message) {
    json::object inner{{"type", "error"}, {"message", message}};
    json::object o{{"error", inner}};
    return json(status, json::value(o));
}

Reply Reply::sse(std::vector<std::string> frames) {
    auto r = stream(std::move(frames), "text/event-stream");
    r.headers.emplace_back("cache-control", "no-cache");
    return r;
}

// Setting streamed makes answer send chunks with chunked transfer encoding instead of body with a
// content-length.
Reply Reply::stream(std::vector<std::string> chunks, std::string content_type) {
    Reply r;
    r.headers.emplace_back("content-type", std::move(content_type));
    r.chunks = std::move(chunks);
    r.streamed = true;
    return r;
}

Reply Reply::redirect(std::string location, unsigned status) {
    Reply r = text(status, "", "text/plain");
    r.headers.emplace_back("location", std::move(location));
    return r;
}

Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// This wait comes before the status line; the one set by pace comes ahead of each chunk, the first
// included.
Reply& Reply::after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

Reply& Reply::pace(std::chrono::milliseconds d) {
    chunk_delay = d;
    return *this;
}

// cut_after, reset_after and stall_after set the same two fields, so the last call wins. With five
// chunks, cut_after(2) sends two and closes without the final zero chunk. A reply that is not
// streamed ignores n and stops at half its body.
Reply& Reply::cut_after(std::size_t n) {
    end = End::cut;
    end_after = n;
    return *this;
}

Reply& Reply::reset_after(std::size_t n) {
    end = End::reset;
    end_after = n;
    return *this;
}

Reply& Reply::until_close() {
    close_delimited = true;
    return *this;
}

Reply& Reply::stall_after(std::size_t n) {
    end = End::stall;
    end_after = n;
    return *this;
}

// --------------------------------------------------------------------- wire

namespace wire {

// The event "ping" gives a line "event: ping", then a "data: " line, then the empty line that ends
// the event. With an empty name the first line is dropped, which is the form chat_chunks needs.
std::string frame(std::string_view event, const json::value& data) {
    std::string out;
    if (!event.empty()) {
        out += "event: ";
        out += event;
        out += '\n';
    }
    out += "data: ";
    json::compact_to(out, data);
    out += "\n\n";
    return out;
}

namespace {

// The text in a few pieces, so streams carry more than one delta.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    // The space stays at the end of its piece, so joining the pieces restores the text: "Hello
    // from the fake." becomes "Hello ", "from ", "the " and "fake.".
    for (char c : text) {
        cur += c;
        if (c == ' ') {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    // Empty text still gives one empty piece, so a stream carries at least one delta.
    if (!cur.empty() || out.empty()) out.push_back(std::move(cur));
    return out;
}

json::value usage_chat(unsigned in, unsigned out) {
    return json::object{{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}};
}

json::value usage_responses(unsigned in, unsigned out) {
    return json::object{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}};
}

// Text is put in for the exact status "completed" alone, so the item announced at the start of a
// stream has an empty content array.
json::value message_item(std::string_view text, std::string_view status) {
    json::array content;
    if (status == "completed") {
        content.push_back(json::object{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}});
    }
    return json::object{{"id", "msg_fake0001"}, {"type", "message"}, {"status", status},
                        {"role", "assistant"}, {"content", content}};
}

}  // namespace

json::value anthropic_message(std::string_view model, std::string_view text, unsigned in, unsigned out) {
    json::array content;
    content.push_back(json::object{{"type", "text"}, {"text", text}});
    return json::object{{"id", "msg_fake0001"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", content},
                        {"stop_reason", "end_turn"},
                        {"stop_sequence", nullptr},
                        {"usage", json::object{{"input_tokens", in}, {"output_tokens", out}}}};
}

std::vector<std::string> anthropic_events(std::string_view model, std::string_view text, unsigned in,
                                          unsigned out) {
    std::vector<std::string> f;
    // The opening message has a null stop_reason and an output count of 1. The final values come
    // in message_delta near the end, so a client must let later usage replace this one.
    json::object msg{{"id", "msg_fake0001"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", json::array{}},
                     {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"usage", json::object{{"input_tokens", in}, {"output_tokens", 1}}}};
    f.push_back(frame("message_start", json::object{{"type", "message_start"}, {"message", msg}}));
    f.push_back(frame("content_block_start",
                      json::object{{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block", json::object{{"type", "text"}, {"text", ""}}}}));
    f.push_back(frame("ping", json::object{{"type", "ping"}}));
    for (const auto& p : pieces(text)) {
        f.push_back(frame("content_block_delta",
                          json::object{{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", json::object{{"type", "text_delta"}, {"text", p}}}}));
    }
    f.push_back(frame("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}}));
    f.push_back(frame("message_delta",
                      json::object{{"type", "message_delta"},
                                   {"delta", json::object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                   {"usage", json::object{{"output_tokens", out}}}}));
    f.push_back(frame("message_stop", json::object{{"type", "message_stop"}}));
    return f;
}

json::value chat_completion(std::string_view model, std::string_view text, unsigned in, unsigned out) {
    json::array choices;
    choices.push_back(json::object{{"index", 0},
                                   {"message", json::object{{"role", "assistant"}, {"content", text}}},
                                   {"finish_reason", "stop"}});
    return json::object{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1700000000},
                        {"model", model},        {"choices", choices},           {"usage", usage_chat(in, out)}};
}

// For "Hello from the fake." this gives eight frames: the role, four deltas, the stop chunk, the
// usage chunk and [DONE].
std::vector<std::string> chat_chunks(std::string_view model, std::string_view text, unsigned in, unsigned out) {
    std::vector<std::string> f;
    auto chunk = [&](json::value delta, json::value finish) {
        json::array choices;
        choices.push_back(json::object{{"index", 0}, {"delta", delta}, {"finish_reason", finish}});
        return json::object{{"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1700000000},
                            {"model", model},
                            {"choices", choices}};
    };
    f.push_back(frame("", chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr)));
    for (const auto& p : pieces(text)) f.push_back(frame("", chunk(json::object{{"content", p}}, nullptr)));
    f.push_back(frame("", chunk(json::object{}, "stop")));
    // Usage travels in a chunk with an empty choices array, so a client cannot assume that
    // choices[0] exists.
    f.push_back(frame("", json::object{{"id", "chatcmpl-fake"},
                                       {"object", "chat.completion.chunk"},
                                       {"created", 1700000000},
                                       {"model", model},
                                       {"choices", json::array{}},
                                       {"usage", usage_chat(in, out)}}));
    // The end marker is not JSON, so it bypasses frame.
    f.push_back("data: [DONE]\n\n");
    return f;
}

json::value responses_object(std::string_view model, std::string_view text, unsigned in, unsigned out) {
    json::array output;
    output.push_back(message_item(text, "completed"));
    return json::object{{"id", "resp_fake0001"}, {"object", "response"}, {"created_at", 1700000000},
                        {"status", "completed"},  {"model", model},       {"output", output},
                        {"usage", usage_responses(in, out)}};
}

std::vector<std::string> responses_events(std::string_view model, std::string_view text, unsigned in,
                                          unsigned out) {
    std::vector<std::string> f;
    std::uint64_t seq = 0;
    // Numbers events from 0 in call order, so moving a call renumbers those after it. A text of
    // four pieces gives twelve events: 0 to 3 open the response, 4 to 7 are deltas and 8 to 11
    // close it.
    auto ev = [&](std::string_view type, json::object o) {
        json::object e{{"type", type}, {"sequence_number", seq++}};
        for (auto& kv : o) e[kv.key()] = kv.value();
        f.push_back(frame(type, e));
    };
    json::object created{{"id", "resp_fake0001"}, {"object", "response"}, {"created_at", 1700000000},
                         {"status", "in_progress"}, {"model", model},      {"output", json::array{}}};
    ev("response.created", {{"response", created}});
    ev("response.in_progress", {{"response", created}});
    ev("response.output_item.added", {{"output_index", 0}, {"item", message_item(text, "in_progress")}});
    json::object part{{"type", "output_text"}, {"text", ""}, {"annotations", json::array{}}};
    ev("response.content_part.added",
       {{"item_id", "msg_fake0001"}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
    for (const auto& p : pieces(text)) {
        ev("response.output_text.delta",
           {{"item_id", "msg_fake0001"}, {"output_index", 0}, {"content_index", 0}, {"delta", p}});
    }
    ev("response.output_text.done",
       {{"item_id", "msg_fake0001"}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
    // The part was announced with empty text; the same object now closes with the full text.
    part["text"] = text;
    ev("response.content_part.done",
       {{"item_id", "msg_fake0001"}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
    ev("response.output_item.done", {{"output_index", 0}, {"item", message_item(text, "completed")}});
    ev("response.completed", {{"response", responses_object(model, text, in, out)}});
    return f;
}

json::value model_list(const std::vector<std::string>& ids) {
    json::array data;
    for (const auto& id : ids) {
        data.push_back(json::object{{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
    }
    return json::object{{"object", "list"}, {"data", data}};
}

}  // namespace wire

// ------------------------------------------------------------- FakeProvider

namespace {

// An unset path or key matches any request. left counts the remaining uses: at 0 the rule is
// passed over but stays in the list, and kUnlimited is not counted down.
struct Rule {
    std::optional<std::string> path;
    std::optional<std::string> key;
    Responder fn;
    std::size_t left;
};

// One per request, at the same index as its record. bytes is atomic because the io thread adds to
// it without holding m, while the flags change under m. The atomic makes the type immovable, so it
// lives in a deque, whose emplace_back leaves existing elements in place.
struct Exchange {
    std::atomic<std::uint64_t> bytes{0};
    bool client_gone = false;
    // Set after a complete reply is written; a cut, reset or stalled one leaves it false.
    bool finished = false;
};

Responder fixed(Reply r) {
    return [r = std::move(r)](const Recorded&) { return r; };
}

// x-api-key wins when both headers are present. "Bearer " is seven characters, so "Bearer abc"
// gives "abc"; any other scheme gives an empty key.
std::string key_of(const Recorded& r) {
    if (auto k = r.header("x-api-key")) return *k;
    if (auto a = r.header("authorization"); a && a->starts_with("Bearer ")) return a->substr(7);
    return {};
}

}  // namespace

struct FakeProvider::Impl {
    // Declared first so that it is destroyed last, because the acceptor still needs it while
    // closing.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    // Not held across a co_await, where a suspended coroutine would keep the test's thread
    // blocked.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<Rule> rules;
    std::vector<Recorded> records;
    std::deque<Exchange> exchanges;
    bool released = false;
    // Sockets of stalled replies (io thread only).
    std::list<tcp::socket*> stalled;

    // Rules are tried in the order they were added, so a broad unlimited rule hides those after
    // it. A rule with times 2 answers two matching requests; the third falls through to a later
    // rule or the default reply.
    Reply choose(const Recorded& r) {
        Responder fn;
        {
            std::lock_guard lk(m);
            for (auto& rule : rules) {
                if (rule.left == 0) continue;
                if (rule.path && *rule.path != r.path) continue;
                if (rule.key && *rule.key != r.key) continue;
                if (rule.left != kUnlimited) --rule.left;
                // The responder is copied so that it runs after m is released; one that calls
                // requests() would otherwise deadlock. It runs on the io thread, so blocking in it
                // holds up all connections.
                fn = rule.fn;
                break;
            }
        }
        if (!fn) fn = speaking("Hello from the fake.");
        return fn(r);
    }

    void gone(std::size_t i) {
        std::lock_guard lk(m);
        exchanges[i].client_gone = true;
        cv.notify_all();
    }

    void done(std::size_t i) {
        std::lock_guard lk(m);
        exchanges[i].finished = true;
        cv.notify_all();
    }

    // The bytes must live until the write ends, which a temporary inside the co_await expression
    // does. An error becomes false instead of an exception, so a client that leaves is an ordinary
    // result.
    asio::awaitable<bool> write(tcp::socket& s, std::string_view bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // Writes the reply; false when the connection must not be used again.
    asio::awaitable<bool> answer(tcp::socket& s, std::size_t i, Reply reply) {
        auto ex = co_await asio::this_coro::executor;
        if (reply.delay.count() > 0) {
            asio::steady_timer t(ex, reply.delay);
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
        head += std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
        head += "\r\n";
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";

        if (reply.close_delimited) {
            head += "\r\n";
            std::vector<std::string> pieces = reply.streamed ? reply.chunks : std::vector<std::string>{reply.body};
            pieces.insert(pieces.begin(), std::move(head));
            for (std::size_t n = 0; n < pieces.size(); ++n) {
                if (n > 0 && reply.chunk_delay.count() > 0) {
                    asio::steady_timer t(ex, reply.chunk_delay);
                    boost::system::error_code ec;
                    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                if (!co_await write(s, pieces[n])) {
                    gone(i);
                    co_return false;
                }
                if (n > 0) exchanges[i].bytes += pieces[n].size();
            }
            done(i);
            boost::system::error_code ignored;
            s.shutdown(tcp::socket::shutdown_both, ignored);
            s.close(ignored);
            co_return false;
        }
        if (!reply.streamed) {
            head += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            std::string_view body = reply.body;
            // A cut whole body stops half-way through.
            if (reply.end != Reply::End::complete) body = body.substr(0, body.size() / 2);
            if (!co_await write(s, head + std::string(body))) {
                gone(i);
                co_return false;
            }
            exchanges[i].bytes += body.size();
            if (reply.end == Reply::End::complete) {
                done(i);
                co_return true;
            }
        } else {
            head += "transfer-encoding: chunked\r\n\r\n";
            if (!co_await write(s, head)) {
                gone(i);
                co_return false;
            }
            for (std::size_t n = 0; n < reply.chunks.size() && n < reply.end_after; ++n) {
                if (reply.chunk_delay.count() > 0) {
                    asio::steady_timer t(ex, reply.chunk_delay);
                    boost::system::error_code ec;
                    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                const auto& c = reply.chunks[n];
                if (c.empty()) continue;  // an empty chunk would end the body
                char size[32];
                auto [end, err] = std::to_chars(size, size + sizeof size, c.size(), 16);
                (void)err;
                std::string framed(size, end);
                framed += "\r\n";
                framed += c;
                framed += "\r\n";
                if (!co_await write(s, framed)) {
                    gone(i);
                    co_return false;
                }
                exchanges[i].bytes += c.size();
            }
            if (reply.end == Reply::End::complete) {
                if (!co_await write(s, "0\r\n\r\n")) {
                    gone(i);
                    co_return false;
                }
                done(i);
                co_return true;
            }
        }
        if (reply.end == Reply::End::stall) {
            bool is_released;
            {
                std::lock_guard lk(m);
                is_released = released;
            }
            if (!is_released) {
                stalled.push_back(&s);
                auto it = std::prev(stalled.end());
                char byte;
                for (;;) {
                    boost::system::error_code ec;
                    co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
                    if (!ec) continue;
                    if (ec != asio::error::operation_aborted) gone(i);
                    break;
                }
                stalled.erase(it);
            }
        }
        boost::system::error_code ignored;
        if (reply.end == Reply::End::reset) {
            s.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            s.shutdown(tcp::socket::shutdown_both, ignored);
        }
        s.close(ignored);
        co_return false;
    }

    // Handles one connection, request after request, until a read fails or answer returns false.
    // The socket is taken by value, so the coroutine frame owns it and closes it at the end.
    asio::awaitable<void> serve(tcp::socket s) {
        // Lives outside the loop because one read may already take in the start of the next
        // request.
        boost::beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> p;
            p.body_limit(boost::none);
            p.header_limit(1 << 20);
            boost::system::error_code ec;
            co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const auto& req = p.get();
            Recorded r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            // "/v1/models?limit=5" gives "/v1/models"; without a "?" find returns npos and the
            // whole target is kept.
            r.path = r.target.substr(0, r.target.find('?'));
            for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = req.body();
            r.key = key_of(r);
            boost::system::error_code pec;
            r.peer_port = s.remote_endpoint(pec).port();
            std::size_t i;
            {
                std::lock_guard lk(m);
                // Both containers grow under one lock, so i means the same request in each.
                // Recording comes before choose, so wait_requests does not have to wait for a
                // delayed reply.
                i = records.size();
                records.push_back(r);
                exchanges.emplace_back();
                cv.notify_all();
            }
            Reply reply = choose(r);
            if (!co_await answer(s, i, std::move(reply))) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            // Keeps the kernel from holding back small chunks to merge them, which would blur the
            // timing set by pace.
            s.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(ioc, serve(std::move(s)), asio::detached);
        }
    }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(tcp::acceptor::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen(1024);
    im.port = im.acceptor.local_endpoint().port();
    // The loop is queued before run starts, because run returns at once when it has no work. The
    // socket already listens, so clients can connect as soon as the constructor returns.
    asio::co_spawn(im.ioc, im.accept_loop(), asio::detached);
    im.thread = std::thread([&im] { im.ioc.run(); });
}

FakeProvider::~FakeProvider() {
    // stop makes run return after the current handler, leaving pending replies unfinished. The
    // join must come before impl_ is destroyed, because the thread uses it.
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeProvider::url(std::string_view path) const { return base_url() + std::string(path); }

FakeProvider& FakeProvider::on_key(std::string key, Reply reply, std::size_t times) {
    return on_key(std::move(key), fixed(std::move(reply)), times);
}

FakeProvider& FakeProvider::on_key(std::string key, Responder fn, std::size_t times) {
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back(Rule{std::nullopt, std::move(key), std::move(fn), times});
    return *this;
}

FakeProvider& FakeProvider::on_path(std::string path, Reply reply, std::size_t times) {
    return on_path(std::move(path), fixed(std::move(reply)), times);
}

FakeProvider& FakeProvider::on_path(std::string path, Responder fn, std::size_t times) {
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back(Rule{std::move(path), std::nullopt, std::move(fn), times});
    return *this;
}

FakeProvider& FakeProvider::on(std::string path, std::string key, Reply reply, std::size_t times) {
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back(Rule{std::move(path), std::move(key), fixed(std::move(reply)), times});
    return *this;
}

FakeProvider& FakeProvider::on_any(Reply reply, std::size_t times) { return on_any(fixed(std::move(reply)), times); }

FakeProvider& FakeProvider::on_any(Responder fn, std::size_t times) {
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back(Rule{std::nullopt, std::nullopt, std::move(fn), times});
    return *this;
}

Responder FakeProvider::speaking(std::string text) {
    return [text = std::move(text)](const Recorded& r) -> Reply {
        auto body = r.json();
        std::string model = "fake-model";
        if (auto m = json::str(body, "model")) model = std::string(*m);
        const bool stream = r.wants_stream();
        // Matching the end of the path lets a base URL carry a prefix: "/v1/messages" and
        // "/x/v1/messages" are treated alike.
        auto ends = [&](std::string_view s) { return r.path.ends_with(s); };
        if (ends("/messages")) {
            return stream ? Reply::sse(wire::anthropic_events(model, text))
                          : Reply::json(200, wire::anthropic_message(model, text));
        }
        if (ends("/chat/completions")) {
            return stream ? Reply::sse(wire::chat_chunks(model, text))
                          : Reply::json(200, wire::chat_completion(model, text));
        }
        if (ends("/responses")) {
            return stream ? Reply::sse(wire::responses_events(model, text))
                          : Reply::json(200, wire::responses_object(model, text));
        }
        if (ends("/models")) return Reply::json(200, wire::model_list({"fake-large", "fake-small"}));
        return Reply::error(404, "No such path.");
    };
}

std::vector<Recorded> FakeProvider::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->records;
}

std::size_t FakeProvider::request_count() const {
    std::lock_guard lk(impl_->m);
    return impl_->records.size();
}

std::vector<std::string> FakeProvider::keys_seen() const {
    std::lock_guard lk(impl_->m);
    std::vector<std::string> out;
    for (const auto& r : impl_->records) out.push_back(r.key);
    return out;
}

bool FakeProvider::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    // The count runs from construction, as records are not cleared, so waiting for one more
    // request means passing the old count plus one. A timeout gives false.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->records.size() >= n; });
}

std::uint64_t FakeProvider::bytes_sent(std::size_t i) const {
    std::lock_guard lk(impl_->m);
    return i < impl_->exchanges.size() ? impl_->exchanges[i].bytes.load() : 0;
}

bool FakeProvider::wait_client_gone(std::size_t i, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    // i may name a request that has not arrived yet; the bounds check keeps the wait going until
    // it does.
    return impl_->cv.wait_for(lk, timeout,
                              [&] { return i < impl_->exchanges.size() && impl_->exchanges[i].client_gone; });
}

bool FakeProvider::finished(std::size_t i) const {
    std::lock_guard lk(impl_->m);
    return i < impl_->exchanges.size() && impl_->exchanges[i].finished;
}

void FakeProvider::release() {
    {
        std::lock_guard lk(impl_->m);
        // The flag is not set back, so later stalls close without waiting too.
        impl_->released = true;
    }
    auto* im = impl_.get();
    // The list and the sockets belong to the io thread, so the cancel is posted there. cancel
    // queues the read handlers instead of running them, so the list does not change during this
    // loop.
    asio::post(im->ioc, [im] {
        for (auto* s : im->stalled) {
            boost::system::error_code ec;
            s->cancel(ec);
        }
    });
}

std::uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket is closed
    // without ever listening, so a connect is refused as long as nothing else has taken the port.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace korv_test
