/*
 * Points a Claude Code settings folder at the gateway by writing a fixed set of variables into the
 * "env" object of its settings.json, and takes them out again. The same list of names and values
 * feeds the settings file and the block of shell export lines, so the two agree for a given
 * config. Other settings are read, kept and written back.
 */
#include "korv/hookups/claude_code.hpp"

#include <array>
#include <string_view>

#include "korv/hookups/app_files.hpp"
#include "korv/base/json.hpp"
#include "korv/base/paths.hpp"

namespace korv::claude_code {

namespace {

// The keys of "env" that belong to Korvane, in the order they are written.
constexpr std::array<std::string_view, 5> kOwned = {
    "ANTHROPIC_BASE_URL",           "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
};

bool plain_shell_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '/' || c == '-';
}

// The value as the shell reads it back: as it is when nothing in it means
// anything to a shell, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view value) {
    // An empty value counts as plain and comes out as nothing; after "NAME=" a shell still reads
    // that as an empty string.
    bool plain = true;
    for (char c : value) plain = plain && plain_shell_char(c);
    if (plain) return std::string(value);
    std::string out = "'";
    // For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new
    // quote opens.
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string settings_path(const std::string& folder) { return paths::join(folder, "settings.json"); }

void remove_owned(json::object& env) {
    for (std::string_view key : kOwned) json::swap_remove(env, key);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> env(const Config& config) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back(kOwned[0], config.base_url());
    out.emplace_back(kOwned[1], config.token);
    const Tier tiers[] = {Tier::opus, Tier::sonnet, Tier::haiku};
    // The tiers must stand in the same order as kOwned from index 2 on: opus is 2, sonnet 3, haiku
    // 4. A tier without a default route gets no variable.
    for (std::size_t i = 0; i < 3; ++i) {
        if (const Route* r = config.family_default(tiers[i])) out.emplace_back(kOwned[2 + i], r->wire_id());
    }
    return out;
}

std::string shell_snippet(const Config& config) {
    std::string out;
    for (const auto& [name, value] : env(config)) {
        if (!out.empty()) out.push_back('\n');
        out += "export ";
        out += name;
        out.push_back('=');
        out += shell_word(value);
    }
    return out;
}

Status apply(const std::string& folder, const Config& config) {
    std::string path = settings_path(folder);
    auto read = app_files::read_object(path);
    if (!read) return fail(read.error());
    json::object& settings = *read;
    json::object vars;
    if (const json::object* old = json::get_object(settings, "env")) vars = *old;
    // env() leaves out a tier that has no default, so without this step a model variable from an
    // earlier apply would stay behind.
    remove_owned(vars);
    for (const auto& [name, value] : env(config)) vars[name] = value;
    settings["env"] = std::move(vars);
    return app_files::write_json(path, settings);
}

Status remove(const std::string& folder) {
    std::string path = settings_path(folder);
    app_files::JsonFile f = app_files::read_json(path);
    // Anything but a found file holding an object leaves nothing to take out, which counts as
    // success and writes nothing.
    if (f.kind != app_files::JsonFile::Kind::found || !f.value.is_object()) return {};
    json::object& settings = f.value.as_object();
    if (json::value* vars = settings.if_contains("env"); vars && vars->is_object()) {
        remove_owned(vars->as_object());
        // An "env" that ends up empty goes too, so connecting and disconnecting doesn't leave an
        // empty object.
        if (vars->as_object().empty()) json::swap_remove(settings, "env");
    }
    return app_files::write_json(path, f.value);
}

}  // namespace korv::claude_code
