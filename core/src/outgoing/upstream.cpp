/*
 * Builds the header fields of a request to a provider and reads meaning out of its failures.
 * upstream_headers() layers them with set(), so a later step replaces an earlier one of the same
 * name; account_headers() runs it without a key and puts the account's own fields on top. The
 * remaining functions turn a transport error into a short text and search a refusal's body for
 * known phrases.
 */
#include "korv/outgoing/upstream.hpp"
#include "korv/outgoing/walk.hpp"

#include <array>

#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"

namespace korv::upstream {

// Compares the host alone, without scheme, port, path or query, and accepts the host itself or a
// subdomain. The size test keeps the index of the preceding character in range, and that character
// must be a dot: "eu." before the host matches, "my" directly before it doesn't.
bool is_openrouter(std::string_view base_url) {
    std::string_view rest = text::trim(base_url);
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    std::string host = text::ascii_lower(rest.substr(0, rest.find_first_of(":/?")));
    if (host == kOpenRouterHost) return true;
    return host.size() > kOpenRouterHost.size() && host.ends_with(kOpenRouterHost) &&
           host[host.size() - kOpenRouterHost.size() - 1] == '.';
}

HttpHeaders upstream_headers(const Provider& provider, std::optional<std::string_view> key,
                             const HttpHeaders& client_headers) {
    return upstream_headers(provider, provider.kind, key, client_headers);
}

// wire decides the format's own fields and may differ from provider.kind; the key's field follows
// provider.auth. From client_headers only the two anthropic fields are taken, so a client's own
// credentials are not passed on.
HttpHeaders upstream_headers(const Provider& provider, Kind wire, std::optional<std::string_view> key,
                             const HttpHeaders& client_headers) {
    HttpHeaders h;
    h.set("content-type", "application/json");

    // A key that is no valid field value is left out without an error, and the request goes
    // without it.
    if (key && valid_header_value(*key)) {
        switch (provider.auth) {
            case Auth::x_api_key:
                h.set("x-api-key", std::string(*key));
                break;
            case Auth::bearer:
                h.set("authorization", "Bearer " + std::string(*key));
                break;
            case Auth::none:
                break;
        }
    }

    if (wire == Kind::anthropic) {
        auto version = client_headers.get("anthropic-version");
        // A version the client left out or sent malformed is replaced by the default, so this
        // format has the field set here in either case.
        h.set("anthropic-version",
              version && valid_header_value(*version) ? std::string(*version) : std::string("2023-06-01"));
        auto beta = client_headers.get("anthropic-beta");
        // Not forwarded for a provider with a sign-in, whatever the client sent.
        if (beta && valid_header_value(*beta) && !provider.oauth) h.set("anthropic-beta", std::string(*beta));
    }

    if (is_openrouter(provider.base_url)) {
        h.set("http-referer", std::string(kProductPage));
        h.set("x-openrouter-title", "Korvane");
        h.set("x-title", "Korvane");
    }

    for (const auto& extra : provider.headers) {
        std::string_view name = text::trim(extra.name);
        std::string_view value = text::trim(extra.value);
        // The configured fields come last and can replace those above, even authorization. A bad
        // one is skipped alone and the others still apply. Trimming comes first, so " x-a " is
        // accepted as x-a.
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        h.set(name, std::string(value));
    }
    return h;
}

HttpHeaders account_headers(const Provider& provider, Kind wire, const oauth::Tokens& tokens,
                            const HttpHeaders& client_headers) {
    // No key is passed, so provider.auth adds no credential; the account's token supplies it
    // below.
    HttpHeaders headers = upstream_headers(provider, wire, std::nullopt, client_headers);
    if (!provider.oauth) return headers;
    for (const Header& h : oauth::request_headers(*provider.oauth, tokens)) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) continue;
        // Set after the provider's configured fields, so on an equal name the account's value
        // wins.
        headers.set(h.name, h.value);
    }
    return headers;
}

// A refused connection and a timeout get fixed texts, even when the failure carries a system error
// or detail.
std::string short_error(const HttpError& failure) {
    switch (failure.kind) {
        case HttpError::Kind::connect:
            return "the connection was refused or the address is wrong";
        case HttpError::Kind::timeout:
            return "it timed out";
        default:
            break;
    }
    // The innermost cause: the system's error, else the transfer's own
    // precise text, else the client's general one.
    if (failure.system_error) return paths::os_error_text(*failure.system_error);
    if (!failure.detail.empty()) return failure.detail;
    return failure.message;
}

namespace {

// Plain ASCII lower-casing gives the same answers as decoding with U+FFFD
// and full Unicode lower-casing here: no phrase holds a letter that a
// non-ASCII character lower-cases to on its own ("k" of the Kelvin sign),
// and replaced bytes never equal an ASCII letter.
template <std::size_t N>
bool contains_any(std::string_view body, const std::array<std::string_view, N>& phrases) {
    if (body.empty()) return false;
    // Only the body is lower-cased, so the phrases must be written in lower case to match: "Rate
    // Limit reached" is found by "rate limit".
    std::string lower = text::ascii_lower(body);
    for (auto p : phrases) {
        if (lower.find(p) != std::string::npos) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 10> kExhausted{
    "insufficient balance", "insufficient_quota", "insufficient quota", "quota exceeded",
    "exceeded your current quota", "credit balance", "out of credits", "no credits", "rate limit", "billing"};

constexpr std::array<std::string_view, 4> kNotOnPlan{"model is not supported", "model_not_supported",
                                                     "not enabled for", "not available for integrator"};

}  // namespace

// Judges the text alone, without the status, and one phrase anywhere in the body is enough; an
// empty body gives false.
bool says_key_exhausted(std::string_view body) { return contains_any(body, kExhausted); }

bool says_model_not_on_plan(std::string_view body) { return contains_any(body, kNotOnPlan); }

}  // namespace korv::upstream
