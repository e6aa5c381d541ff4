#pragma once
// Codex hookup: a provider table in Codex's own "config.toml" that points it
// at the gateway, the model catalog file it reads Korvane's routes from, and
// the state of that hookup. Everything is read afresh from the files on each
// call; the user's file is edited in place, never rewritten from scratch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/base/json.hpp"
#include "korv/base/result.hpp"
#include "korv/base/toml_edit.hpp"

namespace korv::codex {

// The three top-level values found before the first connect ("codex-state.json").
struct Before {
    std::optional<std::string> model_provider;
    std::optional<std::string> model;
    std::optional<std::string> model_catalog_json;
    bool operator==(const Before&) const = default;
};

// The hookup as the window shows it.
struct Status {
    std::optional<std::string> model_label;
    bool installed = false;
    bool connected = false;
    bool needs_update = false;
    bool operator==(const Status&) const = default;
};

// CODEX_HOME as given, else the home folder + ".codex".
std::string home();
// The Codex home + "config.toml".
std::string config_path();
// Korvane's data folder.
std::string data_dir();
// The data folder + "codex-state.json".
std::string state_path();
// The data folder + "codex-models.json".
std::string catalog_path();
// The data folder + "codex-config.before-korvane.toml".
std::string backup_path();

// The model catalog: one entry per route, in the user's order.
json::value catalog(const Config& config);
// Writes the catalog file (pretty, no final newline, owner-only).
korv::Status write_catalog(const Config& config);

// Points Codex at the gateway, or brings the hookup up to date.
korv::Status connect(const Config& config);
// Rewrites the provider table and the catalog when the table is there;
// false (nothing written) when it is not. Without routes it fails as
// connect does and writes nothing.
Result<bool> refresh(const Config& config);
// Removes the provider table and puts back what connect replaced.
korv::Status disconnect();
// The hookup's state; never fails.
Status status(const Config& config);

// The Codex executable: the first of the usual install places that exists,
// in the user's home folder and under the system's root ("/" for the real
// one).
std::optional<std::string> cli_path(std::string_view home_folder, std::string_view system_root);
// The same for the current user on this system.
std::optional<std::string> cli_path();
// The places cli_path looks at, in order (on Linux the system's usr/bin
// last).
std::vector<std::string> cli_candidates(std::string_view home_folder, std::string_view system_root = "/");
// The first path at which something exists (links followed).
std::optional<std::string> first_existing(const std::vector<std::string>& paths);

// Steps of the operations above.
Result<toml::Document> read_doc();
korv::Status write_doc(const toml::Document& doc);
korv::Status set_entries(toml::Document& doc, const Config& config);
const Route* default_route(const std::vector<Route>& routes);
std::optional<std::string> str_at(const toml::Document& doc);
Before read_state();

}  // namespace korv::codex
