/*
 * Turns the JSON settings text into a Config and back, and answers questions about the result.
 * Reading parses the text, scans it again for known keys named twice in one object, then lets the
 * Reader helpers fill the records, stopping at the first problem. Loading adds a normalizing step
 * and falls back to defaults on failure; saving moves a file that does not read as a Config out of
 * the way before writing. The remaining methods look up providers and routes by id, keep the
 * default route of a tier consistent, and build request addresses from a provider's base address
 * and wire kind.
 */
#include "korv/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <utility>

#include "korv/base/json.hpp"
#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"

namespace korv {

namespace {

// ---------------------------------------------------------------------------
// Enumerations

constexpr std::array<std::string_view, 3> kind_names{"anthropic", "open_ai", "responses"};
// In these name tables a name's position is the enumerator's numeric value: enum_from casts the
// index and to_string indexes with the enumerator. Reordering a table or its enum alone would
// change the meaning of saved files.
constexpr std::array<std::string_view, 3> auth_names{"x_api_key", "bearer", "none"};
constexpr std::array<std::string_view, 2> oauth_names{"chat_gpt", "copilot"};
constexpr std::array<std::string_view, 3> tier_names{"opus", "sonnet", "haiku"};

// The match is exact, case included. With auth_names, "bearer" sits at index 1 and becomes the
// enumerator with value 1, while "Bearer" gives nullopt.
template <class E, std::size_t N>
std::optional<E> enum_from(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Duplicate keys. The reader works on a value parsed leniently (a repeated
// key keeps its later value), so a first pass over the text finds the known
// keys that an object of a record names twice. Unknown keys may repeat, and a
// model_info map naming a model twice keeps the later entry; only that later
// entry's own keys count.

enum class Shape {
    skip,  // unknown key or a value of the wrong type: the reader decides
    config,
    provider_list,
    provider,
    header_list,
    header,
    info_map,
    model_info,
    route_list,
    route,
};

// Records are the objects whose keys are checked against a fixed list. info_map is left out
// because its keys are model names, not known members.
bool is_record(Shape s) {
    return s == Shape::config || s == Shape::provider || s == Shape::header ||
           s == Shape::model_info || s == Shape::route;
}

bool is_list(Shape s) {
    return s == Shape::provider_list || s == Shape::header_list || s == Shape::route_list;
}

// The shape of a record's member; skip for keys the record does not know,
// plain for known keys whose values hold no records.
std::optional<Shape> member_shape(Shape record, std::string_view key) {
    // Known keys without nested records are listed in these arrays; those that lead to records are
    // tested by name in the switch. A member added to a reader needs an entry here too, or naming
    // it twice goes unreported.
    static constexpr std::string_view config_keys[] = {"port", "token", "autostart", "theme"};
    static constexpr std::string_view provider_keys[] = {"id",     "name",  "kind",  "base_url",
                                                         "auth",   "models", "oauth", "active"};
    static constexpr std::string_view header_keys[] = {"name", "value"};
    static constexpr std::string_view info_keys[] = {"endpoints", "off", "no_reasoning",
                                                     "max_output"};
    static constexpr std::string_view route_keys[] = {
        "id",           "label",      "provider", "model",       "tier",
        "family_default", "max_output", "thinking", "long_context"};
    auto in = [&](const auto& keys) {
        return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
    };
    // Two results must stay distinct: Shape::skip means a known key whose value needs no descent,
    // nullopt an unknown key, whose repetition is allowed.
    switch (record) {
        case Shape::config:
            if (key == "providers") return Shape::provider_list;
            if (key == "routes") return Shape::route_list;
            if (in(config_keys)) return Shape::skip;
            break;
        case Shape::provider:
            if (key == "headers") return Shape::header_list;
            if (key == "model_info") return Shape::info_map;
            if (in(provider_keys)) return Shape::skip;
            break;
        case Shape::header:
            if (in(header_keys)) return Shape::skip;
            break;
        case Shape::model_info:
            if (in(info_keys)) return Shape::skip;
            break;
        case Shape::route:
            if (in(route_keys)) return Shape::skip;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Works from scan events with a stack holding one frame per open object or array. next_ carries
// the expected shape of the coming value: key() sets it inside objects and done() inside arrays,
// and the begin handlers consume it.
class DuplicateScan : public json::KeyScan {
public:
    std::string duplicate;  // the first known key named twice

    void object_begin() override {
        Frame f;
        // An object found where a list or a plain value belongs gets skip, so its keys are not
        // judged. For example, "providers": {"id": 1, "id": 2} passes this scan and is later
        // refused by the reader as not a list.
        f.shape = is_record(next_) || next_ == Shape::info_map ? next_ : Shape::skip;
        frames_.push_back(std::move(f));
    }
    // A repeated key is reported when its object closes, not when the key is met, so an inner
    // object's repeat comes before that of the object around it. If both the top level repeats
    // "port" and a provider in it repeats "id", the result is "id".
    void object_end() override {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        std::string found = std::move(f.duplicate);
        if (f.shape == Shape::info_map) {
            // The map is closed, so the verdicts left in entries are final. They are visited in
            // sorted model order, and the first one that is not empty is reported.
            for (auto& [model, dup] : f.entries) {
                if (!dup.empty()) {
                    found = std::move(dup);
                    break;
                }
            }
        }
        if (!frames_.empty() && frames_.back().shape == Shape::info_map) {
            // The entry's verdict; a later entry of the same model replaces it.
            frames_.back().entries[frames_.back().key] = found;
            // Emptying the local copy keeps the scan running, since the verdict is now parked in
            // the map's frame. With "m" first holding "off" twice and then a correct entry for
            // "m", the parked "off" is overwritten by an empty string and nothing is reported.
            found.clear();
        }
        // Once a repeat is final the scan is told to stop, so the first one found is the one kept
        // in duplicate.
        if (!found.empty()) {
            duplicate = std::move(found);
            stop();
            return;
        }
        done();
    }
    void array_begin() override {
        Frame f;
        f.shape = is_list(next_) ? next_ : Shape::skip;
        f.array = true;
        frames_.push_back(std::move(f));
        // Called after the push so that next_ changes from the list's shape to the shape of its
        // first element. Without it the first provider in "providers" would be treated as skip.
        done();
    }
    void array_end() override {
        frames_.pop_back();
        done();
    }
    void key(std::string_view key, bool repeated) override {
        Frame& f = frames_.back();
        if (f.shape == Shape::info_map) {
            next_ = Shape::model_info;
        } else if (is_record(f.shape)) {
            auto shape = member_shape(f.shape, key);
            next_ = shape.value_or(Shape::skip);
            // Only known keys count, and the first repeated one in the object is kept. In an
            // info_map a repeated model name is not recorded, because that branch never touches
            // duplicate.
            if (shape && repeated && f.duplicate.empty()) f.duplicate = key;
        } else {
            next_ = Shape::skip;
        }
        f.key = key;
    }
    void scalar() override {
        // A scalar entry has no keys of its own, so it wipes the verdict of an earlier entry for
        // the same model. The check for an empty stack covers a document that is just a scalar.
        if (!frames_.empty() && frames_.back().shape == Shape::info_map) {
            frames_.back().entries[frames_.back().key].clear();
        }
        done();
    }

private:
    // State of one open object or array. key is the member last named, which object_end and scalar
    // use to find the entry of an info_map that a finished value belongs to.
    struct Frame {
        Shape shape = Shape::skip;
        bool array = false;
        std::string key;
        std::string duplicate;
        std::map<std::string, std::string> entries;  // info_map: model -> duplicate found
    };

    // After a value (or at a list's start): every element of a list has the
    // list's record shape; an object's members get theirs from their keys.
    void done() {
        // Objects need no reset here, because key() sets next_ before each member's value.
        if (frames_.empty() || !frames_.back().array) return;
        switch (frames_.back().shape) {
            case Shape::provider_list: next_ = Shape::provider; break;
            case Shape::header_list: next_ = Shape::header; break;
            case Shape::route_list: next_ = Shape::route; break;
            default: next_ = Shape::skip; break;
        }
    }

    // The scan starts at the outermost value, which is expected to be the configuration object
    // itself.
    Shape next_ = Shape::config;
    std::vector<Frame> frames_;
};

// Nothing when no known key repeats, else that key.
std::optional<std::string> repeated_known_key(std::string_view text) {
    DuplicateScan scan;
    json::scan_keys(text, scan);
    if (!scan.duplicate.empty()) return scan.duplicate;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading a record from a value. Each reader names the first problem.

class Reader {
public:
    // Reads the members of one object and remembers the first error. After an error the getters
    // leave their targets alone, so a caller can run a whole series of reads and check ok() once
    // at the end. The object is held by reference and must outlive the Reader.
    explicit Reader(const json::object& o, std::string what) : o_(o), what_(std::move(what)) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // A required member: false (and the error) when absent.
    const json::value* need(std::string_view key) {
        // A missing key sets the error, so the ok() test below turns both that case and an earlier
        // failure into nullptr.
        const json::value* v = o_.if_contains(key);
        if (v == nullptr) bad(key, "is missing");
        return ok() ? v : nullptr;
    }
    const json::value* maybe(std::string_view key) { return ok() ? o_.if_contains(key) : nullptr; }

    // An absent optional member leaves out untouched, so the default already in the record stands.
    // A JSON null is not the same as absent: it fails as not a string.
    void string(std::string_view key, std::string& out, bool required) {
        const json::value* v = required ? need(key) : maybe(key);
        if (v == nullptr) return;
        if (!v->is_string()) return bad(key, "is not a string");
        out.assign(v->get_string().data(), v->get_string().size());
    }
    void boolean(std::string_view key, bool& out) {
        const json::value* v = maybe(key);
        if (v == nullptr) return;
        if (!v->is_bool()) return bad(key, "is not true or false");
        out = v->get_bool();
    }
    // A value outside the range of U is an error, never cut down to fit. With a 16-bit U, 70000
    // gives the message "is not a whole number from 0 to 65535".
    template <class U>
    void unsigned_int(std::string_view key, U& out, bool required) {
        const json::value* v = required ? need(key) : maybe(key);
        if (v == nullptr) return;
        if (auto u = as_unsigned<U>(*v)) {
            out = *u;
        } else {
            bad_range<U>(key);
        }
    }
    // Three cases differ: an absent key keeps what out holds, null empties it, and a number in
    // range sets it. The null case reads back what route_json writes for a route without a limit.
    template <class U>
    void unsigned_or_none(std::string_view key, std::optional<U>& out) {
        const json::value* v = maybe(key);
        if (v == nullptr) return;
        if (v->is_null()) {
            out.reset();
        } else if (auto u = as_unsigned<U>(*v)) {
            out = *u;
        } else {
            bad_range<U>(key);
        }
    }
    // The member is required; enumeration_or_none is the variant that accepts an absent key or
    // null.
    template <class E, std::size_t N>
    void enumeration(std::string_view key, const std::array<std::string_view, N>& names, E& out) {
        const json::value* v = need(key);
        if (v == nullptr) return;
        if (auto e = as_enum<E>(names, *v)) {
            out = *e;
        } else {
            bad(key, "is not a known value");
        }
    }
    template <class E, std::size_t N>
    void enumeration_or_none(std::string_view key, const std::array<std::string_view, N>& names,
                             std::optional<E>& out) {
        const json::value* v = maybe(key);
        if (v == nullptr) return;
        if (v->is_null()) {
            out.reset();
        } else if (auto e = as_enum<E>(names, *v)) {
            out = *e;
        } else {
            bad(key, "is not a known value");
        }
    }
    // A list member; nullptr when absent (or wrong, with the error set).
    const json::array* list(std::string_view key, bool required) {
        const json::value* v = required ? need(key) : maybe(key);
        if (v == nullptr) return nullptr;
        if (!v->is_array()) {
            bad(key, "is not a list");
            return nullptr;
        }
        return &v->get_array();
    }
    void strings(std::string_view key, std::vector<std::string>& out) {
        const json::array* a = list(key, false);
        if (a == nullptr) return;
        // A list in the file replaces the earlier contents instead of adding to them. If a later
        // element is not a string, out is left partly filled, and the error tells the caller to
        // discard the record.
        out.clear();
        for (const auto& e : *a) {
            if (!e.is_string()) return bad(key, "holds something other than a string");
            out.emplace_back(e.get_string().data(), e.get_string().size());
        }
    }
    // nullptr stands for both absent and wrong type; the two are told apart by ok().
    const json::object* map(std::string_view key) {
        const json::value* v = maybe(key);
        if (v == nullptr) return nullptr;
        if (!v->is_object()) {
            bad(key, "is not an object");
            return nullptr;
        }
        return &v->get_object();
    }
    void fail_with(std::string message) {
        if (ok()) error_ = std::move(message);
    }

private:
    template <class U>
    static std::optional<U> as_unsigned(const json::value& v) {
        // Integers may be held as signed or unsigned, so both are accepted. Negative numbers,
        // floating-point values and other types give nullopt.
        std::uint64_t u = 0;
        if (v.is_uint64()) {
            u = v.get_uint64();
        } else if (v.is_int64() && v.get_int64() >= 0) {
            u = static_cast<std::uint64_t>(v.get_int64());
        } else {
            return std::nullopt;
        }
        // The comparison is made in 64 bits before narrowing; otherwise 65536 would turn into 0
        // for a 16-bit U.
        if (u > std::numeric_limits<U>::max()) return std::nullopt;
        return static_cast<U>(u);
    }
    template <class E, std::size_t N>
    static std::optional<E> as_enum(const std::array<std::string_view, N>& names,
                                    const json::value& v) {
        if (!v.is_string()) return std::nullopt;
        return enum_from<E>(names, std::string_view(v.get_string().data(), v.get_string().size()));
    }
    template <class U>
    void bad_range(std::string_view key) {
        std::string what = "is not a whole number from 0 to ";
        what += std::to_string(std::numeric_limits<U>::max());
        bad(key, what);
    }
    // Keeps the first problem and ignores later ones. A missing port in the top-level object
    // reads: "port" of the configuration is missing.
    void bad(std::string_view key, std::string_view problem) {
        if (!ok()) return;
        error_ = "\"";
        error_.append(key);
        error_ += "\" of ";
        error_ += what_;
        error_ += " ";
        error_.append(problem);
        error_ += ".";
    }

    const json::object& o_;
    std::string what_;
    std::string error_;
};

Status read_header(const json::value& v, Header& h) {
    if (!v.is_object()) return fail("A header of the configuration is not an object.");
    Reader r(v.get_object(), "a header");
    r.string("name", h.name, true);
    r.string("value", h.value, true);
    if (!r.ok()) return fail(r.error());
    return {};
}

// All members are optional, so an empty object is valid and leaves the defaults of ModelInfo in
// place.
Status read_model_info(const json::value& v, ModelInfo& m) {
    if (!v.is_object()) return fail("A model's information is not an object.");
    Reader r(v.get_object(), "a model's information");
    r.strings("endpoints", m.endpoints);
    r.boolean("off", m.off);
    r.boolean("no_reasoning", m.no_reasoning);
    r.unsigned_or_none("max_output", m.max_output);
    if (!r.ok()) return fail(r.error());
    return {};
}

Status read_provider(const json::value& v, Provider& p) {
    if (!v.is_object()) return fail("A provider of the configuration is not an object.");
    Reader r(v.get_object(), "a provider");
    r.string("id", p.id, true);
    r.string("name", p.name, true);
    r.enumeration("kind", kind_names, p.kind);
    r.string("base_url", p.base_url, true);
    r.enumeration("auth", auth_names, p.auth);
    // list() gives nullptr once an earlier member has failed, so the nested reads run only while
    // this reader is without error. A header's own failure can therefore be returned at once
    // without hiding an earlier one; model_info below relies on the same rule.
    if (const json::array* headers = r.list("headers", false)) {
        for (const auto& e : *headers) {
            Header h;
            if (auto st = read_header(e, h); !st) return st;
            p.headers.push_back(std::move(h));
        }
    }
    r.strings("models", p.models);
    r.enumeration_or_none("oauth", oauth_names, p.oauth);
    r.unsigned_int("active", p.active, false);
    if (const json::object* infos = r.map("model_info")) {
        for (const auto& m : *infos) {
            ModelInfo info;
            if (auto st = read_model_info(m.value(), info); !st) return st;
            p.model_info[std::string(m.key())] = std::move(info);
        }
    }
    // Covers the problems of the provider's own members, since those calls record an error instead
    // of returning it.
    if (!r.ok()) return fail(r.error());
    return {};
}

Status read_route(const json::value& v, Route& rt) {
    if (!v.is_object()) return fail("A route of the configuration is not an object.");
    Reader r(v.get_object(), "a route");
    r.string("id", rt.id, true);
    r.string("label", rt.label, true);
    r.string("provider", rt.provider, true);
    r.string("model", rt.model, true);
    r.enumeration("tier", tier_names, rt.tier);
    r.boolean("family_default", rt.family_default);
    r.unsigned_or_none("max_output", rt.max_output);
    r.boolean("thinking", rt.thinking);
    r.boolean("long_context", rt.long_context);
    if (!r.ok()) return fail(r.error());
    return {};
}

// ---------------------------------------------------------------------------
// Writing

json::value header_json(const Header& h) {
    json::object o;
    o["name"] = h.name;
    o["value"] = h.value;
    return o;
}

// Members at their plain state are left out, which read_model_info accepts as absent. A model with
// nothing to say still yields an empty object, so its entry in the map survives a save.
json::value model_info_json(const ModelInfo& m) {
    json::object o;
    if (!m.endpoints.empty()) {
        json::array a;
        for (const auto& e : m.endpoints) a.emplace_back(e);
        o["endpoints"] = std::move(a);
    }
    if (m.off) o["off"] = true;
    if (m.no_reasoning) o["no_reasoning"] = true;
    if (m.max_output) o["max_output"] = *m.max_output;
    return o;
}

json::value provider_json(const Provider& p) {
    json::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["kind"] = to_string(p.kind);
    o["base_url"] = p.base_url;
    o["auth"] = to_string(p.auth);
    json::array headers;
    for (const auto& h : p.headers) headers.push_back(header_json(h));
    o["headers"] = std::move(headers);
    json::array models;
    for (const auto& m : p.models) models.emplace_back(m);
    o["models"] = std::move(models);
    // Left out when there is no value, unlike a route's max_output, which is written as null. The
    // reader takes both forms.
    if (p.oauth) o["oauth"] = to_string(*p.oauth);
    o["active"] = p.active;
    if (!p.model_info.empty()) {
        json::object infos;
        // std::map keeps the keys in byte order, the order of the file.
        for (const auto& [model, info] : p.model_info) infos[model] = model_info_json(info);
        o["model_info"] = std::move(infos);
    }
    return o;
}

json::value route_json(const Route& r) {
    json::object o;
    o["id"] = r.id;
    o["label"] = r.label;
    o["provider"] = r.provider;
    o["model"] = r.model;
    o["tier"] = to_string(r.tier);
    o["family_default"] = r.family_default;
    if (r.max_output) {
        o["max_output"] = *r.max_output;
    } else {
        o["max_output"] = nullptr;
    }
    o["thinking"] = r.thinking;
    o["long_context"] = r.long_context;
    return o;
}

// ---------------------------------------------------------------------------
// Files

// An existing "config.json" that is not a Config would be lost by the next
// save (one typo would wipe every provider and route), so it moves aside
// first, owner-only, under a name that no earlier copy has.
Status keep_unreadable(const std::string& path) {
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // something to keep.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {};  // nothing there to lose
    if (S_ISDIR(st.st_mode)) return {};             // the rename will refuse it anyway
    // A file that reads as a Config may be overwritten and stays where it is. One that cannot be
    // read at all, or fails any check of config_from_json, goes on to be renamed.
    if (auto f = paths::read_file(path)) {
        if (config_from_json(f.bytes).ok()) return {};
    }
    std::string base = paths::join(paths::data_dir(), "config.unreadable-");
    // The time is clamped at 0, so a failed clock call, which returns -1, does not put a minus
    // sign into the name.
    base += std::to_string(static_cast<long long>(std::max<std::time_t>(std::time(nullptr), 0)));
    std::string aside;
    // Renaming onto an existing file would replace it, so a free name is sought first. With a time
    // of 1000 the candidates are config.unreadable-1000.json, then config.unreadable-1000-2.json,
    // then -3.
    for (int n = 1;; ++n) {
        aside = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".json";
        struct stat other;
        if (lstat(aside.c_str(), &other) != 0) break;
    }
    if (rename(path.c_str(), aside.c_str()) != 0) return fail(paths::os_error_text(errno));
    // chmod follows symbolic links, so it is limited to regular files; on a moved link it would
    // change the permissions of the link's target.
    if (S_ISREG(st.st_mode) && chmod(aside.c_str(), 0600) != 0) {
        return fail(paths::os_error_text(errno));
    }
    return {};
}

// The base of a provider's addresses.
std::string address_base(const Provider& p, Kind wire) {
    // Spaces and trailing slashes go first so that the "/v1" test below sees the real end of the
    // address.
    std::string_view b = text::trim(p.base_url);
    while (b.ends_with('/')) b.remove_suffix(1);
    // The anthropic paths bring their own "/v1", so one already in the base is removed to avoid
    // doubling it. A base ending in "/api/v1/" becomes "/api" here, and chat_url then yields
    // "/api/v1/messages". For the other kinds "/v1" stays, because their paths do not add it.
    if (wire == Kind::anthropic) {
        while (b.ends_with("/v1")) b.remove_suffix(3);
    }
    return std::string(b);
}

// The pointer refers into the provider's own map and lasts only as long as that entry does.
const ModelInfo* info_of(const Provider& p, std::string_view model) {
    auto it = p.model_info.find(std::string(model));
    return it == p.model_info.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view to_string(Kind k) { return kind_names[static_cast<std::size_t>(k)]; }
// These return views into the static tables, so the text outlives the caller's use. The enumerator
// must have an entry in its table, as the index is not checked.
std::string_view to_string(Auth a) { return auth_names[static_cast<std::size_t>(a)]; }
std::string_view to_string(OAuth o) { return oauth_names[static_cast<std::size_t>(o)]; }
std::string_view to_string(Tier t) { return tier_names[static_cast<std::size_t>(t)]; }

// Syntax errors are reported first, then repeated keys, then wrong or missing members. The result
// is as the file states it; filling a blank token or a zero port is left to normalize().
Result<Config> config_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    if (auto key = repeated_known_key(text)) {
        return fail("The configuration names \"" + *key + "\" twice in one object.");
    }
    if (!parsed->is_object()) return fail("The configuration is not a JSON object.");
    Config c;
    Reader r(parsed->get_object(), "the configuration");
    r.unsigned_int("port", c.port, true);
    r.string("token", c.token, true);
    const json::array* providers = r.list("providers", true);
    const json::array* routes = r.list("routes", true);
    r.boolean("autostart", c.autostart);
    r.string("theme", c.theme, false);
    // This check must come before the loops: the two list pointers are sure to be non-null only
    // when no error is set.
    if (!r.ok()) return fail(r.error());
    for (const auto& v : *providers) {
        Provider p;
        if (auto st = read_provider(v, p); !st) return fail(st.error());
        c.providers.push_back(std::move(p));
    }
    for (const auto& v : *routes) {
        Route rt;
        if (auto st = read_route(v, rt); !st) return fail(st.error());
        c.routes.push_back(std::move(rt));
    }
    return c;
}

// Writes all the members that the readers require, even when empty, so that the text passes
// config_from_json again on the next load.
std::string config_to_json(const Config& c) {
    json::object o;
    o["port"] = c.port;
    o["token"] = c.token;
    json::array providers;
    for (const auto& p : c.providers) providers.push_back(provider_json(p));
    o["providers"] = std::move(providers);
    json::array routes;
    for (const auto& r : c.routes) routes.push_back(route_json(r));
    o["routes"] = std::move(routes);
    o["autostart"] = c.autostart;
    o["theme"] = c.theme;
    return json::pretty(o);
}

// A missing, unreadable or invalid file yields the defaults without an error and is not touched
// here; the next save() moves it aside. Repairs made by normalize() exist only in memory until a
// save.
Config Config::load() {
    std::string path = paths::config_file();
    if (auto f = paths::read_file(path)) {
        if (auto c = config_from_json(f.bytes)) {
            c->normalize();
            return std::move(*c);
        }
    }
    return make_default();
}

Status Config::save() const {
    std::string bytes = config_to_json(*this);
    std::string path = paths::config_file();
    // Runs before the write, because afterwards the old contents would be gone. If the move fails,
    // nothing is written.
    if (auto st = keep_unreadable(path); !st) return fail("Couldn't save settings: " + st.error());
    if (auto st = paths::write_private(path, bytes); !st) {
        return fail("Couldn't save settings: " + st.error());
    }
    return {};
}

// Ensures a token that is not blank, a port other than 0, and at most one marked default per tier.
// The first marked route wins: with opus routes marked no, yes, yes, the second stays and the
// third is cleared. A tier with no mark is left so, which family_default() handles.
void Config::normalize() {
    if (text::is_blank(token)) token = new_token();
    if (port == 0) port = 8787;
    for (Tier t : {Tier::opus, Tier::sonnet, Tier::haiku}) {
        bool seen = false;
        for (auto& r : routes) {
            if (r.tier != t || !r.family_default) continue;
            if (seen) r.family_default = false;
            seen = true;
        }
    }
}

// Each call makes a new token, so two default configurations are not meant to compare equal.
Config Config::make_default() {
    Config c;
    c.port = 8787;
    c.token = new_token();
    c.autostart = true;
    return c;
}

// Returns the first match or nullptr. The pointer refers into the vector, so adding or removing
// providers can invalidate it.
const Provider* Config::provider(std::string_view id) const {
    for (const auto& p : providers) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Provider* Config::provider(std::string_view id) {
    // Reuses the const lookup. Dropping const is permitted because this overload runs on a Config
    // that is not const.
    return const_cast<Provider*>(std::as_const(*this).provider(id));
}

const Route* Config::route(std::string_view id) const {
    for (const auto& r : routes) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

Route* Config::route(std::string_view id) {
    return const_cast<Route*>(std::as_const(*this).route(id));
}

std::string Config::base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

// A marked route wins wherever it stands in the list; without one, the first route of the tier is
// used. nullptr means the tier has no routes.
const Route* Config::family_default(Tier tier) const {
    const Route* first = nullptr;
    for (const auto& r : routes) {
        if (r.tier != tier) continue;
        if (r.family_default) return &r;
        if (first == nullptr) first = &r;
    }
    return first;
}

void Config::set_family_default(std::string_view route_id) {
    const Route* chosen = route(route_id);
    // An unknown id changes nothing, so the tier keeps its present default instead of losing it.
    if (chosen == nullptr) return;
    Tier tier = chosen->tier;
    for (auto& r : routes) {
        // One pass both marks the chosen route and clears the others of its tier; routes of other
        // tiers keep their marks.
        if (r.tier == tier) r.family_default = r.id == route_id;
    }
}

// Routes refer to their provider by id, so they are removed with it. If a tier's marked route
// goes, family_default() falls back to the first one remaining.
void Config::remove_provider(std::string_view provider_id) {
    std::erase_if(providers, [&](const Provider& p) { return p.id == provider_id; });
    std::erase_if(routes, [&](const Route& r) { return r.provider == provider_id; });
}

std::string Route::wire_id() const { return "claude-kv-" + id; }

std::string Provider::chat_url() const { return chat_url(kind); }

// The wire kind may differ from the provider's own, for instance when it comes from kind_for(). It
// decides both the path added and how the base is trimmed.
std::string Provider::chat_url(Kind wire) const {
    std::string base = address_base(*this, wire);
    switch (wire) {
        case Kind::anthropic: return base + "/v1/messages";
        case Kind::open_ai: return base + "/chat/completions";
        case Kind::responses: return base + "/responses";
    }
    return base;
}

// Uses the provider's own kind, since a model list belongs to the provider and not to one model.
std::string Provider::models_url() const {
    std::string base = address_base(*this, kind);
    switch (kind) {
        case Kind::anthropic: return base + "/v1/models";
        case Kind::open_ai: return base + "/models";
        case Kind::responses:
            // Account backends list only the models of the announced client version.
            return oauth ? base + "/models?client_version=0.177.0" : base + "/models";
    }
    return base;
}

// Picks by a fixed preference, not by the order of the model's list: endpoints "/responses" and
// "/chat/completions" together give open_ai. A model without information, or with none of these
// three paths, uses the provider's kind.
Kind Provider::kind_for(std::string_view model) const {
    const ModelInfo* info = info_of(*this, model);
    if (info == nullptr) return kind;
    auto lists = [&](std::string_view path) {
        return std::find(info->endpoints.begin(), info->endpoints.end(), path) !=
               info->endpoints.end();
    };
    if (lists("/chat/completions")) return Kind::open_ai;
    if (lists("/responses")) return Kind::responses;
    if (lists("/v1/messages")) return Kind::anthropic;
    return kind;
}

// A model without recorded information counts as usable; only an explicit off excludes it.
bool Provider::model_usable(std::string_view model) const {
    const ModelInfo* info = info_of(*this, model);
    return info == nullptr || !info->off;
}

}  // namespace korv
