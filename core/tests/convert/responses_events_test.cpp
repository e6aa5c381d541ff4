// A provider's Responses stream into Anthropic events; folding event lists
// into messages and unfolding messages into event lists.

#include <gtest/gtest.h>

#include <string>

#include "korv/convert/responses.hpp"
#include "responses_test_support.hpp"

namespace {

namespace rs = korv::responses;
namespace json = korv::json;
using responses_test::event_list;
using responses_test::lines;
using responses_test::parse;

// Every event pushed in order, then finish when asked: the events as
// normalised compact lines, an error result as "error: <text>".
std::string run(rs::FromResponses& conv, std::string_view events, bool finish = false) {
    // Errors are written into the same text as the events and don't stop the loop, so a row's
    // expected text covers the whole input in order.
    std::string out;
    for (const auto& e : event_list(events)) {
        auto r = conv.push(e);
        out += r.ok() ? lines(*r) : "error: " + r.error() + "\n";
    }
    if (finish) out += lines(conv.finish());
    return out;
}

// Uses a fresh converter for the model "M", the name that start0 below has built in.
std::string run(std::string_view events, bool finish = false) {
    rs::FromResponses conv("M");
    return run(conv, events, finish);
}

// The opening event with both counts at zero. "msg_kv@" is what a generated message id looks like
// after normalising, so the text can be compared literally.
const std::string start0 =
    R"({"type":"message_start","message":{"id":"msg_kv@","type":"message","role":"assistant","model":"M",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
    "\n";
const std::string stop = "{\"type\":\"message_stop\"}\n";

// Puts another input count into start0. The 16 characters replaced are exactly `"input_tokens":0`,
// so 5 gives `"input_tokens":5`. It is needed where the first event already carries usage: in the
// completed_alone row the lone response.completed supplies the count of the message_start it
// brings about.
std::string start_with(std::uint64_t input) {
    std::string s = start0;
    s.replace(s.find("\"input_tokens\":0"), 16, "\"input_tokens\":" + std::to_string(input));
    return s;
}

// The reason is put between quotes, so this can't express a null stop reason.
std::string message_delta(const char* reason, std::uint64_t in, std::uint64_t out) {
    return std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason +
           R"(","stop_sequence":null},"usage":{"input_tokens":)" + std::to_string(in) +
           ",\"output_tokens\":" + std::to_string(out) + "}}\n";
}

// ---- FromResponses --------------------------------------------------------------

TEST(FromResponses, WorkedExampleEventByEvent) {
    // One converter takes all the steps, so each expected text depends on the events before it:
    // the open block, the next index and whether a tool was called all carry over.
    rs::FromResponses conv("gpt-5");
    struct Step {
        const char* event;
        // Empty where the event changes nothing the client sees. The start of a reasoning item is
        // such a case: the thinking block opens with the first piece of text, not with the item,
        // whereas a function call opens its block at once.
        std::string expected;
    };
    const Step steps[] = {
        {R"({"type":"response.created","response":{"id":"resp_1","usage":null}})",
         R"({"type":"message_start","message":{"id":"msg_kv@","type":"message","role":"assistant","model":"gpt-5",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
         "\n"},
        {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
         ""},
        {R"({"type":"response.reasoning_summary_part.added","summary_index":0})", ""},
        {R"({"type":"response.reasoning_summary_text.delta","delta":"Plan"})",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"
         "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan"}})"
         "\n"},
        {R"({"type":"response.reasoning_summary_part.added","summary_index":1})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\n\n"}})"
         "\n"},
        {R"({"type":"response.reasoning_summary_text.delta","delta":"Check"})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Check"}})"
         "\n"},
        {R"({"type":"response.output_item.done","item":{"id":"rs_1","type":"reasoning"}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":""}})"
         "\n"
         R"({"type":"content_block_stop","index":0})"
         "\n"},
        {R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"call_7","name":"ls","arguments":""}})",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_7","name":"ls","input":{}}})"
         "\n"},
        {R"({"type":"response.function_call_arguments.delta","delta":"{\"p\":1}"})",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":1}"}})"
         "\n"},
        {R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"call_7","name":"ls","arguments":"{\"p\":1}"}})",
         R"({"type":"content_block_stop","index":1})"
         "\n"},
        {R"({"type":"response.completed","response":{"usage":{"input_tokens":12,"output_tokens":7}}})",
         message_delta("tool_use", 12, 7) + stop},
    };
    int n = 1;
    for (const auto& s : steps) {
        auto r = conv.push(parse(s.event));
        // Must be fatal, since the next line reads the result's value, which an error doesn't
        // have.
        ASSERT_TRUE(r.ok()) << n;
        EXPECT_EQ(lines(*r), s.expected) << "after event " << n;
        ++n;
    }
    // response.completed has already closed the message, so finishing again must not send a second
    // message_stop.
    EXPECT_TRUE(conv.finish().empty());
    // The index counts closed blocks: thinking was 0, the tool call 1, and the next block would be
    // 2.
    EXPECT_EQ(conv.index, 2u);
}

// Each row starts from a fresh converter. The message_start comes once and ahead of everything
// else, even if the provider sent no response.created: an empty text delta or a list of nothing
// but ignored events brings it out too.
TEST(FromResponses, Scenarios) {
    // The summary_separators row shows when a blank line is put between summary parts: thinking
    // must already be open and the part's index must be a whole number above zero. Index 2 before
    // any text gives nothing, and after "a" neither 0 nor 2.0 does, while 2 gives "\n\n".
    const std::string thinking_start =
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"
        "\n";
    auto text_start = [](int i) {
        return R"({"type":"content_block_start","index":)" + std::to_string(i) +
               R"(,"content_block":{"type":"text","text":""}})" + "\n";
    };
    // The text goes into the JSON as it is, so it must need no escaping.
    auto text = [](int i, const char* t) {
        return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
               R"(,"delta":{"type":"text_delta","text":")" + t + "\"}}\n";
    };
    // Unlike the text helper this expects a finished JSON string with its quotes. Arguments that
    // weren't streamed are sent whole when the item is done: `{"x":2}` as given, `{}` if the field
    // is missing and an empty string if it is empty. Once pieces have been streamed, the done
    // item's arguments are ignored, even if they differ, as `{"y":9}` does.
    auto json_delta = [](int i, const char* t) {
        return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
               R"(,"delta":{"type":"input_json_delta","partial_json":)" + t + "}}\n";
    };
    // A done item closes the open block only if it is of the same kind. With text open, the end of
    // a reasoning item or a function call does nothing, the first message end closes the block,
    // and the second finds nothing to close.
    auto block_stop = [](int i) { return R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}\n"; };
    // Thinking is closed with an empty signature ahead of the block's stop, also when it is cut
    // short by text and no done event came for it.
    const std::string signature =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":""}})"
        "\n";
    // Custom tools open the same tool_use block as functions. Their input is free text, so it is
    // wrapped as the string member "input" of an object. That needs the whole text, which is why
    // the input deltas give nothing and a single JSON delta follows at the end, with an empty
    // string if the input is missing.
    auto tool_start = [](int i, const char* id, const char* name) {
        return R"({"type":"content_block_start","index":)" + std::to_string(i) +
               R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":")" + name +
               R"(","input":{}}})" + "\n";
    };

    struct Row {
        const char* name;
        const char* events;
        // Whether finish() runs after the pushes. In after_terminal_still_converted it adds
        // nothing, because the first response.completed has ended the message. Text that comes
        // later still opens a block, but neither the second response.completed nor finish() closes
        // it.
        bool finish;
        std::string expected;
    };
    // A tool call outranks the cut-off: response.incomplete gives "max_tokens" after text but
    // "tool_use" after a call. Usage is taken field by field, and only whole numbers from zero up
    // count. After 3 and 4, the values 3.5 and -1 change nothing, while an input of 0 replaces the
    // 3 and the missing output stays 4.
    const Row rows[] = {
        {"completed_alone",
         R"([{"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":2}}}])", false,
         start_with(5) + message_delta("end_turn", 5, 2) + stop},
        {"finish_on_fresh", "[]", true, start0 + message_delta("end_turn", 0, 0) + stop},
        {"incomplete_after_text",
         R"([{"type":"response.output_text.delta","delta":"Hi"},{"type":"response.incomplete","response":{}}])",
         false, start0 + text_start(0) + text(0, "Hi") + block_stop(0) + message_delta("max_tokens", 0, 0) + stop},
        {"incomplete_after_call",
         R"([{"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"f"}},)"
         R"({"type":"response.incomplete"}])",
         false,
         start0 + tool_start(0, "c", "f") + block_stop(0) + message_delta("tool_use", 0, 0) + stop},
        {"created_twice", R"([{"type":"response.created"},{"type":"response.in_progress"}])", false, start0},
        {"text_after_thinking",
         R"([{"type":"response.reasoning_text.delta","delta":"R"},{"type":"response.output_text.delta","delta":"T"}])",
         false,
         start0 + thinking_start +
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"R"}})" + "\n" +
             signature + block_stop(0) + text_start(1) + text(1, "T")},
        {"empty_text_delta", R"([{"type":"response.output_text.delta","delta":""},)"
                             R"({"type":"response.output_text.delta"}])",
         false, start0},
        {"summary_separators",
         R"([{"type":"response.reasoning_summary_part.added","summary_index":2},)"
         R"({"type":"response.reasoning_summary_text.delta","delta":"a"},)"
         R"({"type":"response.reasoning_summary_part.added","summary_index":0},)"
         R"({"type":"response.reasoning_summary_part.added","summary_index":2.0},)"
         R"({"type":"response.reasoning_summary_part.added","summary_index":2}])",
         false,
         start0 + thinking_start +
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})" + "\n" +
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\n\n"}})" +
             "\n"},
        {"arguments_sent_whole_at_done",
         R"([{"type":"response.output_item.added","item":{"type":"function_call","call_id":"a","name":"f"}},)"
         R"({"type":"response.function_call_arguments.delta","delta":""},)"
         R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"{\"x\":2}"}},)"
         R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"b","name":"g"}},)"
         R"({"type":"response.output_item.done","item":{"type":"function_call"}},)"
         R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"h"}},)"
         R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":""}}])",
         false,
         start0 + tool_start(0, "a", "f") + json_delta(0, R"("{\"x\":2}")") + block_stop(0) +
             tool_start(1, "b", "g") + json_delta(1, R"("{}")") + block_stop(1) + tool_start(2, "c", "h") +
             json_delta(2, R"("")") + block_stop(2)},
        {"streamed_arguments_not_resent",
         R"([{"type":"response.output_item.added","item":{"type":"function_call","call_id":"a","name":"f"}},)"
         R"({"type":"response.function_call_arguments.delta","delta":"{\"x\""},)"
         R"({"type":"response.function_call_arguments.delta","delta":":1}"},)"
         R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"{\"y\":9}"}}])",
         false,
         start0 + tool_start(0, "a", "f") + json_delta(0, R"("{\"x\"")") + json_delta(0, R"(":1}")") +
             block_stop(0)},
        {"custom_tool_call",
         R"([{"type":"response.output_item.added","item":{"type":"custom_tool_call","call_id":"p","name":"apply_patch"}},)"
         R"({"type":"response.custom_tool_call_input.delta","delta":"*** Begin"},)"
         R"({"type":"response.output_item.done","item":{"type":"custom_tool_call","input":"*** Begin\n\"x\""}}])",
         false,
         start0 + tool_start(0, "p", "apply_patch") + json_delta(0, R"("{\"input\":\"*** Begin\\n\\\"x\\\"\"}")") +
             block_stop(0)},
        {"custom_tool_call_without_input",
         R"([{"type":"response.output_item.added","item":{"type":"custom_tool_call","call_id":"p","name":"x"}},)"
         R"({"type":"response.output_item.done","item":{"type":"custom_tool_call"}}])",
         false, start0 + tool_start(0, "p", "x") + json_delta(0, R"("{\"input\":\"\"}")") + block_stop(0)},
        {"done_of_other_kind_does_nothing",
         R"([{"type":"response.output_text.delta","delta":"a"},)"
         R"({"type":"response.output_item.done","item":{"type":"reasoning"}},)"
         R"({"type":"response.output_item.done","item":{"type":"function_call"}},)"
         R"({"type":"response.function_call_arguments.delta","delta":"lost"},)"
         R"({"type":"response.output_item.done","item":{"type":"message"}},)"
         R"({"type":"response.output_item.done","item":{"type":"message"}}])",
         false, start0 + text_start(0) + text(0, "a") + block_stop(0)},
        {"usage_fraction_and_negative_kept",
         R"([{"type":"response.created","response":{"usage":{"input_tokens":3,"output_tokens":4}}},)"
         R"({"type":"response.completed","response":{"usage":{"input_tokens":3.5,"output_tokens":-1}}}])",
         false, start_with(3) + message_delta("end_turn", 3, 4) + stop},
        {"usage_zero_replaces",
         R"([{"type":"response.created","response":{"usage":{"input_tokens":3,"output_tokens":4}}},)"
         R"({"type":"response.done","response":{"usage":{"input_tokens":0}}}])",
         false, start_with(3) + message_delta("end_turn", 0, 4) + stop},
        {"after_terminal_still_converted",
         R"([{"type":"response.completed"},{"type":"response.output_text.delta","delta":"late"},)"
         R"({"type":"response.completed"}])",
         true, start0 + message_delta("end_turn", 0, 0) + stop + text_start(0) + text(0, "late")},
        {"ignored_events",
         R"([5,"x",{"type":7},{"delta":"x"},{"type":"response.unknown"},{"type":"response.output_item.added"},)"
         R"({"type":"response.output_item.added","item":{"type":"message"}}])",
         false, start0},
    };
    for (const auto& r : rows) EXPECT_EQ(run(r.events, r.finish), r.expected) << r.name;
}

// finish() on an untouched converter still makes a complete, empty message, so a client gets a
// proper reply from a provider that sent nothing. Calling it again gives no events.
TEST(FromResponses, FinishOnlyOnce) {
    rs::FromResponses conv("M");
    EXPECT_EQ(lines(conv.finish()), start0 + message_delta("end_turn", 0, 0) + stop);
    EXPECT_TRUE(conv.finish().empty());
    auto r = conv.push(parse(R"({"type":"response.completed","response":{"usage":{"input_tokens":1}}})"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    // A late response.completed sends nothing more but still updates the count, so the state can
    // be ahead of what the client was told.
    EXPECT_EQ(conv.input_tokens, 1u);
}

// An empty call_id counts as missing. A tool_use block needs an id that the tool's result can
// refer to later, so the converter makes one up.
TEST(FromResponses, MissingCallIdGetsAResponsesToolId) {
    rs::FromResponses conv("M");
    auto r = conv.push(parse(R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":""}})"));
    ASSERT_TRUE(r.ok());
    // The message_start comes first and the block's start second; the index 1 below relies on
    // this.
    ASSERT_EQ(r->size(), 2u);
    const std::string id(*json::str(json::pointer((*r)[1], "/content_block/id")));
    // The prefix "toolu_" takes 6 characters, which leaves 24 lower-case hex digits.
    EXPECT_EQ(id.size(), 30u) << id;
    EXPECT_EQ(id.substr(0, 6), "toolu_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
    // The item had no name either; the block then carries an empty string and doesn't leave the
    // member out.
    EXPECT_EQ(json::compact((*r)[1]).find(R"("name":"")") != std::string::npos, true);
    EXPECT_TRUE(conv.saw_tool_use);
}

// The message beside the type wins as soon as it is present: 5 isn't text, so the general sentence
// is used and the nested message stays unread. The nested one counts only when the outer one is
// missing. An empty message is passed on as it is, without falling back to the sentence.
TEST(FromResponses, ErrorTexts) {
    struct Row {
        const char* event;
        const char* text;
    };
    const Row rows[] = {
        {R"({"type":"error","message":"Rate limited"})", "Rate limited"},
        {R"({"type":"error","message":5,"error":{"message":"not read"}})", "The provider sent an error."},
        {R"({"type":"error","error":{"message":"Nested"}})", "Nested"},
        {R"({"type":"error"})", "The provider sent an error."},
        {R"({"type":"error","message":""})", ""},
        {R"({"type":"response.failed","response":{"error":{"code":"x","message":"Quota"}}})", "Quota"},
        {R"({"type":"response.failed","response":{"error":null}})", "The provider couldn't finish the reply."},
        {R"({"type":"response.failed"})", "The provider couldn't finish the reply."},
    };
    for (const auto& r : rows) {
        rs::FromResponses conv("M");
        // Opens a text block first, so that there is state an error could disturb.
        ASSERT_TRUE(conv.push(parse(R"({"type":"response.output_text.delta","delta":"x"})")).ok());
        const auto before_index = conv.index;
        auto result = conv.push(parse(r.event));
        // The result is an error and carries no events, so what the client is told about it is
        // left to the caller.
        ASSERT_FALSE(result.ok()) << r.event;
        EXPECT_EQ(result.error(), r.text) << r.event;
        // The state is left as it was: the open text block still closes.
        EXPECT_EQ(conv.open, rs::BlockKind::text);
        EXPECT_EQ(conv.index, before_index);
        // The error doesn't count as the end of the message, so a later finish() isn't held back
        // by it.
        EXPECT_FALSE(conv.finished);
    }
}

// ---- collect_message / message_to_events --------------------------------------------

const char* worked_message =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Hi"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"ls","input":{"p":1}}],"stop_reason":"tool_use",)"
    R"("stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":3}})";

// Usage is split over two events: the input count of 5 goes out in message_start beside an output
// of 0, and the output count of 3 follows in message_delta. The tool's input object leaves the
// block's start empty and travels as the text `{"p":1}` in one delta.
TEST(MessageToEvents, WorkedExample) {
    auto events = rs::message_to_events(parse(worked_message));
    EXPECT_EQ(
        lines(events),
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
        R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}}})"
        "\n"
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
        "\n"
        R"({"type":"content_block_stop","index":0})"
        "\n"
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"ls","input":{}}})"
        "\n"
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":1}"}})"
        "\n"
        R"({"type":"content_block_stop","index":1})"
        "\n"
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":3}})"
        "\n"
        R"({"type":"message_stop"})"
        "\n");
    // Folding the events again gives the same content, stop reason and usage. The id is a newly
    // generated one, not msg_1, and the model is the one passed in, "x", not the "m" of the
    // events.
    EXPECT_EQ(korv_test::normalize_ids(json::compact(rs::collect_message(events, "x"))),
              R"({"id":"msg_kv@","type":"message","role":"assistant","model":"x","content":[)"
              R"({"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_1","name":"ls","input":{"p":1}}],)"
              R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":3}})");
}

// A missing member and a null one are treated differently. Without an id one is generated and
// without a stop reason "end_turn" is used, but a null in either place is copied as null. Values
// of the wrong type, such as the model 7 or the input count "x", are copied as well.
TEST(MessageToEvents, Table) {
    struct Row {
        const char* name;
        const char* message;
        std::string expected;
    };
    // The ending of a message that names neither a stop reason nor an output count.
    const std::string tail_end_turn =
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":0}})"
        "\n{\"type\":\"message_stop\"}\n";
    // Blocks keep the index they had in the message, even when others are left out: redacted
    // thinking at 0 and the untyped element at 1 are skipped, so the first block sent has index 2.
    // Clients must therefore not expect the indexes to start at 0. A content that isn't an array,
    // like "text", gives no blocks.
    const Row rows[] = {
        {"defaults", "{}",
         R"({"type":"message_start","message":{"id":"msg_kv@","type":"message","role":"assistant","model":"",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
         "\n" +
             tail_end_turn},
        {"not_an_object", "[1]",
         R"({"type":"message_start","message":{"id":"msg_kv@","type":"message","role":"assistant","model":"",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
         "\n" +
             tail_end_turn},
        {"null_id_and_values_copied",
         R"({"id":null,"model":7,"stop_reason":null,"usage":{"input_tokens":"x","output_tokens":-2},"content":"text"})",
         R"({"type":"message_start","message":{"id":null,"type":"message","role":"assistant","model":7,)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":"x","output_tokens":0}}})"
         "\n"
         R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":{"output_tokens":-2}})"
         "\n{\"type\":\"message_stop\"}\n"},
        {"skipped_elements_keep_positions",
         R"({"id":"i","model":"m","content":[{"type":"redacted_thinking","data":"x"},{"text":"untyped"},)"
         R"({"type":"thinking","thinking":"T","signature":"S"},{"type":"tool_use","input":"raw"},{"type":"text"}]})",
         R"({"type":"message_start","message":{"id":"i","type":"message","role":"assistant","model":"m",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
         "\n"
         R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking","thinking":"","signature":""}})"
         "\n"
         R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"T"}})"
         "\n"
         R"({"type":"content_block_stop","index":2})"
         "\n"
         R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":null,"name":null,"input":{}}})"
         "\n"
         R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"raw\""}})"
         "\n"
         R"({"type":"content_block_stop","index":3})"
         "\n"
         R"({"type":"content_block_start","index":4,"content_block":{"type":"text","text":""}})"
         "\n"
         R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":""}})"
         "\n"
         R"({"type":"content_block_stop","index":4})"
         "\n" +
             tail_end_turn},
    };
    // The output count in message_start is 0 in all rows, even where the message says -2; the
    // message's own value appears in message_delta alone.
    for (const auto& r : rows) EXPECT_EQ(lines(rs::message_to_events(parse(r.message))), r.expected) << r.name;
}

// The way there and back isn't lossless. No signature delta is sent, so "S" comes back as an empty
// string. The input "raw" is sent as the JSON text `"raw"` with its quotes; read back that is a
// string and not an object, so the fold wraps the text in an object under "input".
TEST(MessageToEvents, FoldingBackLosesSignatureAndWrapsStringInput) {
    auto events = rs::message_to_events(parse(
        R"({"content":[{"type":"thinking","thinking":"T","signature":"S"},{"type":"tool_use","id":"t","name":"n","input":"raw"}]})"));
    EXPECT_EQ(json::compact(rs::collect_message(events, "m").as_object().at("content")),
              R"([{"type":"thinking","thinking":"T","signature":""},)"
              R"({"type":"tool_use","id":"t","name":"n","input":{"input":"\"raw\""}}])");
}

// The model name is an argument of the fold, so the events used here need not carry one.
std::string folded(std::string_view events) {
    return korv_test::normalize_ids(json::compact(rs::collect_message(event_list(events), "model-x")));
}

// Folding nothing still gives a complete message with "end_turn" and zero counts, so callers need
// no special case for an empty stream.
TEST(CollectMessage, EmptyList) {
    EXPECT_EQ(folded("[]"), R"({"id":"msg_kv@","type":"message","role":"assistant","model":"model-x",)"
                            R"("content":[],"stop_reason":"end_turn","stop_sequence":null,)"
                            R"("usage":{"input_tokens":0,"output_tokens":0}})");
}

// A null stop reason replaces the default "end_turn", while a missing one leaves it. An input
// count in message_delta replaces the earlier one only if it isn't zero: after 7 at the start, 0
// keeps 7 and 9 gives 9. This matters because a message_delta may report a zero for a count that
// was known from the start.
TEST(CollectMessage, FoldTable) {
    struct Row {
        const char* name;
        // Most events here have no index because the fold doesn't go by it: a delta belongs to the
        // block opened last. In signature_ignored_text_joined the "z" is marked with index 1,
        // where "xy" stands, yet it lands in the third block. That block was opened by a start
        // without a content_block and ends up as text.
        const char* events;
        const char* content;      // compact "content"
        const char* stop_reason;  // compact "stop_reason"
        const char* usage;        // compact "usage"
    };
    // The pieces of a tool's input are joined and read when the block stops. `[1,` and `2]` make
    // valid JSON that isn't an object, so the text is wrapped under "input", just as the
    // unreadable `{"a":` is. Blank text gives an empty object and drops the input from the start,
    // whereas without any piece that first input stays.
    const Row rows[] = {
        {"stop_reason_null", R"([{"type":"message_delta","delta":{"stop_reason":null}}])", "[]", "null",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"stop_reason_missing", R"([{"type":"message_delta","delta":{},"usage":{"output_tokens":4}}])", "[]",
         R"("end_turn")", R"({"input_tokens":0,"output_tokens":4})"},
        {"input_zero_keeps_start",
         R"([{"type":"message_start","message":{"usage":{"input_tokens":7}}},)"
         R"({"type":"message_delta","usage":{"input_tokens":0,"output_tokens":2}}])",
         "[]", R"("end_turn")", R"({"input_tokens":7,"output_tokens":2})"},
        {"input_nine_replaces",
         R"([{"type":"message_start","message":{"usage":{"input_tokens":7}}},)"
         R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"input_tokens":9}}])",
         "[]", R"("max_tokens")", R"({"input_tokens":9,"output_tokens":0})"},
        {"invalid_arguments",
         R"([{"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n","input":{}}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"tool_use","id":"t","name":"n","input":{"input":"{\"a\":"}}])", R"("end_turn")",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"array_arguments",
         R"([{"type":"content_block_start","content_block":{"type":"tool_use","input":{}}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"[1,"}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"2]"}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"tool_use","input":{"input":"[1,2]"}}])", R"("end_turn")",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"blank_arguments",
         R"([{"type":"content_block_start","content_block":{"type":"tool_use","input":{"keep":1}}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"  "}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"tool_use","input":{}}])", R"("end_turn")", R"({"input_tokens":0,"output_tokens":0})"},
        {"no_argument_deltas_keep_input",
         R"([{"type":"content_block_start","content_block":{"type":"tool_use","input":{"keep":1}}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta"}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"tool_use","input":{"keep":1}}])", R"("end_turn")", R"({"input_tokens":0,"output_tokens":0})"},
        {"input_added_at_end",
         R"([{"type":"content_block_start","content_block":{"type":"tool_use","name":"n"}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"tool_use","name":"n","input":{}}])", R"("end_turn")", R"({"input_tokens":0,"output_tokens":0})"},
        {"signature_ignored_text_joined",
         R"([{"type":"content_block_start","content_block":{"type":"thinking","thinking":"","signature":"keep"}},)"
         R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"a"}},)"
         R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"new"}},)"
         R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"b"}},)"
         R"({"type":"content_block_stop"},)"
         R"({"type":"content_block_start","content_block":{"type":"text","text":""}},)"
         R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}},)"
         R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"y"}},)"
         R"({"type":"content_block_start"},)"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"z"}},)"
         R"({"type":"content_block_delta","delta":{"type":"text_delta"}}])",
         R"([{"type":"thinking","thinking":"ab","signature":"keep"},{"type":"text","text":"xy"},)"
         R"({"type":"text","text":"z"}])",
         R"("end_turn")", R"({"input_tokens":0,"output_tokens":0})"},
        {"before_any_block_skipped",
         R"([{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}},{"type":"content_block_stop"},)"
         R"({"type":"ping"},{"type":"error","error":{}},{"type":5},"x"])",
         "[]", R"("end_turn")", R"({"input_tokens":0,"output_tokens":0})"},
        {"odd_blocks_kept_as_they_are",
         R"([{"type":"content_block_start","content_block":{"type":"redacted_thinking","data":"d"}},)"
         R"({"type":"content_block_start","content_block":null},)"
         R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}},)"
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}},)"
         R"({"type":"content_block_stop"}])",
         R"([{"type":"redacted_thinking","data":"d"},null])", R"("end_turn")",
         R"({"input_tokens":0,"output_tokens":0})"},
    };
    for (const auto& r : rows) {
        // The message is checked part by part, so a failing row names the member that is wrong.
        // The generated id isn't looked at, which is why no normalising is needed here.
        const auto message = rs::collect_message(event_list(r.events), "m");
        const auto& o = message.as_object();
        // Blocks of unknown kinds are kept as they came, even a null, and deltas that don't suit
        // them are dropped. Deltas and stops ahead of the first block are dropped too and don't
        // create one.
        EXPECT_EQ(json::compact(o.at("content")), r.content) << r.name;
        EXPECT_EQ(json::compact(o.at("stop_reason")), r.stop_reason) << r.name;
        EXPECT_EQ(json::compact(o.at("usage")), r.usage) << r.name;
    }
}

// Ties the two halves together: the converter's output is the fold's input, so a change in the
// events of one that the other can't read shows up here.
TEST(CollectMessage, FoldsTheProviderStream) {
    // What FromResponses makes for a provider's stream folds into the whole reply.
    rs::FromResponses conv("M");
    // Each push returns just its own events, so they are gathered in order; the fold needs the
    // whole list at once.
    rs::Events events;
    for (const auto& e : event_list(
             R"([{"type":"response.created","response":{"usage":{"input_tokens":20}}},)"
             R"({"type":"response.reasoning_summary_text.delta","delta":"Think"},)"
             R"({"type":"response.output_item.done","item":{"type":"reasoning"}},)"
             R"({"type":"response.output_text.delta","delta":"Hel"},{"type":"response.output_text.delta","delta":"lo"},)"
             R"({"type":"response.output_item.done","item":{"type":"message"}},)"
             R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"f"}},)"
             R"({"type":"response.function_call_arguments.delta","delta":"{\"a\""},)"
             R"({"type":"response.function_call_arguments.delta","delta":":[1]}"},)"
             R"({"type":"response.output_item.done","item":{"type":"function_call"}},)"
             R"({"type":"response.completed","response":{"usage":{"input_tokens":20,"output_tokens":9}}}])")) {
        auto r = conv.push(e);
        ASSERT_TRUE(r.ok());
        for (auto& x : *r) events.push_back(x);
    }
    // The argument pieces `{"a"` and `:[1]}` are no JSON by themselves and become an object only
    // once joined. The converter's model "M" gives way to the name passed to the fold. The input
    // count of 20 is known from the start, the output count of 9 comes with the last event, and
    // the function call makes the stop reason "tool_use".
    EXPECT_EQ(korv_test::normalize_ids(json::compact(rs::collect_message(events, "claude-kv-x"))),
              R"({"id":"msg_kv@","type":"message","role":"assistant","model":"claude-kv-x","content":[)"
              R"({"type":"thinking","thinking":"Think","signature":""},{"type":"text","text":"Hello"},)"
              R"({"type":"tool_use","id":"c","name":"f","input":{"a":[1]}}],"stop_reason":"tool_use",)"
              R"("stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":9}})");
}

}  // namespace
