/*
 * Checks how a whole Chat Completions reply becomes an Anthropic message. convert() parses a
 * reply, runs response_from_openai and writes the result as compact JSON with the generated ids
 * masked, so the goldens also fix the order of keys and the spelling of numbers. The tables call
 * the converter directly and compare only the members a row is about. stop_reason_for is tested on
 * its own as well, because within a reply the tool calls have a say in the stop reason too.
 */
#include <gtest/gtest.h>

#include <string>

#include "korv/convert/translate.hpp"
#include "korv_test/golden.hpp"
#include "korv_test/json_text.hpp"

namespace {

namespace tr = korv::translate;
namespace json = korv::json;

using korv_test::parse_json;

// Ids are made anew for each message, so a golden text can match only after normalize_ids has
// masked them, as in msg_kv@. The model argument is what the answer must show, whatever model the
// reply names.
std::string convert(std::string_view reply, std::string_view model = "claude-kv-r1") {
    return korv_test::normalize_ids(json::compact(tr::response_from_openai(parse_json(reply), model)));
}

// The provider's id, model, created and total_tokens must not show up in the message. The counts
// move under new names: 12 prompt tokens become input_tokens, 3 completion tokens become
// output_tokens.
TEST(ResponseFromOpenai, TextReplyGolden) {
    EXPECT_EQ(convert(R"({"id":"chatcmpl-1","model":"gpt-up","created":1,
        "choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"),
              R"({"id":"msg_kv@","type":"message","role":"assistant","model":"claude-kv-r1",)"
              R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","stop_sequence":null,)"
              R"("usage":{"input_tokens":12,"output_tokens":3}})");
}

// The provider says "stop", yet the message must say "tool_use", because it holds a call the
// client has to answer. Null content gives no text block, the arguments string becomes a real
// object, and missing usage gives zero counts.
TEST(ResponseFromOpenai, ToolCallGolden) {
    EXPECT_EQ(convert(R"({"choices":[{"message":{"content":null,"tool_calls":[
        {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"limit\":5}"}}]},
        "finish_reason":"stop"}]})"),
              R"({"id":"msg_kv@","type":"message","role":"assistant","model":"claude-kv-r1",)"
              R"("content":[{"type":"tool_use","id":"call_1","name":"get_weather","input":{"limit":5}}],)"
              R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
}

// The blocks come out as thinking, text, then tools in their own order. The thinking block gets an
// empty signature, as the reply has none to give, and empty arguments become an empty object.
TEST(ResponseFromOpenai, ReasoningTextAndToolsInOrder) {
    EXPECT_EQ(convert(R"({"choices":[{"message":{"reasoning_content":"think","content":"say",
        "tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},
                      {"id":"b","function":{"name":"g","arguments":""}}]},"finish_reason":"tool_calls"}]})"),
              R"({"id":"msg_kv@","type":"message","role":"assistant","model":"claude-kv-r1","content":[)"
              R"({"type":"thinking","thinking":"think","signature":""},{"type":"text","text":"say"},)"
              R"({"type":"tool_use","id":"a","name":"f","input":{}},{"type":"tool_use","id":"b","name":"g","input":{}}],)"
              R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
}

TEST(ResponseFromOpenai, ContentTable) {
    // message is raw JSON pasted into the reply, so a row can make it any type, even a plain
    // string.
    struct Row {
        const char* name;
        const char* message;
        const char* content;  // expected "content"
    };
    // The presence of reasoning_content decides, not its value: null or "" still keeps "reasoning"
    // from being used. Content given as an array of parts is not read, and an empty string makes
    // no block.
    const Row rows[] = {
        {"reasoning_content_null_hides_reasoning", R"({"reasoning_content":null,"reasoning":"r"})", "[]"},
        {"reasoning_content_empty_hides_reasoning", R"({"reasoning_content":"","reasoning":"r"})", "[]"},
        {"reasoning_used_when_no_reasoning_content", R"({"reasoning":"r"})",
         R"([{"type":"thinking","thinking":"r","signature":""}])"},
        {"empty_content", R"({"content":""})", "[]"},
        {"content_parts_array", R"({"content":[{"type":"text","text":"x"}]})", "[]"},
        {"message_not_object", R"("hello")", "[]"},
        {"tool_calls_not_array", R"({"tool_calls":{"id":"a"}})", "[]"},
    };
    for (const auto& r : rows) {
        std::string reply = std::string(R"({"choices":[{"message":)") + r.message + "}]}";
        auto out = tr::response_from_openai(parse_json(reply), "m");
        EXPECT_EQ(json::compact(*json::get(out, "content")), r.content) << r.name;
    }
}

TEST(ResponseFromOpenai, ToolCallTable) {
    // call is pasted in as the only element of tool_calls, so null stands for a call that is not
    // an object.
    struct Row {
        const char* name;
        const char* call;
        const char* block;  // expected block, ids normalised
    };
    // A missing or non-string id is replaced by a generated one, but an empty string counts as an
    // id and stays. Arguments that are blank, missing or not a string give {}. A string that does
    // not parse to an object is kept under "_raw", so "42" gives {"_raw":"42"} and no text of the
    // model is lost.
    const Row rows[] = {
        {"no_id", R"({"function":{"name":"f","arguments":"{}"}})",
         R"({"type":"tool_use","id":"toolu_@6","name":"f","input":{}})"},
        {"number_id", R"({"id":5,"function":{"name":"f"}})",
         R"({"type":"tool_use","id":"toolu_@6","name":"f","input":{}})"},
        {"empty_id_kept", R"({"id":"","function":{"name":"f"}})",
         R"({"type":"tool_use","id":"","name":"f","input":{}})"},
        {"name_any_type", R"({"id":"i","function":{"name":7}})",
         R"({"type":"tool_use","id":"i","name":7,"input":{}})"},
        {"no_function", R"({"id":"i"})", R"({"type":"tool_use","id":"i","name":"","input":{}})"},
        {"blank_arguments", R"({"id":"i","function":{"name":"f","arguments":"   "}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{}})"},
        {"number_arguments", R"({"id":"i","function":{"name":"f","arguments":"42"}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{"_raw":"42"}})"},
        {"truncated_arguments", R"({"id":"i","function":{"name":"f","arguments":"{\"a\": [1, "}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{"_raw":"{\"a\": [1, "}})"},
        {"trailing_text", R"({"id":"i","function":{"name":"f","arguments":"{} x"}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{"_raw":"{} x"}})"},
        {"array_arguments", R"({"id":"i","function":{"name":"f","arguments":"[1]"}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{"_raw":"[1]"}})"},
        {"arguments_not_string", R"({"id":"i","function":{"name":"f","arguments":{"a":1}}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{}})"},
        {"object_arguments_with_space", R"({"id":"i","function":{"name":"f","arguments":" {\"a\": 1.50} "}})",
         R"({"type":"tool_use","id":"i","name":"f","input":{"a":1.5}})"},
        {"not_an_object", "null", R"({"type":"tool_use","id":"toolu_@6","name":"","input":{}})"},
    };
    for (const auto& r : rows) {
        std::string reply = std::string(R"({"choices":[{"message":{"tool_calls":[)") + r.call + "]}}]}";
        auto out = tr::response_from_openai(parse_json(reply), "m");
        // Even a null call must yield a block, so the first element is there for every row.
        EXPECT_EQ(korv_test::normalize_ids(json::compact(json::get(out, "content")->get_array()[0])), r.block)
            << r.name;
        // The replies have no finish_reason, so "tool_use" can come only from the presence of a
        // call.
        EXPECT_EQ(json::str(out, "stop_reason"), "tool_use") << r.name;
    }
}

TEST(ResponseFromOpenai, StopReasonAndUsageTable) {
    // A null usage means that the row does not check the counts.
    struct Row {
        const char* name;
        const char* reply;
        const char* stop;
        const char* usage;
    };
    // Only the first choice counts: in second_choice_ignored the tool call of the second one must
    // not turn "max_tokens" into "tool_use". Counts must be non-negative integers, so 12.0 and -3
    // both give 0. A reply without choices, or one with an error object, still gives a message
    // that ends with "end_turn".
    const Row rows[] = {
        {"stop", R"({"choices":[{"finish_reason":"stop"}]})", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"length", R"({"choices":[{"finish_reason":"length"}]})", "max_tokens", nullptr},
        {"tool_calls_without_calls", R"({"choices":[{"finish_reason":"tool_calls"}]})", "tool_use", nullptr},
        {"function_call", R"({"choices":[{"finish_reason":"function_call"}]})", "tool_use", nullptr},
        {"stop_sequence", R"({"choices":[{"finish_reason":"stop_sequence"}]})", "stop_sequence", nullptr},
        {"content_filter", R"({"choices":[{"finish_reason":"content_filter"}]})", "end_turn", nullptr},
        {"missing", R"({"choices":[{}]})", "end_turn", nullptr},
        {"not_string", R"({"choices":[{"finish_reason":3}]})", "end_turn", nullptr},
        {"no_choices", R"({"usage":{"prompt_tokens":5,"completion_tokens":6}})", "end_turn",
         R"({"input_tokens":5,"output_tokens":6})"},
        {"float_and_negative_counts", R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-3}})", "end_turn",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"usage_not_object", R"({"usage":[1,2]})", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"error_object_with_success", R"({"error":{"message":"bad"}})", "end_turn",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"second_choice_ignored",
         R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"},{"message":{"tool_calls":[{}]},"finish_reason":"tool_calls"}]})",
         "max_tokens", nullptr},
        {"reply_not_object", "[]", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
    };
    for (const auto& r : rows) {
        auto out = tr::response_from_openai(parse_json(r.reply), "m");
        EXPECT_EQ(json::str(out, "stop_reason"), r.stop) << r.name;
        if (r.usage) {
            EXPECT_EQ(json::compact(*json::get(out, "usage")), r.usage) << r.name;
        }
        EXPECT_EQ(json::str(out, "model"), "m") << r.name;
    }
}

// The match is exact and case-sensitive, and "end_turn" is the answer for whatever is not listed,
// as "Length" and the empty string show. Here "stop" maps to "end_turn" even though a reply with
// calls turns it into "tool_use", so that override lies outside this map.
TEST(ResponseFromOpenai, FinishReasonMap) {
    EXPECT_EQ(tr::stop_reason_for("tool_calls"), "tool_use");
    EXPECT_EQ(tr::stop_reason_for("function_call"), "tool_use");
    EXPECT_EQ(tr::stop_reason_for("length"), "max_tokens");
    EXPECT_EQ(tr::stop_reason_for("stop_sequence"), "stop_sequence");
    EXPECT_EQ(tr::stop_reason_for("stop"), "end_turn");
    EXPECT_EQ(tr::stop_reason_for(""), "end_turn");
    EXPECT_EQ(tr::stop_reason_for("Length"), "end_turn");
}

// Calls the converter directly, because convert() would mask the very ids that must differ. Both
// inputs are the same text, so a difference between the outputs can come only from generated ids.
TEST(ResponseFromOpenai, FreshIdsAndRequestedModel) {
    const char* reply = R"({"model":"provider-model","choices":[{"message":{"tool_calls":[{}]}}]})";
    auto a = tr::response_from_openai(parse_json(reply), "claude-kv-x");
    auto b = tr::response_from_openai(parse_json(reply), "claude-kv-x");
    EXPECT_NE(json::compact(a), json::compact(b));
    EXPECT_EQ(json::str(a, "model"), "claude-kv-x");
}

}  // namespace
