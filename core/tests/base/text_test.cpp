/*
 * Checks the text helpers for trimming, ASCII case folding, repairing ill-formed UTF-8 and cutting
 * by characters. Each function is called directly with no shared state, and non-ASCII input is
 * spelled as byte escapes.
 */
#include "korv/base/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korv::text;

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"ascii", " \t\n\v\f\r a b \r\n", "a b"},
        {"nbsp_and_ideographic", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF", "x"},
        {"next_line_u0085", "\xC2\x85y\xC2\x85", "y"},
        {"line_sep_u2028", "\xE2\x80\xA8z\xE2\x80\xA9", "z"},
        {"zero_width_space_kept", "\xE2\x80\x8Bq\xE2\x80\x8B", "\xE2\x80\x8Bq\xE2\x80\x8B"},
        {"mongolian_vowel_sep_kept", "\xE1\xA0\x8Eq", "\xE1\xA0\x8Eq"},
        {"all_blank", " \xE2\x80\x80 ", ""},
        {"empty", "", ""},
    };
    // U+200B and U+180E lack the Unicode White_Space property, so trim keeps them.
    for (const auto& r : rows) EXPECT_EQ(trim(r.in), r.out) << r.name;
    EXPECT_TRUE(is_blank(" \xE3\x80\x80\t"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, AsciiFoldLeavesOtherBytes) {
    EXPECT_EQ(ascii_lower("OpUS \xC3\x89"), "opus \xC3\x89");
    EXPECT_TRUE(ascii_iequals("Claude Sonnet", "claude SONNET"));
    // These are capital and small e with acute accent; folding covers ASCII letters alone.
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, LossyUtf8MaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"valid", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"overlong_4", "\xF0\x80\x80", R + R + R},
        {"overlong_2", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"truncated_at_end", "a\xE2\x82", "a" + R},
        {"truncated_mid", "\xE2\x82z", R + "z"},
        {"lone_continuation", "\x80\x80", R + R},
        {"above_max", "\xF4\x90\x80\x80", R + R + R + R},
        {"ff", "\xFF", R},
    };
    // E2 82 begins a valid sequence, so it becomes one mark; F0 80 cannot, so F0 80 80 becomes
    // three.
    for (const auto& r : rows) EXPECT_EQ(lossy_utf8(r.in), r.out) << r.name;
}

TEST(Text, ScalarsAndPrefixes) {
    EXPECT_EQ(scalar_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(first_scalars("a\xC3\xA9\xF0\x9F\x98\x80", 2), "a\xC3\xA9");
    EXPECT_EQ(first_scalars("ab", 5), "ab");
    // E2 82 may still be completed and is left out. In the last case 80 cannot follow F0, so
    // waiting is pointless and all 4 bytes count.
    EXPECT_EQ(complete_utf8_prefix("ab\xE2\x82"), 2u);
    EXPECT_EQ(complete_utf8_prefix("ab\xE2\x82\xAC"), 5u);
    EXPECT_EQ(complete_utf8_prefix("ab\xF0"), 2u);
    EXPECT_EQ(complete_utf8_prefix("ab\xFF"), 3u) << "an invalid byte never completes";
    EXPECT_EQ(complete_utf8_prefix("ab\xF0\x80"), 4u) << "already ill-formed";
}

}  // namespace
