#pragma once
// Random identifiers and the gateway token.

#include <string>
#include <string_view>

namespace korv {

// Six characters from "abcdefghijkmnpqrstuvwxyz23456789" (providers, routes,
// tool-use ids without one).
std::string new_id();

// "kv-" and 48 lower-case hexadecimal digits (192 random bits).
std::string new_token();

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::string_view bytes);

}  // namespace korv
