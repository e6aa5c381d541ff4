/*
 * Checks the two converters for an Anthropic request. request_to_openai builds a new Chat
 * Completions body from the members it knows, while request_for_anthropic keeps the body and
 * changes the model, the output cap and, where the target refuses it, the thinking. Both are
 * steered by an UpstreamTarget: the upstream model name, an optional cap and the thinking
 * permission. The goldens compare compact text, so key order and number spelling count; the tables
 * mostly pick out one member, so that each row shows a single rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "korv/convert/translate.hpp"
#include "korv_test/json_text.hpp"

namespace {

namespace tr = korv::translate;
namespace json = korv::json;
using korv::UpstreamTarget;

using korv_test::parse_json;

// The default target has no cap, as {} is an empty optional, and allows thinking. The parsed
// request is a temporary that the converter may take apart; ClientValueIsLeftUnchanged covers a
// request the caller keeps.
std::string to_openai(std::string_view request, UpstreamTarget target = {"up-model", {}, true}) {
    return json::compact(tr::request_to_openai(parse_json(request), target));
}

// Has no default target, because the cap and the thinking permission decide what this converter
// changes.
std::string for_anthropic(std::string_view request, UpstreamTarget target) {
    return json::compact(tr::request_for_anthropic(parse_json(request), target));
}

// ---- request_to_openai ---------------------------------------------------

TEST(RequestToOpenai, GoldenConversation) {
    // One conversation that meets most rules at once. Things that have no place in the output are
    // mixed in on purpose: metadata, cache_control, a thinking block, a base64 document, an image
    // given by file id and a tool without an input_schema.
    const char* request = R"({
      "model": "claude-kv-abc123",
      "max_tokens": 64000,
      "system": [{"type":"text","text":"You are terse.","cache_control":{"type":"ephemeral"}},
                 {"type":"text","text":"  Be kind.  "}],
      "metadata": {"user_id": "u"},
      "stream": true,
      "temperature": 0.7,
      "top_p": 1.0,
      "stop_sequences": ["END"],
      "thinking": {"type":"enabled","budget_tokens":8192},
      "messages": [
        {"role":"user","content":"What is in this picture?"},
        {"role":"assistant","content":[
          {"type":"thinking","thinking":"hmm","signature":"sig"},
          {"type":"text","text":"Let me "},
          {"type":"text","text":"look."},
          {"type":"tool_use","id":"toolu_1","name":"see","input":{"q": "x", "n": [1, 2.5]}}]},
        {"role":"user","content":[
          {"type":"text","text":"before"},
          {"type":"tool_result","tool_use_id":"toolu_1","content":[
            {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}},
            {"type":"text","text":""},
            {"type":"text","text":"a cat"}]},
          {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":"boom"},
          {"type":"image","source":{"type":"base64","data":"QUJD"}},
          {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}},
          {"type":"document","source":{"type":"text","media_type":"text/plain","data":"doc text"}},
          {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},
          {"type":"image","source":{"type":"file","file_id":"f1"}},
          {"type":"text","text":"after","cache_control":{"type":"ephemeral"}}]}
      ],
      "tools": [
        {"name":"see","description":"Look","input_schema":{"type":"object","properties":{}}},
        {"type":"web_search_20250305","name":"web_search"}
      ],
      "tool_choice": {"type":"any","disable_parallel_tool_use":true}
    })";
    // The system blocks are joined by a line feed and keep their spaces. Tool results leave the
    // user turn and come before it, with "[image]" for the picture and no empty line for the empty
    // text. The image without a media_type is sent as image/png. The cap turns 64000 into 32000,
    // the budget of 8192 gives "medium", and "any" becomes "required". Streaming adds
    // stream_options, which asks the upstream to report usage.
    EXPECT_EQ(to_openai(request, {"gpt-x", 32000u, true}),
              R"({"model":"gpt-x","messages":[)"
              R"({"role":"system","content":"You are terse.\n  Be kind.  "},)"
              R"({"role":"user","content":"What is in this picture?"},)"
              R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"see","arguments":"{\"q\":\"x\",\"n\":[1,2.5]}"}}]},)"
              R"({"role":"tool","tool_call_id":"toolu_1","content":"[image]\na cat"},)"
              R"({"role":"tool","tool_call_id":"toolu_2","content":"Error: boom"},)"
              R"({"role":"user","content":[{"type":"text","text":"before"},)"
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},)"
              R"({"type":"text","text":"doc text"},)"
              R"({"type":"image_url","image_url":{"url":"https://x.test/a.png"}},)"
              R"({"type":"text","text":"after"}]}],)"
              R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":32000,)"
              R"("temperature":0.7,"top_p":1.0,"stop":["END"],)"
              R"("tools":[{"type":"function","function":{"name":"see","description":"Look","parameters":{"type":"object","properties":{}}}}],)"
              R"("tool_choice":"required","parallel_tool_calls":false,"reasoning_effort":"medium"})");
}

// Covers how turns are split, joined and dropped. One Anthropic user turn may become several
// messages, one for each tool result and one for the rest, or none at all, so the output list need
// not be as long as the input.
TEST(RequestToOpenai, MessageTable) {
    struct Row {
        const char* name;
        const char* messages;  // the request's "messages" value
        const char* expected;  // the converted "messages" value
    };
    // Assistant texts are pieces of one answer and join directly, "Hel" and "lo" to "Hello"; user
    // texts are separate blocks and join with a line feed. Assistant content is null only when
    // there are calls and no text, otherwise at least "". Tool results go first because Chat
    // Completions expects them right after the assistant message with the calls. Only a boolean
    // true in is_error adds "Error: ". A missing input becomes "{}", but an explicit null is
    // written as "null".
    const Row rows[] = {
        {"assistant_texts_join_without_separator",
         R"([{"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]}])",
         R"([{"role":"assistant","content":"Hello"}])"},
        {"user_texts_join_with_line_feed",
         R"([{"role":"user","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]}])",
         R"([{"role":"user","content":"Hel\nlo"}])"},
        {"assistant_only_tool_use_has_null_content",
         R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]}])",
         R"([{"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{}"}}]}])"},
        {"assistant_only_thinking_has_empty_content",
         R"([{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]}])",
         R"([{"role":"assistant","content":""}])"},
        {"assistant_without_blocks",
         R"([{"role":"assistant"},{"role":"assistant","content":{"a":1}}])",
         R"([{"role":"assistant","content":""},{"role":"assistant","content":""}])"},
        {"tool_use_without_input_and_null_input_and_odd_id",
         R"([{"role":"assistant","content":[{"type":"tool_use"},{"type":"tool_use","id":7,"name":["x"],"input":null}]}])",
         R"([{"role":"assistant","content":null,"tool_calls":[{"id":null,"type":"function","function":{"name":null,"arguments":"{}"}},{"id":7,"type":"function","function":{"name":["x"],"arguments":"null"}}]}])"},
        {"tool_result_between_texts_goes_first",
         R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":"b"}]}])",
         R"([{"role":"tool","tool_call_id":"t","content":"r"},{"role":"user","content":"a\nb"}])"},
        {"error_result_alone_gives_no_user_message",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":"B"}]}])",
         R"([{"role":"tool","tool_call_id":"t","content":"Error: B"}])"},
        {"tool_result_odd_content_and_missing_id",
         R"([{"role":"user","content":[{"type":"tool_result","content":{"x":1},"is_error":"true"},{"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"text"},"s",{"type":"text","text":"b"}]}]}])",
         R"([{"role":"tool","tool_call_id":null,"content":""},{"role":"tool","tool_call_id":null,"content":"a\nb"}])"},
        {"tool_result_block_array_text_of",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{}},{"type":"text","text":"t"}]}]}])",
         R"([{"role":"tool","tool_call_id":"t","content":"[image]\nt"}])"},
        {"base64_document_alone_gives_nothing",
         R"([{"role":"user","content":[{"type":"document","source":{"type":"base64","data":"x"}}]}])",
         R"([])"},
        {"system_and_developer_roles_become_user",
         R"([{"role":"system","content":"s"},{"role":"developer","content":[{"type":"text","text":"d"}]},{"content":"no role"},{"role":5,"content":"n"}])",
         R"([{"role":"user","content":"s"},{"role":"user","content":"d"},{"role":"user","content":"no role"},{"role":"user","content":"n"}])"},
        {"empty_string_content",
         R"([{"role":"user","content":""},{"role":"assistant","content":""}])",
         R"([{"role":"user","content":""},{"role":"assistant","content":""}])"},
        {"non_string_texts",
         R"([{"role":"assistant","content":[{"type":"text","text":5},{"type":"text","text":"x"}]},{"role":"user","content":[{"type":"text","text":5}]}])",
         R"([{"role":"assistant","content":"x"},{"role":"user","content":""}])"},
        {"user_drops_tool_use_and_thinking",
         R"([{"role":"user","content":[{"type":"tool_use","id":"t"},{"type":"thinking","thinking":"x"},"str",null,{"type":"text","text":"k"}]}])",
         R"([{"role":"user","content":"k"}])"},
        {"image_url_source_needs_string",
         R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":5}},{"type":"image"},{"type":"image","source":{"type":"base64","media_type":7,"data":"D"}}]}])",
         R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,D"}}]}])"},
        {"odd_elements", R"([null,5,"x",{"role":"user","content":null}])", R"([])"},
    };
    // Two rows look alike but differ: a user turn with only a base64 document gives no message,
    // while one whose text is the number 5 gives a message with empty content. An assistant turn
    // without content is kept as "", and a user turn with null content is dropped.
    for (const auto& r : rows) {
        std::string request = std::string(R"({"messages":)") + r.messages + "}";
        auto out = tr::request_to_openai(parse_json(request), {"m", {}, false});
        EXPECT_EQ(json::compact(*json::get(out, "messages")), r.expected) << r.name;
    }
}

// The requests here have no "messages", so the output list holds the system message or nothing.
TEST(RequestToOpenai, SystemPrompt) {
    struct Row {
        const char* name;
        const char* system;
        const char* expected;  // the first message, or "" when none
    };
    // White space is looked at only to decide whether there is a prompt at all: " " and ""
    // together give none, while " A" and "B " keep their spaces and become " A\nB ". The image
    // block between them is skipped without leaving an empty line. A number or a single block
    // outside an array is not taken as a prompt.
    const Row rows[] = {
        {"string", R"("Be brief.")", R"({"role":"system","content":"Be brief."})"},
        {"white_space_only", "\" \\n\\t \"", ""},
        {"blank_blocks", R"([{"type":"text","text":" "},{"type":"text","text":""}])", ""},
        {"block_array_untrimmed", R"([{"type":"text","text":" A"},{"type":"image"},{"type":"text","text":"B "}])",
         R"({"role":"system","content":" A\nB "})"},
        {"number", "5", ""},
        {"object", R"({"type":"text","text":"x"})", ""},
    };
    for (const auto& r : rows) {
        std::string request = std::string(R"({"system":)") + r.system + "}";
        auto out = tr::request_to_openai(parse_json(request), {"m", {}, false});
        const auto& messages = json::get(out, "messages")->get_array();
        // An empty expected text stands for no message at all, not for a message with empty
        // content.
        if (*r.expected == 0) {
            EXPECT_TRUE(messages.empty()) << r.name;
        } else {
            ASSERT_EQ(messages.size(), 1u) << r.name;
            EXPECT_EQ(json::compact(messages[0]), r.expected) << r.name;
        }
    }
}

// model, messages and stream are written for any input, even one that is not an object. The other
// members appear only when the request gives a reason for them.
TEST(RequestToOpenai, MinimalRequestKeysAndDefaults) {
    EXPECT_EQ(to_openai("{}"), R"({"model":"up-model","messages":[],"stream":false})");
    EXPECT_EQ(to_openai("[1,2]"), R"({"model":"up-model","messages":[],"stream":false})");
    // "true" as a string is not a boolean; null temperature passes; no top_p stays absent.
    EXPECT_EQ(to_openai(R"({"stream":"true","temperature":null,"stop_sequences":[]})"),
              R"({"model":"up-model","messages":[],"stream":false,"temperature":null})");
    // temperature and top_p pass without a type check, so "x" goes through, and they come out in
    // the converter's own order, not the request's. 1e2 is read as a floating-point number and
    // written as 100.0. stop_sequences must be a non-empty array, so the string "END" is dropped.
    EXPECT_EQ(to_openai(R"({"top_p":"x","temperature":1e2,"stop_sequences":"END"})"),
              R"({"model":"up-model","messages":[],"stream":false,"temperature":100.0,"top_p":"x"})");
    // Keys the converter does not read are not forwarded.
    EXPECT_EQ(to_openai(R"({"model":"claude-kv-x","metadata":{},"top_k":5,"service_tier":"auto"})"),
              R"({"model":"up-model","messages":[],"stream":false})");
}

// Tool choice depends on the tools: when none is left after conversion, neither tools nor
// tool_choice may be written, since a choice without tools would have nothing to choose from.
TEST(RequestToOpenai, ToolsAndToolChoiceTable) {
    const char* tool = R"({"name":"f","description":"d","input_schema":{"type":"object"}})";
    const char* converted = R"({"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}})";
    struct Row {
        const char* name;
        std::string tools_and_choice;  // members after "tools":
        std::string expected;          // the tail of the output after "stream":false
    };
    // t is the request's list with the one tool, c the list expected for it. The rows append
    // further members to either, and so the strings are pieces of an object, not whole JSON texts.
    std::string t = std::string("[") + tool + "]";
    std::string c = std::string("[") + converted + "]";
    // disable_parallel_tool_use is read apart from the type: with the unknown type "weird" no
    // tool_choice is written, but parallel_tool_calls is. It is written only as false, never as
    // true. A tool_choice that is a plain string is ignored. For a tool, a missing description
    // becomes "", while an explicit null stays null; a missing name becomes null.
    const Row rows[] = {
        {"only_server_tools_with_any", R"([{"type":"web_search","name":"w"}],"tool_choice":{"type":"any"})", ""},
        {"empty_tools", R"([],"tool_choice":{"type":"auto"})", ""},
        {"no_choice", t, R"(,"tools":)" + c},
        {"auto", t + R"(,"tool_choice":{"type":"auto"})", R"(,"tools":)" + c + R"(,"tool_choice":"auto")"},
        {"none", t + R"(,"tool_choice":{"type":"none"})", R"(,"tools":)" + c + R"(,"tool_choice":"none")"},
        {"any", t + R"(,"tool_choice":{"type":"any"})", R"(,"tools":)" + c + R"(,"tool_choice":"required")"},
        {"tool_named", t + R"(,"tool_choice":{"type":"tool","name":"f"})",
         R"(,"tools":)" + c + R"(,"tool_choice":{"type":"function","function":{"name":"f"}})"},
        {"tool_without_name", t + R"(,"tool_choice":{"type":"tool"})",
         R"(,"tools":)" + c + R"(,"tool_choice":{"type":"function","function":{"name":null}})"},
        {"auto_no_parallel", t + R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})",
         R"(,"tools":)" + c + R"(,"tool_choice":"auto","parallel_tool_calls":false)"},
        {"parallel_false_never_written_true",
         t + R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":false})",
         R"(,"tools":)" + c + R"(,"tool_choice":"auto")"},
        {"unknown_type_still_parallel", t + R"(,"tool_choice":{"type":"weird","disable_parallel_tool_use":true})",
         R"(,"tools":)" + c + R"(,"parallel_tool_calls":false)"},
        {"choice_string", t + R"(,"tool_choice":"auto")", R"(,"tools":)" + c},
        {"description_missing_and_null",
         R"([{"name":"a","input_schema":null},{"description":null,"input_schema":{}},"junk"])",
         R"(,"tools":[{"type":"function","function":{"name":"a","description":"","parameters":null}},)"
         R"({"type":"function","function":{"name":null,"description":null,"parameters":{}}}])"},
    };
    // The whole output is compared, so a member written by mistake fails the row as well as a
    // missing one.
    for (const auto& r : rows) {
        std::string request = R"({"tools":)" + r.tools_and_choice + "}";
        EXPECT_EQ(to_openai(request), R"({"model":"up-model","messages":[],"stream":false)" + r.expected + "}")
            << r.name;
    }
}

// Thinking is given as a token budget on one side and as one of three words on the other, so the
// rows sit on both sides of each limit.
TEST(RequestToOpenai, EffortTable) {
    struct Row {
        const char* name;
        const char* thinking;  // the request's "thinking" member, or nullptr
        bool allowed;
        const char* effort;    // nullptr: not written
    };
    // Budgets from 1 to 3999 give "low", 4000 to 15999 "medium", and 16000 upwards "high". A
    // budget that is 0, missing or not an integer tells nothing and gives "high", so 2048.0 is
    // "high" where 2048 is "low". The type "adaptive" follows the same limits. Nothing is written
    // when the target refuses thinking or the type is "disabled".
    const Row rows[] = {
        {"enabled_1024", R"({"type":"enabled","budget_tokens":1024})", true, "low"},
        {"enabled_1", R"({"type":"enabled","budget_tokens":1})", true, "low"},
        {"enabled_3999", R"({"type":"enabled","budget_tokens":3999})", true, "low"},
        {"enabled_4000", R"({"type":"enabled","budget_tokens":4000})", true, "medium"},
        {"enabled_15999", R"({"type":"enabled","budget_tokens":15999})", true, "medium"},
        {"enabled_16000", R"({"type":"enabled","budget_tokens":16000})", true, "high"},
        {"enabled_0", R"({"type":"enabled","budget_tokens":0})", true, "high"},
        {"enabled_missing", R"({"type":"enabled"})", true, "high"},
        {"enabled_float", R"({"type":"enabled","budget_tokens":2048.0})", true, "high"},
        {"adaptive_missing", R"({"type":"adaptive"})", true, "high"},
        {"adaptive_2048", R"({"type":"adaptive","budget_tokens":2048})", true, "low"},
        {"enabled_not_allowed", R"({"type":"enabled","budget_tokens":8192})", false, nullptr},
        {"disabled", R"({"type":"disabled","budget_tokens":8192})", true, nullptr},
        {"not_an_object", R"("enabled")", true, nullptr},
        {"no_thinking", nullptr, true, nullptr},
    };
    for (const auto& r : rows) {
        std::string request = r.thinking ? std::string(R"({"thinking":)") + r.thinking + "}" : "{}";
        auto out = tr::request_to_openai(parse_json(request), {"m", {}, r.allowed});
        auto effort = json::str(out, "reasoning_effort");
        if (r.effort) {
            EXPECT_EQ(effort, r.effort) << r.name;
        } else {
            // Asks for the member itself, because a value that is not a string must fail here too.
            EXPECT_EQ(json::get(out, "reasoning_effort"), nullptr) << r.name;
        }
    }
}

// ---- the output cap, for both converters ------------------------------------

TEST(RequestConverters, OutputCapTable) {
    // The columns chat and anthropic differ where max_tokens is not a usable count: the first
    // converter leaves it out, the second passes it on as written.
    struct Row {
        const char* name;
        const char* max_tokens;  // as written in the request, or nullptr when missing
        std::optional<std::uint32_t> cap;
        const char* chat;       // Chat Completions "max_tokens", nullptr: not written
        const char* anthropic;  // Anthropic-format "max_tokens", nullptr: missing
    };
    // The result is the smaller of the request's value and the cap, so 64000 under a cap of 32000
    // gives 32000, and 1024 stays. The cap is a limit and not a default: a missing value stays
    // missing. Zero is a valid count and is kept. "huge" is the largest unsigned 64-bit number;
    // read as signed it would be -1 and slip below the cap.
    const Row rows[] = {
        {"no_cap", "8192", std::nullopt, "8192", "8192"},
        {"capped", "64000", 32000u, "32000", "32000"},
        {"below_cap", "1024", 32000u, "1024", "1024"},
        {"equal", "32000", 32000u, "32000", "32000"},
        {"zero", "0", 4096u, "0", "0"},
        {"missing", nullptr, 4096u, nullptr, nullptr},
        {"float", "1024.0", 4096u, nullptr, "1024.0"},
        {"negative", "-5", 4096u, nullptr, "-5"},
        {"string", "\"8192\"", 4096u, nullptr, "\"8192\""},
        {"huge", "18446744073709551615", 4096u, "4096", "4096"},
    };
    for (const auto& r : rows) {
        // The value is pasted in as text, so the parser sees 1024.0 and 1024 as different kinds of
        // number.
        std::string request = r.max_tokens ? std::string(R"({"max_tokens":)") + r.max_tokens + "}" : "{}";
        UpstreamTarget target{"m", r.cap, true};
        auto chat = tr::request_to_openai(parse_json(request), target);
        // got points into chat and later into anth, so each must be a named value that outlives
        // the checks.
        const json::value* got = json::get(chat, "max_tokens");
        if (r.chat) {
            ASSERT_NE(got, nullptr) << r.name;
            EXPECT_EQ(json::compact(*got), r.chat) << r.name;
        } else {
            EXPECT_EQ(got, nullptr) << r.name;
        }
        // The request is parsed again, because the first parsed value was handed to the other
        // converter.
        auto anth = tr::request_for_anthropic(parse_json(request), target);
        got = json::get(anth, "max_tokens");
        if (r.anthropic) {
            ASSERT_NE(got, nullptr) << r.name;
            EXPECT_EQ(json::compact(*got), r.anthropic) << r.name;
        } else {
            EXPECT_EQ(got, nullptr) << r.name;
        }
    }
}

// ---- request_for_anthropic ---------------------------------------------------

TEST(RequestForAnthropic, ThinkingRemovedByMovingTheLastKey) {
    // "thinking" stands in the middle here, with three members after it, so the way it is removed
    // shows in the key order.
    const char* request =
        R"({"model":"claude-kv-x","max_tokens":1000,"thinking":{"type":"enabled","budget_tokens":500},)"
        R"("system":"s","messages":[],"stream":true})";
    // The last member takes the place of the removed one: "stream" moves to third position, and
    // "system" and "messages" stay where they were. The new model name goes into the existing
    // member, so that one keeps its place too.
    EXPECT_EQ(for_anthropic(request, {"claude-up", {}, false}),
              R"({"model":"claude-up","max_tokens":1000,"stream":true,"system":"s","messages":[]})");
    // With thinking allowed nothing is removed, so the order stays as sent.
    EXPECT_EQ(for_anthropic(request, {"claude-up", {}, true}),
              R"({"model":"claude-up","max_tokens":1000,"thinking":{"type":"enabled","budget_tokens":500},)"
              R"("system":"s","messages":[],"stream":true})");
    // A "thinking" that was last simply goes.
    EXPECT_EQ(for_anthropic(R"({"a":1,"thinking":{}})", {"m", {}, false}), R"({"a":1,"model":"m"})");
}

// Unlike the members of the request, the blocks and messages must keep their order, since it
// carries the meaning of the conversation.
TEST(RequestForAnthropic, ThinkingBlocksStrippedInOrder) {
    const char* request = R"({"messages":[
        {"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"},{"type":"text","text":"t"},
          {"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"u","name":"n","input":{}}]},
        {"role":"assistant","content":[{"type":"thinking","thinking":"only"}]},
        {"role":"user","content":"thinking stays in strings"},
        "odd", {"role":"user"}],"model":"x"})";
    // Both "thinking" and "redacted_thinking" blocks go. A message left without blocks stays with
    // an empty array, so the number of turns does not change. String content is not searched, and
    // a message that is not an object or has no content passes as it is.
    EXPECT_EQ(for_anthropic(request, {"m", {}, false}),
              R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"t"},)"
              R"({"type":"tool_use","id":"u","name":"n","input":{}}]},)"
              R"({"role":"assistant","content":[]},{"role":"user","content":"thinking stays in strings"},)"
              R"("odd",{"role":"user"}],"model":"m"})");
    // Allowed thinking keeps every block.
    auto kept = tr::request_for_anthropic(parse_json(request), {"x", {}, true});
    // The target's model is "x", the same as in the request, so the whole value must come back
    // equal and not just the blocks.
    EXPECT_EQ(kept, parse_json(request));
}

// Without a "model" to overwrite, the member is added at the end. The cap lowers max_tokens from
// 32000 to 4096 but does not reach into "thinking", so budget_tokens remains 8192.
TEST(RequestForAnthropic, ModelAddedLastAndBudgetUntouched) {
    EXPECT_EQ(for_anthropic(R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":8192}})",
                            {"up", 4096u, true}),
              R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":8192},"model":"up"})");
}

TEST(RequestForAnthropic, EverythingElsePassesAsSent) {
    // 0.30000000000000004 needs all its digits to name the same double, so a writer that rounds
    // would change it to 0.3. top_k, metadata and tool_choice have no special treatment here and
    // must come out untouched.
    const char* request = R"({"model":"a","temperature":0.30000000000000004,"top_k":3,"tools":[{"name":"x"}],)"
                          R"("tool_choice":{"type":"any"},"metadata":{"user_id":"u"},"stream":false})";
    // The cap of 100 adds no max_tokens to a request without one, and refusing thinking moves no
    // key when there is no "thinking" to remove.
    EXPECT_EQ(for_anthropic(request, {"b", 100u, false}),
              R"({"model":"b","temperature":0.30000000000000004,"top_k":3,"tools":[{"name":"x"}],)"
              R"("tool_choice":{"type":"any"},"metadata":{"user_id":"u"},"stream":false})");
    // Not an object: returned unchanged.
    EXPECT_EQ(for_anthropic(R"([1,"a"])", {"b", 100u, false}), R"([1,"a"])");
}

TEST(RequestForAnthropic, ClientValueIsLeftUnchanged) {
    // Holds one of each thing request_for_anthropic would change: the model, a max_tokens above
    // the cap of 10, a "thinking" member and a thinking block deep inside a message.
    json::value request = parse_json(R"({"model":"a","max_tokens":9000,"thinking":{},"messages":[)"
                                R"({"role":"assistant","content":[{"type":"thinking"}]}]})");
    // A full copy to compare with. request is passed by name to both converters, so neither may
    // write into it, and a change at any depth fails the final comparison.
    json::value before = request;
    (void)tr::request_for_anthropic(request, {"b", 10u, false});
    (void)tr::request_to_openai(request, {"b", 10u, true});
    EXPECT_EQ(request, before);
}

}  // namespace
