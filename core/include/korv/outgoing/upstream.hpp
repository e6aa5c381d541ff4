#pragma once
// What every call to a provider shares: the request headers built from the
// provider record, and the readings of a failed send or a refusal body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"

namespace korv::upstream {

// OpenRouter's API host, and the page its attribution headers name.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kProductPage = "https://korvane.app";

// Largest provider reply read whole (64 MiB, as a request).
inline constexpr std::size_t reply_limit = 67'108'864;

// The common headers of a provider request: content type, the key in the
// provider's style, the Anthropic version and beta headers, OpenRouter
// attribution, then the provider's own headers. Invalid values are left out.
HttpHeaders upstream_headers(const Provider& provider, std::optional<std::string_view> key,
                             const HttpHeaders& client_headers);
// The same for a request in the wire format `wire` rather than the provider's.
HttpHeaders upstream_headers(const Provider& provider, Kind wire, std::optional<std::string_view> key,
                             const HttpHeaders& client_headers);

// A short reason for a failed send or body read, for "couldn't reach" texts.
std::string short_error(const HttpError& failure);

// The refusal body says the key or account is out of quota or credit.
bool says_key_exhausted(std::string_view body);

// The refusal body says the model is not part of the account's plan.
bool says_model_not_on_plan(std::string_view body);

// Whether a base URL points at OpenRouter's API (or a subdomain of it).
bool is_openrouter(std::string_view base_url);

}  // namespace korv::upstream
