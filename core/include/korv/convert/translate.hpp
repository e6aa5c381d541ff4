#pragma once
// Protocol translation between Anthropic Messages (the pivot format) and
// OpenAI Chat Completions, plus the small pieces every converter and the
// gateway share: error bodies, message ids, the token estimate, event frames
// and the splitter of received event streams. Nothing here throws or fails on
// odd input: a missing or ill-typed field takes its default or is left out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korv/base/json.hpp"

namespace korv {

// What the dispatcher tells a request converter about the provider call.
struct UpstreamTarget {
    std::string model;                       // the provider's own model id
    std::optional<std::uint32_t> max_output; // output-token cap; none = no cap
    bool thinking = false;                   // thinking settings may be forwarded

    bool operator==(const UpstreamTarget&) const = default;
};

}  // namespace korv

namespace korv::translate {

// ---- Types ---------------------------------------------------------------

// Splits the bytes of a received event stream, cut anywhere, into the
// payloads of its "data:" lines. One per stream; never shared.
class SseLines {
public:
    // A provider that never ends a line must not grow memory without limit:
    // a longer line is dropped whole and overflowed() turns true.
    static constexpr std::size_t default_max_line = 16u << 20;

    SseLines() = default;
    explicit SseLines(std::size_t max_line) : max_line_(max_line) {}

    // The payloads of the lines these bytes complete, in line order.
    std::vector<std::string> feed(std::string_view bytes);

    // Same, appending the payloads to out (which keeps its capacity).
    void feed(std::string_view bytes, std::vector<std::string>& out);

    // True once a line longer than the limit was dropped.
    bool overflowed() const { return overflowed_; }

    // The start of a line that has not ended yet.
    std::string buffer;

private:
    void take_line(std::string_view line, std::vector<std::string>& out);

    std::size_t max_line_ = default_max_line;
    bool skipping_ = false;    // dropping the rest of an over-long line
    bool overflowed_ = false;
};

// The Anthropic content block a stream converter has open.
struct BlockKind {
    enum Type : std::uint8_t { none, thinking, text, tool_use };
    Type type = none;
    std::uint64_t tool_index = 0;  // the Chat Completions tool-call index (tool_use only)

    bool operator==(const BlockKind&) const = default;
};

// Turns one streamed Chat Completions reply, chunk by chunk, into the frame
// text (or the event values) of an Anthropic event stream. Built by its user
// with `model` set and every other field at its start value.
struct StreamState {
    BlockKind open;
    std::string model;                                          // the name the client asked for
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tools; // (tool-call index, block index)
    std::optional<std::string> finish_reason;
    std::uint64_t index = 0;  // the open block, or the next one when none is open
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool started = false;
    bool saw_tool_use = false;
    bool finished = false;  // also set by the caller after writing its own error event
    // The provider's id of each entry of `tools` ("" when it sent none): lets
    // calls that come without an index still be told apart.
    std::vector<std::string> tool_ids;
    // Lookups over `tools` and `tool_ids`, brought up to date as calls
    // arrive, so a reply with thousands of tool calls is not searched end to
    // end for every fragment.
    struct ToolLookup {
        // Looks ids up by string_view, without copying the chunk's id.
        struct IdHash {
            using is_transparent = void;
            std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
        };
        std::unordered_map<std::uint64_t, std::size_t> slot;  // tool-call index -> entry of `tools`
        std::unordered_map<std::string, std::uint64_t, IdHash, std::equal_to<>> by_id;  // provider id -> tool-call index
        std::uint64_t next = 0;   // one past the highest tool-call index seen
        std::size_t indexed = 0;  // entries of `tools` already in the maps
    };
    ToolLookup tool_lookup;

    // The frames for one chunk (possibly none).
    std::string push(const json::value& chunk);
    void push(const json::value& chunk, std::string& out);
    // The same events as values, appended to `events`: equal to the frames'
    // data read back, for a consumer of events that would otherwise parse
    // the text again.
    void push(const json::value& chunk, std::vector<json::value>& events);

    // The closing frames; empty once `finished` is set.
    std::string finish();
    // The closing events as values; none once `finished` is set.
    void finish(std::vector<json::value>& events);

    // message_start and ping, once per state.
    void start(std::string& out);
    // Closes the open block and opens `block` as `kind` at the current index.
    void open_block(BlockKind kind, const json::value& block, std::string& out);
    // Closes the open block (a thinking block gets its empty signature first).
    void close(std::string& out);
};

// ---- Errors, ids, estimate ----------------------------------------------

// {"type":"error","error":{"type":type,"message":message}}, texts unchanged.
json::value error_body(std::string_view type, std::string_view message);

// The readable message of a provider's error reply body.
std::string upstream_error_message(std::string_view body);

// "msg_kv" and 24 fresh lower-case hexadecimal digits.
std::string new_message_id();

// Plain text of an Anthropic content value (string, or text blocks joined by "\n").
std::string text_of(const json::value& content);

// Local input-token estimate of an Anthropic request: UTF-8 bytes of the
// strings under system, messages and tools ("data" skipped) / 4, at least 1.
std::uint64_t estimate_tokens(const json::value& request);

// ---- Converters -----------------------------------------------------------

// The client's request for an Anthropic-format provider: model replaced,
// max_tokens capped, thinking removed when the target does not allow it.
json::value request_for_anthropic(const json::value& request, const UpstreamTarget& target);
json::value request_for_anthropic(json::value&& request, const UpstreamTarget& target);

// The Chat Completions request body for an Anthropic request. Given the
// request to keep, its big members (texts, tool results, schemas) are moved
// into the body instead of copied.
json::value request_to_openai(const json::value& request, const UpstreamTarget& target);
json::value request_to_openai(json::value&& request, const UpstreamTarget& target);

// One whole Chat Completions reply as an Anthropic message naming `model`.
json::value response_from_openai(const json::value& reply, std::string_view model);

// The Anthropic stop reason for a Chat Completions finish reason.
std::string_view stop_reason_for(std::string_view finish_reason);

// ---- Event frames ---------------------------------------------------------

// Appends "event: <name>\ndata: <compact event>\n\n".
void append_sse_frame(std::string& out, std::string_view name, const json::value& event);

// The frame of one event as text.
std::string sse_frame(std::string_view name, const json::value& event);

}  // namespace korv::translate
