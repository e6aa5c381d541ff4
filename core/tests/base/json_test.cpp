/*
 * Feeds JSON texts to the reader, the writers, the key scan and the tree accessors, and compares
 * what comes back with spelled-out results. Most cases parse a literal, sometimes edit the tree in
 * place, and check its compact text, so one comparison covers values, number spelling and member
 * order. The key scan builds no tree to inspect; a recording handler turns its callbacks into one
 * line of tokens instead. String escaping is checked against a slow byte-by-byte reference built
 * inside the test. The tests share no objects, but the locale test changes process-wide state and
 * has to put it back.
 */
#include "korv/base/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <clocale>
#include <string>

namespace {

using korv::json::compact;
using korv::json::parse;
using korv::json::pretty;

// One row of the table: in is parsed, and out is the compact text expected from it, which often
// differs from in. The name serves only to identify a failing row.
struct RoundTrip {
    const char* name;
    const char* in;
    const char* out;
};

// The spelling of a number decides its kind, and the writer keeps that kind visible: 1024 written
// as a float keeps its .0, while 42 gains none. An integer cannot hold the sign of -0, so it comes
// back as -0.0. One past the uint64 maximum becomes a double; it is 2^64, which a double holds
// exactly, so its digits survive.
TEST(Json, CompactRoundTripTable) {
    const RoundTrip rows[] = {
        {"float_point_seven", "0.7", "0.7"},
        {"float_integral", "1024.0", "1024.0"},
        {"float_exponent_integral", "1e3", "1000.0"},
        {"negative_zero", "-0", "-0.0"},
        {"negative_zero_float", "-0.0", "-0.0"},
        {"int", "42", "42"},
        {"negative_int", "-42", "-42"},
        {"uint64_max", "18446744073709551615", "18446744073709551615"},
        {"beyond_uint64_is_double", "18446744073709551616", "18446744073709551616.0"},
        {"tiny", "1e-7", "1e-07"},
        {"underflow_to_zero", "1e-400", "0.0"},
        {"exact_17_digits", "0.30000000000000004", "0.30000000000000004"},
        {"object_order", "{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},
        {"nested", "[{\"a\":[]},{},null,true,false]", "[{\"a\":[]},{},null,true,false]"},
        {"escapes", "\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\\\/\\u007f\\u00e9\\u2028\"",
         "\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xc3\xa9\xe2\x80\xa8\""},
        {"control_lower_hex", "\"\\u001F\"", "\"\\u001f\""},
        {"whitespace_around", " \n{ \"a\" : 1 }\t", "{\"a\":1}"},
    };
    for (const auto& r : rows) {
        auto v = parse(r.in);
        ASSERT_TRUE(v.ok()) << r.name << ": " << v.error();
        EXPECT_EQ(compact(*v), r.out) << r.name;
    }
}

// The comparison is exact, with no tolerance, because from_chars gives the correctly rounded
// double. 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and must round to the even
// neighbour, 9007199254740992.
TEST(Json, ExactDoublesMatchFromChars) {
    // Boost 1.81 alone gets some 17-digit literals one ULP wrong.
    const char* literals[] = {"0.1", "2.2250738585072014e-308", "9007199254740993.0",
                              "0.8396349936580532", "1.7976931348623157e308",
                              "4.9406564584124654e-324", "3.141592653589793238462643"};
    for (const char* lit : literals) {
        auto v = parse(lit);
        ASSERT_TRUE(v.ok()) << lit;
        // get_double may only be called on a value that holds a double, so the kind is asserted
        // first.
        ASSERT_TRUE(v->is_double()) << lit;
        double expected = 0;
        std::string_view s(lit);
        std::from_chars(s.data(), s.data() + s.size(), expected);
        EXPECT_EQ(v->get_double(), expected) << lit;
    }
}

// Overflow is refused, although underflow is accepted as zero in the table above (1e-400). The
// rest are a blank text, trailing text, a byte order mark, a broken UTF-8 byte, a lone surrogate,
// and common extensions such as trailing commas and comments.
TEST(Json, RefusedDocuments) {
    const char* rows[] = {
        "1e400", "-1e400", "{\"a\":1e999}", "", "   ", "{} x", "\xEF\xBB\xBF{}", "\"\xff\"",
        "\"\\ud800\"", "[1,]", "{\"a\":1,}", "// c\n{}", "NaN", "Infinity", "01",
    };
    for (const char* r : rows) {
        EXPECT_FALSE(parse(r).ok()) << r;
    }
}

TEST(Json, NestingIsBounded) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_TRUE(parse(deep).ok()) << "client schemas nest deeply";
    std::string too_deep(300, '[');
    too_deep += std::string(300, ']');
    // The same 300 levels fail under the default bound and pass once max_depth is 400, so it is
    // the option that refuses them and not a fixed limit of the reader.
    EXPECT_FALSE(parse(too_deep).ok());
    EXPECT_TRUE(parse(too_deep, {.max_depth = 400}).ok());
}

TEST(Json, DuplicateKeys) {
    // Lenient: the later value wins at the first key's place.
    auto lenient = parse("{\"a\":1,\"b\":2,\"a\":3}");
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ(compact(*lenient), "{\"a\":3,\"b\":2}");

    // Strict mode checks at every depth, here inside an object within an array, and compares keys
    // only: two equal members "k":1 are still a repeat.
    korv::json::ParseOptions strict{.reject_duplicates = true};
    EXPECT_FALSE(parse("{\"a\":1,\"b\":2,\"a\":3}", strict).ok());
    EXPECT_FALSE(parse("[{\"x\":{\"k\":1,\"k\":1}}]", strict).ok());
    auto nested_ok = parse("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", strict);
    ASSERT_TRUE(nested_ok.ok()) << "the same key in different objects is fine";
    EXPECT_EQ(compact(*nested_ok), "{\"a\":{\"a\":1},\"b\":{\"a\":2}}");
    // A key split by an escape is still the same key.
    EXPECT_FALSE(parse("{\"ab\":1,\"a\\u0062\":2}", strict).ok());
}

// Writes every scan event as one token, keys as k:<key> or k!<key> (repeated).
class Recorder : public korv::json::KeyScan {
public:
    // An empty stop_at means the scan is never asked to stop, so an empty key cannot serve as the
    // stopping point.
    explicit Recorder(std::string stop_at = {}) : stop_at_(std::move(stop_at)) {}
    std::string events;

    void object_begin() override { add("{"); }
    void object_end() override { add("}"); }
    void array_begin() override { add("["); }
    void array_end() override { add("]"); }
    // The token is added before stop() is called, so the key that ends the scan is the last one
    // recorded.
    void key(std::string_view key, bool repeated) override {
        add((repeated ? "k!" : "k:") + std::string(key));
        if (!stop_at_.empty() && key == stop_at_) stop();
    }
    // The value's type and content are dropped: a string, a number and null all become v.
    void scalar() override { add("v"); }

private:
    // The space goes before every token but the first, so the expected texts carry no trailing
    // space.
    void add(const std::string& e) {
        if (!events.empty()) events.push_back(' ');
        events += e;
    }
    std::string stop_at_;
};

// Seen keys have to be kept per open object: after the inner object closes, y is new to the outer
// one while x still counts as repeated. Errors produce no token; the record simply ends with the
// events that came before.
TEST(Json, ScanKeysTellsWhichKeysRepeat) {
    const struct {
        const char* name;
        std::string text;
        const char* events;
    } rows[] = {
        {"scalars", R"(["s",1,-2,1.5,true,null])", "[ v v v v v v ]"},
        {"repeat_in_one_object", R"({"a":1,"b":2,"a":3,"a":{}})", "{ k:a v k:b v k!a v k!a { } }"},
        {"same_key_in_other_objects", R"({"a":{"a":1},"b":[{"a":2},{"a":3,"a":4}]})",
         "{ k:a { k:a v } k:b [ { k:a v } { k:a v k!a v } ] }"},
        {"outer_keys_survive_an_inner_object", R"({"x":{"y":1},"y":2,"x":3})", "{ k:x { k:y v } k:y v k!x v }"},
        {"escaped_and_plain_are_one_key", R"({"ab":1,"a\u0062":2})", "{ k:ab v k!ab v }"},
        {"empty_key", R"({"":1,"":2})", "{ k: v k! v }"},
        {"stops_at_a_syntax_error", R"({"a":1,"a":2,)", "{ k:a v k!a v"},
        {"stops_at_trailing_text", R"({"a":1} {"b":2})", "{ k:a v }"},
    };
    for (const auto& row : rows) {
        Recorder r;
        korv::json::scan_keys(row.text, r);
        EXPECT_EQ(r.events, row.events) << row.name;
    }
    // A key split across the parser's internal buffers is reported whole.
    std::string long_key(5000, 'k');
    Recorder split;
    korv::json::scan_keys("{\"" + long_key + "\":1,\"" + long_key + "\":2}", split);
    EXPECT_EQ(split.events, "{ k:" + long_key + " v k!" + long_key + " v }");
}

// Nothing follows the stopping key, not even the closing events of the containers still open, so a
// handler that stops cannot count on begins and ends being paired.
TEST(Json, ScanKeysStopsWhenAsked) {
    Recorder r("stop");
    korv::json::scan_keys(R"([{"a":1,"stop":{"b":2}},3])", r);
    EXPECT_EQ(r.events, "[ { k:a v k:stop");
}

TEST(Json, ScanKeysKeepsTheDepthBound) {
    Recorder shallow;
    korv::json::scan_keys("[[[]]]", shallow, 2);
    // With a bound of 2 the third bracket is not reported, and the scan ends there without any
    // closing events.
    EXPECT_EQ(shallow.events, "[ [");
    // The default bound is parse's.
    for (std::size_t depth : {std::size_t{256}, std::size_t{257}}) {
        std::string text = std::string(depth, '[') + std::string(depth, ']');
        Recorder r;
        korv::json::scan_keys(text, r);
        // A last token of ] shows that the scan ran to the end. At 257 levels it breaks off while
        // still opening arrays, and parse must refuse the same text.
        EXPECT_EQ(r.events.ends_with("]"), parse(text).ok()) << depth;
    }
}

TEST(Json, LongStringsAndNumbersSplitInternally) {
    std::string big = "{\"s\":\"" + std::string(100000, 'x') + "\",\"n\":" +
                      "123456789012345678901234567890.5e-10}";
    auto v = parse(big);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->at("s").get_string().size(), 100000u);
    // The 30 digits before the point make about 1.23e29, and the exponent of -10 brings that to
    // 1.23e19. This check allows a few units in the last place.
    EXPECT_DOUBLE_EQ(v->at("n").get_double(), 1.234567890123456789e19);
}

// The writer skips plain text a word at a time: every byte value, at every
// place in and around a word, must still be escaped exactly as one byte at a
// time would.
TEST(Json, EveryByteEscapedWherever) {
    // The reference: each byte's spelling looked up on its own.
    std::array<std::string, 256> spelling;
    for (int b = 0; b < 256; ++b) {
        char u[7];
        std::snprintf(u, sizeof u, "\\u%04x", b);
        spelling[static_cast<std::size_t>(b)] = b < 0x20 ? std::string(u) : std::string(1, static_cast<char>(b));
    }
    const std::pair<char, const char*> named[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
                                                  {'\n', "\\n"},  {'\f', "\\f"},   {'\r', "\\r"}};
    for (auto [c, text] : named) spelling[static_cast<unsigned char>(c)] = text;
    auto one_by_one = [&](std::string_view s) {
        std::string out = "\"";
        // The loop variable is unsigned because a plain char may be negative for bytes above 0x7f
        // and would index outside the table.
        for (unsigned char c : s) out += spelling[c];
        return out + "\"";
    };
    for (int b = 0; b < 256; ++b) {
        // In words of eight bytes, 7, 8 and 9 lie just around one word, 17 is two words and a
        // single byte, and 40 is five whole words.
        for (std::size_t len : {1u, 7u, 8u, 9u, 17u, 40u}) {
            for (std::size_t at = 0; at < len; ++at) {
                // Neighbours above 0x7f check that a high byte never hides
                // (or fakes) a special one in the same word.
                std::string s(len, at % 2 ? '\xe9' : 'a');
                s[at] = static_cast<char>(b);
                std::string out;
                korv::json::write_string(out, s);
                ASSERT_EQ(out, one_by_one(s)) << "byte " << b << " at " << at << " of " << len;
            }
        }
    }
    // Several specials in one word, and a long string with one at the end.
    for (std::string s : {std::string("a\"b\\c\nd\x01"), std::string(10000, 'z') + "\x1f"}) {
        std::string out;
        korv::json::write_string(out, s);
        EXPECT_EQ(out, one_by_one(s));
    }
    // Text that is all escapes, long enough for the widest scan: the output
    // grows to up to six times the input while it is written.
    for (std::size_t len : {63u, 64u, 65u, 96u, 127u, 128u, 200u, 1000u}) {
        for (std::string_view mix : {"\x01", "\x01\n", "\"\\\x1f", "\x01\x01\x01a"}) {
            std::string s;
            while (s.size() < len) s += mix;
            // The loop may overshoot, so the text is cut to the exact length: a three-byte mix
            // reaches 66 before it is cut to 64.
            s.resize(len);
            std::string out;
            korv::json::write_string(out, s);
            EXPECT_EQ(out, one_by_one(s)) << len;
            // The second copy is written into output that already holds text, so room must be made
            // for it from there and not from an empty string.
            korv::json::array a;
            a.emplace_back(s);
            a.emplace_back(s);
            EXPECT_EQ(korv::json::compact(korv::json::value(std::move(a))), "[" + one_by_one(s) + "," + one_by_one(s) + "]");
        }
    }
}

TEST(Json, PrettyForm) {
    auto v = parse("{\"port\":8787,\"list\":[],\"obj\":{},\"arr\":[1,{\"k\":\"v\"}],\"f\":0.5}");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(pretty(*v),
              "{\n"
              "  \"port\": 8787,\n"
              "  \"list\": [],\n"
              "  \"obj\": {},\n"
              "  \"arr\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": \"v\"\n"
              "    }\n"
              "  ],\n"
              "  \"f\": 0.5\n"
              "}");
    // The closing newline appears only when the second argument asks for it.
    EXPECT_EQ(pretty(*v, true).back(), '\n');
    EXPECT_EQ(pretty(korv::json::value(3)), "3");
    EXPECT_EQ(pretty(korv::json::array{}), "[]");
}

TEST(Json, SwapRemoveMovesLastKeyIntoGap) {
    // The wire order of converted requests depends on this removal rule.
    auto v = parse(
        "{\"model\":1,\"max_tokens\":2,\"thinking\":3,\"system\":4,\"messages\":5,\"stream\":6}");
    ASSERT_TRUE(v.ok());
    auto& o = v->as_object();
    // The last key, stream, takes the third place that thinking held, and the others stay put. The
    // absent key changes nothing, and removing messages, by then the last key, moves no other.
    EXPECT_TRUE(korv::json::swap_remove(o, "thinking"));
    EXPECT_FALSE(korv::json::swap_remove(o, "absent"));
    EXPECT_EQ(compact(*v), "{\"model\":1,\"max_tokens\":2,\"stream\":6,\"system\":4,\"messages\":5}");
    EXPECT_TRUE(korv::json::swap_remove(o, "messages"));
    EXPECT_EQ(compact(*v), "{\"model\":1,\"max_tokens\":2,\"stream\":6,\"system\":4}");
}

TEST(Json, AssigningExistingKeyKeepsItsPlace) {
    auto v = parse("{\"a\":1,\"b\":2}");
    ASSERT_TRUE(v.ok());
    // The index operator would append a missing key at the end; for one already there it yields
    // the existing value, so only that value changes.
    v->as_object()["a"] = 9;
    EXPECT_EQ(compact(*v), "{\"a\":9,\"b\":2}");
}

TEST(Json, Accessors) {
    auto v = parse(
        "{\"s\":\"x\",\"n\":5,\"neg\":-1,\"f\":5.0,\"e\":5e0,\"big\":18446744073709551615,"
        "\"nz\":-0,\"err\":{\"error\":{\"message\":\"m\"}},\"arr\":[1]}");
    ASSERT_TRUE(v.ok());
    using namespace korv::json;
    EXPECT_EQ(str(*v, "s"), "x");
    EXPECT_EQ(str(*v, "n"), std::nullopt);
    // count takes only non-negative numbers held as integers. 5.0, 5e0 and -0 are read as doubles
    // and give nothing, even though their values are whole.
    EXPECT_EQ(count(get(*v, "n")), 5u);
    EXPECT_EQ(count(get(*v, "neg")), std::nullopt);
    EXPECT_EQ(count(get(*v, "f")), std::nullopt);
    EXPECT_EQ(count(get(*v, "e")), std::nullopt);
    EXPECT_EQ(count(get(*v, "nz")), std::nullopt);
    EXPECT_EQ(count(get(*v, "big")), 18446744073709551615u);
    // get returns null for a missing key and count accepts that null, so lookups can be chained
    // without a check between them.
    EXPECT_EQ(count(get(*v, "missing")), std::nullopt);
    EXPECT_EQ(str(pointer(*v, "/err/error/message")), "m");
    EXPECT_EQ(pointer(*v, "/err/error/missing"), nullptr);
    // A path that tries to step into a string ends in null, just like a missing key, and does not
    // fail.
    EXPECT_EQ(pointer(*v, "/s/deeper"), nullptr);
    EXPECT_EQ(count(pointer(*v, "/arr/0")), 1u);
    EXPECT_EQ(get(value("str"), "k"), nullptr);
    EXPECT_NE(get_array(*v, "arr"), nullptr);
    EXPECT_EQ(get_object(*v, "arr"), nullptr);
    // The object overloads point into the object itself, not into a copy.
    const object& o = v->get_object();
    EXPECT_EQ(get_array(o, "arr"), &o.at("arr").get_array());
    EXPECT_EQ(get_object(o, "err"), &o.at("err").get_object());
    EXPECT_EQ(get_object(o, "s"), nullptr);
}

TEST(Json, WriterIsLocaleIndependent) {
    // Qt sets the locale from the environment; number text must not follow it.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    std::string out;
    korv::json::write_double(out, 0.25);
    // The locale belongs to the whole process, so it goes back to C, the one a program starts
    // with, before other tests run.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(out, "0.25");
}

}  // namespace
