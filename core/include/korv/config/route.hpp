#pragma once
// Which of the user's routes serves the model name a client sends.

#include <optional>
#include <string_view>

#include "korv/config/config.hpp"

namespace korv {

// The model family a name mentions ("opus", then "sonnet", then "haiku",
// ASCII letters compared without case), or nothing.
std::optional<Tier> tier_of_model_name(std::string_view name);

namespace route {

// The route that answers a requested model name: its wire id or "kv-" slug,
// a label or model id, the family it names, else a family default. Nothing
// only when the configuration has no routes.
const Route* resolve(const Config& config, std::string_view name);

}  // namespace route

}  // namespace korv
