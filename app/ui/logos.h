#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korv/config/config.hpp"

namespace korvane::app {

// Needles searched in the lower-cased "name base_url", first match decides.
// Vendor needles come first and the general "anthropic", "openai" and
// "chatgpt" last, so a vendor serving an Anthropic-style path
// (".../anthropic") keeps its own logo.
extern const std::array<std::pair<std::string_view, std::string_view>, 42> LOGO_RULES;

// The logo for a provider: by account type first (chat_gpt: "openai",
// copilot: "githubcopilot"), else by LOGO_RULES; none when nothing matches.
std::optional<std::string_view> logo_for(std::string_view name, std::string_view base_url,
                                         std::optional<korv::OAuth> account);

// What a tile without a logo shows: the upper-cased first character of the
// trimmed name ("ß" gives "SS"), or "?" for a blank name.
QString initial_of(std::string_view name);

// The square logo tile (size px): the logo in its own colours ("-color"), a
// one-colour logo tinted with text, or the initial in accent. The property
// "logo" holds the chosen name (empty when none). The tile is named `id` and
// its initial `id` + "-initial", so a screen showing several tiles gives
// each its own id and every part is unique.
QWidget* provider_logo(float size, std::optional<std::string_view> logo, std::string_view name,
                       const QString& id = QStringLiteral("provider-logo"));

// The host (and port) of a base URL, for the line under a provider's name.
std::string host_of(std::string_view url);

}  // namespace korvane::app
