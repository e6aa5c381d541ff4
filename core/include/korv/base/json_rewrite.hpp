#pragma once
// One pass over a JSON text that accepts exactly what json::parse accepts and
// writes what json::compact would write for the parsed tree, without building
// the tree. A request that is only edited at its top level (a passthrough)
// never needs one; its top-level members are reported so they can be read
// and replaced in the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::json {

// A range of a compact text.
struct Span {
    std::size_t pos = 0;
    std::size_t size = 0;
};

// A member of the top-level object: its key as written (quotes included) and
// its value.
struct TopMember {
    Span key;
    Span value;
};

// A document in compact form; its top-level members, in order, when it is an
// object (no key appears twice).
struct Compacted {
    std::string text;
    bool object = false;
    std::vector<TopMember> members;

    std::string_view at(Span s) const { return std::string_view(text).substr(s.pos, s.size); }
    // The member whose key reads `key`; nullptr when absent.
    const TopMember* find(std::string_view key) const;
};

enum class Rewrite {
    done,         // valid: `out` holds the compact text
    invalid,      // json::parse refuses the text
    not_handled,  // read it with json::parse instead (an object naming a key
                  // twice, an exponent near the reader's limits)
};

// Compacts `text` into `out` (max_depth as json::parse's).
Rewrite rewrite_compact(std::string_view text, Compacted& out, std::size_t max_depth = 256);
// The same; a text already in compact form is moved into `out` rather than
// copied (`text` is left empty then, and only then).
Rewrite rewrite_compact_taking(std::string& text, Compacted& out, std::size_t max_depth = 256);

// The string a compact value holds, escapes decoded; nothing for another kind.
std::optional<std::string> string_of(std::string_view compact_value);

// The count a compact value holds, as json::count reads it from a tree.
std::optional<std::uint64_t> count_of(std::string_view compact_value);

namespace detail {
// Strings are scanned with the widest vectors the processor has; tests of
// the baseline scan turn that off.
void scan_with_baseline_only(bool on);
}  // namespace detail

}  // namespace korv::json
