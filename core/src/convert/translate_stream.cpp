// A streamed Chat Completions reply turned, chunk by chunk, into the frames
// of an Anthropic event stream. Frames are written straight as text: the
// events have fixed shapes, and building a JSON value per delta would cost
// allocations on every streamed token.

#include <algorithm>
#include <charconv>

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

// content_block_delta with a delta of the given type carrying `text` under `field`.
void block_delta(std::string& out, std::uint64_t index, std::string_view type,
                 std::string_view field, std::string_view text) {
    begin_event(out, "content_block_delta");
    out.append(",\"index\":");
    append_uint(out, index);
    out.append(",\"delta\":{\"type\":\"").append(type).append("\",\"");
    out.append(field).append("\":");
    json::write_string(out, text);
    out.push_back('}');
    end_event(out);
}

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

}  // namespace

std::string StreamState::push(const json::value& chunk) {
    std::string out;
    push(chunk, out);
    return out;
}

void StreamState::push(const json::value& chunk, std::string& out) {
    // Counts first, so usage carried by the first chunk is in message_start.
    if (const json::value* usage = json::get(chunk, "usage")) {
        auto in = json::count(json::get(*usage, "prompt_tokens"));
        if (in && *in > 0) input_tokens = *in;
        auto completion = json::count(json::get(*usage, "completion_tokens"));
        if (completion && *completion > 0) output_tokens = *completion;
    }
    start(out);

    const json::array* choices = json::get_array(chunk, "choices");
    if (!choices || choices->empty()) return;
    const json::value& choice = (*choices)[0];

    if (const json::value* delta = json::get(choice, "delta")) {
        const json::value* reasoning = json::get(*delta, "reasoning_content");
        if (!reasoning) reasoning = json::get(*delta, "reasoning");
        if (auto r = json::str(reasoning); r && !r->empty()) {
            if (open.type != BlockKind::thinking) open_block({BlockKind::thinking}, empty_thinking_block(), out);
            block_delta(out, index, "thinking_delta", "thinking", *r);
        }
        if (auto t = json::str(*delta, "content"); t && !t->empty()) {
            if (open.type != BlockKind::text) open_block({BlockKind::text}, empty_text_block(), out);
            block_delta(out, index, "text_delta", "text", *t);
        }
        if (const json::array* calls = json::get_array(*delta, "tool_calls")) {
            for (const auto& call : *calls) {
                // An empty or missing id counts as none.
                std::string_view id = json::str(call, "id").value_or("");
                std::uint64_t tool = tool_index(*this, json::get(call, "index"), id);
                auto& lookup = synced_lookup(*this);
                auto slot = lookup.slot.find(tool);
                const std::pair<std::uint64_t, std::uint64_t>* seen =
                    slot != lookup.slot.end() ? &tools[slot->second] : nullptr;
                BlockKind kind{BlockKind::tool_use, tool};
                if (!seen) {
                    open_block(kind, tool_use_block(call), out);
                    tools.emplace_back(tool, index);
                    tool_ids.emplace_back(id);
                    saw_tool_use = true;
                } else if (!(open == kind && seen->second == index)) {
                    // Its block was closed when another opened; an Anthropic
                    // stream cannot add to a closed block.
                    continue;
                }
                auto args = json::str(json::pointer(call, "/function/arguments"));
                if (args && !args->empty()) block_delta(out, index, "input_json_delta", "partial_json", *args);
            }
        }
    }

    if (auto reason = json::str(choice, "finish_reason")) finish_reason.emplace(*reason);
}

std::string StreamState::finish() {
    std::string out;
    if (finished) return out;
    finished = true;
    start(out);
    close(out);
    std::string_view stop = saw_tool_use ? "tool_use" : stop_reason_for(finish_reason.value_or("stop"));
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
    return out;
}

void StreamState::start(std::string& out) {
    if (started) return;
    started = true;
    begin_event(out, "message_start");
    out.append(",\"message\":{\"id\":\"").append(new_message_id());
    out.append("\",\"type\":\"message\",\"role\":\"assistant\",\"model\":");
    json::write_string(out, model);
    out.append(",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":");
    append_uint(out, input_tokens);
    out.append(",\"output_tokens\":0}}");
    end_event(out);
    begin_event(out, "ping");
    end_event(out);
}

void StreamState::open_block(BlockKind kind, const json::value& block, std::string& out) {
    close(out);
    begin_event(out, "content_block_start");
    out.append(",\"index\":");
    append_uint(out, index);
    out.append(",\"content_block\":");
    json::compact_to(out, block);
    end_event(out);
    open = kind;
}

void StreamState::close(std::string& out) {
    if (open.type == BlockKind::none) return;
    if (open.type == BlockKind::thinking) block_delta(out, index, "signature_delta", "signature", "");
    begin_event(out, "content_block_stop");
    out.append(",\"index\":");
    append_uint(out, index);
    end_event(out);
    ++index;
    open = BlockKind{};
}

}  // namespace korv::translate
