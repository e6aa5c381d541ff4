/*
 * Sends one chat request to the provider its route names, trying that provider's keys or signed-in
 * accounts in turn until one is accepted. Both dispatch overloads meet in dispatch_body, which
 * resolves route and provider from one config snapshot, builds a single shared body in the
 * provider's format, then hands over to account_walk for OAuth providers or key_walk for the
 * others. Each walk runs a callback per attempt that either stores a result and stops, or asks for
 * another attempt. The outcome is an error response or a Dispatched holding the open reply and its
 * Call. The position to start from is kept in Shared, so it carries over between requests.
 */
#include "korv/gateway/dispatch.hpp"

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korv/outgoing/oauth.hpp"
#include "korv/convert/responses.hpp"
#include "korv/config/route.hpp"
#include "korv/convert/translate.hpp"
#include "korv/outgoing/upstream.hpp"
#include "korv/outgoing/walk.hpp"
#include "relay_task.hpp"

namespace asio = boost::asio;

namespace korv::server {

namespace {

// Account tokens are read from the secret store (a blocking call) under the
// process-wide account lock: both happen on this thread, never on the
// gateway's workers, which only await the outcome.
asio::thread_pool& account_pool() {
    // Built on first use. With a single thread, the jobs posted here start in order on that one
    // thread, so a slow one holds up those behind it.
    static asio::thread_pool pool(1);
    return pool;
}

// The id is taken by value because the coroutine runs later on another thread, and its frame has
// to own what it reads.
asio::awaitable<std::size_t> count_accounts(std::string provider_id) {
    co_return oauth::load_all(provider_id).size();
}

// Wrapped in an optional: what crosses executors must be default-constructible.
asio::awaitable<std::optional<Result<oauth::Tokens>>> tokens_of(std::shared_ptr<HttpClient> client,
                                                                std::string provider_id, std::size_t index,
                                                                OAuth type, bool forced) {
    co_return co_await oauth::access(std::move(client), std::move(provider_id), index, type, forced);
}

// A reply that may carry no body (an interim status libcurl passed on, 204,
// 304) holds no answer to a request for a message, and its status can't
// carry the client's error body either.
bool bodyless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The status alone says another key or account should be tried.
bool rotating_status(unsigned status) {
    // A 400 is left out because its status doesn't tell: key_walk and account_walk decide that
    // case from the reply's body.
    return status == 401 || status == 402 || status == 403 || status == 429;
}

// Logs a failure and builds the client's answer from the same text. The answer is made first,
// while text is still whole, since the log entry then takes the string by move. The status is
// clamped to 65535 so that the narrowing can't wrap it into another code.
Response record_and_answer(Shared& shared, const Call& call, unsigned status, std::string text) {
    auto status16 = static_cast<std::uint16_t>(std::min(status, 65535u));
    Response answer = error_response(status16, text);
    shared.record(call.entry(status16, 0, 0, std::move(text)));
    return answer;
}

// A provider may quote the credential it refused: what it says reaches the
// client and the activity log with the credential masked (in the body
// first, so a text cut to its first characters never keeps part of it).
std::string refusal_text(const Call& call, const KeyMask& mask, std::string body) {
    // The inner mask covers the raw body before the message is extracted from it; the outer one
    // runs over the finished line, including whatever the extraction produced.
    return mask(call.provider->name + " (" + call.route->model +
                "): " + translate::upstream_error_message(mask(std::move(body))));
}

std::string couldnt_reach(const Call& call, const HttpError& failure) {
    return "Korvane couldn't reach " + call.provider->name + ": " + upstream::short_error(failure);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The body of a refused reply; a failure while reading counts as empty,
// and nothing when it is too large to read.
asio::awaitable<std::optional<std::string>> body_of(HttpResponse& reply) {
    // Callers must tell the two outcomes apart: nullopt becomes a 502 in place of the provider's
    // status, while an empty string lets that status go through with whatever message can be made
    // from no body.
    auto body = co_await reply.read_all(upstream::reply_limit);
    if (!body && body.error().kind == HttpError::Kind::too_large) co_return std::nullopt;
    co_return body ? std::move(*body) : std::string();
}

// Tries the provider's keys from the remembered start. client_headers is held by reference across
// every suspension, so the caller must keep it alive until the walk ends.
asio::awaitable<DispatchResult> key_walk(std::shared_ptr<Shared> shared, Call call, Kind kind,
                                         std::shared_ptr<const std::string> body,
                                         const HttpHeaders& client_headers) {
    auto ex = co_await asio::this_coro::executor;
    const Provider& provider = *call.provider;
    std::vector<std::string> keys = shared->keys_for(provider.id);
    if (provider.auth != Auth::none && keys.empty()) {
        co_return error_response(401, "Korvane: no API key saved for " + provider.name + ".");
    }
    // A provider without auth still gets one slot when no keys are saved, so one request goes out
    // with no key. With auth, the check above has ruled out an empty list, so slots is never 0.
    const std::size_t slots = provider.auth == Auth::none ? std::max<std::size_t>(keys.size(), 1) : keys.size();
    // The remainder keeps a stored position in range when the number of keys has changed: a stored
    // 4 with 3 keys starts at index 1.
    const std::size_t start = keys.empty() ? 0 : static_cast<std::size_t>(shared->key_start(provider.id) % slots);
    // One entry per reply received, in order of the attempts; the front one belongs to the key at
    // start.
    std::vector<unsigned> statuses;
    std::optional<DispatchResult> result;

    // The callback captures by reference, which holds because this frame stays suspended until the
    // walk is over. Each path that returns stop sets result first; rotate leaves it empty.
    co_await upstream::walk_keys(keys, slots, start, [&](const upstream::KeyTry& t) -> asio::awaitable<upstream::Next> {
        HttpRequest request;
        request.url = provider.chat_url(kind);
        request.headers = upstream::upstream_headers(provider, kind, t.key, client_headers);
        request.shared_body = body;
        auto sent = co_await shared->client()->send(std::move(request), ex);
        // No status came back, so nothing points at the key: the walk ends here instead of going
        // on to the next one.
        if (!sent) {
            result = record_and_answer(*shared, call, 502, couldnt_reach(call, sent.error()));
            co_return upstream::Next::stop;
        }

        HttpResponse reply = std::move(*sent);
        // Made per attempt, since the credential to hide is the one this attempt sent. A slot
        // without a key gives an empty view.
        const KeyMask mask(t.key ? *t.key : std::string_view());
        const unsigned status = reply.status();
        statuses.push_back(status);
        if (bodyless(status)) {
            result = record_and_answer(*shared, call, 502, detail::cant_read(provider.name));
            co_return upstream::Next::stop;
        }

        if (status >= 200 && status <= 299) {
            // The key that worked becomes the start for the next request, so keys already refused
            // aren't tried first again.
            shared->set_key_start(provider.id, t.index);
            // Two or more statuses mean an earlier key was refused. With 3 keys, start 1 and
            // statuses 429 then 200 at index 2, the note reads "key 3 of 3 after a 429 on key 2".
            if (statuses.size() >= 2) {
                call.retry_note = "key " + std::to_string(t.index + 1) + " of " + std::to_string(keys.size()) +
                                  " after a " + std::to_string(statuses.front()) + " on key " +
                                  std::to_string(start + 1);
            }
            // The mask and the note must be on the call before the next statement moves it away.
            // Nothing is recorded here for a success; the Call travels on with the reply.
            call.key_mask = mask;
            result = Dispatched{std::move(reply), std::move(call), kind};
            co_return upstream::Next::stop;
        }
        // On the last key this is skipped, so the refusal is read below and its text reaches the
        // client.
        if (rotating_status(status) && t.more) {
            // Moves the shared start past the refused key, wrapping at the end: with 3 slots,
            // index 2 leads back to 0.
            shared->set_key_start(provider.id, (t.index + 1) % slots);
            co_return upstream::Next::rotate;  // the refused reply is dropped unread
        }
        // Reached by a refusal on the last key and by statuses that don't rotate, such as 400 or
        // 500.
        std::optional<std::string> read = co_await body_of(reply);
        if (!read) {
            result = record_and_answer(*shared, call, 502, detail::cant_read(provider.name));
            co_return upstream::Next::stop;
        }
        std::string refused = std::move(*read);
        // Some refusals for a spent key arrive as a plain 400, which only the body reveals. This
        // has to be tested before refused is moved into refusal_text.
        if (status == 400 && t.more && upstream::says_key_exhausted(refused)) {
            shared->set_key_start(provider.id, (t.index + 1) % slots);
            co_return upstream::Next::rotate;
        }
        std::string text = refusal_text(call, mask, std::move(refused));
        // When slots is 2 or more it equals keys.size(), so the number shown is right even for a
        // provider without auth.
        if (!t.more && slots >= 2) text += " \u2014 all " + std::to_string(keys.size()) + " keys were tried.";
        result = record_and_answer(*shared, call, status, std::move(text));
        co_return upstream::Next::stop;
    });
    // Empty only if the walk ended without any attempt returning stop.
    if (result) co_return std::move(*result);
    co_return record_and_answer(*shared, call, 502,
                                "Korvane: no key to send the request to " + provider.name + " with.");
}

// The counterpart of key_walk for signed-in accounts. Precondition: provider.oauth is set, as it
// is dereferenced without a check; dispatch_body branches here only then.
asio::awaitable<DispatchResult> account_walk(std::shared_ptr<Shared> shared, Call call, Kind kind,
                                             std::shared_ptr<const std::string> body,
                                             const HttpHeaders& client_headers) {
    auto ex = co_await asio::this_coro::executor;
    const Provider& provider = *call.provider;
    const OAuth type = *provider.oauth;
    const std::string id = provider.id;

    // Built in a statement of their own: GCC 12 mishandles temporaries that
    // share a full expression with co_await.
    auto counting = asio::co_spawn(account_pool(), count_accounts(id), asio::use_awaitable);
    // The count is made on the account thread, while this coroutine is suspended and resumes on
    // its own executor. The zero check that follows must stay ahead of the remainder by count.
    const std::size_t count = co_await std::move(counting);
    if (count == 0) {
        co_return record_and_answer(*shared, call, 401,
                                    provider.name + ": not signed in. Open Korvane \u203a Providers and sign in.");
    }
    const std::size_t start = static_cast<std::size_t>(shared->key_start(id) % count);
    // What went wrong with each account passed over, kept for the retry note or the final error.
    std::vector<std::string> failures;
    std::optional<DispatchResult> result;

    // Fetches the tokens of account i on the account thread; forced is passed through to
    // oauth::access. The optional is always filled on a normal return, because tokens_of returns a
    // value or throws, and co_await rethrows.
    auto access = [&](std::size_t i, bool forced) -> asio::awaitable<Result<oauth::Tokens>> {
        auto accessing =
            asio::co_spawn(account_pool(), tokens_of(shared->client(), id, i, type, forced), asio::use_awaitable);
        std::optional<Result<oauth::Tokens>> got = co_await std::move(accessing);
        co_return std::move(*got);
    };
    auto attempt = [&](const upstream::AccountTry& t) -> asio::awaitable<upstream::Next> {
        const std::size_t i = t.index;
        // An account whose tokens can't be had is skipped while others remain. On the last one,
        // its error becomes the 401 answer. The shared start isn't moved in either case.
        if (!t.tokens) {
            if (t.more) {
                failures.push_back("account " + std::to_string(i + 1) + " (" + t.tokens.error() + ")");
                co_return upstream::Next::rotate;
            }
            result = record_and_answer(*shared, call, 401, provider.name + ": " + t.tokens.error());
            co_return upstream::Next::stop;
        }
        const oauth::Tokens& tokens = *t.tokens;
        const std::string label = tokens.label();

        HttpRequest request;
        request.url = oauth::chat_url(provider, kind, tokens);
        request.headers = upstream::account_headers(provider, kind, tokens, client_headers);
        request.shared_body = body;
        auto sent = co_await shared->client()->send(std::move(request), ex);
        if (!sent) {
            result = record_and_answer(*shared, call, 502, couldnt_reach(call, sent.error()));
            co_return upstream::Next::stop;
        }

        HttpResponse reply = std::move(*sent);
        const KeyMask mask(tokens.access_token);
        const unsigned status = reply.status();
        if (bodyless(status)) {
            result = record_and_answer(*shared, call, 502, detail::cant_read(provider.name));
            co_return upstream::Next::stop;
        }
        if (status >= 200 && status <= 299) {
            shared->set_key_start(id, i);
            // With 3 accounts, one failure "a 429 on A" and success on B at index 1, the note
            // reads "B (2 of 3) after a 429 on A".
            if (!failures.empty()) {
                call.retry_note = label + " (" + std::to_string(i + 1) + " of " + std::to_string(count) +
                                  ") after " + join(failures, ", ");
            }
            call.key_mask = mask;
            result = Dispatched{std::move(reply), std::move(call), kind};
            co_return upstream::Next::stop;
        }
        // One forced renewal, then the same account again.
        if (status == 401 && !t.renewed) co_return upstream::Next::renew;
        // Unlike key_walk, the body is read before any rotation, because the plan check needs its
        // text whatever the status. A 401 gets this far only after a renewal.
        std::optional<std::string> read = co_await body_of(reply);
        if (!read) {
            result = record_and_answer(*shared, call, 502, detail::cant_read(provider.name));
            co_return upstream::Next::stop;
        }
        std::string refused = std::move(*read);
        // Worked out now because refused is moved away further down, while the answer is needed
        // twice.
        const bool not_on_plan = upstream::says_model_not_on_plan(refused);
        // Here the text counts under every refused status, not just 400. The failure is noted and
        // the start moved on before rotating.
        if (t.more && (rotating_status(status) || upstream::says_key_exhausted(refused) || not_on_plan)) {
            failures.push_back("a " + std::to_string(status) + " on " + label);
            shared->set_key_start(id, (i + 1) % count);
            co_return upstream::Next::rotate;
        }
        // By now no accounts remain, since a plan refusal with more to try has already rotated.
        // Copilot gets this explanation in place of the provider's own message.
        if (type == OAuth::copilot && not_on_plan) {
            result = record_and_answer(
                *shared, call, status,
                provider.name + ": Not on your plan. \"" + call.route->model + "\" isn't served to " +
                    (count == 1 ? "your account" : "any of your signed-in accounts") +
                    ". Free Copilot plans include only the no-credit models (such as gpt-4.1 and gpt-4o); "
                    "the others need a paid plan or AI credits, or are kept for GitHub's own apps.");
            co_return upstream::Next::stop;
        }
        std::string text = refusal_text(call, mask, std::move(refused));
        if (!t.more && count >= 2) text += " \u2014 all " + std::to_string(count) + " accounts were tried.";
        result = record_and_answer(*shared, call, status, std::move(text));
        co_return upstream::Next::stop;
    };
    // Both lambdas are named locals so that they, and the variables they capture by reference,
    // outlive the awaited walk.
    co_await upstream::walk_accounts(count, start, count, access, attempt);
    if (result) co_return std::move(*result);
    co_return record_and_answer(*shared, call, 401,
                                provider.name + ": no account could take the request (" + join(failures, ", ") +
                                    ").");
}

}  // namespace

// Merges the route's wishes with the model's limits. A model missing from model_info uses a
// default-constructed ModelInfo.
UpstreamTarget upstream_target(const Route& route, const Provider& provider) {
    ModelInfo info;
    if (auto it = provider.model_info.find(route.model); it != provider.model_info.end()) info = it->second;
    UpstreamTarget t;
    t.model = route.model;
    // The smaller cap wins: a route asking for 8000 on a model limited to 4096 gets 4096. With one
    // of the two set, that one applies; with neither, max_output stays empty.
    if (route.max_output && info.max_output) {
        t.max_output = std::min(*route.max_output, *info.max_output);
    } else if (route.max_output) {
        t.max_output = route.max_output;
    } else {
        t.max_output = info.max_output;
    }
    t.thinking = route.thinking && !info.no_reasoning;
    return t;
}

namespace {

// A request as the endpoint hands it over: a tree, or compact text.
using ClientBody = std::variant<json::value, json::Compacted>;

// Moves the tree out of the request, so it can be called only once per request. Text that doesn't
// parse yields a default-constructed value.
json::value tree_of(ClientBody& request) {
    if (auto* tree = std::get_if<json::value>(&request)) return std::move(*tree);
    // The compact text of a document reads back as the same tree.
    auto parsed = json::parse(std::get<json::Compacted>(request).text);
    return parsed ? std::move(*parsed) : json::value();
}

asio::awaitable<DispatchResult> dispatch_body(std::string requested_model, ClientBody request,
                                              std::shared_ptr<Shared> shared, const HttpHeaders& client_headers,
                                              bool stream) {
    // The snapshot is held for the whole call: route and found point into it, so a config change
    // made meanwhile can't leave them dangling.
    std::shared_ptr<const Config> config = shared->config();
    const Route* route = route::resolve(*config, requested_model);
    if (!route) co_return error_response(404, "Korvane has no models yet. Open Korvane, add a provider and a model.");
    const Provider* found = config->provider(route->provider);
    if (!found) co_return error_response(404, "Korvane: the provider for \"" + route->label + "\" was removed.");

    // The config pointer is handed to the call along with references into the config it owns. The
    // 404 answers above come before a Call exists and so aren't recorded.
    Call call = Call::resolved(std::move(requested_model), std::move(config), *route, *found);
    call.started = std::chrono::steady_clock::now();
    call.streamed = stream;
    // Copied out because call is moved into a walk in the same argument list that passes kind.
    const Kind kind = call.kind;

    // Checked before the body is built, so a model marked off costs no conversion and no request
    // to the provider.
    if (auto it = found->model_info.find(route->model); it != found->model_info.end() && it->second.off) {
        co_return record_and_answer(*shared, call, 400,
                                    found->name + ": \"" + route->model +
                                        "\" isn't included in your plan on any signed-in account. Pick another "
                                        "model in Korvane \u203a Models.");
    }

    const UpstreamTarget target = upstream_target(*route, *found);
    // Every key or account attempt sends this one body; large requests are
    // costly to copy.
    std::shared_ptr<const std::string> body;
    switch (kind) {
        case Kind::responses:
            body = std::make_shared<const std::string>(
                json::compact(responses::request_from_anthropic(tree_of(request), target)));
            break;
        case Kind::open_ai:
            body = std::make_shared<const std::string>(
                json::compact(translate::request_to_openai(tree_of(request), target)));
            break;
        case Kind::anthropic:
            // Compact text is already in the provider's format and can be edited as a string; a
            // tree has to be converted and written out again.
            if (auto* text = std::get_if<json::Compacted>(&request)) {
                body = std::make_shared<const std::string>(anthropic_body(std::move(*text), target));
            } else {
                body = std::make_shared<const std::string>(
                    json::compact(translate::request_for_anthropic(tree_of(request), target)));
            }
            break;
    }
    // Only the body is sent from here on; the request's own text can go,
    // and with it any storage its tree had.
    request.emplace<json::Compacted>();

    if (found->oauth) {
        co_return co_await account_walk(std::move(shared), std::move(call), kind, std::move(body), client_headers);
    }
    co_return co_await key_walk(std::move(shared), std::move(call), kind, std::move(body), client_headers);
}

}  // namespace

// Prepares compact text for a provider of kind anthropic, parsing it only when thinking has to be
// removed.
std::string anthropic_body(json::Compacted request, const UpstreamTarget& target) {
    if (!target.thinking) {
        // Thinking blocks are dropped deep inside the messages: the tree's work.
        auto tree = json::parse(request.text);
        return json::compact(translate::request_for_anthropic(tree ? std::move(*tree) : json::value(), target));
    }
    // With no top-level object there is no member to edit, so the text goes on unchanged.
    if (!request.object) return std::move(request.text);
    // What request_for_anthropic does to the tree: "model" replaced where it
    // stands (or added last), "max_tokens" lowered to the cap. Edited in
    // place, last edit first, so the spans stay true and a large body is
    // not copied.
    struct Edit {
        json::Span at;
        std::string text;
    };
    // Positions refer to the unedited text, so nothing may change the text until all the edits are
    // collected.
    std::vector<Edit> edits;
    std::string model;
    json::write_string(model, target.model);
    std::string& text = request.text;
    if (const json::TopMember* m = request.find("model")) {
        edits.push_back({m->value, std::move(model)});
    } else {
        // Inserts just before the closing brace: the span has size 0, so nothing is overwritten.
        // An empty object needs no comma, so {} becomes {"model":"b"}.
        std::string added = request.members.empty() ? "\"model\":" : ",\"model\":";
        added += model;
        edits.push_back({json::Span{text.size() - 1, 0}, std::move(added)});
    }
    // The cap only ever lowers an existing number. A missing max_tokens isn't added, and a value
    // that count_of can't read stays as it is.
    if (target.max_output) {
        if (const json::TopMember* m = request.find("max_tokens")) {
            auto max = json::count_of(request.at(m->value));
            if (max && *target.max_output < *max) edits.push_back({m->value, std::to_string(*target.max_output)});
        }
    }
    // For {"model":"a","max_tokens":9000} with model b and cap 4096, the edit at 26 is made before
    // the one at 9. In the other order, a longer model name would shift the number away from 26.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at.pos > b.at.pos; });
    for (const Edit& e : edits) text.replace(e.at.pos, e.at.size, e.text);
    // text is a reference, so returning it without the move would copy the whole body.
    return std::move(text);
}

// Not a coroutine itself: it returns dispatch_body's awaitable, whose frame owns the moved
// arguments. client_headers stays a reference and must live until that awaitable finishes.
asio::awaitable<DispatchResult> dispatch(std::string requested_model, json::value request,
                                         std::shared_ptr<Shared> shared, const HttpHeaders& client_headers,
                                         bool stream) {
    return dispatch_body(std::move(requested_model), ClientBody(std::move(request)), std::move(shared),
                         client_headers, stream);
}

// Takes compact text instead of a tree, which lets an Anthropic request go out without being
// parsed unless thinking is off.
asio::awaitable<DispatchResult> dispatch(std::string requested_model, json::Compacted request,
                                         std::shared_ptr<Shared> shared, const HttpHeaders& client_headers,
                                         bool stream) {
    return dispatch_body(std::move(requested_model), ClientBody(std::move(request)), std::move(shared),
                         client_headers, stream);
}

}  // namespace korv::server
