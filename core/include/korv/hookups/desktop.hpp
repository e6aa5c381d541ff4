#pragma once
// Claude Desktop installations (the main app and the companion copies): which
// exist, whether they run, and Korvane's gateway inference profile in their
// configuration folders, installed and removed with everything put back.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/base/json.hpp"
#include "korv/base/result.hpp"
#include "korv/hookups/app_files.hpp"

namespace korv::desktop {

// The fixed identity of Korvane's profile, the same in every installation.
inline constexpr std::string_view PROFILE_ID = "76a2712e-77c2-4b35-a660-cfa9bd5c3f63";

// One Claude Desktop installation.
struct Target {
    std::string id;                         // "main", or the companion's instance id
    std::string name;                       // shown to the user
    std::string profile_dir;                // configuration folder for gateway inference
    std::optional<std::string> app_path;    // the application bundle
    std::optional<std::string> claude_dir;  // a copy's Claude Code settings folder
    bool is_main = false;

    bool operator==(const Target&) const = default;
};

// The state of Korvane's profile in one installation.
struct ProfileStatus {
    enum class Kind { Off, Connected, OtherProvider, Managed };
    Kind kind = Kind::Off;
    bool current = false;  // Connected: the file holds what Korvane would write now
    std::string name;      // OtherProvider: the applied profile's name

    static ProfileStatus off() { return {}; }
    static ProfileStatus connected(bool current) { return {Kind::Connected, current, {}}; }
    static ProfileStatus other_provider(std::string name) { return {Kind::OtherProvider, false, std::move(name)}; }
    static ProfileStatus managed() { return {Kind::Managed, false, {}}; }

    bool operator==(const ProfileStatus&) const = default;
};

// Where the installations and the system's settings live. The real places are
// the defaults; tests point every one of them into a temporary folder.
struct Places {
    std::string app_support;    // the user's "Library/Application Support"
    std::string claude_app;     // the main app's bundle
    std::string managed_prefs;  // the managed-preferences root
    std::string instances;      // the companion app's "instances.json"

    // The places under a given home folder, with the system's own roots.
    static Places for_home(std::string_view home);
    // The places of the current user.
    static Places system();
};

// The JSON files of other applications, read and written as the profile's.
using app_files::JsonFile;
using app_files::not_an_object_message;
using app_files::read_json;
using app_files::read_object;
using app_files::write_json;

// The installations: the main app first when present, then the copies.
std::vector<Target> targets(const Places& places);
std::vector<Target> targets();

// The Claude copies listed in a companion instances file.
std::vector<Target> ferrowick_copies(const std::string& instances_path);

// Whether the organisation manages the (main) app's settings.
bool managed(bool is_main, const Places& places);
bool managed(bool is_main);

// Whether the target's app runs now (asks pgrep through the process layer).
bool is_running(const Target& target, const std::string& pgrep = "/usr/bin/pgrep");

// Sends SIGTERM to exactly the processes of this user that is_running sees
// for the target (restarting the app); true when at least one was signalled.
bool end_running(const Target& target, const std::string& pkill = "/usr/bin/pkill");

// The command-line pattern both of them match (an extended regular
// expression: the main app's executable, or a copy's profile folder).
std::string running_pattern(const Target& target);

// The state of Korvane's profile in the target for this configuration.
ProfileStatus status(const Target& target, const Config& config, const Places& places);
ProfileStatus status(const Target& target, const Config& config);

// profile_dir + "/configLibrary/<PROFILE_ID>.json".
std::string profile_path(std::string_view profile_dir);

// The profile content Korvane writes, and its "inferenceModels" list.
json::object profile_fields(const Config& config);
json::array inference_models(const Config& config);

// SHA-256 of the token as 64 lower-case hexadecimal digits.
std::string fingerprint(std::string_view token);

// "desktop-state.json" in the data folder: what each install replaced.
json::object load_state();
Status save_state(const json::object& state);

// Installs or updates Korvane's profile in the target and applies it.
Status connect(const Target& target, const Config& config, const Places& places);
Status connect(const Target& target, const Config& config);

// Removes Korvane's profile and puts back what was in force before.
Status disconnect(const Target& target);

}  // namespace korv::desktop
