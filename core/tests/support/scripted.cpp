/*
 * Builds a provider's answer from one scripted turn, and reads back what a request body carries.
 * reply picks a builder by the end of the path and hands it the turn and the model name; builders
 * of whole replies return one JSON value, builders of streams a list of event frames in sending
 * order. The turn's non-empty parts come out as thinking, then text, then the tool call. The
 * readers look up the list of turns first and then tell the wire formats apart by the shape of
 * each entry, so they need no format argument. The id counter is the one piece of state kept
 * between calls.
 */
#include "korv_test/scripted.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdint>

namespace json = korv::json;

namespace korv_test::scripted {
namespace {

std::string frame(std::string_view event, const json::value& data) { return wire::frame(event, data); }

// Call ids differ from reply to reply, as a provider's do; clients may keep
// track of calls by id across turns.
std::string next_id(std::string_view prefix) {
    // One counter serves every prefix, so numbers are not consecutive within a prefix:
    // "toolu_fake1" may be followed by "msg_fake2". It is atomic so that replies built on several
    // threads still get distinct ids.
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + "_fake" + std::to_string(++counter);
}

// The tool name alone decides: a turn with both text and a tool call stops with "tool_use".
std::string stop_reason_of(const Turn& t) { return t.tool_name.empty() ? "end_turn" : "tool_use"; }

// ---- Anthropic Messages ------------------------------------------------------------

json::value anthropic_whole(const Turn& t, std::string_view model) {
    // Stays an empty list when the turn has no thinking, text or tool name.
    json::array content;
    if (!t.thinking.empty())
        content.push_back(json::object{{"type", "thinking"}, {"thinking", t.thinking}, {"signature", "sig-fake"}});
    if (!t.text.empty()) content.push_back(json::object{{"type", "text"}, {"text", t.text}});
    // tool_input is dropped when tool_name is empty, so a call needs its name set.
    if (!t.tool_name.empty())
        content.push_back(json::object{
            {"type", "tool_use"}, {"id", next_id("toolu")}, {"name", t.tool_name}, {"input", t.tool_input}});
    return json::object{{"id", next_id("msg")},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", content},
                        {"stop_reason", stop_reason_of(t)},
                        {"stop_sequence", nullptr},
                        {"usage", json::object{{"input_tokens", t.input_tokens}, {"output_tokens", t.output_tokens}}}};
}

// Frames follow the order of an Anthropic stream: message_start, ping, the content blocks one
// after another, message_delta, message_stop. Clients assemble the message from this order, so a
// block has to be stopped before the next one starts.
std::vector<std::string> anthropic_stream(const Turn& t, std::string_view model) {
    std::vector<std::string> f;
    // The opening message is a skeleton: empty content, a null stop reason and an output count of
    // 1. The turn's own stop reason and output count follow in message_delta.
    json::object msg{{"id", next_id("msg")},  {"type", "message"},        {"role", "assistant"},
                     {"model", model},        {"content", json::array{}}, {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"usage", json::object{{"input_tokens", t.input_tokens}, {"output_tokens", 1}}}};
    f.push_back(frame("message_start", json::object{{"type", "message_start"}, {"message", msg}}));
    f.push_back(frame("ping", json::object{{"type", "ping"}}));
    std::uint64_t index = 0;
    // Emits one whole block: start, deltas, stop. The three kinds of event share the current
    // index, which moves on after the stop, so blocks are numbered from 0 without gaps; a turn
    // without thinking has its text at index 0.
    auto block = [&](json::object head, const std::vector<json::object>& deltas) {
        f.push_back(frame("content_block_start",
                          json::object{{"type", "content_block_start"}, {"index", index}, {"content_block", head}}));
        for (const auto& d : deltas)
            f.push_back(frame("content_block_delta",
                              json::object{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
        f.push_back(frame("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    };
    if (!t.thinking.empty()) {
        std::vector<json::object> d;
        for (auto& p : pieces(t.thinking)) d.push_back(json::object{{"type", "thinking_delta"}, {"thinking", p}});
        // The signature travels as the last delta of the thinking block, after the text it belongs
        // to; the block's start carries it empty.
        d.push_back(json::object{{"type", "signature_delta"}, {"signature", "sig-fake"}});
        block(json::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, d);
    }
    if (!t.text.empty()) {
        std::vector<json::object> d;
        for (auto& p : pieces(t.text)) d.push_back(json::object{{"type", "text_delta"}, {"text", p}});
        block(json::object{{"type", "text"}, {"text", ""}}, d);
    }
    if (!t.tool_name.empty()) {
        std::vector<json::object> d;
        // The input is serialized first and the resulting text is cut, so a single piece is
        // usually not valid JSON and a client has to join them before parsing. Even an empty input
        // gives two pieces, "{" and "}".
        for (auto& p : pieces(json::compact(t.tool_input)))
            d.push_back(json::object{{"type", "input_json_delta"}, {"partial_json", p}});
        // The start event carries an empty input object; the real arguments arrive through the
        // deltas alone.
        block(json::object{{"type", "tool_use"}, {"id", next_id("toolu")}, {"name", t.tool_name},
                           {"input", json::object{}}},
              d);
    }
    f.push_back(frame("message_delta",
                      json::object{{"type", "message_delta"},
                                   {"delta", json::object{{"stop_reason", stop_reason_of(t)}, {"stop_sequence", nullptr}}},
                                   {"usage", json::object{{"output_tokens", t.output_tokens}}}}));
    f.push_back(frame("message_stop", json::object{{"type", "message_stop"}}));
    return f;
}

// ---- Chat Completions ----------------------------------------------------------------

json::object chat_usage(const Turn& t) {
    // The total is derived, so it agrees with its parts: the default turn gives 21 + 13 = 34.
    return json::object{{"prompt_tokens", t.input_tokens},
                        {"completion_tokens", t.output_tokens},
                        {"total_tokens", t.input_tokens + t.output_tokens}};
}

// The same choice as stop_reason_of, in the words of the Chat format.
std::string chat_finish(const Turn& t) { return t.tool_name.empty() ? "stop" : "tool_calls"; }

json::value chat_whole(const Turn& t, std::string_view model) {
    // Without text the content is null rather than an empty string, as in a Chat reply that holds
    // just a tool call.
    json::object message{{"role", "assistant"}, {"content", t.text.empty() ? json::value(nullptr) : json::value(t.text)}};
    // Set only when there is thinking, so a client sees no reasoning field otherwise.
    if (!t.thinking.empty()) message["reasoning_content"] = t.thinking;
    if (!t.tool_name.empty())
        message["tool_calls"] = json::array{json::object{
            {"id", next_id("call")},
            {"type", "function"},
            {"function", json::object{{"name", t.tool_name}, {"arguments", json::compact(t.tool_input)}}}}};
    return json::object{
        {"id", next_id("chatcmpl")},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", model},
        {"choices", json::array{json::object{{"index", 0}, {"message", message}, {"finish_reason", chat_finish(t)}}}},
        {"usage", chat_usage(t)}};
}

std::vector<std::string> chat_stream(const Turn& t, std::string_view model) {
    std::vector<std::string> f;
    // Drawn once and captured by the lambda below, because the chunks of one completion share an
    // id; calling next_id for each chunk would make them look like separate replies.
    const std::string id = next_id("chatcmpl");
    // Wraps a delta as the single choice of a chunk. The finish reason is null until the closing
    // chunk.
    auto chunk = [&](json::object delta, json::value finish) {
        return frame("", json::object{{"id", id},
                                      {"object", "chat.completion.chunk"},
                                      {"created", 1},
                                      {"model", model},
                                      {"choices", json::array{json::object{
                                                      {"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    // Announces the role before any content, and is sent even when the turn has no text.
    f.push_back(chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr));
    // An empty string yields no pieces, so absent thinking or text adds no chunks and needs no
    // test here.
    for (auto& p : pieces(t.thinking)) f.push_back(chunk(json::object{{"reasoning_content", p}}, nullptr));
    for (auto& p : pieces(t.text)) f.push_back(chunk(json::object{{"content", p}}, nullptr));
    if (!t.tool_name.empty()) {
        // The first chunk of the call has its id and name with empty arguments. Later chunks carry
        // the index and an argument piece, so a client has to match them to the call by index.
        f.push_back(chunk(json::object{{"tool_calls", json::array{json::object{
                                                          {"index", 0},
                                                          {"id", next_id("call")},
                                                          {"type", "function"},
                                                          {"function", json::object{{"name", t.tool_name},
                                                                                    {"arguments", ""}}}}}}},
                          nullptr));
        for (auto& p : pieces(json::compact(t.tool_input)))
            f.push_back(chunk(json::object{{"tool_calls", json::array{json::object{
                                                              {"index", 0},
                                                              {"function", json::object{{"arguments", p}}}}}}},
                              nullptr));
    }
    // The finish reason comes with an empty delta, after the content and the tool arguments have
    // been sent.
    f.push_back(chunk(json::object{}, json::string(chat_finish(t))));
    // Usage comes in a chunk of its own with an empty choices list, so a client must not assume a
    // first choice in every chunk. It is sent whether or not the request asked for usage.
    f.push_back(frame("", json::object{{"id", id},
                                       {"object", "chat.completion.chunk"},
                                       {"created", 1},
                                       {"model", model},
                                       {"choices", json::array{}},
                                       {"usage", chat_usage(t)}}));
    // The end marker is not JSON, so it is written out by hand, with the blank line that ends an
    // event.
    f.push_back("data: [DONE]\n\n");
    return f;
}

// ---- Responses (always a stream) ---------------------------------------------------------

std::vector<std::string> responses_stream(const Turn& t, std::string_view model) {
    std::vector<std::string> f;
    std::uint64_t seq = 0;
    // Builds one event and numbers it: response.created gets 0 and each later event one more. The
    // fields of e are copied in after type and sequence_number, so a field with either of those
    // names would replace the value set here.
    auto ev = [&](std::string_view type, json::object e) {
        json::object out{{"type", type}, {"sequence_number", seq++}};
        for (auto& kv : e) out[kv.key()] = kv.value();
        f.push_back(frame(type, out));
    };
    // Kept for the whole stream: sent now as in progress with no output, then filled in at the end
    // and sent again in response.completed under the same id.
    json::object response{{"id", next_id("resp")}, {"object", "response"}, {"created_at", 1},
                          {"status", "in_progress"}, {"model", model},      {"output", json::array{}}};
    ev("response.created", json::object{{"response", response}});
    // Collects the finished items, so that the final response repeats what the stream delivered,
    // in the same order as the output indexes.
    json::array output;
    std::uint64_t index = 0;
    if (!t.thinking.empty()) {
        const std::string id = next_id("rs");
        // The item is announced with an empty summary and completed in place below, so the added
        // and done events agree on id and type.
        json::object item{{"id", id}, {"type", "reasoning"}, {"summary", json::array{}}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        ev("response.reasoning_summary_part.added",
           json::object{{"item_id", id}, {"output_index", index}, {"summary_index", 0},
                        {"part", json::object{{"type", "summary_text"}, {"text", ""}}}});
        for (auto& p : pieces(t.thinking))
            ev("response.reasoning_summary_text.delta",
               json::object{{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"delta", p}});
        // The done event carries the full text, not the last piece, so a client may take it
        // instead of joining the deltas.
        item["summary"] = json::array{json::object{{"type", "summary_text"}, {"text", t.thinking}}};
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    if (!t.text.empty()) {
        const std::string id = next_id("msg");
        json::object item{{"id", id}, {"type", "message"}, {"status", "in_progress"},
                          {"role", "assistant"}, {"content", json::array{}}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        ev("response.content_part.added",
           json::object{{"item_id", id}, {"output_index", index}, {"content_index", 0},
                        {"part", json::object{{"type", "output_text"}, {"text", ""}, {"annotations", json::array{}}}}});
        for (auto& p : pieces(t.text))
            ev("response.output_text.delta",
               json::object{{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"delta", p}});
        // The finished part is built once and used both in content_part.done and in the item's
        // content, which keeps the two equal.
        json::object part{{"type", "output_text"}, {"text", t.text}, {"annotations", json::array{}}};
        ev("response.output_text.done",
           json::object{{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"text", t.text}});
        ev("response.content_part.done",
           json::object{{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
        // Status and content must be set before the done event and the push into output, since
        // both take the item as it stands.
        item["status"] = "completed";
        item["content"] = json::array{part};
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    if (!t.tool_name.empty()) {
        const std::string id = next_id("fc");
        std::string args = json::compact(t.tool_input);
        // The item has two ids: id ties the argument events to this item through item_id, while
        // call_id is the one a later tool result refers to.
        json::object item{{"id", id}, {"type", "function_call"}, {"status", "in_progress"},
                          {"call_id", next_id("call")}, {"name", t.tool_name}, {"arguments", ""}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        for (auto& p : pieces(args))
            ev("response.function_call_arguments.delta",
               json::object{{"item_id", id}, {"output_index", index}, {"delta", p}});
        ev("response.function_call_arguments.done",
           json::object{{"item_id", id}, {"output_index", index}, {"arguments", args}});
        item["status"] = "completed";
        item["arguments"] = args;
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        // The index is not advanced here because the tool call is the last item of a turn.
        output.push_back(item);
    }
    // The counts and the output list appear only in this last event, so a client that stops
    // reading early has no usage.
    response["status"] = "completed";
    response["output"] = output;
    response["usage"] = json::object{{"input_tokens", t.input_tokens},
                                     {"output_tokens", t.output_tokens},
                                     {"total_tokens", t.input_tokens + t.output_tokens}};
    ev("response.completed", json::object{{"response", response}});
    return f;
}

// The text parts of a content value (a string, or a list of parts).
std::string text_of(const json::value* content) {
    // A missing content reads as empty text. In a list, parts without a "text" string, such as
    // images, are skipped, and the others are joined with nothing between them.
    if (!content) return {};
    if (auto s = json::str(content)) return std::string(*s);
    std::string text;
    if (const auto* parts = content->if_array())
        for (const auto& p : *parts)
            if (auto s = json::str(p, "text")) text += *s;
    return text;
}

// "messages" wins if a body has both lists. The result is null when neither is found, which
// callers treat as a request without turns.
const json::array* turns_of(const json::value& body) {
    const json::array* turns = json::get_array(body, "messages");
    return turns ? turns : json::get_array(body, "input");
}

}  // namespace

Reply reply(const Recorded& r, const Turn& turn) {
    json::value body = r.json();
    // The fallback name keeps a request without a model answerable.
    std::string model(json::str(body, "model").value_or("fake-model"));
    // Matching the end of the path lets any prefix through, so "/v1/messages" and "/messages" get
    // the same answer.
    if (r.path.ends_with("/messages"))
        return r.wants_stream() ? Reply::sse(anthropic_stream(turn, model)) : Reply::json(200, anthropic_whole(turn, model));
    if (r.path.ends_with("/chat/completions"))
        return r.wants_stream() ? Reply::sse(chat_stream(turn, model)) : Reply::json(200, chat_whole(turn, model));
    if (r.path.ends_with("/responses")) return Reply::sse(responses_stream(turn, model));
    return Reply::error(404, "No such path.");
}

std::string last_user_text(const json::value& body) {
    std::string text;
    // Each user turn overwrites the one before, so the last stays. In the Anthropic form tool
    // results also come in user turns and have no "text" of their own, so a request ending in
    // nothing but results gives an empty string.
    if (const json::array* turns = turns_of(body))
        for (const auto& t : *turns)
            if (json::str(t, "role") == "user") text = text_of(json::get(t, "content"));
    return text;
}

std::string user_text(const json::value& body) {
    std::string text;
    // The line feed is added once some text has been gathered, so empty turns at the start leave
    // no trace while a later one does: "", "a", "" gives "a" and a line feed.
    if (const json::array* turns = turns_of(body))
        for (const auto& t : *turns)
            if (json::str(t, "role") == "user") text += (text.empty() ? "" : "\n") + text_of(json::get(t, "content"));
    return text;
}

std::vector<std::string> tool_names(const json::value& body) {
    std::vector<std::string> names;
    if (const json::array* tools = json::get_array(body, "tools"))
        for (const auto& t : *tools) {
            // A name on the tool itself is tried first, then the nested one of the Chat form. A
            // tool with neither is left out, so the list can be shorter than the request's.
            if (auto n = json::str(t, "name")) names.emplace_back(*n);
            else if (auto fn = json::str(json::pointer(t, "/function/name"))) names.emplace_back(*fn);
        }
    return names;
}

bool offers_tool(const json::value& body, std::string_view name) {
    // Names are compared exactly, including case.
    for (const auto& n : tool_names(body))
        if (n == name) return true;
    return false;
}

std::string tool_results(const json::value& body) {
    std::vector<std::string> found;
    if (const json::array* turns = turns_of(body))
        for (const auto& t : *turns) {
            auto type = json::str(t, "type");
            // The branches are tried in order and one entry takes a single branch. A Chat tool
            // message may hold its content as a list, so its role has to be tested before the
            // Anthropic branch looks for parts.
            if (json::str(t, "role") == "tool") {  // Chat Completions
                found.push_back(text_of(json::get(t, "content")));
            } else if (type && type->ends_with("_call_output")) {  // Responses
                // The suffix test takes function_call_output and custom_tool_call_output alike.
                found.push_back(text_of(json::get(t, "output")));
            } else if (const auto* parts = json::get_array(t, "content")) {  // Anthropic
                for (const auto& p : *parts)
                    if (json::str(p, "type") == "tool_result") found.push_back(text_of(json::get(p, "content")));
            }
        }
    std::string out;
    // Empty results at the front vanish in the join: "" and "ok" give just "ok". Use
    // has_tool_result to learn whether a result is there at all.
    for (const auto& s : found) out += (out.empty() ? "" : "\n") + s;
    return out;
}

std::vector<Call> tool_calls(const json::value& body) {
    std::vector<Call> calls;
    auto parsed = [](std::optional<std::string_view> text) {
        // Arguments that are missing or do not parse become JSON null, so the call is still listed
        // and its position in the history is kept.
        auto v = json::parse(text.value_or(""));
        return v.ok() ? *v : json::value(nullptr);
    };
    if (const json::array* turns = turns_of(body))
        for (const auto& t : *turns) {
            auto type = json::str(t, "type");
            if (type == "function_call") {  // Responses
                calls.push_back({std::string(json::str(t, "name").value_or("")), parsed(json::str(t, "arguments"))});
            } else if (type == "custom_tool_call") {
                // The input of a custom call is free text, so it is wrapped in an object instead
                // of being parsed, which would turn most such texts into null.
                calls.push_back({std::string(json::str(t, "name").value_or("")),
                                 json::object{{"input", json::str(t, "input").value_or("")}}});
            } else if (const auto* chat = json::get_array(t, "tool_calls")) {  // Chat Completions
                // One assistant message can hold several calls, and the arguments of each are a
                // string of JSON that still has to be parsed.
                for (const auto& c : *chat)
                    calls.push_back({std::string(json::str(json::pointer(c, "/function/name")).value_or("")),
                                     parsed(json::str(json::pointer(c, "/function/arguments")))});
            } else if (const auto* parts = json::get_array(t, "content")) {  // Anthropic
                for (const auto& p : *parts)
                    if (json::str(p, "type") == "tool_use") {
                        // Here the input is already a JSON value and is taken as it is; a call
                        // without one gets null.
                        const json::value* input = json::get(p, "input");
                        calls.push_back({std::string(json::str(p, "name").value_or("")),
                                         input ? *input : json::value(nullptr)});
                    }
            }
        }
    return calls;
}

bool has_tool_result(const json::value& body) {
    // Looks for the entry itself and not its text, so a result with empty text counts too, which
    // tool_results could not tell from no result.
    if (const json::array* turns = turns_of(body))
        for (const auto& t : *turns) {
            auto type = json::str(t, "type");
            if (json::str(t, "role") == "tool" || (type && type->ends_with("_call_output"))) return true;
            if (const auto* parts = json::get_array(t, "content"))
                for (const auto& p : *parts)
                    if (json::str(p, "type") == "tool_result") return true;
        }
    return false;
}

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    // Adding 1 keeps the step above zero for texts of one or two bytes, so the loop advances, and
    // limits the result to three pieces: 10 bytes give a step of 4 and pieces of 4, 4 and 2. An
    // empty text gives none.
    const std::size_t step = text.size() / 3 + 1;
    std::size_t at = 0;
    while (at < text.size()) {
        // The end is a first guess that may move right. For "aéb", 4 bytes with a step of 2, it
        // falls on the second byte of "é" and moves to 3, giving "aé" and "b".
        std::size_t end = std::min(text.size(), at + step);
        // Never end a piece inside a UTF-8 sequence.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace korv_test::scripted
