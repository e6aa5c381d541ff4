// The one-pass compact writer against the tree path it stands in for: the
// same verdict and, for every text it handles, the bytes json::compact writes
// for json::parse's tree, with the top-level members where they lie.

#include "korv/base/json_rewrite.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "korv/base/json.hpp"
#include "korv/base/process.hpp"
#include "korv_test/json_cases.hpp"
#include "korv_test/synthetic_request.hpp"

namespace {

namespace json = korv::json;
using json::Rewrite;

std::string shown(const std::string& text) { return text.size() > 300 ? text.substr(0, 300) + "..." : text; }

// Compares the one-pass result of `text` with the tree's; the verdict.
Rewrite expect_same(const std::string& text) {
    json::Compacted c;
    const Rewrite verdict = json::rewrite_compact(text, c);
    auto tree = json::parse(text);
    {
        // Taking the text gives the same result; the text goes only when it
        // was already compact.
        std::string owned = text;
        json::Compacted taken;
        EXPECT_EQ(json::rewrite_compact_taking(owned, taken), verdict) << shown(text);
        EXPECT_EQ(taken.text, c.text);
        EXPECT_EQ(taken.members.size(), c.members.size());
        EXPECT_EQ(owned.empty(), (verdict == Rewrite::done && c.text == text) || text.empty()) << shown(text);
        if (!owned.empty()) {
            EXPECT_EQ(owned, text);
        }
    }
    switch (verdict) {
        case Rewrite::invalid:
            EXPECT_FALSE(tree.ok()) << "refused a text json::parse reads: " << shown(text);
            EXPECT_TRUE(c.text.empty());
            break;
        case Rewrite::not_handled: break;
        case Rewrite::done: {
            EXPECT_TRUE(tree.ok()) << "read a text json::parse refuses: " << shown(text);
            if (!tree.ok()) break;
            EXPECT_EQ(c.text, json::compact(*tree)) << shown(text);
            EXPECT_EQ(c.object, tree->is_object());
            if (!tree->is_object()) {
                EXPECT_TRUE(c.members.empty());
                break;
            }
            const json::object& o = tree->get_object();
            EXPECT_EQ(c.members.size(), o.size());
            std::size_t i = 0;
            for (const auto& m : o) {
                if (i >= c.members.size()) break;
                std::string key;
                json::write_string(key, m.key());
                EXPECT_EQ(c.at(c.members[i].key), key);
                EXPECT_EQ(c.at(c.members[i].value), json::compact(m.value()));
                EXPECT_EQ(c.find(m.key()), &c.members[i]);
                EXPECT_EQ(json::string_of(c.at(c.members[i].value)), json::str(&m.value())) << key;
                EXPECT_EQ(json::count_of(c.at(c.members[i].value)), json::count(&m.value())) << key;
                ++i;
            }
            EXPECT_EQ(c.find("no such key"), nullptr);
            break;
        }
    }
    return verdict;
}

TEST(JsonRewrite, TrickyTextsMatchTheTree) {
    std::map<Rewrite, int> verdicts;
    int kept = 0;
    for (const std::string& text : korv_test::tricky_json_texts()) {
        json::Compacted c;
        kept += json::rewrite_compact(text, c) == Rewrite::done && c.text == text;
        ++verdicts[expect_same(text)];
    }
    // Texts already compact and texts the writer changes are both there.
    EXPECT_GT(kept, 20);
    EXPECT_GT(verdicts[Rewrite::done] - kept, 20);
    // The table exercises all three outcomes.
    EXPECT_GT(verdicts[Rewrite::done], 50);
    EXPECT_GT(verdicts[Rewrite::invalid], 50);
    EXPECT_GE(verdicts[Rewrite::not_handled], 5);
}

TEST(JsonRewrite, MutatedRequestsMatchTheTree) {
    std::map<Rewrite, int> verdicts;
    for (const std::string& text : korv_test::mutated_requests(2000)) ++verdicts[expect_same(text)];
    EXPECT_GT(verdicts[Rewrite::done], 100);
    EXPECT_GT(verdicts[Rewrite::invalid], 100);
}

// Strings built from the bytes that matter to the scan (backslash runs,
// quotes, escape letters, UTF-8 pieces, controls), at lengths around the
// block sizes.
void random_strings() {
    // Mostly valid pieces; now and then one that may break the text.
    static constexpr std::string_view kValid[] = {
        "a", "\\n", "\\t", "\\\\", "\\\"", "\\/", "\\u0041", "\\u00e9", "\\u001f", "\\ud83d\\ude00", "\\b",
        "n", "u", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "abcdefghijklmnop", "0123456789abcdef"};
    static constexpr std::string_view kRisky[] = {"\\", "\"", "\xc3", "\xa9", "\xed\xa0\x80", "\x01", "\\u", "\\ud83d"};
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::map<Rewrite, int> verdicts;
    for (int i = 0; i < 20000; ++i) {
        std::string s = "[\"";
        const std::size_t pieces = next() % 90;
        for (std::size_t k = 0; k < pieces; ++k) {
            s += next() % 40 == 0 ? kRisky[next() % std::size(kRisky)] : kValid[next() % std::size(kValid)];
        }
        s += "\"]";
        ++verdicts[expect_same(s)];
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(verdicts[Rewrite::done], 1000);
    EXPECT_GT(verdicts[Rewrite::invalid], 1000);
}

TEST(JsonRewrite, RandomStringsMatchTheTree) { random_strings(); }

// The same with the baseline (16-byte) scan, where a wider one would run.
TEST(JsonRewrite, BaselineScanMatchesTheTree) {
    json::detail::scan_with_baseline_only(true);
    random_strings();
    for (const std::string& text : korv_test::tricky_json_texts()) expect_same(text);
    for (const std::string& text : korv_test::mutated_requests(500, 3)) expect_same(text);
    expect_same(korv_test::synthetic_request("claude-opus-4-1", 100 * 1024));
    json::detail::scan_with_baseline_only(false);
}

// Escapes, control bytes and UTF-8 (whole and broken) at every offset across
// the scans' chunk edges, with both scans; a text the writer changes and
// its compact twin (only checked) alike.
TEST(JsonRewrite, StopsAtEveryOffsetAcrossBlockEdges) {
    std::vector<std::string> texts = korv_test::block_edge_texts();
    for (const std::string& t : korv_test::utf8_edge_texts()) {
        // The pairs from a lead byte that can start a sequence are the ones
        // a block check can get wrong; keep the rest few.
        const auto lead = std::find_if(t.begin(), t.end(), [](char c) { return (c & 0x80) != 0; });
        if (static_cast<unsigned char>(*lead) >= 0xc0 || t.size() % 7 == 0) texts.push_back(t);
    }
    const std::size_t n = texts.size();
    for (std::size_t i = 0; i < n; i += 3) {
        // The same with an escape the writer rewrites up front, so the text
        // is written, not only checked.
        texts.push_back("[\"\\/\"," + texts[i].substr(texts[i].starts_with("[") ? 1 : 0) +
                        (texts[i].starts_with("[") ? "" : "]"));
    }
    for (bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline scan" : "widest scan");
        json::detail::scan_with_baseline_only(baseline);
        std::map<Rewrite, int> verdicts;
        for (const std::string& text : texts) {
            ++verdicts[expect_same(text)];
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(verdicts[Rewrite::done], 20000);
        EXPECT_GT(verdicts[Rewrite::invalid], 20000);
    }
    json::detail::scan_with_baseline_only(false);
}

TEST(JsonRewrite, LargeRequestMatchesTheTree) {
    const std::string body = korv_test::synthetic_request("claude-opus-4-1", 400 * 1024);
    EXPECT_EQ(expect_same(body), Rewrite::done);
    EXPECT_EQ(expect_same(korv_test::synthetic_request_respelled("claude-opus-4-1", 400 * 1024)), Rewrite::done);
    auto tree = json::parse(body);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(expect_same(json::pretty(*tree)), Rewrite::done);
    EXPECT_EQ(expect_same(json::compact(*tree)), Rewrite::done);
}

// A request as a Node client writes it (JSON.stringify) is already in the
// writer's compact form: it is only checked, and the same bytes go on. The
// same request spelled by another writer is written anew.
TEST(JsonRewrite, NodeClientsRequestIsOnlyChecked) {
    std::string body = korv_test::synthetic_request("claude-opus-4-1", 400 * 1024);
    const std::string sent = body;
    json::Compacted c;
    ASSERT_EQ(json::rewrite_compact_taking(body, c), Rewrite::done);
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(c.text == sent);

    std::string other = korv_test::synthetic_request_respelled("claude-opus-4-1", 400 * 1024);
    ASSERT_EQ(json::rewrite_compact_taking(other, c), Rewrite::done);
    EXPECT_FALSE(other.empty());
    EXPECT_TRUE(c.text != other);
}

// The synthetic request stands for what Node clients send only if it is
// spelled as JSON.stringify spells it; node itself says so.
TEST(JsonRewrite, SyntheticRequestIsSpelledAsJsonStringify) {
#if defined(KORV_NODE)
    const std::string body = korv_test::synthetic_request("claude-opus-4-1", 400 * 1024);
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("korv-synthetic-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(file, std::ios::binary);
        out << body;
    }
    const korv::process::Outcome o = korv::process::spawn(
        KORV_NODE, {"-e",
                    "const fs = require('fs');"
                    "const t = fs.readFileSync(process.argv[1], 'utf8');"
                    "process.stdout.write(JSON.stringify(JSON.parse(t)) === t ? 'same' : 'differs');",
                    file.string()});
    std::filesystem::remove(file);
    ASSERT_TRUE(o.started) << KORV_NODE;
    EXPECT_EQ(o.output, "same");
#else
    GTEST_SKIP() << "node was not found when this was built";
#endif
}

struct Case {
    const char* in;
    Rewrite verdict;
    const char* out;  // the compact text when done
};

TEST(JsonRewrite, VerdictsAndTexts) {
    const Case rows[] = {
        {" { \"a\" : [ 1 , 2 ] } ", Rewrite::done, "{\"a\":[1,2]}"},
        {"\"\\/\\u0041\\u00e9\\ud83d\\ude00\\u001F\\u000A\\u0022\"", Rewrite::done,
         "\"/A\xc3\xa9\xf0\x9f\x98\x80\\u001f\\n\\\"\""},
        {"[-0,1E2,1e400]", Rewrite::invalid, ""},
        {"[-0,1E2,1e-400,18446744073709551616]", Rewrite::done, "[-0.0,100.0,0.0,18446744073709551616.0]"},
        {"{\"a\":1,\"a\":2}", Rewrite::not_handled, ""},
        {"{\"a\":{\"b\":1,\"b\":2}}", Rewrite::not_handled, ""},
        {"[1e999999999999]", Rewrite::not_handled, ""},
        {"{\"a\":1} x", Rewrite::invalid, ""},
        {"{\"s\":\"\xed\xa0\x80\"}", Rewrite::invalid, ""},
    };
    for (const Case& row : rows) {
        json::Compacted c;
        EXPECT_EQ(json::rewrite_compact(row.in, c), row.verdict) << row.in;
        EXPECT_EQ(c.text, row.out) << row.in;
        expect_same(row.in);
    }
}

// Keys of one object that share their starts and ends, differing only in
// the middle, or not at all: short and long keys, few and many of them, in
// the check and in the writing pass (a space makes the text one to write).
TEST(JsonRewrite, RepeatedKeysAmongLookAlikes) {
    auto key = [](std::size_t len, std::size_t i) {
        std::string k(len, 'k');
        k[len / 2] = static_cast<char>('A' + i % 26);
        if (len > 2) k[len / 2 + 1] = static_cast<char>('a' + i / 26);
        return k;
    };
    int cases = 0;
    for (std::size_t len : {1, 3, 6, 7, 8, 9, 15, 16, 17, 30}) {
        for (std::size_t n : {2, 5, 16, 17, 40}) {
            if (len < 3 && n > 26) continue;  // too few distinct keys of that length
            for (const char* space : {"", " "}) {
                auto object = [&](std::optional<std::size_t> repeat_at) {
                    std::string text = "{\"x\":{";
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::size_t which = repeat_at && i == n - 1 ? *repeat_at : i;
                        text += (i ? "," : "") + std::string(space) + "\"" + key(len, which) + "\":" + std::to_string(i);
                    }
                    return text + "}}";
                };
                const std::string distinct = object(std::nullopt);
                EXPECT_EQ(expect_same(distinct), Rewrite::done) << distinct;
                for (std::size_t at : {std::size_t{0}, n / 2, n - 2}) {
                    if (at >= n - 1) continue;  // the last key repeats key `at`
                    const std::string twice = object(at);
                    json::Compacted c;
                    EXPECT_EQ(json::rewrite_compact(twice, c), Rewrite::not_handled) << twice;
                    ++cases;
                }
            }
        }
    }
    EXPECT_GT(cases, 200);
    // Spelled differently, the same key once written.
    json::Compacted c;
    EXPECT_EQ(json::rewrite_compact("{\"a\\u0062cdefghij\":1,\"abcdefghij\":2}", c), Rewrite::not_handled);
    EXPECT_EQ(json::rewrite_compact("{\"\\u0061\":1,\"a\":2}", c), Rewrite::not_handled);
}

TEST(JsonRewrite, DepthBoundIsTheReaders) {
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    json::Compacted c;
    EXPECT_EQ(json::rewrite_compact(arrays(256), c), Rewrite::done);
    EXPECT_EQ(json::rewrite_compact(arrays(257), c), Rewrite::invalid);
    EXPECT_EQ(json::rewrite_compact(arrays(4), c, 4), Rewrite::done);
    EXPECT_EQ(json::rewrite_compact(arrays(5), c, 4), Rewrite::invalid);
    EXPECT_TRUE(json::parse(arrays(256)).ok());
    EXPECT_FALSE(json::parse(arrays(257)).ok());
}

TEST(JsonRewrite, TopMembersInOrder) {
    json::Compacted c;
    ASSERT_EQ(json::rewrite_compact("{ \"model\" : \"m\\u0031\" , \"n\" : { \"x\" : [ ] } , \"max_tokens\" : 9 }", c),
              Rewrite::done);
    ASSERT_EQ(c.members.size(), 3u);
    EXPECT_EQ(c.at(c.members[0].key), "\"model\"");
    EXPECT_EQ(json::string_of(c.at(c.members[0].value)), "m1");
    EXPECT_EQ(c.at(c.members[1].value), "{\"x\":[]}");
    EXPECT_EQ(json::count_of(c.at(c.find("max_tokens")->value)), 9u);
}

TEST(JsonRewrite, ReusedResultStartsClean) {
    json::Compacted c;
    ASSERT_EQ(json::rewrite_compact("{\"a\":1}", c), Rewrite::done);
    EXPECT_EQ(json::rewrite_compact("[2]", c), Rewrite::done);
    EXPECT_EQ(c.text, "[2]");
    EXPECT_FALSE(c.object);
    EXPECT_TRUE(c.members.empty());
    EXPECT_EQ(json::rewrite_compact("{\"a\":", c), Rewrite::invalid);
    EXPECT_TRUE(c.text.empty());
    EXPECT_TRUE(c.members.empty());
}

}  // namespace
