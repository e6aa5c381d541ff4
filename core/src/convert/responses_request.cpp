// Codex's Responses requests into Anthropic requests, and Anthropic
// requests into the bodies sent to Responses providers.

#include <algorithm>
#include <type_traits>

#include "korv/convert/responses.hpp"
#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"
#include "hand_on.hpp"

namespace korv::responses {

namespace {

using json::array;
using json::object;
using json::value;

constexpr std::uint64_t default_output_limit = 32000;
// Applied after the caller's cap, so it wins over a smaller one.
constexpr std::uint64_t least_output_limit = 256;
// Below this no thinking is asked for at all; the Anthropic API refuses smaller budgets.
constexpr std::uint64_t least_thinking_budget = 1024;

object text_block(std::string_view text) {
    return object{{"type", "text"}, {"text", text}};
}

bool is_text_type(std::string_view type) {
    return type == "text" || type == "input_text" || type == "output_text";
}

std::string_view str_or_empty(const value& v, std::string_view key) {
    return json::str(v, key).value_or("");
}

// The blocks of one message item's content, pushed under role.
void push_content(Builder& builder, std::string_view role, const value* content) {
    if (content == nullptr) return;
    // A plain string is one text block; otherwise parts are taken by type and unknown ones
    // skipped. Empty texts are dropped later by Builder::push.
    if (const auto s = json::str(content)) {
        builder.push(role, text_block(*s));
        return;
    }
    const array* parts = content->if_array();
    if (parts == nullptr) return;
    for (const value& part : *parts) {
        const auto type = json::str(part, "type");
        if (!type) continue;
        if (is_text_type(*type)) {
            builder.push(role, text_block(str_or_empty(part, "text")));
        } else if (*type == "refusal") {
            builder.push(role, text_block(str_or_empty(part, "refusal")));
        } else if (*type == "input_image" && role == "user") {
            // Images are kept only under user, as Anthropic takes none from the assistant.
            // image_url may be the URL itself or an object holding url.
            std::string_view url;
            if (const auto direct = json::str(part, "image_url")) {
                url = *direct;
            } else if (const value* nested = json::get(part, "image_url")) {
                url = str_or_empty(*nested, "url");
            }
            if (!url.empty()) builder.push(role, image_block(url));
        }
    }
}

// The content of a tool_result made from a tool-call output item.
value tool_output(const value* output) {
    // Missing or null output, and an array with no usable part, give a placeholder. A string stays
    // as it is, even empty, and JSON of any other kind goes out as its text, so the object
    // {"exit":0} becomes the string {"exit":0}.
    if (output == nullptr || output->is_null()) return "(no output)";
    if (output->is_string()) return *output;
    if (const array* parts = output->if_array()) {
        array blocks;
        for (const value& part : *parts) {
            const auto type = json::str(part, "type");
            if (!type) continue;
            if (is_text_type(*type)) {
                std::string_view text = str_or_empty(part, "text");
                if (!text.empty()) blocks.push_back(text_block(text));
            } else if (*type == "input_image") {
                if (const auto url = json::str(part, "image_url")) blocks.push_back(image_block(*url));
            }
        }
        if (blocks.empty()) return "(no output)";
        return blocks;
    }
    return value(json::compact(*output));
}

void push_item(Builder& builder, std::vector<std::string>& system, const value& item) {
    std::string_view kind;
    // An item without a type is taken as a message if it has a role; with neither it is dropped.
    // Unknown kinds fall through all the branches and add nothing.
    if (const auto type = json::str(item, "type")) {
        kind = *type;
    } else if (json::get(item, "role") != nullptr) {
        kind = "message";
    } else {
        return;
    }
    const std::string_view call_id = str_or_empty(item, "call_id");

    if (kind == "message") {
        const std::string_view role = json::str(item, "role").value_or("user");
        const value* content = json::get(item, "content");
        // These texts join the system prompt, wherever the item stood in the conversation, and
        // blank ones are dropped. Unknown roles count as user.
        if (role == "system" || role == "developer") {
            std::string text = content ? text_of_parts(*content) : std::string();
            if (!text::is_blank(text)) system.push_back(std::move(text));
        } else if (role == "assistant") {
            push_content(builder, "assistant", content);
        } else {
            push_content(builder, "user", content);
        }
    } else if (kind == "function_call") {
        const auto arguments = json::str(item, "arguments");
        // Builder merges neighbours of one role, so parallel calls in a row share one assistant
        // message and their outputs one user message, as Anthropic expects.
        builder.push("assistant", object{{"type", "tool_use"},
                                         {"id", call_id},
                                         {"name", str_or_empty(item, "name")},
                                         {"input", parse_args(arguments.value_or("{}"))}});
    } else if (kind == "custom_tool_call") {
        builder.push("assistant", object{{"type", "tool_use"},
                                         {"id", call_id},
                                         {"name", str_or_empty(item, "name")},
                                         {"input", object{{"input", str_or_empty(item, "input")}}}});
    } else if (kind == "local_shell_call") {
        const value* action = json::get(item, "action");
        builder.push("assistant", object{{"type", "tool_use"},
                                         {"id", call_id},
                                         {"name", "local_shell"},
                                         {"input", action ? *action : value(object{})}});
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output" ||
               kind == "local_shell_call_output") {
        builder.push("user", object{{"type", "tool_result"},
                                    {"tool_use_id", call_id},
                                    {"content", tool_output(json::get(item, "output"))}});
    }
}

// Anthropic tools take an object, so a custom tool's free text becomes its single required string.
// The property name must match the one push_item wraps the text under, or past calls wouldn't fit
// the declared tool.
object custom_input_schema() {
    return object{
        {"type", "object"},
        {"properties",
         object{{"input", object{{"type", "string"}, {"description", "The raw input for this tool."}}}}},
        {"required", array{"input"}},
    };
}

// The Anthropic tools of a Codex request; custom tools' names go to custom.
array convert_tools(const value& body, ToolNames& custom) {
    array tools;
    const array* list = json::get_array(body, "tools");
    if (list == nullptr) return tools;
    for (const value& tool : *list) {
        const auto name = json::str(tool, "name");
        if (!name || name->empty()) continue;
        std::string description(str_or_empty(tool, "description"));
        const auto type = json::str(tool, "type");
        if (!type) continue;
        if (*type == "function") {
            const object* parameters = json::get_object(tool, "parameters");
            object schema = parameters ? *parameters : object{{"type", "object"}, {"properties", object{}}};
            if (!schema.contains("type")) schema["type"] = "object";
            tools.push_back(object{{"name", *name}, {"description", description}, {"input_schema", schema}});
        } else if (*type == "custom") {
            // The names go back in the result, since in the Anthropic request a custom tool looks
            // like a function and couldn't be told apart.
            custom.emplace(*name);
            // The tool made here has no field for a grammar, so the model is told of it in the
            // description.
            if (const auto grammar = json::str(json::pointer(tool, "/format/definition"))) {
                description.append("\n\nThe input must follow this grammar:\n").append(*grammar);
            }
            tools.push_back(object{
                {"name", *name}, {"description", description}, {"input_schema", custom_input_schema()}});
        }
    }
    return tools;
}

std::optional<value> convert_tool_choice(const value& body) {
    const value* choice = json::get(body, "tool_choice");
    if (choice == nullptr) return std::nullopt;
    // An object naming a tool forces that tool. Of the strings, required becomes any; auto and
    // unknown values give nothing, and the member is left out.
    if (const auto name = json::str(*choice, "name")) return object{{"type", "tool"}, {"name", *name}};
    if (const auto s = json::str(choice)) {
        if (*s == "none") return object{{"type", "none"}};
        if (*s == "required") return object{{"type", "any"}};
    }
    return std::nullopt;
}

std::optional<std::uint64_t> effort_budget(std::string_view effort) {
    // An unknown effort gives no budget, so thinking stays off. These figures map back through
    // reasoning_effort: 2048 is low, 8192 medium, 16000 and 32000 high.
    if (effort == "low") return 2048;
    if (effort == "medium") return 8192;
    if (effort == "high") return 16000;
    if (effort == "xhigh" || effort == "max") return 32000;
    return std::nullopt;
}

// ---- Anthropic request -> Responses provider body ----
//
using convert_detail::hand_on;
using convert_detail::member;
using convert_detail::storage_of;

constexpr std::string_view default_instructions = "You are a helpful assistant.";

// The system text as one string. A string is handed on whole, blocks are joined with a blank line,
// and a missing or blank prompt gives the default, so instructions is never blank. Blankness is
// tested before hand_on, which may empty the member.
template <class V>
value instructions_of(V& body) {
    V* system = member(body, "system");
    if (system && system->is_string()) {
        if (text::is_blank(system->get_string())) return value(default_instructions);
        return hand_on(*system);
    }
    json::string text(storage_of(body));
    if (const array* blocks = system ? system->if_array() : nullptr) {
        bool first = true;
        for (const value& block : *blocks) {
            const auto t = json::str(block, "text");
            if (!t) continue;
            if (!first) text.append("\n\n");
            text.append(*t);
            first = false;
        }
    }
    if (text::is_blank(text)) return value(default_instructions);
    return text;
}

// The data URL or plain URL of an Anthropic image block; empty when none.
std::string image_url_of(const value& block) {
    // The reverse of image_block: media type image/png and data AAAA give
    // data:image/png;base64,AAAA. A source of another type gives its url, or an empty string,
    // which the caller skips.
    const value* source = json::get(block, "source");
    if (source == nullptr) return {};
    if (json::str(*source, "type") == std::optional<std::string_view>("base64")) {
        std::string url = "data:";
        url.append(json::str(*source, "media_type").value_or("image/png"));
        url.append(";base64,");
        url.append(json::str(*source, "data").value_or(""));
        return url;
    }
    return std::string(json::str(*source, "url").value_or(""));
}

// The output text of a tool_result block.
template <class V>
value tool_result_output(V& block) {
    V* result = member(block, "content");
    const value* is_error = json::get(block, "is_error");
    const bool error = is_error && is_error->is_bool() && is_error->get_bool();
    // A string without an error can be handed on whole. All else is rebuilt as text: blocks are
    // joined by newlines, and a failure is marked in front because the item built here has no
    // error flag, so a failed "no file" becomes "Error: no file".
    if (result && result->is_string() && !error) return hand_on(*result);
    json::string output(storage_of(block));
    if (error) output = "Error: ";
    if (result) output.append(text_of_parts(*result));
    return output;
}

// A message item part {"type": type, "text": text}.
object text_part(std::string_view type, value text) {
    // The part uses the text's own storage, since moving between different storages would copy the
    // text. The storage is read before text is moved from.
    object part(text.storage());
    part.reserve(2);
    part.emplace("type", type);
    part.emplace("text", std::move(text));
    return part;
}

// Splits one Anthropic message into Responses items. Text and images gather in parts; tool calls
// and results are items of their own. Text, tool_use, text gives a message, a function_call and a
// second message, in that order.
template <class V>
void append_input_items(array& items, V& message) {
    const bool assistant = json::str(message, "role") == std::optional<std::string_view>("assistant");
    const char* role = assistant ? "assistant" : "user";
    const char* text_type = assistant ? "output_text" : "input_text";
    const json::storage_ptr sp = storage_of(message);
    array parts(sp);
    auto flush = [&] {
        // A message holding only tool blocks leaves no empty message item. parts is made anew
        // after the move so that it can be filled again.
        if (parts.empty()) return;
        items.push_back(object({{"type", "message"}, {"role", role}, {"content", std::move(parts)}}, sp));
        parts = array(sp);
    };

    V* content = member(message, "content");
    if (content && content->is_string()) {
        parts.push_back(text_part(text_type, hand_on(*content)));
    } else if (content && content->is_array()) {
        for (auto& block : content->get_array()) {
            const auto type = json::str(block, "type");
            if (!type) continue;
            if (*type == "text") {
                V* text = member(block, "text");
                if (text && text->is_string() && !text->get_string().empty()) {
                    parts.push_back(text_part(text_type, hand_on(*text)));
                }
            } else if (*type == "image") {
                if (assistant) continue;
                const std::string url = image_url_of(block);
                if (!url.empty()) parts.push_back(object{{"type", "input_image"}, {"image_url", url}});
            } else if (*type == "tool_use") {
                // Sends the text gathered so far ahead of the call; without this the call would
                // overtake it.
                flush();
                const value* input = json::get(block, "input");
                items.push_back(object({{"type", "function_call"},
                                        {"call_id", str_or_empty(block, "id")},
                                        {"name", str_or_empty(block, "name")},
                                        {"arguments", input ? json::compact(*input) : std::string("{}")}},
                                       sp));
            } else if (*type == "tool_result") {
                flush();
                object item(sp);
                item.reserve(3);
                item.emplace("type", "function_call_output");
                item.emplace("call_id", str_or_empty(block, "tool_use_id"));
                item.emplace("output", tool_result_output(block));
                items.push_back(std::move(item));
            }
        }
    }
    flush();
}

const char* reasoning_effort(const value& thinking) {
    const auto budget = json::count(json::get(thinking, "budget_tokens"));
    // Without a budget the middle level is used. 3999 is low, 4000 to 15999 medium, 16000 and up
    // high.
    if (!budget) return "medium";
    if (*budget < 4000) return "low";
    if (*budget < 16000) return "medium";
    return "high";
}

// Builds the provider body. With a non-const V the big members are moved out, so body is left
// partly emptied and each member must be handed on once only; tool_choice and thinking, read
// later, are not moved. Members not named here, such as max_tokens, aren't passed on.
template <class V>
value from_anthropic(V& body, const UpstreamTarget& target) {
    const json::storage_ptr sp = storage_of(body);
    array input(sp);
    if (V* messages = member(body, "messages"); messages && messages->is_array()) {
        for (auto& message : messages->get_array()) append_input_items(input, message);
    }

    array tools(sp);
    if (V* list = member(body, "tools"); list && list->is_array()) {
        for (auto& tool : list->get_array()) {
            V* schema = member(tool, "input_schema");
            // A tool without input_schema has no parameters to declare as a function, so it is
            // left out.
            if (schema == nullptr) continue;
            V* name = member(tool, "name");
            V* description = member(tool, "description");
            object t(sp);
            t.reserve(5);
            t.emplace("type", "function");
            t.emplace("name", name ? hand_on(*name) : value(nullptr));
            t.emplace("description", description ? hand_on(*description) : value("", sp));
            t.emplace("parameters", hand_on(*schema));
            t.emplace("strict", false);
            tools.push_back(std::move(t));
        }
    }

    object out(sp);
    out.reserve(10);
    out["model"] = target.model;
    out["instructions"] = instructions_of(body);
    out["input"] = std::move(input);
    out["stream"] = true;
    out["store"] = false;
    out["include"] = array{"reasoning.encrypted_content"};
    out["parallel_tool_calls"] = true;
    // tools and tool_choice go together: without a usable tool neither is sent, whatever the body
    // chose. any becomes required, and a missing or unknown choice becomes auto.
    if (!tools.empty()) {
        out["tools"] = std::move(tools);
        const auto choice = json::str(json::pointer(body, "/tool_choice/type"));
        if (choice == std::optional<std::string_view>("none")) {
            out["tool_choice"] = "none";
        } else if (choice == std::optional<std::string_view>("tool")) {
            const value* name = json::pointer(body, "/tool_choice/name");
            out["tool_choice"] = object{{"type", "function"}, {"name", name ? *name : value("")}};
        } else if (choice == std::optional<std::string_view>("any")) {
            out["tool_choice"] = "required";
        } else {
            out["tool_choice"] = "auto";
        }
    }
    if (target.thinking) {
        const value* thinking = json::get(body, "thinking");
        // Only an explicit disabled turns reasoning off; a thinking member of another type, or
        // with no type, asks for it.
        if (thinking && json::str(*thinking, "type") != std::optional<std::string_view>("disabled")) {
            out["reasoning"] = object{{"effort", reasoning_effort(*thinking)}, {"summary", "auto"}};
        }
    }
    return out;
}

}  // namespace

json::value request_from_anthropic(const json::value& body, const UpstreamTarget& target) {
    return from_anthropic(body, target);
}

json::value request_from_anthropic(json::value&& body, const UpstreamTarget& target) {
    // A named rvalue reference is an lvalue, so V is the non-const json::value and the members are
    // moved; the overload above deduces const and copies.
    return from_anthropic(body, target);
}

void Builder::push(std::string_view role, json::value block) {
    // Empty text blocks are dropped, as Anthropic rejects them; a message is started only for a
    // block that gets past this, so none is empty.
    if (json::str(block, "type") == std::optional<std::string_view>("text")) {
        const auto text = json::str(block, "text");
        if (!text || text->empty()) return;
    }
    // A block joins the last message if the role is the same, so roles alternate in the result.
    if (!messages.empty() && messages.back().first == role) {
        messages.back().second.push_back(std::move(block));
        return;
    }
    messages.emplace_back(std::string(role), json::array{std::move(block)});
}

json::object parse_args(std::string_view text) {
    // Always gives an object, as a tool_use input must be one. {"a":1} is kept, blank text gives
    // {}, and all else, such as [1] or broken JSON, is wrapped whole as text under input.
    if (auto parsed = json::parse(text); parsed.ok() && parsed->is_object()) {
        return std::move(parsed->get_object());
    }
    if (text::is_blank(text)) return object{};
    return object{{"input", text}};
}

// data:image/png;base64,AAAA splits at the comma: what stands before the semicolon, image/png, is
// the media type and AAAA the data. Without a semicolon all of the meta part is the type; without
// a comma the URL is passed on as it is.
json::object image_block(std::string_view url) {
    if (url.starts_with("data:")) {
        const std::string_view rest = url.substr(5);
        const auto comma = rest.find(',');
        if (comma != std::string_view::npos) {
            const std::string_view meta = rest.substr(0, comma);
            const std::string_view media_type = meta.substr(0, meta.find(';'));
            return object{{"type", "image"},
                          {"source", object{{"type", "base64"},
                                            {"media_type", media_type},
                                            {"data", rest.substr(comma + 1)}}}};
        }
    }
    return object{{"type", "image"}, {"source", object{{"type", "url"}, {"url", url}}}};
}

std::string text_of_parts(const json::value& content) {
    if (const auto s = json::str(&content)) return std::string(*s);
    std::string out;
    if (const array* parts = content.if_array()) {
        // A flag instead of a test on out: an empty first part still counts, so "" and "b" give a
        // newline and b. Parts with no text string add nothing.
        bool first = true;
        for (const value& part : *parts) {
            const auto text = json::str(part, "text");
            if (!text) continue;
            if (!first) out.push_back('\n');
            out.append(*text);
            first = false;
        }
    }
    return out;
}

AnthropicRequest request_to_anthropic(const json::value& body, std::optional<std::uint32_t> cap,
                                      bool thinking) {
    AnthropicRequest result;
    std::vector<std::string> system;
    if (const auto instructions = json::str(body, "instructions")) {
        // instructions goes in first, so it leads the system prompt, ahead of system and developer
        // items from input.
        if (!text::is_blank(*instructions)) system.emplace_back(*instructions);
    }

    Builder builder;
    if (const value* input = json::get(body, "input")) {
        if (const auto s = json::str(input)) {
            push_item(builder, system, object{{"type", "message"}, {"role", "user"}, {"content", *s}});
        } else if (const array* items = input->if_array()) {
            for (const value& item : *items) push_item(builder, system, item);
        }
    }
    // The first message must come from the user, so a history that opens with the assistant gets a
    // short user turn in front.
    if (!builder.messages.empty() && builder.messages.front().first == "assistant") {
        builder.messages.insert(builder.messages.begin(),
                                {std::string("user"), array{text_block("(continue)")}});
    }
    array messages;
    messages.reserve(builder.messages.size());
    for (auto& [role, blocks] : builder.messages) {
        messages.push_back(object{{"role", role}, {"content", std::move(blocks)}});
    }

    array tools = convert_tools(body, result.custom_tools);

    // The requested or default limit is cut to cap, then raised to the least: with no limit in the
    // request, a cap of 8000 gives 8000 and a cap of 100 gives 256.
    std::uint64_t limit = json::count(json::get(body, "max_output_tokens")).value_or(default_output_limit);
    if (cap) limit = std::min<std::uint64_t>(limit, *cap);
    const std::uint64_t max_tokens = std::max(limit, least_output_limit);

    object out;
    const value* model = json::get(body, "model");
    out["model"] = model ? *model : value("");
    out["max_tokens"] = max_tokens;
    out["stream"] = true;
    if (!system.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < system.size(); ++i) {
            if (i) joined.append("\n\n");
            joined.append(system[i]);
        }
        out["system"] = joined;
    }
    out["messages"] = std::move(messages);
    if (!tools.empty()) {
        out["tools"] = std::move(tools);
        if (auto choice = convert_tool_choice(body)) out["tool_choice"] = std::move(*choice);
    }
    for (const char* key : {"temperature", "top_p"}) {
        const value* v = json::get(body, key);
        if (v && v->is_number()) out[key] = *v;
    }
    if (thinking) {
        const auto effort = json::str(json::pointer(body, "/reasoning/effort"));
        if (const auto wanted = effort ? effort_budget(*effort) : std::nullopt) {
            // Anthropic wants the budget below max_tokens. High effort asks for 16000: with
            // max_tokens 32000 it stays, with 8000 it becomes 4000, and with 2000 it would be
            // 1000, under the least, so thinking stays off.
            const std::uint64_t budget = *wanted < max_tokens ? *wanted : max_tokens / 2;
            if (budget >= least_thinking_budget) {
                out["thinking"] = object{{"type", "enabled"}, {"budget_tokens", budget}};
                // The Anthropic API limits these sampling settings while thinking is on, so they
                // go; when thinking stays off they are kept.
                json::swap_remove(out, "temperature");
                json::swap_remove(out, "top_p");
            }
        }
    }
    result.body = std::move(out);
    return result;
}

}  // namespace korv::responses
