// Pieces every converter and the gateway share: error bodies, message ids,
// the token estimate, event frames and the event-stream line splitter.

#include "korv/convert/translate.hpp"

#include "korv/base/ids.hpp"
#include "korv/base/text.hpp"

namespace korv::translate {

namespace {

// Provider error text reaching the client, the log and the window is cut
// to this many characters.
constexpr std::size_t kErrorTextChars = 500;

}  // namespace

json::value error_body(std::string_view type, std::string_view message) {
    json::object inner;
    inner["type"] = type;
    inner["message"] = message;
    json::object body;
    body["type"] = "error";
    body["error"] = std::move(inner);
    return body;
}

std::string upstream_error_message(std::string_view body) {
    if (auto doc = json::parse(body); doc.ok()) {
        const json::value& v = *doc;
        // The first string found wins, even an empty one; a non-string at an
        // earlier place does not stop the search.
        if (auto s = json::str(json::pointer(v, "/error/message"))) return std::string(*s);
        for (std::string_view key : {"message", "detail", "error"}) {
            if (auto s = json::str(v, key)) return std::string(*s);
        }
    }
    std::string decoded = text::lossy_utf8(body);
    std::string_view cut = text::first_scalars(decoded, kErrorTextChars);
    decoded.resize(cut.size());
    return decoded;
}

std::string new_message_id() {
    std::string token = new_token();
    std::string id = "msg_kv";
    id.append(token, 3, 24);
    return id;
}

std::string text_of(const json::value& content) {
    if (const auto* s = content.if_string()) return std::string(s->data(), s->size());
    std::string out;
    if (const auto* a = content.if_array()) {
        bool first = true;
        for (const auto& block : *a) {
            if (json::str(block, "type") != "text") continue;
            auto t = json::str(block, "text");
            if (!t) continue;
            if (!first) out.push_back('\n');
            first = false;
            out.append(*t);
        }
    }
    return out;
}

std::uint64_t estimate_tokens(const json::value& request) {
    std::uint64_t bytes = 0;
    if (const auto* o = request.if_object()) {
        // Walked with an explicit stack: a client value may nest deeply.
        std::vector<const json::value*> todo;
        for (std::string_view key : {"system", "messages", "tools"}) {
            if (const auto* v = o->if_contains(key)) todo.push_back(v);
        }
        while (!todo.empty()) {
            const json::value* v = todo.back();
            todo.pop_back();
            switch (v->kind()) {
                case json::kind::string: bytes += v->get_string().size(); break;
                case json::kind::array:
                    for (const auto& e : v->get_array()) todo.push_back(&e);
                    break;
                case json::kind::object:
                    // Base64 image and document data never count.
                    for (const auto& m : v->get_object()) {
                        if (m.key() != "data") todo.push_back(&m.value());
                    }
                    break;
                default: break;
            }
        }
    }
    std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    return tokens == 0 ? 1 : tokens;
}

void append_sse_frame(std::string& out, std::string_view name, const json::value& event) {
    out.append("event: ");
    out.append(name);
    out.append("\ndata: ");
    json::compact_to(out, event);
    out.append("\n\n");
}

std::string sse_frame(std::string_view name, const json::value& event) {
    std::string out;
    append_sse_frame(out, name, event);
    return out;
}

std::vector<std::string> SseLines::feed(std::string_view bytes) {
    std::vector<std::string> out;
    feed(bytes, out);
    return out;
}

void SseLines::feed(std::string_view bytes, std::vector<std::string>& out) {
    if (skipping_) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        skipping_ = false;
    }
    if (!buffer.empty()) {
        // The buffer never holds a line feed, so only the new bytes are searched.
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (buffer.size() + bytes.size() > max_line_) {
                buffer.clear();
                buffer.shrink_to_fit();
                skipping_ = true;
                overflowed_ = true;
            } else {
                buffer.append(bytes);
            }
            return;
        }
        if (buffer.size() + nl > max_line_) {
            overflowed_ = true;
        } else {
            buffer.append(bytes.data(), nl);
            take_line(buffer, out);
        }
        buffer.clear();
        bytes.remove_prefix(nl + 1);
    }
    // Whole lines are read straight from the received bytes.
    for (;;) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) break;
        if (nl > max_line_) {
            overflowed_ = true;
        } else {
            take_line(bytes.substr(0, nl), out);
        }
        bytes.remove_prefix(nl + 1);
    }
    if (bytes.size() > max_line_) {
        skipping_ = true;
        overflowed_ = true;
    } else {
        buffer.assign(bytes.data(), bytes.size());
    }
}

void SseLines::take_line(std::string_view line, std::vector<std::string>& out) {
    // Every carriage return before the line feed goes too. These steps look
    // at ASCII bytes only, which decoding never changes, so decoding last
    // gives the same text as decoding first.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.starts_with("data:")) return;
    line.remove_prefix(5);
    out.push_back(text::lossy_utf8(text::trim_start(line)));
}

}  // namespace korv::translate
