// The route table, the token check, the answer builders and the endpoints
// that never contact a provider.

#include "korv/gateway/server.hpp"

#include <openssl/crypto.h>

#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"
#include "korv/outgoing/upstream.hpp"

namespace korv::server {
namespace {

constexpr std::string_view kWrongToken = "Korvane: wrong or missing gateway token.";

// Returns a view into the caller's bytes, so it lives no longer than they do. A value of nothing
// but blanks becomes empty.
std::string_view trim_space_tab(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Runs over every byte once the lengths agree, so the time does not tell how
// much matched.
bool same_token(std::string_view presented, std::string_view token) {
    if (presented.size() != token.size()) return false;
    if (token.empty()) return true;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// The names are the error types of the Anthropic API, which its clients act on. Statuses without a
// case of their own, such as 500 or 502, become "api_error".
std::string_view error_type(std::uint16_t status) {
    switch (status) {
    case 400: case 422: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503: case 529: return "overloaded_error";
    default: return "api_error";
    }
}

Response unauthorized_answer() { return error_response(401, kWrongToken); }

Reply unauthorized() { return unauthorized_answer(); }

}  // namespace

// A path has one entry that holds both methods, each with its own handler and token flag. Adding
// the same path and method again replaces the earlier handler.
void Router::add(Method method, std::string path, Handler handler, bool needs_token) {
    Entry* e = nullptr;
    for (Entry& x : entries_)
        if (x.path == path) e = &x;
    if (!e) {
        entries_.push_back(Entry{std::move(path), std::nullopt, std::nullopt});
        // Taken after the push, since growing the table can move its entries.
        e = &entries_.back();
    }
    (method == Method::get ? e->get : e->post) = std::move(handler);
    (method == Method::get ? e->get_needs_token : e->post_needs_token) = needs_token;
}

// The match is exact, so "/health/" does not find "/health". The caller must cut off the query
// first.
const Router::Entry* Router::find(std::string_view path) const {
    for (const Entry& e : entries_)
        if (e.path == path) return &e;
    return nullptr;
}

std::string Router::allow(const Entry& entry) {
    std::string out;
    // HEAD goes with GET because decide() serves it through the GET handler. An entry with both
    // methods gives "GET,HEAD,POST", one with only a POST handler gives "POST".
    if (entry.get) out = "GET,HEAD";
    if (entry.post) out += out.empty() ? "POST" : ",POST";
    return out;
}

Router::Verdict Router::decide(std::string_view method, std::string_view target,
                               std::optional<std::uint64_t> content_length, const HttpHeaders& headers) const {
    // The checks run in a fixed order and the first that fails decides: unknown path 404, wrong
    // method 405, declared body too large 413, token 401. An oversized request without a token is
    // therefore answered with 413.
    Verdict v;
    auto q = target.find('?');
    // "/v1/models?limit=5" is looked up as "/v1/models"; the query plays no part in routing.
    const Entry* entry = find(q == std::string_view::npos ? target : target.substr(0, q));
    if (!entry) {
        v.status = 404;
        return v;
    }
    v.head = method == "HEAD";
    bool needs_token = false;
    if ((method == "GET" || v.head) && entry->get) {
        // Points into the route table instead of copying the handler, so the routes must be in
        // place before requests are decided, and the router must outlive the verdict.
        v.handler = &*entry->get;
        needs_token = entry->get_needs_token;
    } else if (method == "POST" && entry->post) {
        v.handler = &*entry->post;
        v.method = Method::post;
        needs_token = entry->post_needs_token;
    } else {
        v.status = 405;
        v.headers.emplace_back("allow", allow(*entry));
        return v;
    }
    // Only a declared length can be judged here; a request without one passes this check. A length
    // equal to the limit is accepted.
    if (content_length && *content_length > body_limit_) {
        // The handler was already chosen above and is taken back, so that a refused request cannot
        // reach it.
        v.handler = nullptr;
        v.status = 413;
        v.body = too_large_text;
        return v;
    }
    // Decided from the header alone: the body of a request that is refused
    // anyway is dropped as it arrives, never held.
    if (needs_token && !authorized(headers, state_->config()->token)) {
        v.handler = nullptr;
        v.status = 401;
        v.after_body = unauthorized_answer();
    }
    return v;
}

Router router(std::shared_ptr<Shared> shared) {
    Router r(std::move(shared));
    // The two health routes are added without the token flag, so a probe needs no credentials; the
    // other routes ask for it.
    r.add(Method::get, "/", health);
    r.add(Method::get, "/health", health);
    r.add(Method::get, "/v1/models", models, true);
    r.add(Method::post, "/v1/messages", messages, true);
    r.add(Method::post, "/v1/messages/count_tokens", count_tokens, true);
    r.add(Method::post, "/v1/responses", responses_api, true);
    r.set_body_limit(body_limit);
    return r;
}

bool authorized(const HttpHeaders& headers, std::string_view token) {
    // Claude Code sends the user's own Anthropic key as "x-api-key" next to
    // the gateway token as a Bearer value, so a key that does not match
    // leaves the decision to "authorization".
    auto key = headers.get("x-api-key");
    if (key && valid_header_value(*key) && same_token(*key, token)) return true;  // exactly as sent
    auto auth = headers.get("authorization");
    // The scheme must be written exactly as "Bearer " with its space, seven characters in all.
    if (!auth || auth->empty() || !valid_header_value(*auth) || auth->size() < 7 || auth->substr(0, 7) != "Bearer ")
        return false;
    // Blanks around the token are forgiven here, unlike in "x-api-key": "Bearer  abc " is compared
    // as "abc".
    return same_token(trim_space_tab(auth->substr(7)), token);
}

Response json_response(std::uint16_t status, const json::value& body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = json::compact(body);
    return r;
}

Response error_response(std::uint16_t status, std::string_view message) {
    // Anything that is not a three-digit status is sent as 502. A status of 0, for example,
    // becomes 502, and its type falls to "api_error" by the default case.
    std::uint16_t sent = status >= 100 && status <= 999 ? status : 502;
    return json_response(sent, translate::error_body(error_type(status), message));
}

json::value models_body(const Config& config) {
    json::array data;
    for (const Route& r : config.routes) {
        json::object m;
        m["type"] = "model";
        m["id"] = r.wire_id();
        m["display_name"] = r.label;
        m["created_at"] = "2026-01-01T00:00:00Z";
        data.push_back(std::move(m));
    }
    json::object out;
    // Both ids are copied out before the array is moved into the answer below; read after the
    // move, they would be lost. With no routes they are null, not absent.
    json::value first = data.empty() ? json::value(nullptr) : data.front().at("id");
    json::value last = data.empty() ? json::value(nullptr) : data.back().at("id");
    out["data"] = std::move(data);
    // The whole list is sent at once, so there is never a further page.
    out["has_more"] = false;
    out["first_id"] = std::move(first);
    out["last_id"] = std::move(last);
    return out;
}

boost::asio::awaitable<Reply> health(std::shared_ptr<Shared>, Request) {
    // Built by the first request and copied for each one; C++ guarantees that a function-local
    // static is initialised once, even with several threads.
    static const Response answer = [] {
        json::object body;
        body["ok"] = true;
        body["name"] = "Korvane";
        body["version"] = "1.0.1";
        return json_response(200, body);
    }();
    co_return answer;
}

boost::asio::awaitable<Reply> models(std::shared_ptr<Shared> shared, Request request) {
    auto config = shared->config();
    // The handler checks the token itself too, so it does not depend on having been reached
    // through the router.
    if (!authorized(request.headers, config->token)) co_return unauthorized();
    // Clients poll the list; a snapshot never changes, so its text is made
    // once per snapshot and worker thread.
    thread_local std::weak_ptr<const Config> cached_for;
    thread_local std::string cached_body;
    // Two pointers share an owner when neither orders before the other. The weak pointer does not
    // keep an old snapshot alive, and the expired test covers both a replaced snapshot and the
    // first call on a thread. No co_await may come between this test and the copy below, since the
    // coroutine could resume on a thread with another cache.
    const bool same = !cached_for.expired() && !cached_for.owner_before(config) &&
                      !config.owner_before(cached_for);
    if (!same) {
        // The text is made before the snapshot is remembered, so if building it throws, the cache
        // is not marked as current.
        cached_body = json::compact(models_body(*config));
        cached_for = config;
    }
    Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "application/json");
    r.body = cached_body;
    co_return r;
}

boost::asio::awaitable<Reply> count_tokens(std::shared_ptr<Shared> shared, Request request) {
    auto config = shared->config();
    if (!authorized(request.headers, config->token)) co_return unauthorized();
    // A body that is not JSON counts as null: the estimate is then 1.
    auto parsed = json::parse(request.body);
    // An unreadable body is no error here: the answer is still 200 with an estimate.
    json::value body = parsed.ok() ? std::move(*parsed) : json::value(nullptr);
    json::object out;
    out["input_tokens"] = translate::estimate_tokens(body);
    co_return json_response(200, out);
}

}  // namespace korv::server
