// The streaming relays: provider replies to Claude clients as event streams,
// and any provider reply as Anthropic events for the other consumers.

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korv/gateway/relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "korv/base/text.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv/outgoing/upstream.hpp"
#include "relay_task.hpp"

namespace korv::server {
namespace asio = boost::asio;
using detail::cant_read;
using detail::kClaudeGone;
using detail::Task;
using detail::was_cancelled;

namespace {

// A count: the value at the pointer when it is a non-negative integer.
void take_count(const json::value& v, std::string_view ptr, std::uint64_t& into) {
    // The target keeps its old value when the pointer finds no count, so an event without usage
    // does not wipe a number from an earlier one. A later count replaces the earlier one; the two
    // are never added.
    if (auto n = json::count(json::pointer(v, ptr))) into = *n;
}

std::string stopped_mid_reply(std::string_view provider, std::string_view why) {
    std::string m(provider);
    m += " stopped mid-reply: ";
    m += why;
    return m;
}

std::string stopped_mid_reply(std::string_view provider, const HttpError& error) {
    return stopped_mid_reply(provider, upstream::short_error(error));
}

// Why a stream whose body ended without a read error still failed: it
// stopped short of its closing event. A reply without a length ends where
// the provider closes its connection, early or not.
constexpr std::string_view kEndedEarly = "the reply ended before it was complete";

// How far a provider's stream got. One that ends with nothing readable (a
// page of HTML, an empty body) or before its closing event is a failure,
// never a finished answer.
struct StreamProgress {
    bool readable = false;  // a data payload was JSON or "[DONE]"
    bool closed = false;    // the closing event came, or the provider's error

    void saw(std::string_view payload, bool is_json) {
        if (!readable) readable = is_json || payload == "[DONE]";
    }
    // The failure text at the end of the reply; nothing when it was whole.
    std::optional<std::string> failure(std::string_view provider) const {
        if (!readable) return cant_read(provider);
        if (!closed) return stopped_mid_reply(provider, kEndedEarly);
        return std::nullopt;
    }
};

// Looks only for the key, so an error of any shape counts; a JSON array or plain value has no keys
// and is never taken for an error.
bool is_object_with_error(const json::value& v) {
    const auto* o = v.if_object();
    return o && o->contains("error");
}

// A passed-through stream with the credential masked inside its error
// events and every other byte as it came. While there is a key to mask, an
// unfinished last line waits for its end (as a rule the next read): a key
// cut between reads is then seen whole, and so is the event it stands in.
class ErrorEventMask {
public:
    explicit ErrorEventMask(const KeyMask& mask) : mask_(mask) {}

    // What of these bytes goes to the client now.
    std::string feed(std::string chunk) {
        if (mask_.empty()) return chunk;
        std::string text = held_.empty() ? std::move(chunk) : std::move(held_) + chunk;
        held_.clear();
        const std::size_t end = text.rfind('\n') + 1;  // 0 when no line ends here
        if (end == 0) {
            // A long line arriving in many reads is moved, never copied again.
            held_ = std::move(text);
            return {};
        }
        bool masked = false;
        std::string out;
        for (std::size_t at = 0; at < end;) {
            const std::size_t next = text.find('\n', at) + 1;
            if (masks(std::string_view(text.data() + at, next - at - 1))) {
                if (!masked) out.assign(text, 0, at);
                masked = true;
                out += mask_(text.substr(at, next - at));
            } else if (masked) {
                out.append(text, at, next - at);
            }
            at = next;
        }
        held_.assign(text, end);
        if (masked) return out;
        text.resize(end);
        return text;
    }

    // The unfinished line held when the stream ends.
    std::string rest() {
        if (held_.empty()) return {};
        std::string line = std::exchange(held_, {});
        return masks(line) ? mask_(std::move(line)) : line;
    }

private:
    // Reads one line (without its line feed): whether the key in it is masked.
    bool masks(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            error_event_ = false;
        } else if (line.starts_with("event:")) {
            error_event_ = field_value(line.substr(6)) == "error";
        } else if (line.find(mask_.key()) != std::string_view::npos) {
            return error_event_ || is_error_data(line);
        }
        return false;
    }

    static std::string_view field_value(std::string_view v) {
        if (v.starts_with(' ')) v.remove_prefix(1);
        return v;
    }
    static bool is_error_data(std::string_view line) {
        if (!line.starts_with("data:")) return false;
        auto v = json::parse(field_value(line.substr(5)));
        return v.ok() && json::str(*v, "type") == "error";
    }

    const KeyMask& mask_;
    std::string held_;
    bool error_event_ = false;  // the event being read is named "error"
};

// B: the relay behind stream_response.
asio::awaitable<void> relay_stream(std::shared_ptr<Shared> shared, Call call, HttpResponse reply,
                                   Kind kind, Sender<std::string> tx) {
    translate::SseLines lines;
    std::vector<std::string> payloads;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::optional<std::string> note;
    translate::StreamState state;
    state.model = call.requested_model;
    const bool passthrough = kind == Kind::anthropic;
    ErrorEventMask masked(call.key_mask);
    StreamProgress progress;
    bool ended = false;         // the provider's reply came to its end
    std::string last = "\n\n";  // the last bytes passed through, four at most
    auto remember = [&last](std::string_view sent) {
        last.append(sent);
        if (last.size() > 4) last.erase(0, last.size() - 4);
    };
    // A failure's frame, after a blank line that ends whatever event the
    // client has open.
    auto failure_frame = [&last](std::string_view message) {
        const bool open = !last.ends_with("\n\n") && !last.ends_with("\r\n\r\n");
        return std::string(open ? "\n\n" : "") + error_frame(message);
    };

    for (;;) {
        auto piece = co_await reply.next();
        if (!piece.ok()) {
            bool gone = piece.error().kind == HttpError::Kind::cancelled;
            if (gone) gone = co_await was_cancelled();
            if (gone) {
                note = std::string(kClaudeGone);
                break;
            }
            std::string message = stopped_mid_reply(call.provider_name(), piece.error());
            state.finished = true;
            std::string frame = masked.rest();
            remember(frame);
            frame += failure_frame(message);
            co_await tx.send(std::move(frame));
            note = std::move(message);
            break;
        }
        if (!*piece) {  // the end of the provider's reply
            ended = true;
            if (std::string rest = masked.rest(); !rest.empty()) {
                remember(rest);
                if (!co_await tx.send(std::move(rest))) note = std::string(kClaudeGone);
            }
            break;
        }
        std::string chunk = std::move(**piece);
        payloads.clear();
        lines.feed(chunk, payloads);
        if (lines.overflowed()) {
            // A line too long to read: the stream fails rather than end as
            // if complete. The blank line ends whatever line the client has
            // open.
            std::string message = cant_read(call.provider_name());
            state.finished = true;
            co_await tx.send("\n\n" + error_frame(message));
            note = std::move(message);
            break;
        }
        if (passthrough) {
            for (const std::string& p : payloads) {
                auto v = json::parse(p);
                progress.saw(p, v.ok());
                if (!v.ok()) continue;
                take_count(*v, "/message/usage/input_tokens", input);
                take_count(*v, "/usage/output_tokens", output);
                const auto type = json::str(*v, "type");
                if (type == "message_stop") progress.closed = true;
                if (type == "error") {
                    progress.closed = true;
                    auto m = json::str(json::pointer(*v, "/error/message"));
                    note = m ? std::optional<std::string>(call.key_mask(std::string(*m))) : std::nullopt;
                }
            }
            // Forwarded as received, with its boundaries.
            chunk = masked.feed(std::move(chunk));
            if (chunk.empty()) continue;
            remember(chunk);
            bool sent = co_await tx.send(std::move(chunk));
            if (!sent) {
                note = std::string(kClaudeGone);
                break;
            }
            continue;
        }
        std::string out;
        for (const std::string& p : payloads) {
            if (p == "[DONE]") {
                progress.saw(p, false);
                progress.closed = true;
                out += state.finish();
                continue;
            }
            auto v = json::parse(p);
            progress.saw(p, v.ok());
            if (!v.ok()) continue;
            if (is_object_with_error(*v)) {
                std::string message = call.key_mask(translate::upstream_error_message(call.key_mask(p)));
                state.finished = true;
                out += error_frame(message);
                note = std::move(message);
                continue;
            }
            state.push(*v, out);
            if (state.finish_reason) progress.closed = true;
        }
        if (out.empty()) continue;
        bool sent = co_await tx.send(std::move(out));
        if (!sent) {
            note = std::string(kClaudeGone);
            break;
        }
    }

    // A provider error already ended the stream; a reply that merely
    // stopped is failed here, in place of its closing events.
    if (ended && !note && !state.finished) {
        if (auto failure = progress.failure(call.provider_name())) {
            state.finished = true;
            co_await tx.send(failure_frame(*failure));
            note = std::move(failure);
        }
    }
    if (!passthrough) {
        if (!note) {
            std::string tail = state.finish();
            if (!tail.empty()) co_await tx.send(std::move(tail));
        }
        input = state.input_tokens;
        output = state.output_tokens;
    }
    shared->record(call.entry(200, input, output, std::move(note)));
    // The reply and the sender go with the frame: the transfer ends and the
    // client's answer closes.
}

// C: the producer behind anthropic_events.
asio::awaitable<void> produce_events(Kind kind, HttpResponse reply, std::string model,
                                     std::string provider, KeyMask mask, std::size_t limit,
                                     Sender<EventItem> tx) {
    if (kind != Kind::responses && is_json_content_type(reply)) {
        auto body = co_await reply.read_all(upstream::reply_limit);
        auto parsed = json::parse(body.ok() ? std::string_view(*body) : std::string_view());
        if (!parsed.ok()) {
            std::string text = cant_read(provider);
            co_await tx.send(std::move(text));
            co_return;
        }
        json::value message =
            kind == Kind::open_ai ? translate::response_from_openai(*parsed, model) : std::move(*parsed);
        responses::Events all = responses::message_to_events(message);
        for (json::value& e : all)
            if (!co_await tx.send(std::move(e))) co_return;
        co_return;
    }

    translate::SseLines lines;
    std::vector<std::string> payloads;
    // A Chat Completions reply is translated into event values handed on as
    // they are, never written as frames and read back.
    std::vector<json::value> translated;
    translate::StreamState state;
    state.model = model;
    responses::FromResponses from(model);
    std::size_t received = 0;
    StreamProgress progress;

    // Sends the translated events; false when the consumer left.
    auto send_translated = [&]() -> asio::awaitable<bool> {
        for (json::value& e : translated) {
            if (!co_await tx.send(std::move(e))) co_return false;
        }
        co_return true;
    };

    for (;;) {
        auto piece = co_await reply.next();
        if (!piece.ok()) {
            bool gone = piece.error().kind == HttpError::Kind::cancelled;
            if (gone) gone = co_await was_cancelled();
            if (!gone) {
                std::string text = stopped_mid_reply(provider, piece.error());
                co_await tx.send(std::move(text));
            }
            co_return;
        }
        if (!*piece) break;
        received += (*piece)->size();
        payloads.clear();
        lines.feed(**piece, payloads);
        if (lines.overflowed() || received > limit) {
            std::string text = cant_read(provider);
            co_await tx.send(std::move(text));
            co_return;
        }
        for (const std::string& p : payloads) {
            switch (kind) {
            case Kind::anthropic: {
                auto v = json::parse(p);
                progress.saw(p, v.ok());
                if (!v.ok()) break;
                if (json::str(*v, "type") == "message_stop") progress.closed = true;
                if (json::str(*v, "type") == "error") {
                    auto m = json::str(json::pointer(*v, "/error/message"));
                    std::string text = mask(std::string(m.value_or("The provider sent an error.")));
                    co_await tx.send(std::move(text));
                    co_return;
                }
                if (!co_await tx.send(std::move(*v))) co_return;
                break;
            }
            case Kind::open_ai: {
                translated.clear();
                if (p == "[DONE]") {
                    progress.saw(p, false);
                    progress.closed = true;
                    state.finish(translated);
                } else {
                    auto v = json::parse(p);
                    progress.saw(p, v.ok());
                    if (!v.ok()) break;
                    if (is_object_with_error(*v)) {
                        std::string message = mask(translate::upstream_error_message(mask(p)));
                        co_await tx.send(std::move(message));
                        co_return;
                    }
                    state.push(*v, translated);
                    if (state.finish_reason) progress.closed = true;
                }
                bool sent = co_await send_translated();
                if (!sent) co_return;
                break;
            }
            case Kind::responses: {
                auto v = json::parse(p);
                progress.saw(p, v.ok());
                if (!v.ok()) break;
                auto got = from.push(*v);
                if (!got.ok()) {
                    std::string m = provider;
                    m += ": ";
                    m += got.error();
                    co_await tx.send(mask(std::move(m)));
                    co_return;
                }
                if (from.finished) progress.closed = true;
                for (json::value& e : *got)
                    if (!co_await tx.send(std::move(e))) co_return;
                break;
            }
            }
        }
    }
    // Nothing in the reply was an event (a page of HTML, say), or it
    // stopped before its end: a failure, not an answer.
    if (auto failure = progress.failure(provider)) {
        co_await tx.send(std::move(*failure));
        co_return;
    }
    if (kind == Kind::open_ai) {
        translated.clear();
        state.finish(translated);
        co_await send_translated();
    } else if (kind == Kind::responses) {
        responses::Events closing = from.finish();
        for (json::value& e : closing)
            if (!co_await tx.send(std::move(e))) co_return;
    }
}

// D: the relay behind events_as_messages_stream.
asio::awaitable<void> relay_events(std::shared_ptr<Shared> shared, Call call, EventReceiver events,
                                   Sender<std::string> tx) {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::optional<std::string> note;
    for (;;) {
        auto item = co_await events.receive();
        // No item means either that the producer is done or that this wait was cancelled; only the
        // second is recorded as the client leaving.
        if (!item) {
            if (co_await was_cancelled()) note = std::string(kClaudeGone);
            break;
        }
        std::string chunk;
        if (auto* event = std::get_if<json::value>(&*item)) {
            take_count(*event, "/message/usage/input_tokens", input);
            take_count(*event, "/usage/output_tokens", output);
            // Converted replies may give the input count only at the end, under the top-level
            // usage. Zero is ignored so that it cannot erase a known count: 0 followed by 120
            // gives 120, and 120 followed by 0 stays 120.
            if (auto n = json::count(json::pointer(*event, "/usage/input_tokens")); n && *n > 0) input = *n;
            chunk = responses::to_sse({event, 1});
        } else {
            note = std::get<std::string>(*item);
            chunk = error_frame(*note);
        }
        if (!co_await tx.send(std::move(chunk))) {
            // Overwrites a provider failure noted just above if its frame could not be delivered.
            note = std::string(kClaudeGone);
            break;
        }
        // Only a failure item sets the note by this point, so the loop stops once its frame is
        // out.
        if (note) break;
    }
    shared->record(call.entry(200, input, output, std::move(note)));
}

// The coroutine owns its receiver handle, not the lambda that started it.
asio::awaitable<std::optional<std::string>> next_chunk(std::shared_ptr<ChunkReceiver> rx) {
    std::optional<std::string> chunk = co_await rx->receive();
    co_return chunk;
}

}  // namespace

std::string error_frame(std::string_view message) {
    return translate::sse_frame("error", translate::error_body("api_error", message));
}

bool is_json_content_type(const HttpResponse& reply) {
    // Parameters after the type do not matter: "application/json; charset=utf-8" matches. A
    // missing or malformed header counts as not JSON, which sends the reply down the event-stream
    // path.
    auto type = reply.headers().get("content-type");
    if (!type || !valid_header_value(*type)) return false;
    return type->find("application/json") != std::string_view::npos;
}

bool holds_no_stream(const HttpResponse& reply) {
    if (auto length = reply.headers().get("content-length"); length && text::trim(*length) == "0") return true;
    auto type = reply.headers().get("content-type");
    if (!type) return false;
    std::string_view media = type->substr(0, type->find(';'));
    return text::ascii_iequals(text::trim(media), "text/html");
}

StreamingResponse sse_body(ChunkReceiver chunks) {
    StreamingResponse r;
    r.status = 200;
    r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    // The body source must be copyable; the one receiver is shared by its
    // copies and goes (ending the relay's sends) with the last of them.
    auto rx = std::make_shared<ChunkReceiver>(std::move(chunks));
    r.next = [rx] { return next_chunk(rx); };
    return r;
}

StreamingResponse stream_response(asio::any_io_executor ex, std::shared_ptr<Shared> shared, Call call,
                                  HttpResponse reply, Kind kind) {
    auto [tx, rx] = make_channel<std::string>(chunk_channel_capacity);
    Task task(ex);
    // Has to come before the spawn, which moves the sender into the coroutine. The Task object
    // ends with this function, but its callbacks hold their own copies of the strand and the
    // signal.
    task.cancel_when_gone(tx);
    task.spawn(relay_stream(std::move(shared), std::move(call), std::move(reply), kind, std::move(tx)));
    return sse_body(std::move(rx));
}

EventReceiver anthropic_events(asio::any_io_executor ex, Kind kind, HttpResponse reply, std::string model,
                               std::string provider_name, KeyMask mask, std::size_t limit) {
    auto [tx, rx] = make_channel<EventItem>(event_channel_capacity);
    Task task(ex);
    task.cancel_when_gone(tx);
    task.spawn(produce_events(kind, std::move(reply), std::move(model), std::move(provider_name), std::move(mask),
                              limit, std::move(tx)));
    return std::move(rx);
}

StreamingResponse events_as_messages_stream(asio::any_io_executor ex, std::shared_ptr<Shared> shared,
                                            Call call, EventReceiver events) {
    auto [tx, rx] = make_channel<std::string>(chunk_channel_capacity);
    Task task(ex);
    task.cancel_when_gone(tx);
    // The relay owns the event receiver. When the client leaves, this task is cancelled and its
    // frame drops that receiver, which in turn cancels the producer if the events come from
    // anthropic_events.
    task.spawn(relay_events(std::move(shared), std::move(call), std::move(events), std::move(tx)));
    return sse_body(std::move(rx));
}

}  // namespace korv::server
