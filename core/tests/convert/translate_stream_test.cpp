/*
 * Runs provider chat chunks through SseLines and StreamState and compares the complete event
 * stream that comes out, byte for byte. A test builds its input with provider_stream and passes it
 * to relay, which pushes each parsed chunk and finishes the state; the expected text is put
 * together from start, the block helpers and end. StreamState remembers the open block, the tool
 * calls seen, the token counts and the stop reason between pushes, so the order of chunks matters
 * and finish has to come last to close the block and write the ending. Generated ids are replaced
 * by fixed marks before comparing.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "korv/convert/translate.hpp"
#include "korv_test/golden.hpp"

namespace {

namespace tr = korv::translate;
namespace json = korv::json;

// The provider's stream: one "data:" line per chunk, then [DONE].
std::string provider_stream(std::initializer_list<const char*> chunks, bool done = true) {
    std::string s;
    // Chunks go in unchecked, so a test can also pass text that is not JSON.
    for (const char* c : chunks) s.append("data: ").append(c).append("\n\n");
    // Passing false for done imitates a connection that closes without the end mark.
    if (done) s.append("data: [DONE]\n\n");
    return s;
}

// Relays provider text the way the gateway does: [DONE] finishes, text that
// is not JSON is dropped, the end of the body finishes once more.
std::string relay(const std::vector<std::string>& pieces, tr::StreamState& state) {
    // The splitter lives for one relay call, while the state belongs to the caller, who must set
    // its model before the first push because message_start carries it.
    tr::SseLines lines;
    std::string out;
    for (const auto& piece : pieces) {
        for (const auto& payload : lines.feed(piece)) {
            if (payload == "[DONE]") {
                // Finishing here does not leave the loop; payloads after the mark would still be
                // pushed.
                out += state.finish();
                continue;
            }
            auto v = json::parse(payload);
            if (v.ok()) out += state.push(*v);
        }
    }
    // If [DONE] already finished the state, this returns an empty string, so the ending appears
    // once with or without the mark.
    out += state.finish();
    return korv_test::normalize_ids(out);
}

// The default model has to match the default of start(), or each comparison that relies on both
// would fail.
std::string relay(const std::string& text, std::string_view model = "claude-kv-m") {
    tr::StreamState state;
    state.model = std::string(model);
    return relay(std::vector<std::string>{text}, state);
}

// Expected frames, written as their exact data text; the name is the "type".
std::string frames(std::initializer_list<std::string> events) {
    std::string out;
    for (const auto& e : events) {
        // Parsing serves only to find the event name. The data line repeats the given text
        // unchanged, so the expectation fixes key order and spacing as well.
        auto v = json::parse(e);
        EXPECT_TRUE(v.ok()) << e;
        std::string type(json::str(*v, "type").value_or("?"));
        out.append("event: ").append(type).append("\ndata: ").append(e).append("\n\n");
    }
    return out;
}

// The two frames that open a message. The input count is 0 unless usage was known when the message
// started. The model is inserted as it is, so a name with quotes must be passed already escaped.
std::string start(std::uint64_t input = 0, std::string_view model = "claude-kv-m") {
    return frames({R"({"type":"message_start","message":{"id":"msg_kv@","type":"message","role":"assistant","model":")" +
                       std::string(model) +
                       R"(","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
                       std::to_string(input) + R"(,"output_tokens":0}}})",
                   R"({"type":"ping"})"});
}

// The index counts blocks in the outgoing message and is independent of the provider's tool call
// index.
std::string block_start(int index, const std::string& block) {
    return frames({R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" +
                   block + "}"});
}
std::string text_start(int index) { return block_start(index, R"({"type":"text","text":""})"); }
std::string thinking_start(int index) {
    return block_start(index, R"({"type":"thinking","thinking":"","signature":""})");
}
// A tool block starts with an empty input object; the real arguments follow as args() deltas.
std::string tool_start(int index, const std::string& id, const std::string& name) {
    return block_start(index, R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{}})");
}
std::string delta(int index, const std::string& d) {
    return frames({R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + d + "}"});
}
// The text is placed between quotes without escaping, so callers write special characters in their
// JSON form.
std::string text(int index, const std::string& t) {
    return delta(index, R"({"type":"text_delta","text":")" + t + R"("})");
}
std::string thinking(int index, const std::string& t) {
    return delta(index, R"({"type":"thinking_delta","thinking":")" + t + R"("})");
}
// Unlike text(), this takes a complete JSON string with its own quotes, which keeps the escaped
// argument fragments readable in raw literals.
std::string args(int index, const std::string& json_text) {
    return delta(index, R"({"type":"input_json_delta","partial_json":)" + json_text + "}");
}
// Sent just before a thinking block stops; the signature stays empty.
std::string signature(int index) { return delta(index, R"({"type":"signature_delta","signature":""})"); }
std::string stop(int index) {
    return frames({R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"});
}
// The stop reason and the final counts share one frame, followed by message_stop. Both come after
// the last block has been stopped.
std::string end(std::string_view reason, std::uint64_t in = 0, std::uint64_t out = 0) {
    return frames({R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
                       R"(","stop_sequence":null},"usage":{"input_tokens":)" + std::to_string(in) +
                       R"(,"output_tokens":)" + std::to_string(out) + "}}",
                   R"({"type":"message_stop"})"});
}

// Its empty content must start the message without opening a text block.
const char* kRole = R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})";
// A usage chunk without choices, which can arrive after the finish reason.
const char* kUsage = R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":2,"total_tokens":14}})";

// The counts come after the finish reason, so the ending has to wait for finish(). That is why
// message_start shows 0 input tokens while message_delta reports 12 and 2.
TEST(StreamState, WorkedTextOnly) {
    std::string got = relay(provider_stream({kRole, R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                             R"({"choices":[{"delta":{"content":"lo"}}]})",
                                             R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", kUsage}));
    EXPECT_EQ(got, start() + text_start(0) + text(0, "Hel") + text(0, "lo") + stop(0) + end("end_turn", 12, 2));
}

TEST(StreamState, WorkedTextThenToolCall) {
    std::string got = relay(provider_stream(
        {kRole, R"({"choices":[{"delta":{"content":"Hello"}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"search","arguments":""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"cats\"}"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", kUsage}));
    // The tool call closes the text block and takes block index 1 although the provider numbers it
    // 0. Its empty first arguments produce no delta.
    EXPECT_EQ(got, start() + text_start(0) + text(0, "Hello") + stop(0) + tool_start(1, "call_9", "search") +
                       args(1, R"("{\"q\":")") + args(1, R"("\"cats\"}")") + stop(1) + end("tool_use", 12, 2));
}

// Fragments are forwarded as they come, here split inside a key, so they can't be parsed one by
// one. Arguments that arrive with the name go out right after the block start.
TEST(StreamState, ToolArgumentsInTheFirstChunkAndInPieces) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_a","function":{"name":"read","arguments":"{\"pa"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\": \"/x\"}"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":9}})"}));
    EXPECT_EQ(got, start() + tool_start(0, "call_a", "read") + args(0, R"("{\"pa")") +
                       args(0, R"("th\": \"/x\"}")") + stop(0) + end("tool_use", 7, 9));
}

// A new index closes the block before it, even when two calls arrive in the same chunk. The last
// call has no arguments and gives only a start and a stop. The provider says "stop", but because a
// tool was called the reason becomes tool_use.
TEST(StreamState, SeveralToolCallsInOneStream) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"x\":1}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"h","arguments":"{}"}},{"index":3,"id":"d","function":{"name":"k"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
    EXPECT_EQ(got, start() + tool_start(0, "a", "f") + args(0, R"("{}")") + stop(0) + tool_start(1, "b", "g") +
                       args(1, R"("{\"x\":1}")") + stop(1) + tool_start(2, "c", "h") + args(2, R"("{}")") + stop(2) +
                       tool_start(3, "d", "k") + stop(3) + end("tool_use"));
}

// Only one block is open at a time. When call 1 starts, block 0 is stopped for good, so the
// closing brace that later comes for call 0 has nowhere to go and is dropped.
TEST(StreamState, InterleavedToolCallsLoseLateArguments) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"}"}}]}}]})"}));
    EXPECT_EQ(got, start() + tool_start(0, "a", "f") + args(0, R"("{")") + stop(0) + tool_start(1, "b", "g") +
                       args(1, R"("{")") + args(1, R"("}")") + stop(1) + end("tool_use"));
}

// Text after a tool call opens a new block instead of going back to block 0. The late brace is
// dropped without closing that text block, so "b" and "c" both land in block 2.
TEST(StreamState, TextToolTextGivesThreeBlocksAndDropsLateArguments) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"content":"a"}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{"}}]}}]})",
         R"({"choices":[{"delta":{"content":"b"}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
         R"({"choices":[{"delta":{"content":"c"}}]})"}));
    EXPECT_EQ(got, start() + text_start(0) + text(0, "a") + stop(0) + tool_start(1, "t", "f") + args(1, R"("{")") +
                       stop(1) + text_start(2) + text(2, "b") + text(2, "c") + stop(2) + end("tool_use"));
}

TEST(StreamState, ToolCallsWithoutIndexAreToldApartByTheirIds) {
    // Two whole calls, no index: two blocks, never one input of two objects.
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"b","function":{"name":"g","arguments":"{\"y\":"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"2"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"b","index":"x","function":{"arguments":"}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"arguments":"late"}}]}}]})"}));
    // The fragment "2" has neither id nor index and goes to the open call b. The index "x" is not
    // a number, so the id decides and the brace reaches b too; the last fragment names the closed
    // call a and is dropped.
    EXPECT_EQ(got, start() + tool_start(0, "a", "f") + args(0, R"("{\"x\":1}")") + stop(0) + tool_start(1, "b", "g") +
                       args(1, R"("{\"y\":")") + args(1, R"("2")") + args(1, R"("}")") + stop(1) + end("tool_use"));
}

// An index of -1 counts as no index. The name is taken only from the fragment that opens the call;
// the later one is ignored.
TEST(StreamState, ToolCallFragmentsWithoutIndexOrIdContinueTheOpenCall) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{\"x\""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"ignored","arguments":":1"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"}"}}]}}]})"}));
    // The call came without an id, so one is generated, and normalize_ids reduces it to this mark.
    EXPECT_EQ(got, start() + tool_start(0, "toolu_@6", "f") + args(0, R"("{\"x\"")") + args(0, R"(":1")") +
                       args(0, R"("}")") + stop(0) + end("tool_use"));
}

TEST(StreamState, ManyToolCallsKeepTheirBlocks) {
    tr::StreamState s;
    s.model = "m";
    std::string expected;
    std::string got;
    // Wraps one tool call fragment in a full chunk and collects the output; ids are normalised
    // once at the end.
    auto push = [&](const std::string& chunk) {
        got += s.push(*json::parse(R"({"choices":[{"delta":{"tool_calls":[)" + chunk + "]}}]}"));
    };
    // Each call opens while the one before is still open, so block i belongs to call i. Mixing the
    // two ways of naming a call checks that numbers given to calls without an index do not clash
    // with the provider's own.
    for (int i = 0; i < 60; ++i) {
        std::string n = std::to_string(i);
        // Even calls carry an index, odd ones only their id.
        std::string where = i % 2 == 0 ? R"("index":)" + n + "," : std::string();
        push("{" + where + R"("id":"c)" + n + R"(","function":{"name":"f","arguments":"{"}})");
        push("{" + where + R"("id":"c)" + n + R"(","function":{"arguments":"}"}})");
        expected += tool_start(i, "c" + n, "f") + args(i, R"("{")") + args(i, R"("}")") + stop(i);
    }
    // Late fragments of early calls, by index and by id, are dropped.
    push(R"({"index":4,"function":{"arguments":"x"}})");
    push(R"({"id":"c7","function":{"arguments":"x"}})");
    // A new id without an index comes after the highest index seen.
    push(R"({"id":"new","function":{"name":"g","arguments":"{}"}})");
    // Calls 0 to 59 came before, so "new" was given number 60, and this fragment must find it by
    // that number. With any other number, "y" would open a further block.
    push(R"({"index":60,"function":{"arguments":"y"}})");
    got += s.finish();
    EXPECT_EQ(korv_test::normalize_ids(got), start(0, "m") + expected + tool_start(60, "new", "g") +
                                                 args(60, R"("{}")") + args(60, R"("y")") + stop(60) +
                                                 end("tool_use"));
}

// A missing, empty or numeric id is replaced by a generated one, and a missing or numeric name
// becomes an empty string. The differing indexes still keep the three calls in separate blocks.
TEST(StreamState, ToolCallWithoutUsableIdOrName) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":5}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":7}]}}]})"}));
    EXPECT_EQ(got, start() + tool_start(0, "toolu_@6", "") + stop(0) + tool_start(1, "toolu_@6", "") + stop(1) +
                       tool_start(2, "toolu_@6", "") + stop(2) + end("tool_use"));
}

// The null reasoning adds nothing; it is the content that closes the thinking block, with the
// signature delta before its stop. A finish reason in the same chunk as text does not hold that
// text back.
TEST(StreamState, ReasoningThenContent) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"reasoning_content":"Let me"}}]})",
         R"({"choices":[{"delta":{"reasoning_content":" think"}}]})",
         R"({"choices":[{"delta":{"reasoning_content":null,"content":"Answer"}}]})",
         R"({"choices":[{"delta":{"content":"."},"finish_reason":"stop"}]})"}));
    EXPECT_EQ(got, start() + thinking_start(0) + thinking(0, "Let me") + thinking(0, " think") + signature(0) +
                       stop(0) + text_start(1) + text(1, "Answer") + text(1, ".") + stop(1) + end("end_turn"));
}

// The key's presence decides, not its value. In the hidden case not even an empty thinking block
// is opened.
TEST(StreamState, ReasoningFieldAndItsHiding) {
    // "reasoning" counts when "reasoning_content" is absent ...
    EXPECT_EQ(relay(provider_stream({R"({"choices":[{"delta":{"reasoning":"r"}}]})"})),
              start() + thinking_start(0) + thinking(0, "r") + signature(0) + stop(0) + end("end_turn"));
    // ... and not when it is present, even as null or empty.
    EXPECT_EQ(relay(provider_stream({R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})",
                                     R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})"})),
              start() + end("end_turn"));
}

// One push may write several blocks, each closed before the next starts: thinking, then text, then
// the tool call.
TEST(StreamState, ThinkingTextAndToolInOneChunk) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"reasoning_content":"r","content":"t","tool_calls":[{"index":0,"id":"i","function":{"name":"f","arguments":"{}"}}]}}]})"}));
    EXPECT_EQ(got, start() + thinking_start(0) + thinking(0, "r") + signature(0) + stop(0) + text_start(1) +
                       text(1, "t") + stop(1) + tool_start(2, "i", "f") + args(2, R"("{}")") + stop(2) +
                       end("tool_use"));
}

// The first chunk already has usage, so message_start can show 40. Afterwards a zero does not
// overwrite a count, and neither do 41.0 and -1: the input stays at 40 and the output at 5.
TEST(StreamState, UsageInFirstChunkAndZeroKeepsEarlierCount) {
    std::string got = relay(provider_stream(
        {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":40,"completion_tokens":0}})",
         R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":5}})",
         R"({"usage":{"prompt_tokens":41.0,"completion_tokens":-1}})"}));
    EXPECT_EQ(got, start(40) + text_start(0) + text(0, "x") + stop(0) + end("end_turn", 40, 5));
}

TEST(StreamState, UsageOnlyFirstChunkStartsTheMessage) {
    tr::StreamState s;
    s.model = "m";
    std::string out = korv_test::normalize_ids(s.push(*json::parse(kUsage)));
    EXPECT_EQ(out, start(12, "m"));
    // The start is written once; a later usage chunk only updates the stored counts and gives no
    // output.
    EXPECT_EQ(s.push(*json::parse(kUsage)), "");
}

TEST(StreamState, FinishReasonTable) {
    struct Row {
        const char* name;
        std::vector<const char*> reasons;  // finish_reason members, one chunk each
        const char* stop;
    };
    // Unknown reasons, the empty string included, end as end_turn. Null and numbers are not
    // strings and leave an earlier reason in place, whereas an empty string is one and replaces
    // "length". A tool reason gives tool_use even when no tool block was written.
    const std::vector<Row> rows = {
        {"stop", {R"("stop")"}, "end_turn"},
        {"length", {R"("length")"}, "max_tokens"},
        {"content_filter", {R"("content_filter")"}, "end_turn"},
        {"tool_calls_without_tool", {R"("tool_calls")"}, "tool_use"},
        {"function_call", {R"("function_call")"}, "tool_use"},
        {"stop_sequence", {R"("stop_sequence")"}, "stop_sequence"},
        {"none_seen", {}, "end_turn"},
        {"null_keeps_earlier", {R"("length")", "null"}, "max_tokens"},
        {"empty_string_replaces", {R"("length")", R"("")"}, "end_turn"},
        {"number_ignored", {R"("length")", "5"}, "max_tokens"},
    };
    for (const auto& r : rows) {
        tr::StreamState s;
        s.model = "m";
        // What push returns is not needed here, since the reason is only written by finish().
        for (const char* reason : r.reasons) {
            std::string chunk = std::string(R"({"choices":[{"delta":{},"finish_reason":)") + reason + "}]}";
            (void)s.push(*json::parse(chunk));
        }
        std::string fin = s.finish();
        // The quotes on both sides matter: the closing one rejects a longer value with the same
        // beginning, and the opening one keeps the null stop_reason of message_start from matching
        // when no chunk was pushed.
        EXPECT_NE(fin.find(std::string(R"("stop_reason":")") + r.stop + "\""), std::string::npos)
            << r.name << ": " << fin;
    }
}

// If no chunk came, finish() writes the opening frames itself, so the client still gets a complete
// message with no blocks.
TEST(StreamState, EmptyStreamGivesWholeEmptyMessage) {
    EXPECT_EQ(relay(provider_stream({})), start() + end("end_turn"));
    EXPECT_EQ(relay(provider_stream({}, false)), start() + end("end_turn"));
}

TEST(StreamState, FinishOnceAndCallerSetFinished) {
    tr::StreamState s;
    s.model = "m";
    EXPECT_FALSE(s.finish().empty());
    EXPECT_EQ(s.finish(), "");

    tr::StreamState e;
    e.model = "m";
    (void)e.push(*json::parse(R"({"choices":[{"delta":{"content":"x"}}]})"));
    e.finished = true;  // the caller wrote its own error event
    // A text block is open at this point, yet nothing is written for it, not even its stop; the
    // caller's own event is the last one.
    EXPECT_EQ(e.finish(), "");
}

// The finished flag silences finish(), not push(). The opening frames are not repeated because
// finish() wrote them, and the block gets index 0 since none came before it.
TEST(StreamState, PushAfterFinishStillWritesBlocks) {
    tr::StreamState s;
    s.model = "m";
    (void)s.finish();
    std::string out = s.push(*json::parse(R"({"choices":[{"delta":{"content":"late"}}]})"));
    EXPECT_EQ(out, text_start(0) + text(0, "late"));
}

// Numbers, null and members of the wrong type are valid JSON and do reach push, which must pass
// over them without opening a block; "not json" is already dropped in relay. The tool_calls object
// is no array, so it does not turn the reason into tool_use either.
TEST(StreamState, OddChunks) {
    std::string got = relay(provider_stream({"5", "null", R"({"choices":"x"})", R"({"choices":[null]})",
                                             R"({"choices":[{"delta":"text"}]})", R"({"choices":[{"delta":{"content":7}}]})",
                                             R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", "not json",
                                             R"({"choices":[{"delta":{"content":"ok"}}]})"}));
    EXPECT_EQ(got, start() + text_start(0) + text(0, "ok") + stop(0) + end("end_turn"));
}

// Strings are decoded and written again, so the escaped letter comes out as two UTF-8 bytes while
// quotes and line feeds are escaped once more. The model takes the same path: it is given plain
// here and expected escaped.
TEST(StreamState, EscapesTextAndModel) {
    std::string got = relay(provider_stream({R"({"choices":[{"delta":{"content":"a\"b\n\u00e9"}}]})"}),
                            "model \"q\"");
    EXPECT_EQ(got, start(0, R"(model \"q\")") + text_start(0) + text(0, "a\\\"b\\n\xC3\xA9") + stop(0) +
                       end("end_turn"));
}

TEST(StreamState, ByteSplitsDoNotChangeTheOutput) {
    const std::string text = provider_stream(
        {R"({"choices":[{"delta":{"reasoning_content":"\u00e9t\u00e9 \ud83d\ude00"}}]})",
         R"({"choices":[{"delta":{"content":"caf\u00e9 \u20ac"}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"i","function":{"name":"f","arguments":"{\"k\":\"\u00e9\"}"}}]}}]})"});
    const std::string whole = relay(text);
    // Steps of seven bytes reach many different positions without trying each one.
    for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
        // Block numbers and counts live in the state, so each cut needs a new one, with the same
        // model as the uncut run.
        tr::StreamState s;
        s.model = "claude-kv-m";
        EXPECT_EQ(relay({text.substr(0, cut), text.substr(cut)}, s), whole) << "cut at " << cut;
    }
}

TEST(StreamState, EventsSplitBackIntoValues) {
    // The gateway re-splits the frames with a second splitter for Codex clients.
    std::string out = relay(provider_stream({R"({"choices":[{"delta":{"content":"x"}}]})"}));
    tr::SseLines lines;
    std::vector<std::string> types;
    // The splitter skips the event lines and returns only data, so the event name has to be read
    // back from the "type" member.
    for (const auto& p : lines.feed(out)) {
        auto v = json::parse(p);
        // Stops the test at a broken payload, because the next line reads the parsed value.
        ASSERT_TRUE(v.ok()) << p;
        types.emplace_back(json::str(*v, "type").value_or(""));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"message_start", "ping", "content_block_start",
                                               "content_block_delta", "content_block_stop", "message_delta",
                                               "message_stop"}));
}

}  // namespace
