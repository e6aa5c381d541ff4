#pragma once
// The pure rules behind the Models screen and the route form: display names,
// the output-cap field, the defaults of a new route, the suggestion filter
// and the changes the route actions make to a configuration copy.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/base/result.hpp"

namespace korvane::app {

// The form's values for a new route.
struct RouteDefaults {
    std::optional<std::string> provider;  // the first provider's id
    korv::Tier tier = korv::Tier::sonnet;
    bool family_default = false;
    bool thinking = true;
    bool long_context = false;
    bool operator==(const RouteDefaults&) const = default;
};

// Which way a route moves in the stored list.
enum class Direction { up, down };

// The name a picked model id gets when the name field is empty:
// "openai/gpt-4o-mini" -> "GPT 4o Mini".
std::string pretty_label(std::string_view model);

// The output-cap field: empty means no cap; "," and "_" separate digits; a
// number of at least 256 that fits 32 bits, else the sentence to show.
korv::Result<std::optional<std::uint32_t>> parse_max_output(const QString& text);

// The sentence parse_max_output refuses with.
inline constexpr const char* kMaxOutputMessage =
    "Max output is a number of tokens, at least 256 (or leave it empty).";

// The form's values for a new route in this configuration: the first family
// (Sonnet, Opus, Haiku) without a route becomes the route's family and it
// becomes that family's default.
RouteDefaults new_route_defaults(const korv::Config& config);

// Most suggestion rows the route form builds.
inline constexpr std::size_t kMaxSuggestions = 40;

// The provider's model ids matching what was typed (lower-cased, not
// trimmed), at most 40 in stored order, without the one already typed.
std::vector<std::string> suggestions(const std::vector<std::string>& models, const QString& typed);

// Changes a route action makes to a configuration copy.
namespace routes {

// Swaps the first route with that id with its neighbour in the whole stored
// list; nothing at either end or for an unknown id.
void move(korv::Config& config, std::string_view id, Direction direction);
// Drops every route with that id.
void remove(korv::Config& config, std::string_view id);
// Replaces the first route with the same id in place, else appends it; a
// route flagged as its family's default takes the flag from the others.
void put(korv::Config& config, const korv::Route& route);
// Marks a model as not on the plan in the first provider with that id.
void mark_off(korv::Config& config, std::string_view provider_id, const std::string& model);

}  // namespace routes

// The phrase in a failed test that marks the model as not on the plan.
inline constexpr std::string_view kNotOnPlan = "Not on your plan.";

// A route's provider name, or "missing provider".
std::string provider_name(const korv::Config& config, const korv::Route& route);
// "{provider} · {model}[ · max {n} out] · in Claude: {wire id}".
std::string route_detail(const korv::Config& config, const korv::Route& route);

}  // namespace korvane::app
