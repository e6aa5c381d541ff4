// The two endpoints that reach a provider: POST "/v1/messages" for Claude
// clients and POST "/v1/responses" for Codex.

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include <tuple>
#include <vector>

#include "korv/base/json_rewrite.hpp"
#include "korv/gateway/relay.hpp"
#include "korv/convert/responses.hpp"
#include "korv/config/route.hpp"
#include "korv/convert/translate.hpp"
#include "korv/gateway/dispatch.hpp"
#include "korv/outgoing/upstream.hpp"
#include "relay_task.hpp"

namespace korv::server {
namespace asio = boost::asio;
using detail::cant_read;
using detail::kClaudeGone;

namespace {

constexpr std::string_view kWrongToken = "Korvane: wrong or missing gateway token.";
constexpr std::string_view kNotJson = "Korvane: the request body isn't JSON.";
constexpr std::string_view kCodexGone = "Codex closed the connection.";

std::uint64_t count_at(const json::value& v, std::string_view ptr) {
    return json::count(json::pointer(v, ptr)).value_or(0);
}

// The status an entry keeps: the provider's own (a success status).
std::uint16_t status_of(const HttpResponse& reply) { return static_cast<std::uint16_t>(reply.status()); }

// A whole reply abandoned because the client left: recorded, never sent.
asio::awaitable<bool> client_left(Shared& shared, const Call& call, std::uint16_t status,
                                  std::string_view note = kClaudeGone) {
    bool gone = co_await detail::was_cancelled();
    if (gone) shared.record(call.entry(status, 0, 0, std::string(note)));
    co_return gone;
}

// Records the failure and answers it as an "api_error".
Response fail_502(Shared& shared, const Call& call, std::string message) {
    Response r = error_response(502, message);
    shared.record(call.entry(502, 0, 0, std::move(message)));
    return r;
}

// A whole reply whose body broke off mid-read. Passed on, it would reach the
// client as a truncated body labelled as success; it is answered like an
// unreadable reply.
asio::awaitable<Reply> broke_off(Shared& shared, const Call& call, std::uint16_t status) {
    bool gone = co_await client_left(shared, call, status);
    if (gone) co_return error_response(502, kClaudeGone);
    co_return fail_502(shared, call, cant_read(call.provider_name()));
}

// What the token check and the JSON reader give a handler.
struct Parsed {
    json::value body;
    std::string model;
    bool stream = false;
};

// The client's model name and stream flag, as sent: "stream" counts only as
// the JSON value true.
Parsed read_request(json::value body) {
    std::string model(json::str(body, "model").value_or(""));
    const json::value* s = json::get(body, "stream");
    const bool stream = s && s->is_bool() && s->get_bool();
    // Constructed from the tree, not assigned: assigning a tree into a value
    // kept elsewhere would copy it whole.
    return Parsed{std::move(body), std::move(model), stream};
}

// The "model" of a request whose text opens with it as a plain string (as
// clients write it); nothing otherwise. Only a hint: nothing is answered
// from it.
std::optional<std::string_view> leading_model(std::string_view t) {
    std::size_t i = 0;
    auto ws = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    };
    auto take = [&](std::string_view s) {
        ws();
        if (t.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    };
    if (!take("{") || !take("\"model\"") || !take(":") || !take("\"")) return std::nullopt;
    const std::size_t end = t.find_first_of("\"\\", i);
    if (end == std::string_view::npos || t[end] != '"') return std::nullopt;
    return t.substr(i, end - i);
}

// Whether the request goes on as it came (an Anthropic-format provider that
// may see thinking): then one pass over its text is all it needs. Converted
// requests are read into a tree at once, as before.
bool passes_through(const Shared& shared, std::string_view body) {
    const auto model = leading_model(body);
    if (!model) return true;
    auto config = shared.config();
    const Route* route = route::resolve(*config, *model);
    const Provider* provider = route ? config->provider(route->provider) : nullptr;
    if (!provider) return true;
    return provider->kind == Kind::anthropic && upstream_target(*route, *provider).thinking;
}

// The client's model name from a compact request: "" unless a string.
std::string read_model(const json::Compacted& body) {
    const json::TopMember* m = body.find("model");
    return m ? json::string_of(body.at(m->value)).value_or("") : std::string();
}

// The counts at "/usage/input_tokens" and "/usage/output_tokens" of a
// compact document (0 where absent), as count_at reads them from its tree.
std::pair<std::uint64_t, std::uint64_t> usage_of(const json::Compacted& doc) {
    const json::TopMember* usage = doc.find("usage");
    if (!usage) return {0, 0};
    json::Compacted inner;
    if (json::rewrite_compact(doc.at(usage->value), inner) != json::Rewrite::done || !inner.object) return {0, 0};
    auto count = [&](std::string_view key) {
        const json::TopMember* m = inner.find(key);
        return m ? json::count_of(inner.at(m->value)).value_or(0) : 0;
    };
    return {count("input_tokens"), count("output_tokens")};
}

// Whole reply of an Anthropic-format provider: its bytes unchanged.
asio::awaitable<Reply> whole_anthropic(Shared& shared, Call call, HttpResponse reply) {
    const std::uint16_t status = status_of(reply);
    auto body = co_await reply.read_all(upstream::reply_limit);
    if (!body.ok()) co_return co_await broke_off(shared, call, status);
    // Only two counts are read: a tree is built only for a reply the
    // one-pass reader leaves to the full one.
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    json::Compacted doc;
    const json::Rewrite read = json::rewrite_compact(*body, doc);
    if (read == json::Rewrite::invalid) co_return fail_502(shared, call, cant_read(call.provider_name()));
    if (read == json::Rewrite::done) {
        std::tie(input, output) = usage_of(doc);
    } else {
        auto v = json::parse(*body);
        if (!v.ok()) co_return fail_502(shared, call, cant_read(call.provider_name()));
        input = count_at(*v, "/usage/input_tokens");
        output = count_at(*v, "/usage/output_tokens");
    }
    shared.record(call.entry(status, input, output, std::nullopt));
    Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(*body);
    co_return r;
}

// Whole reply of a Chat Completions provider, converted.
asio::awaitable<Reply> whole_openai(Shared& shared, Call call, HttpResponse reply) {
    const std::uint16_t status = status_of(reply);
    auto body = co_await reply.read_all(upstream::reply_limit);
    if (!body.ok()) co_return co_await broke_off(shared, call, status);
    auto parsed = json::parse(*body);
    if (!parsed.ok()) co_return fail_502(shared, call, cant_read(call.provider_name()));
    json::value message = translate::response_from_openai(*parsed, call.requested_model);
    shared.record(call.entry(status, count_at(message, "/usage/input_tokens"),
                             count_at(message, "/usage/output_tokens"), std::nullopt));
    co_return json_response(200, message);
}

// Whole reply of a Responses provider: its events folded into one message.
asio::awaitable<Reply> whole_responses(Shared& shared, Call call, HttpResponse reply) {
    const std::uint16_t status = status_of(reply);
    auto ex = co_await asio::this_coro::executor;
    EventReceiver rx = anthropic_events(ex, Kind::responses, std::move(reply), call.requested_model,
                                        call.provider_name(), call.key_mask, upstream::reply_limit);
    std::vector<json::value> events;
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) {
            bool gone = co_await client_left(shared, call, status);
            if (gone) co_return error_response(502, kClaudeGone);
            break;
        }
        if (auto* text = std::get_if<std::string>(&*item)) co_return fail_502(shared, call, std::move(*text));
        events.push_back(std::move(std::get<json::value>(*item)));
    }
    json::value message = responses::collect_message(events, call.requested_model);
    shared.record(call.entry(status, count_at(message, "/usage/input_tokens"),
                             count_at(message, "/usage/output_tokens"), std::nullopt));
    co_return json_response(200, message);
}

// The Codex stream: Anthropic events in, Responses events out.
asio::awaitable<void> codex_stream(std::shared_ptr<Shared> shared, Call call, responses::ToResponses conv,
                                   EventReceiver events, Sender<std::string> tx) {
    std::optional<std::string> note;
    bool gone = false;
    for (;;) {
        auto item = co_await events.receive();
        if (!item) {
            gone = co_await detail::was_cancelled();
            break;
        }
        std::string text;
        if (auto* event = std::get_if<json::value>(&*item)) {
            text = conv.push(*event);
            if (!conv.finished && conv.kept > shared->answer_limit()) {
                // The closing events repeat the whole answer, so it is kept
                // while the stream runs; one without end would take all
                // memory. Past a whole reply's limit it fails like one.
                note = cant_read(call.provider_name());
                text += conv.failed(*note);
            }
        } else {
            note = std::get<std::string>(*item);
            text = conv.failed(*note);
        }
        if (!text.empty()) {
            bool sent = co_await tx.send(std::move(text));
            if (!sent) {
                gone = true;
                break;
            }
        }
        // Done at message_stop or a failure, without waiting for the
        // provider's connection to close.
        if (conv.finished) break;
    }
    // Dropping the events ends the provider's transfer: at once, before any
    // closing frames are made.
    events = EventReceiver();
    if (gone) {
        // The closing frames repeat the whole answer; nobody is left to read
        // them, so they are never made.
        note = std::string(kCodexGone);
    } else {
        std::string tail = conv.finish();
        if (!tail.empty()) co_await tx.send(std::move(tail));
    }
    shared->record(call.entry(200, conv.input_tokens, conv.output_tokens, std::move(note)));
}

}  // namespace

asio::awaitable<Reply> messages(std::shared_ptr<Shared> shared, Request request) {
    if (!authorized(request.headers, shared->config()->token)) co_return error_response(401, kWrongToken);
    // A passthrough: one pass checks the body and gives it compact (most
    // bodies already are, and are kept as they came) with its top-level
    // members at hand, and only those are edited. A converted request, or
    // what that pass leaves, is read as a tree.
    json::Compacted compact;
    // Declared before any tree kept in it, so it outlives them all.
    std::optional<json::BlockStorage> block;
    const json::Rewrite read = passes_through(*shared, request.body)
                                   ? json::rewrite_compact_taking(request.body, compact)
                                   : json::Rewrite::not_handled;
    if (read == json::Rewrite::invalid) co_return error_response(400, kNotJson);
    std::string model;
    bool stream = false;
    std::optional<DispatchResult> sent_result;
    if (read == json::Rewrite::done) {
        model = read_model(compact);
        const json::TopMember* s = compact.find("stream");
        stream = s && compact.at(s->value) == "true";
        auto sent = dispatch(model, std::move(compact), shared, request.headers, stream);
        sent_result = co_await std::move(sent);
    } else {
        // The tree is read, converted and dropped within this request: it
        // and what is built from it live in one block storage, handed from
        // one to the other without copies and let go of at once.
        json::ParseOptions options;
        options.storage = block.emplace(request.body.size()).storage();
        auto body = json::parse(request.body, options);
        if (!body.ok()) co_return error_response(400, kNotJson);
        Parsed req = read_request(std::move(*body));
        model = std::move(req.model);
        stream = req.stream;
        auto sent = dispatch(model, std::move(req.body), shared, request.headers, stream);
        sent_result = co_await std::move(sent);
    }
    DispatchResult& result = *sent_result;
    if (auto* answer = std::get_if<Response>(&result)) co_return std::move(*answer);
    auto& d = std::get<Dispatched>(result);
    auto ex = co_await asio::this_coro::executor;

    if (stream) {
        // Decided before the stream's head goes out: the client gets the
        // answer of a reply that can't be read, not an event stream.
        if (holds_no_stream(d.reply)) co_return fail_502(*shared, d.call, cant_read(d.call.provider_name()));
        if (d.kind == Kind::responses) {
            EventReceiver events = anthropic_events(ex, Kind::responses, std::move(d.reply),
                                                    d.call.requested_model, d.call.provider_name(),
                                                    d.call.key_mask);
            co_return events_as_messages_stream(ex, std::move(shared), std::move(d.call), std::move(events));
        }
        co_return stream_response(ex, std::move(shared), std::move(d.call), std::move(d.reply), d.kind);
    }
    // From here a client that leaves is recorded rather than thrown out of
    // the handler: the reply is read to notice it, never sent.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (co_await client_left(*shared, d.call, status_of(d.reply))) co_return error_response(502, kClaudeGone);
    Reply answer;
    switch (d.kind) {
    case Kind::anthropic: answer = co_await whole_anthropic(*shared, std::move(d.call), std::move(d.reply)); break;
    case Kind::open_ai: answer = co_await whole_openai(*shared, std::move(d.call), std::move(d.reply)); break;
    case Kind::responses: answer = co_await whole_responses(*shared, std::move(d.call), std::move(d.reply)); break;
    }
    co_return answer;
}

asio::awaitable<Reply> responses_api(std::shared_ptr<Shared> shared, Request request) {
    auto config = shared->config();
    if (!authorized(request.headers, config->token)) co_return error_response(401, kWrongToken);
    auto body = json::parse(request.body);
    if (!body.ok()) co_return error_response(400, kNotJson);
    Parsed req = read_request(std::move(*body));

    // The route only decides the cap and thinking of the converted request;
    // the dispatcher resolves it again for the real one.
    std::optional<std::uint32_t> cap;
    bool thinking = true;
    if (const Route* route = route::resolve(*config, req.model)) {
        cap = route->max_output;
        thinking = route->thinking;
    }
    config.reset();
    auto converted = responses::request_to_anthropic(req.body, cap, thinking);

    auto result = co_await dispatch(req.model, std::move(converted.body), shared, request.headers, req.stream);
    if (auto* answer = std::get_if<Response>(&result)) co_return std::move(*answer);
    auto& d = std::get<Dispatched>(result);
    auto ex = co_await asio::this_coro::executor;

    // A whole answer is collected in memory: its reply is read up to the limit.
    EventReceiver events = anthropic_events(ex, d.kind, std::move(d.reply), req.model, d.call.provider_name(),
                                            d.call.key_mask, req.stream ? std::numeric_limits<std::size_t>::max()
                                                       : upstream::reply_limit);
    responses::ToResponses conv(req.model, std::move(converted.custom_tools));

    if (req.stream) {
        auto [tx, rx] = make_channel<std::string>(chunk_channel_capacity);
        detail::Task task(ex);
        task.cancel_when_gone(tx);
        task.spawn(codex_stream(std::move(shared), std::move(d.call), std::move(conv), std::move(events),
                                std::move(tx)));
        co_return sse_body(std::move(rx));
    }

    co_await asio::this_coro::throw_if_cancelled(false);
    if (co_await client_left(*shared, d.call, 200, kCodexGone)) co_return error_response(502, kCodexGone);
    for (;;) {
        auto item = co_await events.receive();
        if (!item) {
            bool gone = co_await detail::was_cancelled();
            if (gone) {
                shared->record(d.call.entry(200, conv.input_tokens, conv.output_tokens, std::string(kCodexGone)));
                co_return error_response(502, kCodexGone);
            }
            break;
        }
        if (auto* text = std::get_if<std::string>(&*item)) co_return fail_502(*shared, d.call, std::move(*text));
        conv.push(std::get<json::value>(*item));
    }
    conv.finish();
    shared->record(d.call.entry(200, conv.input_tokens, conv.output_tokens, std::nullopt));
    co_return json_response(200, conv.response());
}

}  // namespace korv::server
