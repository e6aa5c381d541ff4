#pragma once

#include <array>
#include <string_view>

#include "korv/config/config.hpp"

namespace korvane::app {

// One provider the user can add with an API key.
struct Preset {
  std::string_view name;
  std::string_view base_url;  // no trailing "/"; empty only for "Custom"
  std::string_view key_hint;  // the start of the vendor's keys and "…", or empty
  std::string_view key_url;   // where the user gets a key; empty only for "Custom"
  korv::Kind kind;
  korv::Auth auth;
};

// The built-in catalog, in gallery order (the index is the tile's id). The
// last row, "Custom", is the empty form.
extern const std::array<Preset, 58> PRESETS;

}  // namespace korvane::app
