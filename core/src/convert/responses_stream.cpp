// Anthropic events into the Responses event stream and response object
// that Codex reads.

#include <algorithm>

#include "korv/convert/responses.hpp"
#include "korv/base/text.hpp"
#include "korv/convert/translate.hpp"
#include "responses_internal.hpp"

namespace korv::responses {

namespace {

using json::array;
using json::object;
using json::value;

// Times before 1970 count as 0: cast to unsigned, -1 second would turn into 18446744073709551615.
std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// A missing member and one that does not read as a count both give 0, which read_usage takes as
// "not reported".
std::uint64_t count_or_zero(const value& usage, std::string_view key) {
    return json::count(json::get(usage, key)).value_or(0);
}

// The same shape serves the empty part announced when a message opens and the full part repeated
// twice when it closes, so the three cannot drift apart.
object output_text_part(std::string_view text) {
    return object{{"type", "output_text"}, {"text", text}, {"annotations", array{}}};
}

object summary_text_part(std::string_view text) { return object{{"type", "summary_text"}, {"text", text}}; }

}  // namespace

// An empty clock falls back to the system clock. The time and id are settled here once, because
// every later snapshot of the response has to carry the same ones.
ToResponses::ToResponses(std::string model_name, ToolNames custom_tool_names, const Clock& clock)
    : model(std::move(model_name)), custom_tools(std::move(custom_tool_names)) {
    created_at = seconds_since_epoch(clock ? clock() : std::chrono::system_clock::now());
    id = short_id("resp");
}

// Builds the response object from the current state, so the result depends on when it is called:
// in start it shows what is known so far, in finish the completed items and last counts. An item
// that is still open is not in it, since close is what adds to output.
json::object ToResponses::response() const {
    array items;
    items.reserve(output.size());
    // Items are copied, not moved: this method is const, and output has to stay whole for later
    // snapshots.
    for (const object& item : output) items.push_back(item);
    // The total saturates like the input sum does. Reasoning tokens are reported as 0, as
    // read_usage collects no separate count for them. Details of an incomplete response follow
    // from status, so status has to be set before this is called.
    return object{
        {"id", id},
        {"object", "response"},
        {"created_at", created_at},
        {"status", status},
        {"model", model},
        {"output", std::move(items)},
        {"parallel_tool_calls", true},
        {"usage",
         object{
             {"input_tokens", input_tokens},
             {"input_tokens_details", object{{"cached_tokens", cached_tokens}}},
             {"output_tokens", output_tokens},
             {"output_tokens_details", object{{"reasoning_tokens", std::uint64_t{0}}}},
             {"total_tokens", detail::add_saturating(input_tokens, output_tokens)},
         }},
        {"error", nullptr},
        {"incomplete_details",
         status == "incomplete" ? value(object{{"reason", "max_output_tokens"}}) : value(nullptr)},
    };
}

// Every event goes out through here, which keeps the sequence numbers without gaps: one step per
// frame, in the order the frames are appended to out. Callers leave out the type and number, and
// the event name is written both on the frame and inside its data.
void ToResponses::emit(std::string& out, std::string_view name, json::object event) {
    event["type"] = name;
    event["sequence_number"] = seq;
    ++seq;
    translate::append_sse_frame(out, name, json::value(std::move(event)));
}

// Opens the stream once; later calls add nothing. Each path that may come first calls it, so a
// stream that begins with a block, an error or its end still opens with these two events.
void ToResponses::start(std::string& out) {
    if (started) return;
    started = true;
    const object snapshot = response();
    emit(out, "response.created", object{{"response", snapshot}});
    emit(out, "response.in_progress", object{{"response", snapshot}});
}

// The Responses input count includes cached tokens, while Anthropic reports them apart, so the
// three are added: 10 fresh, 90 read from the cache and 0 written to it give 100 input tokens, 90
// of them cached.
void ToResponses::read_usage(const json::value& usage) {
    const std::uint64_t cache_read = count_or_zero(usage, "cache_read_input_tokens");
    const std::uint64_t sum = detail::add_saturating(
        detail::add_saturating(count_or_zero(usage, "input_tokens"), cache_read),
        count_or_zero(usage, "cache_creation_input_tokens"));
    // Usage can arrive in pieces. A later report with just output_tokens has a sum of 0 and leaves
    // the earlier input and cached counts standing; likewise a zero output count does not erase a
    // known one.
    if (sum != 0) {
        input_tokens = sum;
        cached_tokens = cache_read;
    }
    if (const std::uint64_t out = count_or_zero(usage, "output_tokens"); out != 0) output_tokens = out;
}

// Appends to the open item and streams the same bytes, so the buffer equals all deltas sent so
// far. The caller makes sure that the open item is a message; the kind is not checked here.
void ToResponses::text_delta(std::string& out, std::string_view text) {
    if (text.empty() || !open) return;
    open->buffer.append(text);
    kept += text.size();
    emit(out, "response.output_text.delta",
         object{{"item_id", open->id},
                {"output_index", open->output_index},
                {"content_index", std::uint64_t{0}},
                {"delta", text}});
}

// Announces the item for a new block and makes it the open one. The caller has closed the previous
// item first. A null block, or one of an unknown type, becomes an item of kind other, which sends
// no events.
void ToResponses::open_item(std::string& out, const json::value* block) {
    // The place the item will take in output when it closes. This holds because one item is open
    // at a time; blocks of kind other are not added to output, so they use up no index.
    const std::uint64_t n = output.size();
    const std::string_view type = block ? json::str(*block, "type").value_or("") : "";
    Open item;
    item.output_index = n;

    if (type == "text") {
        item.kind = ItemKind::message;
        item.id = short_id("msg");
        emit(out, "response.output_item.added",
             object{{"output_index", n},
                    {"item", object{{"id", item.id},
                                    {"type", "message"},
                                    {"status", "in_progress"},
                                    {"role", "assistant"},
                                    {"content", array{}}}}});
        emit(out, "response.content_part.added",
             object{{"item_id", item.id},
                    {"output_index", n},
                    {"content_index", std::uint64_t{0}},
                    {"part", output_text_part("")}});
        kept += item.id.size();
        // The item must be open before the block's initial text is passed on, since text_delta
        // writes to the open item. Its id is read above for the same reason: the move empties
        // item.
        open = std::move(item);
        if (const auto initial = json::str(*block, "text"); initial && !initial->empty()) {
            text_delta(out, *initial);
        }
    } else if (type == "thinking") {
        item.kind = ItemKind::reasoning;
        item.id = short_id("rs");
        emit(out, "response.output_item.added",
             object{{"output_index", n},
                    {"item", object{{"id", item.id}, {"type", "reasoning"}, {"summary", array{}}}}});
        emit(out, "response.reasoning_summary_part.added",
             object{{"item_id", item.id},
                    {"output_index", n},
                    {"summary_index", std::uint64_t{0}},
                    {"part", summary_text_part("")}});
        kept += item.id.size();
        open = std::move(item);
    } else if (type == "tool_use") {
        item.name = json::str(*block, "name").value_or("");
        const auto block_id = json::str(*block, "id");
        // call_id is what the client's tool result refers back to, so the provider's id is kept
        // when there is one. The item's own id is a separate, generated one.
        item.call_id = block_id ? std::string(*block_id) : short_id("call");
        const object* input = json::get_object(*block, "input");
        // A streamed tool block usually starts with an empty input object, followed by the
        // arguments in fragments. Keeping that object would give {}{"a":1}, which is not valid
        // JSON, so just an input with members is taken over.
        if (input && !input->empty()) item.buffer = json::compact(*input);

        // The request's custom tools take free text instead of JSON arguments, and the name is
        // what tells them apart here.
        if (custom_tools.contains(item.name)) {
            item.kind = ItemKind::custom_tool_call;
            item.id = short_id("ctc");
            emit(out, "response.output_item.added",
                 object{{"output_index", n},
                        {"item", object{{"id", item.id},
                                        {"type", "custom_tool_call"},
                                        {"status", "in_progress"},
                                        {"call_id", item.call_id},
                                        {"name", item.name},
                                        {"input", ""}}}});
        } else {
            item.kind = ItemKind::function_call;
            item.id = short_id("fc");
            emit(out, "response.output_item.added",
                 object{{"output_index", n},
                        {"item", object{{"id", item.id},
                                        {"type", "function_call"},
                                        {"status", "in_progress"},
                                        {"call_id", item.call_id},
                                        {"name", item.name},
                                        {"arguments", ""}}}});
            // The item was announced with empty arguments, so arguments already known are sent as
            // a first delta, for clients that add up the deltas.
            if (!item.buffer.empty()) {
                emit(out, "response.function_call_arguments.delta",
                     object{{"item_id", item.id}, {"output_index", n}, {"delta", item.buffer}});
            }
        }
        kept += item.id.size() + item.call_id.size() + item.name.size() + item.buffer.size();
        open = std::move(item);
    } else {
        // Kept open although it is silent, so that its deltas find a matching state: thinking and
        // JSON fragments are dropped, and its stop closes it quietly.
        item.kind = ItemKind::other;
        open = std::move(item);
    }
}

// The order matters: the response is opened first, then the previous item is finished and given
// its place in output, and then the new item reads its index from output's size. A block whose
// stop event was missing is thereby closed here.
void ToResponses::content_block_start(std::string& out, const json::value* block) {
    start(out);
    close(out);
    open_item(out, block);
}

// Sends the closing events for the open item and moves it into output. With nothing open it does
// nothing, so a stop event followed by the next block's start, or by finish, closes an item once.
void ToResponses::close(std::string& out) {
    if (!open) return;
    Open item = std::move(*open);
    open.reset();

    object done;
    switch (item.kind) {
    case ItemKind::message:
        emit(out, "response.output_text.done",
             object{{"item_id", item.id},
                    {"output_index", item.output_index},
                    {"content_index", std::uint64_t{0}},
                    {"text", item.buffer}});
        emit(out, "response.content_part.done",
             object{{"item_id", item.id},
                    {"output_index", item.output_index},
                    {"content_index", std::uint64_t{0}},
                    {"part", output_text_part(item.buffer)}});
        done = object{{"id", item.id},
                      {"type", "message"},
                      {"status", "completed"},
                      {"role", "assistant"},
                      {"content", array{output_text_part(item.buffer)}}};
        break;
    case ItemKind::reasoning:
        emit(out, "response.reasoning_summary_text.done",
             object{{"item_id", item.id},
                    {"output_index", item.output_index},
                    {"summary_index", std::uint64_t{0}},
                    {"text", item.buffer}});
        emit(out, "response.reasoning_summary_part.done",
             object{{"item_id", item.id},
                    {"output_index", item.output_index},
                    {"summary_index", std::uint64_t{0}},
                    {"part", summary_text_part(item.buffer)}});
        // A thinking block without text ends with an empty summary list rather than a part holding
        // an empty string.
        done = object{{"id", item.id},
                      {"type", "reasoning"},
                      {"summary", item.buffer.empty() ? array{} : array{summary_text_part(item.buffer)}}};
        break;
    case ItemKind::function_call: {
        // A call without arguments still has to give the client a JSON object to parse, so a blank
        // buffer becomes {}. The done event and the finished item carry this same string.
        const std::string arguments = text::is_blank(item.buffer) ? std::string("{}") : item.buffer;
        emit(out, "response.function_call_arguments.done",
             object{{"item_id", item.id}, {"output_index", item.output_index}, {"arguments", arguments}});
        done = object{{"id", item.id},
                      {"type", "function_call"},
                      {"status", "completed"},
                      {"call_id", item.call_id},
                      {"name", item.name},
                      {"arguments", arguments}};
        break;
    }
    case ItemKind::custom_tool_call: {
        std::string input;
        // The model wraps a custom tool's text in a JSON object: {"input":"ls"} gives ls. Without
        // a string under that key the whole value is passed on, so {"cmd":"ls"} stays
        // {"cmd":"ls"}; text that does not parse, such as a call cut off midway, is passed on as
        // it came.
        if (auto parsed = json::parse(item.buffer); !parsed.ok()) {
            input = item.buffer;
        } else if (const auto s = json::str(*parsed, "input")) {
            input = *s;
        } else {
            input = json::compact(*parsed);
        }
        done = object{{"id", item.id},
                      {"type", "custom_tool_call"},
                      {"status", "completed"},
                      {"call_id", item.call_id},
                      {"name", item.name},
                      {"input", input}};
        break;
    }
    case ItemKind::other:
        // Leaves before the done event and the addition to output, as this block was not announced
        // either.
        return;
    }
    emit(out, "response.output_item.done", object{{"output_index", item.output_index}, {"item", done}});
    // Moved last, because the event above still needs a copy of the item.
    output.push_back(std::move(done));
}

// Turns one event into zero or more frames. Events without a type or of a type not handled here,
// such as ping, give an empty string.
std::string ToResponses::push(const json::value& event) {
    std::string out;
    const auto type = json::str(event, "type");
    if (!type) return out;

    if (*type == "message_start") {
        // Usage is read before the stream opens, so the snapshot in the first two events already
        // has the input count.
        if (const value* usage = json::pointer(event, "/message/usage")) read_usage(*usage);
        start(out);
    } else if (*type == "content_block_start") {
        content_block_start(out, json::get(event, "content_block"));
    } else if (*type == "content_block_delta") {
        const value* delta = json::get(event, "delta");
        const auto delta_type = delta ? json::str(*delta, "type") : std::nullopt;
        if (!delta_type) return out;
        if (*delta_type == "text_delta") {
            const std::string_view text = json::str(*delta, "text").value_or("");
            // Text may arrive with no message open, for example without a block start or while a
            // tool call is open. An empty text block is then opened for it, which also closes the
            // other item; it is empty because text_delta below sends the text itself.
            if (!open || open->kind != ItemKind::message) {
                const value empty_text = object{{"type", "text"}, {"text", ""}};
                content_block_start(out, &empty_text);
            }
            text_delta(out, text);
        } else if (*delta_type == "thinking_delta") {
            // Unlike text, thinking that comes outside a reasoning item is dropped, and so are
            // signature deltas, which match no branch.
            if (open && open->kind == ItemKind::reasoning) {
                const std::string_view text = json::str(*delta, "thinking").value_or("");
                open->buffer.append(text);
                kept += text.size();
                emit(out, "response.reasoning_summary_text.delta",
                     object{{"item_id", open->id},
                            {"output_index", open->output_index},
                            {"summary_index", std::uint64_t{0}},
                            {"delta", text}});
            }
        } else if (*delta_type == "input_json_delta") {
            if (open && (open->kind == ItemKind::function_call || open->kind == ItemKind::custom_tool_call)) {
                const std::string_view text = json::str(*delta, "partial_json").value_or("");
                open->buffer.append(text);
                kept += text.size();
                // Fragments for a custom tool are just collected: they are pieces of the JSON
                // wrapper, and the text inside can be taken out once the wrapper is complete, in
                // close.
                if (open->kind == ItemKind::function_call) {
                    emit(out, "response.function_call_arguments.delta",
                         object{{"item_id", open->id}, {"output_index", open->output_index}, {"delta", text}});
                }
            }
        }
    } else if (*type == "content_block_stop") {
        close(out);
    } else if (*type == "message_delta") {
        // Held until finish, which picks the final status from it. A report without a reason
        // leaves the earlier one in place.
        if (const auto reason = json::str(json::pointer(event, "/delta/stop_reason"))) {
            stop_reason = std::string(*reason);
        }
        if (const value* usage = json::get(event, "usage")) read_usage(*usage);
    } else if (*type == "message_stop") {
        out = finish();
    } else if (*type == "error") {
        out = failed(json::str(json::pointer(event, "/error/message")).value_or("The provider sent an error."));
    }
    return out;
}

// Ends the stream with an error. It shares the finished flag with finish, so whichever comes first
// sends the final event and the other returns an empty string. An item still open is not closed,
// and the response lists the completed items alone.
std::string ToResponses::failed(std::string_view message) {
    std::string out;
    if (finished) return out;
    // Opened before the status changes, so that a stream failing at its very start does not show a
    // failed response in its created event.
    start(out);
    finished = true;
    status = "failed";
    object body = response();
    body["error"] = object{{"code", "server_error"}, {"message", message}};
    emit(out, "response.failed", object{{"response", std::move(body)}});
    return out;
}

// Ends the stream normally. The message_stop event leads here too, and a further call then returns
// an empty string.
std::string ToResponses::finish() {
    std::string out;
    if (finished) return out;
    start(out);
    // The last item has to be in output before response() is built below.
    close(out);
    finished = true;
    // Just max_tokens makes a response incomplete. Reasons such as end_turn or tool_use, and no
    // reason at all, count as completed.
    status = stop_reason == std::optional<std::string>("max_tokens") ? "incomplete" : "completed";
    const char* name = status == "incomplete" ? "response.incomplete" : "response.completed";
    emit(out, name, object{{"response", response()}});
    return out;
}

}  // namespace korv::responses
