#pragma once
// A deterministic stand-in for a long coding-agent conversation (no captured
// data): a large system prompt, tools with large schemas, thinking blocks,
// tool calls and results carrying code, and a "system"-role message inside
// the messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace korv_test {

// An Anthropic Messages request of about `target` bytes for `model`, spelled
// as JSON.stringify spells it: what Claude Code and the Node SDKs send.
std::string synthetic_request(std::string_view model, std::size_t target, unsigned long long seed = 20261218);

// The same request as another JSON writer spells it, with numbers such as
// "2.5E-1" that the gateway's compact form spells differently.
std::string synthetic_request_respelled(std::string_view model, std::size_t target,
                                        unsigned long long seed = 20261218);

}  // namespace korv_test
