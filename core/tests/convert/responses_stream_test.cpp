// Anthropic events into the Responses stream and response object.

#include <gtest/gtest.h>

#include <string>

#include "korv/convert/responses.hpp"
#include "responses_test_support.hpp"

namespace {

namespace rs = korv::responses;
namespace json = korv::json;
using responses_test::event_list;
using responses_test::parse;

// Pins created_at so whole responses can be compared as text: response() below writes the same
// 1700000000, and the two values have to change together.
const auto fixed_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

// The model name must match the one response() prints. Names passed in custom make tool_use blocks
// with those names come out as custom_tool_call items; with the default empty set they become
// function_call items.
rs::ToResponses make(rs::ToolNames custom = {}) {
    return rs::ToResponses("gpt-5-codex", std::move(custom), fixed_clock);
}

// One frame: the event's own members, then "type" and "sequence_number".
std::string ev(std::string_view name, std::string_view members, int seq) {
    // Builds the exact bytes of a frame, so the comparison covers member order and the blank line
    // that ends it. members is raw JSON text without outer braces and is not escaped here.
    std::string out = "event: ";
    out.append(name).append("\ndata: {").append(members);
    // With no members the comma has to go as well, or the data would begin with "{," and no longer
    // be JSON.
    if (!members.empty()) out += ",";
    out.append("\"type\":\"").append(name).append("\",\"sequence_number\":").append(std::to_string(seq));
    out += "}\n\n";
    return out;
}

// in is the full input count with the cached part already inside it, so cached is not added to the
// total: usage(160, 50, 40) gives total_tokens 200, not 250.
std::string usage(int in, int cached, int out) {
    return R"("usage":{"input_tokens":)" + std::to_string(in) + R"(,"input_tokens_details":{"cached_tokens":)" +
           std::to_string(cached) + R"(},"output_tokens":)" + std::to_string(out) +
           R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)" + std::to_string(in + out) + "}";
}

// output, error and incomplete are raw JSON, which is why their defaults are the bare word null,
// and usage_member is a complete member as made by usage(). The id reads resp_@ because the actual
// text goes through normalize_ids before it is compared.
std::string response(std::string_view status, std::string_view output, const std::string& usage_member,
                     std::string_view error = "null", std::string_view incomplete = "null") {
    std::string out = R"({"id":"resp_@","object":"response","created_at":1700000000,"status":")";
    out.append(status).append(R"(","model":"gpt-5-codex","output":)").append(output);
    out.append(R"(,"parallel_tool_calls":true,)").append(usage_member);
    out.append(",\"error\":").append(error).append(",\"incomplete_details\":").append(incomplete).append("}");
    return out;
}

// events is the text of a JSON array. The ids are normalized once over the joined frames, so an id
// that changed halfway through an item would go unnoticed here; ItemIdsAreStableWithinAnItem
// compares the raw ids for that reason. finish() is not called, so a stream without message_stop
// stays unfinished.
std::string push_all(rs::ToResponses& conv, std::string_view events) {
    std::string out;
    for (const auto& e : event_list(events)) out += conv.push(e);
    return korv_test::normalize_ids(out);
}

// The expected frames are spelled out in full instead of being built with ev() and response(), so
// a mistake in those helpers cannot hide in this test. Usage shows how counts are replaced: the
// start reports 12 in and 1 out, total 13, and the later output count of 5 takes the place of the
// 1, so the end reports 17.
TEST(ToResponses, TextWorkedExampleFrameByFrame) {
    auto conv = make();
    struct Step {
        const char* event;
        std::string frames;
    };
    // An empty frames string means the event must send nothing. That holds for ping, and for
    // message_delta, whose stop reason and usage are held back until message_stop reports them in
    // response.completed.
    const Step steps[] = {
        {R"({"type":"message_start","message":{"id":"msg_x","type":"message","role":"assistant","model":"claude",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})",
         "event: response.created\n"
         R"(data: {"response":{"id":"resp_@","object":"response","created_at":1700000000,"status":"in_progress",)"
         R"("model":"gpt-5-codex","output":[],"parallel_tool_calls":true,"usage":{"input_tokens":12,)"
         R"("input_tokens_details":{"cached_tokens":0},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},)"
         R"("total_tokens":13},"error":null,"incomplete_details":null},"type":"response.created","sequence_number":0})"
         "\n\n"
         "event: response.in_progress\n"
         R"(data: {"response":{"id":"resp_@","object":"response","created_at":1700000000,"status":"in_progress",)"
         R"("model":"gpt-5-codex","output":[],"parallel_tool_calls":true,"usage":{"input_tokens":12,)"
         R"("input_tokens_details":{"cached_tokens":0},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},)"
         R"("total_tokens":13},"error":null,"incomplete_details":null},"type":"response.in_progress","sequence_number":1})"
         "\n\n"},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
         "event: response.output_item.added\n"
         R"(data: {"output_index":0,"item":{"id":"msg_@","type":"message","status":"in_progress","role":"assistant",)"
         R"("content":[]},"type":"response.output_item.added","sequence_number":2})"
         "\n\n"
         "event: response.content_part.added\n"
         R"(data: {"item_id":"msg_@","output_index":0,"content_index":0,"part":{"type":"output_text","text":"",)"
         R"("annotations":[]},"type":"response.content_part.added","sequence_number":3})"
         "\n\n"},
        {R"({"type":"ping"})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, "}})",
         "event: response.output_text.delta\n"
         R"(data: {"item_id":"msg_@","output_index":0,"content_index":0,"delta":"Hello, ",)"
         R"("type":"response.output_text.delta","sequence_number":4})"
         "\n\n"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"world"}})",
         "event: response.output_text.delta\n"
         R"(data: {"item_id":"msg_@","output_index":0,"content_index":0,"delta":"world",)"
         R"("type":"response.output_text.delta","sequence_number":5})"
         "\n\n"},
        {R"({"type":"content_block_stop","index":0})",
         "event: response.output_text.done\n"
         R"(data: {"item_id":"msg_@","output_index":0,"content_index":0,"text":"Hello, world",)"
         R"("type":"response.output_text.done","sequence_number":6})"
         "\n\n"
         "event: response.content_part.done\n"
         R"(data: {"item_id":"msg_@","output_index":0,"content_index":0,"part":{"type":"output_text",)"
         R"("text":"Hello, world","annotations":[]},"type":"response.content_part.done","sequence_number":7})"
         "\n\n"
         "event: response.output_item.done\n"
         R"(data: {"output_index":0,"item":{"id":"msg_@","type":"message","status":"completed","role":"assistant",)"
         R"("content":[{"type":"output_text","text":"Hello, world","annotations":[]}]},)"
         R"("type":"response.output_item.done","sequence_number":8})"
         "\n\n"},
        {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})",
         ""},
        {R"({"type":"message_stop"})",
         "event: response.completed\n"
         R"(data: {"response":{"id":"resp_@","object":"response","created_at":1700000000,"status":"completed",)"
         R"("model":"gpt-5-codex","output":[{"id":"msg_@","type":"message","status":"completed","role":"assistant",)"
         R"("content":[{"type":"output_text","text":"Hello, world","annotations":[]}]}],"parallel_tool_calls":true,)"
         R"("usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,)"
         R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":17},"error":null,"incomplete_details":null},)"
         R"("type":"response.completed","sequence_number":9})"
         "\n\n"},
    };
    // Counts from 1, so a failure message names the position of the event in the table above.
    int n = 1;
    for (const auto& s : steps) {
        // Events go in one at a time, so this also checks which event triggers which frames,
        // something push_all with its joined output cannot tell.
        EXPECT_EQ(korv_test::normalize_ids(conv.push(parse(s.event))), s.frames) << "after event " << n;
        ++n;
    }
    // message_stop has already ended the response, so a caller may still call finish() afterwards
    // without sending a second closing event.
    EXPECT_EQ(conv.finish(), "");
    EXPECT_EQ(conv.status, "completed");
    // seq holds the next number to hand out: the frames above used 0 to 9.
    EXPECT_EQ(conv.seq, 10u);
    // Without a stream the gateway answers with the same object.
    EXPECT_EQ(korv_test::normalize_ids(json::compact(conv.response())),
              response("completed",
                       R"([{"id":"msg_@","type":"message","status":"completed","role":"assistant",)"
                       R"("content":[{"type":"output_text","text":"Hello, world","annotations":[]}]}])",
                       usage(12, 0, 5)));
}

// Follows two items of different kinds through one answer. The second takes output_index 1, and
// both reappear in the final output in the order in which they were opened.
TEST(ToResponses, ReasoningAndFunctionCallWorkedExample) {
    auto conv = make();
    // Two events here are easy to get wrong. The signature delta sends no frame, so numbering goes
    // straight from the thinking delta (4) to the summary's done event (5). The empty partial_json
    // does send one, a delta with empty text at number 9.
    const std::string out = push_all(conv, R"([
      {"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":50,"cache_creation_input_tokens":10}}},
      {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}},
      {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Need to list."}},
      {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}},
      {"type":"content_block_stop","index":0},
      {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"shell","input":{}}},
      {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}},
      {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":"}},
      {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"[\"ls\"]}"}},
      {"type":"content_block_stop","index":1},
      {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":40}},
      {"type":"message_stop"}])");
    // Input is the sum of the three counts, 100 + 50 + 10 = 160, while cached holds just the 50
    // read from the cache; the 10 written to it count as plain input. Output is 0 because
    // message_start gave none.
    const std::string start_usage = usage(160, 50, 0);
    // The finished item is used twice below, in its own output_item.done and in the output list of
    // response.completed, so the two copies have to agree byte for byte.
    const std::string reasoning_done =
        R"({"id":"rs_@","type":"reasoning","summary":[{"type":"summary_text","text":"Need to list."}]})";
    const std::string call_done =
        R"({"id":"fc_@","type":"function_call","status":"completed","call_id":"toolu_01","name":"shell",)"
        R"("arguments":"{\"command\":[\"ls\"]}"})";
    // The call's arguments are the three partial texts joined: nothing, then {"command":, then
    // ["ls"]}. They go out piece by piece and once more as a whole in the done event. The
    // provider's toolu_01 is kept as call_id, while the item itself gets an fc_ id of its own.
    const std::string expected =
        ev("response.created", R"("response":)" + response("in_progress", "[]", start_usage), 0) +
        ev("response.in_progress", R"("response":)" + response("in_progress", "[]", start_usage), 1) +
        ev("response.output_item.added", R"("output_index":0,"item":{"id":"rs_@","type":"reasoning","summary":[]})",
           2) +
        ev("response.reasoning_summary_part.added",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""})", 3) +
        ev("response.reasoning_summary_text.delta",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"delta":"Need to list.")", 4) +
        ev("response.reasoning_summary_text.done",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"text":"Need to list.")", 5) +
        ev("response.reasoning_summary_part.done",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"Need to list."})",
           6) +
        ev("response.output_item.done", R"("output_index":0,"item":)" + reasoning_done, 7) +
        ev("response.output_item.added",
           R"("output_index":1,"item":{"id":"fc_@","type":"function_call","status":"in_progress",)"
           R"("call_id":"toolu_01","name":"shell","arguments":""})",
           8) +
        ev("response.function_call_arguments.delta", R"("item_id":"fc_@","output_index":1,"delta":"")", 9) +
        ev("response.function_call_arguments.delta", R"("item_id":"fc_@","output_index":1,"delta":"{\"command\":")",
           10) +
        ev("response.function_call_arguments.delta", R"("item_id":"fc_@","output_index":1,"delta":"[\"ls\"]}")",
           11) +
        ev("response.function_call_arguments.done",
           R"("item_id":"fc_@","output_index":1,"arguments":"{\"command\":[\"ls\"]}")", 12) +
        ev("response.output_item.done", R"("output_index":1,"item":)" + call_done, 13) +
        ev("response.completed",
           R"("response":)" + response("completed", "[" + reasoning_done + "," + call_done + "]", usage(160, 50, 40)),
           14);
    EXPECT_EQ(out, expected);
}

// Reaching the token limit ends the stream with response.incomplete and a reason, yet the message
// item inside it is still marked completed.
TEST(ToResponses, MaxTokensEndsIncomplete) {
    auto conv = make();
    // The text delta comes without a content_block_start and opens the message by itself. No
    // content_block_stop follows either, so message_stop has to close the item. The second
    // message_delta checks that a null stop reason and zero counts do not wipe out max_tokens, 3
    // and 8.
    const std::string out = push_all(conv, R"([
      {"type":"message_start","message":{"usage":{"input_tokens":3}}},
      {"type":"content_block_delta","delta":{"type":"text_delta","text":"cut"}},
      {"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":8}},
      {"type":"message_delta","delta":{"stop_reason":null},"usage":{"input_tokens":0,"output_tokens":0}},
      {"type":"message_stop"}])");
    const std::string item =
        R"({"id":"msg_@","type":"message","status":"completed","role":"assistant",)"
        R"("content":[{"type":"output_text","text":"cut","annotations":[]}]})";
    // Numbers 0 to 6 went to the two opening events, item added, part added, the delta, text done
    // and part done, which leaves 7 and 8 for the frames compared here.
    const std::string tail =
        ev("response.output_item.done", R"("output_index":0,"item":)" + item, 7) +
        ev("response.incomplete",
           R"("response":)" + response("incomplete", "[" + item + "]", usage(3, 0, 8), "null",
                                       R"({"reason":"max_output_tokens"})"),
           8);
    // Must stop the test when out is too short: the subtraction below is unsigned and would wrap
    // to a huge position, for which substr throws.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(conv.status, "incomplete");
    // Read from the converter after the stream, this shows that the reason is kept in the response
    // object and not just in the event that was sent.
    EXPECT_EQ(json::compact(conv.response().at("incomplete_details")), R"({"reason":"max_output_tokens"})");
}

// finish() on an untouched converter still produces a complete stream, because the two opening
// events are sent before the closing one even though no message_start came. All counts are then
// zero.
TEST(ToResponses, NoEventsThenFinish) {
    auto conv = make();
    EXPECT_EQ(korv_test::normalize_ids(conv.finish()),
              ev("response.created", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 0) +
                  ev("response.in_progress", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 1) +
                  ev("response.completed", R"("response":)" + response("completed", "[]", usage(0, 0, 0)), 2));
    // Once ended, both ways of ending send nothing, so a late failure cannot add a second closing
    // event after response.completed.
    EXPECT_EQ(conv.finish(), "");
    EXPECT_EQ(conv.failed("late"), "");
}

// failed() also sends the opening events first when nothing has gone out yet, so the client sees a
// started response that then fails instead of a lone failure.
TEST(ToResponses, FailureBeforeAnyEvent) {
    auto conv = make();
    EXPECT_EQ(korv_test::normalize_ids(conv.failed("Upstream closed the connection.")),
              ev("response.created", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 0) +
                  ev("response.in_progress", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 1) +
                  ev("response.failed",
                     R"("response":)" + response("failed", "[]", usage(0, 0, 0),
                                                 R"({"code":"server_error","message":"Upstream closed the connection."})"),
                     2));
    EXPECT_EQ(conv.finish(), "");
    EXPECT_EQ(conv.failed("again"), "");
    // The finish() and failed() calls after the end must leave the status of the first ending in
    // place.
    EXPECT_EQ(conv.status, "failed");
    // Only the copy sent in the event carries the error.
    EXPECT_EQ(json::compact(conv.response().at("error")), "null");
}

// Failure does not close the open message: there are no done events for it, and the half-written
// text "par" is missing from the output list of response.failed, which holds closed items alone.
TEST(ToResponses, FailureMidMessageLeavesTheItemOpen) {
    auto conv = make();
    std::string out = push_all(conv, R"([
      {"type":"message_start","message":{"usage":{"input_tokens":4}}},
      {"type":"content_block_start","content_block":{"type":"text","text":""}},
      {"type":"content_block_delta","delta":{"type":"text_delta","text":"par"}}])");
    // Overwrites the frames collected so far, which are not under test. They used numbers 0 to 4
    // (two opening events, item added, part added, one delta), so the failure is number 5.
    out = korv_test::normalize_ids(conv.failed("The provider stopped."));
    EXPECT_EQ(out, ev("response.failed",
                      R"("response":)" + response("failed", "[]", usage(4, 0, 0),
                                                  R"({"code":"server_error","message":"The provider stopped."})"),
                      5));
    // The message is still held as open, so the finish() below shows that ending is decided by the
    // earlier failure and not by whether an item is left to close.
    EXPECT_TRUE(conv.open.has_value());
    EXPECT_EQ(conv.finish(), "");
    // An Anthropic error event after the end sends nothing either.
    EXPECT_EQ(conv.push(parse(R"({"type":"error","error":{"message":"x"}})")), "");
}

// The provider's message text is passed on, but its error type is not: overloaded_error still
// comes out with the code server_error. A message that is not a string, or no error object at all,
// falls back to a fixed sentence.
TEST(ToResponses, ErrorEventFails) {
    struct Row {
        const char* event;
        const char* message;
    };
    const Row rows[] = {
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded"},
        {R"({"type":"error","error":{"message":5}})", "The provider sent an error."},
        {R"({"type":"error"})", "The provider sent an error."},
    };
    for (const auto& r : rows) {
        // A new converter for each row, since the first error ends the response and later events
        // of that kind would send nothing.
        auto conv = make();
        const std::string out = korv_test::normalize_ids(conv.push(parse(r.event)));
        // Searches for a part of the output because response.created and response.in_progress come
        // before the failure in the same string.
        EXPECT_NE(out.find(std::string(R"("error":{"code":"server_error","message":")") + r.message + "\"}"),
                  std::string::npos)
            << out;
        EXPECT_EQ(conv.status, "failed");
    }
}

// Blocks that start, stop or overlap out of order. The five events must give 21 frames, numbered 0
// to 20, spread over one reasoning item and three messages.
TEST(ToResponses, TextStartWithTextAndDeltasOutsideAMessage) {
    auto conv = make();
    // In turn: thinking opens item 0; a text delta closes it and opens message 1; a new text block
    // closes that and opens message 2 with "Pre" as its first delta; the stop closes it; the last,
    // empty delta opens message 3 and sends no delta.
    const std::string out = push_all(conv, R"([
      {"type":"content_block_start","content_block":{"type":"thinking"}},
      {"type":"content_block_delta","delta":{"type":"text_delta","text":"T"}},
      {"type":"content_block_start","content_block":{"type":"text","text":"Pre"}},
      {"type":"content_block_stop"},
      {"type":"content_block_delta","delta":{"type":"text_delta","text":""}}])");
    // There is no message_start, so the first block start has to send the two opening events
    // itself, with zero usage.
    const std::string head = ev("response.created", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 0) +
                             ev("response.in_progress", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 1);
    const std::string reasoning_opened =
        ev("response.output_item.added", R"("output_index":0,"item":{"id":"rs_@","type":"reasoning","summary":[]})", 2) +
        ev("response.reasoning_summary_part.added",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""})", 3);
    // A message item opened at `index`: the item, then its empty text part.
    auto message_opened = [](int index, int seq) {
        // Uses up two numbers, seq and seq + 1, so what follows an opening at 7 is number 9.
        const std::string i = std::to_string(index);
        return ev("response.output_item.added",
                  R"("output_index":)" + i +
                      R"(,"item":{"id":"msg_@","type":"message","status":"in_progress","role":"assistant","content":[]})",
                  seq) +
               ev("response.content_part.added",
                  R"("item_id":"msg_@","output_index":)" + i +
                      R"(,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})",
                  seq + 1);
    };
    // A text delta while reasoning is open: three closing events, two opening ones, then the delta.
    const std::string text_in_reasoning =
        ev("response.reasoning_summary_text.done", R"("item_id":"rs_@","output_index":0,"summary_index":0,"text":"")",
           4) +
        ev("response.reasoning_summary_part.done",
           R"("item_id":"rs_@","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""})", 5) +
        ev("response.output_item.done", R"("output_index":0,"item":{"id":"rs_@","type":"reasoning","summary":[]})", 6) +
        message_opened(1, 7) +
        ev("response.output_text.delta", R"("item_id":"msg_@","output_index":1,"content_index":0,"delta":"T")", 9);
    // Closing a message takes three frames, seq to seq + 2. Closing at 10 therefore lets the next
    // message open at 13.
    auto message_done = [](int index, const char* text, int seq) {
        const std::string i = std::to_string(index);
        return ev("response.output_text.done",
                  R"("item_id":"msg_@","output_index":)" + i + R"(,"content_index":0,"text":")" + text + "\"", seq) +
               ev("response.content_part.done",
                  R"("item_id":"msg_@","output_index":)" + i +
                      R"(,"content_index":0,"part":{"type":"output_text","text":")" + text + R"(","annotations":[]})",
                  seq + 1) +
               ev("response.output_item.done",
                  R"("output_index":)" + i +
                      R"(,"item":{"id":"msg_@","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
                      text + R"(","annotations":[]}]})",
                  seq + 2);
    };
    // A text block that starts with text sends it as the first delta; two text
    // blocks in a row are two items; an empty delta outside a message opens one
    // without a delta.
    const std::string rest =
        message_done(1, "T", 10) +
        message_opened(2, 13) +
        ev("response.output_text.delta", R"("item_id":"msg_@","output_index":2,"content_index":0,"delta":"Pre")", 15) +
        message_done(2, "Pre", 16) +
        message_opened(3, 19);
    EXPECT_EQ(out, head + reasoning_opened + text_in_reasoning + rest);
    // Has to be an ASSERT: the next line reads through the optional, which is undefined behaviour
    // when it is empty.
    ASSERT_TRUE(conv.open.has_value());
    // The open item's index equals the number of closed items before it: 0, 1 and 2 are in output,
    // and 3 is still open and not counted there.
    EXPECT_EQ(conv.open->output_index, 3u);
    EXPECT_EQ(conv.output.size(), 3u);
}

// A delta is dropped when no item of its kind is open, but sent with empty text when the item is
// open and the delta's own text is missing or not a string.
TEST(ToResponses, EmptyDeltasAndLostDeltas) {
    auto conv = make();
    // Takes numbers 0 and 1 for the opening events. The lost deltas that follow must use none, or
    // the delta expected at 4 further down would be numbered higher.
    push_all(conv, R"([{"type":"message_start"}])");
    // No reasoning item, no call open: thinking and argument deltas are lost.
    EXPECT_EQ(push_all(conv, R"([{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"x"}},
      {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}},
      {"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}},
      {"type":"content_block_delta","delta":{"text":"no type"}},
      {"type":"content_block_delta"}])"),
              "");
    // Announcing the reasoning item and its summary part takes numbers 2 and 3.
    push_all(conv, R"([{"type":"content_block_start","content_block":{"type":"thinking"}}])");
    EXPECT_EQ(push_all(conv, R"([{"type":"content_block_delta","delta":{"type":"thinking_delta"}}])"),
              ev("response.reasoning_summary_text.delta",
                 R"("item_id":"rs_@","output_index":0,"summary_index":0,"delta":"")", 4));
    // Starting the call first closes the open reasoning item, with frames 5 to 7, and then
    // announces the call as number 8 at output_index 1. The next delta is therefore number 9.
    push_all(conv, R"([{"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"f"}}])");
    EXPECT_EQ(push_all(conv, R"([{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":5}}])"),
              ev("response.function_call_arguments.delta", R"("item_id":"fc_@","output_index":1,"delta":"")", 9));
}

// How the arguments string is put together: the block's start input, if it is a non-empty object,
// followed by the partial texts exactly as they came. If the result is empty or just whitespace,
// {} takes its place.
TEST(ToResponses, FunctionCallArguments) {
    struct Row {
        const char* name;
        const char* block;
        const char* deltas;  // partial_json texts, as a JSON array
        const char* added_delta;  // the initial arguments delta, or nullptr
        const char* arguments;
    };
    // The text is neither trimmed nor checked for being JSON. " {\"a\":1} " keeps its outer
    // spaces, and a start input of {"a":1} followed by " x" yields the invalid {"a":1} x. A start
    // input that is an array is ignored like an empty one.
    const Row rows[] = {
        {"empty_stays_braces", R"({"type":"tool_use","id":"t","name":"f","input":{}})", "[]", nullptr, "{}"},
        {"blank_becomes_braces", R"({"type":"tool_use","id":"t","name":"f"})", R"([" ","\n"])", nullptr, "{}"},
        {"untrimmed", R"({"type":"tool_use","id":"t","name":"f"})", R"([" {\"a\":1} "])", nullptr, R"( {"a":1} )"},
        {"initial_input_then_deltas", R"({"type":"tool_use","id":"t","name":"f","input":{"a":1}})", R"([" x"])",
         R"({"a":1})", R"({"a":1} x)"},
        {"non_object_input_ignored", R"({"type":"tool_use","id":"t","name":"f","input":[1]})", "[]", nullptr, "{}"},
    };
    for (const auto& r : rows) {
        auto conv = make();
        conv.push(parse(std::string(R"({"type":"content_block_start","content_block":)") + r.block + "}"));
        // Without message_start the block start sends created, in_progress and item added, numbers
        // 0 to 2, which leaves seq at 3. A 4 means that one more frame, the delta with the start
        // input, went out.
        const bool initial_delta = conv.seq == 4;
        EXPECT_EQ(initial_delta, r.added_delta != nullptr) << r.name;
        // event_list serves here as a plain array parser: the entries are partial texts, which the
        // loop wraps into delta events.
        for (const auto& d : event_list(r.deltas)) {
            json::object e{{"type", "content_block_delta"},
                           {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", d}}}};
            conv.push(e);
        }
        conv.push(parse(R"({"type":"content_block_stop"})"));
        // Stops the test when the item was not closed, because output[0] is read next.
        ASSERT_EQ(conv.output.size(), 1u) << r.name;
        EXPECT_EQ(json::str(conv.output[0], "arguments"), std::optional<std::string_view>(r.arguments)) << r.name;
    }
    // The initial input goes out as one delta right after the item is announced.
    auto conv = make();
    // The block has no id, which the last check of this test relies on, and its delta must be
    // number 3, directly after item added.
    const std::string out = korv_test::normalize_ids(conv.push(parse(
        R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"f","input":{"b":[true]}}})")));
    EXPECT_NE(out.find(ev("response.function_call_arguments.delta",
                          R"("item_id":"fc_@","output_index":0,"delta":"{\"b\":[true]}")", 3)),
              std::string::npos)
        << out;
    // A block without a string id gets a fresh call id.
    EXPECT_NE(out.find(R"("call_id":"call_@")"), std::string::npos) << out;
}

// Custom tools take free text instead of JSON arguments, so the wrapper around the text has to
// come off. The partial texts are gathered silently, and the whole input appears once, in
// output_item.done.
TEST(ToResponses, CustomToolCall) {
    struct Row {
        const char* name;
        const char* input;   // the block's start input
        const char* deltas;  // partial_json texts
        const char* result;
    };
    // A JSON object with a string member "input" gives that string. Text that is not JSON is
    // passed on unchanged. Other JSON values are printed again in compact form, so [1, 2] loses
    // its space and {"input":5} stays an object because 5 is no string. With nothing gathered the
    // input is empty, not {}.
    const Row rows[] = {
        {"input_member", "{}", R"(["{\"input\":\"*** Begin Patch\\n", "*** End Patch\"}"])",
         "*** Begin Patch\n*** End Patch"},
        {"not_json", "{}", R"(["raw text"])", "raw text"},
        {"other_value", "{}", R"(["{\"input\":5}"])", R"({"input":5})"},
        {"empty_buffer", "{}", "[]", ""},
        {"start_input", R"({"input":"whole"})", "[]", "whole"},
        {"array", "{}", R"(["[1, 2]"])", "[1,2]"},
    };
    for (const auto& r : rows) {
        // The tool's name has to be in this set; the same block given to a converter made without
        // it would become a function_call.
        auto conv = make({"apply_patch"});
        std::string out = conv.push(parse(
            std::string(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"call_9","name":"apply_patch","input":)") +
            r.input + "}}"));
        for (const auto& d : event_list(r.deltas)) {
            out += conv.push(json::object{{"type", "content_block_delta"},
                                          {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", d}}}});
        }
        out += conv.push(parse(R"({"type":"content_block_stop"})"));
        // Building the item as an object lets compact() escape the newline in the first row's
        // result. The members must stand in the order the converter writes them, since the frames
        // are compared as text.
        json::object done{{"id", "ctc_@"},           {"type", "custom_tool_call"}, {"status", "completed"},
                          {"call_id", "call_9"},     {"name", "apply_patch"},      {"input", r.result}};
        // The number jumps from 2 for item added straight to 3 for item done, which proves that
        // the deltas in between sent no frames and used no numbers.
        EXPECT_EQ(korv_test::normalize_ids(out),
                  ev("response.created", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 0) +
                      ev("response.in_progress", R"("response":)" + response("in_progress", "[]", usage(0, 0, 0)), 1) +
                      ev("response.output_item.added",
                         R"("output_index":0,"item":{"id":"ctc_@","type":"custom_tool_call","status":"in_progress",)"
                         R"("call_id":"call_9","name":"apply_patch","input":""})",
                         2) +
                      ev("response.output_item.done", R"("output_index":0,"item":)" + json::compact(done), 3))
            << r.name;
    }
}

// Covers a block type that is not converted, a start without a content_block and a type that is
// not a string. None opens an item, so the deltas inside such a block have nowhere to go and are
// lost.
TEST(ToResponses, OtherBlocksAreSilent) {
    auto conv = make();
    push_all(conv, R"([{"type":"message_start"}])");
    EXPECT_EQ(push_all(conv, R"([
      {"type":"content_block_start","content_block":{"type":"redacted_thinking","data":"x"}},
      {"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"x"}},
      {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"x"}},
      {"type":"content_block_stop"},
      {"type":"content_block_start"},
      {"type":"content_block_start","content_block":{"type":5}},
      {"type":"content_block_stop"}])"),
              "");
    EXPECT_TRUE(conv.output.empty());
    // The next real item must still get output_index 0 and number 2, so the silent blocks used up
    // neither.
    const std::string out = push_all(conv, R"([{"type":"content_block_start","content_block":{"type":"text"}}])");
    // Compares the first frame alone, with its closing blank line. Without a blank line the
    // position npos + 2 wraps to 1, and the comparison simply fails.
    EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
              ev("response.output_item.added",
                 R"("output_index":0,"item":{"id":"msg_@","type":"message","status":"in_progress","role":"assistant","content":[]})",
                 2));
}

// Later usage replaces earlier usage, but a count is taken over only if it is a valid number and
// not zero.
TEST(ToResponses, UsageRules) {
    auto conv = make();
    conv.push(parse(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":2}}})"));
    EXPECT_EQ(conv.input_tokens, 10u);
    EXPECT_EQ(conv.output_tokens, 2u);
    // Zeros are treated as not reported, so a closing message_delta that repeats empty counts
    // cannot erase the real ones.
    conv.push(parse(R"({"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})"));
    EXPECT_EQ(conv.input_tokens, 10u);
    EXPECT_EQ(conv.output_tokens, 2u);
    // A negative number, a fraction and a number written as a string are all ignored instead of
    // being converted.
    conv.push(parse(R"({"type":"message_delta","usage":{"input_tokens":-4,"cache_read_input_tokens":1.5,"output_tokens":"9"}})"));
    EXPECT_EQ(conv.input_tokens, 10u);
    EXPECT_EQ(conv.output_tokens, 2u);
    // The new input is the sum of what this event reports, 0 + 7 = 7. It replaces the earlier 10
    // even though it is smaller; the result is neither 17 nor the larger of the two.
    conv.push(parse(R"({"type":"message_delta","usage":{"cache_read_input_tokens":7}})"));
    EXPECT_EQ(conv.input_tokens, 7u);
    EXPECT_EQ(conv.cached_tokens, 7u);
    // Provider counts near the top of the range stick at the maximum, never wrap.
    conv.push(parse(R"({"type":"message_delta","usage":{"input_tokens":18446744073709551615,)"
                    R"("cache_read_input_tokens":5,"cache_creation_input_tokens":18446744073709551615,)"
                    R"("output_tokens":18446744073709551615}})"));
    EXPECT_EQ(conv.input_tokens, 18446744073709551615ull);
    EXPECT_EQ(conv.cached_tokens, 5u);
    // total_tokens adds two counts that are already at the maximum, so that sum has to stop at the
    // maximum as well.
    EXPECT_EQ(json::compact(conv.response().at("usage")),
              R"({"input_tokens":18446744073709551615,"input_tokens_details":{"cached_tokens":5},)"
              R"("output_tokens":18446744073709551615,"output_tokens_details":{"reasoning_tokens":0},)"
              R"("total_tokens":18446744073709551615})");
}

// A null or missing stop_reason leaves the earlier one standing, while a new string replaces it.
// The replacement decides how the stream ends: with max_tokens still in place, finish() would send
// response.incomplete.
TEST(ToResponses, StopReasonStaysUntilAnotherString) {
    auto conv = make();
    push_all(conv, R"([{"type":"message_delta","delta":{"stop_reason":"max_tokens"}},
      {"type":"message_delta","delta":{"stop_reason":null}},{"type":"message_delta","delta":{}}])");
    EXPECT_EQ(conv.stop_reason, std::optional<std::string>("max_tokens"));
    push_all(conv, R"([{"type":"message_delta","delta":{"stop_reason":"end_turn"}}])");
    EXPECT_NE(conv.finish().find("response.completed"), std::string::npos);
}

// Ending does not lock push(): a late text delta still opens a message and sends it with numbers
// that continue from the end. What does stay blocked is a second ending, so no closing event is
// repeated.
TEST(ToResponses, EventsAfterTheEndKeepNumbering) {
    auto conv = make();
    push_all(conv, R"([{"type":"message_stop"}])");
    // A lone message_stop sends created, in_progress and completed as 0, 1 and 2, so the late
    // delta's first frame is number 3.
    EXPECT_EQ(conv.seq, 3u);
    const std::string out = push_all(conv, R"([{"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}}])");
    EXPECT_EQ(out,
              ev("response.output_item.added",
                 R"("output_index":0,"item":{"id":"msg_@","type":"message","status":"in_progress","role":"assistant","content":[]})",
                 3) +
                  ev("response.content_part.added",
                     R"("item_id":"msg_@","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})",
                     4) +
                  ev("response.output_text.delta", R"("item_id":"msg_@","output_index":0,"content_index":0,"delta":"late")",
                     5));
    EXPECT_EQ(push_all(conv, R"([{"type":"message_stop"}])"), "");
}

TEST(ToResponses, CreationAndIds) {
    auto conv = make();
    EXPECT_EQ(conv.created_at, 1700000000u);
    // 29 characters are the five of "resp_" and 24 hex digits, which the search two lines down
    // checks from position 5 on.
    EXPECT_EQ(conv.id.size(), 29u);
    EXPECT_EQ(conv.id.substr(0, 5), "resp_");
    EXPECT_EQ(conv.id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_NE(make().id, conv.id);
    EXPECT_EQ(conv.status, "in_progress");

    // A clock set before 1970 gives -5 seconds, which would turn into a huge number in an unsigned
    // field; it has to come out as 0.
    rs::ToResponses before_1970("m", {}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    });
    EXPECT_EQ(before_1970.created_at, 0u);
    // No clock is passed, so the real system time is used.
    rs::ToResponses now("m", {});
    // Read after the converter was made, so created_at cannot be later than this unless the system
    // clock is set back in between. The last check allows five seconds for a slow run.
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    EXPECT_LE(now.created_at, static_cast<std::uint64_t>(wall));
    EXPECT_GE(now.created_at + 5, static_cast<std::uint64_t>(wall));
}

TEST(ToResponses, ItemIdsAreStableWithinAnItem) {
    auto conv = make();
    const std::string out = push_all(conv, "[]");  // nothing
    EXPECT_EQ(out, "");
    // Keeps the raw frames: normalize_ids would turn different ids into the same text and hide
    // just the error looked for here.
    std::string frames = conv.push(parse(R"({"type":"content_block_start","content_block":{"type":"text"}})"));
    frames += conv.push(parse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"));
    frames += conv.push(parse(R"({"type":"content_block_stop"})"));
    ASSERT_EQ(conv.output.size(), 1u);
    const std::string id(*json::str(conv.output[0], "id"));
    EXPECT_EQ(id.substr(0, 4), "msg_");
    std::size_t mentions = 0;
    // The leading quote in the search limits hits to strings that begin with msg_. It is skipped
    // with p + 1 before the comparison, and the search resumes one character on, so the same hit
    // is not found twice.
    for (std::size_t p = frames.find("\"msg_"); p != std::string::npos; p = frames.find("\"msg_", p + 1)) {
        EXPECT_EQ(frames.compare(p + 1, id.size(), id), 0);
        ++mentions;
    }
    // item added, part added, delta, text done, part done, item done
    EXPECT_EQ(mentions, 6u);
}

}  // namespace

// `kept` grows by what the converter holds for the closing events and the
// response object, and by nothing else; the caller bounds a stream by it.
TEST(ToResponses, KeptCountsWhatTheAnswerHolds) {
    // The expected sizes are in bytes and leave out the generated item ids, which the loop below
    // measures and adds.
    struct Case {
        const char* name;
        const char* events;
        std::size_t kept;  // beyond the ids of the items opened
        std::size_t items; // message, reasoning or call items opened
    };
    // Text counts "ab" and "cde", 5 in all. A call counts its call id, name, start input and
    // partial texts: 7 + 3 + 7 + 5 = 22 in the arguments row. The empty start input of the custom
    // tool adds nothing, giving 1 + 11 + 3 = 15. Closing an item does not count its text a second
    // time.
    const Case cases[] = {
        {"text", R"([{"type":"content_block_start","index":0,"content_block":{"type":"text","text":"ab"}},
                     {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cde"}},
                     {"type":"content_block_stop","index":0}])",
         5, 1},
        {"reasoning", R"([{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}},
                          {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}},
                          {"type":"content_block_stop","index":0}])",
         3, 1},
        {"arguments", R"([{"type":"content_block_start","index":0,
                           "content_block":{"type":"tool_use","id":"toolu_9","name":"run","input":{"a":1}}},
                          {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"b\":"}},
                          {"type":"content_block_stop","index":0}])",
         std::string_view("toolu_9run{\"a\":1}{\"b\":").size(), 1},
        {"custom tool input", R"([{"type":"content_block_start","index":0,
                                   "content_block":{"type":"tool_use","id":"t","name":"apply_patch","input":{}}},
                                  {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"xyz"}}])",
         std::string_view("tapply_patchxyz").size(), 1},
        {"pings, usage and other blocks keep nothing", R"([{"type":"message_start","message":{"usage":{"input_tokens":3}}},
                          {"type":"ping"},
                          {"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s","name":"web"}},
                          {"type":"content_block_stop","index":0},
                          {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}}])",
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The custom name is set for all rows but matters just for the one that calls apply_patch;
        // the tool named run remains an ordinary function call.
        auto conv = make({"apply_patch"});
        for (const auto& e : event_list(c.events)) conv.push(e);
        // Ids are summed over the closed items and the one still open. The custom tool row needs
        // the latter, as it has no content_block_stop and its item is not in output yet.
        std::size_t ids = 0;
        for (const auto& item : conv.output) ids += json::str(item, "id").value_or("").size();
        if (conv.open) ids += conv.open->id.size();
        EXPECT_EQ(conv.output.size() + (conv.open ? 1u : 0u), c.items);
        EXPECT_EQ(conv.kept, c.kept + ids);
    }
}
