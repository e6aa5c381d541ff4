#pragma once
// Claude Code's route to the gateway: five environment variables, written
// into the "env" of a copy's "settings.json" or shown as shell lines.

#include <string>
#include <utility>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/base/result.hpp"

namespace korv::claude_code {

// The variables in their fixed order: address, token, and the default model
// of each tier that has a route.
std::vector<std::pair<std::string, std::string>> env(const Config& config);

// The variables as "export NAME=value" lines joined by line feeds, without a
// final one. A value with characters beyond letters, digits and "._:/-" is
// single-quoted, so pasting it never runs anything.
std::string shell_snippet(const Config& config);

// Writes the variables into folder/settings.json, keeping the user's own.
Status apply(const std::string& folder, const Config& config);

// Takes the variables out of folder/settings.json again.
Status remove(const std::string& folder);

}  // namespace korv::claude_code
