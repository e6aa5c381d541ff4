/*
 * Checks the exact results of the helpers for translating provider replies: error bodies and
 * messages, message ids, plain text taken from content, token estimates, and the writing and
 * splitting of server-sent events. Most are tested as functions of their input through tables of
 * named rows, so a failing comparison prints the row that broke. SseLines is different, because it
 * carries an unfinished line and an overflow flag from one feed call to the next. Its tests
 * therefore start each case with a new splitter, unless the carry-over is the thing being tested.
 */
#include "korv/convert/translate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korv_test/golden.hpp"
#include "korv_test/json_text.hpp"

namespace {

namespace tr = korv::translate;
namespace json = korv::json;

using korv_test::parse_json;

// ---- error bodies -----------------------------------------------------------

TEST(ErrorBody, CompactTextAndKeyOrder) {
    // The compact text is compared, not parsed values, so a change in key order fails here even
    // though the JSON would mean the same.
    EXPECT_EQ(json::compact(tr::error_body("api_error", "The provider sent an error.")),
              R"({"type":"error","error":{"type":"api_error","message":"The provider sent an error."}})");
    // An empty message is still written as a member; clients can rely on the key being there.
    EXPECT_EQ(json::compact(tr::error_body("invalid_request_error", "")),
              R"({"type":"error","error":{"type":"invalid_request_error","message":""}})");
    // Texts go in untrimmed and escaped only by the writer.
    EXPECT_EQ(json::compact(tr::error_body(" x ", "a\"b\n")),
              R"({"type":"error","error":{"type":" x ","message":"a\"b\n"}})");
}

// ---- upstream_error_message -----------------------------------------------

TEST(UpstreamErrorMessage, Table) {
    // The cut is at 500 characters, so this body must lose its last 200.
    std::string ascii700(700, 'x');
    std::string two_byte600;
    // Each round adds one two-byte character, 1200 bytes in all. Keeping 500 characters leaves
    // 1000 bytes; a cut by bytes would leave only 250 characters and fail the row.
    for (int i = 0; i < 600; ++i) two_byte600 += "\xC3\xA9";
    struct Row {
        const char* name;
        std::string body;
        std::string expected;
    };
    // A string in error.message wins, even an empty one; after it comes message, then detail. A
    // member of the wrong type, such as the number 5 or a detail array, is passed over. When no
    // member fits, or the body is not a JSON object, the body text itself is the message, quotes
    // and brackets included.
    const Row rows[] = {
        {"error_message", R"({"error":{"message":"M"}})", "M"},
        {"error_message_number_then_message", R"({"error":{"message":5},"message":"M"})", "M"},
        {"detail_only", R"({"detail":"D"})", "D"},
        {"error_string", R"({"error":"E"})", "E"},
        {"empty_error_message_wins", R"({"error":{"message":""},"message":"M"})", ""},
        {"message_before_detail", R"({"detail":"D","message":"M"})", "M"},
        {"error_object_without_message", R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
        {"detail_array", R"({"detail":[{"msg":"x"}]})", R"({"detail":[{"msg":"x"}]})"},
        {"bare_json_string", R"("oops")", R"("oops")"},
        {"array_body", R"([{"message":"M"}])", R"([{"message":"M"}])"},
        {"whitespace_around_json", " \n{\"message\":\"M\"} ", "M"},
        {"trailing_text_is_not_json", R"({"message":"M"} x)", R"({"message":"M"} x)"},
        {"plain_700", ascii700, std::string(500, 'x')},
        {"two_byte_600", two_byte600, two_byte600.substr(0, 1000)},
        {"invalid_byte", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"empty", "", ""},
        {"html_short", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
    };
    for (const auto& r : rows) EXPECT_EQ(tr::upstream_error_message(r.body), r.expected) << r.name;
}

// Invalid bytes are replaced before the length is measured: 499 letters plus one replacement
// character make 500, so the other two and the tail are cut. The result is 502 bytes long, because
// the replacement character takes three.
TEST(UpstreamErrorMessage, CutCountsReplacementCharacters) {
    // 499 ASCII, then three invalid bytes (three characters), then more.
    std::string body(499, 'a');
    body += "\xFF\xFF\xFF";
    body += "tail";
    std::string out = tr::upstream_error_message(body);
    EXPECT_EQ(out, std::string(499, 'a') + "\xEF\xBF\xBD");
}

// ---- ids --------------------------------------------------------------------

TEST(MessageId, FormatAndFreshness) {
    std::string a = tr::new_message_id();
    std::string b = tr::new_message_id();
    // Ids must differ between calls, which is why the other tests can't compare them literally.
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        // Six bytes of prefix and 24 lower-case hex digits make 30.
        ASSERT_EQ(id.size(), 30u) << id;
        EXPECT_EQ(id.substr(0, 6), "msg_kv");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
        // normalize_ids turns a fresh id into this fixed mark, which lets the stream tests compare
        // whole outputs.
        EXPECT_EQ(korv_test::normalize_ids(id), "msg_kv@");
    }
}

// ---- text_of ----------------------------------------------------------------

TEST(TextOf, Table) {
    struct Row {
        const char* name;
        const char* content;
        const char* expected;
    };
    // Texts are joined with a line feed, and only blocks that have a string text take part. A
    // block with a missing or numeric text adds no separator, so the number row gives "b" and not
    // "\nb", while two empty strings do count and give "\n". Content that is neither a string nor
    // an array gives an empty text, even a lone text block outside an array.
    const Row rows[] = {
        {"string", R"("hi there")", "hi there"},
        {"text_image_text", R"([{"type":"text","text":"a"},{"type":"image","source":{}},{"type":"text","text":"b"}])",
         "a\nb"},
        {"text_without_text", R"([{"type":"text"}])", ""},
        {"text_with_number_text", R"([{"type":"text","text":3},{"type":"text","text":"b"}])", "b"},
        {"empty_texts_still_join", R"([{"type":"text","text":""},{"type":"text","text":""}])", "\n"},
        {"non_objects_skipped", R"(["a",1,null,{"type":"text","text":"z"}])", "z"},
        {"cache_control_ignored", R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}])",
         "a"},
        {"empty_array", "[]", ""},
        {"null", "null", ""},
        {"number", "5", ""},
        {"object", R"({"type":"text","text":"a"})", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(tr::text_of(parse_json(r.content)), r.expected) << r.name;
}

// ---- estimate_tokens -------------------------------------------------------

TEST(EstimateTokens, Table) {
    // One MiB of image data: if it were counted, the estimate would exceed 262144 instead of being
    // 6.
    std::string big(1 << 20, 'A');
    std::string image = R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                        big + R"("}}]}]})";
    struct Row {
        const char* name;
        std::string request;
        std::uint64_t expected;
    };
    // The estimate is the bytes of the counted strings divided by four, rounded up, and at least
    // 1. For the short message, "user" and "hi" are 6 bytes, which gives 2. Whatever stands under
    // a "data" key is left out, whether string, object or array: with the object's 8 bytes
    // counted, that row would give 3 instead of 1.
    const Row rows[] = {
        {"empty_object", "{}", 1},
        {"not_an_object", R"("a very long string indeed")", 1},
        {"system_4_bytes", R"({"system":"abcd"})", 1},
        {"system_5_bytes", R"({"system":"abcde"})", 2},
        {"system_9_bytes", R"({"system":"abcdefghi"})", 3},
        {"model_and_max_tokens_only",
         R"({"model":"a-very-long-model-name-that-would-count","max_tokens":100000})", 1},
        {"one_message_two_bytes", R"({"messages":[{"role":"user","content":"hi"}]})", 2},
        // "user"(4) + "image"(5) + "base64"(6) + "image/png"(9) = 24 bytes.
        {"image_data_skipped", image, 6},
        {"data_object_skipped", R"({"tools":[{"data":{"x":"yyyyyyyy"},"n":"abcd"}]})", 1},
        {"data_array_skipped", R"({"system":[{"data":["aaaaaaaaaaaaa"],"text":"abcde"}]})", 2},
        {"numbers_bools_keys_free", R"({"messages":[{"aaaaaaaaaaaaaaaaaa":1,"b":true,"c":null}]})", 1},
        {"other_keys_ignored", R"({"metadata":{"user_id":"xxxxxxxxxxxxxxxxxxxxxxxx"},"system":"ab"})", 1},
        // Bytes, not characters: "é" is two bytes, five of them are ten.
        {"utf8_bytes", "{\"system\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}", 3},
    };
    for (const auto& r : rows) EXPECT_EQ(tr::estimate_tokens(parse_json(r.request)), r.expected) << r.name;
}

// ---- frames -----------------------------------------------------------------

TEST(SseFrame, ExactText) {
    // The event name is passed separately and not taken from the value; the blank line at the end
    // closes the event.
    EXPECT_EQ(tr::sse_frame("ping", parse_json(R"({"type":"ping"})")),
              "event: ping\ndata: {\"type\":\"ping\"}\n\n");
    // A line feed inside a string stays escaped: the data is one line.
    std::string f = tr::sse_frame("x", parse_json(R"({"t":"a\nb","n":0.5})"));
    EXPECT_EQ(f, "event: x\ndata: {\"t\":\"a\\nb\",\"n\":0.5}\n\n");
    std::string out = "prefix|";
    // The appending form must leave the text already in the buffer untouched.
    tr::append_sse_frame(out, "message_stop", parse_json(R"({"type":"message_stop"})"));
    EXPECT_EQ(out, "prefix|event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// ---- SseLines --------------------------------------------------------------

std::vector<std::string> feed_all(const std::vector<std::string>& pieces, tr::SseLines& lines) {
    // The splitter comes from the caller, so a line cut between two pieces is completed by the
    // next one and the caller can look at the buffer afterwards.
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        for (auto& s : lines.feed(p)) out.push_back(std::move(s));
    }
    return out;
}

TEST(SseLines, LineTable) {
    using V = std::vector<std::string>;
    struct Row {
        const char* name;
        std::string text;
        V expected;
    };
    // A line feed alone ends a line, and carriage returns just before it are removed. Whitespace
    // after the colon goes, no-break space included, but trailing spaces stay. Each data line is a
    // payload of its own; two in a row are not joined into one event. "data:" gives one empty
    // payload, "data" without a colon gives none.
    const Row rows[] = {
        {"lf", "data: {\"a\":1}\n", {"{\"a\":1}"}},
        {"crlf", "data: {\"a\":1}\r\n", {"{\"a\":1}"}},
        {"many_cr", "data: x\r\r\r\n", {"x"}},
        {"done_no_space", "data:[DONE]\n", {"[DONE]"}},
        {"done_space", "data: [DONE]\n", {"[DONE]"}},
        {"leading_ws_trailing_kept", "data:   x  \n", {"x  "}},
        {"tab_and_nbsp_after_colon", "data:\t\xC2\xA0x\n", {"x"}},
        {"only_data_colon", "data:\n", {""}},
        {"data_without_colon", "data\n", {}},
        {"other_lines", "event: ping\n: comment\nid: 7\n\nretry: 5\n", {}},
        {"two_lines_two_payloads", "data: a\ndata: b\n", {"a", "b"}},
        {"lone_cr_ends_nothing", "data: a\rdata: b\n", {"a\rdata: b"}},
        {"no_final_lf", "data: a", {}},
        {"invalid_utf8", "data: a\xFF" "b\n", {"a\xEF\xBF\xBD" "b"}},
        {"upper_case_field_is_not_data", "DATA: x\n", {}},
        {"full_event", "event: message_start\ndata: {\"x\":1}\n\n", {"{\"x\":1}"}},
    };
    for (const auto& r : rows) {
        // A new splitter per row, because the row without a final line feed leaves text that would
        // run into the next row.
        tr::SseLines lines;
        EXPECT_EQ(lines.feed(r.text), r.expected) << r.name;
    }
}

// Some cuts fall inside a multi-byte character. Replacing invalid bytes piece by piece would
// damage it, so the bytes have to wait until their line is complete.
TEST(SseLines, EveryTwoWaySplitGivesTheSamePayloads) {
    // Two-, three- and four-byte characters, CRLF and a comment line.
    const std::string text =
        "event: x\r\ndata: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n: c\ndata:[DONE]\n\n";
    const std::vector<std::string> expected = {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                               "[DONE]"};
    // Both ends are included, so an empty first piece and an empty second piece are tried too.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        tr::SseLines lines;
        auto got = feed_all({text.substr(0, cut), text.substr(cut)}, lines);
        EXPECT_EQ(got, expected) << "cut at " << cut;
        EXPECT_TRUE(lines.buffer.empty());
    }
    // And one byte at a time.
    tr::SseLines lines;
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    EXPECT_EQ(feed_all(pieces, lines), expected);
}

TEST(SseLines, CutAfterDatGivesNothingThenPayload) {
    tr::SseLines lines;
    EXPECT_TRUE(lines.feed("dat").empty());
    // The buffer holds the raw start of the line; the field name can only be recognised once the
    // rest arrives.
    EXPECT_EQ(lines.buffer, "dat");
    EXPECT_EQ(lines.feed("a: {\"a\":1}\n"), std::vector<std::string>{"{\"a\":1}"});
    EXPECT_TRUE(lines.buffer.empty());
}

TEST(SseLines, UnfinishedLineStaysBuffered) {
    tr::SseLines lines;
    EXPECT_EQ(lines.feed("data: a\ndata: b"), std::vector<std::string>{"a"});
    // The raw line is kept, field name included, not the payload.
    EXPECT_EQ(lines.buffer, "data: b");
    EXPECT_FALSE(lines.overflowed());
}

TEST(SseLines, OverLongLineIsDroppedAndFlagged) {
    // "data: " and ten digits are exactly 16 bytes, so the first feed fills the bound without
    // passing it. Eight more bytes make 24 and trigger the drop.
    tr::SseLines lines(16);
    EXPECT_TRUE(lines.feed("data: 0123456789").empty());
    EXPECT_FALSE(lines.overflowed());
    // The line grows past the bound without a line feed: memory is released.
    EXPECT_TRUE(lines.feed("abcdefgh").empty());
    EXPECT_TRUE(lines.overflowed());
    EXPECT_TRUE(lines.buffer.empty());
    // While the long line is being skipped, further input is discarded and not stored, so memory
    // stays flat however long the line gets.
    EXPECT_TRUE(lines.feed(std::string(1000, 'z')).empty());
    EXPECT_TRUE(lines.buffer.empty());
    // The rest of that line is skipped; the next line reads normally.
    EXPECT_EQ(lines.feed("zz\ndata: ok\n"), std::vector<std::string>{"ok"});
}

TEST(SseLines, OverLongCompleteLineInOnePieceIsDropped) {
    tr::SseLines lines(16);
    // This line has 22 bytes. The bound holds even when the line feed is already in the same piece
    // and nothing would have needed buffering.
    EXPECT_EQ(lines.feed("data: 0123456789abcdef\ndata: ok\n"), std::vector<std::string>{"ok"});
    // The flag stays set although a good line followed, so a caller can check it after feeding.
    EXPECT_TRUE(lines.overflowed());
    // Exactly at the bound is fine.
    tr::SseLines exact(16);
    // The 16 bytes don't include the line feed.
    EXPECT_EQ(exact.feed("data: 0123456789\n"), std::vector<std::string>{"0123456789"});
    EXPECT_FALSE(exact.overflowed());
}

TEST(SseLines, AppendingFormKeepsEarlierPayloads) {
    tr::SseLines lines;
    std::vector<std::string> out = {"earlier"};
    // This overload adds to the caller's vector without clearing it.
    lines.feed("data: a\n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"earlier", "a"}));
}

}  // namespace
