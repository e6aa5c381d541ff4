/*
 * Predicate formatters for gtest's EXPECT_PRED_FORMAT2, comparing with plain == and building a
 * message just on a mismatch. The overloads take strings, optional strings or optional lists of
 * strings, and render their values through one shared fingerprint helper. The expression text
 * gtest passes in is printed as written, so arguments should be named values rather than literals.
 */
#pragma once
// Assertions on texts that hold secrets: a failure shows sizes and a hash,
// never the text itself.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv_test {

// The mask keeps the low 24 bits of the hash, so two different texts can show the same number; the
// verdict comes from ==, not from this.
inline std::string secret_fingerprint(std::string_view s) {
    return std::to_string(s.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string_view>{}(s) & 0xffffff);
}

// EXPECT_PRED_FORMAT2(korv_test::SameSecret, actual, expected)
inline testing::AssertionResult SameSecret(const char* a_expr, const char* b_expr,
                                           const std::string& a, const std::string& b) {
    if (a == b) return testing::AssertionSuccess();
    return testing::AssertionFailure() << a_expr << " (" << secret_fingerprint(a) << ") differs from "
                                       << b_expr << " (" << secret_fingerprint(b) << ")";
}

// An absent value and an empty string are unequal here, and the message keeps them apart:
// "nothing" against "0 bytes, hash ...".
inline testing::AssertionResult SameSecret(const char* a_expr, const char* b_expr,
                                           const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
    if (a == b) return testing::AssertionSuccess();
    auto show = [](const std::optional<std::string>& s) {
        return s ? secret_fingerprint(*s) : std::string("nothing");
    };
    return testing::AssertionFailure() << a_expr << " (" << show(a) << ") differs from " << b_expr
                                       << " (" << show(b) << ")";
}

inline testing::AssertionResult SameSecrets(const char* a_expr, const char* b_expr,
                                            const std::optional<std::vector<std::string>>& a,
                                            const std::optional<std::vector<std::string>>& b) {
    if (a == b) return testing::AssertionSuccess();
    // Items are shown in list order, so a reader can find the position that differs.
    auto show = [](const std::optional<std::vector<std::string>>& v) {
        if (!v) return std::string("nothing");
        std::string out = std::to_string(v->size()) + " items:";
        for (const auto& s : *v) out += " [" + secret_fingerprint(s) + "]";
        return out;
    };
    return testing::AssertionFailure() << a_expr << " (" << show(a) << ") differs from " << b_expr
                                       << " (" << show(b) << ")";
}

}  // namespace korv_test
