/*
 * Builds short random ids and writes a list of events as server-sent event text, naming each frame
 * after its event's type, or message when it has none.
 */
#include "korv/convert/responses.hpp"

#include "korv/base/ids.hpp"
#include "korv/convert/translate.hpp"

namespace korv::responses {

namespace {

// 24 hexadecimal digits cut from a fresh token (96 random bits).
std::string_view random_digits(const std::string& token) {
    // The first three characters are skipped; the result points into token, which must outlive it.
    return std::string_view(token).substr(3, 24);
}

}  // namespace

std::string short_id(std::string_view prefix) {
    const std::string token = new_token();
    std::string id;
    id.reserve(prefix.size() + 25);
    id.append(prefix);
    id.push_back('_');
    id.append(random_digits(token));
    return id;
}

std::string to_sse(std::span<const json::value> events) {
    std::string out;
    for (const json::value& event : events) {
        translate::append_sse_frame(out, json::str(event, "type").value_or("message"), event);
    }
    return out;
}

}  // namespace korv::responses
