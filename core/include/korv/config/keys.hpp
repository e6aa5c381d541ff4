#pragma once
// API keys of the providers, kept in the secret store (never in
// "config.json"): one item per provider, account = the provider's id, data =
// the keys as a compact JSON array of strings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/result.hpp"

namespace korv::keys {

// The provider's keys in stored order (trimmed, never blank); nothing when
// there is no item or it cannot be read or decoded. Never fails.
std::optional<std::vector<std::string>> get(std::string_view provider_id);

// Stores the keys (trimmed, blanks dropped, duplicates kept, order kept);
// an empty result deletes the item. Fails only when the store refuses.
Status set(std::string_view provider_id, const std::vector<std::string>& keys);

// Deletes the provider's item; any outcome is ignored.
void remove(std::string_view provider_id);

// Any item of our service as UTF-8 text exactly as stored; nothing when it
// is missing, unreadable or not UTF-8.
std::optional<std::string> read_raw(std::string_view account);

// Turns a stored text into keys: a JSON array of strings (elements trimmed,
// blanks dropped), else the whole trimmed text as one key; nothing when empty.
std::optional<std::vector<std::string>> decode(std::string_view text);

// The display form of a secret: first 5, "…", last 4 characters when it has
// more than 10, else one "•" per character (at least four).
std::string mask(std::string_view secret);

}  // namespace korv::keys
