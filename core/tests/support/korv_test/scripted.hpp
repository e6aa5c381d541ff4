#pragma once
// Scripted turns of the fake provider for end-to-end and client tests: one
// assistant turn (reasoning, text, a tool call) answered in the wire format
// of the request's path, whole or streamed as the request asks (a Responses
// provider always streams), plus readers for what a request carries.
//
//   fake.on_any([](const Recorded& r) {
//       scripted::Turn t;
//       t.tool_name = "Bash";
//       t.tool_input = {{"command", "echo hi"}};
//       return scripted::reply(r, t);
//   });

#include <string>
#include <string_view>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/fake_provider.hpp"

namespace korv_test::scripted {

// What the assistant says in one turn.
struct Turn {
    std::string thinking;
    std::string text;
    std::string tool_name;  // empty: no tool call
    korv::json::object tool_input;
    unsigned input_tokens = 21;
    unsigned output_tokens = 13;
};

// The turn in the format of r's path ("/messages", "/chat/completions" or
// "/responses"); any other path gets a 404 refusal. The model echoes the
// request's, and every reply carries call ids of its own.
Reply reply(const Recorded& r, const Turn& turn);

// The text of the request's last user turn ("messages" or "input"), its
// text parts joined.
std::string last_user_text(const korv::json::value& body);
// The text of every user turn, joined by line feeds: clients put their own
// turns (context, reminders) after the user's prompt.
std::string user_text(const korv::json::value& body);
// The names of the offered tools, in order (Anthropic, Chat or Responses form).
std::vector<std::string> tool_names(const korv::json::value& body);
// Whether the request offers a tool of this name.
bool offers_tool(const korv::json::value& body, std::string_view name);
// Whether the request carries a tool's result, in any of the three forms.
bool has_tool_result(const korv::json::value& body);
// The text of every tool result the request carries, in order, joined by
// line feeds.
std::string tool_results(const korv::json::value& body);

// One tool call in a request's history.
struct Call {
    std::string name;
    korv::json::value input;  // the arguments as JSON; a custom call's text under "input"
};
// The tool calls in the request's history, in order, in any of the three forms.
std::vector<Call> tool_calls(const korv::json::value& body);

// A text cut into a few pieces at character boundaries, so streams carry
// several deltas and never split a UTF-8 sequence.
std::vector<std::string> pieces(std::string_view text);

}  // namespace korv_test::scripted
