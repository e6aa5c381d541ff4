#pragma once
// Test data for the window: a configuration built in a line or two, and a
// temporary home with the client applications a test needs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/hookups/desktop.hpp"

namespace korvane::test {

// A provider base URL the harness replaces with its fake provider's address
// (a path after it is kept: kFakeUrl + "/v1").
inline constexpr const char* kFakeUrl = "http://fake-provider.invalid";

// An API-key provider.
korv::Provider provider(std::string id, std::string name, std::string base_url = kFakeUrl,
                        korv::Kind kind = korv::Kind::anthropic, korv::Auth auth = korv::Auth::x_api_key);
// A route to a provider's model.
korv::Route route(std::string id, std::string label, std::string provider_id, std::string model,
                  korv::Tier tier = korv::Tier::sonnet);

class ConfigBuilder {
public:
    ConfigBuilder();

    ConfigBuilder& provider(korv::Provider p);
    // The provider's stored API keys, written to the secret store before start.
    ConfigBuilder& keys(const std::string& provider_id, std::vector<std::string> keys);
    ConfigBuilder& route(korv::Route r);
    ConfigBuilder& port(std::uint16_t port);  // 0: the harness picks a free one
    ConfigBuilder& token(std::string token);
    ConfigBuilder& autostart(bool on);
    ConfigBuilder& theme(std::string id);

    const korv::Config& config() const { return config_; }
    const std::map<std::string, std::vector<std::string>>& stored_keys() const { return keys_; }

private:
    korv::Config config_;
    std::map<std::string, std::vector<std::string>> keys_;
};

// A temporary home with Claude Desktop installations and Codex as a test asks.
class HomeFixture {
public:
    // Nothing installed.
    static HomeFixture empty() { return {}; }
    // The main Claude app (its "Claude-3p" folder exists).
    static HomeFixture main_claude();

    HomeFixture& with_main_claude();
    // A companion copy listed in the companion app's instances file.
    HomeFixture& with_copy(std::string id, std::string name);
    // The main app's settings managed by the organisation.
    HomeFixture& managed();
    // Codex's home folder exists.
    HomeFixture& with_codex();

    // Creates the folders and files under `home`; `system` stands in for the
    // system roots (applications, managed preferences).
    void create(const std::string& home, const std::string& system, const std::string& codex_home) const;
    // Places pointing into those folders.
    static korv::desktop::Places places(const std::string& home, const std::string& system);

private:
    struct Copy {
        std::string id;
        std::string name;
    };
    bool main_ = false;
    bool managed_ = false;
    bool codex_ = false;
    std::vector<Copy> copies_;
};

}  // namespace korvane::test
