// korv-e2e-fixture: the real gateway on an ephemeral 127.0.0.1 port with
// the scripted fake provider behind it, for the SDK end-to-end tests. Prints
// one JSON line {"port","token","models":{kind: wire id}} and serves until
// its standard input closes.
//
// The fake answers by what the last user turn says:
//   "#tool"   a call of the request's first tool ({"city":"Paris"}); once
//             the request carries the tool's result, the answer text
//   "#custom" a call of the first tool with {"input":"*** Begin Patch..."}
//   "#think"  a thinking (reasoning) block, then text
//   "#429"    the first key is refused with 429, the second serves
//   "#cut"    a stream that breaks off after its first text
// and otherwise "Hello from the fake provider." In every wire format, whole
// or streamed as asked; a Responses provider always streams.

#include <iostream>
#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/gateway/server.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using korv_test::Recorded;
using korv_test::Reply;

namespace {

// The three formats report these same counts. Where a format also has a total it is 21 + 13 = 34;
// only Anthropic's message_start differs, with 1 output token before the final 13.
constexpr unsigned kIn = 21;
constexpr unsigned kOut = 13;

// What one reply says, apart from its wire format. answer() fills it and the functions below
// render it, in the order thinking, text, tool. An empty string leaves that part out. tool_name
// also decides between the normal and the tool-call stop reason, and tool_input is read only when
// tool_name is set.
struct Script {
    std::string thinking;
    std::string text;
    std::string tool_name;
    json::object tool_input;
    bool cut = false;
};

std::string frame(std::string_view event, const json::value& data) { return korv_test::wire::frame(event, data); }

// Pieces of a text, so streams carry several deltas.
std::vector<std::string> pieces(const std::string& s) {
    std::vector<std::string> out;
    // Rounding down and adding 1 keeps the step above zero, so the loop ends, and the count at
    // three or fewer. The 29 bytes of "Hello from the fake provider." give 29 / 3 + 1 = 10, so
    // pieces of 10, 10 and 9.
    std::size_t step = s.size() / 3 + 1;
    // An empty text yields no pieces, which chat_stream relies on. The cut falls on byte offsets,
    // so a text beyond ASCII could be split inside a character.
    for (std::size_t i = 0; i < s.size(); i += step) out.push_back(s.substr(i, step));
    return out;
}

// ---- Anthropic Messages -----------------------------------------------------

json::value anthropic_whole(const Script& s, std::string_view model) {
    // Holds only the parts the script has, in the same order in which anthropic_stream numbers its
    // blocks.
    json::array content;
    if (!s.thinking.empty())
        content.push_back(json::object{{"type", "thinking"}, {"thinking", s.thinking}, {"signature", "sig-fake"}});
    if (!s.text.empty()) content.push_back(json::object{{"type", "text"}, {"text", s.text}});
    // The input goes in as a JSON object here, while the other two formats carry it as a string of
    // JSON.
    if (!s.tool_name.empty())
        content.push_back(json::object{
            {"type", "tool_use"}, {"id", "toolu_fake1"}, {"name", s.tool_name}, {"input", s.tool_input}});
    return json::object{{"id", "msg_fake1"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", content},
                        {"stop_reason", s.tool_name.empty() ? "end_turn" : "tool_use"},
                        {"stop_sequence", nullptr},
                        {"usage", json::object{{"input_tokens", kIn}, {"output_tokens", kOut}}}};
}

// Builds all frames up front: the message opens, each part of the script becomes one numbered
// block, then message_delta gives the stop reason and message_stop ends it. The result must say
// the same as anthropic_whole for the same script.
std::vector<std::string> anthropic_stream(const Script& s, std::string_view model) {
    std::vector<std::string> f;
    // At the start the content is empty and the stop reason null; both are settled by the later
    // events.
    json::object msg{{"id", "msg_fake1"},     {"type", "message"},        {"role", "assistant"},
                     {"model", model},        {"content", json::array{}}, {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"usage", json::object{{"input_tokens", kIn}, {"output_tokens", 1}}}};
    f.push_back(frame("message_start", json::object{{"type", "message_start"}, {"message", msg}}));
    f.push_back(frame("ping", json::object{{"type", "ping"}}));
    // Counts the blocks really sent, so a missing part leaves no gap: text alone is block 0, but
    // after a thinking block it is block 1.
    std::uint64_t index = 0;
    // Sends one whole block. The start, the deltas and the stop must carry the same index, so it
    // is raised only after the stop.
    auto block = [&](json::object head, const std::vector<json::object>& deltas) {
        f.push_back(frame("content_block_start",
                          json::object{{"type", "content_block_start"}, {"index", index}, {"content_block", head}}));
        for (const auto& d : deltas)
            f.push_back(frame("content_block_delta",
                              json::object{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
        f.push_back(frame("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    };
    if (!s.thinking.empty()) {
        std::vector<json::object> d;
        for (auto& p : pieces(s.thinking)) d.push_back(json::object{{"type", "thinking_delta"}, {"thinking", p}});
        // The signature is a delta of its own after the last piece of thinking; the block's head
        // opens with an empty one.
        d.push_back(json::object{{"type", "signature_delta"}, {"signature", "sig-fake"}});
        block(json::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, d);
    }
    if (!s.text.empty()) {
        std::vector<json::object> d;
        for (auto& p : pieces(s.text)) d.push_back(json::object{{"type", "text_delta"}, {"text", p}});
        block(json::object{{"type", "text"}, {"text", ""}}, d);
    }
    if (!s.tool_name.empty()) {
        std::vector<json::object> d;
        // The pieces are fragments of JSON and parse only once joined: {"city":"Paris"} has 16
        // bytes, the step is 16 / 3 + 1 = 6, and the reader gets {"city then ":"Par then is"}.
        for (auto& p : pieces(json::compact(s.tool_input)))
            d.push_back(json::object{{"type", "input_json_delta"}, {"partial_json", p}});
        // The head shows an empty input object; the real input comes only through the deltas.
        block(json::object{{"type", "tool_use"}, {"id", "toolu_fake1"}, {"name", s.tool_name}, {"input", json::object{}}},
              d);
    }
    f.push_back(frame("message_delta",
                      json::object{{"type", "message_delta"},
                                   {"delta", json::object{{"stop_reason", s.tool_name.empty() ? "end_turn" : "tool_use"},
                                                          {"stop_sequence", nullptr}}},
                                   {"usage", json::object{{"output_tokens", kOut}}}}));
    f.push_back(frame("message_stop", json::object{{"type", "message_stop"}}));
    return f;
}

// ---- Chat Completions -----------------------------------------------------------

json::object chat_usage() {
    // Shared by the whole and the streamed answer, so both report 21, 13 and 34.
    return json::object{{"prompt_tokens", kIn}, {"completion_tokens", kOut}, {"total_tokens", kIn + kOut}};
}

json::value chat_whole(const Script& s, std::string_view model) {
    // A reply that is only a tool call has null content, not an empty string.
    json::object message{{"role", "assistant"}, {"content", s.text.empty() ? json::value(nullptr) : json::value(s.text)}};
    // Set only when there is thinking, so other answers lack this member altogether.
    if (!s.thinking.empty()) message["reasoning_content"] = s.thinking;
    // The arguments are a string holding JSON, so a reader has to parse them a second time.
    if (!s.tool_name.empty())
        message["tool_calls"] = json::array{json::object{
            {"id", "call_fake1"},
            {"type", "function"},
            {"function", json::object{{"name", s.tool_name}, {"arguments", json::compact(s.tool_input)}}}}};
    return json::object{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", model},
        {"choices", json::array{json::object{{"index", 0},
                                             {"message", message},
                                             {"finish_reason", s.tool_name.empty() ? "stop" : "tool_calls"}}}},
        {"usage", chat_usage()}};
}

std::vector<std::string> chat_stream(const Script& s, std::string_view model) {
    std::vector<std::string> f;
    // Wraps a delta in the envelope that the content chunks share. The finish reason is null in
    // all but the last of them.
    auto chunk = [&](json::object delta, json::value finish) {
        // Chat Completions events have no name, only data, hence the empty event name.
        return frame("", json::object{{"id", "chatcmpl-fake"},
                                      {"object", "chat.completion.chunk"},
                                      {"created", 1},
                                      {"model", model},
                                      {"choices", json::array{json::object{
                                                      {"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    // The role comes once, in an opening chunk with empty content, before any piece of the answer.
    f.push_back(chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr));
    // No check for an empty text is needed here or in the next loop, because pieces() then returns
    // nothing.
    for (auto& p : pieces(s.thinking)) f.push_back(chunk(json::object{{"reasoning_content", p}}, nullptr));
    for (auto& p : pieces(s.text)) f.push_back(chunk(json::object{{"content", p}}, nullptr));
    if (!s.tool_name.empty()) {
        // The first tool chunk names the call and has empty arguments. Later ones repeat only the
        // index, by which a reader joins their pieces to this id and name.
        f.push_back(chunk(json::object{{"tool_calls", json::array{json::object{
                                                          {"index", 0},
                                                          {"id", "call_fake1"},
                                                          {"type", "function"},
                                                          {"function", json::object{{"name", s.tool_name},
                                                                                    {"arguments", ""}}}}}}},
                          nullptr));
        for (auto& p : pieces(json::compact(s.tool_input)))
            f.push_back(chunk(json::object{{"tool_calls", json::array{json::object{
                                                              {"index", 0},
                                                              {"function", json::object{{"arguments", p}}}}}}},
                              nullptr));
    }
    // The finish reason travels with an empty delta, after all content.
    f.push_back(chunk(json::object{}, s.tool_name.empty() ? "stop" : "tool_calls"));
    // Usage follows the finish reason in a chunk with no choices, so a reader must not expect
    // choices[0] in each chunk. It is sent whether or not the request asked for it.
    f.push_back(frame("", json::object{{"id", "chatcmpl-fake"},
                                       {"object", "chat.completion.chunk"},
                                       {"created", 1},
                                       {"model", model},
                                       {"choices", json::array{}},
                                       {"usage", chat_usage()}}));
    // Written out by hand because [DONE] is not JSON, which frame() takes.
    f.push_back("data: [DONE]\n\n");
    return f;
}

// ---- Responses (always a stream) ---------------------------------------------------

std::vector<std::string> responses_stream(const Script& s, std::string_view model) {
    std::vector<std::string> f;
    // One count across the whole stream, starting at 0 and raised by ev, so events must be sent
    // through ev in their final order.
    std::uint64_t seq = 0;
    // Sends one event. The type serves twice, as the event name and as a member of the data, and
    // the members of e are copied in behind it and the sequence number.
    auto ev = [&](std::string_view type, json::object e) {
        json::object out{{"type", type}, {"sequence_number", seq++}};
        for (auto& kv : e) out[kv.key()] = kv.value();
        f.push_back(frame(type, out));
    };
    // Sent twice: now as in progress with no output, and at the end, once its status, output and
    // usage are filled in, as completed.
    json::object response{{"id", "resp_fake1"}, {"object", "response"}, {"created_at", 1},
                          {"status", "in_progress"}, {"model", model}, {"output", json::array{}}};
    ev("response.created", json::object{{"response", response}});
    // Collects the finished items, so that response.completed repeats what the events before it
    // built up.
    json::array output;
    // The position of an item in the output. Like the Anthropic block index it counts only the
    // items present, and the events of one item must share it.
    std::uint64_t index = 0;
    if (!s.thinking.empty()) {
        json::object item{{"id", "rs_fake1"}, {"type", "reasoning"}, {"summary", json::array{}}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        ev("response.reasoning_summary_part.added",
           json::object{{"item_id", "rs_fake1"}, {"output_index", index}, {"summary_index", 0},
                        {"part", json::object{{"type", "summary_text"}, {"text", ""}}}});
        for (auto& p : pieces(s.thinking))
            ev("response.reasoning_summary_text.delta",
               json::object{{"item_id", "rs_fake1"}, {"output_index", index}, {"summary_index", 0}, {"delta", p}});
        // The item was announced with an empty summary; the full text must be in place before the
        // done event and before the copy for the final output.
        item["summary"] = json::array{json::object{{"type", "summary_text"}, {"text", s.thinking}}};
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    if (!s.text.empty()) {
        json::object item{{"id", "msg_fake1"}, {"type", "message"}, {"status", "in_progress"},
                          {"role", "assistant"}, {"content", json::array{}}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        ev("response.content_part.added",
           json::object{{"item_id", "msg_fake1"}, {"output_index", index}, {"content_index", 0},
                        {"part", json::object{{"type", "output_text"}, {"text", ""}, {"annotations", json::array{}}}}});
        for (auto& p : pieces(s.text))
            ev("response.output_text.delta",
               json::object{{"item_id", "msg_fake1"}, {"output_index", index}, {"content_index", 0}, {"delta", p}});
        // The finished part is used twice, in content_part.done and as the content of the finished
        // item.
        json::object part{{"type", "output_text"}, {"text", s.text}, {"annotations", json::array{}}};
        ev("response.output_text.done",
           json::object{{"item_id", "msg_fake1"}, {"output_index", index}, {"content_index", 0}, {"text", s.text}});
        ev("response.content_part.done",
           json::object{{"item_id", "msg_fake1"}, {"output_index", index}, {"content_index", 0}, {"part", part}});
        // Status and content change before the item is sent as done and stored, otherwise the
        // final output would hold an unfinished message.
        item["status"] = "completed";
        item["content"] = json::array{part};
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        output.push_back(item);
        ++index;
    }
    if (!s.tool_name.empty()) {
        // The deltas and the finished item use this one string, so the joined pieces equal the
        // final arguments.
        std::string args = json::compact(s.tool_input);
        json::object item{{"id", "fc_fake1"}, {"type", "function_call"}, {"status", "in_progress"},
                          {"call_id", "call_fake1"}, {"name", s.tool_name}, {"arguments", ""}};
        ev("response.output_item.added", json::object{{"output_index", index}, {"item", item}});
        for (auto& p : pieces(args))
            ev("response.function_call_arguments.delta",
               json::object{{"item_id", "fc_fake1"}, {"output_index", index}, {"delta", p}});
        item["status"] = "completed";
        item["arguments"] = args;
        ev("response.output_item.done", json::object{{"output_index", index}, {"item", item}});
        // The index is not raised here because the call is the last item; an item added after it
        // would need that.
        output.push_back(item);
    }
    // By now the output holds the finished items in index order.
    response["status"] = "completed";
    response["output"] = output;
    response["usage"] = json::object{{"input_tokens", kIn}, {"output_tokens", kOut}, {"total_tokens", kIn + kOut}};
    ev("response.completed", json::object{{"response", response}});
    return f;
}

// ---- the script of one request ---------------------------------------------------

// The text of the request's last user turn, in any of the three formats.
std::string last_user_text(const json::value& body) {
    // Anthropic and Chat Completions keep their turns in "messages", Responses in "input". With
    // neither found the text stays empty, so no marker matches.
    const json::array* turns = json::get_array(body, "messages");
    if (!turns) turns = json::get_array(body, "input");
    std::string text;
    if (!turns) return text;
    for (const auto& t : *turns) {
        if (json::str(t, "role") != "user") continue;
        // Each user turn replaces the one before, so a marker from earlier in the conversation has
        // no effect: "#think" followed by "Hi" leaves "Hi". A user turn with only tool results
        // leaves an empty text.
        text.clear();
        if (auto s = json::str(t, "content")) {
            text = *s;
        } else if (const auto* parts = json::get_array(t, "content")) {
            // Parts are joined without a separator. Any part with a "text" string counts, whatever
            // its type, which covers the different part types of the formats.
            for (const auto& p : *parts)
                if (auto s = json::str(p, "text")) text += *s;
        }
    }
    return text;
}

// Anthropic and Responses name a tool at its top level, Chat Completions under "function". A
// request without tools, or with an unnamed first one, gives "tool", so the script still has a
// name and makes a call.
std::string first_tool_name(const json::value& body) {
    const json::array* tools = json::get_array(body, "tools");
    if (!tools || tools->empty()) return "tool";
    const json::value& t = tools->front();
    if (auto n = json::str(t, "name")) return std::string(*n);
    if (auto n = json::str(json::pointer(t, "/function/name"))) return std::string(*n);
    return "tool";
}

// Whether the request already carries a tool's result.
bool has_tool_result(const std::string& raw) {
    // One search per format: Anthropic, Chat Completions, Responses. They match raw bytes, so the
    // body must have no space after the colon in "role":"tool". Quotes inside a user's text are
    // escaped in JSON and so don't match. A result anywhere in the history counts.
    return raw.find("\"tool_result\"") != std::string::npos || raw.find("\"role\":\"tool\"") != std::string::npos ||
           raw.find("\"function_call_output\"") != std::string::npos;
}

// Handles each request to the fake: picks a script by marker, renders it by the end of the path,
// then applies a cut. For "#cut", the default text makes 9 Anthropic frames, more than 6, so the
// limit is 4: message_start, ping, block start and first delta.
Reply answer(const Recorded& r) {
    json::value body = r.json();
    std::string model(json::str(body, "model").value_or("fake-model"));
    std::string said = last_user_text(body);
    auto has = [&](std::string_view marker) { return said.find(marker) != std::string::npos; };

    // Only these three keys are refused. The same request sent again with another key passes this
    // check and reaches the "#429" text below.
    if (has("#429") && (r.key == "a1" || r.key == "c1" || r.key == "r1"))
        return Reply::error(429, "Rate limit reached for this key.");

    Script s;
    // This must come before the markers. In Chat Completions a tool's result is not a user turn,
    // so the last user text is still "#tool", and testing that first would ask for the tool again
    // without end.
    if (has_tool_result(r.body)) {
        s.text = "It is sunny in Paris.";
    } else if (has("#custom")) {
        s.tool_name = first_tool_name(body);
        s.tool_input = json::object{{"input", "*** Begin Patch\n*** End Patch"}};
    } else if (has("#tool")) {
        s.tool_name = first_tool_name(body);
        s.tool_input = json::object{{"city", "Paris"}};
    } else if (has("#think")) {
        // The markers are tried in turn and the first match wins, so a text with both "#tool" and
        // "#think" gets the tool call.
        s.thinking = "The user wants a considered answer.";
        s.text = "Thought it through.";
    } else if (has("#429")) {
        s.text = "Served by the second key.";
    } else {
        s.text = "Hello from the fake provider.";
    }

    const bool stream = r.wants_stream();
    Reply reply;
    // Only the end of the path is compared, so any prefix from the base address, such as /v1, is
    // accepted.
    if (r.path.ends_with("/messages")) {
        reply = stream ? Reply::sse(anthropic_stream(s, model)) : Reply::json(200, anthropic_whole(s, model));
    } else if (r.path.ends_with("/chat/completions")) {
        reply = stream ? Reply::sse(chat_stream(s, model)) : Reply::json(200, chat_whole(s, model));
    } else if (r.path.ends_with("/responses")) {
        // The stream flag is not consulted for this format.
        reply = Reply::sse(responses_stream(s, model));
    } else {
        // Returns at once, so "#cut" does not apply to an unknown path.
        return Reply::error(404, "No such path.");
    }
    // Cut after the first text delta has gone out.
    if (has("#cut")) reply.cut_after(reply.chunks.size() > 6 ? 4 : 1);
    return reply;
}

}  // namespace

int main() {
    korv_test::GatewayHarness gateway;
    // The answers must be in place before the port is printed, since a client may send as soon as
    // it reads that line.
    gateway.fake.on_any(answer);
    json::object out{{"port", gateway.port},
                     {"token", gateway.token},
                     {"models", json::object{{"anthropic", "claude-kv-anth"},
                                             {"open_ai", "claude-kv-chat"},
                                             {"responses", "claude-kv-resp"}}}};
    // endl also flushes. Without that the line could sit in the buffer of a pipe while the parent
    // process waits for it.
    std::cout << json::compact(out) << std::endl;
    // Serve until the test runner closes our input (or goes away).
    std::string line;
    // This thread only reads commands, and requests are served meanwhile. End of input ends the
    // loop, and leaving main then destroys the gateway.
    while (std::getline(std::cin, line)) {
        // The line "log" asks for the recent activity as one line of JSON; any other line is
        // ignored.
        if (line == "log") {
            json::array log;
            for (const auto& e : gateway.shared->recent()) {
                json::object o{{"requested_model", e.requested_model}, {"status", e.status},
                               {"input_tokens", e.input_tokens},       {"output_tokens", e.output_tokens},
                               {"streamed", e.streamed}};
                // An absent error or note is written as null, so a reader finds both members in
                // each entry.
                o["error"] = e.error ? json::value(*e.error) : json::value(nullptr);
                o["retry_note"] = e.retry_note ? json::value(*e.retry_note) : json::value(nullptr);
                log.push_back(std::move(o));
            }
            // An empty log still prints a line, so each "log" gets exactly one line back. The
            // flush matters here too.
            std::cout << json::compact(log) << std::endl;
        }
    }
    return 0;
}
