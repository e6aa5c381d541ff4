#pragma once
// JSON texts written inline in tests: a text that does not parse fails the
// test and yields null, so the test goes on to report what it checks.

#include <gtest/gtest.h>

#include <string_view>

#include "korv/base/json.hpp"

namespace korv_test {

inline korv::json::value parse_json(std::string_view text) {
    auto v = korv::json::parse(text);
    EXPECT_TRUE(v.ok()) << "not JSON: " << text;
    return v.ok() ? *v : korv::json::value();
}

}  // namespace korv_test
