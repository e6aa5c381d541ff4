/*
 * Checks generated identifiers and tokens by sampling: the form is asserted on each sample, while
 * randomness is judged by counts with wide margins. It also checks the hex encoder and the helper
 * that replaces generated ids in golden text with fixed placeholders.
 */
#include "korv/base/ids.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace {

TEST(Ids, IdentifiersUseTheAlphabetUniformly) {
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
    std::array<int, 256> seen{};
    std::set<std::string> distinct;
    for (int i = 0; i < 20000; ++i) {
        std::string id = korv::new_id();
        ASSERT_EQ(id.size(), 6u);
        for (char c : id) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << id;
            ++seen[static_cast<unsigned char>(c)];
        }
        distinct.insert(id);
    }
    // Six characters out of 32 give about 1.07 billion ids, so 20000 draws should repeat less than
    // once on average; up to 99 repeats pass.
    EXPECT_GT(distinct.size(), 19900u);
    for (char c : alphabet) {
        // 120000 draws over 32 characters: 3750 expected each.
        EXPECT_GT(seen[static_cast<unsigned char>(c)], 3300) << c;
        EXPECT_LT(seen[static_cast<unsigned char>(c)], 4200) << c;
    }
}

TEST(Ids, TokensAreKvAndFortyEightHexDigits) {
    std::array<std::set<char>, 48> per_position;
    std::string previous;
    for (int i = 0; i < 2000; ++i) {
        std::string t = korv::new_token();
        ASSERT_EQ(t.size(), 51u);
        ASSERT_EQ(t.substr(0, 3), "kv-");
        for (std::size_t k = 0; k < 48; ++k) {
            char c = t[3 + k];
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
            per_position[k].insert(c);
        }
        EXPECT_NE(t, previous);
        previous = t;
    }
    // With 2000 samples, each position should have shown all 16 digits; a constant or biased
    // position would miss some.
    for (const auto& p : per_position) EXPECT_EQ(p.size(), 16u);
}

TEST(Ids, ToHex) {
    // The explicit length keeps the leading NUL byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(korv::to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(korv::to_hex(""), "");
}

}  // namespace

#include "korv_test/golden.hpp"

namespace {

TEST(Golden, NormalizesGeneratedIds) {
    std::string text = "{\"id\":\"msg_kv0123456789abcdef01234567\",\"t\":\"toolu_ab23cd\","
                       "\"r\":\"resp_0123456789abcdef01234567\",\"k\":\"" +
                       korv::new_token() + "\",\"keep\":\"toolu_short\",\"x\":\"fc_123\"}";
    EXPECT_EQ(korv_test::normalize_ids(text),
              "{\"id\":\"msg_kv@\",\"t\":\"toolu_@6\",\"r\":\"resp_@\",\"k\":\"kv-@\","
              "\"keep\":\"toolu_short\",\"x\":\"fc_123\"}");
}

}  // namespace
