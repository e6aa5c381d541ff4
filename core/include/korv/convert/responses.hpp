#pragma once
// The OpenAI Responses side of translation: Codex requests into Anthropic
// requests and Anthropic requests for Responses providers, a provider's
// Responses stream into Anthropic events, whole messages and event lists,
// and Anthropic events back into the Responses stream and object Codex reads.
// Nothing here throws on odd input or fails: ill-typed members take defaults.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/base/result.hpp"

namespace korv {
struct UpstreamTarget;
}

namespace korv::responses {

// ---- Values ----------------------------------------------------------------

// A list of Anthropic stream events, in sending order.
using Events = std::vector<json::value>;

// Names of a Codex request's custom (grammar) tools.
using ToolNames = std::set<std::string, std::less<>>;

// What a Codex request becomes: the Anthropic body and its custom-tool names.
struct AnthropicRequest {
    json::value body;
    ToolNames custom_tools;
};

// Anthropic messages under construction; consecutive blocks of one role merge.
struct Builder {
    std::vector<std::pair<std::string, json::array>> messages;

    // Appends a block under role, dropping text blocks without text.
    void push(std::string_view role, json::value block);
};

// The Anthropic content block a stream converter has open.
enum class BlockKind { none, thinking, text, tool_use };

// A provider's Responses stream turned into Anthropic event values.
struct FromResponses {
    std::string model;
    std::uint64_t index = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool started = false;
    bool args_streamed = false;
    bool saw_tool_use = false;
    bool incomplete = false;
    bool finished = false;
    BlockKind open = BlockKind::none;

    explicit FromResponses(std::string model_name) : model(std::move(model_name)) {}

    // The Anthropic events one parsed provider event amounts to, or the
    // stream's error text (state unchanged).
    Result<Events> push(const json::value& event);
    // The closing events, once; empty afterwards.
    Events finish();

    // Inner steps of push and finish; each appends to out.
    void start(Events& out);
    void open_block(Events& out, BlockKind kind, json::object head);
    void close(Events& out);
};

// What an open Responses output item is.
enum class ItemKind { message, reasoning, function_call, custom_tool_call, other };

// The output item being filled.
struct Open {
    std::string id;
    std::string call_id;
    std::string name;
    std::string buffer;
    std::uint64_t output_index = 0;
    ItemKind kind = ItemKind::other;
};

// Anthropic events turned into the Responses stream (frames) and the final
// response object, for one Codex request.
class ToResponses {
public:
    // Reads the time of creation; tests pass a fixed one.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::string id;
    std::string model;
    std::vector<json::object> output;
    std::optional<Open> open;
    std::optional<std::string> stop_reason;
    ToolNames custom_tools;
    std::string status = "in_progress";
    std::uint64_t created_at = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t seq = 0;
    // Bytes of answer held for the closing events and the response object:
    // texts, reasoning and arguments, and each item's id, name and call id.
    // The caller bounds it; a stream without end would otherwise keep all.
    std::size_t kept = 0;
    bool started = false;
    bool finished = false;

    // A new converter for the model name the client asked for.
    ToResponses(std::string model_name, ToolNames custom_tool_names, const Clock& clock = {});

    // Frames for one Anthropic event (possibly empty).
    std::string push(const json::value& event);
    // Frames that end the response as failed; empty once finished.
    std::string failed(std::string_view message);
    // Frames that end the response; empty once finished.
    std::string finish();
    // The response object in its current state.
    json::object response() const;

private:
    void emit(std::string& out, std::string_view name, json::object event);
    void start(std::string& out);
    void close(std::string& out);
    void text_delta(std::string& out, std::string_view text);
    void read_usage(const json::value& usage);
    void open_item(std::string& out, const json::value* block);
    void content_block_start(std::string& out, const json::value* block);
};

// ---- Functions -------------------------------------------------------------

// prefix + "_" + 24 new lower-case hexadecimal digits.
std::string short_id(std::string_view prefix);

// Server-sent event frames of the events, named by their "type" ("message"
// when that is not a string).
std::string to_sse(std::span<const json::value> events);

// A Codex Responses request as an Anthropic request, with its custom-tool names.
AnthropicRequest request_to_anthropic(const json::value& body, std::optional<std::uint32_t> cap,
                                      bool thinking);

// An Anthropic request as the body for a Responses provider (always
// streamed). Given the request to keep, its texts, tool results and schemas
// are moved into the body instead of copied.
json::value request_from_anthropic(const json::value& body, const UpstreamTarget& target);
json::value request_from_anthropic(json::value&& body, const UpstreamTarget& target);

// Tool-argument text as an object: a JSON object as it is, blank as {},
// anything else as {"input": text}.
json::object parse_args(std::string_view text);

// An image URL (a data: URL or any other) as an Anthropic image block.
json::object image_block(std::string_view url);

// Text of a Responses content value: a string, or the "text" strings of an
// array joined with line feeds.
std::string text_of_parts(const json::value& content);

// Folds Anthropic stream events into one Anthropic message for model.
json::value collect_message(std::span<const json::value> events, std::string_view model);

// Unfolds one Anthropic message into the stream events that carry it.
Events message_to_events(const json::value& message);

}  // namespace korv::responses
