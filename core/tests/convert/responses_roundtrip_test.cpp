// A Codex conversation through the whole translation path: request to a
// Responses provider and back, the provider's reply back to Codex.

#include <gtest/gtest.h>

#include <string>

#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "responses_test_support.hpp"

namespace {

namespace rs = korv::responses;
namespace tr = korv::translate;
namespace json = korv::json;
using responses_test::event_list;
using responses_test::fixture;
using responses_test::parse;

// Pins the creation time so whole responses can be compared as text. 1750000000 is the created_at
// value that the expected JSON below contains.
const auto fixed_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)); };

// The frames of a Responses stream read back as events. Every frame must be
// "event: <type>" then one data line, and sequence numbers must run 0, 1, ...
std::vector<json::value> read_frames(const std::string& text, std::uint64_t first_seq = 0) {
    std::vector<json::value> events;
    std::size_t pos = 0;
    std::uint64_t seq = first_seq;
    while (pos < text.size()) {
        // A blank line can only be the end of a frame, since compact JSON writes a newline inside
        // a string as an escape.
        const std::size_t end = text.find("\n\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated frame";
        // EXPECT_NE records the failure but carries on, so the loop has to be left here. Otherwise
        // npos + 2 would wrap round to 1 and the same text would be scanned again without end.
        if (end == std::string::npos) break;
        const std::string frame = text.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t nl = frame.find('\n');
        EXPECT_EQ(frame.substr(0, 7), "event: ");
        EXPECT_EQ(frame.substr(nl + 1, 6), "data: ");
        // nl + 7 steps over the newline and the six characters of "data: ".
        auto v = json::parse(frame.substr(nl + 7));
        EXPECT_TRUE(v.ok()) << frame;
        // A frame that does not parse leaves seq as it was, so if the writer did spend a number on
        // it, the frames after it fail their sequence check too.
        if (!v.ok()) continue;
        // The name on the event line must equal the type inside the data. "event: " is seven
        // characters long, so the name starts at 7 and is nl - 7 long.
        EXPECT_EQ(json::str(*v, "type"), std::optional<std::string_view>(frame.substr(7, nl - 7)));
        EXPECT_EQ(json::count(json::get(*v, "sequence_number")), std::optional<std::uint64_t>(seq)) << frame;
        ++seq;
        events.push_back(std::move(*v));
    }
    return events;
}

// Gives "?" when an event has no string type, so a malformed event shows up as a mismatch in the
// compared list of types rather than ending the test.
std::string type_of(const json::value& e) { return std::string(json::str(e, "type").value_or("?")); }

TEST(RoundTrip, CodexToolsThroughAResponsesProviderAndBack) {
    // 1. Codex's request, with function, custom and built-in tools.
    auto request = rs::request_to_anthropic(fixture("codex_request.json"), 8192, true);
    // The custom tool names must be kept from the request, because the Anthropic form has no
    // separate kind for them. They are handed to ToResponses below, which needs them to turn an
    // apply_patch call back into a custom call.
    ASSERT_EQ(request.custom_tools, rs::ToolNames{"apply_patch"});
    const json::object& anthropic = request.body.as_object();
    ASSERT_EQ(anthropic.at("tools").as_array().size(), 2u) << "web_search is Codex's own and not sent";
    EXPECT_EQ(json::compact(anthropic.at("thinking")), R"({"type":"enabled","budget_tokens":4096})");

    // 2. The same request sent on to a Responses provider: both tools are functions there.
    auto provider = rs::request_from_anthropic(request.body, korv::UpstreamTarget{"gpt-5", 8192, true});
    // A custom tool takes free text, which a function cannot, so it becomes a function with one
    // required string property, "input". Its grammar has no field of its own here and is added to
    // the end of the description.
    EXPECT_EQ(json::compact(*json::get(provider, "tools")),
              R"([{"type":"function","name":"shell","description":"Runs a command.","parameters":{"type":"object",)"
              R"("properties":{"command":{"type":"array","items":{"type":"string"}}},"required":["command"]},"strict":false},)"
              R"({"type":"function","name":"apply_patch","description":"Edits files.\n\nThe input must follow this )"
              R"(grammar:\nstart: patch","parameters":{"type":"object","properties":{"input":{"type":"string",)"
              R"("description":"The raw input for this tool."}},"required":["input"]},"strict":false}])");
    // The thinking budget of 4096 checked above is mapped back to an effort level, "medium".
    EXPECT_EQ(json::compact(*json::get(provider, "reasoning")), R"({"effort":"medium","summary":"auto"})");
    // The call_id values must pass through unchanged, since they tie each output to its call. The
    // tool outputs also come before the user's next text. The patch's newline is escaped twice
    // because arguments is a string that itself holds JSON.
    EXPECT_EQ(json::compact(*json::get(provider, "input")),
              R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"Fix the bug in main.c"},)"
              R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]},)"
              R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Looking."}]},)"
              R"({"type":"function_call","call_id":"call_1","name":"shell","arguments":"{\"command\":[\"ls\"]}"},)"
              R"({"type":"function_call","call_id":"call_2","name":"apply_patch",)"
              R"("arguments":"{\"input\":\"*** Begin Patch\\n*** End Patch\"}"},)"
              R"({"type":"function_call_output","call_id":"call_1","output":"main.c\n"},)"
              R"({"type":"function_call_output","call_id":"call_2","output":"Done!"},)"
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Thanks, now run the tests."}]}])");

    // 3. The provider streams back reasoning, text, a shell call and a patch call.
    rs::FromResponses from("claude-kv-abc234");
    // Both converters keep state from one event to the next, so one pair has to serve the whole
    // stream.
    rs::ToResponses to("claude-kv-abc234", request.custom_tools, fixed_clock);
    std::string codex;
    // Keeps the middle form of the reply so that step 5 can fold the same events without running
    // the provider stream again.
    rs::Events anthropic_events;
    tr::SseLines lines;
    // The two calls deliver their arguments differently. The shell call sends two deltas and then
    // repeats the full text in its done event, which must not be added twice. The patch call sends
    // no delta, so its arguments have to be taken from the done event.
    const std::string provider_stream = rs::to_sse(event_list(R"([
      {"type":"response.created","response":{"id":"resp_p","usage":null}},
      {"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_p"}},
      {"type":"response.reasoning_summary_part.added","summary_index":0},
      {"type":"response.reasoning_summary_text.delta","delta":"Run the tests."},
      {"type":"response.output_item.done","item":{"type":"reasoning"}},
      {"type":"response.output_item.added","item":{"type":"message"}},
      {"type":"response.output_text.delta","delta":"Running them."},
      {"type":"response.output_item.done","item":{"type":"message"}},
      {"type":"response.output_item.added","item":{"type":"function_call","call_id":"call_3","name":"shell","arguments":""}},
      {"type":"response.function_call_arguments.delta","delta":"{\"command\":"},
      {"type":"response.function_call_arguments.delta","delta":"[\"make\",\"test\"]}"},
      {"type":"response.output_item.done","item":{"type":"function_call","arguments":"{\"command\":[\"make\",\"test\"]}"}},
      {"type":"response.output_item.added","item":{"type":"function_call","call_id":"call_4","name":"apply_patch","arguments":""}},
      {"type":"response.output_item.done","item":{"type":"function_call","arguments":"{\"input\":\"*** Begin Patch\\n+x\\n*** End Patch\"}"}},
      {"type":"response.completed","response":{"usage":{"input_tokens":900,"output_tokens":120}}}])"));
    // Cut the provider's bytes into uneven pieces, as the network does.
    for (std::size_t pos = 0, step = 1; pos < provider_stream.size(); pos += step, step = step % 97 + 13) {
        // The piece sizes run 1, 14, 27, 40 and on to 105, then 105 % 97 + 13 = 21. Cuts therefore
        // fall inside frames, and lines must hold an unfinished line until a later piece completes
        // it. One piece may give no payload or several.
        for (const std::string& payload : lines.feed(provider_stream.substr(pos, step))) {
            auto event = json::parse(payload);
            // A fatal check, because the event is dereferenced on the next line.
            ASSERT_TRUE(event.ok()) << payload;
            auto converted = from.push(*event);
            ASSERT_TRUE(converted.ok()) << converted.error();
            for (const auto& e : *converted) {
                anthropic_events.push_back(e);
                codex += to.push(e);
            }
        }
    }
    // The first converter is finished before the second, so that anything it still holds reaches
    // Codex ahead of the closing events. These last events are not added to anthropic_events.
    for (const auto& e : from.finish()) codex += to.push(e);
    codex += to.finish();

    // 4. Codex's stream, event by event.
    const auto events = read_frames(codex);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(type_of(e));
    // Each output item opens with an added event and closes with a done event before the next one
    // opens. The positions in this list are the indexes used below, for example 7 for the end of
    // the reasoning and 20 for the end of the patch call.
    const std::vector<std::string> expected_types = {
        "response.created",
        "response.in_progress",
        "response.output_item.added",  // reasoning
        "response.reasoning_summary_part.added",
        "response.reasoning_summary_text.delta",
        "response.reasoning_summary_text.done",
        "response.reasoning_summary_part.done",
        "response.output_item.done",
        "response.output_item.added",  // message
        "response.content_part.added",
        "response.output_text.delta",
        "response.output_text.done",
        "response.content_part.done",
        "response.output_item.done",
        "response.output_item.added",  // shell
        "response.function_call_arguments.delta",
        "response.function_call_arguments.delta",
        "response.function_call_arguments.done",
        "response.output_item.done",
        "response.output_item.added",  // apply_patch: no events of its own
        "response.output_item.done",
        "response.completed",
    };
    EXPECT_EQ(types, expected_types);
    // Fatal, because the checks below index events directly, up to events[20].
    ASSERT_EQ(events.size(), expected_types.size());

    // Item ids differ from run to run, so their changing part is replaced by @ while the prefix
    // stays visible. Call only with the index of an added or done item event, as the result of get
    // is dereferenced unchecked.
    auto item_of = [&](std::size_t i) { return korv_test::normalize_ids(json::compact(*json::get(events[i], "item"))); };
    EXPECT_EQ(item_of(7), R"({"id":"rs_@","type":"reasoning","summary":[{"type":"summary_text","text":"Run the tests."}]})");
    EXPECT_EQ(item_of(13), R"({"id":"msg_@","type":"message","status":"completed","role":"assistant",)"
                           R"("content":[{"type":"output_text","text":"Running them.","annotations":[]}]})");
    EXPECT_EQ(item_of(14), R"({"id":"fc_@","type":"function_call","status":"in_progress","call_id":"call_3",)"
                           R"("name":"shell","arguments":""})");
    // The two deltas joined give the arguments once: {"command": followed by ["make","test"]}. The
    // call_id is the provider's own, while the item id is new.
    EXPECT_EQ(item_of(18), R"({"id":"fc_@","type":"function_call","status":"completed","call_id":"call_3",)"
                           R"("name":"shell","arguments":"{\"command\":[\"make\",\"test\"]}"})");
    EXPECT_EQ(item_of(19), R"({"id":"ctc_@","type":"custom_tool_call","status":"in_progress","call_id":"call_4",)"
                           R"("name":"apply_patch","input":""})");
    // The patch text has been taken out of the {"input": ...} wrapper that the function form
    // needed, so its newlines are escaped once here and not twice.
    EXPECT_EQ(item_of(20), R"({"id":"ctc_@","type":"custom_tool_call","status":"completed","call_id":"call_4",)"
                           R"("name":"apply_patch","input":"*** Begin Patch\n+x\n*** End Patch"})");
    // Events 2 to 7 belong to the reasoning item, the first in the output, so they share index 0.
    for (std::size_t i : {2u, 3u, 4u, 5u, 6u, 7u}) {
        EXPECT_EQ(json::count(json::get(events[i], "output_index")), std::optional<std::uint64_t>(0)) << i;
    }
    // Reasoning is 0, the message 1, the shell call 2 and the patch call 3.
    EXPECT_EQ(json::count(json::get(events[20], "output_index")), std::optional<std::uint64_t>(3));

    const json::value& final_response = *json::get(events.back(), "response");
    // The provider gave no total and no details, so the total is summed, 900 + 120 = 1020, and the
    // detail counts are filled with 0.
    EXPECT_EQ(json::compact(*json::get(final_response, "usage")),
              R"({"input_tokens":900,"input_tokens_details":{"cached_tokens":0},"output_tokens":120,)"
              R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":1020})");
    // The model is the name given to the converter, since the provider's stream carries none.
    EXPECT_EQ(json::str(final_response, "model"), std::optional<std::string_view>("claude-kv-abc234"));
    EXPECT_EQ(json::get_array(final_response, "output")->size(), 4u);
    // Compared without normalizing, so response() must return the very ids that were sent in the
    // last event.
    EXPECT_EQ(json::compact(final_response), json::compact(to.response()));

    // 5. The same Anthropic events folded into one message for a client that did not stream.
    auto message = rs::collect_message(anthropic_events, "claude-kv-abc234");
    // Here the tool arguments are parsed objects and no longer strings. The patch call keeps its
    // "input" wrapper, because only ToResponses removes it.
    EXPECT_EQ(json::compact(*json::get(message, "content")),
              R"([{"type":"thinking","thinking":"Run the tests.","signature":""},)"
              R"({"type":"text","text":"Running them."},)"
              R"({"type":"tool_use","id":"call_3","name":"shell","input":{"command":["make","test"]}},)"
              R"({"type":"tool_use","id":"call_4","name":"apply_patch","input":{"input":"*** Begin Patch\n+x\n*** End Patch"}}])");
    // The provider's completed event states no stop reason, so this one has to follow from the
    // function calls in the reply.
    EXPECT_EQ(json::compact(*json::get(message, "stop_reason")), R"("tool_use")");
}

TEST(RoundTrip, WholeReplyUnfoldedForCodex) {
    // A provider that answered a streaming request with one whole message.
    const auto events = rs::message_to_events(parse(
        R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-x","content":[)"
        R"({"type":"thinking","thinking":"Hmm.","signature":"sig"},)"
        R"({"type":"redacted_thinking","data":"zzz"},)"
        R"({"type":"text","text":"Patching."},)"
        R"({"type":"tool_use","id":"toolu_9","name":"apply_patch","input":{"input":"*** Begin Patch"}}],)"
        R"("stop_reason":"max_tokens","usage":{"input_tokens":30,"cache_read_input_tokens":5,"output_tokens":11}})"));
    // The redacted_thinking block has no counterpart in the output, so four content blocks become
    // three items.
    rs::ToResponses to("gpt-5-codex", {"apply_patch"}, fixed_clock);
    std::string codex;
    for (const auto& e : events) codex += to.push(e);
    EXPECT_EQ(to.finish(), "") << "message_stop already finished it";

    const auto frames = read_frames(codex);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(frames.empty());
    // A stop reason of max_tokens ends the stream with response.incomplete in place of
    // response.completed, and the reason is given as max_output_tokens. The items themselves still
    // count as completed.
    EXPECT_EQ(type_of(frames.back()), "response.incomplete");
    // message_to_events carries only input_tokens into message_start.
    EXPECT_EQ(korv_test::normalize_ids(json::compact(to.response())),
              R"({"id":"resp_@","object":"response","created_at":1750000000,"status":"incomplete",)"
              R"("model":"gpt-5-codex","output":[{"id":"rs_@","type":"reasoning","summary":[{"type":"summary_text","text":"Hmm."}]},)"
              R"({"id":"msg_@","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text",)"
              R"("text":"Patching.","annotations":[]}]},{"id":"ctc_@","type":"custom_tool_call","status":"completed",)"
              R"("call_id":"toolu_9","name":"apply_patch","input":"*** Begin Patch"}],"parallel_tool_calls":true,)"
              R"("usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":0},"output_tokens":11,)"
              R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":41},"error":null,)"
              R"("incomplete_details":{"reason":"max_output_tokens"}})");
}

TEST(RoundTrip, ProviderFailureMidStreamBecomesResponseFailed) {
    rs::FromResponses from("m");
    rs::ToResponses to("m", {}, fixed_clock);
    std::string codex;
    // The text delta arrives with no output_item.added before it, so the message has to be opened
    // by the delta itself.
    for (const auto& e : event_list(R"([
      {"type":"response.created","response":{"usage":{"input_tokens":7}}},
      {"type":"response.output_text.delta","delta":"Half an ans"},
      {"type":"response.failed","response":{"error":{"code":"server_error","message":"The model crashed."}}}])")) {
        auto converted = from.push(e);
        // push reports response.failed as an error and not as an event. The error goes to
        // failed(), which writes the closing frame for Codex.
        if (!converted.ok()) {
            codex += to.failed(converted.error());
            break;
        }
        for (const auto& a : *converted) codex += to.push(a);
    }
    // Called after failed() on purpose: it must add nothing, as response.failed is expected to be
    // the last frame.
    codex += to.finish();
    const auto frames = read_frames(codex);
    std::vector<std::string> types;
    for (const auto& f : frames) types.push_back(type_of(f));
    // The half-written message gets no done events; the failure cuts straight across it.
    EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                               "response.content_part.added", "response.output_text.delta",
                                               "response.failed"}));
    // The output is empty although text was streamed, because the message was never finished. The
    // 7 input tokens reported at the start are kept, so the total is 7 + 0 = 7.
    EXPECT_EQ(korv_test::normalize_ids(json::compact(*json::get(frames.back(), "response"))),
              R"({"id":"resp_@","object":"response","created_at":1750000000,"status":"failed","model":"m",)"
              R"("output":[],"parallel_tool_calls":true,"usage":{"input_tokens":7,"input_tokens_details":)"
              R"({"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},)"
              R"("total_tokens":7},"error":{"code":"server_error","message":"The model crashed."},)"
              R"("incomplete_details":null})");
}

TEST(ToSse, Frames) {
    EXPECT_EQ(rs::to_sse(event_list(R"([{"type":"message_stop"}])")),
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    // Without a string type the event name falls back to "message". That covers a missing type, a
    // number as type and a value that is no object. The newline in "x\ny" stays escaped, which
    // keeps the data on one line.
    EXPECT_EQ(rs::to_sse(event_list(R"([{"a":"x\ny"},{"type":5},"s"])")),
              "event: message\ndata: {\"a\":\"x\\ny\"}\n\n"
              "event: message\ndata: {\"type\":5}\n\n"
              "event: message\ndata: \"s\"\n\n");
    EXPECT_EQ(rs::to_sse({}), "");
}

TEST(ShortId, Shape) {
    const std::string id = rs::short_id("fc");
    // Two characters of prefix, an underscore and 24 hex digits make 27.
    EXPECT_EQ(id.size(), 27u);
    EXPECT_EQ(id.substr(0, 3), "fc_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
    // Two calls with the same prefix must give different ids, which is why the tests above
    // normalize them before comparing.
    EXPECT_NE(rs::short_id("fc"), id);
    // An empty prefix still gets its underscore, so the length is 1 + 24 = 25.
    EXPECT_EQ(rs::short_id("").size(), 25u);
}

}  // namespace
