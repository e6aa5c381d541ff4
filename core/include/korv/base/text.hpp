#pragma once
// Text helpers that do not depend on the locale: Unicode White_Space
// trimming, ASCII-only case folding, lossy UTF-8 decoding and counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace korv::text {

// Trims the Unicode White_Space set (25 code points) from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when s is empty or only White_Space.
bool is_blank(std::string_view s);

// True for a White_Space code point.
bool is_white_space(char32_t c);

// ASCII letters folded to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view utf8);

// The first n scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view utf8, std::size_t n);

// Length of the longest prefix of bytes that ends on a complete UTF-8
// sequence or an invalid byte: what can be decoded now without splitting a
// character that the next chunk may complete.
std::size_t complete_utf8_prefix(std::string_view bytes);

}  // namespace korv::text
