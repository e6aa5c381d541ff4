#pragma once
// Character rules both JSON readers share (the tree reader in json.cpp and
// the one-pass writer in json_rewrite.cpp), so they accept the same text.

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORV_JSON_AVX2 1
#endif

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

// Whether string scans may take 32 bytes at a time: the processor has AVX2
// and no test asked for the baseline scan.
bool wide_scan();

#if defined(KORV_JSON_AVX2)

// One bit per byte of v at which the text stops being well-formed UTF-8 (the
// same rule as utf8_length), prev being the 32 bytes before v. A cut
// sequence is flagged at the byte where its next continuation is missing;
// a sequence cut by v's end shows in the next block. Bytes before a string
// are always ASCII, so a scan starting at one passes zeros as prev.
[[gnu::target("avx2")]] inline std::uint32_t utf8_errors(__m256i v, __m256i prev) {
    // Each byte with the one, two and three bytes before it.
    const __m256i joint = _mm256_permute2x128_si256(prev, v, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(v, joint, 15);
    if (_mm256_movemask_epi8(_mm256_or_si256(v, prev1)) == 0) return 0;
    const __m256i prev2 = _mm256_alignr_epi8(v, joint, 14);
    const __m256i prev3 = _mm256_alignr_epi8(v, joint, 13);

    // Classes of a byte pair, one bit each; a pair is wrong when all three
    // lookups (first byte's high and low nibble, second byte's high nibble)
    // share a bit.
    constexpr char too_short = 1 << 0;   // lead then no continuation
    constexpr char too_long = 1 << 1;    // ASCII then continuation
    constexpr char overlong3 = 1 << 2;   // E0 80..9F
    constexpr char too_large = 1 << 3;   // F4 90..BF, F5.. 90..BF
    constexpr char surrogate = 1 << 4;   // ED A0..BF
    constexpr char overlong2 = 1 << 5;   // C0, C1 then continuation
    constexpr char big_or_ol4 = 1 << 6;  // F5.. 80..8F; F0 80..8F
    constexpr char two_conts = static_cast<char>(1 << 7);  // continuation then continuation
    constexpr char carry = too_short | too_long | two_conts;

    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble);
    const __m256i lo1 = _mm256_and_si256(prev1, nibble);
    const __m256i hi2 = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);

    const __m256i first_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_conts,
                         two_conts, two_conts, two_conts, too_short | overlong2, too_short,
                         too_short | overlong3 | surrogate, too_short | too_large | big_or_ol4, too_long,
                         too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_conts, two_conts,
                         two_conts, two_conts, too_short | overlong2, too_short,
                         too_short | overlong3 | surrogate, too_short | too_large | big_or_ol4),
        hi1);
    constexpr char l0 = carry | overlong3 | overlong2 | big_or_ol4;
    constexpr char l1 = carry | overlong2;
    constexpr char l4 = carry | too_large;
    constexpr char l5 = carry | too_large | big_or_ol4;
    constexpr char ld = carry | too_large | big_or_ol4 | surrogate;
    const __m256i first_low = _mm256_shuffle_epi8(
        _mm256_setr_epi8(l0, l1, carry, carry, l4, l5, l5, l5, l5, l5, l5, l5, l5, ld, l5, l5,  //
                         l0, l1, carry, carry, l4, l5, l5, l5, l5, l5, l5, l5, l5, ld, l5, l5),
        lo1);
    constexpr char c8 = too_long | overlong2 | two_conts | overlong3 | big_or_ol4;
    constexpr char c9 = too_long | overlong2 | two_conts | overlong3 | too_large;
    constexpr char cab = too_long | overlong2 | two_conts | surrogate | too_large;
    const __m256i second_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
                         c8, c9, cab, cab, too_short, too_short, too_short, too_short,  //
                         too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
                         c8, c9, cab, cab, too_short, too_short, too_short, too_short),
        hi2);
    const __m256i pair = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);

    // The third and fourth bytes of a sequence: continuations that only
    // the lead two or three bytes back allows (their pair reads two_conts).
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    const __m256i error = _mm256_xor_si256(must, pair);
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(error, _mm256_setzero_si256())));
}

// One bit per byte of v that ends a plain run: '"', '\\' or a control byte.
[[gnu::target("avx2")]] inline std::uint32_t string_stops(__m256i v) {
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                                         control);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(stop));
}

#endif

}  // namespace korv::json::detail
