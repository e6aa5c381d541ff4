// Anthropic requests made ready for a provider: passed on to an
// Anthropic-format provider with the route's model and limits, or rebuilt
// as a Chat Completions request.

#include <algorithm>
#include <vector>

#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"

namespace korv::translate {

namespace {

// A member copied as it is, or null when missing.
json::value copy_or_null(const json::value& v, std::string_view key) {
    const json::value* m = json::get(v, key);
    return m ? *m : json::value(nullptr);
}

bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

// One content part of a user turn: text, or an image URL.
struct Part {
    std::string_view text;
    std::string url;
    bool image = false;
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
            url.reserve(5 + media.size() + 8 + data->size());
            url.append("data:").append(media).append(";base64,").append(*data);
            return url;
        }
    }
    return std::nullopt;
}

// Text of a tool result's content array: images become a marker (the image
// itself is not forwarded), non-empty texts stay, the rest gives nothing.
std::string tool_result_text(const json::array& content) {
    std::string out;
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
    return out;
}

json::value tool_message(const json::value& block) {
    const json::value* content = json::get(block, "content");
    std::string text;
    if (content && content->is_array()) {
        text = tool_result_text(content->get_array());
    } else if (content) {
        text = text_of(*content);
    }
    if (is_true(json::get(block, "is_error"))) text.insert(0, "Error: ");
    json::object m;
    m["role"] = "tool";
    m["tool_call_id"] = copy_or_null(block, "tool_use_id");
    m["content"] = std::move(text);
    return m;
}

void user_turn(const json::array& blocks, json::array& messages) {
    std::vector<Part> parts;
    bool all_text = true;
    for (const auto& block : blocks) {
        auto type = json::str(block, "type");
        if (!type) continue;
        if (*type == "text") {
            parts.push_back({json::str(block, "text").value_or(""), {}, false});
        } else if (*type == "image") {
            if (auto url = image_url(block)) {
                parts.push_back({{}, std::move(*url), true});
                all_text = false;
            }
        } else if (*type == "document") {
            // Only plain-text documents can be forwarded as text.
            if (json::str(json::pointer(block, "/source/type")) == "text") {
                if (auto data = json::str(json::pointer(block, "/source/data"))) {
                    parts.push_back({*data, {}, false});
                }
            }
        } else if (*type == "tool_result") {
            messages.push_back(tool_message(block));
        }
    }
    if (parts.empty()) return;
    json::object m;
    m["role"] = "user";
    if (all_text) {
        std::size_t size = parts.size();
        for (const auto& p : parts) size += p.text.size();
        std::string joined;
        joined.reserve(size);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined.append(parts[i].text);
        }
        m["content"] = std::move(joined);
    } else {
        json::array content;
        content.reserve(parts.size());
        for (auto& p : parts) {
            json::object part;
            if (p.image) {
                part["type"] = "image_url";
                json::object url;
                url["url"] = std::move(p.url);
                part["image_url"] = std::move(url);
            } else {
                part["type"] = "text";
                part["text"] = p.text;
            }
            content.push_back(std::move(part));
        }
        m["content"] = std::move(content);
    }
    messages.push_back(std::move(m));
}

json::value tool_call(const json::value& block) {
    json::object fn;
    fn["name"] = copy_or_null(block, "name");
    const json::value* input = json::get(block, "input");
    fn["arguments"] = input ? json::compact(*input) : std::string("{}");
    json::object call;
    call["id"] = copy_or_null(block, "id");
    call["type"] = "function";
    call["function"] = std::move(fn);
    return call;
}

json::value assistant_turn(const json::array& blocks) {
    std::string text;
    json::array calls;
    for (const auto& block : blocks) {
        auto type = json::str(block, "type");
        if (type == "text") {
            // Assistant texts join with nothing in between.
            if (auto t = json::str(block, "text")) text.append(*t);
        } else if (type == "tool_use") {
            calls.push_back(tool_call(block));
        }
    }
    json::object m;
    m["role"] = "assistant";
    if (!text.empty()) {
        m["content"] = std::move(text);
    } else if (!calls.empty()) {
        m["content"] = nullptr;
    } else {
        m["content"] = "";
    }
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    return m;
}

json::array convert_messages(const json::value& request) {
    json::array out;
    const json::value* sys = json::get(request, "system");
    std::string system = sys ? text_of(*sys) : std::string();
    if (!text::is_blank(system)) {
        json::object m;
        m["role"] = "system";
        m["content"] = std::move(system);
        out.push_back(std::move(m));
    }
    const json::array* messages = json::get_array(request, "messages");
    if (!messages) return out;
    out.reserve(out.size() + messages->size());
    static const json::array no_blocks;
    for (const auto& msg : *messages) {
        bool assistant = json::str(msg, "role") == "assistant";
        const json::value* content = json::get(msg, "content");
        if (content && content->is_string()) {
            // One text block: either kind of turn carries the text as it is.
            json::object m;
            m["role"] = assistant ? "assistant" : "user";
            m["content"] = content->get_string();
            out.push_back(std::move(m));
            continue;
        }
        const json::array* blocks = content && content->is_array() ? &content->get_array() : &no_blocks;
        if (assistant) {
            out.push_back(assistant_turn(*blocks));
        } else {
            user_turn(*blocks, out);
        }
    }
    return out;
}

json::value convert_tool(const json::value& tool) {
    json::object fn;
    fn["name"] = copy_or_null(tool, "name");
    const json::value* description = json::get(tool, "description");
    fn["description"] = description ? *description : json::value("");
    fn["parameters"] = *json::get(tool, "input_schema");
    json::object t;
    t["type"] = "function";
    t["function"] = std::move(fn);
    return t;
}

// Chat Completions' own effort map: 0 and a missing budget mean high.
std::string_view effort_for(const json::value& request) {
    auto budget = json::count(json::pointer(request, "/thinking/budget_tokens"));
    if (budget && *budget >= 1 && *budget <= 3999) return "low";
    if (budget && *budget >= 4000 && *budget <= 15999) return "medium";
    return "high";
}

}  // namespace

json::value request_to_openai(const json::value& request, const UpstreamTarget& target) {
    json::object out;
    out["model"] = target.model;
    out["messages"] = convert_messages(request);

    const bool streaming = is_true(json::get(request, "stream"));
    out["stream"] = streaming;
    if (streaming) {
        json::object options;
        options["include_usage"] = true;
        out["stream_options"] = std::move(options);
    }

    if (auto max = json::count(json::get(request, "max_tokens"))) {
        std::uint64_t n = *max;
        if (target.max_output && *target.max_output < n) n = *target.max_output;
        out["max_tokens"] = n;
    }
    for (std::string_view key : {"temperature", "top_p"}) {
        if (const json::value* v = json::get(request, key)) out[key] = *v;
    }
    if (const json::array* stop = json::get_array(request, "stop_sequences"); stop && !stop->empty()) {
        out["stop"] = *stop;
    }

    json::array tools;
    if (const json::array* given = json::get_array(request, "tools")) {
        for (const auto& tool : *given) {
            // Server-side tools carry no input schema and cannot be called here.
            if (json::get(tool, "input_schema")) tools.push_back(convert_tool(tool));
        }
    }
    if (!tools.empty()) {
        out["tools"] = std::move(tools);
        if (const json::value* choice = json::get(request, "tool_choice")) {
            auto type = json::str(*choice, "type");
            if (type == "auto") {
                out["tool_choice"] = "auto";
            } else if (type == "none") {
                out["tool_choice"] = "none";
            } else if (type == "any") {
                out["tool_choice"] = "required";
            } else if (type == "tool") {
                json::object fn;
                fn["name"] = copy_or_null(*choice, "name");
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
    if (!target.thinking) {
        json::swap_remove(*o, "thinking");
        if (auto* messages = o->if_contains("messages"); messages && messages->is_array()) {
            for (auto& msg : messages->get_array()) {
                auto* content = msg.is_object() ? msg.get_object().if_contains("content") : nullptr;
                if (!content || !content->is_array()) continue;
                auto& blocks = content->get_array();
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
