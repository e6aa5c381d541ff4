/*
 * Handles text as UTF-8 bytes: trimming Unicode white space, ASCII-only case folding, repairing
 * ill-formed input, and counting or cutting by code point. Trimming and repair rest on a strict
 * decoder that returns 0 for bytes that are not well formed; trimming stops at them, while repair
 * replaces them and skips ahead by the length of the broken piece. That same length decides which
 * tail of a chunk has to wait for more bytes. Nothing here keeps state, and returned views point
 * into the caller's bytes, which must outlive them.
 */
#include "korv/base/text.hpp"

namespace korv::text {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes
// there are not a complete well-formed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t v;
    // lo and hi bound the second byte only. After E0 and F0 the raised lo refuses overlong forms;
    // after ED the lowered hi refuses surrogates, and after F4 anything above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so neither
    // can start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (t & 0x3F);
    }
    cp = v;
    return len;
}

// Length of the maximal subpart of an ill-formed sequence at s[i] (at least 1).
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    // Counts the bytes that still fit a valid sequence: E2 82 41 gives 2, but E0 80 gives 1, since
    // 80 is below the A0 that E0 requires. The ranges must match those in decode.
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    return k;
}

// Decodes the last code point ending at s[end-1]; 0 when not well formed.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) {
    // Tries ever earlier starts until a sequence ends exactly at end. For E2 82 AC, the starts at
    // AC and 82 fail and E2 matches with length 3.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        std::size_t n = decode(s, end - len, cp);
        if (n == len) return len;
    }
    return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        // cp is set only when n is not 0, so n must be tested first.
        if (n == 0 || !is_white_space(cp)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        char32_t cp;
        std::size_t n = decode_back(s, end, cp);
        if (n == 0 || !is_white_space(cp)) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// An ill-formed byte stops the trimming, so text containing one is not blank.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Bytes from 0x80 up are left alone, so UTF-8 sequences survive and the locale plays no part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // ASCII folding never changes the length, so differing sizes settle it.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy the ASCII run at once; it is the common case.
        std::size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        out.append(bytes.data() + i, j - i);
        i = j;
        if (i >= bytes.size()) break;
        char32_t cp;
        std::size_t n = decode(bytes, i, cp);
        if (n) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            // One U+FFFD stands for each broken piece: E2 82 followed by "b" gives one mark and
            // then "b", while FF FE gives two.
            out.append("\xEF\xBF\xBD");
            i += maximal_subpart(bytes, i);
        }
    }
    return out;
}

// Counts every byte that is not a continuation byte, which equals the number of code points only
// for well-formed input.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view first_scalars(std::string_view utf8, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // Cuts just before the start of code point n + 1. With "aé€" and n = 2 the starts lie
            // at 0, 1 and 3, so the first three bytes are returned; shorter text comes back whole.
            if (seen == n) return utf8.substr(0, i);
            ++seen;
        }
    }
    return utf8;
}

// Returns how many bytes can be handled now; the caller keeps the rest and puts it before the next
// chunk. For "a" E2 82 the result is 1.
std::size_t complete_utf8_prefix(std::string_view bytes) {
    // Look back at most three bytes for the start of a sequence that the
    // next chunk could still complete.
    std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        std::size_t i = size - back;
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking
        if (c < 0x80) return size;
        std::size_t need = c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        // Hold back only a tail that is short and valid so far. E0 80 is short too, but no later
        // byte can mend it, so it is passed on at once.
        if (need > back && maximal_subpart(bytes, i) == back) return i;
        return size;
    }
    // Reached for empty input, or when the bytes looked at are all continuation bytes, as at the
    // end of a complete four-byte sequence.
    return size;
}

}  // namespace korv::text
