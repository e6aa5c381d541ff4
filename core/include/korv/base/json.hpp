#pragma once
// JSON values for every document the system reads or writes: Boost.JSON's
// insertion-ordered values, our own reader (exact doubles, bounded depth,
// optional duplicate-key rejection) and our own writer (the escapes and the
// number text every file and wire format here expects).

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korv/base/result.hpp"

namespace korv::json {

using value = boost::json::value;
using object = boost::json::object;
using array = boost::json::array;
using string = boost::json::string;
using kind = boost::json::kind;
using storage_ptr = boost::json::storage_ptr;

// How a document is read.
struct ParseOptions {
    // Client tool schemas nest deeply; the walkers recurse, so keep a bound.
    std::size_t max_depth = 256;
    // Refuses an object naming any key twice (scan_keys tells which keys repeat).
    bool reject_duplicates = false;
    // Where the values are kept (the default storage when empty). A
    // request's tree that is read, converted and dropped at once does best
    // in one BlockStorage shared with its conversion.
    storage_ptr storage{};
};

// A storage for the tree of a text of this size that is read, used and
// dropped at once: values are carved from large blocks, none is freed on its
// own (dropping a tree costs nothing), and all of it goes with the holder.
// Values in it do not keep it alive: every one must be gone before the
// holder is.
class BlockStorage {
public:
    explicit BlockStorage(std::size_t text_size);
    ~BlockStorage();
    BlockStorage(const BlockStorage&) = delete;
    BlockStorage& operator=(const BlockStorage&) = delete;

    storage_ptr storage() const;

private:
    std::unique_ptr<boost::json::monotonic_resource> resource_;
};

// What scan_keys reports of a document, in text order, without building any
// value: where objects and arrays open and close, each member's key (escapes
// decoded) and each other value.
class KeyScan {
public:
    virtual ~KeyScan() = default;
    virtual void object_begin() {}
    virtual void object_end() {}
    virtual void array_begin() {}
    virtual void array_end() {}
    // repeated: the same object gave this key before.
    virtual void key(std::string_view key, bool repeated) = 0;
    // A string, number, boolean or null.
    virtual void scalar() {}

    bool stopped() const { return stopped_; }

protected:
    // Ends the scan after the current hook.
    void stop() { stopped_ = true; }

private:
    bool stopped_ = false;
};

// Reads exactly one JSON value (white space may surround it). Doubles are
// exact (re-read from their literal), a number that overflows to infinity is
// an error, "-0" is kept as the double -0.0. Without reject_duplicates a
// repeated key keeps the later value at the first key's position.
Result<value> parse(std::string_view text, const ParseOptions& options = {});

namespace detail {
// The reader parse() must agree with in every verdict, message and value
// (Boost's own parser); parse() hands it every document it does not accept.
Result<value> parse_reference(std::string_view text, const ParseOptions& options = {});
// Whether a number literal out of a double's range is too large (refused)
// rather than too small (read as zero).
bool literal_overflows(std::string_view literal);
}  // namespace detail

// Walks text through scan (nesting bounded by max_depth as in parse); the
// walk ends at the first syntax error or when the scan stops it. Learns which
// keys repeat where a lenient parse would silently keep the later value.
void scan_keys(std::string_view text, KeyScan& scan, std::size_t max_depth = 256);

// Compact text: no white space at all.
std::string compact(const value& v);
void compact_to(std::string& out, const value& v);

// Pretty text: two-space indent, ": " after keys, empty [] and {} inline.
std::string pretty(const value& v, bool final_newline = false);

// Appends a quoted JSON string: '"' and '\\' escaped, \b \t \n \f \r, other
// control characters as \u00xx (lower case); everything else as it is.
void write_string(std::string& out, std::string_view s);

// Appends the shortest text that reads back as the same double, keeping it
// a double: 0.7 -> 0.7, 1024.0 -> 1024.0, never 7E-1.
void write_double(std::string& out, double d);

// Removes a key by moving the object's last member into its place (the one
// removal rule of every document the gateway writes). True when it existed.
bool swap_remove(object& o, std::string_view key);

// The string held by v (or by o[key]); nothing when absent or not a string.
std::optional<std::string_view> str(const value* v);
std::optional<std::string_view> str(const object& o, std::string_view key);
std::optional<std::string_view> str(const value& v, std::string_view key);

// A count: a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> count(const value* v);
std::optional<std::uint64_t> count(const object& o, std::string_view key);

// Member lookup that tolerates a non-object; nullptr when absent.
const value* get(const value& v, std::string_view key);
const value* get(const object& o, std::string_view key);
const object* get_object(const value& v, std::string_view key);
const array* get_array(const value& v, std::string_view key);
// Overloads for an object, so passing one never builds a temporary value.
const object* get_object(const object& o, std::string_view key);
const array* get_array(const object& o, std::string_view key);

// JSON-pointer lookup ("/error/message"); nullptr when any step is missing.
const value* pointer(const value& v, std::string_view ptr);

}  // namespace korv::json
