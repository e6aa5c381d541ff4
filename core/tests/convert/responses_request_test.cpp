// Codex requests into Anthropic requests, and Anthropic requests into the
// bodies sent to Responses providers.

#include <gtest/gtest.h>

#include <string>

#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "responses_test_support.hpp"

namespace {

namespace rs = korv::responses;
namespace json = korv::json;
using responses_test::fixture;
using responses_test::parse;

// Returns only the body as compact text and leaves out custom_tools, so tests that need the tool
// names call request_to_anthropic themselves. Comparing whole text also fixes the key order and
// the way numbers are written, not just the values.
std::string to_anthropic(std::string_view body, std::optional<std::uint32_t> cap = std::nullopt,
                         bool thinking = false) {
    return json::compact(rs::request_to_anthropic(parse(body), cap, thinking).body);
}

// ---- Codex request -> Anthropic request ---------------------------------------

TEST(RequestToAnthropic, CodexConversationGolden) {
    // Thinking is allowed here, which is why the fixture's temperature, seen as 0.7 in the next
    // test, has no place in the expected body.
    auto converted = rs::request_to_anthropic(fixture("codex_request.json"), std::nullopt, true);
    // The expected text fixes how items are grouped. Both tool calls join the assistant text in
    // one message, and both results join the user's next text in one message. A custom tool such
    // as apply_patch takes raw text, so its call is carried as an object with the single key
    // "input", matching the schema that the tool list declares for it.
    EXPECT_EQ(
        json::compact(converted.body),
        R"({"model":"claude-kv-abc234","max_tokens":64000,"stream":true,)"
        R"("system":"You are Codex.\n\n  Use the tools.  ",)"
        R"("messages":[)"
        R"({"role":"user","content":[{"type":"text","text":"Fix the bug in main.c"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
        R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
        R"({"type":"tool_use","id":"call_1","name":"shell","input":{"command":["ls"]}},)"
        R"({"type":"tool_use","id":"call_2","name":"apply_patch","input":{"input":"*** Begin Patch\n*** End Patch"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"main.c\n"},)"
        R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"Done!"}]},)"
        R"({"type":"text","text":"Thanks, now run the tests."}]}],)"
        R"("tools":[{"name":"shell","description":"Runs a command.","input_schema":{"type":"object",)"
        R"("properties":{"command":{"type":"array","items":{"type":"string"}}},"required":["command"]}},)"
        R"({"name":"apply_patch","description":"Edits files.\n\nThe input must follow this grammar:\nstart: patch",)"
        R"("input_schema":{"type":"object","properties":{"input":{"type":"string",)"
        R"("description":"The raw input for this tool."}},"required":["input"]}}],)"
        R"("thinking":{"type":"enabled","budget_tokens":16000}})");
    // In the converted body apply_patch has the same shape as shell, so this set is what still
    // tells a custom tool from a function tool.
    EXPECT_EQ(converted.custom_tools, rs::ToolNames{"apply_patch"});
}

// Runs the golden test's fixture again with the two other arguments changed. The cap brings
// max_tokens down from 64000 to 4096, and with thinking off the sampling setting survives.
TEST(RequestToAnthropic, CapAndNoThinkingKeepTemperature) {
    auto converted = rs::request_to_anthropic(fixture("codex_request.json"), 4096, false);
    const json::object& body = converted.body.as_object();
    EXPECT_EQ(json::compact(body.at("max_tokens")), "4096");
    EXPECT_EQ(json::compact(body.at("temperature")), "0.7");
    EXPECT_FALSE(body.contains("thinking"));
    // Sampling settings are appended after the other keys, so temperature must be the last one.
    // Stepping back from end() needs a body that is not empty, which the at() calls above have
    // already shown.
    EXPECT_EQ(std::prev(body.end())->key(), "temperature");
}

// Covers how input items become messages. Neighbouring items of one role share a message, and a
// conversation that would open with the assistant gets a user message "(continue)" put in front.
// An input that yields no items stays an empty list and gets no such message.
TEST(RequestToAnthropic, MessageShapes) {
    // Only the "messages" value is compared, so a row can leave out the model, tools and limits.
    struct Row {
        const char* name;
        const char* body;
        const char* messages;
    };
    // Rows whose expected text holds "(continue)" or "(no output)" use the R"~( )~" form, because
    // the bracket followed by a quote would end a plain raw string early. Similar inputs can
    // differ by place: an empty image_url is dropped from user content but kept in a tool output,
    // while an image_url object is read in user content and dropped from a tool output. An empty
    // string output stays empty, but an empty list, a null or an absent output becomes "(no
    // output)".
    const Row rows[] = {
        {"input_string", R"({"input":"hi"})", R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
        {"empty_input_string", R"({"input":""})", "[]"},
        {"input_not_string_or_array", R"({"input":{"role":"user","content":"x"}})", "[]"},
        {"leading_assistant_gets_continue",
         R"({"input":[{"role":"assistant","content":"Earlier answer"},{"role":"user","content":"more"}]})",
         R"~([{"role":"user","content":[{"type":"text","text":"(continue)"}]},)~"
         R"({"role":"assistant","content":[{"type":"text","text":"Earlier answer"}]},)"
         R"({"role":"user","content":[{"type":"text","text":"more"}]}])"},
        {"merge_calls_and_outputs",
         R"({"input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"A"}]},)"
         R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
         R"({"type":"function_call","call_id":"c2","name":"g"},)"
         R"({"type":"function_call_output","call_id":"c1","output":"o1"},)"
         R"({"type":"function_call_output","call_id":"c2","output":"o2"},)"
         R"({"type":"message","role":"user","content":"next"}]})",
         R"~([{"role":"user","content":[{"type":"text","text":"(continue)"}]},)~"
         R"({"role":"assistant","content":[{"type":"text","text":"A"},)"
         R"({"type":"tool_use","id":"c1","name":"f","input":{}},{"type":"tool_use","id":"c2","name":"g","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"o1"},)"
         R"({"type":"tool_result","tool_use_id":"c2","content":"o2"},{"type":"text","text":"next"}]}])"},
        {"arguments_table",
         R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":""},)"
         R"({"type":"function_call","call_id":"b","name":"f","arguments":"[1,2]"},)"
         R"({"type":"function_call","call_id":"c","name":"f","arguments":"ls -la"},)"
         R"({"type":"function_call","call_id":"d","name":"f","arguments":"  "},)"
         R"({"type":"function_call","arguments":5}]})",
         R"~([{"role":"user","content":[{"type":"text","text":"(continue)"}]},{"role":"assistant","content":[)~"
         R"({"type":"tool_use","id":"a","name":"f","input":{}},)"
         R"({"type":"tool_use","id":"b","name":"f","input":{"input":"[1,2]"}},)"
         R"({"type":"tool_use","id":"c","name":"f","input":{"input":"ls -la"}},)"
         R"({"type":"tool_use","id":"d","name":"f","input":{}},)"
         R"({"type":"tool_use","id":"","name":"","input":{}}]}])"},
        {"tool_outputs",
         R"({"input":[{"type":"function_call_output","call_id":"a","output":[]},)"
         R"({"type":"function_call_output","call_id":"b","output":[{"type":"output_text","text":""}]},)"
         R"({"type":"function_call_output","call_id":"c","output":{"ok":true}},)"
         R"({"type":"function_call_output","call_id":"d","output":""},)"
         R"({"type":"function_call_output","call_id":"e"},)"
         R"({"type":"local_shell_call_output","call_id":"f","output":null},)"
         R"({"type":"custom_tool_call_output","call_id":"g","output":false},)"
         R"({"type":"function_call_output","call_id":"h","output":[{"type":"input_image","image_url":""},)"
         R"({"type":"input_image","image_url":{"url":"x"}},{"type":"text"},{"type":"input_text","text":"t"}]}]})",
         R"~([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"(no output)"},)~"
         R"~({"type":"tool_result","tool_use_id":"b","content":"(no output)"},)~"
         R"({"type":"tool_result","tool_use_id":"c","content":"{\"ok\":true}"},)"
         R"({"type":"tool_result","tool_use_id":"d","content":""},)"
         R"~({"type":"tool_result","tool_use_id":"e","content":"(no output)"},)~"
         R"~({"type":"tool_result","tool_use_id":"f","content":"(no output)"},)~"
         R"({"type":"tool_result","tool_use_id":"g","content":"false"},)"
         R"({"type":"tool_result","tool_use_id":"h","content":[{"type":"image","source":{"type":"url","url":""}},)"
         R"({"type":"text","text":"t"}]}]}])"},
        {"custom_and_local_shell_calls",
         R"({"input":[{"type":"custom_tool_call","call_id":"p","name":"apply_patch"},)"
         R"({"type":"local_shell_call","call_id":"s","action":{"type":"exec","command":["ls"]}},)"
         R"({"type":"local_shell_call","call_id":7},{"type":"local_shell_call","action":"odd"}]})",
         R"~([{"role":"user","content":[{"type":"text","text":"(continue)"}]},{"role":"assistant","content":[)~"
         R"({"type":"tool_use","id":"p","name":"apply_patch","input":{"input":""}},)"
         R"({"type":"tool_use","id":"s","name":"local_shell","input":{"type":"exec","command":["ls"]}},)"
         R"({"type":"tool_use","id":"","name":"local_shell","input":{}},)"
         R"({"type":"tool_use","id":"","name":"local_shell","input":"odd"}]}])"},
        {"content_parts",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":" "},{"type":"text","text":""},)"
         R"({"type":"refusal","refusal":"no"},{"type":"input_image","image_url":{"url":"https://x.test/i.png"}},)"
         R"({"type":"input_image","image_url":""},{"type":"input_file","file_id":"f"},{"text":"untyped"},5]},)"
         R"({"role":"assistant","content":[{"type":"input_image","image_url":"https://x.test/j.png"},)"
         R"({"type":"output_text","text":"ok"}]},{"role":"assistant","content":null},{"role":"tool","content":"t"},)"
         R"({"type":"reasoning","summary":[]},{"content":"no kind"},"scalar"]})",
         R"([{"role":"user","content":[{"type":"text","text":" "},{"type":"text","text":"no"},)"
         R"({"type":"image","source":{"type":"url","url":"https://x.test/i.png"}}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"ok"}]},)"
         R"({"role":"user","content":[{"type":"text","text":"t"}]}])"},
    };
    for (const auto& r : rows) {
        // No row depends on a cap or on thinking, so both are switched off. Bad items, such as a
        // scalar in the list or a call_id that is a number, must be skipped or emptied and must
        // not make the conversion fail.
        auto converted = rs::request_to_anthropic(parse(r.body), std::nullopt, false);
        EXPECT_EQ(json::compact(converted.body.as_object().at("messages")), r.messages) << r.name;
    }
}

// System text comes from "instructions" and from items with the role system or developer. None of
// these items may show up as a message, so "messages" is empty in each case.
TEST(RequestToAnthropic, SystemParts) {
    // Blank sources are skipped: the two spaces and the tab add nothing, not even a separator. The
    // parts "a" and "b" of one item are joined by a single line break, and the part without a type
    // counts as text here, though user content drops such a part.
    EXPECT_EQ(to_anthropic(R"({"instructions":"  ","input":[{"role":"developer","content":"\t"},)"
                           R"({"role":"system","content":[{"type":"input_text","text":"a"},{"text":"b"}]}]})"),
              R"({"model":"","max_tokens":32000,"stream":true,"system":"a\nb","messages":[]})");
    // Instructions that are not a string are ignored. Blankness only decides whether a source is
    // used, so the spaces around "keep" are not trimmed.
    EXPECT_EQ(to_anthropic(R"({"instructions":5,"input":[{"role":"developer","content":" keep "}]})"),
              R"({"model":"","max_tokens":32000,"stream":true,"system":" keep ","messages":[]})");
    // Separate sources are joined by a blank line, "I\n\nS", unlike the single line break between
    // the parts of one item.
    EXPECT_EQ(to_anthropic(R"({"instructions":"I","input":[{"role":"system","content":"S"}]})"),
              R"({"model":"","max_tokens":32000,"stream":true,"system":"I\n\nS","messages":[]})");
}

// A body of the wrong kind converts like an empty object and does not throw. The result still has
// a model, a limit of 32000, the stream flag and an empty message list, while "system" is left out
// and not sent empty.
TEST(RequestToAnthropic, NotAnObject) {
    for (const char* body : {"null", "[]", "\"text\"", "3"}) {
        // Thinking is allowed in this call, yet none is expected: without a reasoning effort in
        // the request the permission alone adds nothing.
        auto converted = rs::request_to_anthropic(parse(body), std::nullopt, true);
        EXPECT_EQ(json::compact(converted.body), R"({"model":"","max_tokens":32000,"stream":true,"messages":[]})")
            << body;
        EXPECT_TRUE(converted.custom_tools.empty());
    }
    // The model is copied whatever its type.
    EXPECT_EQ(to_anthropic(R"({"model":{"a":1}})"),
              R"({"model":{"a":1},"max_tokens":32000,"stream":true,"messages":[]})");
}

// Covers which tool definitions are converted, how missing schemas are filled in, and which names
// are reported as custom.
TEST(RequestToAnthropic, Tools) {
    struct Row {
        const char* name;
        const char* tools;
        const char* expected;  // "tools" then "tool_choice" of the result, or "-"
        // Holds the one custom tool name the row should report. An empty string means that the set
        // must be empty.
        const char* custom;
    };
    // A function with absent or null parameters gets an empty object schema, and a schema without
    // "type" gets it appended after its own keys. For a custom tool the grammar paragraph depends
    // on "definition" being present, not on its length, so an empty one still adds the heading.
    // The "dropped" row lists what is skipped: other tool types, an empty name, an absent or
    // numeric type, and an entry that is not an object.
    const Row rows[] = {
        {"function_without_parameters", R"([{"type":"function","name":"f"}])",
         R"([{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}])", ""},
        {"function_null_parameters", R"([{"type":"function","name":"f","parameters":null,"description":"d"}])",
         R"([{"name":"f","description":"d","input_schema":{"type":"object","properties":{}}}])", ""},
        {"type_appended_last", R"([{"type":"function","name":"f","parameters":{"properties":{"a":{}}}}])",
         R"([{"name":"f","description":"","input_schema":{"properties":{"a":{}},"type":"object"}}])", ""},
        {"custom_without_definition",
         R"([{"type":"custom","name":"c","description":"D","format":{"type":"text"}}])",
         R"([{"name":"c","description":"D","input_schema":{"type":"object","properties":{"input":{"type":"string",)"
         R"("description":"The raw input for this tool."}},"required":["input"]}}])",
         "c"},
        {"custom_empty_definition", R"([{"type":"custom","name":"c","format":{"definition":""}}])",
         R"([{"name":"c","description":"\n\nThe input must follow this grammar:\n","input_schema":{"type":"object",)"
         R"("properties":{"input":{"type":"string","description":"The raw input for this tool."}},"required":["input"]}}])",
         "c"},
        {"dropped", R"([{"type":"web_search"},{"type":"function","name":""},{"name":"f"},{"type":7,"name":"f"},)"
                    R"({"type":"local_shell","name":"sh"},"x"])",
         "-", ""},
    };
    for (const auto& r : rows) {
        // Each row asks for "required", which shows that tool_choice depends on the tools that
        // were converted and not on those that were sent. The "dropped" row sends six entries,
        // converts none, and so must have neither key.
        std::string body = std::string(R"({"tool_choice":"required","tools":)") + r.tools + "}";
        auto converted = rs::request_to_anthropic(parse(body), std::nullopt, false);
        const json::object& out = converted.body.as_object();
        // Going through string_view compares the characters. Comparing the two char pointers
        // directly would compare addresses.
        if (std::string_view(r.expected) == "-") {
            EXPECT_FALSE(out.contains("tools")) << r.name;
            EXPECT_FALSE(out.contains("tool_choice")) << r.name;
        } else {
            EXPECT_EQ(json::compact(out.at("tools")), r.expected) << r.name;
            EXPECT_EQ(json::compact(out.at("tool_choice")), R"({"type":"any"})") << r.name;
        }
        rs::ToolNames custom;
        // Tests the first character, so an empty string inserts nothing. Inserting it anyway would
        // make the expected set hold one empty name and fail the function rows.
        if (*r.custom) custom.insert(r.custom);
        EXPECT_EQ(converted.custom_tools, custom) << r.name;
    }
}

// Covers the mapping of tool_choice while a converted tool is there. "auto" is expressed by
// leaving the key out, as are null and an object without a name.
TEST(RequestToAnthropic, ToolChoice) {
    struct Row {
        const char* choice;
        const char* expected;  // "-" when there is none
    };
    // An object with a name selects that tool whatever its "type" says. The name is not checked
    // against the tool list either: "g" is passed on although only "f" is declared.
    const Row rows[] = {
        {R"("auto")", "-"},
        {R"("none")", R"({"type":"none"})"},
        {R"("required")", R"({"type":"any"})"},
        {R"({"type":"function","name":"f"})", R"({"type":"tool","name":"f"})"},
        {R"({"type":"anything","name":"g"})", R"({"type":"tool","name":"g"})"},
        {R"({"type":"function"})", "-"},
        {"null", "-"},
    };
    for (const auto& r : rows) {
        std::string body = std::string(R"({"tools":[{"type":"function","name":"f"}],"tool_choice":)") + r.choice + "}";
        // The conversion result is a temporary that ends with this statement, so out is an object
        // of its own and not a reference into it.
        auto out = rs::request_to_anthropic(parse(body), std::nullopt, false).body.as_object();
        if (std::string_view(r.expected) == "-") {
            EXPECT_FALSE(out.contains("tool_choice")) << r.choice;
        } else {
            EXPECT_EQ(json::compact(out.at("tool_choice")), r.expected) << r.choice;
        }
    }
    // No converted tool, no tool_choice.
    EXPECT_FALSE(rs::request_to_anthropic(parse(R"({"tool_choice":"required"})"), std::nullopt, false)
                     .body.as_object()
                     .contains("tool_choice"));
}

// Covers max_tokens and the thinking budget together, because the budget has to fit under the
// limit. The limit is 32000 unless the request gives a whole number that is not negative. It is
// then lowered to the cap, and a value as small as 100 or 0 is raised to 256.
TEST(RequestToAnthropic, OutputLimitAndThinkingTable) {
    struct Row {
        const char* name;
        const char* effort;             // nullptr: no "reasoning"
        const char* max_output_tokens;  // nullptr: absent
        // The cap is passed as an argument and is not part of the request body. It also applies to
        // the default: with no limit in the request, a cap of 2049 gives 2049.
        std::optional<std::uint32_t> cap;
        // Needs 64 bits, since the last row expects the largest unsigned 64-bit value to come
        // through unchanged when there is no cap.
        std::uint64_t max_tokens;
        std::optional<std::uint64_t> budget;
    };
    // A budget that is not below max_tokens is replaced by half of max_tokens, and a half under
    // 1024 means no thinking at all. For "low", whose budget is 2048, a limit of 2049 keeps 2048,
    // a limit of 2048 gives 1024, and a limit of 2000 would give 1000, so thinking is dropped. The
    // medium rows show the same edge: 2048 gives 1024, but 2047 would give 1023.
    const Row rows[] = {
        {"high_default", "high", nullptr, std::nullopt, 32000, 16000},
        {"xhigh_is_halved", "xhigh", nullptr, std::nullopt, 32000, 16000},
        {"max_is_halved", "max", nullptr, std::nullopt, 32000, 16000},
        {"medium_capped", "medium", "100000", 4096, 4096, 2048},
        {"medium_2048", "medium", "2048", std::nullopt, 2048, 1024},
        {"medium_2047", "medium", "2047", std::nullopt, 2047, std::nullopt},
        {"low_cap_2049", "low", nullptr, 2049, 2049, 2048},
        {"low_cap_2048", "low", nullptr, 2048, 2048, 1024},
        {"low_cap_2000", "low", nullptr, 2000, 2000, std::nullopt},
        {"high_100_raised", "high", "100", std::nullopt, 256, std::nullopt},
        {"zero_raised", "high", "0", std::nullopt, 256, std::nullopt},
        {"minimal", "minimal", nullptr, std::nullopt, 32000, std::nullopt},
        {"no_reasoning", nullptr, nullptr, std::nullopt, 32000, std::nullopt},
        {"negative_is_absent", "low", "-5", std::nullopt, 32000, 2048},
        {"fraction_is_absent", "low", "3000.0", std::nullopt, 32000, 2048},
        {"exponent_is_absent", "low", "3e3", std::nullopt, 32000, 2048},
        {"string_is_absent", "low", "\"3000\"", std::nullopt, 32000, 2048},
        {"huge_limit_kept", "high", "18446744073709551615", std::nullopt, 18446744073709551615ull, 16000},
    };
    for (const auto& r : rows) {
        // The body is put together as text so that spellings such as 3000.0 and 3e3 reach the
        // parser as written. Both equal 3000 in value, yet they count as absent and leave the
        // default of 32000.
        std::string body = "{";
        if (r.effort) body += std::string(R"("reasoning":{"effort":")") + r.effort + "\"},";
        if (r.max_output_tokens) body += std::string(R"("max_output_tokens":)") + r.max_output_tokens + ",";
        // top_p comes last and is in each body, so the optional pieces before it can end in a
        // comma and the JSON stays valid.
        body += R"("top_p":0.9})";
        auto out = rs::request_to_anthropic(parse(body), r.cap, true).body.as_object();
        EXPECT_EQ(json::compact(out.at("max_tokens")), std::to_string(r.max_tokens)) << r.name;
        // top_p serves as a check on the decision itself. It must vanish when a thinking block is
        // written and stay when the budget was too small, even though thinking is allowed in each
        // row.
        if (r.budget) {
            EXPECT_EQ(json::compact(out.at("thinking")),
                      R"({"type":"enabled","budget_tokens":)" + std::to_string(*r.budget) + "}")
                << r.name;
            EXPECT_FALSE(out.contains("top_p")) << r.name;
        } else {
            EXPECT_FALSE(out.contains("thinking")) << r.name;
            EXPECT_TRUE(out.contains("top_p")) << r.name;
        }
    }
}

// Compares whole bodies, since the table above looks up single keys and would not notice a changed
// order or a stray key.
TEST(RequestToAnthropic, ThinkingIsTheLastKeyWithoutSamplingSettings) {
    EXPECT_EQ(to_anthropic(R"({"temperature":1,"top_p":0.5,"reasoning":{"effort":"high"}})", std::nullopt, true),
              R"({"model":"","max_tokens":32000,"stream":true,"messages":[],)"
              R"("thinking":{"type":"enabled","budget_tokens":16000}})");
    // With tools and a tool_choice in the request, thinking still has to come after both of them.
    EXPECT_EQ(to_anthropic(R"({"top_p":0.5,"temperature":1,"reasoning":{"effort":"high"},)"
                           R"("tools":[{"type":"function","name":"f"}],"tool_choice":"none"})",
                           std::nullopt, true),
              R"({"model":"","max_tokens":32000,"stream":true,"messages":[],)"
              R"("tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],)"
              R"("tool_choice":{"type":"none"},"thinking":{"type":"enabled","budget_tokens":16000}})");
    // Not allowed: sampling settings stay, only numbers are copied.
    EXPECT_EQ(to_anthropic(R"({"temperature":1,"top_p":"0.5","reasoning":{"effort":"high"}})", std::nullopt,
                           false),
              R"({"model":"","max_tokens":32000,"stream":true,"messages":[],"temperature":1})");
}

// parse_args has to give an object for any text in the table, because the result becomes the
// "input" of a tool_use block. An object is used as parsed, blank text gives an empty object, and
// other text is wrapped whole under "input".
TEST(ParseArgs, Table) {
    struct Row {
        const char* text;
        const char* expected;
    };
    // Valid JSON is not enough: a list, a number or a string is wrapped as its original text,
    // quotes included. Broken JSON such as a cut-off object takes the same path and raises no
    // error. Wrapped text is not trimmed, so " git status " keeps both spaces.
    const Row rows[] = {
        {R"({"a":[1]})", R"({"a":[1]})"},
        {"", "{}"},
        {" \n\t", "{}"},
        {"\xE3\x80\x80", "{}"},  // ideographic space is white space too
        {"[1,2]", R"({"input":"[1,2]"})"},
        {"42", R"({"input":"42"})"},
        {R"("s")", R"({"input":"\"s\""})"},
        {R"({"a":)", R"({"input":"{\"a\":"})"},
        {" git status ", R"({"input":" git status "})"},
    };
    for (const auto& r : rows) EXPECT_EQ(json::compact(rs::parse_args(r.text)), r.expected) << r.text;
}

// Covers the choice between embedded image data and a plain address. A URL counts as embedded when
// it starts with lower-case "data:" and has a comma; otherwise it is passed on unchanged as a url
// source.
TEST(ImageBlock, Table) {
    struct Row {
        const char* url;
        const char* expected;
    };
    // The split is at the first comma, so "data:,AB,CD" has an empty media type and the data
    // "AB,CD". What follows a semicolon is left out of the media type. The image/gif row shows
    // that the source is labelled base64 even when the URL does not say so.
    const Row rows[] = {
        {"data:image/png;base64,AAAA",
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
        {"data:,AB,CD", R"({"type":"image","source":{"type":"base64","media_type":"","data":"AB,CD"}})"},
        {"data:image/gif,R0lG", R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}})"},
        {"data:image/png;base64", R"({"type":"image","source":{"type":"url","url":"data:image/png;base64"}})"},
        {"DATA:image/png;base64,AAAA",
         R"({"type":"image","source":{"type":"url","url":"DATA:image/png;base64,AAAA"}})"},
        {"https://x.test/a.png", R"({"type":"image","source":{"type":"url","url":"https://x.test/a.png"}})"},
    };
    for (const auto& r : rows) EXPECT_EQ(json::compact(rs::image_block(r.url)), r.expected) << r.url;
}

TEST(TextOfParts, Table) {
    EXPECT_EQ(rs::text_of_parts(parse(R"("as is")")), "as is");
    // "b" is skipped for its type, 5 is not a string and "c" is not an object, which leaves "a",
    // "" and "d". The empty text still takes its place in the join, hence the two line breaks in a
    // row.
    EXPECT_EQ(rs::text_of_parts(parse(R"([{"type":"input_text","text":"a"},{"type":"image","text":"b"},)"
                                      R"({"text":5},"c",{"text":""},{"text":"d"}])")),
              "a\nb\n\nd");
    EXPECT_EQ(rs::text_of_parts(parse("null")), "");
    // A single part outside a list is not read as text, even though the same object inside a list
    // would be.
    EXPECT_EQ(rs::text_of_parts(parse(R"({"text":"x"})")), "");
}

// Shows the two rules of push on their own: a block joins the last message if the role is the
// same, and a text block with empty or absent text is not added.
TEST(BuilderPush, MergesByRoleAndDropsEmptyText) {
    rs::Builder b;
    b.push("user", parse(R"({"type":"text","text":""})"));
    b.push("user", parse(R"({"type":"text"})"));
    b.push("user", parse(R"({"type":"text","text":" "})"));
    // Only text blocks are dropped for being empty. A tool_result with empty content must stay, or
    // the call it answers would be left without a result.
    b.push("user", parse(R"({"type":"tool_result","tool_use_id":"x","content":""})"));
    b.push("assistant", parse(R"({"type":"text","text":"a"})"));
    // Roles are compared exactly, so the capital letter starts a third message.
    b.push("Assistant", parse(R"({"type":"text","text":"b"})"));
    // ASSERT ends the test here if the count is wrong, because the lines below index messages 0 to
    // 2 and would read past the end of a shorter list.
    ASSERT_EQ(b.messages.size(), 3u);
    EXPECT_EQ(json::compact(b.messages[0].second),
              R"([{"type":"text","text":" "},{"type":"tool_result","tool_use_id":"x","content":""}])");
    EXPECT_EQ(b.messages[1].first, "assistant");
    EXPECT_EQ(b.messages[2].first, "Assistant");
}

// ---- Anthropic request -> Responses provider body -----------------------------

std::string from_anthropic(std::string_view body, bool thinking = false) {
    // The target's model name is what the body carries, whatever the request asked for. The 100
    // appears in none of the expected bodies: no output limit is sent to this kind of provider.
    return json::compact(rs::request_from_anthropic(parse(body), korv::UpstreamTarget{"gpt-x", 100, thinking}));
}

// The opposite direction, where one message may turn into several input items. Text, a tool call
// and more text from the assistant become a message, a function_call and another message, so that
// their order is kept.
TEST(RequestFromAnthropic, ClaudeConversationGolden) {
    auto body = rs::request_from_anthropic(fixture("anthropic_request.json"),
                                           korv::UpstreamTarget{"gpt-5-codex", 1000, true});
    // Tool arguments are sent as a string that holds JSON, which is why the quotes inside them are
    // escaped. Tool results are items of their own and stand before the user's text. The golden
    // text also pins the target's model name and the closing "reasoning" key.
    EXPECT_EQ(
        json::compact(body),
        R"({"model":"gpt-5-codex","instructions":"You are Claude Code.\n\nBe brief.","input":[)"
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"What is in this picture?"},)"
        R"({"type":"input_image","image_url":"data:image/jpeg;base64,/9j/4AAQ"},)"
        R"({"type":"input_image","image_url":"https://example.test/a.png"}]},)"
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"I will list files."}]},)"
        R"({"type":"function_call","call_id":"toolu_01","name":"Bash","arguments":"{\"command\":\"ls\"}"},)"
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Then read one."}]},)"
        R"({"type":"function_call_output","call_id":"toolu_01","output":"a.txt\nb.txt"},)"
        R"({"type":"function_call_output","call_id":"toolu_02","output":"Error: No such file"},)"
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Go on."}]}],)"
        R"("stream":true,"store":false,"include":["reasoning.encrypted_content"],"parallel_tool_calls":true,)"
        R"("tools":[{"type":"function","name":"Bash","description":"Runs a shell command.",)"
        R"("parameters":{"type":"object","properties":{"command":{"type":"string"}}},"strict":false}],)"
        R"("tool_choice":{"type":"function","name":"Bash"},"reasoning":{"effort":"medium","summary":"auto"}})");
}

// "instructions" is written in each of these cases, with a stock sentence when the request has no
// usable system text.
TEST(RequestFromAnthropic, Instructions) {
    // The shared end of the expected bodies. As it closes the object, it also proves that tools,
    // tool_choice and reasoning are left out when the request has none.
    const std::string tail = R"(,"input":[],"stream":true,"store":false,"include":["reasoning.encrypted_content"],)"
                             R"("parallel_tool_calls":true})";
    EXPECT_EQ(from_anthropic(R"({"system":" \n"})"),
              R"({"model":"gpt-x","instructions":"You are a helpful assistant.")" + tail);
    EXPECT_EQ(from_anthropic(R"({"system":""})"),
              R"({"model":"gpt-x","instructions":"You are a helpful assistant.")" + tail);
    // Text blocks are joined by a blank line. The image is skipped without leaving a gap, and the
    // block without a type still counts as text.
    EXPECT_EQ(from_anthropic(R"({"system":[{"type":"text","text":"A"},{"type":"image"},{"text":"B"}]})"),
              R"({"model":"gpt-x","instructions":"A\n\nB")" + tail);
    EXPECT_EQ(from_anthropic(R"({"system":" S "})"), R"({"model":"gpt-x","instructions":" S ")" + tail);
    // A body that is not an object, and a system value of the wrong type, give the same result as
    // an empty request.
    for (const char* body : {"null", "[1]", "{}", R"({"system":5})"}) {
        EXPECT_EQ(from_anthropic(body), R"({"model":"gpt-x","instructions":"You are a helpful assistant.")" + tail)
            << body;
    }
}

// Covers how messages become input items, above all for absent or wrongly typed fields, which turn
// into empty strings or are skipped and do not raise an error.
TEST(RequestFromAnthropic, InputItems) {
    struct Row {
        const char* name;
        const char* messages;
        const char* input;
    };
    // Content given as an empty string still makes a message with one empty part, but an empty
    // text block is dropped and its message with it. A base64 image without a media type is sent
    // as image/png, and images from the assistant are dropped. Only a true boolean in is_error
    // adds "Error: ", so the string "true" does not. A tool result that holds just an image gives
    // an empty output, not the "(no output)" used in the other direction.
    const Row rows[] = {
        {"empty_string_content", R"([{"role":"user","content":""}])",
         R"([{"type":"message","role":"user","content":[{"type":"input_text","text":""}]}])"},
        {"empty_text_block_dropped", R"([{"role":"user","content":[{"type":"text","text":""}]}])", "[]"},
        {"assistant_only_tool_use", R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n"}]}])",
         R"([{"type":"function_call","call_id":"t","name":"n","arguments":"{}"}])"},
        {"tool_use_number_input",
         R"([{"role":"assistant","content":[{"type":"tool_use","id":5,"name":null,"input":1.5}]}])",
         R"([{"type":"function_call","call_id":"","name":"","arguments":"1.5"}])"},
        {"tool_result_image_only",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"}]}]}])",
         R"([{"type":"function_call_output","call_id":"t","output":""}])"},
        {"tool_result_absent_content_error",
         R"([{"role":"user","content":[{"type":"tool_result","is_error":true}]}])",
         R"([{"type":"function_call_output","call_id":"","output":"Error: "}])"},
        {"is_error_must_be_true",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":"true","content":"x"}]}])",
         R"([{"type":"function_call_output","call_id":"t","output":"x"}])"},
        {"images",
         R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AA"}},)"
         R"({"type":"image","source":{"type":"base64"}},{"type":"image","source":{"type":"url","url":""}},)"
         R"({"type":"image"}]},{"role":"assistant","content":[{"type":"image","source":{"type":"url","url":"u"}}]}])",
         R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AA"},)"
         R"({"type":"input_image","image_url":"data:image/png;base64,"}]}])"},
        {"other_roles_are_user", R"([{"role":"system","content":"s"},{"content":"n"},7])",
         R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"s"}]},)"
         R"({"type":"message","role":"user","content":[{"type":"input_text","text":"n"}]}])"},
    };
    for (const auto& r : rows) {
        std::string body = std::string(R"({"messages":)") + r.messages + "}";
        auto out = rs::request_from_anthropic(parse(body), korv::UpstreamTarget{"m", {}, false}).as_object();
        EXPECT_EQ(json::compact(out.at("input")), r.input) << r.name;
    }
}

// Covers which tools are passed on and how the choice is renamed, for example "any" to "required".
// Once a tool is converted, an absent or unreadable choice is written out as "auto", whereas the
// other direction leaves that key out.
TEST(RequestFromAnthropic, ToolsAndChoice) {
    struct Row {
        const char* choice;  // nullptr: absent
        const char* expected;
    };
    const Row rows[] = {
        {nullptr, R"("auto")"},
        {R"({"type":"auto"})", R"("auto")"},
        {R"({"type":"none"})", R"("none")"},
        {R"({"type":"any"})", R"("required")"},
        {R"({"type":"tool"})", R"({"type":"function","name":""})"},
        {R"({"type":"tool","name":7})", R"({"type":"function","name":7})"},
        {R"({"type":5})", R"("auto")"},
    };
    for (const auto& r : rows) {
        // What decides is whether the key input_schema is present, not its value. The first tool
        // has no name and a null schema and is kept with both as null; the second has no schema
        // and is dropped.
        std::string body = R"({"tools":[{"input_schema":null},{"name":"web","type":"web_search_20250305"}])";
        // The piece brings its own leading comma and the brace is closed afterwards, so the body
        // is valid JSON with or without a choice.
        if (r.choice) body += std::string(R"(,"tool_choice":)") + r.choice;
        body += "}";
        auto out = rs::request_from_anthropic(parse(body), korv::UpstreamTarget{"m", {}, false}).as_object();
        EXPECT_EQ(json::compact(out.at("tools")),
                  R"([{"type":"function","name":null,"description":"","parameters":null,"strict":false}])");
        EXPECT_EQ(json::compact(out.at("tool_choice")), r.expected) << (r.choice ? r.choice : "absent");
    }
    // This tool has a name but no input_schema, so nothing is converted. The choice then has to go
    // as well, even though "any" asks for a tool call.
    auto out = rs::request_from_anthropic(parse(R"({"tools":[{"name":"web"}],"tool_choice":{"type":"any"}})"),
                                          korv::UpstreamTarget{"m", {}, false})
                   .as_object();
    EXPECT_FALSE(out.contains("tools"));
    EXPECT_FALSE(out.contains("tool_choice"));
}

// Turns a thinking budget back into an effort level: below 4000 is low, below 16000 is medium, and
// from there on high. This agrees with the other direction, where low gives 2048 and high gives
// 16000.
TEST(RequestFromAnthropic, ReasoningEffortTable) {
    struct Row {
        const char* thinking;  // nullptr: absent
        bool allowed;
        const char* effort;    // nullptr: no "reasoning"
    };
    // The rows sit on both sides of each limit, such as 3999 and 4000. A budget that is absent,
    // negative or written as 1000.0 falls back to medium, as does a thinking value that is not an
    // object. Just three things turn reasoning off: the type "disabled", a target that does not
    // allow it, and no thinking in the request.
    const Row rows[] = {
        {R"({"type":"enabled","budget_tokens":0})", true, "low"},
        {R"({"type":"enabled","budget_tokens":3999})", true, "low"},
        {R"({"type":"enabled","budget_tokens":4000})", true, "medium"},
        {R"({"type":"enabled","budget_tokens":15999})", true, "medium"},
        {R"({"type":"enabled","budget_tokens":16000})", true, "high"},
        {R"({"type":"enabled"})", true, "medium"},
        {R"({"type":"enabled","budget_tokens":-1})", true, "medium"},
        {R"({"type":"enabled","budget_tokens":1000.0})", true, "medium"},
        {R"({"type":"adaptive"})", true, "medium"},
        {"true", true, "medium"},
        {R"({"type":"disabled","budget_tokens":20000})", true, nullptr},
        {R"({"type":"enabled","budget_tokens":20000})", false, nullptr},
        {nullptr, true, nullptr},
    };
    for (const auto& r : rows) {
        std::string body = r.thinking ? std::string(R"({"thinking":)") + r.thinking + "}" : "{}";
        auto out = rs::request_from_anthropic(parse(body), korv::UpstreamTarget{"m", {}, r.allowed}).as_object();
        if (r.effort) {
            EXPECT_EQ(json::compact(out.at("reasoning")),
                      std::string(R"({"effort":")") + r.effort + R"(","summary":"auto"})")
                << body;
        } else {
            EXPECT_FALSE(out.contains("reasoning")) << body;
        }
    }
}

// The listed settings have no counterpart in the provider body and must leave no key behind. The
// request's "stream": false is overridden too, since the expected body still asks for a stream.
TEST(RequestFromAnthropic, DropsOutputLimitAndSampling) {
    EXPECT_EQ(from_anthropic(R"({"max_tokens":10,"temperature":0.5,"top_p":1,"stop_sequences":["x"],)"
                             R"("metadata":{"user_id":"u"},"stream":false})"),
              R"({"model":"gpt-x","instructions":"You are a helpful assistant.","input":[],"stream":true,)"
              R"("store":false,"include":["reasoning.encrypted_content"],"parallel_tool_calls":true})");
}

}  // namespace
