/*
 * Loads and saves JSON files for callers that edit an object. read_json sorts a path into missing,
 * unreadable or found; read_object turns missing into an empty object and whatever else isn't an
 * object into an error. A caller that reads first and calls write_json only on success therefore
 * doesn't overwrite content that couldn't be parsed.
 */
#include "korv/hookups/app_files.hpp"

#include "korv/base/paths.hpp"

namespace korv::app_files {
namespace {

bool is_json_blank(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

}  // namespace

std::string not_an_object_message(std::string_view path) {
    std::string out(path);
    out += " can't be read as a JSON object. Fix it or move it aside, then try again.";
    return out;
}

JsonFile read_json(const std::string& path) {
    JsonFile out;
    paths::FileBytes f = paths::read_file(path);
    if (!f) {
        out.kind = f.missing() ? JsonFile::Kind::missing : JsonFile::Kind::unreadable;
        return out;
    }
    // An empty or whitespace-only file counts as missing, so read_object starts it afresh instead
    // of failing.
    if (is_json_blank(f.bytes)) {
        out.kind = JsonFile::Kind::missing;
        return out;
    }
    auto parsed = json::parse(f.bytes);
    if (!parsed) {
        out.kind = JsonFile::Kind::unreadable;
        return out;
    }
    out.kind = JsonFile::Kind::found;
    out.value = std::move(*parsed);
    return out;
}

Result<json::object> read_object(const std::string& path) {
    JsonFile f = read_json(path);
    if (f.kind == JsonFile::Kind::missing) return json::object{};
    // The value is looked at only once a file has parsed; valid JSON such as [] fails here too.
    if (f.kind == JsonFile::Kind::unreadable || !f.value.is_object()) {
        return fail(not_an_object_message(path));
    }
    return std::move(f.value.as_object());
}

Status write_json(const std::string& path, const json::value& value) {
    if (auto st = paths::write_private(path, json::pretty(value, true)); !st) {
        return fail("Couldn't write " + path + ": " + st.error());
    }
    return {};
}

}  // namespace korv::app_files
