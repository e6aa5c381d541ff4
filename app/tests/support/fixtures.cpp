/*
 * Builds the two things a window test starts from: a configuration and a home folder on disk.
 * ConfigBuilder starts from the default configuration and changes it through chained calls,
 * holding API keys in a separate map. HomeFixture's chained calls only note what is wanted, and
 * nothing touches the disk until create() runs. create() gets its paths from places(), so code
 * given the same Places looks exactly where the files were written.
 */
#include "fixtures.h"

#include <filesystem>
#include <fstream>

#include "korv/base/json.hpp"
#include "korv/base/paths.hpp"

namespace korvane::test {

namespace fs = std::filesystem;

// Fields not set here keep the defaults of korv::Provider.
korv::Provider provider(std::string id, std::string name, std::string base_url, korv::Kind kind, korv::Auth auth) {
    korv::Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.base_url = std::move(base_url);
    p.kind = kind;
    p.auth = auth;
    return p;
}

korv::Route route(std::string id, std::string label, std::string provider_id, std::string model, korv::Tier tier) {
    korv::Route r;
    r.id = std::move(id);
    r.label = std::move(label);
    r.provider = std::move(provider_id);
    r.model = std::move(model);
    r.tier = tier;
    return r;
}

ConfigBuilder::ConfigBuilder() : config_(korv::Config::make_default()) {
    config_.port = 0;
    // Off by default, so a test that wants the gateway started at launch has to ask for it.
    config_.autostart = false;
}

ConfigBuilder& ConfigBuilder::provider(korv::Provider p) {
    // Providers keep the order of the calls, and a repeated id is added again, not merged.
    config_.providers.push_back(std::move(p));
    return *this;
}

ConfigBuilder& ConfigBuilder::keys(const std::string& provider_id, std::vector<std::string> keys) {
    // A second call for the same provider replaces its list. The id isn't checked against the
    // configured providers.
    keys_[provider_id] = std::move(keys);
    return *this;
}

ConfigBuilder& ConfigBuilder::route(korv::Route r) {
    config_.routes.push_back(std::move(r));
    return *this;
}

ConfigBuilder& ConfigBuilder::port(std::uint16_t port) {
    config_.port = port;
    return *this;
}

ConfigBuilder& ConfigBuilder::token(std::string token) {
    config_.token = std::move(token);
    return *this;
}

ConfigBuilder& ConfigBuilder::autostart(bool on) {
    config_.autostart = on;
    return *this;
}

ConfigBuilder& ConfigBuilder::theme(std::string id) {
    config_.theme = std::move(id);
    return *this;
}

HomeFixture HomeFixture::main_claude() {
    HomeFixture home;
    home.with_main_claude();
    return home;
}

HomeFixture& HomeFixture::with_main_claude() {
    main_ = true;
    return *this;
}

HomeFixture& HomeFixture::with_copy(std::string id, std::string name) {
    copies_.push_back({std::move(id), std::move(name)});
    return *this;
}

HomeFixture& HomeFixture::managed() {
    managed_ = true;
    return *this;
}

HomeFixture& HomeFixture::with_codex() {
    codex_ = true;
    return *this;
}

korv::desktop::Places HomeFixture::places(const std::string& home, const std::string& system) {
    korv::desktop::Places places = korv::desktop::Places::for_home(home);
    // These two fields are moved under system, so a test doesn't depend on what is installed or
    // managed on the machine running it.
    places.claude_app = korv::paths::join(system, "Applications/Claude.app");
    places.managed_prefs = korv::paths::join(system, "Library/Managed Preferences");
    return places;
}

void HomeFixture::create(const std::string& home, const std::string& system, const std::string& codex_home) const {
    const korv::desktop::Places where = places(home, system);
    // create_directories makes missing parents and accepts folders that already exist, so create()
    // can run again on the same home.
    fs::create_directories(home);
    fs::create_directories(system);
    // Only the data folder is made; nothing is created at where.claude_app.
    if (main_) fs::create_directories(fs::path(where.app_support) / "Claude-3p");
    if (managed_) {
        fs::create_directories(where.managed_prefs);
        // The content is a plain word, not a property list, so it suits checks that the file
        // exists, not reading settings. The temporary stream closes at the end of the statement,
        // so the file is complete by then.
        std::ofstream(fs::path(where.managed_prefs) / "com.anthropic.claudefordesktop.plist") << "managed";
    }
    // With no copies the instances file isn't written at all, which differs from a file holding an
    // empty list.
    if (!copies_.empty()) {
        korv::json::array list;
        for (const Copy& copy : copies_) {
            // A copy with id "work" gets the folder home/copies/work, and its entry's data_path
            // names that same folder.
            const fs::path data = fs::path(home) / "copies" / copy.id;
            fs::create_directories(data);
            korv::json::object entry;
            entry["id"] = copy.id;
            entry["name"] = copy.name;
            entry["source_bundle_id"] = "com.anthropic.claudefordesktop";
            entry["data_path"] = data.string();
            list.push_back(std::move(entry));
        }
        // An ofstream doesn't create folders; without this the open would fail silently and no
        // list would be written.
        fs::create_directories(fs::path(where.instances).parent_path());
        std::ofstream(where.instances) << korv::json::compact(korv::json::value(std::move(list)));
    }
    // codex_home is used as given and need not lie under home.
    if (codex_) fs::create_directories(codex_home);
}

}  // namespace korvane::test
