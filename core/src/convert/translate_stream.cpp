// A streamed Chat Completions reply turned, chunk by chunk, into the events
// of an Anthropic event stream: written straight as frame text for a Claude
// client (the events have fixed shapes, and building a JSON value per delta
// would cost allocations on every streamed token), or built as values for a
// converter that consumes events.

#include <algorithm>
#include <charconv>
#include <limits>

#include "korv/base/ids.hpp"
#include "korv/convert/translate.hpp"

namespace korv::translate {

namespace {

void append_uint(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// "event: <type>\ndata: {"type":"<type>"" — the caller adds the other
// members and then end_event.
void begin_event(std::string& out, std::string_view type) {
    out.append("event: ").append(type).append("\ndata: {\"type\":\"").append(type).push_back('"');
}

void end_event(std::string& out) { out.append("}\n\n"); }

// The events written as frame text.
struct FrameText {
    std::string& out;

    void message_start(std::string_view id, std::string_view model, std::uint64_t input_tokens) {
        begin_event(out, "message_start");
        out.append(",\"message\":{\"id\":\"").append(id);
        out.append("\",\"type\":\"message\",\"role\":\"assistant\",\"model\":");
        json::write_string(out, model);
        out.append(",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":");
        append_uint(out, input_tokens);
        out.append(",\"output_tokens\":0}}");
        end_event(out);
    }
    void ping() {
        begin_event(out, "ping");
        end_event(out);
    }
    void block_start(std::uint64_t index, const json::value& block) {
        begin_event(out, "content_block_start");
        out.append(",\"index\":");
        append_uint(out, index);
        out.append(",\"content_block\":");
        json::compact_to(out, block);
        end_event(out);
    }
    // content_block_delta with a delta of the given type carrying `text` under `field`.
    void block_delta(std::uint64_t index, std::string_view type, std::string_view field, std::string_view text) {
        begin_event(out, "content_block_delta");
        out.append(",\"index\":");
        append_uint(out, index);
        out.append(",\"delta\":{\"type\":\"").append(type).append("\",\"");
        out.append(field).append("\":");
        json::write_string(out, text);
        out.push_back('}');
        end_event(out);
    }
    void block_stop(std::uint64_t index) {
        begin_event(out, "content_block_stop");
        out.append(",\"index\":");
        append_uint(out, index);
        end_event(out);
    }
    void message_end(std::string_view stop, std::uint64_t input_tokens, std::uint64_t output_tokens) {
        begin_event(out, "message_delta");
        out.append(",\"delta\":{\"stop_reason\":");
        json::write_string(out, stop);
        out.append(",\"stop_sequence\":null},\"usage\":{\"input_tokens\":");
        append_uint(out, input_tokens);
        out.append(",\"output_tokens\":");
        append_uint(out, output_tokens);
        out.push_back('}');
        end_event(out);
        begin_event(out, "message_stop");
        end_event(out);
    }
};

// A count as the reader gives it back: signed when it fits, so a consumer
// sees the same value whether it got the event or read its frame.
json::value count_value(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json::value(static_cast<std::int64_t>(n));
    }
    return json::value(n);
}

// The same events as values, member for member what reading FrameText's
// frames gives, for a consumer that would otherwise parse them again.
struct EventValues {
    std::vector<json::value>& out;

    json::object& begin(std::string_view type) {
        json::object& e = out.emplace_back(json::object()).get_object();
        e["type"] = type;
        return e;
    }
    void message_start(std::string_view id, std::string_view model, std::uint64_t input_tokens) {
        json::object& e = begin("message_start");
        json::object message;
        message["id"] = id;
        message["type"] = "message";
        message["role"] = "assistant";
        message["model"] = model;
        message["content"] = json::array();
        message["stop_reason"] = nullptr;
        message["stop_sequence"] = nullptr;
        json::object usage;
        usage["input_tokens"] = count_value(input_tokens);
        usage["output_tokens"] = count_value(0);
        message["usage"] = std::move(usage);
        e["message"] = std::move(message);
    }
    void ping() { begin("ping"); }
    void block_start(std::uint64_t index, const json::value& block) {
        json::object& e = begin("content_block_start");
        e["index"] = count_value(index);
        e["content_block"] = block;
    }
    void block_delta(std::uint64_t index, std::string_view type, std::string_view field, std::string_view text) {
        json::object& e = begin("content_block_delta");
        e["index"] = count_value(index);
        json::object delta;
        delta["type"] = type;
        delta[field] = text;
        e["delta"] = std::move(delta);
    }
    void block_stop(std::uint64_t index) {
        json::object& e = begin("content_block_stop");
        e["index"] = count_value(index);
    }
    void message_end(std::string_view stop, std::uint64_t input_tokens, std::uint64_t output_tokens) {
        json::object& e = begin("message_delta");
        json::object delta;
        delta["stop_reason"] = stop;
        delta["stop_sequence"] = nullptr;
        e["delta"] = std::move(delta);
        json::object usage;
        usage["input_tokens"] = count_value(input_tokens);
        usage["output_tokens"] = count_value(output_tokens);
        e["usage"] = std::move(usage);
        begin("message_stop");
    }
};

const json::value& empty_thinking_block() {
    static const json::value block = [] {
        json::object b;
        b["type"] = "thinking";
        b["thinking"] = "";
        b["signature"] = "";
        return json::value(std::move(b));
    }();
    return block;
}

const json::value& empty_text_block() {
    static const json::value block = [] {
        json::object b;
        b["type"] = "text";
        b["text"] = "";
        return json::value(std::move(b));
    }();
    return block;
}

json::value tool_use_block(const json::value& call) {
    json::object b;
    b["type"] = "tool_use";
    auto id = json::str(call, "id");
    if (id && !id->empty()) {
        b["id"] = *id;
    } else {
        b["id"] = "toolu_" + new_id();
    }
    b["name"] = json::str(json::pointer(call, "/function/name")).value_or("");
    b["input"] = json::object();
    return b;
}

// Brings the lookups up to date with the entries added to `tools` since the
// last call; the first entry of an index or id wins, as a search would find.
StreamState::ToolLookup& synced_lookup(StreamState& s) {
    auto& l = s.tool_lookup;
    if (l.indexed > s.tools.size()) l = {};
    for (; l.indexed < s.tools.size(); ++l.indexed) {
        std::uint64_t tool = s.tools[l.indexed].first;
        l.slot.try_emplace(tool, l.indexed);
        if (l.indexed < s.tool_ids.size() && !s.tool_ids[l.indexed].empty()) {
            l.by_id.try_emplace(s.tool_ids[l.indexed], tool);
        }
        l.next = std::max(l.next, tool + 1);
    }
    return l;
}

// The tool-call index of a streamed tool call. Some providers send calls
// without an index; each new id then starts a new call instead of having its
// arguments run into the previous call's, and fragments without an id go on
// with the call that is open.
std::uint64_t tool_index(StreamState& s, const json::value* index, std::string_view id) {
    if (auto n = json::count(index)) return *n;
    if (id.empty()) return s.open.type == BlockKind::tool_use ? s.open.tool_index : 0;
    auto& l = synced_lookup(s);
    auto found = l.by_id.find(id);
    return found != l.by_id.end() ? found->second : l.next;
}

// message_start and ping, once per state.
template <class Out>
void start_in(StreamState& s, Out& out) {
    if (s.started) return;
    s.started = true;
    out.message_start(new_message_id(), s.model, s.input_tokens);
    out.ping();
}

// Closes the open block (a thinking block gets its empty signature first).
template <class Out>
void close_in(StreamState& s, Out& out) {
    if (s.open.type == BlockKind::none) return;
    if (s.open.type == BlockKind::thinking) out.block_delta(s.index, "signature_delta", "signature", "");
    out.block_stop(s.index);
    ++s.index;
    s.open = BlockKind{};
}

// Closes the open block and opens `block` as `kind` at the current index.
template <class Out>
void open_in(StreamState& s, BlockKind kind, const json::value& block, Out& out) {
    close_in(s, out);
    out.block_start(s.index, block);
    s.open = kind;
}

template <class Out>
void push_in(StreamState& s, const json::value& chunk, Out& out) {
    // Counts first, so usage carried by the first chunk is in message_start.
    if (const json::value* usage = json::get(chunk, "usage")) {
        auto in = json::count(json::get(*usage, "prompt_tokens"));
        if (in && *in > 0) s.input_tokens = *in;
        auto completion = json::count(json::get(*usage, "completion_tokens"));
        if (completion && *completion > 0) s.output_tokens = *completion;
    }
    start_in(s, out);

    const json::array* choices = json::get_array(chunk, "choices");
    if (!choices || choices->empty()) return;
    const json::value& choice = (*choices)[0];

    if (const json::value* delta = json::get(choice, "delta")) {
        const json::value* reasoning = json::get(*delta, "reasoning_content");
        if (!reasoning) reasoning = json::get(*delta, "reasoning");
        if (auto r = json::str(reasoning); r && !r->empty()) {
            if (s.open.type != BlockKind::thinking) open_in(s, {BlockKind::thinking}, empty_thinking_block(), out);
            out.block_delta(s.index, "thinking_delta", "thinking", *r);
        }
        if (auto t = json::str(*delta, "content"); t && !t->empty()) {
            if (s.open.type != BlockKind::text) open_in(s, {BlockKind::text}, empty_text_block(), out);
            out.block_delta(s.index, "text_delta", "text", *t);
        }
        if (const json::array* calls = json::get_array(*delta, "tool_calls")) {
            for (const auto& call : *calls) {
                // An empty or missing id counts as none.
                std::string_view id = json::str(call, "id").value_or("");
                std::uint64_t tool = tool_index(s, json::get(call, "index"), id);
                auto& lookup = synced_lookup(s);
                auto slot = lookup.slot.find(tool);
                const std::pair<std::uint64_t, std::uint64_t>* seen =
                    slot != lookup.slot.end() ? &s.tools[slot->second] : nullptr;
                BlockKind kind{BlockKind::tool_use, tool};
                if (!seen) {
                    open_in(s, kind, tool_use_block(call), out);
                    s.tools.emplace_back(tool, s.index);
                    s.tool_ids.emplace_back(id);
                    s.saw_tool_use = true;
                } else if (!(s.open == kind && seen->second == s.index)) {
                    // Its block was closed when another opened; an Anthropic
                    // stream cannot add to a closed block.
                    continue;
                }
                auto args = json::str(json::pointer(call, "/function/arguments"));
                if (args && !args->empty()) out.block_delta(s.index, "input_json_delta", "partial_json", *args);
            }
        }
    }

    if (auto reason = json::str(choice, "finish_reason")) s.finish_reason.emplace(*reason);
}

template <class Out>
void finish_in(StreamState& s, Out& out) {
    if (s.finished) return;
    s.finished = true;
    start_in(s, out);
    close_in(s, out);
    std::string_view stop = s.saw_tool_use ? "tool_use" : stop_reason_for(s.finish_reason.value_or("stop"));
    out.message_end(stop, s.input_tokens, s.output_tokens);
}

}  // namespace

std::string StreamState::push(const json::value& chunk) {
    std::string out;
    push(chunk, out);
    return out;
}

void StreamState::push(const json::value& chunk, std::string& out) {
    FrameText text{out};
    push_in(*this, chunk, text);
}

void StreamState::push(const json::value& chunk, std::vector<json::value>& events) {
    EventValues values{events};
    push_in(*this, chunk, values);
}

std::string StreamState::finish() {
    std::string out;
    FrameText text{out};
    finish_in(*this, text);
    return out;
}

void StreamState::finish(std::vector<json::value>& events) {
    EventValues values{events};
    finish_in(*this, values);
}

void StreamState::start(std::string& out) {
    FrameText text{out};
    start_in(*this, text);
}

void StreamState::open_block(BlockKind kind, const json::value& block, std::string& out) {
    FrameText text{out};
    open_in(*this, kind, block, text);
}

void StreamState::close(std::string& out) {
    FrameText text{out};
    close_in(*this, text);
}

}  // namespace korv::translate
