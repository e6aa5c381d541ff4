/*
 * Switches Claude desktop profiles to the gateway and back, for the main app and for the copies
 * listed in an instances file. Each target is one profile folder. Connecting records what was in
 * force in a state file shared by the targets, then writes the profile, the library's index and
 * last the deployment mode; a copy with a Claude Code folder gets those settings as well.
 * Disconnecting works back from the record, and status compares the profile on disk with what
 * would be written now.
 */
#include "korv/hookups/desktop.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "korv/hookups/claude_code.hpp"
#include "korv/base/ids.hpp"
#include "korv/base/paths.hpp"
#include "korv/base/process.hpp"
#include "korv/base/text.hpp"

namespace korv::desktop {

namespace {

constexpr std::string_view kClaudeBundleId = "com.anthropic.claudefordesktop";
constexpr std::string_view kMainBinary = "/Applications/Claude.app/Contents/MacOS/Claude";
constexpr std::string_view kManagedPlist = "com.anthropic.claudefordesktop.plist";
constexpr std::string_view kDeskFile = "claude_desktop_config.json";
constexpr std::string_view kMetaFile = "configLibrary/_meta.json";
// A stored key that starts with this can't be compared with the token directly, so key_holds()
// falls back on the recorded fingerprint.
constexpr std::string_view kSealedPrefix = "__sealed__:";

// "Exists" as the file system reports metadata, following links.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_text(const json::value* v, std::string_view want) {
    auto s = json::str(v);
    return s && *s == want;
}

// The key of a target's member in the state file.
std::string member_name(std::string_view profile_dir) { return text::lossy_utf8(profile_dir); }

std::string state_path() { return paths::join(paths::data_dir(), "desktop-state.json"); }

// Text that an extended regular expression matches literally.
std::string regex_literal(std::string_view s) {
    // For example, "/a(b)" becomes "/a\(b\)"; the slash has no special meaning and stays as it is.
    std::string out;
    for (char c : s) {
        if (std::string_view("\\.[](){}*+?|^$").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The result is dropped because a file that is already gone is what the caller wants.
void remove_file_quietly(const std::string& path) { (void)unlink(path.c_str()); }

// Whether the file's value of one profile key is what Korvane would write.
bool key_holds(const json::object& file, std::string_view key, const json::value& want,
               const Target& target, const Config& config) {
    const json::value* have = file.if_contains(key);
    if (key == "inferenceGatewayApiKey") {
        auto s = json::str(have);
        if (!s) return false;
        if (*s == config.token) return true;
        if (!s->starts_with(kSealedPrefix)) return false;
        // Claude may seal the key in place; the recorded fingerprint says
        // whether it sealed the token we wrote.
        json::object state = load_state();
        // Entries are found by profile folder, under the same name that connect() saved them with.
        const json::object* entry = json::get_object(state, member_name(target.profile_dir));
        if (entry == nullptr) return false;
        return is_text(json::get(*entry, "token"), fingerprint(config.token));
    }
    // Other keys need an equal JSON value, so a missing key or one of another type counts as
    // different.
    return have != nullptr && *have == want;
}

}  // namespace

// Only the profile and instance paths follow the given home; the app and the managed preferences
// are at fixed system paths.
Places Places::for_home(std::string_view home) {
    Places p;
    p.app_support = paths::join(home, "Library/Application Support");
    p.claude_app = "/Applications/Claude.app";
    p.managed_prefs = "/Library/Managed Preferences";
    p.instances = paths::join(p.app_support, "Ferrowick/instances.json");
    return p;
}

Places Places::system() { return for_home(paths::real_home()); }

std::vector<Target> targets(const Places& places) {
    std::vector<Target> out;
    std::string main_dir = paths::join(places.app_support, "Claude-3p");
    // Either sign is enough: a profile folder without the app at its usual place still counts, and
    // so does an app that has no profile yet.
    if (exists(main_dir) || exists(places.claude_app)) {
        out.push_back(Target{
            .id = "main",
            .name = "Claude",
            .profile_dir = main_dir,
            .app_path = places.claude_app,
            .claude_dir = std::nullopt,
            .is_main = true,
        });
    }
    for (auto& copy : ferrowick_copies(places.instances)) out.push_back(std::move(copy));
    return out;
}

std::vector<Target> targets() { return targets(Places::system()); }

// A missing or malformed list gives no copies, and a bad entry is skipped without losing the ones
// after it.
std::vector<Target> ferrowick_copies(const std::string& instances_path) {
    std::vector<Target> out;
    JsonFile f = read_json(instances_path);
    if (f.kind != JsonFile::Kind::found || !f.value.is_array()) return out;
    for (const json::value& el : f.value.as_array()) {
        if (!el.is_object()) continue;
        // The list may hold copies of other applications; only those made from Claude are taken.
        if (!is_text(json::get(el, "source_bundle_id"), kClaudeBundleId)) continue;
        auto id = json::str(el, "id");
        auto data_path = json::str(el, "data_path");
        if (!id || !data_path) continue;
        // Korvane writes below this folder; a relative one would land
        // wherever the application happens to run.
        if (!data_path->starts_with('/')) continue;
        auto name = json::str(el, "name");
        auto app_path = json::str(el, "app_path");
        out.push_back(Target{
            .id = std::string(*id),
            .name = name ? std::string(*name) : std::string("Claude copy"),
            .profile_dir = paths::join(*data_path, "Profile-3p"),
            .app_path = app_path ? std::optional<std::string>(std::string(*app_path)) : std::nullopt,
            .claude_dir = paths::join(*data_path, "claude"),
            .is_main = false,
        });
    }
    return out;
}

bool managed(bool is_main, const Places& places) {
    // Copies are not checked for managed preferences, so connect() doesn't refuse them on that
    // ground.
    if (!is_main) return false;
    if (exists(paths::join(places.managed_prefs, kManagedPlist))) return true;
    std::string user;
    if (const char* env = std::getenv("USER")) {
        user = env;
        // A user name that isn't valid UTF-8 is treated like one that isn't set.
        if (text::lossy_utf8(user) != user) user.clear();
    }
    std::string per_user = paths::join(places.managed_prefs, user);
    return exists(paths::join(per_user, kManagedPlist));
}

bool managed(bool is_main) { return managed(is_main, Places::system()); }

// is_running() and end_running() share this pattern, so both look for the same processes, apart
// from the latter's limit to one user. A copy is recognised by the data folder on its command
// line.
std::string running_pattern(const Target& target) {
    // pgrep reads the pattern as an extended regular expression; a folder
    // name with "(" or "+" in it must still match only itself.
    return target.is_main ? std::string(kMainBinary) : "--user-data-dir=" + regex_literal(target.profile_dir);
}

bool is_running(const Target& target, const std::string& pgrep) {
    // "--" ends pgrep's options: the copy pattern itself starts with "--".
    process::Outcome out = process::run(pgrep, {"-f", "--", running_pattern(target)});
    // pgrep exits with an error when nothing matches, so that case reads as not running.
    return out.succeeded() && !out.output.empty();
}

bool end_running(const Target& target, const std::string& pkill) {
    // pkill matches as pgrep does; only this user's processes are asked.
    process::Outcome out = process::run(
        pkill, {"-TERM", "-U", std::to_string(::getuid()), "-f", "--", running_pattern(target)});
    // pkill succeeds when at least one process got the signal. SIGTERM only asks, so the process
    // may still be running for a while after this returns.
    return out.succeeded();
}

// The checks run from the outside in: managed, then switched off, then another provider's profile,
// and only then the content of Korvane's own profile. The flag given to connected() says whether
// that content is up to date.
ProfileStatus status(const Target& target, const Config& config, const Places& places) {
    if (managed(target.is_main, places)) return ProfileStatus::managed();

    JsonFile desk = read_json(paths::join(target.profile_dir, kDeskFile));
    JsonFile meta = read_json(paths::join(target.profile_dir, kMetaFile));
    // Both are views into desk.value and meta.value, which therefore have to outlive them.
    std::optional<std::string_view> mode;
    std::optional<std::string_view> applied;
    if (desk.kind == JsonFile::Kind::found) mode = json::str(desk.value, "deploymentMode");
    if (meta.kind == JsonFile::Kind::found) applied = json::str(meta.value, "appliedId");
    // An absent mode also differs from "3p", so a missing or unusable file of either kind ends
    // here as off.
    if (mode != "3p" || !applied) return ProfileStatus::off();

    if (*applied != PROFILE_ID) {
        if (const json::array* entries = json::get_array(meta.value, "entries")) {
            for (const json::value& el : *entries) {
                if (!el.is_object() || !is_text(json::get(el, "id"), *applied)) continue;
                if (auto name = json::str(el, "name")) return ProfileStatus::other_provider(std::string(*name));
                // The applied entry was found but has no name, so the general wording below is
                // used.
                break;
            }
        }
        return ProfileStatus::other_provider("another provider");
    }

    JsonFile profile = read_json(profile_path(target.profile_dir));
    // The index still names Korvane's profile, so a lost or malformed profile file is a connection
    // in need of an update, not an absent one.
    if (profile.kind != JsonFile::Kind::found) return ProfileStatus::connected(false);
    if (!profile.value.is_object()) return ProfileStatus::connected(false);
    const json::object& file = profile.value.as_object();
    for (const auto& [key, want] : profile_fields(config)) {
        // Left out of the comparison, so a profile whose headers are missing or changed isn't
        // reported as out of date for that alone.
        if (key == "inferenceCustomHeaders") continue;
        if (!key_holds(file, key, want, target, config)) return ProfileStatus::connected(false);
    }
    return ProfileStatus::connected(true);
}

ProfileStatus status(const Target& target, const Config& config) {
    return status(target, config, Places::system());
}

std::string profile_path(std::string_view profile_dir) {
    std::string rel = "configLibrary/";
    rel += PROFILE_ID;
    rel += ".json";
    return paths::join(profile_dir, rel);
}

// One entry per route, in config order. The name is the wire id, the same one that Claude Code's
// model variables carry.
json::array inference_models(const Config& config) {
    json::array out;
    for (const Route& r : config.routes) {
        json::object entry;
        entry["name"] = r.wire_id();
        entry["labelOverride"] = r.label;
        entry["anthropicFamilyTier"] = to_string(r.tier);
        const Route* def = config.family_default(r.tier);
        // Compared by id, and only the tier's default route gets the flag; for the others the key
        // is left out instead of being set to false.
        if (def != nullptr && def->id == r.id) entry["isFamilyDefault"] = true;
        if (r.long_context) {
            entry["supports1m"] = true;
            entry["prefer1m"] = true;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// connect() writes these keys over the profile and status() compares them, the headers aside. A
// key added here therefore makes existing profiles read as out of date until they are connected
// again.
json::object profile_fields(const Config& config) {
    json::object p;
    p["inferenceProvider"] = "gateway";
    p["inferenceCredentialKind"] = "static";
    p["inferenceGatewayBaseUrl"] = config.base_url();
    p["inferenceGatewayApiKey"] = config.token;
    p["inferenceGatewayAuthScheme"] = "bearer";
    p["modelDiscoveryEnabled"] = false;
    p["inferenceModels"] = inference_models(config);
    json::object headers;
    headers["X-Korvane"] = "claude-desktop";
    p["inferenceCustomHeaders"] = std::move(headers);
    return p;
}

// SHA-256 of the token in hexadecimal: 32 bytes, so 64 characters. The state file can then tell
// whether the token is still the same one without holding the token itself.
std::string fingerprint(std::string_view token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// A missing or malformed state file reads as empty. One object holds the entries of all targets,
// so callers load it whole, change their own member and save it whole.
json::object load_state() {
    JsonFile f = read_json(state_path());
    if (f.kind != JsonFile::Kind::found || !f.value.is_object()) return {};
    return std::move(f.value.as_object());
}

Status save_state(const json::object& state) { return write_json(state_path(), state); }

Status connect(const Target& target, const Config& config, const Places& places) {
    if (managed(target.is_main, places)) {
        return fail("Your organisation manages this Claude's settings, so Korvane leaves it alone.");
    }
    if (config.routes.empty()) return fail("Add at least one model first: Claude needs something to pick.");

    std::error_code ec;
    std::filesystem::create_directories(paths::join(target.profile_dir, "configLibrary"), ec);
    if (ec) return fail("Couldn't create " + target.profile_dir + ": " + paths::os_error_text(ec.value()));

    std::string meta_path = paths::join(target.profile_dir, kMetaFile);
    std::string desk_path = paths::join(target.profile_dir, kDeskFile);
    // Both files are read before any file is written, so one that can't be read stops the
    // connection while the settings are still as they were.
    auto meta = read_object(meta_path);
    if (!meta) return fail(meta.error());
    auto desk = read_object(desk_path);
    if (!desk) return fail(desk.error());

    json::object state = load_state();
    std::string member = member_name(target.profile_dir);
    json::object entry;
    // Starts from the earlier entry, so that values recorded by a previous connection survive an
    // update.
    if (const json::object* found = json::get_object(state, member)) entry = *found;

    // What was in force before is recorded once; an update of Korvane's own
    // applied profile must not record Korvane's values as the user's.
    const json::value* applied = meta->if_contains("appliedId");
    bool ours_applied = is_text(applied, PROFILE_ID);
    // With profile "abc" in force, the first connection records "abc" and the mode. A second one
    // finds Korvane's profile applied and a mode on record, and keeps both. If the user has
    // applied another profile in between, that one is recorded anew.
    if (!(ours_applied && entry.contains("mode"))) {
        // Korvane's own id is never recorded as the profile to go back to; null stands for none.
        entry["applied"] = (applied == nullptr || ours_applied) ? json::value(nullptr) : *applied;
        const json::value* mode = desk->if_contains("deploymentMode");
        entry["mode"] = mode == nullptr ? json::value("1p") : *mode;
    }
    // Renewed on each connection, outside the condition above, since the token may have changed
    // and key_holds() compares against this value.
    entry["token"] = fingerprint(config.token);
    state[member] = std::move(entry);
    // Saved before the profile files change, so disconnect() has a record even when a later step
    // fails.
    if (auto st = save_state(state); !st) return st;

    std::string profile_file = profile_path(target.profile_dir);
    auto profile = read_object(profile_file);
    if (!profile) return fail(profile.error());
    // Written over what the profile already holds, so keys that Korvane doesn't set are kept.
    for (auto& [key, value] : profile_fields(config)) (*profile)[key] = value;
    // Set only when absent, so a list that is already there stays. The key isn't part of
    // profile_fields(), and status() doesn't look at it.
    if (!profile->contains("coworkEgressAllowedHosts")) {
        (*profile)["coworkEgressAllowedHosts"] = json::array{"*"};
    }
    if (auto st = write_json(profile_file, *profile); !st) return st;

    json::array entries;
    if (const json::array* old = json::get_array(*meta, "entries")) entries = *old;
    bool listed = false;
    // Connecting again must not list the profile twice, so the entry is added only when its id
    // isn't there yet.
    for (const json::value& el : entries) {
        if (el.is_object() && is_text(json::get(el, "id"), PROFILE_ID)) listed = true;
    }
    if (!listed) {
        json::object ours;
        ours["id"] = PROFILE_ID;
        ours["name"] = "Korvane";
        entries.push_back(std::move(ours));
    }
    (*meta)["entries"] = std::move(entries);
    (*meta)["appliedId"] = PROFILE_ID;
    json::swap_remove(*meta, "hybridPointer");
    // The index is written after the profile it names, and the deployment mode after both, so
    // Claude isn't switched to the gateway before the files it needs are in place.
    if (auto st = write_json(meta_path, *meta); !st) return st;

    (*desk)["deploymentMode"] = "3p";
    if (auto st = write_json(desk_path, *desk); !st) return st;

    // The main app has no such folder, so this concerns copies only. An error here comes after the
    // profile has already been switched.
    if (target.claude_dir) return claude_code::apply(*target.claude_dir, config);
    return {};
}

Status connect(const Target& target, const Config& config) {
    return connect(target, config, Places::system());
}

// Works without a record too: the profile and its entry still go, and the mode falls back to "1p".
Status disconnect(const Target& target) {
    json::object state = load_state();
    std::string member = member_name(target.profile_dir);
    json::object entry;
    if (const json::object* found = json::get_object(state, member)) entry = *found;

    remove_file_quietly(profile_path(target.profile_dir));

    std::string meta_path = paths::join(target.profile_dir, kMetaFile);
    JsonFile meta = read_json(meta_path);
    if (meta.kind == JsonFile::Kind::found && meta.value.is_object()) {
        json::object& m = meta.value.as_object();
        json::array remaining;
        if (const json::array* entries = json::get_array(m, "entries")) {
            for (const json::value& el : *entries) {
                if (el.is_object() && is_text(json::get(el, "id"), PROFILE_ID)) continue;
                remaining.push_back(el);
            }
        }
        // Korvane's entry was the only one, so the index is removed as a whole; the check of the
        // mode further down relies on it being gone.
        if (remaining.empty()) {
            remove_file_quietly(meta_path);
        } else {
            // These are views into the strings of remaining, so remaining may be moved into the
            // index only after the last lookup.
            std::vector<std::string_view> ids;
            for (const json::value& el : remaining) {
                if (auto id = json::str(el, "id")) ids.push_back(*id);
            }
            auto listed = [&](const json::value* v) {
                auto s = json::str(v);
                return s && std::find(ids.begin(), ids.end(), *s) != ids.end();
            };
            const json::value* before = entry.if_contains("applied");
            // A profile that is applied and still listed stays, as the user may have switched to
            // it. Otherwise the recorded one returns, and failing that the first one left. With A
            // and B left, Korvane's applied and B recorded, B comes back; had B been deleted, it
            // would be A.
            if (!listed(m.if_contains("appliedId"))) {
                if (listed(before)) {
                    // listed() accepts only a string from the list, so the pointer isn't null
                    // here.
                    m["appliedId"] = *before;
                } else if (!ids.empty()) {
                    m["appliedId"] = ids.front();
                } else {
                    // Nothing left that could be applied: no profile is in force.
                    json::swap_remove(m, "appliedId");
                }
            }
            m["entries"] = std::move(remaining);
            if (auto st = write_json(meta_path, meta.value); !st) return st;
        }
    }

    std::string desk_path = paths::join(target.profile_dir, kDeskFile);
    JsonFile desk = read_json(desk_path);
    // A desktop config that is missing or isn't an object is left alone; none is created just to
    // hold the mode.
    if (desk.kind == JsonFile::Kind::found && desk.value.is_object()) {
        auto recorded = json::str(entry, "mode");
        // A record that is missing, or whose mode isn't a string, counts as "1p".
        std::string mode = recorded ? std::string(*recorded) : std::string("1p");
        // Gateway mode without any profile library would leave Claude with
        // nothing to use.
        if (mode == "3p" && !exists(meta_path)) mode = "1p";
        desk.value.as_object()["deploymentMode"] = mode;
        if (auto st = write_json(desk_path, desk.value); !st) return st;
    }

    if (target.claude_dir) {
        if (auto st = claude_code::remove(*target.claude_dir); !st) return st;
    }

    // The record goes last, so a disconnect that failed earlier can be run again with the same
    // values to restore.
    json::swap_remove(state, member);
    return save_state(state);
}

}  // namespace korv::desktop
