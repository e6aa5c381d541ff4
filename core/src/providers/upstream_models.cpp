// Reading a provider's model list: the key and account walks, the reply
// parsers and the merge of the lists of several signed-in accounts; and the
// exchange helpers the model tests share.

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "korv/outgoing/oauth.hpp"
#include "korv/base/text.hpp"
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

// The members an entry must have to be worth keeping.
bool has_content(const ModelInfo& m) {
    return !m.endpoints.empty() || m.off || m.no_reasoning || m.max_output.has_value();
}

void sort_unique(std::vector<std::string>& ids) {
    // std::string compares as unsigned bytes, which is the order wanted.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The element list of a model-list document: "data" when present, else
// "models", else the document itself. The first present member decides,
// whatever it holds; nullptr when that is not an array.
const json::array* elements_of(const json::value& doc) {
    const json::value* list = &doc;
    if (doc.is_object()) {
        if (const json::value* data = json::get(doc, "data")) {
            list = data;
        } else if (const json::value* models = json::get(doc, "models")) {
            list = models;
        }
    }
    return list->is_array() ? &list->get_array() : nullptr;
}

// The id of an element for the id list, or nothing when it is skipped.
std::optional<std::string_view> listed_id(const json::value& element) {
    if (element.is_string()) return std::string_view(element.get_string());
    if (!element.is_object()) return std::nullopt;
    const json::object& o = element.get_object();
    if (const json::value* vis = json::get(o, "visibility")) {
        if (vis->is_string() && vis->get_string() != "list") return std::nullopt;
    }
    for (std::string_view member : {"slug", "id", "name"}) {
        if (const json::value* v = json::get(o, member)) return json::str(v);
    }
    return std::nullopt;
}

// The id of an element for the facts: "id", else "slug".
std::optional<std::string_view> fact_id(const json::value& element) {
    if (!element.is_object()) return std::nullopt;
    for (std::string_view member : {"id", "slug"}) {
        if (const json::value* v = json::get(element, member)) return json::str(v);
    }
    return std::nullopt;
}

ModelInfo facts_of(const json::value& element) {
    ModelInfo m;
    if (const json::array* eps = json::get_array(element, "supported_endpoints")) {
        for (const json::value& e : *eps) {
            std::optional<std::string_view> path = json::str(&e);
            if (path && !path->empty() && path->front() == '/') m.endpoints.emplace_back(*path);
        }
    }
    m.off = json::str(json::pointer(element, "/policy/state")) == std::optional<std::string_view>("disabled");
    const json::value* supports = json::pointer(element, "/capabilities/supports");
    if (supports && supports->is_object()) {
        const json::object& s = supports->get_object();
        m.no_reasoning = !s.contains("reasoning_effort") && !s.contains("max_thinking_budget");
    }
    // A cap beyond 32 bits is no cap we can honour; wrapping it would turn a
    // huge limit into a tiny one, so it is ignored.
    std::optional<std::uint64_t> cap =
        json::count(json::pointer(element, "/capabilities/limits/max_output_tokens"));
    if (cap && *cap <= std::numeric_limits<std::uint32_t>::max()) {
        m.max_output = static_cast<std::uint32_t>(*cap);
    }
    return m;
}

std::optional<json::value> parse_body(std::string_view body) {
    Result<json::value> doc = json::parse(body);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::optional<std::vector<std::string>> parse_models(std::string_view body) {
    std::optional<json::value> doc = parse_body(body);
    if (!doc) return std::nullopt;
    const json::array* elements = elements_of(*doc);
    if (!elements) return std::nullopt;
    std::vector<std::string> ids;
    for (const json::value& e : *elements) {
        if (std::optional<std::string_view> id = listed_id(e)) ids.emplace_back(*id);
    }
    sort_unique(ids);
    return ids;
}

std::optional<ModelList> parse_model_list(std::string_view body) {
    std::optional<std::vector<std::string>> ids = parse_models(body);
    if (!ids) return std::nullopt;
    std::optional<json::value> doc = parse_body(body);
    const json::array* elements = doc ? elements_of(*doc) : nullptr;
    if (!elements) return std::nullopt;

    ModelList out;
    std::set<std::string, std::less<>> not_chat;
    for (const json::value& e : *elements) {
        std::optional<std::string_view> id = fact_id(e);
        if (!id) continue;
        const json::value* type = json::pointer(e, "/capabilities/type");
        if (type && type->is_string() && type->get_string() != "chat") {
            not_chat.emplace(*id);
            continue;
        }
        ModelInfo facts = facts_of(e);
        std::string key(*id);
        auto it = out.info.find(key);
        if (it == out.info.end()) {
            out.info.emplace(std::move(key), std::move(facts));
        } else {
            // A repeated id: it stays off only when every listing says so.
            it->second.off = it->second.off && facts.off;
            if (it->second.endpoints.empty()) it->second.endpoints = std::move(facts.endpoints);
        }
    }
    std::erase_if(out.info, [](const auto& entry) { return !has_content(entry.second); });
    std::erase_if(*ids, [&](const std::string& id) { return not_chat.contains(id); });
    out.ids = std::move(*ids);
    return out;
}

ModelList merge_lists(const std::vector<ModelList>& lists) {
    ModelList merged;
    std::set<std::string, std::less<>> usable;
    for (const ModelList& list : lists) {
        for (const std::string& id : list.ids) {
            auto own = list.info.find(id);
            const ModelInfo facts = own == list.info.end() ? ModelInfo{} : own->second;
            if (!facts.off) usable.insert(id);
            ModelInfo& m = merged.info[id];
            if (m.endpoints.empty()) m.endpoints = facts.endpoints;
            m.no_reasoning = m.no_reasoning || facts.no_reasoning;
            if (!m.max_output) m.max_output = facts.max_output;
            merged.ids.push_back(id);
        }
    }
    sort_unique(merged.ids);
    // Off only when every account that listed the model has it off.
    for (auto& [id, m] : merged.info) m.off = !usable.contains(id);
    std::erase_if(merged.info, [](const auto& entry) { return !has_content(entry.second); });
    return merged;
}

std::string reply_text(const json::value& message) {
    std::string joined;
    if (const json::array* content = json::get_array(message, "content")) {
        for (const json::value& block : *content) {
            if (std::optional<std::string_view> t = json::str(block, "text")) joined += *t;
        }
    }
    std::string_view trimmed = text::trim(joined);
    if (trimmed.empty()) return "(empty reply, but the model answered)";
    return std::string(text::first_scalars(trimmed, 80));
}

namespace detail {

boost::asio::awaitable<Exchange> exchange(HttpClient& client, HttpRequest request,
                                          boost::asio::any_io_executor ex) {
    Exchange out;
    HttpResult<HttpResponse> sent = co_await client.send(std::move(request), ex);
    if (!sent) {
        out.end = Exchange::End::no_reply;
        out.error = sent.error();
        co_return out;
    }
    out.status = sent->status();
    HttpResult<std::string> body = co_await sent->read_all();
    if (!body) {
        out.end = Exchange::End::body_failed;
        out.error = body.error();
        co_return out;
    }
    out.body = std::move(*body);
    co_return out;
}

std::string reason(const HttpError& error) { return short_error(error); }

std::string broke_off(const HttpError& error) {
    return "The reply broke off: " + short_error(error) + ".";
}

std::string refusal(std::string_view provider_name, unsigned status, std::string_view body) {
    return std::string(provider_name) + " said " + std::to_string(status) + ": " +
           translate::upstream_error_message(body);
}

bool rotates(unsigned status) {
    return status == 401 || status == 402 || status == 403 || status == 429;
}

bool is_loopback(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    std::string_view host = url.substr(0, url.find_first_of("/?#"));
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    std::string h = text::ascii_lower(host);
    bool dotted = !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
        return c == '.' || (c >= '0' && c <= '9');
    });
    return h == "localhost" || h == "[::1]" || (dotted && h.starts_with("127."));
}

std::string shown_url(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += url.substr(start + at + 1);
    return out;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::Exchange;

constexpr std::chrono::milliseconds no_limit{0};

HttpRequest get(std::string url, HttpHeaders headers, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "GET";
    r.no_proxy = detail::is_loopback(url);
    r.url = std::move(url);
    r.headers = std::move(headers);
    if (timeout > no_limit) r.timeout = timeout;
    return r;
}

std::string unreadable(const Provider& p) {
    return p.name + " sent a model list Korvane can't read.";
}

asio::awaitable<Result<ModelList>> list_with_keys(HttpClient& client, const Provider& p,
                                                  const std::vector<std::string>& keys,
                                                  std::chrono::milliseconds timeout,
                                                  asio::any_io_executor ex) {
    const std::string url = p.models_url();
    std::optional<Result<ModelList>> result;
    co_await walk_keys(keys, std::max<std::size_t>(1, keys.size()), 0,
                       [&](const KeyTry& t) -> asio::awaitable<Next> {
        HttpRequest req = get(url, upstream_headers(p, t.key, {}), timeout);
        Exchange x = co_await detail::exchange(client, std::move(req), ex);
        if (x.end == Exchange::End::no_reply) {
            result.emplace(fail("Couldn't reach " + detail::shown_url(url) + ": " + detail::reason(x.error)));
            co_return Next::stop;
        }
        if (x.end == Exchange::End::body_failed) {
            result.emplace(fail(detail::broke_off(x.error)));
            co_return Next::stop;
        }
        if (x.success()) {
            std::optional<ModelList> list = parse_model_list(x.body);
            if (list) {
                result.emplace(std::move(*list));
            } else {
                result.emplace(fail(unreadable(p)));
            }
            co_return Next::stop;
        }
        if (detail::rotates(x.status) && t.more) co_return Next::rotate;
        result.emplace(fail(detail::refusal(p.name, x.status, x.body)));
        co_return Next::stop;
    });
    co_return std::move(*result);
}

asio::awaitable<Result<ModelList>> list_with_accounts(std::shared_ptr<HttpClient> client,
                                                      const Provider& p, OAuth type,
                                                      std::chrono::milliseconds timeout,
                                                      asio::any_io_executor ex) {
    const std::size_t n = oauth::load_all(p.id).size();
    if (n == 0) co_return fail(p.name + ": not signed in.");
    std::vector<ModelList> lists;
    std::string last_failure;
    std::optional<std::string> broke_off;
    // Every account is listed, whatever the others answered.
    auto access = [&](std::size_t i, bool) -> asio::awaitable<Result<oauth::Tokens>> {
        co_return co_await oauth::access(client, p.id, i, type, false);
    };
    auto attempt = [&](const AccountTry& t) -> asio::awaitable<Next> {
        if (!t.tokens) {
            last_failure = t.tokens.error();
            co_return Next::rotate;
        }
        HttpRequest req = get(oauth::models_url(p, *t.tokens), account_headers(p, p.kind, *t.tokens, {}), timeout);
        Exchange x = co_await detail::exchange(*client, std::move(req), ex);
        if (x.end == Exchange::End::no_reply) {
            last_failure = "Couldn't reach " + p.name + ": " + detail::reason(x.error);
            co_return Next::rotate;
        }
        // A reply that breaks off ends the whole listing, lists or not.
        if (x.end == Exchange::End::body_failed) {
            broke_off = detail::broke_off(x.error);
            co_return Next::stop;
        }
        if (!x.success()) {
            last_failure = detail::refusal(p.name, x.status, x.body);
            co_return Next::rotate;
        }
        std::optional<ModelList> list = parse_model_list(x.body);
        if (!list) {
            last_failure = unreadable(p);
            co_return Next::rotate;
        }
        lists.push_back(std::move(*list));
        co_return Next::rotate;
    };
    co_await walk_accounts(n, 0, n, access, attempt);
    if (broke_off) co_return fail(std::move(*broke_off));
    if (lists.empty()) co_return fail(std::move(last_failure));
    co_return merge_lists(lists);
}

}  // namespace

Result<ModelList> list_models(const Provider& provider, const std::vector<std::string>& keys,
                              const Timeouts& timeouts) {
    return detail::run_blocking<ModelList>(
        [p = provider, keys, timeout = timeouts.list](asio::any_io_executor ex)
            -> asio::awaitable<Result<ModelList>> {
            // One client for every request of the call, dropped with it.
            std::shared_ptr<HttpClient> client = http_client();
            if (p.oauth) co_return co_await list_with_accounts(client, p, *p.oauth, timeout, ex);
            co_return co_await list_with_keys(*client, p, keys, timeout, ex);
        });
}

}  // namespace korv::upstream
