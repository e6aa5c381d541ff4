// Anthropic requests made ready for a provider: passed on to an
// Anthropic-format provider with the route's model and limits, or rebuilt
// as a Chat Completions request.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"
#include "hand_on.hpp"

namespace korv::translate {

namespace {

using convert_detail::hand_on;
using convert_detail::member;
using convert_detail::storage_of;

// A member handed on as it is, or null when missing.
template <class V>
json::value member_or_null(V& v, std::string_view key) {
    V* m = member(v, key);
    return m ? hand_on(*m) : json::value(nullptr);
}

// Just the JSON boolean true counts; a string "true", the number 1 or a null pointer gives false.
bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

// One content part of a user turn: text, or an image URL.
template <class V>
struct Part {
    // A view into the request (or a literal), so the request's strings must stay unchanged until
    // user_turn has read it.
    std::string_view text;
    std::string url;
    bool image = false;
    V* source = nullptr;  // the string value the text is, when there is one
};

// The image URL of an image block; nothing when its source is unusable.
std::optional<std::string> image_url(const json::value& block) {
    const json::value* source = json::get(block, "source");
    if (!source) return std::nullopt;
    auto type = json::str(*source, "type");
    if (type == "url") {
        if (auto url = json::str(*source, "url")) return std::string(*url);
    } else if (type == "base64") {
        if (auto data = json::str(*source, "data")) {
            std::string_view media = json::str(*source, "media_type").value_or("image/png");
            std::string url;
            // 5 and 8 are the lengths of "data:" and ";base64,". For image/png with the data AAAA
            // that is 5 + 9 + 8 + 4 = 26 characters, so the string is built without growing.
            url.reserve(5 + media.size() + 8 + data->size());
            url.append("data:").append(media).append(";base64,").append(*data);
            return url;
        }
    }
    return std::nullopt;
}

// Appends the text of a tool result's content array: images become a
// marker (the image itself is not forwarded), non-empty texts stay, the
// rest gives nothing.
void append_tool_result_text(json::string& out, const json::array& content) {
    // Tracks pieces written rather than whether out is empty, since out may already hold "Error:
    // ". With that prefix, a text "a", an empty text and an image give "Error: a", a line feed,
    // then "[image]".
    bool first = true;
    for (const auto& e : content) {
        auto type = json::str(e, "type");
        std::string_view piece;
        if (type == "image") {
            piece = "[image]";
        } else if (type == "text") {
            auto t = json::str(e, "text");
            if (!t || t->empty()) continue;
            piece = *t;
        } else {
            continue;
        }
        if (!first) out.push_back('\n');
        first = false;
        out.append(piece);
    }
}

// Turns a tool_result block into a tool message. tool_use_id is carried over unchanged, as
// tool_call does with the id of the tool_use block, so the two still match at the provider.
template <class V>
json::value tool_message(V& block) {
    V* content = member(block, "content");
    const bool is_error = is_true(json::get(block, "is_error"));
    const json::storage_ptr sp = storage_of(block);
    json::value text(sp);
    // A plain string result needs no rebuilding. An error goes the long way because the tool
    // message has no error flag here, so the failure is marked in the text: "not found" becomes
    // "Error: not found".
    if (content && content->is_string() && !is_error) {
        text = hand_on(*content);
    } else {
        json::string joined(sp);
        if (is_error) joined = "Error: ";
        if (content && content->is_array()) {
            append_tool_result_text(joined, content->get_array());
        } else if (content) {
            joined.append(text_of(*content));
        }
        text = std::move(joined);
    }
    json::object m(sp);
    m.reserve(3);
    m["role"] = "tool";
    m["tool_call_id"] = member_or_null(block, "tool_use_id");
    m["content"] = std::move(text);
    return m;
}

// The value type of an array A's elements, const when A is.
template <class A>
using element_of = std::conditional_t<std::is_const_v<A>, const json::value, json::value>;

// Splits one user turn into several messages. Tool results are pushed while the blocks are read
// and the remaining parts follow as one user message, so results come first even if text stood
// before them. Chat Completions expects tool messages right after the assistant message whose
// calls they answer. Text "go on" followed by a result gives the tool message, then "go on".
template <class A>
void user_turn(A& blocks, json::array& messages) {
    using V = element_of<A>;
    std::vector<Part<V>> parts;
    bool all_text = true;
    for (auto& block : blocks) {
        auto type = json::str(block, "type");
        if (!type) continue;
        if (*type == "text") {
            V* text = member(block, "text");
            if (text && text->is_string()) {
                parts.push_back({*json::str(text), {}, false, text});
            } else {
                // An unusable text still counts as a part, so a turn made of this block alone
                // gives a user message with empty content rather than none.
                parts.push_back({"", {}, false, nullptr});
            }
        } else if (*type == "image") {
            if (auto url = image_url(block)) {
                parts.push_back({{}, std::move(*url), true, nullptr});
                all_text = false;
            }
        } else if (*type == "document") {
            // Only plain-text documents can be forwarded as text.
            if (json::str(json::pointer(block, "/source/type")) == "text") {
                if (auto data = json::str(json::pointer(block, "/source/data"))) {
                    parts.push_back({*data, {}, false, nullptr});
                }
            }
        } else if (*type == "tool_result") {
            messages.push_back(tool_message(block));
        }
    }
    // A turn of tool results alone ends here, with no empty user message after them.
    if (parts.empty()) return;
    const json::storage_ptr sp = storage_of(blocks);
    json::object m(sp);
    m.reserve(2);
    m["role"] = "user";
    if (all_text && parts.size() == 1 && parts[0].source) {
        m["content"] = hand_on(*parts[0].source);
    } else if (all_text) {
        // Starting from the number of parts leaves room for the line feeds between them. For "ab"
        // and "c" this reserves 2 + 3 = 5, and the joined text takes 4.
        std::size_t size = parts.size();
        for (const auto& p : parts) size += p.text.size();
        json::string joined(sp);
        joined.reserve(size);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined.append(parts[i].text);
        }
        m["content"] = std::move(joined);
    } else {
        json::array content(sp);
        content.reserve(parts.size());
        for (auto& p : parts) {
            json::object part(sp);
            part.reserve(2);
            if (p.image) {
                part["type"] = "image_url";
                json::object url(sp);
                url["url"] = std::move(p.url);
                part["image_url"] = std::move(url);
            } else {
                part["type"] = "text";
                part["text"] = p.source ? hand_on(*p.source) : json::value(p.text, sp);
            }
            content.push_back(std::move(part));
        }
        m["content"] = std::move(content);
    }
    messages.push_back(std::move(m));
}

template <class V>
json::value tool_call(V& block) {
    const json::storage_ptr sp = storage_of(block);
    json::object fn(sp);
    fn.reserve(2);
    fn["name"] = member_or_null(block, "name");
    const json::value* input = json::get(block, "input");
    // Chat Completions carries arguments as a string holding JSON, so the input is serialised: an
    // object with a set to 1 becomes the text {"a":1}. tool_input does the reverse for replies.
    fn["arguments"] = input ? json::compact(*input) : std::string("{}");
    json::object call(sp);
    call.reserve(3);
    call["id"] = member_or_null(block, "id");
    call["type"] = "function";
    call["function"] = std::move(fn);
    return call;
}

// Builds exactly one message from the blocks. Types other than text and tool_use, such as
// thinking, are left out.
template <class A>
json::value assistant_turn(A& blocks) {
    using V = element_of<A>;
    // Assistant texts join with nothing in between; a lone text is handed on.
    const json::storage_ptr sp = storage_of(blocks);
    std::vector<V*> texts;
    json::array calls(sp);
    for (auto& block : blocks) {
        auto type = json::str(block, "type");
        if (type == "text") {
            V* t = member(block, "text");
            if (t && t->is_string() && !t->get_string().empty()) texts.push_back(t);
        } else if (type == "tool_use") {
            calls.push_back(tool_call(block));
        }
    }
    json::object m(sp);
    m.reserve(3);
    m["role"] = "assistant";
    if (texts.size() == 1) {
        m["content"] = hand_on(*texts[0]);
    } else if (!texts.empty()) {
        json::string text(sp);
        for (V* t : texts) text.append(t->get_string());
        m["content"] = std::move(text);
    } else if (!calls.empty()) {
        // Null content goes with tool calls; a turn with neither text nor calls gets an empty
        // string below, so it keeps its place in the conversation.
        m["content"] = nullptr;
    } else {
        m["content"] = "";
    }
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    return m;
}

// Builds the message list in request order, with the system text first. If messages is missing or
// not an array, the list holds at most the system message.
template <class V>
json::array convert_messages(V& request) {
    const json::storage_ptr sp = storage_of(request);
    json::array out(sp);
    const json::value* sys = json::get(request, "system");
    std::string system = sys ? text_of(*sys) : std::string();
    if (!text::is_blank(system)) {
        json::object m(sp);
        m.reserve(2);
        m["role"] = "system";
        m["content"] = std::move(system);
        out.push_back(std::move(m));
    }
    V* messages = member(request, "messages");
    if (!messages || !messages->is_array()) return out;
    out.reserve(out.size() + messages->get_array().size());
    using Array = std::conditional_t<std::is_const_v<V>, const json::array, json::array>;
    for (auto& msg : messages->get_array()) {
        // A role other than "assistant", or a missing one, is treated as user.
        bool assistant = json::str(msg, "role") == "assistant";
        V* content = member(msg, "content");
        if (content && content->is_string()) {
            // One text block: either kind of turn carries the text as it is.
            json::object m(sp);
            m.reserve(2);
            m["role"] = assistant ? "assistant" : "user";
            m["content"] = hand_on(*content);
            out.push_back(std::move(m));
            continue;
        }
        // Used when content is missing or neither a string nor an array. assistant_turn then still
        // gives a message with empty content, while user_turn adds nothing.
        Array no_blocks;
        Array& blocks = content && content->is_array() ? content->get_array() : no_blocks;
        if (assistant) {
            out.push_back(assistant_turn(blocks));
        } else {
            user_turn(blocks, out);
        }
    }
    return out;
}

// The caller must have checked that input_schema is present: its pointer is used below without a
// test. to_openai does so before each call.
template <class V>
json::value convert_tool(V& tool) {
    const json::storage_ptr sp = storage_of(tool);
    json::object fn(sp);
    fn.reserve(3);
    fn["name"] = member_or_null(tool, "name");
    V* description = member(tool, "description");
    fn["description"] = description ? hand_on(*description) : json::value("", sp);
    fn["parameters"] = hand_on(*member(tool, "input_schema"));
    json::object t(sp);
    t.reserve(2);
    t["type"] = "function";
    t["function"] = std::move(fn);
    return t;
}

// Chat Completions' own effort map: 0 and a missing budget mean high.
std::string_view effort_for(const json::value& request) {
    auto budget = json::count(json::pointer(request, "/thinking/budget_tokens"));
    // The bounds meet without gaps: 3999 is low, 4000 to 15999 medium, 16000 and above high.
    if (budget && *budget >= 1 && *budget <= 3999) return "low";
    if (budget && *budget >= 4000 && *budget <= 15999) return "medium";
    return "high";
}

// V is const json::value for the request taken by const reference and json::value for the one
// taken by rvalue, so a single body serves both and the member and hand_on helpers see which one
// they have.
template <class V>
json::value to_openai(V& request, const UpstreamTarget& target) {
    const json::storage_ptr sp = storage_of(request);
    json::object out(sp);
    out.reserve(12);
    out["model"] = target.model;
    out["messages"] = convert_messages(request);

    const bool streaming = is_true(json::get(request, "stream"));
    out["stream"] = streaming;
    if (streaming) {
        // Asks for usage in the stream; push_in reads the token counts from it, and finish_in
        // reports them at the end.
        json::object options;
        options["include_usage"] = true;
        out["stream_options"] = std::move(options);
    }

    if (auto max = json::count(json::get(request, "max_tokens"))) {
        std::uint64_t n = *max;
        // The route's limit can lower the client's value but not raise it: 8192 against a limit of
        // 4096 sends 4096, and 1000 stays 1000. A request without max_tokens goes out without one.
        if (target.max_output && *target.max_output < n) n = *target.max_output;
        out["max_tokens"] = n;
    }
    for (std::string_view key : {"temperature", "top_p"}) {
        if (const json::value* v = json::get(request, key)) out[key] = *v;
    }
    if (V* stop = member(request, "stop_sequences"); stop && stop->is_array() && !stop->get_array().empty()) {
        out["stop"] = hand_on(*stop);
    }

    json::array tools(sp);
    if (V* given = member(request, "tools"); given && given->is_array()) {
        for (auto& tool : given->get_array()) {
            // Server-side tools carry no input schema and cannot be called here.
            if (json::get(tool, "input_schema")) tools.push_back(convert_tool(tool));
        }
    }
    // Checked after filtering: if no tool has an input schema, then tools, tool_choice and
    // parallel_tool_calls are all left out, since Chat Completions refuses a tool choice without
    // tools.
    if (!tools.empty()) {
        out["tools"] = std::move(tools);
        if (V* choice = member(request, "tool_choice")) {
            auto type = json::str(*choice, "type");
            if (type == "auto") {
                out["tool_choice"] = "auto";
            } else if (type == "none") {
                out["tool_choice"] = "none";
            } else if (type == "any") {
                out["tool_choice"] = "required";
            } else if (type == "tool") {
                json::object fn;
                fn["name"] = member_or_null(*choice, "name");
                json::object c;
                c["type"] = "function";
                c["function"] = std::move(fn);
                out["tool_choice"] = std::move(c);
            }
            if (is_true(json::get(*choice, "disable_parallel_tool_use"))) {
                out["parallel_tool_calls"] = false;
            }
        }
    }

    if (target.thinking) {
        auto type = json::str(json::pointer(request, "/thinking/type"));
        if (type == "enabled" || type == "adaptive") out["reasoning_effort"] = effort_for(request);
    }
    return out;
}

}  // namespace

json::value request_to_openai(const json::value& request, const UpstreamTarget& target) {
    return to_openai(request, target);
}

json::value request_to_openai(json::value&& request, const UpstreamTarget& target) {
    return to_openai(request, target);
}

// Edits are made on a copy, so the caller's request stays as it was.
json::value request_for_anthropic(const json::value& request, const UpstreamTarget& target) {
    return request_for_anthropic(json::value(request), target);
}

json::value request_for_anthropic(json::value&& request, const UpstreamTarget& target) {
    json::object* o = request.if_object();
    if (!o) return std::move(request);
    (*o)["model"] = target.model;
    if (target.max_output) {
        auto max = json::count(*o, "max_tokens");
        if (max && *target.max_output < *max) {
            (*o)["max_tokens"] = static_cast<std::int64_t>(*target.max_output);
        }
    }
    // With thinking off for the target, the request member and the thinking blocks of earlier
    // turns both have to go.
    if (!target.thinking) {
        json::swap_remove(*o, "thinking");
        if (auto* messages = o->if_contains("messages"); messages && messages->is_array()) {
            for (auto& msg : messages->get_array()) {
                auto* content = msg.is_object() ? msg.get_object().if_contains("content") : nullptr;
                if (!content || !content->is_array()) continue;
                auto& blocks = content->get_array();
                // remove_if moves the kept blocks to the front in their order; the erase after it
                // cuts off the leftover tail.
                auto end = std::remove_if(blocks.begin(), blocks.end(), [](const json::value& b) {
                    auto type = json::str(b, "type");
                    return type == "thinking" || type == "redacted_thinking";
                });
                blocks.erase(end, blocks.end());
            }
        }
    }
    return std::move(request);
}

}  // namespace korv::translate
