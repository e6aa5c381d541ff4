/*
 * Keeps HTTP fields as an ordered list whose names are stored in lower case; add() may leave
 * several fields with one name, while set() leaves one. The two free checks decide whether a name
 * or value may go into a request, but the list doesn't run them itself, so that is left to the
 * caller.
 */
#include "korv/outgoing/http_headers.hpp"

#include "korv/base/text.hpp"

namespace korv {

HttpHeaders::HttpHeaders(std::vector<Field> fields) : fields_(std::move(fields)) {
    for (auto& f : fields_) f.first = text::ascii_lower(f.first);
}

void HttpHeaders::set(std::string_view name, std::string value) {
    auto it = fields_.begin();
    for (; it != fields_.end(); ++it) {
        if (text::ascii_iequals(it->first, name)) break;
    }
    if (it == fields_.end()) {
        fields_.emplace_back(text::ascii_lower(name), std::move(value));
        return;
    }
    // The first match keeps its place in the order: x-a:1, b:2, x-a:3 after set("X-A", "9") is
    // x-a:9, b:2.
    it->second = std::move(value);
    // Later fields of the same name go: set() replaces all of them.
    for (auto j = it + 1; j != fields_.end();) {
        if (text::ascii_iequals(j->first, name)) {
            j = fields_.erase(j);
        } else {
            ++j;
        }
    }
}

void HttpHeaders::add(std::string_view name, std::string value) {
    fields_.emplace_back(text::ascii_lower(name), std::move(value));
}

// The view points into the stored field, so it must not be used after a later set() or add().
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (text::ascii_iequals(f.first, name)) return std::string_view(f.second);
    }
    return std::nullopt;
}

// CR, LF and NUL fail here, so a value can't end its line and start another field; an empty value
// passes.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  kExtra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace korv
