#pragma once
// The small request bodies the gateway's tests send, and readers of what
// comes back.

#include <string>
#include <string_view>
#include <vector>

#include "korv_test/gateway_clients.hpp"

namespace korv_test {

// An Anthropic Messages request of one user message with 256 tokens at most;
// it carries "stream" only when streaming.
std::string message_request(std::string_view model, bool stream = false, std::string_view text = "Hi");

// A Responses request, as Codex sends it, of one user message.
std::string codex_request(std::string_view model, bool stream, std::string_view text = "Hi");

// The "/error/message" of an error body; "<none>" when it has none and
// "<not JSON> " with the body's start when it isn't JSON.
std::string error_message(std::string_view body);
std::string error_message(const HttpReply& reply);

// The pieces of a stream, joined.
std::string joined(const std::vector<std::string>& pieces);

}  // namespace korv_test
