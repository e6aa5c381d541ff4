// Whole Chat Completions replies brought back to Anthropic form.

#include "korv/base/ids.hpp"
#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"

namespace korv::translate {

namespace {

// The input of a tool call: blank arguments are an empty object; anything
// that is not a JSON object is kept under "_raw" rather than dropped.
json::value tool_input(std::string_view arguments) {
    if (text::is_blank(arguments)) return json::object();
    // Valid JSON of another kind, such as [1,2] or 3, fails the object test and goes on to the
    // "_raw" form below with its original text, just like arguments that do not parse.
    if (auto v = json::parse(arguments); v.ok() && v->is_object()) return std::move(*v);
    json::object raw;
    raw["_raw"] = arguments;
    return raw;
}

// Builds one tool_use block. The id is what a later tool_result refers back to, so a missing or
// non-string id gets a generated one; an empty string id is kept as it is.
json::value tool_use_block(const json::value& call) {
    json::object b;
    b["type"] = "tool_use";
    if (auto id = json::str(call, "id")) {
        b["id"] = *id;
    } else {
        b["id"] = "toolu_" + new_id();
    }
    const json::value* fn = json::get(call, "function");
    const json::value* name = fn ? json::get(*fn, "name") : nullptr;
    b["name"] = name ? *name : json::value("");
    b["input"] = tool_input(fn ? json::str(*fn, "arguments").value_or("") : std::string_view());
    return b;
}

}  // namespace

// Also used by finish_in for streams, so both kinds of reply agree. Reasons not listed here,
// including "stop", come out as end_turn.
std::string_view stop_reason_for(std::string_view finish_reason) {
    if (finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
    if (finish_reason == "length") return "max_tokens";
    if (finish_reason == "stop_sequence") return "stop_sequence";
    return "end_turn";
}

// Reads the first choice and ignores the others. A reply with no usable choice still gives a
// complete message: empty content, end_turn and whatever counts usage holds.
json::value response_from_openai(const json::value& reply, std::string_view model) {
    const json::value* choice = nullptr;
    if (const json::array* choices = json::get_array(reply, "choices"); choices && !choices->empty()) {
        choice = &(*choices)[0];
    }
    const json::value* message = choice ? json::get(*choice, "message") : nullptr;

    json::array content;
    bool tool_use = false;
    if (message) {
        // A present "reasoning_content", even null or empty, hides "reasoning".
        const json::value* reasoning = json::get(*message, "reasoning_content");
        if (!reasoning) reasoning = json::get(*message, "reasoning");
        // The order of these steps is the order of the blocks: thinking, then text, then tool
        // calls. Empty strings give no block.
        if (auto r = json::str(reasoning); r && !r->empty()) {
            json::object b;
            b["type"] = "thinking";
            b["thinking"] = *r;
            b["signature"] = "";
            content.push_back(std::move(b));
        }
        if (auto t = json::str(*message, "content"); t && !t->empty()) {
            json::object b;
            b["type"] = "text";
            b["text"] = *t;
            content.push_back(std::move(b));
        }
        if (const json::array* calls = json::get_array(*message, "tool_calls")) {
            for (const auto& call : *calls) {
                content.push_back(tool_use_block(call));
                tool_use = true;
            }
        }
    }

    // A tool call outranks finish_reason: a reply with calls and "stop" still ends as tool_use,
    // which tells the client to run them. Without calls, a missing or null reason counts as "stop"
    // and gives end_turn.
    std::string_view stop = "tool_use";
    if (!tool_use) {
        auto finish = choice ? json::str(*choice, "finish_reason") : std::nullopt;
        stop = stop_reason_for(finish.value_or("stop"));
    }

    const json::value* usage = json::get(reply, "usage");
    json::object counts;
    counts["input_tokens"] = usage ? json::count(json::get(*usage, "prompt_tokens")).value_or(0) : 0;
    counts["output_tokens"] =
        usage ? json::count(json::get(*usage, "completion_tokens")).value_or(0) : 0;

    json::object m;
    m["id"] = new_message_id();
    m["type"] = "message";
    m["role"] = "assistant";
    m["model"] = model;
    m["content"] = std::move(content);
    m["stop_reason"] = stop;
    m["stop_sequence"] = nullptr;
    m["usage"] = std::move(counts);
    return m;
}

}  // namespace korv::translate
