#pragma once
// Character rules both JSON readers share (the tree reader in json.cpp and
// the one-pass writer in json_rewrite.cpp), so they accept the same text.

#include <cstddef>

namespace korv::json::detail {

// The length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF), or 0.
inline std::size_t utf8_length(const char* p, const char* end) {
    auto b = [p](int i) { return static_cast<unsigned char>(p[i]); };
    auto tail = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    const std::ptrdiff_t left = end - p;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return left >= 2 && tail(b(1)) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || !tail(b(2))) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return b(1) >= lo && b(1) <= hi ? 3 : 0;
    }
    if (c < 0xF5) {
        if (left < 4 || !tail(b(2)) || !tail(b(3))) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return b(1) >= lo && b(1) <= hi ? 4 : 0;
    }
    return 0;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a number, or -1.
inline int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace korv::json::detail
