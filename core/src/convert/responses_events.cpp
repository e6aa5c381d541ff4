// A provider's Responses stream into Anthropic events, and the bridge
// between Anthropic event lists and whole Anthropic messages.

#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"

namespace korv::responses {

namespace {

using json::array;
using json::object;
using json::value;

constexpr std::string_view provider_error = "The provider sent an error.";
constexpr std::string_view provider_failed = "The provider couldn't finish the reply.";

object block_start(std::uint64_t index, object head) {
    return object{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(head)}};
}

object block_delta(std::uint64_t index, object delta) {
    return object{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}

object block_stop(std::uint64_t index) {
    return object{{"type", "content_block_stop"}, {"index", index}};
}

object message_stop() { return object{{"type", "message_stop"}}; }

// stop_reason is null and output_tokens zero because neither is known when a message opens; the
// closing message_delta brings both.
object message_head(value id, value model, value input_tokens) {
    return object{
        {"id", std::move(id)},
        {"type", "message"},
        {"role", "assistant"},
        {"model", std::move(model)},
        {"content", array{}},
        {"stop_reason", nullptr},
        {"stop_sequence", nullptr},
        {"usage", object{{"input_tokens", std::move(input_tokens)}, {"output_tokens", std::uint64_t{0}}}},
    };
}

object text_head() { return object{{"type", "text"}, {"text", ""}}; }

object thinking_head() { return object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}; }

object tool_use_head(value id, value name) {
    return object{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", object{}}};
}

object text_delta(std::string_view text) { return object{{"type", "text_delta"}, {"text", text}}; }

object thinking_delta(std::string_view text) {
    return object{{"type", "thinking_delta"}, {"thinking", text}};
}

object input_json_delta(std::string_view text) {
    return object{{"type", "input_json_delta"}, {"partial_json", text}};
}

// A non-empty string member, or nothing.
std::optional<std::string_view> nonempty_str(const value* v, std::string_view key) {
    // v may be null. An empty string counts as missing, so push makes up an id for an empty
    // call_id too.
    const auto s = v ? json::str(*v, key) : std::nullopt;
    if (!s || s->empty()) return std::nullopt;
    return s;
}

}  // namespace

// ---- Responses stream -> Anthropic events ------------------------------------

void FromResponses::start(Events& out) {
    // Several event types call this, so the stream need not open with response.created; only the
    // first call emits. message_start carries the input count known by then, and finish repeats
    // the count in case it came later.
    if (started) return;
    started = true;
    out.push_back(object{{"type", "message_start"},
                         {"message", message_head(value(translate::new_message_id()), value(model), input_tokens)}});
}

void FromResponses::open_block(Events& out, BlockKind kind, json::object head) {
    // Only one block is open at a time: close ends the previous one and advances index, so this
    // block starts on a fresh number. Text followed by reasoning gives index 0, then index 1.
    close(out);
    out.push_back(block_start(index, std::move(head)));
    open = kind;
    // Tracked per block, or arguments streamed for one tool call would keep the next from using
    // its whole arguments.
    args_streamed = false;
}

void FromResponses::close(Events& out) {
    if (open == BlockKind::none) return;
    // An Anthropic stream sends a thinking block's signature as the last delta before its stop; an
    // empty one stands here.
    if (open == BlockKind::thinking) {
        out.push_back(block_delta(index, object{{"type", "signature_delta"}, {"signature", ""}}));
    }
    out.push_back(block_stop(index));
    ++index;
    open = BlockKind::none;
}

Events FromResponses::finish() {
    Events out;
    // push runs this on a terminal event, so a further call at the end of the stream must add
    // nothing. start still runs, so a stream that brought no content gives a complete, empty
    // message.
    if (finished) return out;
    finished = true;
    start(out);
    close(out);
    // A tool call outranks a cut-off: a reply that made one and was then incomplete still reports
    // tool_use, which tells the client to run the tool.
    const char* stop_reason = saw_tool_use ? "tool_use" : incomplete ? "max_tokens" : "end_turn";
    out.push_back(object{
        {"type", "message_delta"},
        {"delta", object{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
        {"usage", object{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
    });
    out.push_back(message_stop());
    return out;
}

Result<Events> FromResponses::push(const json::value& event) {
    Events out;
    const auto type_member = json::str(event, "type");
    if (!type_member) return out;
    const std::string_view type = *type_member;

    auto read_usage = [&] {
        const value* response = json::get(event, "response");
        if (response == nullptr) return;
        // Each count is replaced only when present, so an event without usage keeps the earlier
        // numbers.
        if (const auto n = json::count(json::pointer(*response, "/usage/input_tokens"))) input_tokens = *n;
        if (const auto n = json::count(json::pointer(*response, "/usage/output_tokens"))) output_tokens = *n;
    };
    const value* item = json::get(event, "item");
    const std::string_view item_type = item ? json::str(*item, "type").value_or("") : "";
    const std::string_view delta = json::str(event, "delta").value_or("");

    // Both kinds of failure return before out has received anything. Here a message that is
    // present but not a string gives the fixed text, and /error/message isn't tried.
    if (type == "error") {
        if (const value* message = json::get(event, "message")) {
            return fail(std::string(json::str(message).value_or(provider_error)));
        }
        return fail(std::string(json::str(json::pointer(event, "/error/message")).value_or(provider_error)));
    }
    if (type == "response.failed") {
        return fail(
            std::string(json::str(json::pointer(event, "/response/error/message")).value_or(provider_failed)));
    }
    if (type == "response.created" || type == "response.in_progress") {
        // Usage comes first, so that message_start can carry the input count.
        read_usage();
        start(out);
    } else if (type == "response.output_item.added") {
        start(out);
        // Message and reasoning items open nothing yet; their block waits for the first non-empty
        // delta, which avoids empty blocks. A tool call opens now, because its id and name arrive
        // here and its block must exist even without argument deltas.
        if (item_type == "function_call" || item_type == "custom_tool_call") {
            const auto call_id = nonempty_str(item, "call_id");
            std::string id = call_id ? std::string(*call_id) : short_id("toolu");
            open_block(out, BlockKind::tool_use,
                       tool_use_head(value(id), value(json::str(*item, "name").value_or(""))));
            saw_tool_use = true;
        }
    } else if (type == "response.output_text.delta") {
        start(out);
        if (!delta.empty()) {
            // Opens a block only on a change of kind, so a run of text deltas shares one block,
            // and text after a thinking or tool block closes that block first.
            if (open != BlockKind::text) open_block(out, BlockKind::text, text_head());
            out.push_back(block_delta(index, text_delta(delta)));
        }
    } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
        start(out);
        if (!delta.empty()) {
            if (open != BlockKind::thinking) open_block(out, BlockKind::thinking, thinking_head());
            out.push_back(block_delta(index, thinking_delta(delta)));
        }
    } else if (type == "response.reasoning_summary_part.added") {
        // Summary parts share one thinking block: part 0 starts it and later parts are set off by
        // a blank line. With no such block open there is nothing to separate.
        const auto part = json::count(json::get(event, "summary_index"));
        if (open == BlockKind::thinking && part && *part > 0) {
            out.push_back(block_delta(index, thinking_delta("\n\n")));
        }
    } else if (type == "response.function_call_arguments.delta") {
        if (open == BlockKind::tool_use && !delta.empty()) {
            out.push_back(block_delta(index, input_json_delta(delta)));
            args_streamed = true;
        }
    } else if (type == "response.output_item.done") {
        if (item_type == "message") {
            // Closes only a block of the item's own kind: the next item may already have closed
            // this one and opened another.
            if (open == BlockKind::text) close(out);
        } else if (item_type == "reasoning") {
            if (open == BlockKind::thinking) close(out);
        } else if (item_type == "function_call") {
            if (open == BlockKind::tool_use) {
                // Without deltas the finished item's arguments go out whole, or {} if it has none;
                // after deltas they would arrive twice.
                if (!args_streamed) {
                    const auto arguments = json::str(*item, "arguments");
                    out.push_back(block_delta(index, input_json_delta(arguments.value_or("{}"))));
                }
                close(out);
            }
        } else if (item_type == "custom_tool_call") {
            if (open == BlockKind::tool_use) {
                // A custom tool takes raw text, not JSON, so the text is wrapped under input in
                // one piece: ls becomes {"input":"ls"}. Its raw deltas are ignored, since joined
                // together they wouldn't form that object.
                const std::string input =
                    json::compact(object{{"input", json::str(*item, "input").value_or("")}});
                out.push_back(block_delta(index, input_json_delta(input)));
                close(out);
            }
        }
    } else if (type == "response.completed" || type == "response.done" || type == "response.incomplete") {
        // Both the counts and incomplete must be set before finish, which builds message_delta
        // from them.
        read_usage();
        incomplete = type == "response.incomplete";
        Events closing = finish();
        for (auto& e : closing) out.push_back(std::move(e));
    }
    // "response.custom_tool_call_input.delta" and unknown types: nothing.
    return out;
}

// ---- Event lists <-> whole messages --------------------------------------------

json::value collect_message(std::span<const json::value> events, std::string_view model) {
    // end_turn stands when the events never bring a stop reason, just as the counts below stay
    // zero without usage.
    object message{
        {"id", translate::new_message_id()},
        {"type", "message"},
        {"role", "assistant"},
        {"model", model},
        {"content", array{}},
        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr},
    };
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    array blocks;
    // Runs parallel to blocks, one string per block, so back() of both means the same block. Event
    // indexes aren't read: deltas go to the latest block, which needs blocks that come one after
    // another, as FromResponses emits them.
    std::vector<std::string> arguments;

    // A text or thinking delta appended to the block's own member; a block
    // that is not an object (no producer here makes one) takes no text.
    auto append = [](value& block, std::string_view key, std::string_view more) {
        object* o = block.if_object();
        if (o == nullptr) return;
        // Appended in place: copying the text so far on every delta would
        // make a long reply quadratic.
        value& member = (*o)[key];
        // operator[] adds a null when the member is missing; anything that isn't a string is
        // replaced by the first text.
        if (json::string* s = member.if_string()) {
            s->append(more);
        } else {
            member = more;
        }
    };

    for (const value& event : events) {
        const auto type = json::str(event, "type");
        if (!type) continue;
        if (*type == "content_block_start") {
            const value* head = json::get(event, "content_block");
            blocks.push_back(head ? *head : value(text_head()));
            arguments.emplace_back();
        } else if (*type == "content_block_delta") {
            if (blocks.empty()) continue;
            const value* delta = json::get(event, "delta");
            const auto delta_type = delta ? json::str(*delta, "type") : std::nullopt;
            if (!delta_type) continue;
            if (*delta_type == "text_delta") {
                append(blocks.back(), "text", json::str(*delta, "text").value_or(""));
            } else if (*delta_type == "thinking_delta") {
                append(blocks.back(), "thinking", json::str(*delta, "thinking").value_or(""));
            } else if (*delta_type == "input_json_delta") {
                // Fragments are only gathered, since one alone need not be valid JSON; parsing
                // waits for the stop event.
                arguments.back().append(json::str(*delta, "partial_json").value_or(""));
            }
        } else if (*type == "content_block_stop") {
            if (blocks.empty()) continue;
            object* block = blocks.back().if_object();
            // With no fragments the input given in the head stays. Arguments that aren't a JSON
            // object still give one, through parse_args: ls becomes {"input":"ls"}.
            if (block && json::str(*block, "type") == std::optional<std::string_view>("tool_use") &&
                !arguments.back().empty()) {
                (*block)["input"] = parse_args(arguments.back());
            }
        } else if (*type == "message_start") {
            if (const auto n = json::count(json::pointer(event, "/message/usage/input_tokens"))) input = *n;
        } else if (*type == "message_delta") {
            if (const value* reason = json::pointer(event, "/delta/stop_reason")) message["stop_reason"] = *reason;
            if (const auto n = json::count(json::pointer(event, "/usage/output_tokens"))) output = *n;
            // A zero here doesn't replace the count from message_start: 120 then 0 stays 120,
            // while 120 then 150 gives 150.
            if (const auto n = json::count(json::pointer(event, "/usage/input_tokens")); n && *n > 0) input = *n;
        }
    }
    message["content"] = std::move(blocks);
    message["usage"] = object{{"input_tokens", input}, {"output_tokens", output}};
    return message;
}

// The reverse of collect_message: each known block becomes a start with an empty head, one delta
// with the whole content, and a stop. Missing members get defaults, such as a new id or a zero
// count.
Events message_to_events(const json::value& message) {
    Events out;
    const value* id = json::get(message, "id");
    const value* model = json::get(message, "model");
    const value* input = json::pointer(message, "/usage/input_tokens");
    out.push_back(object{
        {"type", "message_start"},
        {"message", message_head(id ? *id : value(translate::new_message_id()), model ? *model : value(""),
                                 input ? *input : value(std::uint64_t{0}))},
    });

    if (const array* content = json::get_array(message, "content")) {
        for (std::size_t i = 0; i < content->size(); ++i) {
            const value& element = (*content)[i];
            const auto type = json::str(element, "type");
            if (!type) continue;
            auto member = [&](std::string_view key, value fallback) {
                const value* v = json::get(element, key);
                return v ? *v : fallback;
            };
            object head;
            object delta;
            if (*type == "text") {
                head = text_head();
                delta = object{{"type", "text_delta"}, {"text", member("text", "")}};
            } else if (*type == "thinking") {
                head = thinking_head();
                delta = object{{"type", "thinking_delta"}, {"thinking", member("thinking", "")}};
            } else if (*type == "tool_use") {
                head = tool_use_head(member("id", nullptr), member("name", nullptr));
                const value* input_value = json::get(element, "input");
                // The head has an empty input, so the whole input goes out as JSON text in a
                // single delta, {} when there is none.
                delta = input_json_delta(input_value ? json::compact(*input_value) : std::string("{}"));
            } else {
                continue;
            }
            // The position in content, not a count of emitted blocks: text, an unknown type and a
            // tool_use give indexes 0 and 2.
            const std::uint64_t index = i;
            out.push_back(block_start(index, std::move(head)));
            out.push_back(block_delta(index, std::move(delta)));
            out.push_back(block_stop(index));
        }
    }

    const value* stop_reason = json::get(message, "stop_reason");
    const value* output = json::pointer(message, "/usage/output_tokens");
    out.push_back(object{
        {"type", "message_delta"},
        {"delta", object{{"stop_reason", stop_reason ? *stop_reason : value("end_turn")},
                         {"stop_sequence", nullptr}}},
        {"usage", object{{"output_tokens", output ? *output : value(std::uint64_t{0})}}},
    });
    out.push_back(message_stop());
    return out;
}

}  // namespace korv::responses
