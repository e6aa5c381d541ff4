/*
 * Builds lists of JSON texts, well formed and broken, for exercising JSON readers and writers. The
 * texts come back without expected results, so a caller has to bring its own way to judge them,
 * such as a second parser. Some lists are written out or swept over lengths and byte values,
 * placing awkward bytes around the edges where block-wise scanners change blocks; another applies
 * seeded random edits to realistic requests. Nothing depends on time or outside state within these
 * functions, so a failing text can be found again by its index.
 */
#include "korv_test/json_cases.hpp"

#include <cstdint>
#include <iterator>
#include <string_view>

#include "korv/base/json.hpp"
#include "korv_test/synthetic_request.hpp"

namespace korv_test {

namespace {

// Repeats `open` and `close` depth times around `inner`, so nested(2, "[", "1", "]") gives
// "[[1]]". Nothing checks that the pieces match.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace

std::vector<std::string> tricky_json_texts() {
    std::vector<std::string> t = {
        // White space and structure.
        " \t\r\n{ \"model\" : \"claude-x\" ,\n\t\"max_tokens\" : 100 , \"stream\" : true ,"
        " \"messages\" : [ { \"role\" : \"user\" , \"content\" : \"Hi\" } ] } \r\n",
        "{}", "[]", " { } ", "[ ]", "{\"a\":{}}", "[[],{},[[]]]", "null", "true", "false", "\"text\"", "0", "-1",
        "{\"model\":\"m\"}", "{\"max_tokens\":5}", "{\"a\":1,\"b\":[1,2,{\"c\":null}],\"d\":{\"e\":false}}",
        // Escapes.
        "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        "{\"s\":\"\\u0000\\u0001\\u001f\\u001F\\u0020\\u007f\\u0080\\u00e9\\u00E9\\u20ac\\uFFFF\"}",
        "{\"s\":\"\\u0008\\u0009\\u000a\\u000c\\u000d\\u0022\\u005c\\u002f\\u0041\"}",
        "{\"s\":\"\\ud83d\\ude00 \\uD83D\\uDE00 \\udbff\\udfff \\ud800\\udc00\"}",
        "{\"\\u006dodel\":\"m\\u0021\",\"max\\u005ftokens\":7}",
        "{\"s\":\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \x7f\"}",
        "{\"s\":\"\\ud83d\"}", "{\"s\":\"\\ude00\"}", "{\"s\":\"\\ud83d\\u0041\"}", "{\"s\":\"\\ud83dx\"}",
        "{\"s\":\"\\ud83d\\\"}", "{\"s\":\"\\u12\"}", "{\"s\":\"\\u12g4\"}", "{\"s\":\"\\x\"}", "{\"s\":\"\\'\"}",
        "{\"s\":\"a\tb\"}", "{\"s\":\"a\nb\"}", "{\"s\":\"\x01\"}", "{\"s\":\"\x1f\"}",
        // Invalid UTF-8.
        "{\"s\":\"\x80\"}", "{\"s\":\"\xc0\xaf\"}", "{\"s\":\"\xc1\xbf\"}", "{\"s\":\"\xc3\"}", "{\"s\":\"\xc3(\"}",
        "{\"s\":\"\xe0\x80\xaf\"}", "{\"s\":\"\xed\xa0\x80\"}", "{\"s\":\"\xed\x9f\xbf\"}", "{\"s\":\"\xf0\x8f\xbf\xbf\"}",
        "{\"s\":\"\xf4\x90\x80\x80\"}", "{\"s\":\"\xf4\x8f\xbf\xbf\"}", "{\"s\":\"\xf5\x80\x80\x80\"}",
        "{\"s\":\"\xff\"}", "{\"s\":\"\xe2\x82\"}", "{\"\xc3\xa9\":1}", "{\"\xc3\":1}",
        // Numbers.
        "[0,-0,-0.0,0.0,1.0,1E2,1e2,1e+2,1e-2,1.5e3,-1.5E-3,0.1,0.7,1e400,-1e400,1e-400,-1e-400]",
        "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
        "[18446744073709551615,18446744073709551616,123456789012345678901234567890,-123456789012345678901234567890]",
        "[1e308,1.7976931348623157e308,1.7976931348623159e308,2.2250738585072014e-308,4.9e-324,2e-324]",
        "[0.30000000000000004,100000000000000000000.0,1e21,1e22,123456789.123456789]",
        "[1e2147483647]", "[1e-2147483647]", "[1e2147483648]", "[0e999999999]", "[0.000e-2147483647]",
        "[1e100000001]", "[1e0000000000000000002]", "[-]", "[01]", "[-01]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]",
        "[1.5.3]", "[0x10]", "[1E-]", "[-0e0]", "[Infinity]", "[NaN]", "[-Infinity]",
        "{\"max_tokens\":1.0}", "{\"max_tokens\":-5}", "{\"max_tokens\":-0}", "{\"max_tokens\":1e3}",
        "{\"max_tokens\":18446744073709551615}", "{\"max_tokens\":18446744073709551616}",
        "{\"max_tokens\":9223372036854775808}", "{\"max_tokens\":\"100\"}", "{\"max_tokens\":null}",
        // Literals and structure errors.
        "[tru]", "[nul]", "[falsey]", "[true false]", "[1,]", "{\"a\":1,}", "[,1]", "{,}", "{\"a\"}", "{\"a\":}",
        "{\"a\" 1}", "{a:1}", "{'a':1}", "[1]]", "{}}", "[}", "{]", "", " ", "\n", "{} {}", "{}x", "[] ,",
        "\xef\xbb\xbf{}", "{\"a\":1}\x00", "/* c */{}", "{}//", "[\"a\" \"b\"]",
        // Cut texts.
        "{", "[", "{\"", "{\"a", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":\"b", "{\"a\":\"b\\", "{\"a\":\"b\\u00",
        "{\"a\":[1,2", "{\"a\":tr", "{\"a\":-", "{\"a\":1e",
        // Keys given twice, at the top and deeper.
        "{\"model\":\"a\",\"model\":\"b\"}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"x\":{\"k\":1,\"k\":2}}",
        "[{\"k\":1},{\"k\":1,\"j\":2,\"k\":3}]", "{\"\\u0061\":1,\"a\":2}", "{\"a\":1,\"a\":2,\"a\":3",
        "{\"a\":{\"b\":1,\"b\":2},\"c\":[}",
        // "model" and "stream" of every kind.
        "{\"model\":5}", "{\"model\":null}", "{\"model\":[\"m\"]}", "{\"model\":\"\"}", "{\"model\":\"a\\\"b\\\\c\\n\"}",
        "{\"model\":\"\\u00e9\\u0001\"}", "{\"stream\":false}", "{\"stream\":\"true\"}", "{\"stream\":1}",
        "{\"model\":\"m\",\"stream\":true,\"max_tokens\":4096,\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":1024},"
        "\"messages\":[{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"t\",\"signature\":\"s\"},"
        "{\"type\":\"redacted_thinking\",\"data\":\"d\"},{\"type\":\"text\",\"text\":\"x\"}]}]}",
    };
    // Strings long enough for the word-at-a-time scan, with every special
    // byte at every offset of a word.
    for (std::string_view special : {"\\n", "\\\"", "\\u00e9", "\\/", "\xc3\xa9", "\xf0\x9f\x98\x80", "\t", "\xc3"}) {
        // Offsets 0 to 16 cover each position in an 8-byte word twice, and the start of a third
        // word. The 20 bytes that follow keep the string going, so the scan has to resume after
        // the special byte.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string s = "{\"s\":\"";
            s += std::string(at, 'a');
            s += special;
            s += std::string(20, 'b');
            s += "\"}";
            t.push_back(std::move(s));
        }
    }
    // Runs of backslashes ending at and across 64-byte block edges, then
    // escapes of each kind and the closing quote.
    for (std::size_t run = 1; run <= 5; ++run) {
        for (std::size_t at : {58u, 60u, 61u, 62u, 63u, 64u, 65u, 122u, 126u, 127u}) {
            for (std::string_view after : {"n", "\"", "/", "u0041", "u00e9", "x", "\xc3\xa9", "\x01"}) {
                std::string s = "{\"s\":\"";
                // The opening {"s":" is 6 bytes long, so the first backslash lands on byte `at` of
                // the whole text. With at = 63 and run = 3 the backslashes are bytes 63, 64 and
                // 65, across the edge at 64.
                s += std::string(at > 6 ? at - 6 : 0, 'a');
                s += std::string(run, '\\');
                // Whether the run is odd or even decides how this is read. After 2 backslashes,
                // which form one escaped backslash, a quote closes the string; after 3 the last
                // one escapes the quote and the string goes on.
                s += after;
                s += std::string(90, 'b');
                s += "\",\"t\":\"";
                // Here `at` counts from the second string's own first byte, not from the start of
                // the text. An even run leaves the final quote to close the string; an odd run
                // escapes it, and the text ends inside the string.
                s += std::string(at, 'c');
                s += std::string(run, '\\');
                s += "\"}";
                t.push_back(std::move(s));
            }
        }
    }
    // UTF-8 sequences across block edges, valid and not.
    for (std::size_t at = 55; at < 70; ++at) {
        // The opening [" takes 2 bytes, so the sequence starts at byte at + 2 of the text but at
        // byte `at` of the string. The range 55 to 69 carries it over the edge at 64 by either
        // count.
        for (std::string_view seq : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x82", "\xed\xa0\x80", "\xc3\""}) {
            std::string s = "[\"";
            s += std::string(at, 'a');
            s += seq;
            s += std::string(80, 'z');
            s += "\"]";
            t.push_back(std::move(s));
        }
    }
    // Nesting at and past the bound of 256.
    for (std::size_t depth : {255u, 256u, 257u, 300u}) {
        t.push_back(nested(depth, "[", "", "]"));
        t.push_back(nested(depth, "[", "1", "]"));
        t.push_back(nested(depth, "{\"a\":", "0", "}"));
        // One object fewer, as the inner array is a level too: depth 256 means 255 objects around
        // one array. The level that reaches the bound is thus of another kind than those around
        // it.
        t.push_back(nested(depth - 1, "{\"a\":", "[]", "}"));
    }
    // Realistic requests, compact (as a Node client writes them) and pretty.
    for (unsigned long long seed : {1ULL, 2ULL, 3ULL}) {
        std::string body = synthetic_request("claude-sonnet-4-5", 20000, seed);
        // If the request does not parse, only its pretty form is left out. The body is pushed last
        // because that push moves it away.
        auto tree = korv::json::parse(body);
        if (tree) t.push_back(korv::json::pretty(*tree));
        t.push_back(std::move(body));
    }
    // And as another writer spells its numbers ("2.5E-1").
    t.push_back(synthetic_request_respelled("claude-sonnet-4-5", 20000, 1));
    return t;
}

// Makes n texts by damaging realistic requests. The same n and seed give the same texts, and a
// larger n only adds to the end of the list. An edit can leave the text valid or even unchanged,
// so callers must not assume that each result is broken.
std::vector<std::string> mutated_requests(std::size_t n, unsigned long long seed) {
    // Pieces to write into a text: single bytes, escapes, numbers and key starts. The NUL needs an
    // explicit length, since a view made from a plain literal would stop before it and be empty.
    static constexpr std::string_view kBytes[] = {
        "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "0", "-", "e", ".", "u", "1", "9", "\x80", "\xc3",
        "\xed", "\xf4", std::string_view("\0", 1), "\x1f", "x", "\\u", "\\ud83d", "\\udc00", "1e999", "-0",
        "18446744073709551616", "\"model\":", "\"max_tokens\":", "true", "null", "\\\"", "\xc3\xa9"};
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    auto next = [&] {
        // A linear congruential generator modulo 2^64. Its low bits repeat after short periods, so
        // the shift drops them and keeps the top 31. Adding, removing or reordering a draw changes
        // all the texts that follow.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<std::string> bases;
    for (unsigned long long s = 1; s <= 4; ++s) bases.push_back(synthetic_request("claude-x", 6000, seed + s));
    // The pretty form of the first request adds a fifth base with white space between its tokens.
    // If parsing fails, there are four, so the choice below never divides by zero.
    if (auto tree = korv::json::parse(bases[0])) bases.push_back(korv::json::pretty(*tree));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string t = bases[next() % bases.size()];
        const std::size_t edits = 1 + next() % 3;
        // An earlier edit may have emptied the text, for example by a cut at 0; the check keeps
        // the modulo by its size from dividing by zero.
        for (std::size_t k = 0; k < edits && !t.empty(); ++k) {
            const std::size_t at = next() % t.size();
            // Drawn for every edit, also for those that make no use of it.
            const std::string_view b = kBytes[next() % std::size(kBytes)];
            switch (next() % 6) {
                case 0: t.replace(at, 1, b); break;
                // Inserts the piece before byte `at`. Since `at` is below the size, nothing is
                // ever added at the very end.
                case 1: t.insert(at, b); break;
                // Removes 1 to 8 bytes; erase stops at the end of the text by itself if fewer are
                // left.
                case 2: t.erase(at, 1 + next() % 8); break;
                case 3: {
                    // A range repeated: often a member given twice.
                    const std::size_t len = std::min<std::size_t>(1 + next() % 64, t.size() - at);
                    // substr makes a copy, so the insertion does not read from the string it is
                    // changing. The copy lands directly before the original range.
                    t.insert(at, t.substr(at, len));
                    break;
                }
                // Keeps the first `at` bytes, as if the text had been cut off in transfer.
                case 4: t.resize(at); break;
                default: t[at] = static_cast<char>(next() % 256);
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// `n` bytes of `filler` repeated, cut at a character's end and made up
// with 'x'.
std::string text_of(std::string_view filler, std::size_t n) {
    // The result is exactly n bytes long, whatever the filler: 10 bytes of a 4-byte character are
    // two characters and "xx". The filler must not be empty, or the loop would never end.
    std::string s;
    while (s.size() + filler.size() <= n) s += filler;
    s.append(n - s.size(), 'x');
    return s;
}

}  // namespace

// Puts each stop at each offset of a string, behind fillers of 1 to 4 bytes per character. This
// makes nearly 95,000 texts, all held in memory at once, so another stop or a wider range costs a
// lot: one more stop adds over 2,000.
std::vector<std::string> block_edge_texts() {
    static constexpr std::string_view fillers[] = {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    static constexpr std::string_view stops[] = {
        // Accepted.
        "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u0001", "\\uD83D\\uDE00", "\\n\\t\\\"\\\\", "\",\"",
        "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf3\xbf\xbf\xbf", "\xf4\x8f\xbf\xbf",
        // Refused: control bytes, bad escapes.
        std::string_view("\0", 1), "\x01", "\x1f", "\\x", "\\u12", "\\uD800", "\\uDC00", "\\",
        // Refused: overlong, surrogates, past U+10FFFF, bytes never used.
        "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80", "\xfe", "\xff",
        // Refused: cut sequences, stray continuations.
        "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\x80", "\xbf", "\xc3\xa9\xa9", "\xe2\x82\xac\x80",
    };
    std::vector<std::string> t;
    for (std::string_view filler : fillers) {
        const std::string tail = text_of(filler, 40);
        for (std::string_view stop : stops) {
            for (std::size_t at = 0; at <= 150; ++at) {
                // The stop starts exactly `at` bytes into the string, as text_of pads to the byte.
                // For a 4-byte filler and at = 33 that is eight characters, one 'x' and then the
                // stop.
                const std::string body = text_of(filler, at) + std::string(stop);
                // More text after the string; then the string alone, ending
                // the text; then the stop just before the closing quote.
                t.push_back("[\"" + body + tail + "\",\"" + std::string(100, 'z') + "\"]");
                t.push_back("\"" + body + tail + "\"");
                t.push_back("{\"" + body + "\":0}");
            }
        }
        // The same after an escape at the string's start: a reader that
        // decodes counts its blocks from the first backslash.
        if (filler.size() <= 2) {
            for (std::string_view stop : stops) {
                for (std::size_t at = 0; at <= 100; ++at) {
                    // The leading escape takes 2 bytes in the text but becomes one byte when
                    // decoded, so offsets in the input and in the output differ from there on.
                    t.push_back("[\"\\t" + text_of(filler, at) + std::string(stop) + tail + "\",\"z\"]");
                }
            }
        }
        // Strings without a stop, at each length from 0 to 200: closed, left open, ending after a
        // lone backslash, ending inside a character, and followed by a long stretch of spaces.
        // Where the text ends early, a reader must notice the end at any position within a block.
        for (std::size_t n = 0; n <= 200; ++n) {
            const std::string body = text_of(filler, n);
            t.push_back("\"" + body + "\"");
            t.push_back("\"" + body);
            t.push_back("\"" + body + "\\");
            t.push_back("\"" + body + "\xe2\x82");
            // Once the string and comma are past, 100 spaces must be skipped before the last
            // value, so skipping white space also begins at varying offsets.
            t.push_back("[\"" + body + "\"," + std::string(100, ' ') + "1]");
        }
    }
    return t;
}

// Sweeps multi-byte sequences, valid and not, across two block edges. Two-byte pairs are complete
// for all lead values from 0x80 up; longer ones use selected bytes, as trying every combination
// would give far too many texts.
std::vector<std::string> utf8_edge_texts() {
    // Reader blocks start at the string; the one-pass writer's chunks 16
    // bytes in. Each sequence starts a byte or three before such an edge.
    static constexpr std::size_t edges[] = {32, 80};
    std::vector<std::string> t;
    auto add = [&t](std::string_view seq) {
        for (std::size_t edge : edges) {
            // Each split inside the sequence is tried once per edge. A 3-byte sequence at edge 32
            // starts at byte 31 and then at byte 30 of the string, leaving one and then two of its
            // bytes before the edge.
            for (std::size_t back = 1; back < seq.size(); ++back) {
                t.push_back("[\"" + std::string(edge - back, 'x') + std::string(seq) + std::string(60, 'y') + "\"]");
            }
        }
    };
    for (int a = 0x80; a < 0x100; ++a) {
        // Braces make a string of these two bytes; with parentheses the first would be taken as a
        // repeat count. A zero byte is kept too, as the length travels with the string.
        for (int b = 0; b < 0x100; ++b) add(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    // Values on both sides of the limits UTF-8 sets for a second byte: 0x80 to 0xbf in general,
    // from 0xa0 after 0xe0, up to 0x9f after 0xed, from 0x90 after 0xf0 and up to 0x8f after 0xf4.
    static constexpr unsigned char seconds[] = {0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc3};
    static constexpr unsigned char others[] = {0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xe2};
    for (int a = 0xe0; a < 0x100; ++a) {
        for (unsigned char b : seconds) {
            for (unsigned char c : others) {
                add(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                // Lead bytes below 0xf0 announce three bytes, so their sequence is complete here.
                // From 0xf0 up, the three bytes just added were a cut sequence, and a fourth byte
                // follows.
                if (a < 0xf0) continue;
                for (unsigned char d : others) {
                    add(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                    static_cast<char>(d)});
                }
            }
        }
    }
    return t;
}

}  // namespace korv_test
