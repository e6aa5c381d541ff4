#pragma once
// Sending one client request to its provider: route and provider lookup,
// conversion into the model's wire format, and the walk over the provider's
// API keys or signed-in accounts until one is served or refused for good.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/base/json.hpp"
#include "korv/base/json_rewrite.hpp"
#include "korv/gateway/server.hpp"
#include "korv/convert/translate.hpp"

namespace korv::server {

// A provider's successful reply (2xx, body unread), the request's Call and
// the wire format it was sent in. Whoever reads the reply records the outcome.
struct Dispatched {
    HttpResponse reply;
    Call call;
    Kind kind = Kind::anthropic;
};

// Success, or one complete error answer for the client.
using DispatchResult = std::variant<Dispatched, Response>;

// Sends an Anthropic-form request to the provider of the requested model,
// rotating keys or accounts; failures are answered (and most recorded) here.
boost::asio::awaitable<DispatchResult> dispatch(std::string requested_model, json::value request,
                                                std::shared_ptr<Shared> shared,
                                                const HttpHeaders& client_headers, bool stream);
// The same for a request already in compact form: an Anthropic-format
// provider that may see thinking gets its text with the top level edited;
// every other path reads it into a tree first.
boost::asio::awaitable<DispatchResult> dispatch(std::string requested_model, json::Compacted request,
                                                std::shared_ptr<Shared> shared,
                                                const HttpHeaders& client_headers, bool stream);

// The body an Anthropic-format provider is sent for a compact request: the
// bytes of json::compact(translate::request_for_anthropic(tree, target)).
std::string anthropic_body(json::Compacted request, const UpstreamTarget& target);

// The output cap and thinking switch a route sends for one model.
UpstreamTarget upstream_target(const Route& route, const Provider& provider);

}  // namespace korv::server
