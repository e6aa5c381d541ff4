// Feeds arbitrary bytes to every protocol converter (and checks the one-pass
// compact writer against the tree path). The bytes are read as
// one JSON document when they parse (an array also serves as a list of
// events), otherwise line by line, each line that parses being one event.
// Any crash, sanitizer report or escaping exception is a finding; a few
// cheap invariants of the outputs are checked as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/base/json_rewrite.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv/gateway/dispatch.hpp"

namespace {

namespace json = korv::json;
namespace rs = korv::responses;
namespace tr = korv::translate;

// Converters add a few levels of nesting around client values.
const json::ParseOptions reread{.max_depth = 1024, .reject_duplicates = false};

void check(bool ok) {
    if (!ok) std::abort();
}

// Every frame is "event: <name>\ndata: <one JSON line>\n\n".
std::vector<json::value> reread_frames(std::string_view text) {
    std::vector<json::value> events;
    tr::SseLines lines;
    for (const std::string& payload : lines.feed(text)) {
        auto v = json::parse(payload, reread);
        check(v.ok());
        events.push_back(std::move(*v));
    }
    check(lines.buffer.empty());
    return events;
}

// The Codex side: frames with sequence numbers 0, 1, ... and names equal to
// their "type", and a response object that is always an object.
void to_codex(const std::vector<json::value>& anthropic, bool fail_midway, const rs::ToolNames& custom) {
    rs::ToResponses to("model", custom, [] { return std::chrono::system_clock::time_point(); });
    std::string out;
    std::size_t half = anthropic.size() / 2;
    for (std::size_t i = 0; i < anthropic.size(); ++i) {
        if (fail_midway && i == half) out += to.failed("The provider stopped.");
        out += to.push(anthropic[i]);
    }
    out += to.finish();
    out += to.failed("late");
    std::uint64_t seq = 0;
    for (const json::value& e : reread_frames(out)) {
        check(json::count(json::get(e, "sequence_number")) == seq);
        ++seq;
    }
    check(seq == to.seq);
    (void)json::compact(to.response());
}

void stream_converters(const std::vector<json::value>& events, std::uint8_t flags) {
    // Chat Completions chunks -> Anthropic frames -> Codex.
    tr::StreamState chat;
    chat.model = "m";
    std::string frames;
    for (const json::value& chunk : events) frames += chat.push(chunk);
    frames += chat.finish();
    const auto from_chat = reread_frames(frames);
    to_codex(from_chat, flags & 1, {"apply_patch"});
    (void)rs::collect_message(from_chat, "m");

    // Responses provider events -> Anthropic events -> Codex and whole messages.
    rs::FromResponses from("m");
    rs::Events anthropic;
    for (const json::value& event : events) {
        auto r = from.push(event);
        if (!r.ok()) {
            if (flags & 2) break;
            continue;
        }
        for (auto& e : *r) anthropic.push_back(std::move(e));
    }
    for (auto& e : from.finish()) anthropic.push_back(std::move(e));
    (void)rs::to_sse(anthropic);
    to_codex(anthropic, flags & 4, {"apply_patch", "f"});
    const json::value message = rs::collect_message(anthropic, "m");
    (void)rs::message_to_events(message);

    // The events taken as Anthropic events directly.
    to_codex(events, flags & 8, {"apply_patch", "f", ""});
    (void)json::compact(rs::collect_message(events, "m"));
}

// Same kinds, same integers, same bits of every double, same keys in order.
bool same_tree(const json::value& a, const json::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case json::kind::null: return true;
        case json::kind::bool_: return a.get_bool() == b.get_bool();
        case json::kind::int64: return a.get_int64() == b.get_int64();
        case json::kind::uint64: return a.get_uint64() == b.get_uint64();
        case json::kind::double_: {
            const double x = a.get_double(), y = b.get_double();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case json::kind::string: return a.get_string() == b.get_string();
        case json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_tree(x[i], y[i])) return false;
            }
            return true;
        }
        case json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->key() != j->key() || !same_tree(i->value(), j->value())) return false;
            }
            return true;
        }
    }
    return false;
}

// The fast reader gives exactly what the Boost-based reference gives.
void reader_matches_reference(std::string_view bytes, std::uint8_t flags) {
    json::ParseOptions options;
    options.reject_duplicates = flags & 16;
    options.max_depth = flags & 32 ? 3 : 256;
    const auto fast = json::parse(bytes, options);
    const auto reference = json::detail::parse_reference(bytes, options);
    check(fast.ok() == reference.ok());
    if (!fast.ok()) {
        check(fast.error() == reference.error());
        return;
    }
    check(same_tree(*fast, *reference));
}

// The writer's escapes, one character at a time.
std::string plain_quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

void document_converters(const json::value& doc, std::uint8_t flags) {
    const korv::UpstreamTarget targets[] = {
        {"provider-model", std::nullopt, false},
        {"provider-model", static_cast<std::uint32_t>(flags) * 97u, true},
    };
    for (const auto& target : targets) {
        (void)json::compact(tr::request_for_anthropic(doc, target));
        // A request given away converts exactly as a copied one.
        const std::string chat = json::compact(tr::request_to_openai(doc, target));
        check(json::compact(tr::request_to_openai(json::value(doc), target)) == chat);
        const std::string responses = json::compact(rs::request_from_anthropic(doc, target));
        check(json::compact(rs::request_from_anthropic(json::value(doc), target)) == responses);
    }
    // Written text reads back as the same tree.
    const auto reread_doc = json::parse(json::compact(doc), reread);
    check(reread_doc.ok() && same_tree(*reread_doc, doc));
    (void)tr::estimate_tokens(doc);
    (void)tr::text_of(doc);
    (void)rs::text_of_parts(doc);

    auto codex = rs::request_to_anthropic(doc, std::nullopt, true);
    (void)json::compact(codex.body);
    auto capped = rs::request_to_anthropic(doc, static_cast<std::uint32_t>(flags) << 4, flags & 1);
    (void)json::compact(rs::request_from_anthropic(capped.body, targets[1]));
    (void)json::compact(tr::request_to_openai(capped.body, targets[1]));

    const json::value reply = tr::response_from_openai(doc, "m");
    const auto unfolded = rs::message_to_events(reply);
    to_codex(unfolded, false, codex.custom_tools);
    (void)json::compact(rs::collect_message(unfolded, "m"));
    to_codex(rs::message_to_events(doc), flags & 2, codex.custom_tools);
}

// The one-pass compact writer must agree with the tree path on every text:
// the verdict, the compact bytes, the top-level members and the passthrough
// body.
void one_pass_matches_tree(std::string_view bytes, std::uint8_t flags) {
    json::Compacted c;
    const json::Rewrite verdict = json::rewrite_compact(bytes, c);
    if (verdict == json::Rewrite::not_handled) return;
    auto tree = json::parse(bytes);
    check(tree.ok() == (verdict == json::Rewrite::done));
    if (!tree.ok()) return;
    check(c.text == json::compact(*tree));
    check(c.object == tree->is_object());
    if (tree->is_object()) {
        const json::object& o = tree->get_object();
        check(c.members.size() == o.size());
        std::size_t i = 0;
        for (const auto& m : o) {
            check(c.at(c.members[i].value) == json::compact(m.value()));
            check(json::string_of(c.at(c.members[i].value)) == json::str(&m.value()));
            check(json::count_of(c.at(c.members[i].value)) == json::count(&m.value()));
            ++i;
        }
    }
    const korv::UpstreamTarget targets[] = {
        {"provider-model", std::nullopt, true},
        {"provider-model", static_cast<std::uint32_t>(flags) * 97u, true},
        {"provider-model", static_cast<std::uint32_t>(flags), false},
    };
    for (const auto& target : targets) {
        check(korv::server::anthropic_body(c, target) == json::compact(tr::request_for_anthropic(*tree, target)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::uint8_t flags = size ? data[0] : 0;

    // The line splitter with the raw bytes, whole and cut at a data-chosen step.
    tr::SseLines whole;
    (void)whole.feed(bytes);
    tr::SseLines pieces(64);
    const std::size_t step = flags % 7 + 1;
    for (std::size_t pos = 0; pos < size; pos += step) (void)pieces.feed(bytes.substr(pos, step));
    (void)tr::upstream_error_message(bytes);
    (void)rs::parse_args(bytes);
    (void)rs::image_block(bytes);

    reader_matches_reference(bytes, flags);
    std::string quoted;
    json::write_string(quoted, bytes);
    check(quoted == plain_quoted(bytes));
    one_pass_matches_tree(bytes, flags);

    std::vector<json::value> events;
    if (auto doc = json::parse(bytes)) {
        document_converters(*doc, flags);
        if (doc->is_array()) {
            for (const json::value& e : doc->get_array()) events.push_back(e);
        } else {
            events.push_back(*doc);
        }
    } else {
        std::size_t start = 0;
        while (start <= size) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string_view::npos) end = size;
            if (auto line = json::parse(bytes.substr(start, end - start))) events.push_back(std::move(*line));
            start = end + 1;
        }
    }
    stream_converters(events, flags);
    return 0;
}
