#pragma once
// Small helpers of the responses tests: parsing, fixtures, event rendering.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/golden.hpp"
#include "korv_test/json_text.hpp"

namespace responses_test {

inline korv::json::value parse(std::string_view text) { return korv_test::parse_json(text); }

inline std::string read_data(const std::string& name) {
    const char* dir = std::getenv("KORV_TEST_DATA");
    EXPECT_NE(dir, nullptr) << "KORV_TEST_DATA is not set";
    std::ifstream in(std::string(dir ? dir : ".") + "/responses/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline korv::json::value fixture(const std::string& name) { return parse(read_data(name)); }

// One compact line per event, ids normalised.
inline std::string lines(const std::vector<korv::json::value>& events) {
    std::string out;
    for (const auto& e : events) {
        out += korv::json::compact(e);
        out += '\n';
    }
    return korv_test::normalize_ids(out);
}

// Parses a JSON array text into a list of events.
inline std::vector<korv::json::value> event_list(std::string_view array_text) {
    std::vector<korv::json::value> out;
    auto v = parse(array_text);
    if (v.is_array()) {
        for (const auto& e : v.get_array()) out.push_back(e);
    }
    return out;
}

}  // namespace responses_test
