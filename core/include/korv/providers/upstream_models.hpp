#pragma once
// Calls the main window makes straight to a provider, outside the gateway:
// reading a provider's model list and testing one model, either directly or
// through the running gateway. Each call blocks its (background) thread,
// runs on a runtime of its own, and touches no gateway state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/base/json.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv/base/result.hpp"

namespace korv::upstream {

// ---- Values ----------------------------------------------------------------

// One successful model listing.
struct ModelList {
    std::vector<std::string> ids;               // sorted by bytes, each once
    std::map<std::string, ModelInfo> info;      // only entries with some content

    bool operator==(const ModelList&) const = default;
};

// Limits on each request of these calls (connecting, the reply head and the
// whole body); tests shorten them.
struct Timeouts {
    std::chrono::milliseconds list{30000};            // each model-list request
    std::chrono::milliseconds test{60000};            // each direct test attempt
    std::chrono::milliseconds responses_test{90000};  // the one Responses-format attempt
    std::chrono::milliseconds gateway{120000};        // a test through the gateway
};

// The request headers and current tokens of a provider's active account.
struct AccountHeaders {
    HttpHeaders headers;
    oauth::Tokens tokens;
};

// ---- Functions -------------------------------------------------------------

// The models the provider offers, key by key (API keys) or over every
// signed-in account, merged. Blocking.
Result<ModelList> list_models(const Provider& provider, const std::vector<std::string>& keys,
                              const Timeouts& timeouts = {});

// A model-list reply body read as ids and facts; nothing when it is not a list.
std::optional<ModelList> parse_model_list(std::string_view body);

// A model-list reply body read as sorted unique ids; nothing when it is not a list.
std::optional<std::vector<std::string>> parse_models(std::string_view body);

// Merges the lists of several accounts of one provider, in account order.
ModelList merge_lists(const std::vector<ModelList>& lists);

// Sends "Reply with just: OK" to the provider's model in that model's wire
// format; the reply's text or why it failed. Blocking.
Result<std::string> test_model(const Provider& provider, const std::vector<std::string>& keys,
                               std::string_view model, const Timeouts& timeouts = {});

// Sends the same request through the gateway on 127.0.0.1:port under a
// route's wire id. Blocking.
Result<std::string> test_through_gateway(std::uint16_t port, std::string_view token,
                                         std::string_view model, const Timeouts& timeouts = {});

// The common headers plus the account headers of the provider's active
// signed-in account, with its current tokens; the account's own failure
// text, or "not a signed-in provider".
boost::asio::awaitable<Result<AccountHeaders>> oauth_headers(std::shared_ptr<HttpClient> client,
                                                             Provider provider);

// What a test shows of an Anthropic message: its text parts joined and
// trimmed, cut to 80 characters, or a note that the reply was empty.
std::string reply_text(const json::value& message);

}  // namespace korv::upstream
