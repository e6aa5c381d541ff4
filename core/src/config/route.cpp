/*
 * Picks the route for a requested model name. The name is trimmed of its suffix, looked up by what
 * follows a known prefix, then compared with labels and models, then placed by the tier word it
 * contains. After that the family defaults are tried, Sonnet first, and null comes back only when
 * none exists.
 */
#include "korv/config/route.hpp"

#include "korv/base/text.hpp"

namespace korv {

std::optional<Tier> tier_of_model_name(std::string_view name) {
    std::string lower = text::ascii_lower(name);
    if (lower.find("opus") != std::string::npos) return Tier::opus;
    if (lower.find("sonnet") != std::string::npos) return Tier::sonnet;
    if (lower.find("haiku") != std::string::npos) return Tier::haiku;
    return std::nullopt;
}

namespace route {

const Route* resolve(const Config& config, std::string_view name) {
    name = text::trim(name);
    if (name.ends_with("[1m]")) name.remove_suffix(4);

    std::optional<std::string_view> rest;
    if (name.starts_with("claude-kv-")) {
        rest = name.substr(10);
    } else if (name.starts_with("kv-")) {
        rest = name.substr(3);
    }
    // A prefixed name that finds no route goes on with its prefix still in place, since only rest
    // was cut.
    if (rest) {
        if (const Route* r = config.route(*rest)) return r;
    }

    // One walk: an earlier route matching by model beats a later one matching
    // by label, and the other way round.
    for (const auto& r : config.routes) {
        if (text::ascii_iequals(r.label, name) || r.model == name) return &r;
    }

    if (auto tier = tier_of_model_name(name)) {
        if (const Route* r = config.family_default(*tier)) return r;
    }

    for (Tier t : {Tier::sonnet, Tier::opus, Tier::haiku}) {
        if (const Route* r = config.family_default(t)) return r;
    }
    return nullptr;
}

}  // namespace route

}  // namespace korv
