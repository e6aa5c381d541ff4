// Model tests: one tiny request, "Reply with just: OK", straight to a
// provider in the model's own wire format, or through the running gateway
// under a route's wire id.

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "korv/outgoing/oauth.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv/outgoing/upstream.hpp"
#include "korv/outgoing/walk.hpp"
#include "korv/providers/upstream_models.hpp"
#include "upstream_internal.hpp"

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korv::upstream {

namespace {

namespace asio = boost::asio;
using detail::Exchange;

// The Anthropic request of a test; member order is part of what is sent.
json::value test_request(std::string_view model, std::uint64_t max_tokens) {
    json::object message;
    message["role"] = "user";
    message["content"] = "Reply with just: OK";
    json::object req;
    req["model"] = json::string(model);
    req["max_tokens"] = max_tokens;
    req["stream"] = false;
    req["messages"] = json::array{json::value(std::move(message))};
    return req;
}

HttpRequest post(std::string url, HttpHeaders headers, std::string body,
                 std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "POST";
    r.no_proxy = detail::is_loopback(url);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    if (timeout.count() > 0) r.timeout = timeout;
    return r;
}

// Sends the test's body, key after key (`rotate`: on a refusal that names
// the key) or on the provider's active account; the successful reply's body,
// or why there is none. `unreachable` names the provider in "Couldn't reach".
asio::awaitable<Result<std::string>> send_test(std::shared_ptr<HttpClient> client, const Provider& p,
                                               const std::vector<std::string>& keys, bool rotate,
                                               const std::string& body, std::chrono::milliseconds timeout,
                                               const std::string& unreachable, asio::any_io_executor ex) {
    std::optional<Result<std::string>> result;
    // One exchange and its reading; Next::rotate only for a refusal worth another key.
    auto send = [&](std::string url, HttpHeaders headers, bool more) -> asio::awaitable<Next> {
        HttpRequest request = post(std::move(url), std::move(headers), body, timeout);
        Exchange x = co_await detail::exchange(*client, std::move(request), ex);
        if (x.end == Exchange::End::no_reply) {
            result.emplace(fail("Couldn't reach " + unreachable + ": " + detail::reason(x.error)));
            co_return Next::stop;
        }
        if (x.end == Exchange::End::body_failed) {
            result.emplace(fail(detail::broke_off(x.error)));
            co_return Next::stop;
        }
        if (x.success()) {
            result.emplace(std::move(x.body));
            co_return Next::stop;
        }
        if (rotate && more && detail::rotates(x.status)) co_return Next::rotate;
        result.emplace(fail(detail::refusal(p.name, x.status, x.body)));
        co_return Next::stop;
    };

    if (p.oauth) {
        // The active account only: a test shows what the provider answers
        // that account, not whether any account would do.
        const std::size_t n = oauth::load_all(p.id).size();
        const std::size_t active = n == 0 ? 0 : static_cast<std::size_t>(p.active % n);
        auto access = [&](std::size_t i, bool) -> asio::awaitable<Result<oauth::Tokens>> {
            co_return co_await oauth::access(client, p.id, i, *p.oauth, false);
        };
        auto attempt = [&](const AccountTry& t) -> asio::awaitable<Next> {
            if (!t.tokens) {
                result.emplace(fail(t.tokens.error()));
                co_return Next::stop;
            }
            std::string url = oauth::chat_url(p, *t.tokens);
            HttpHeaders headers = account_headers(p, p.kind, *t.tokens, {});
            const Next next = co_await send(std::move(url), std::move(headers), false);
            co_return next;
        };
        co_await walk_accounts(std::max<std::size_t>(n, 1), active, 1, access, attempt);
    } else {
        const std::size_t slots = rotate ? std::max<std::size_t>(1, keys.size()) : 1;
        co_await walk_keys(keys, slots, 0, [&](const KeyTry& t) -> asio::awaitable<Next> {
            std::string url = p.chat_url();
            HttpHeaders headers = upstream_headers(p, t.key, {});
            const Next next = co_await send(std::move(url), std::move(headers), t.more);
            co_return next;
        });
    }
    if (!result) co_return fail("Korvane couldn't make the request.");
    co_return std::move(*result);
}

// Anthropic and Chat Completions formats: key after key on a refusal that
// names the key.
asio::awaitable<Result<std::string>> test_whole(std::shared_ptr<HttpClient> client,
                                                const Provider& p,
                                                const std::vector<std::string>& keys,
                                                const std::string& model, const std::string& body,
                                                std::chrono::milliseconds timeout,
                                                asio::any_io_executor ex) {
    Result<std::string> got =
        co_await send_test(client, p, keys, true, body, timeout, detail::shown_url(p.chat_url()), ex);
    if (!got) co_return fail(got.error());
    Result<json::value> reply = json::parse(*got);
    if (!reply) co_return fail("The reply wasn't JSON.");
    if (p.kind == Kind::open_ai) co_return reply_text(translate::response_from_openai(*reply, model));
    co_return reply_text(*reply);
}

// Responses format: one attempt; the reply is always an event stream.
asio::awaitable<Result<std::string>> test_responses(std::shared_ptr<HttpClient> client,
                                                    const Provider& p,
                                                    const std::vector<std::string>& keys,
                                                    const std::string& model,
                                                    const std::string& body,
                                                    std::chrono::milliseconds timeout,
                                                    asio::any_io_executor ex) {
    Result<std::string> got = co_await send_test(client, p, keys, false, body, timeout, p.name, ex);
    if (!got) co_return fail(got.error());

    translate::SseLines lines;
    responses::FromResponses stream(model);
    responses::Events events;
    for (const std::string& payload : lines.feed(*got)) {
        Result<json::value> event = json::parse(payload);
        if (!event) continue;
        Result<responses::Events> out = stream.push(*event);
        if (!out) co_return fail(out.error());
        std::move(out->begin(), out->end(), std::back_inserter(events));
    }
    responses::Events closing = stream.finish();
    std::move(closing.begin(), closing.end(), std::back_inserter(events));
    co_return reply_text(responses::collect_message(events, model));
}

}  // namespace

asio::awaitable<Result<AccountHeaders>> oauth_headers(std::shared_ptr<HttpClient> client,
                                                      Provider provider) {
    if (!provider.oauth) co_return fail("not a signed-in provider");
    const std::size_t n = oauth::load_all(provider.id).size();
    const std::size_t index = n == 0 ? 0 : static_cast<std::size_t>(provider.active % n);
    Result<oauth::Tokens> tokens =
        co_await oauth::access(std::move(client), provider.id, index, *provider.oauth, false);
    if (!tokens) co_return fail(tokens.error());
    HttpHeaders headers = account_headers(provider, provider.kind, *tokens, {});
    co_return AccountHeaders{std::move(headers), std::move(*tokens)};
}

Result<std::string> test_model(const Provider& provider, const std::vector<std::string>& keys,
                               std::string_view model, const Timeouts& timeouts) {
    Provider p = provider;
    // The model's own wire format decides the converter, the address and
    // the headers.
    p.kind = p.kind_for(model);
    std::string id(model);
    json::value req = test_request(id, 32);
    UpstreamTarget target{id, std::nullopt, false};
    json::value converted;
    switch (p.kind) {
        case Kind::responses: converted = responses::request_from_anthropic(req, target); break;
        case Kind::open_ai: converted = translate::request_to_openai(req, target); break;
        case Kind::anthropic: converted = translate::request_for_anthropic(req, target); break;
    }
    return detail::run_blocking<std::string>(
        [p = std::move(p), keys, id, body = json::compact(converted),
         timeouts](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
            std::shared_ptr<HttpClient> client = http_client();
            if (p.kind == Kind::responses) {
                co_return co_await test_responses(client, p, keys, id, body, timeouts.responses_test, ex);
            }
            co_return co_await test_whole(client, p, keys, id, body, timeouts.test, ex);
        });
}

Result<std::string> test_through_gateway(std::uint16_t port, std::string_view token,
                                         std::string_view model, const Timeouts& timeouts) {
    HttpHeaders headers;
    // A token that is no valid header value could split the request; the
    // gateway then sees no token and says so.
    if (valid_header_value(token)) headers.set("x-api-key", std::string(token));
    headers.set("anthropic-version", "2023-06-01");
    headers.set("content-type", "application/json");
    HttpRequest req = post("http://127.0.0.1:" + std::to_string(port) + "/v1/messages",
                           std::move(headers), json::compact(test_request(model, 64)),
                           timeouts.gateway);
    // The gateway token must never travel through a proxy.
    req.no_proxy = true;
    return detail::run_blocking<std::string>(
        [req = std::move(req)](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
            std::shared_ptr<HttpClient> client = http_client();
            Exchange x = co_await detail::exchange(*client, req, ex);
            if (x.end == Exchange::End::no_reply) {
                co_return fail("The gateway isn't answering: " + detail::reason(x.error));
            }
            if (x.end == Exchange::End::body_failed) co_return fail(detail::broke_off(x.error));
            if (!x.success()) co_return fail(translate::upstream_error_message(x.body));
            Result<json::value> reply = json::parse(x.body);
            if (!reply) co_return fail("The gateway's answer wasn't JSON.");
            co_return reply_text(*reply);
        });
}

}  // namespace korv::upstream
