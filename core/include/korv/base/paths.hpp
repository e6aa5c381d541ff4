#pragma once
// Where the application keeps its files, the one way it reads a whole file,
// and the one way it writes them: atomically, owner-only.

#include <string>
#include <string_view>

#include "korv/base/result.hpp"

namespace korv::paths {

// A whole file as read_file found it: its bytes, or the OS error of the step
// that failed.
struct FileBytes {
    std::string bytes;     // the content when error is 0
    int error = 0;         // errno of the failed open or read; 0 when read
    bool at_open = false;  // the open failed (rather than a later read)

    explicit operator bool() const { return error == 0; }
    // Nothing at the path: the open found no file, or a parent that is not a folder.
    bool missing() const;
};

// KORVANE_DATA_DIR verbatim, else the home folder + "Library/Application Support/Korvane".
std::string data_dir();

// The user database's absolute home, else HOME, else "/tmp".
std::string real_home();

// "config.json" in the data folder.
std::string config_file();

// Joins a relative component to a base with one "/" (nothing normalised).
std::string join(std::string_view base, std::string_view rel);

// The temporary sibling used by write_private for a target and process id.
std::string temp_sibling(std::string_view target, long pid);

// An OS error's readable form: "<description> (os error N)".
std::string os_error_text(int err);

// Reads the whole file (following links).
FileBytes read_file(const std::string& path);

// Creates missing parent folders, writes and flushes a temporary sibling
// (mode 0600, never through a symbolic link), renames it over the target.
// The error is the readable form of the failing step's OS error.
Status write_private(const std::string& target, std::string_view bytes);

namespace detail {
// Seam for tests: the user database's home directory of the real user id,
// or nothing. Replaced in tests that need the fallbacks.
using HomeLookup = bool (*)(std::string& home_out);
void set_home_lookup(HomeLookup lookup);  // nullptr restores getpwuid_r
}  // namespace detail

}  // namespace korv::paths
