#pragma once
// The user's configuration record, its file "config.json" and the lookups
// every screen, the gateway and the client integration share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/ids.hpp"
#include "korv/base/result.hpp"

namespace korv {

// A provider's wire format.
enum class Kind { anthropic, open_ai, responses };
// How an API key is sent.
enum class Auth { x_api_key, bearer, none };
// The account type of a signed-in provider.
enum class OAuth { chat_gpt, copilot };
// The model family a route stands for.
enum class Tier { opus, sonnet, haiku };

std::string_view to_string(Kind k);
std::string_view to_string(Auth a);
std::string_view to_string(OAuth o);
std::string_view to_string(Tier t);

// An extra HTTP header sent to a provider.
struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// What is known of one provider model.
struct ModelInfo {
    std::vector<std::string> endpoints;
    bool off = false;
    bool no_reasoning = false;
    std::optional<std::uint32_t> max_output;
    bool operator==(const ModelInfo&) const = default;
};

// One upstream service or signed-in account.
struct Provider {
    std::string id;
    std::string name;
    Kind kind = Kind::anthropic;
    std::string base_url;
    Auth auth = Auth::x_api_key;
    std::vector<Header> headers;
    std::vector<std::string> models;
    std::optional<OAuth> oauth;
    std::uint64_t active = 0;
    std::map<std::string, ModelInfo> model_info;  // ordered by key bytes

    // The address requests in the provider's wire format go to.
    std::string chat_url() const;
    // The same in another wire format (a model whose endpoints override kind).
    std::string chat_url(Kind wire) const;
    // The address of the provider's model list.
    std::string models_url() const;
    // The wire format to use for one model (its endpoints override kind).
    Kind kind_for(std::string_view model) const;
    // False when the model is marked as not usable on the plan.
    bool model_usable(std::string_view model) const;

    bool operator==(const Provider&) const = default;
};

// One model offered to the client applications.
struct Route {
    std::string id;
    std::string label;
    std::string provider;
    std::string model;
    Tier tier = Tier::sonnet;
    bool family_default = false;
    std::optional<std::uint32_t> max_output;
    bool thinking = true;
    bool long_context = false;

    // "claude-kv-" followed by the id.
    std::string wire_id() const;

    bool operator==(const Route&) const = default;
};

// The whole user configuration.
struct Config {
    std::uint16_t port = 8787;
    std::string token;
    std::vector<Provider> providers;
    std::vector<Route> routes;
    bool autostart = true;
    std::string theme;

    // Reads "config.json" and normalises it; the defaults on any problem.
    static Config load();
    // Writes "config.json" in the pretty form (does not normalise).
    Status save() const;
    // Repairs the token, the port and the family defaults.
    void normalize();
    // Port 8787, a new token, nothing else.
    static Config make_default();

    const Provider* provider(std::string_view id) const;
    Provider* provider(std::string_view id);
    const Route* route(std::string_view id) const;
    Route* route(std::string_view id);
    // "http://127.0.0.1:" + port.
    std::string base_url() const;
    const Route* family_default(Tier tier) const;
    void set_family_default(std::string_view route_id);
    void remove_provider(std::string_view provider_id);

    bool operator==(const Config&) const = default;
};

// Reads a Config from the file's text; the reason when it is not one.
Result<Config> config_from_json(std::string_view text);
// The byte-exact pretty file text of a Config.
std::string config_to_json(const Config& c);

}  // namespace korv
