// The lossless TOML editor: its reading agrees with an independent parser
// (toml++) on every key and value, it refuses what that parser refuses, and
// its edits touch nothing but the lines and values they are about.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>

// toml++ asserts on some malformed input in debug builds; as an oracle it
// must answer instead.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "korv/base/toml_edit.hpp"

namespace {

namespace kt = korv::toml;

// to_chars gives the shortest text that reads back as the same double, so equal texts mean equal
// values, and -0.0 stays apart from 0.0. NaN is handled first because its sign could otherwise
// show up in the text.
std::string num(double d) {
    if (std::isnan(d)) return "nan";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating NUL, so the length has to come from the end pointer.
    return std::string(buf, r.ptr);
}

// Pads with zeros on the left: 7 becomes "07", and a number already wide enough is left as it is.
// The comparison is made in int because width - s.size() is unsigned and would wrap to a huge
// count for a longer number.
std::string two(int v, int width = 2) {
    std::string s = std::to_string(v);
    return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

std::string date_text(int y, int m, int d) { return two(y, 4) + "-" + two(m) + "-" + two(d); }
// The fraction is a plain count of nanoseconds without padding: half a second gives ".500000000"
// and one nanosecond gives ".1". That is no valid TOML time, but it is unambiguous, and these
// texts are just compared with each other.
std::string time_text(int h, int m, int s, std::uint32_t ns) {
    return two(h) + ":" + two(m) + ":" + two(s) + "." + std::to_string(ns);
}

// One canonical text per value, so two parsers' trees compare as strings.
std::string canon(const kt::Node& n) {
    const auto& t = n.date_time;
    // The prefix keeps the types apart: the integer 1 gives "i:1" and the float 1.0 gives "f:1",
    // so a parser that mixes them up is noticed.
    switch (n.type) {
        case kt::Type::string: return "s:" + n.string;
        case kt::Type::integer: return "i:" + std::to_string(n.integer);
        case kt::Type::floating: return "f:" + num(n.floating);
        case kt::Type::boolean: return n.boolean ? "true" : "false";
        case kt::Type::local_date: return "d:" + date_text(t.year, t.month, t.day);
        case kt::Type::local_time: return "t:" + time_text(t.hour, t.minute, t.second, t.nanosecond);
        case kt::Type::local_date_time:
            return "ldt:" + date_text(t.year, t.month, t.day) + "T" + time_text(t.hour, t.minute, t.second, t.nanosecond);
        // The offset is in minutes, so -07:00 gives "@-420". Z gives "@0", which still differs
        // from a local date-time, where this part is missing.
        case kt::Type::offset_date_time:
            return "odt:" + date_text(t.year, t.month, t.day) + "T" + time_text(t.hour, t.minute, t.second, t.nanosecond) +
                   "@" + std::to_string(t.offset_minutes);
        case kt::Type::array: {
            std::string out = "[";
            // Items keep their order, because it is part of an array's value. Each one ends in a
            // comma, so [1, 2] becomes "[i:1,i:2,]".
            for (const auto& item : n.items) out += canon(*item) + ",";
            return out + "]";
        }
        case kt::Type::table: {
            // The order of keys carries no meaning in TOML and the two parsers may list them
            // differently, so they are sorted before being joined.
            std::map<std::string, std::string> sorted;
            for (const auto& [k, v] : n.entries) sorted[k] = canon(*v);
            std::string out = "{";
            for (const auto& [k, v] : sorted) out += "<" + k + ">=" + v + ",";
            return out + "}";
        }
    }
    return "?";
}

// The same text for the other parser's tree. Both overloads must agree character for character, so
// a change to one format has to be made in the other too. The as_ calls give null for a node of
// another type, so the first that matches decides.
std::string canon(const ::toml::node& n) {
    if (auto s = n.as_string()) return "s:" + s->get();
    if (auto i = n.as_integer()) return "i:" + std::to_string(i->get());
    if (auto f = n.as_floating_point()) return "f:" + num(f->get());
    if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
    if (auto d = n.as_date()) return "d:" + date_text(d->get().year, d->get().month, d->get().day);
    if (auto tm = n.as_time()) {
        auto v = tm->get();
        return "t:" + time_text(v.hour, v.minute, v.second, v.nanosecond);
    }
    if (auto dt = n.as_date_time()) {
        auto v = dt->get();
        std::string body = date_text(v.date.year, v.date.month, v.date.day) + "T" +
                           time_text(v.time.hour, v.time.minute, v.time.second, v.time.nanosecond);
        // toml++ has one type for both kinds of date-time; a present offset is what separates
        // them.
        if (v.offset) return "odt:" + body + "@" + std::to_string(v.offset->minutes);
        return "ldt:" + body;
    }
    if (auto a = n.as_array()) {
        std::string out = "[";
        for (const auto& item : *a) out += canon(item) + ",";
        return out + "]";
    }
    if (auto t = n.as_table()) {
        std::map<std::string, std::string> sorted;
        for (const auto& [k, v] : *t) sorted[std::string(k.str())] = canon(v);
        std::string out = "{";
        for (const auto& [k, v] : sorted) out += "<" + k + ">=" + v + ",";
        return out + "}";
    }
    return "?";
}

// toml++'s reading of a text, or nothing when it refuses it.
std::optional<std::string> oracle(const std::string& text) {
    // A refusal arrives as a parse_error and is turned into nullopt. Other exceptions are not
    // caught and fail the test.
    try {
        auto table = ::toml::parse(text);
        return canon(table);
    } catch (const ::toml::parse_error&) {
        return std::nullopt;
    }
}

struct Case {
    const char* name;
    std::string text;
};

// Each document must be accepted by both parsers. The list is also the starting material for the
// two random tests below, so adding or moving an entry changes which documents they pick for the
// same seed. In implicit_table_extended_by_dotted_keys, a.b exists just because [a.b.c] mentions
// it, so [a] may still add b.d to it.
const Case kValid[] = {
    {"empty", ""},
    {"comments_only", "# one\n\n   # two\n"},
    {"basic_strings", "a = \"tab\\there \\\"q\\\" \\\\ \\u00e9 \\U0001F600\"\nb = \"\"\nc = \"caf\xC3\xA9\"\n"},
    {"literal_strings", "path = 'C:\\Users\\x'\nre = '<\\i\\c*\\s*>'\nq = '\"'\n"},
    {"multiline_basic",
     "s = \"\"\"\nRoses are red\n  Violets are blue\"\"\"\n"
     "joined = \"\"\"\\\n    The quick \\\n\n    brown fox.\\\n    \"\"\"\n"
     "quotes = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\n"
     "five = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n"},
    {"multiline_literal",
     "regex = '''I [dw]on't need \\d{2} apples'''\nlines = '''\nThe first newline is\ntrimmed in raw strings.\n"
     "   [model_providers.korvane]\n'''\nend = ''''That,' she said, 'is still pointless.''''\n"},
    {"multiline_crlf", "s = \"\"\"\r\none\r\ntwo\"\"\"\r\nt = '''\r\nx\r\n'''\r\n"},
    {"integers",
     "a = +99\nb = 42\nc = 0\nd = -17\ne = 1_000\nf = 5_349_221\ng = 1_2_3_4_5\nh = 0xDEADBEEF\ni = 0xdead_beef\n"
     "j = 0o01234567\nk = 0o755\nl = 0b11010110\nm = -9223372036854775808\nn = 9223372036854775807\no = -0\np = +0\n"},
    {"floats",
     "a = +1.0\nb = 3.1415\nc = -0.01\nd = 5e+22\ne = 1e06\nf = -2E-2\ng = 6.626e-34\nh = 224_617.445_991_228\n"
     "i = inf\nj = +inf\nk = -inf\nl = nan\nm = +nan\nn = -0.0\no = 0e0\n"},
    {"booleans", "t = true\nf = false\n"},
    {"date_times",
     "odt1 = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00-07:00\nodt3 = 1979-05-27T00:32:00.999999+05:30\n"
     "odt4 = 1979-05-27 07:32:00z\nldt1 = 1979-05-27T07:32:00\nldt2 = 1979-05-27t00:32:00.5\nld = 2024-02-29\n"
     "lt1 = 07:32:00\nlt2 = 00:32:00.999999\n"},
    {"arrays",
     "a = [ 1, 2, 3 ]\nb = [ \"red\", 'yellow', \"\"\"green\"\"\" ]\nc = [ [ 1, 2 ], [3, 4, 5] ]\n"
     "d = [ 0.1, 0.2, 0.5, 1, 2, 5, \"mixed\", { x = 1 } ]\ne = [\n  1, # one\n  2,\n  # alone\n]\nf = []\n"
     "g = [ [], [[]], ]\n"},
    {"inline_tables",
     "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = { x = 1, y = 2 }\n"
     "animal = { type.name = \"pug\" }\nempty = {}\nnested = { a = { b = { c = [1, { d = 2 }] } } }\n"},
    {"keys",
     "bare_key = 1\nbare-key = 2\n1234 = 3\n\"127.0.0.1\" = 4\n\"character encoding\" = 5\n'key2' = 6\n"
     "'quoted \"value\"' = 7\n\"\" = 8\nsite.\"google.com\" = true\n  fruit . color = \"yellow\"\nfruit.flavor = \"banana\"\n"
     "3.14159 = \"pi\"\n"},
    {"tables",
     "[table-1]\nkey1 = \"some string\"\nkey2 = 123\n\n[table-2]\nkey1 = \"another string\"\n\n[dog.\"tater.man\"]\n"
     "type.name = \"pug\"\n\n[ j . \"k\" . 'l' ]\nx = 1\n"},
    {"implicit_then_super", "[x.y.z.w]\na = 1\n[x]\nb = 2\n"},
    {"dotted_then_subtable",
     "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n\n[fruit.apple.texture]\nsmooth = true\n"},
    {"array_of_tables",
     "[[products]]\nname = \"Hammer\"\nsku = 738594937\n\n[[products]]  # empty\n\n[[products]]\nname = \"Nail\"\n"
     "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red delicious\"\n"
     "[[fruits.varieties]]\nname = \"granny smith\"\n[[fruits]]\nname = \"banana\"\n[[fruits.varieties]]\nname = \"plantain\"\n"},
    {"whitespace_and_crlf", "\xEF\xBB\xBF  a\t=\t1   # c\r\n\r\n\t[ t ]  # header\r\n  b = \"x\"\r\n"},
    {"no_final_newline", "a = 1\n[t]\nb = 'x'"},
    {"brackets_in_strings",
     "s = \"[model_providers.korvane]\"\nm = \"\"\"\n[model_providers.korvane]\nname = \"x\"\n\"\"\"\n"
     "[real]\nk = ['[not.a.header]', \"]\"]\n"},
    {"implicit_table_extended_by_dotted_keys", "[a.b.c]\nz = 1\n[a]\nb.d = 1\n"},
    {"subtable_of_dotted_root_table", "a.b = 1\n[a.c]\nx = 1\n"},
    {"float_underflow_reads_as_zero", "a = 1e-400\nb = -1e-400\n"},
    {"long_fraction_of_seconds", "a = 07:32:00.1234567891\n"},
    {"array_trailing_comma", "a = [1,]\n"},
    {"codex_like",
     "model = \"gpt-5\"\nmodel_provider = \"openai\"\napproval_policy = \"on-request\"\n\n[model_providers.azure]\n"
     "name = \"Azure\"\nbase_url = \"https://x.openai.azure.com/openai\"\nenv_key = \"AZURE_OPENAI_API_KEY\"\n"
     "query_params = { api-version = \"2025-04-01-preview\" }\n\n[profiles.fast]\nmodel = \"o4-mini\"\n\n"
     "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"@acme/docs\"]\nenv = { \"API_KEY\" = \"secret\" }\n"},
};

// Each document must be refused by both parsers. Some are near neighbours of valid ones:
// dotted_into_header_table fails because b.c.t reaches into a table that has its own header. In
// six_quotes the closing mark may be preceded by up to two quotes of content, five in a row, and
// the sixth is too many. int_overflow is one above the largest 64-bit integer.
const Case kInvalid[] = {
    {"duplicate_key", "a = 1\na = 2\n"},
    {"duplicate_dotted", "a.b = 1\na.b = 2\n"},
    {"key_over_table", "a.b = 1\na = 2\n"},
    {"table_twice", "[a]\nx = 1\n[a]\ny = 2\n"},
    {"header_over_dotted", "[fruit]\napple.color = \"red\"\n[fruit.apple]\n"},
    {"dotted_into_header_table", "[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n"},
    {"extend_inline", "[product]\ntype = { name = \"Nail\" }\ntype.edible = false\n"},
    {"header_into_inline", "a = { b = 1 }\n[a.c]\n"},
    {"aot_over_static_array", "fruits = []\n[[fruits]]\n"},
    {"table_over_aot", "[[a]]\n[a]\n"},
    {"aot_over_table", "[a]\n[[a]]\n"},
    {"bad_escape", "a = \"\\x41\"\n"},
    {"surrogate_escape", "a = \"\\uD800\"\n"},
    {"unterminated_basic", "a = \"abc\n"},
    {"unterminated_literal", "a = 'abc\n"},
    {"unterminated_multiline", "a = \"\"\"abc\n"},
    {"six_quotes", "a = \"\"\"x\"\"\"\"\"\"\n"},
    {"leading_zero", "a = 07\n"},
    {"leading_zero_float", "a = 03.14\n"},
    {"double_underscore", "a = 1__0\n"},
    {"trailing_underscore", "a = 10_\n"},
    {"int_overflow", "a = 9223372036854775808\n"},
    {"signed_hex", "a = +0x1F\n"},
    {"float_no_fraction", "a = 1.\n"},
    {"float_no_integer", "a = .5\n"},
    {"float_bad_exponent", "a = 1e\n"},
    {"bad_date", "a = 2023-02-30\n"},
    {"bad_month", "a = 2023-13-01\n"},
    {"bad_hour", "a = 24:00:00\n"},
    {"bare_cr", "a = 1\rb = 2\n"},
    {"control_in_string", std::string("a = \"x\x01y\"\n")},
    {"newline_in_inline", "a = { b = 1,\n c = 2 }\n"},
    {"trailing_comma_inline", "a = { b = 1, }\n"},
    {"missing_value", "a =\n"},
    {"missing_equals", "a 1\n"},
    {"two_pairs_one_line", "a = 1 b = 2\n"},
    {"junk_after_header", "[a] b\n"},
    {"split_aot_close", "[[a] ]\n"},
    {"empty_key_part", "a..b = 1\n"},
    {"header_trailing_dot", "[a.]\n"},
    {"bad_bool", "a = truee\n"},
    {"invalid_utf8", "a = \"\xC3\x28\"\n"},
    {"multiline_key", "\"\"\"k\"\"\" = 1\n"},
    {"leap_second", "a = 1979-05-27T07:32:60Z\n"},
    {"float_overflow", "a = 1e400\n"},
    {"escape_of_a_later_version", "a = \"\\e\"\n"},
    {"time_without_seconds", "a = 1979-05-27T07:32Z\n"},
    {"offset_out_of_range", "a = 2000-01-01T00:00:00+24:00\n"},
    {"del_in_comment", "# \x7f\n"},
    {"header_over_dotted_root", "a.b = 1\n[a]\n"},
    {"header_over_dotted_in_aot", "[[a]]\nb.c = 1\n[a.b]\n"},
    {"subtable_under_value", "[a]\nb = 1\n[a.b.c]\n"},
    {"array_only_comma", "a = [,]\n"},
    {"array_missing_comma", "a = [1 2]\n"},
};

TEST(TomlDifferential, ValidDocumentsReadAsTheOracleReadsThem) {
    for (const auto& c : kValid) {
        SCOPED_TRACE(c.name);
        // The oracle is asked first, so that a bad fixture is told apart from an error in the
        // editor.
        auto expected = oracle(c.text);
        ASSERT_TRUE(expected.has_value()) << "the oracle refuses the fixture";
        auto doc = kt::Document::parse(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_EQ(canon(doc->root()), *expected);
        // Reading alone must not alter a byte: spacing, comments, line ends and a byte order mark
        // all come back as they were.
        EXPECT_EQ(doc->render(), c.text);
    }
}

TEST(TomlDifferential, InvalidDocumentsAreRefusedByBoth) {
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(oracle(c.text).has_value()) << "the oracle accepts the fixture";
        auto doc = kt::Document::parse(c.text);
        // The message is built just when the check fails, that is when a document was returned, so
        // taking its root is valid there.
        EXPECT_FALSE(doc.ok()) << canon(doc->root());
    }
}

// Small random edits of the valid documents: the parser never crashes, and
// it accepts exactly what the oracle accepts, with the same values.
TEST(TomlDifferential, MutatedDocumentsReadAsTheOracleReadsThem) {
    // The seed is fixed and the C++ standard defines this generator's numbers, so a failure comes
    // back on the next run. Plain remainders are used below; the standard distributions may give
    // different results from one library to another.
    std::mt19937 rng(20261217);
    // Mostly characters that mean something in TOML, such as quotes, brackets, line ends, digits,
    // and letters used in numbers, dates and escapes, so that mutations hit the grammar more often
    // than the text.
    const std::string alphabet = "\"'[]{}=.,#\n\r\t _-+:0123456789aefxobtnTZz\\u";
    int checked = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s = kValid[rng() % std::size(kValid)].text;
        // One to three mutations. The count is drawn once, in the loop's initialiser, and not
        // again at each test of the condition.
        for (unsigned m = 0, n = 1 + rng() % 3; m < n; ++m) {
            // The position may be one past the last character, which is right for an insertion at
            // the end. Overwriting and erasing check for it and then do nothing, as they also do
            // for an empty document.
            std::size_t pos = rng() % (s.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: if (pos < s.size()) s[pos] = c; break;
                case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
                default: if (pos < s.size()) s.erase(pos, 1);
            }
        }
        auto doc = kt::Document::parse(s);
        // toml++ 3.3 reaches __builtin_unreachable on some non-ASCII text
        // outside strings, so it only judges ASCII documents.
        if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            // Without the oracle's verdict, what remains to check is that an accepted document
            // renders back to the same bytes. The parse above has run by then, so a crash on such
            // text would still show.
            if (doc.ok()) {
                EXPECT_EQ(doc->render(), s);
            }
            continue;
        }
        auto expected = oracle(s);
        // Both must accept or both refuse. The text is printed because the mutated document exists
        // nowhere else.
        ASSERT_EQ(doc.ok(), expected.has_value()) << s << "\n" << (doc.ok() ? "" : doc.error());
        if (doc.ok()) {
            ASSERT_EQ(canon(doc->root()), *expected) << s;
            ASSERT_EQ(doc->render(), s);
            ++checked;
        }
    }
    // If almost all mutations were refused, the comparison of values would hardly run and the test
    // would pass without showing much.
    EXPECT_GT(checked, 1000);
}

// Lines and columns count from 1, and a column counts characters, not bytes. In
// column_counts_characters the stray x is the 10th character; with two bytes for each accented
// letter it would be the 12th byte. In crlf_lines the value is missed at column 5, right after "b
// = ".
TEST(TomlParse, ErrorsNameTheLineAndColumn) {
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    } rows[] = {
        {"duplicate", "a = 1\n# c\n  a = 2\n", "the key 'a' is defined twice at line 3, column 3"},
        {"missing_equals", "[t]\nkey \"v\"\n", "expected '=' after the key at line 2, column 5"},
        {"column_counts_characters", "s = \"\xC3\xA9\xC3\xA9\" x\n", "expected the end of the line at line 1, column 10"},
        {"crlf_lines", "a = 1\r\nb = \r\n", "expected a value at line 2, column 5"},
        {"table_twice", "[a]\n[b]\n[a]\n", "the table 'a' is defined twice at line 3, column 2"},
        {"unterminated", "x = 'abc\n", "unterminated string at line 1, column 5"},
        {"array_without_comma", "a = [1 2]\n", "expected ',' or ']' in an array at line 1, column 8"},
        {"inline_table_without_comma", "t = { a = 1 b = 2 }\n",
         "expected ',' or '}' in an inline table at line 1, column 13"},
        {"inline_table_closed_by_bracket", "t = { a = 1 ]\n",
         "expected ',' or '}' in an inline table at line 1, column 13"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto doc = kt::Document::parse(r.text);
        ASSERT_FALSE(doc.ok());
        // The whole message is compared, so a change of wording in the parser has to be made here
        // as well.
        EXPECT_EQ(doc.error(), r.message);
    }
}

TEST(TomlParse, TellsTableFormsApart) {
    // One document with each way of making a table: top and std.dot come from dotted keys, std and
    // imp.sub from headers, std.inl from braces, and imp exists just because the header [imp.sub]
    // names it.
    auto doc = kt::Document::parse(
        "top.x = 1\n[std]\ninl = { a = 1 }\ndot.y = 2\n[imp.sub]\n[[aot]]\narr = [1]\n");
    ASSERT_TRUE(doc.ok()) << doc.error();
    struct Row {
        kt::Path path;
        kt::Type type;
        kt::TableForm form;
    } rows[] = {
        {{"top"}, kt::Type::table, kt::TableForm::dotted},
        {{"std"}, kt::Type::table, kt::TableForm::header},
        {{"std", "inl"}, kt::Type::table, kt::TableForm::inline_table},
        {{"std", "dot"}, kt::Type::table, kt::TableForm::dotted},
        {{"imp"}, kt::Type::table, kt::TableForm::implicit},
        {{"imp", "sub"}, kt::Type::table, kt::TableForm::header},
    };
    for (const auto& r : rows) {
        const kt::Node* n = doc->find(r.path);
        // An ASSERT, because the checks after it go through the pointer.
        ASSERT_NE(n, nullptr) << r.path.back();
        EXPECT_EQ(n->type, r.type) << r.path.back();
        EXPECT_EQ(n->form, r.form) << r.path.back();
    }
    const kt::Node* aot = doc->find({"aot"});
    ASSERT_NE(aot, nullptr);
    // An array made with [[aot]] is marked, which sets it apart from an array written as a value.
    EXPECT_TRUE(aot->array_of_tables);
    EXPECT_EQ(doc->find({"aot", "arr"}), nullptr);  // arrays are not entered
    // Asking for a string where there is a table gives nothing, not an error.
    EXPECT_EQ(doc->string_at({"std", "inl"}), std::nullopt);
}

TEST(TomlWrite, QuotedStringsReadBackAsWritten) {
    // Covers what a quoted string has to escape: quotes, backslashes, line ends and control
    // characters, which the parser refuses in raw form. The NUL sample gives its length, 5,
    // because the literal would otherwise end after "nul".
    const std::string samples[] = {
        "plain", "", "quote \" and backslash \\", "tab\tnew\nline\r\n", std::string("nul\0x", 5), "\x01\x1f\x7f",
        "caf\xC3\xA9 \xF0\x9F\x98\x80", "'single' ]] [x] # not a comment", "C:\\path\\to\\file",
    };
    for (const auto& s : samples) {
        // The same text is used once as a value and once as a key. No sample may be just "k", or
        // the document would define that key twice.
        std::string text = "k = " + kt::quote(s) + "\n" + kt::key_text(s) + " = 1\n";
        auto doc = kt::Document::parse(text);
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_EQ(doc->string_at({"k"}), s);
        // Checked before the result is taken out of the optional on the next line.
        ASSERT_TRUE(oracle(text).has_value()) << text;
        EXPECT_EQ(canon(doc->root()), *oracle(text));
    }
    EXPECT_EQ(kt::key_text("x-api-key"), "x-api-key");
    // Left bare, the dot would split this into two keys, a and b.
    EXPECT_EQ(kt::key_text("a.b"), "\"a.b\"");
    // The values are ready-made TOML text and go in unchanged: a string has to pass through quote
    // first, while "1" ends up as an integer. The pairs keep the order they were given in.
    EXPECT_EQ(kt::inline_table({{"x-api-key", kt::quote("t")}, {"n", "1"}}), "{ x-api-key = \"t\", n = 1 }");
}

// One edit applied to a text, and the exact text it must give.
struct Edit {
    const char* name;
    std::string before;
    // Changes the document in place. The test expects success from each row, including the ones
    // where nothing needs to change.
    std::function<korv::Status(kt::Document&)> apply;
    std::string after;
};

// set replaces a value where it stands and keeps the spacing, comment and line end around it. A
// new key goes right after the last key of its table, ahead of blank lines and comments that lead
// to the next one. A new top-level key must come before the first header, since below [t] it would
// belong to t. The line end follows the file, so the CRLF document gets "k = 1\r\n".
TEST(TomlEdit, EditsTouchOnlyWhatTheyChange) {
    // A key that exists in another form is cleared away in all its pieces first: setting h drops
    // the whole [t.h] section, or both the h.x and h.y lines, and writes a single line. Removing a
    // table takes its subtables and the blank lines before it along, but leaves a comment that
    // follows, such as "# about q".
    const Edit edits[] = {
        {"replace_keeps_spacing_and_comment", "  model   =  'old'   # keep me\r\nx = 1\r\n",
         [](kt::Document& d) { return d.set({}, "model", kt::quote("new")); },
         "  model   =  \"new\"   # keep me\r\nx = 1\r\n"},
        {"replace_multiline_value", "a = [\n  1,\n  2,\n]\nb = 2\n",
         [](kt::Document& d) { return d.set({}, "a", "3"); }, "a = 3\nb = 2\n"},
        {"append_after_last_top_level_key", "a = 1\nb = 2\n\n# tables\n[t]\nc = 3\n",
         [](kt::Document& d) { return d.set({}, "k", kt::quote("v")); },
         "a = 1\nb = 2\nk = \"v\"\n\n# tables\n[t]\nc = 3\n"},
        {"top_level_key_ahead_of_first_header", "# file comment\n\n# about t\n[t]\nc = 3\n",
         [](kt::Document& d) { return d.set({}, "k", "1"); },
         "# file comment\nk = 1\n\n# about t\n[t]\nc = 3\n"},
        {"top_level_key_in_crlf_file", "[t]\r\nc = 3\r\n",
         [](kt::Document& d) { return d.set({}, "k", "1"); }, "k = 1\r\n[t]\r\nc = 3\r\n"},
        {"append_in_table_before_trailing_comment", "[t]\na = 1\n# next\n[u]\n",
         [](kt::Document& d) { return d.set({"t"}, "b", "2"); }, "[t]\na = 1\nb = 2\n# next\n[u]\n"},
        {"append_to_file_without_newline", "a = 1",
         [](kt::Document& d) { return d.set({}, "b", "2"); }, "a = 1\nb = 2\n"},
        {"table_key_written_as_subtable_becomes_a_line",
         "[t]\na = 1\n\n[t.h]\nx = \"1\"\ny = \"2\"\n\n[u]\nz = 0\n",
         [](kt::Document& d) { return d.set({"t"}, "h", kt::inline_table({{"x", kt::quote("9")}})); },
         "[t]\na = 1\nh = { x = \"9\" }\n\n[u]\nz = 0\n"},
        {"dotted_lines_of_a_key_replaced", "[t]\nh.x = 1\na = 2\nh.y = 3\n",
         [](kt::Document& d) { return d.set({"t"}, "h", "{}"); }, "[t]\na = 2\nh = {}\n"},
        {"top_level_key_that_was_a_table", "a = 1\n\n[model]\nx = 1\n",
         [](kt::Document& d) { return d.set({}, "model", kt::quote("m")); }, "a = 1\nmodel = \"m\"\n"},
        {"remove_key", "a = 1 # one\nb = 2\n", [](kt::Document& d) { return d.remove({"a"}); }, "b = 2\n"},
        {"remove_last_key_without_newline", "a = 1\nb = 2", [](kt::Document& d) { return d.remove({"b"}); },
         "a = 1\n"},
        {"remove_absent_is_nothing", "a = 1\n", [](kt::Document& d) { return d.remove({"zz", "y"}); }, "a = 1\n"},
        {"remove_table_with_subtables_and_blank_lines",
         "a = 1\n\n[p.k]\nx = 1\n\n[p.k.h]\ny = 2\n# about q\n\n[q]\nz = 3\n",
         [](kt::Document& d) { return d.remove({"p", "k"}); }, "a = 1\n# about q\n\n[q]\nz = 3\n"},
        {"remove_inline_and_dotted_entries", "[p]\nk = { a = 1 }\nother = 2\n\n[r]\n",
         [](kt::Document& d) { return d.remove({"p", "k"}); }, "[p]\nother = 2\n\n[r]\n"},
        {"remove_dotted_from_root", "p.k.a = 1\np.j = 2\np.k.b = 3\n",
         [](kt::Document& d) { return d.remove({"p", "k"}); }, "p.j = 2\n"},
        {"new_table_in_empty_document", "", [](kt::Document& d) { return d.ensure_table({"p", "k"}); },
         "\n[p.k]\n"},
        {"new_table_after_last_section_of_parent",
         "[p.a]\nx = 1\n# trailing\n\n[q]\ny = 2\n\n[p.b.c]\nz = 3\n\n[r]\n",
         [](kt::Document& d) { return d.ensure_table({"p", "k"}); },
         "[p.a]\nx = 1\n# trailing\n\n[q]\ny = 2\n\n[p.b.c]\nz = 3\n\n[p.k]\n\n[r]\n"},
        {"new_table_at_end_without_newline", "a = 1", [](kt::Document& d) { return d.ensure_table({"p", "k"}); },
         "a = 1\n\n[p.k]\n"},
        {"inline_table_replaced_by_standard", "[p]\nk = { a = 1 }\nz = 0\n",
         [](kt::Document& d) { return d.ensure_table({"p", "k"}); }, "[p]\nz = 0\n\n[p.k]\n"},
        {"implicit_table_gets_header", "[p.k.h]\na = 1\n",
         [](kt::Document& d) { return d.ensure_table({"p", "k"}); }, "[p.k.h]\na = 1\n\n[p.k]\n"},
        {"existing_table_is_left", "[p.k]\na = 1\n", [](kt::Document& d) { return d.ensure_table({"p", "k"}); },
         "[p.k]\na = 1\n"},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        auto doc = kt::Document::parse(e.before);
        ASSERT_TRUE(doc.ok()) << doc.error();
        // For the ensure_table rows, a new header goes after the last section under the same
        // parent, so [p.k] follows [p.b.c] although [q] stands between the sections of p. A blank
        // line is put before it, even in an empty document. A table that already has its own
        // header is left alone, while an inline one is dropped with its contents.
        auto st = e.apply(*doc);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(doc->render(), e.after);
        // The oracle judges the result too, so an edit can't pass merely because our own parser is
        // lenient.
        EXPECT_TRUE(oracle(doc->render()).has_value());
        auto again = kt::Document::parse(doc->render());
        ASSERT_TRUE(again.ok());
        // The tree kept in memory after an edit must equal the one read afresh from the text. A
        // difference would mean that the edit changed one and not the other.
        EXPECT_EQ(canon(again->root()), canon(doc->root()));
    }
}

// Random sequences of edits on the corpus: every edit that succeeds leaves a
// document the oracle reads as we do, with the edit in effect.
TEST(TomlEdit, RandomEditsKeepTheDocumentValid) {
    std::mt19937 rng(7);
    // A mixture of forms, so that edits meet plain values, header tables, dotted tables and arrays
    // of tables as well as absent names. model_providers.korvane occurs in the corpus just inside
    // strings, where an edit must not mistake it for a header.
    const std::vector<kt::Path> paths = {{"a"}, {"t"}, {"t", "u"}, {"aot"}, {"model_providers"},
                                         {"model_providers", "korvane"}, {"model_providers", "azure"},
                                         {"profiles", "fast"}, {"fruit", "apple"}, {"table-1"}, {"k"},
                                         {"s"}, {"name"}, {"x", "y"}, {"products"}};
    int applied = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        auto doc = kt::Document::parse(kValid[rng() % std::size(kValid)].text);
        ASSERT_TRUE(doc.ok());
        // Six edits run on the same document, so later ones start from what earlier ones left, and
        // a tree that went wrong unnoticed would show up in the next steps.
        for (int k = 0; k < 6; ++k) {
            const kt::Path& p = paths[rng() % paths.size()];
            unsigned op = rng() % 3;
            korv::Status st;
            if (op == 0) {
                // For a path of one name the parent is empty, which stands for the top level.
                kt::Path parent(p.begin(), p.end() - 1);
                // Either a string with a quote that needs escaping, or an inline table, so that a
                // key can change from one kind of value to the other.
                st = doc->set(parent, p.back(), rng() % 2 ? kt::quote("v\"x") : kt::inline_table({{"h", "1"}}));
            } else if (op == 1) {
                st = doc->remove(p);
            } else {
                st = doc->ensure_table(p);
            }
            // A refusal is allowed here, as some picks lead into values that can't be edited. The
            // sequence then goes on with the same document.
            if (!st.ok()) continue;
            ++applied;
            auto expected = oracle(doc->render());
            ASSERT_TRUE(expected.has_value()) << doc->render();
            ASSERT_EQ(canon(doc->root()), *expected) << doc->render();
            const kt::Node* n = doc->find(p);
            if (op == 0) {
                EXPECT_NE(n, nullptr);
            } else if (op == 1) {
                EXPECT_EQ(n, nullptr) << doc->render();
            } else {
                ASSERT_NE(n, nullptr);
                // Whatever the path was before, absent, inline, dotted or implicit, a successful
                // call must leave it with a header of its own.
                EXPECT_EQ(n->form, kt::TableForm::header);
            }
        }
    }
    // 3000 documents with 6 edits each make 18000 attempts. The lower bound makes sure that enough
    // of them succeed for the checks above to count.
    EXPECT_GT(applied, 5000);
}

TEST(TomlEdit, RefusesEditsInsideInlineValues) {
    std::string text = "p = { k = { a = 1 }, j = 2 }\n";
    auto doc = kt::Document::parse(text);
    ASSERT_TRUE(doc.ok());
    // k has no line of its own; it is part of the single value of p, so the line-based removal
    // can't apply and the call must say so.
    auto st = doc->remove({"p", "k"});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("inline"), std::string::npos);
    // A refused edit leaves the text byte for byte as it was, and the next call starts from that
    // same document.
    EXPECT_EQ(doc->render(), text);
    auto set = doc->set({"p"}, "x", "1");
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(doc->render(), text);
}

TEST(TomlEdit, AnEditThatWouldBreakTheFileIsRefused) {
    std::string text = "a = 1\n";
    auto doc = kt::Document::parse(text);
    ASSERT_TRUE(doc.ok());
    // set takes the value as TOML text without quoting it, so a caller can hand in something
    // broken. Here the string lacks its closing quote.
    auto st = doc->set({}, "b", "\"unterminated");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("not be valid TOML"), std::string::npos);
    // The document must not keep the broken line after the error: it still renders its earlier,
    // valid text.
    EXPECT_EQ(doc->render(), text);
}

}  // namespace
