/*
 * Reads, writes and masks the keys kept for each provider in the secret store. One entry holds all
 * of a provider's keys, written by set as a JSON array of strings. Reading goes through read_raw,
 * which fetches the entry, and decode, which also accepts a bare key as plain text. Blank keys are
 * dropped on both paths, and an entry with no keys left reads as absent.
 */
#include "korv/config/keys.hpp"

#include <algorithm>

#include "korv/base/json.hpp"
#include "korv/config/secret_store.hpp"
#include "korv/base/text.hpp"

namespace korv::keys {

namespace {

bool valid_utf8(std::string_view s) { return text::lossy_utf8(s) == s; }

// The last n scalar values of valid UTF-8 text.
std::string_view last_scalars(std::string_view utf8, std::size_t n) {
    // Walks back byte by byte; continuation bytes (10xxxxxx) don't count, so the cut falls on a
    // lead byte and no character is split.
    std::size_t i = utf8.size();
    while (i > 0 && n > 0) {
        --i;
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) --n;
    }
    return utf8.substr(i);
}

}  // namespace

std::optional<std::string> read_raw(std::string_view account) {
    std::optional<std::string> data = secret_store()->read(account);
    if (!data || !valid_utf8(*data)) return std::nullopt;
    return data;
}

std::optional<std::vector<std::string>> decode(std::string_view stored) {
    std::string_view trimmed = text::trim(stored);
    std::vector<std::string> keys;
    bool list_form = false;
    if (auto doc = json::parse(trimmed); doc.ok() && doc->is_array()) {
        const json::array& a = doc->get_array();
        list_form = true;
        for (const json::value& e : a) {
            if (!e.is_string()) {
                list_form = false;
                break;
            }
        }
        if (list_form) {
            for (const json::value& e : a) {
                std::string_view k = text::trim(std::string_view(e.get_string()));
                if (!k.empty()) keys.emplace_back(k);
            }
        }
    }
    // Anything but an array of strings is one key as it stands: abc isn't JSON, and ["a",1] isn't
    // all strings. An empty array is a list with no keys, so it gives nothing.
    if (!list_form && !trimmed.empty()) keys.emplace_back(trimmed);
    if (keys.empty()) return std::nullopt;
    return keys;
}

std::optional<std::vector<std::string>> get(std::string_view provider_id) {
    std::optional<std::string> stored = read_raw(provider_id);
    if (!stored) return std::nullopt;
    return decode(*stored);
}

Status set(std::string_view provider_id, const std::vector<std::string>& keys) {
    std::string data = "[";
    bool any = false;
    for (const std::string& k : keys) {
        std::string_view t = text::trim(k);
        if (t.empty()) continue;
        if (any) data.push_back(',');
        json::write_string(data, t);
        any = true;
    }
    if (!any) {
        remove(provider_id);
        return {};
    }
    data.push_back(']');
    Status written = secret_store()->write(provider_id, data);
    if (!written) return fail("Couldn't save the key in the Keychain: " + written.error());
    return {};
}

void remove(std::string_view provider_id) { secret_store()->remove(provider_id); }

std::string mask(std::string_view secret) {
    std::size_t n = text::scalar_count(secret);
    std::string out;
    if (n > 10) {
        out.append(text::first_scalars(secret, 5));
        out.append("\u2026");
        out.append(last_scalars(secret, 4));
        return out;
    }
    // Ten or fewer characters show none of the secret. At least four dots are written, so an empty
    // or one-character secret looks like one of four.
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 4); ++i) out.append("\u2022");
    return out;
}

}  // namespace korv::keys
