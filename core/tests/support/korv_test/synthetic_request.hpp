#pragma once
// A deterministic stand-in for a long coding-agent conversation (no captured
// data): a large system prompt, tools with large schemas, thinking blocks,
// tool calls and results carrying code, and a "system"-role message inside
// the messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace korv_test {

// An Anthropic Messages request of about `target` bytes for `model`.
std::string synthetic_request(std::string_view model, std::size_t target, unsigned long long seed = 20261218);

}  // namespace korv_test
