#pragma once
// JSON files of other applications that Korvane edits (Claude Desktop's
// profiles, Claude Code's settings): read leniently, written owner-only and
// atomically.

#include <string>
#include <string_view>

#include "korv/base/json.hpp"
#include "korv/base/result.hpp"

namespace korv::app_files {

// What read_json found at a path.
struct JsonFile {
    enum class Kind { found, missing, unreadable };
    Kind kind = Kind::missing;
    json::value value;  // found only
};

// A file's JSON value, or missing (absent or only white space), or unreadable.
JsonFile read_json(const std::string& path);

// A file of another application that Korvane edits, as an object: missing
// counts as empty, anything else that is not an object is refused with
// not_an_object_message.
Result<json::object> read_object(const std::string& path);

// Pretty JSON with a final line feed, written owner-only and atomically;
// "Couldn't write {}: {}" on failure.
Status write_json(const std::string& path, const json::value& value);

// The refusal to replace a file of another application that has content but
// is not a JSON object.
std::string not_an_object_message(std::string_view path);

}  // namespace korv::app_files
