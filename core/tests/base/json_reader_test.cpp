// The fast reader and writer against their references: parse() must give
// exactly what the Boost-based reader gives (verdict, message, value kinds,
// the bits of every double, member order), and compact() exactly what a
// plain character-by-character writer gives.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/base/json_rewrite.hpp"
#include "korv_test/json_cases.hpp"

namespace {

namespace json = korv::json;
using json::ParseOptions;
using json::value;

// The first difference between two trees, or an empty text.
std::string tree_difference(const value& a, const value& b, const std::string& at = "$") {
    // Kinds must match before the switch, because each case reads b with the getter for a's kind.
    // It also makes an int64 1 differ from a uint64 1 or a double 1.0.
    if (a.kind() != b.kind()) {
        return at + ": kind " + std::string(to_string(a.kind())) + " vs " + std::string(to_string(b.kind()));
    }
    switch (a.kind()) {
        case json::kind::null: return {};
        case json::kind::bool_: return a.get_bool() == b.get_bool() ? "" : at + ": bool";
        case json::kind::int64: return a.get_int64() == b.get_int64() ? "" : at + ": int64";
        case json::kind::uint64: return a.get_uint64() == b.get_uint64() ? "" : at + ": uint64";
        case json::kind::double_: {
            double x = a.get_double(), y = b.get_double();
            // Comparing with == would treat 0.0 and -0.0 as equal and a NaN as different from
            // itself; comparing the bytes avoids both.
            return std::memcmp(&x, &y, sizeof x) == 0 ? "" : at + ": double bits";
        }
        case json::kind::string:
            return std::string_view(a.get_string()) == std::string_view(b.get_string()) ? "" : at + ": string";
        case json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return at + ": array size";
            for (std::size_t i = 0; i < x.size(); ++i) {
                // The path grows with each level, so a difference deep in the tree reads like
                // "$.a[1]: int64". The first non-empty result ends the walk.
                if (auto d = tree_difference(x[i], y[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
            }
            return {};
        }
        case json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) return at + ": object size";
            // The sizes are equal here, so both iterators can advance in step with only one of
            // them tested. Members are paired by position and not looked up by key, which makes
            // order part of the comparison and lets repeated keys be compared too.
            auto i = x.begin();
            auto j = y.begin();
            for (; i != x.end(); ++i, ++j) {
                if (i->key() != j->key()) return at + ": key order";
                if (auto d = tree_difference(i->value(), j->value(), at + "." + std::string(i->key()));
                    !d.empty()) {
                    return d;
                }
            }
            return {};
        }
    }
    return {};
}

// Empty when parse() and the reference agree on text, else what differs.
std::string disagreement(std::string_view text, const ParseOptions& options = {}) {
    auto fast = json::parse(text, options);
    auto ref = json::detail::parse_reference(text, options);
    // The verdict is settled first, because messages are compared only when both readers failed
    // and trees only when both succeeded.
    if (fast.ok() != ref.ok()) {
        return std::string("verdict: fast ") + (fast.ok() ? "ok" : fast.error()) + ", reference " +
               (ref.ok() ? "ok" : ref.error());
    }
    if (!fast.ok()) return fast.error() == ref.error() ? "" : "message: " + fast.error() + " vs " + ref.error();
    return tree_difference(*fast, *ref);
}

// Renders bytes outside printable ASCII as hex, so a NUL or a broken UTF-8 byte stays visible in a
// failure message: the byte 0xc3 becomes <c3>. The limit of 300 applies to the rendered text, so
// the cut can fall inside such a form.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02x>", c);
            out += buf;
        }
    }
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// Checks one text in both duplicate-key modes. The use of EXPECT lets the strict pass run even
// when the lenient one has failed, and the caller's loop goes on as well.
void expect_agreement(std::string_view text) {
    for (bool strict : {false, true}) {
        ParseOptions options;
        options.reject_duplicates = strict;
        std::string d = disagreement(text, options);
        EXPECT_TRUE(d.empty()) << (strict ? "strict: " : "lenient: ") << d << "\n  input: " << printable(text);
    }
}

TEST(JsonReader, AgreesWithTheReferenceOnTrickyInputs) {
    // The rows carry no expected verdicts, since the reference reader supplies them; a new row
    // needs only its text. They are std::string so that those built with an explicit length can
    // hold a NUL byte.
    const std::string rows[] = {
        // Escapes of every kind, \u forms, surrogates.
        R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u0020\u007f\u0080\u07ff\u0800\uffff")", R"("\uD83D\uDE00")",
        R"("\ud83d\ude00x")", R"("\uDBFF\uDFFF")", R"("\uD800\uDC00")", R"("\uD800")", R"("\uDC00")",
        R"("\uD800\u0041")", R"("\uD800x")", R"("\uD800\")", R"("\uD800\uDBFF")", R"("a\uD800")",
        R"("\uABCG")", R"("\u12")", R"("\u")", R"("\x")", R"("\)", R"("\'")", R"("\U0041")", R"("\uDFFF\uD800")",
        "\"ab\\u00e9cd\\n\"", "\"\\\\\\\\\"", "\"end\\\\\"",
        // UTF-8: valid forms and every kind of invalid one.
        "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"", "\"\x80\"", "\"\xbf\"",
        "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xc2\"", "\"\xc2\x41\"", "\"\xe0\x80\xaf\"", "\"\xe0\x9f\xbf\"",
        "\"\xe0\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xed\xbf\xbf\"", "\"\xee\x80\x80\"",
        "\"\xe1\x80\"", "\"\xe1\x80", "\"\xf0\x80\x80\x80\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x90\x80\x80\"",
        "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xf8\x88\x80\x80\x80\"", "\"\xfe\"", "\"\xff\"",
        "\"\xf1\x80\x80\"", "\"\xf1\x80\x80\x80\"", "\"x\\n\xc3\xa9\\t\xe2\x82\"", "{\"k\xc3\xa9\":1}",
        "{\"k\xc3\":1}", "\"\xef\xbb\xbf\"", "\xef\xbb\xbf{}",
        // Control characters inside strings.
        std::string("\"a\0b\"", 5), "\"\t\"", "\"\n\"", "\"\x1f\"", "\"\x7f\"", "\"a\\n\x01\"",
        // Numbers.
        "0", "-0", "-0.0", "0.0", "-0e0", "0e-0", "1", "-1", "1.0", "1E2", "1e+2", "1e-2", "0.1", "1e400",
        "-1e400", "1e-400", "-1e-400", "1.7976931348623157e308", "1.7976931348623159e308",
        "4.9406564584124654e-324", "2e-324", "123456789012345678901234567890", "-123456789012345678901234567890",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "18446744073709551614", "99999999999999999999",
        "100000000000000000000", "00", "01", "-01", "-", "--1", "+1", "1.", "1.e5", ".5", "-.5", "1e", "1e+",
        "1e-", "1E+", "1ee2", "1.5.2", "0x10", "1e999999999", "1e1000000000", "1e2147483647", "1e2147483648",
        "1e-2147483648", "0.000000000000000000000000000001e30", "12345678901234567890.5", "1.23456789012345678e5",
        "[1,-0,0.5,1e2,-3]", "[-]", "[1.]", "[01]", "[0,1]", "-00", "0.", "1e05", "1E-0005",
        std::string(400, '9'), "0." + std::string(400, '0') + "1", "1e" + std::string(9, '9'),
        "1e" + std::string(10, '0') + "1",
        // Literals and structure.
        "true", "false", "null", "tru", "nul", "nulll", "True", "[true,false,null]", "[]", "{}", "[[]]", "[{}]",
        "{\"a\":[]}", "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{a:1}", "{\"a\":1,}", "{,}",
        "{\"a\":1 \"b\":2}", "[", "]", "{", "}", "[1", "{\"a\":1", "\"", "\"abc", "'a'", "NaN", "Infinity",
        "-Infinity", "/* c */ 1", "1 // c", "[1]]", "{}}", "[]{}",
        // Duplicate keys (both modes are checked).
        R"({"a":1,"b":2,"a":3})", R"({"a":1,"a":2,"a":3})", R"({"a":{"a":1,"a":2}})", R"({"ab":1,"a\u0062":2})",
        R"({"":1,"":2})", R"([{"x":1},{"x":2}])", R"({"a":1,"b":{"c":1},"b":2})", R"({"a\n":1,"a\n":2})",
        R"({"k":1,"k":2,"x":[})",
        // White space and trailing text.
        "", " ", "\t\n\r ", " 1 ", "\n[\n1\n,\n2\n]\n", "{ \"a\" : 1 , \"b\" : [ ] }", "1 2", "{} x", "[]\x01",
        "\f1", "\v1", "1\f", "\xc2\xa0" "1", "[1,\f2]", std::string("1\0", 2), std::string("[\"a\",\0]", 7),
    };
    for (const auto& row : rows) expect_agreement(row);
}

TEST(JsonReader, AgreesOnNestingAtAndOverTheBound) {
    for (std::size_t bound : {0u, 1u, 2u, 5u, 256u}) {
        // Tests one level below the bound, the bound itself and one above. For bound 0 the first
        // depth stays 0, because 0 - 1 would wrap around to the largest size_t.
        for (std::size_t depth : {bound == 0 ? bound : bound - 1, bound, bound + 1}) {
            for (const char* open_close : {"[]", "{}"}) {
                std::string doc;
                // Wraps a number in depth containers: depth 2 gives [[1]] or {"k":{"k":1}}, and
                // depth 0 gives the bare 1.
                for (std::size_t i = 0; i < depth; ++i) doc += open_close[0] == '[' ? "[" : "{\"k\":";
                doc += "1";
                for (std::size_t i = 0; i < depth; ++i) doc += open_close[1];
                ParseOptions options;
                options.max_depth = bound;
                EXPECT_EQ(disagreement(doc, options), "") << "bound " << bound << ", depth " << depth;
                std::string empty_inner(depth, open_close[0]);
                empty_inner += std::string(depth, open_close[1]);
                // Only arrays can nest with nothing inside: [[]] is valid JSON, while {{}} lacks a
                // key. This form checks the bound when the innermost container is empty and no
                // scalar follows the last opening bracket.
                if (open_close[0] == '[') {
                    EXPECT_EQ(disagreement(empty_inner, options), "") << "bound " << bound << ", depth " << depth;
                }
            }
        }
    }
}

// Deterministic random numbers for the generated corpus.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // One step of a linear congruential generator, wrapping modulo 2^64. The low bits of such
        // a generator repeat after short periods, so the shift drops 17 of them and leaves a
        // result of 47 bits.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 17;
    }
    // n must not be zero, as it is the divisor; callers that index into a text have to make sure
    // it is not empty.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }

private:
    std::uint64_t state_;
};

// Text of a JSON string with escapes chosen at random among the forms that
// spell the same characters.
std::string random_string_body(Random& r) {
    static const char* const pieces[] = {
        "a", "word ", "code();", "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\u0041", "\\u00e9",
        "\\u20AC", "\\uD83D\\uDE00", "\\u0000", "\\u001F", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\x7f",
        "{\"json\":[1,2]}", "    ", "\\u2028", "\xef\xbf\xbd",
    };
    std::string out;
    // About one string in ten is long, with 20 to 419 pieces. The others have 0 to 11, so empty
    // strings occur too.
    std::size_t n = r.one_in(10) ? 20 + r.below(400) : r.below(12);
    for (std::size_t i = 0; i < n; ++i) out += pieces[r.below(std::size(pieces))];
    return out;
}

std::string random_number(Random& r) {
    static const char* const fixed[] = {"0", "-0", "-0.0", "1e400", "-1e-400", "9223372036854775807",
                                        "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                                        "18446744073709551615", "18446744073709551616", "0.1", "1E2", "2.5e-3",
                                        "123456789012345678901234567890", "1.7976931348623157e308"};
    switch (r.below(4)) {
        case 0: return fixed[r.below(std::size(fixed))];
        // next() is below 2^47, so subtracting 2^45 gives integers of both signs, about a quarter
        // of them negative.
        case 1: return std::to_string(static_cast<std::int64_t>(r.next()) - (1LL << 45));
        case 2: {
            // Builds forms such as -123.4567e-12. The exponent reaches 329 in both directions, so
            // some numbers are too large for a double and others too small to differ from zero.
            std::string s = (r.one_in(2) ? "-" : "") + std::to_string(r.below(100000)) + "." +
                            std::to_string(r.below(1000000));
            if (r.one_in(3)) s += (r.one_in(2) ? "e" : "E") + std::string(r.one_in(2) ? "-" : "") + std::to_string(r.below(330));
            return s;
        }
        default: {
            // The first digit is never 0, because JSON forbids leading zeros. The total is 1 to 25
            // digits, which passes the 20 digits of the largest uint64 and so reaches the switch
            // from integers to doubles.
            std::string s = std::to_string(1 + r.below(9));
            std::size_t digits = r.below(25);
            for (std::size_t i = 0; i < digits; ++i) s.push_back(static_cast<char>('0' + r.below(10)));
            return s;
        }
    }
}

std::string space(Random& r) {
    // Four of the nine forms are empty, so tokens often touch each other directly.
    static const char* const forms[] = {"", "", "", "", " ", "\n", "\t", "\r\n", "  \n  "};
    return forms[r.below(std::size(forms))];
}

void random_document(Random& r, std::string& out, int depth) {
    out += space(r);
    // Picks 0 to 2 are the containers. Beyond depth 6 the choice is 3 to 7, scalars only, which
    // ends the recursion: counting from depth 0, at most seven containers are nested.
    std::size_t pick = depth > 6 ? 3 + r.below(5) : r.below(8);
    switch (pick) {
        case 0:
        case 1: {
            out += "{";
            std::size_t n = r.below(6);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ",";
                out += space(r) + "\"";
                // Few distinct keys, so some repeat.
                out += r.one_in(4) ? random_string_body(r) : std::string(1, static_cast<char>('a' + r.below(5)));
                out += "\"" + space(r) + ":";
                random_document(r, out, depth + 1);
            }
            out += space(r) + "}";
            break;
        }
        case 2: {
            out += "[";
            std::size_t n = r.below(6);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ",";
                // The recursive call puts optional white space on both sides of the element, so
                // none is added around the comma.
                random_document(r, out, depth + 1);
            }
            out += space(r) + "]";
            break;
        }
        case 3:
        case 4: out += "\"" + random_string_body(r) + "\""; break;
        case 5:
        case 6: out += random_number(r); break;
        default: {
            static const char* const words[] = {"true", "false", "null"};
            out += words[r.below(3)];
        }
    }
    out += space(r);
}

// Applies one to three edits: overwrite a byte, insert one, delete up to three, or truncate. The
// loop stops once the text is empty, because below(0) would divide by zero. Deleting near the end
// is allowed, as erase limits its count to what is left.
void mutate(Random& r, std::string& doc) {
    // Bytes that steer a JSON reader: structure, parts of numbers and escapes, a control
    // character, and UTF-8 lead and continuation bytes. It is an array of char without a
    // terminating NUL, so sizeof gives the number of choices.
    static const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u',
                                 ' ', '\x01', '\x80', '\xc3', '\xed', '\xf4', 'D', '8'};
    std::size_t edits = 1 + r.below(3);
    for (std::size_t i = 0; i < edits && !doc.empty(); ++i) {
        std::size_t at = r.below(doc.size());
        switch (r.below(4)) {
            case 0: doc[at] = bytes[r.below(sizeof bytes)]; break;
            case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), bytes[r.below(sizeof bytes)]); break;
            case 2: doc.erase(at, 1 + r.below(3)); break;
            default: doc.resize(at); break;
        }
    }
}

TEST(JsonReader, AgreesWithTheReferenceOnAGeneratedCorpus) {
    Random r(20261218);
    int valid = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string doc;
        random_document(r, doc, 0);
        // Documents with an odd index are damaged and the others stay as generated, which gives
        // the corpus its mix of verdicts.
        if (i % 2) mutate(r, doc);
        // The reference decides what counts as valid, so the bounds below describe the corpus and
        // do not depend on the reader under test.
        if (json::detail::parse_reference(doc).ok()) ++valid;
        expect_agreement(doc);
        // expect_agreement only records failures, so without this the loop would go on through the
        // rest of the 4000 documents and report each disagreement.
        if (HasFailure()) break;
    }
    // The corpus must exercise both outcomes to mean anything.
    EXPECT_GT(valid, 1000);
    // An upper bound as well, since a corpus with hardly any invalid documents would leave the
    // error messages almost unchecked.
    EXPECT_LT(valid, 3900);
}

TEST(JsonReader, LongStringsAndEscapesAtEveryOffset) {
    // Escapes and multi-byte characters at every position around the
    // scanners' word boundaries, and escaped strings longer than any buffer.
    const std::string inserts[] = {"\\n", "\\\"", "\\u00e9", "\\uD83D\\uDE00", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                   "\x01", "\xc3", "\\"};
    // The last three inserts are invalid: a raw control character, a UTF-8 lead byte with no
    // continuation, and a lone backslash, which forms the unknown escape \x with the filler behind
    // it.
    for (const auto& ins : inserts) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string body(40, 'x');
            body.insert(at, ins);
            expect_agreement("\"" + body + "\"");
            // The first copy starts one byte later than in the text above, and the second follows
            // in the same document, so a position or buffer left over from one string would show
            // up in the next.
            expect_agreement("[\"" + body + "\",\"" + body + "\"]");
        }
    }
    std::string big;
    // One piece in seven holds escapes and a two-byte character and the others are plain, for a
    // body of about 288 KB. The document uses it as a member value, an array element and a key, so
    // decoding is checked in all three places.
    for (int i = 0; i < 20000; ++i) big += i % 7 ? "line of code();" : "\\n\\t\\\"x\\\"\xc3\xa9";
    expect_agreement("{\"a\":\"" + big + "\",\"b\":[\"" + big + "\"],\"" + big + "\":1}");
}

// Runs `check` with the widest string scan the processor has, then with the
// baseline one (the same scan twice on a processor without AVX2).
template <class Check>
void in_both_scans(Check check) {
    for (bool baseline : {false, true}) {
        // Adds the name of the scan to each failure reported inside check, which otherwise could
        // not be told apart between the two passes.
        SCOPED_TRACE(baseline ? "baseline scan" : "widest scan");
        json::detail::scan_with_baseline_only(baseline);
        check();
    }
    // Puts the default back for later tests, since the setting is not tied to a value or a parse
    // call. A failed ASSERT inside check returns from check alone, so this line is still reached.
    json::detail::scan_with_baseline_only(false);
}

TEST(JsonReader, StopsAtEveryOffsetAcrossBlockEdges) {
    const auto texts = korv_test::block_edge_texts();
    in_both_scans([&] {
        int valid = 0;
        for (const std::string& text : texts) {
            const std::string d = disagreement(text);
            // The ASSERT leaves the lambda at the first disagreement, so the counts below are
            // checked only when the whole set agreed.
            ASSERT_TRUE(d.empty()) << d << "\n  input: " << printable(text);
            if (json::detail::parse_reference(text).ok()) ++valid;
        }
        // Both verdicts must be well represented.
        EXPECT_GT(valid, 20000);
        // What is not valid is invalid, since each text was judged once in this pass. The cast
        // keeps the subtraction signed; in size_t a wrong count could wrap around to a huge number
        // and pass.
        EXPECT_GT(static_cast<int>(texts.size()) - valid, 20000);
    });
    // Decoded keys in strict mode (they are kept apart from the scan's buffer).
    ParseOptions strict;
    strict.reject_duplicates = true;
    // This loop runs after in_both_scans has restored the default, so strict mode is checked here
    // with the widest scan only.
    for (const std::string& text : texts) {
        if (!text.starts_with("{")) continue;
        ASSERT_TRUE(disagreement(text, strict).empty()) << printable(text);
    }
}

TEST(JsonReader, Utf8SequencesAcrossBlockEdges) {
    const auto texts = korv_test::utf8_edge_texts();
    in_both_scans([&] {
        for (const std::string& text : texts) {
            const std::string d = disagreement(text);
            ASSERT_TRUE(d.empty()) << d << "\n  input: " << printable(text);
        }
    });
}

TEST(JsonReader, DenseMultiByteTextWithEscapes) {
    // Long strings where nearly every block holds several multi-byte
    // characters and escapes, some broken in one place.
    static const char* const pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xd0\xb6", "\\n",
                                         "\\\"",   "\\u00e9",      "\\uD83D\\uDE00",  "a",        " "};
    static const char* const breaks[] = {"\xc3", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x1f", "\\q"};
    // Both passes draw from the same generator, so the baseline pass continues the sequence and
    // sees other texts than the widest one. Moving r into the lambda would not change that, unless
    // it were seeded anew for each pass.
    Random r(99);
    in_both_scans([&] {
        for (int i = 0; i < 300; ++i) {
            std::string body;
            const std::size_t n = 50 + r.below(400);
            for (std::size_t k = 0; k < n; ++k) body += pieces[r.below(std::size(pieces))];
            // Every third body gets one break at a random byte offset, which may also split a
            // multi-byte character or an escape. With at least 50 pieces the body is never empty,
            // as below() requires.
            if (i % 3 == 0) body.insert(r.below(body.size()), breaks[r.below(std::size(breaks))]);
            const std::string text = "[\"" + body + "\",\"" + body + "\"]";
            const std::string d = disagreement(text);
            ASSERT_TRUE(d.empty()) << d << "\n  input: " << printable(text);
        }
    });
}

// ---- The writer ----

// A plain writer, one character at a time, to hold compact() to.
void reference_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes are read as unsigned, because where char is signed a byte of 0x80 or more would be
    // negative and pass the test for control characters below.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void reference_compact(std::string& out, const value& v) {
    // Large enough for every number written here: INT64_MIN takes 20 characters, and the shortest
    // form of a double at most 24, as in -2.2250738585072014e-308. The results of to_chars are
    // therefore used without an error check.
    char buf[40];
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr); break;
        case json::kind::uint64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr); break;
        case json::kind::double_: {
            std::string_view t(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.get_double()).ptr - buf));
            // JSON has no spelling for infinity or NaN, so both are written as null.
            if (!std::isfinite(v.get_double())) t = "null";
            out += t;
            // A double with a whole value needs ".0" to be read back as a double and not as an
            // integer: 1024.0 comes out of to_chars as 1024 and is written as 1024.0. The text
            // 1e+300 already has an e and is left alone.
            if (std::isfinite(v.get_double()) && t.find_first_of(".e") == std::string_view::npos) out += ".0";
            break;
        }
        case json::kind::string: reference_string(out, v.get_string()); break;
        case json::kind::array: {
            out += "[";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ",";
                first = false;
                reference_compact(out, e);
            }
            out += "]";
            break;
        }
        case json::kind::object: {
            out += "{";
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out += ",";
                first = false;
                // Keys go through the same escaping as string values.
                reference_string(out, m.key());
                out += ":";
                reference_compact(out, m.value());
            }
            out += "}";
            break;
        }
    }
}

std::string reference_compact(const value& v) {
    std::string out;
    reference_compact(out, v);
    return out;
}

TEST(JsonWriter, AgreesWithAPlainWriter) {
    // Every byte value, at every offset around the scanners' word boundaries.
    for (int c = 0; c < 256; ++c) {
        for (std::size_t at = 0; at < 34; ++at) {
            std::string s(40, 'y');
            // The byte is inserted between the fillers, not written over one. A single byte of
            // 0x80 or more is not valid UTF-8, so this also holds compact() to copying such bytes
            // unchanged.
            s.insert(at, 1, static_cast<char>(c));
            value v(s);
            ASSERT_EQ(json::compact(v), reference_compact(v)) << "byte " << c << " at " << at;
        }
    }
    // Every byte the writer stops at (and some it copies), alone and in a
    // run, at every offset of strings long enough for the widest scan,
    // among plain and multi-byte text.
    static const std::string stops[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\n", "\x1f", " ", "\x7f",
                                        "\x80", "\xc3\xa9", "\xff", "\"\"\\\n\x02", "\xe2\x82",
                                        "\"ab\\c\x01\xc3\xa9\n"};
    in_both_scans([&] {
        for (const char* filler : {"y", "\xc3\xa9", "\xe2\x82\xac"}) {
            // Before the stop is inserted, the lengths lie on or near multiples of 32: 95, 96 and
            // 97 leave 31, 0 and 1 bytes after whole 32-byte blocks. This exercises the handling
            // of the tail as well as that of full blocks.
            for (std::size_t length : {64, 95, 96, 97, 127, 128, 130, 200}) {
                std::string base;
                while (base.size() < length) base += filler;
                // Cuts the overshoot of a multi-byte filler and may split its last character: 64
                // bytes of the three-byte filler are 21 characters and one lead byte. The text
                // then ends in broken UTF-8, which must be copied too.
                base.resize(length);
                for (const std::string& stop : stops) {
                    // The offset runs up to and including length, so the stop is also tried as the
                    // very last thing in the string.
                    for (std::size_t at = 0; at <= length; ++at) {
                        std::string s = base;
                        s.insert(at, stop);
                        value v(s);
                        ASSERT_EQ(json::compact(v), reference_compact(v)) << printable(s) << " at " << at;
                    }
                }
            }
        }
    });
    // Covers the limits of the integer kinds and the doubles with special output: whole values
    // that gain ".0", the sign of -0.0, the smallest subnormal 5e-324, and infinity and NaN, which
    // become null. The long run of newlines doubles in size when escaped.
    const value scalars[] = {value(nullptr), value(true), value(false), value(std::int64_t{0}),
                             value(INT64_MIN), value(INT64_MAX), value(UINT64_MAX), value(0.0), value(-0.0),
                             value(0.7), value(1024.0), value(1e300), value(-1e-300), value(5e-324),
                             value(1.7976931348623157e308), value(HUGE_VAL), value(std::nan("")), value(""),
                             value(std::string(100000, '\n'))};
    for (const auto& v : scalars) EXPECT_EQ(json::compact(v), reference_compact(v)) << reference_compact(v);

    Random r(7);
    for (int i = 0; i < 2000; ++i) {
        std::string doc;
        random_document(r, doc, 0);
        auto v = json::parse(doc);
        // Generated text need not parse even without mutation, because one of the string pieces
        // contains bare quotes. Such documents give no value to write and are skipped.
        if (!v.ok()) continue;
        const std::string expected = reference_compact(*v);
        ASSERT_EQ(json::compact(*v), expected) << printable(doc);
        // Appending keeps what the buffer held.
        std::string out = "prefix";
        json::compact_to(out, *v);
        ASSERT_EQ(out, "prefix" + expected);
        // About a quarter of the generated documents are a bare string. For those the expected
        // text is exactly one quoted string, so write_string can be held to it directly, again
        // behind text already in the buffer.
        if (v->is_string()) {
            std::string s = "[";
            json::write_string(s, v->get_string());
            ASSERT_EQ(s, "[" + expected);
        }
    }
}

}  // namespace
