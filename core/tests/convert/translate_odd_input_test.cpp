// Every member of realistic documents replaced, one at a time, by values of
// every other type: the converters must neither crash nor write output that
// breaks the shape their readers rely on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/json_text.hpp"

namespace {

namespace tr = korv::translate;
namespace json = korv::json;

using korv_test::parse_json;

// Holds one value of each JSON kind plus the edges within a kind: a negative and a fractional
// number, an empty string, an empty array and object, and an array and object shaped like content
// blocks. The last two can get past a check of the type alone and reach the code behind it. The
// list is static because sweep() asks for it at every slot.
const std::vector<json::value>& replacements() {
    static const std::vector<json::value> values = {
        json::value(nullptr), json::value(5), json::value(-1), json::value(1.5), json::value("s"),
        json::value(""), json::value(true), json::array(), json::object(),
        parse_json(R"([{"type":"text","text":"t"}])"), parse_json(R"({"type":"tool_use"})")};
    return values;
}

// Calls check() with every value slot of root replaced by every replacement
// in turn, restoring it afterwards.
void sweep(json::value& root, json::value& slot, const std::function<void()>& check) {
    // Each of the eleven replacements gives one call of check() per slot. For {"a":[1]} the slots
    // are the object, the array and the number, so check() runs 33 times.
    for (const auto& r : replacements()) {
        // The original is moved back before the next round, so check() sees a single altered slot
        // at a time. An ASSERT that fails inside check() leaves only that call, and the sweep goes
        // on.
        json::value saved = std::move(slot);
        slot = r;
        check();
        slot = std::move(saved);
    }
    // The walk down starts after the last restore, so it visits the original children. It holds
    // references into them, so check() must not add or remove members of the document.
    if (slot.is_object()) {
        for (auto& m : slot.get_object()) sweep(root, m.value(), check);
    } else if (slot.is_array()) {
        for (auto& e : slot.get_array()) sweep(root, e, check);
    }
}

// The names keep their document order, so a test can compare the order as well as the set. A value
// that is not an object gives an empty list, which then fails the caller's comparison.
std::vector<std::string> keys(const json::value& v) {
    std::vector<std::string> out;
    if (const auto* o = v.if_object()) {
        for (const auto& m : *o) out.emplace_back(m.key());
    }
    return out;
}

// An Anthropic event stream as a client reads it: message_start and ping,
// blocks opened, filled and closed one at a time with rising indexes, then
// message_delta and message_stop.
void expect_well_formed(const std::string& text, const std::string& context) {
    // The whole text is fed in one piece, and each payload handed back must be a complete JSON
    // text.
    tr::SseLines lines;
    std::vector<json::value> events;
    for (const auto& p : lines.feed(text)) {
        auto v = json::parse(p);
        ASSERT_TRUE(v.ok()) << context << ": " << p;
        events.push_back(std::move(*v));
    }
    // A rest in the buffer would mean that the output stopped in the middle of a line.
    ASSERT_TRUE(lines.buffer.empty()) << context;
    // Four is a stream without blocks: message_start, ping, message_delta and message_stop. This
    // has to be an ASSERT, because the lines below index from both ends of the list.
    ASSERT_GE(events.size(), 4u) << context;
    EXPECT_EQ(json::str(events[0], "type"), "message_start") << context;
    EXPECT_EQ(json::str(events[1], "type"), "ping") << context;
    EXPECT_EQ(json::str(events[events.size() - 2], "type"), "message_delta") << context;
    EXPECT_EQ(json::str(events.back(), "type"), "message_stop") << context;
    // open is the index of the block now open, and next is the index the following block must
    // carry. As next grows at the stop, two blocks have to read start 0, stop 0, start 1, stop 1.
    std::optional<std::uint64_t> open;
    std::uint64_t next = 0;
    // Leaves out two events at each end: of six events only numbers 2 and 3 are looked at, of four
    // none.
    for (std::size_t i = 2; i + 2 < events.size(); ++i) {
        auto type = json::str(events[i], "type").value_or("");
        auto index = json::count(json::get(events[i], "index"));
        ASSERT_TRUE(index.has_value()) << context;
        if (type == "content_block_start") {
            EXPECT_FALSE(open.has_value()) << context;
            EXPECT_EQ(*index, next) << context;
            open = *index;
        } else if (type == "content_block_delta") {
            // Both sides are optionals and index is known to be set, so this fails for a delta
            // without an open block as well as for one that names another block.
            EXPECT_EQ(open, index) << context;
        } else if (type == "content_block_stop") {
            EXPECT_EQ(open, index) << context;
            open.reset();
            ++next;
        } else {
            ADD_FAILURE() << context << ": unexpected " << type;
        }
    }
    EXPECT_FALSE(open.has_value()) << context;
}

TEST(OddInput, RequestConverters) {
    json::value request = parse_json(R"({
      "model":"m","max_tokens":100,"stream":true,"temperature":0.5,"top_p":0.9,"stop_sequences":["x"],
      "system":[{"type":"text","text":"sys"}],
      "thinking":{"type":"enabled","budget_tokens":5000},
      "messages":[
        {"role":"user","content":[{"type":"text","text":"hi"},
          {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},
          {"type":"document","source":{"type":"text","data":"d"}},
          {"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"r"},{"type":"image"}]}]},
        {"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},
          {"type":"tool_use","id":"t","name":"n","input":{"k":1}}]}],
      "tools":[{"name":"n","description":"d","input_schema":{"type":"object"}}],
      "tool_choice":{"type":"tool","name":"n","disable_parallel_tool_use":true}})");
    // The pair covers both settings of each option: a cap of 64 with thinking allowed, and no cap
    // with thinking refused.
    const korv::UpstreamTarget targets[] = {{"up", 64u, true}, {"up", std::nullopt, false}};
    std::size_t runs = 0;
    sweep(request, request, [&] {
        ++runs;
        for (const auto& target : targets) {
            auto chat = tr::request_to_openai(request, target);
            auto k = keys(chat);
            // The three leading keys have to be there in this order even when the whole request
            // has become null or a number.
            ASSERT_GE(k.size(), 3u);
            EXPECT_EQ(k[0], "model");
            EXPECT_EQ(k[1], "messages");
            EXPECT_EQ(k[2], "stream");
            EXPECT_TRUE(json::parse(json::compact(chat)).ok());
            for (const auto& m : json::get(chat, "messages")->get_array()) {
                auto role = json::str(m, "role");
                EXPECT_TRUE(role == "system" || role == "user" || role == "assistant" || role == "tool");
            }
            auto anth = tr::request_for_anthropic(request, target);
            // Only replacing the root makes the request something other than an object. There is
            // then no member to set, and the value must come back equal.
            if (request.is_object()) {
                EXPECT_EQ(json::str(anth, "model"), "up");
                if (!target.thinking) {
                    EXPECT_EQ(json::get(anth, "thinking"), nullptr);
                }
            } else {
                EXPECT_EQ(anth, request);
            }
        }
        // Even null or an empty object has to count as at least one token. text_of() has no
        // expected result here; it only has to return.
        EXPECT_GE(tr::estimate_tokens(request), 1u);
        (void)tr::text_of(request);
    });
    // Catches a sweep that visits next to nothing: with eleven replacements a slot, more than 100
    // runs take at least ten slots.
    EXPECT_GT(runs, 100u);
}

// A request the gateway gives away is converted by moving its texts, tool
// results and schemas out of it: the body must be exactly the one converted
// from a copy, and converting from a copy must leave the request untouched.
TEST(OddInput, RequestGivenAwayConvertsAsACopy) {
    json::value request = parse_json(R"({
      "model":"m","max_tokens":100,"stream":true,"stop_sequences":["x","y"],
      "system":"sys",
      "thinking":{"type":"enabled","budget_tokens":5000},
      "messages":[
        {"role":"user","content":"plain text turn"},
        {"role":"user","content":[{"type":"text","text":"only one text"}]},
        {"role":"user","content":[{"type":"text","text":"one"},{"type":"text","text":""},{"type":"text","text":"two"},
          {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},
          {"type":"document","source":{"type":"text","data":"d"}},
          {"type":"tool_result","tool_use_id":"t1","content":"a long tool output\n\twith code"},
          {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"failed"},
          {"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"r"},{"type":"image"},{"type":"text","text":"s"}]}]},
        {"role":"assistant","content":"plain assistant"},
        {"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},{"type":"text","text":""},
          {"type":"text","text":"b"},{"type":"tool_use","id":"t1","name":"n","input":{"k":[1,2]}}]},
        {"role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":"alone"}]},
        {"role":"system","content":"<reminder>"}],
      "tools":[{"name":"n","description":"d","input_schema":{"type":"object","properties":{"p":{"type":"string"}}}},
               {"type":"web_search","name":"w"}],
      "tool_choice":{"type":"tool","name":"n","disable_parallel_tool_use":true}})");
    const korv::UpstreamTarget target{"up", 64u, true};
    std::size_t runs = 0;
    sweep(request, request, [&] {
        ++runs;
        // Taken before any conversion. The outputs made from the named request are the expected
        // texts for all the variants below, so the request must be proved unchanged before they
        // are trusted.
        const std::string before = json::compact(request);
        const std::string chat = json::compact(tr::request_to_openai(request, target));
        const std::string responses = json::compact(korv::responses::request_from_anthropic(request, target));
        ASSERT_EQ(json::compact(request), before) << "the caller's request must stay as it was";
        // json::value(request) is a temporary copy that the converter may take apart, while
        // request stays whole for the next comparison.
        EXPECT_EQ(json::compact(tr::request_to_openai(json::value(request), target)), chat) << before;
        EXPECT_EQ(json::compact(korv::responses::request_from_anthropic(json::value(request), target)), responses)
            << before;
        // Given away in a block storage, as the gateway reads a request: what
        // is built from it shares that storage, and the bytes stay the same.
        json::BlockStorage block(before.size());
        // block is declared before the values placed in its storage, so it is destroyed after
        // them.
        json::value given(request, block.storage());
        // Fetched before the move, since given is handed over on the next line.
        const json::storage_ptr storage = given.storage();
        json::value chat_tree = tr::request_to_openai(std::move(given), target);
        EXPECT_EQ(json::compact(chat_tree), chat) << before;
        // Compares addresses, because equal bytes would not show that the tree had been copied
        // into another storage. The nested list is checked as well as the root.
        EXPECT_EQ(chat_tree.storage().get(), storage.get());
        if (const json::value* messages = json::get(chat_tree, "messages")) {
            EXPECT_EQ(messages->storage().get(), storage.get());
        }
        json::value again(request, block.storage());
        EXPECT_EQ(json::compact(korv::responses::request_from_anthropic(std::move(again), target)), responses)
            << before;
    });
    EXPECT_GT(runs, 500u);
}

TEST(OddInput, WholeReply) {
    json::value reply = parse_json(R"({"choices":[{"message":{"reasoning_content":"r","content":"c",
        "tool_calls":[{"id":"i","function":{"name":"n","arguments":"{\"a\":1}"}}]},"finish_reason":"length"}],
        "usage":{"prompt_tokens":1,"completion_tokens":2}})");
    // Any reply, even null or a number, has to give a message with all of these keys in this
    // order.
    const std::vector<std::string> expected_keys = {"id", "type", "role", "model", "content",
                                                    "stop_reason", "stop_sequence", "usage"};
    sweep(reply, reply, [&] {
        auto out = tr::response_from_openai(reply, "m");
        EXPECT_EQ(keys(out), expected_keys);
        ASSERT_TRUE(json::get(out, "content")->is_array());
        for (const auto& b : json::get(out, "content")->get_array()) {
            auto type = json::str(b, "type");
            EXPECT_TRUE(type == "thinking" || type == "text" || type == "tool_use");
            // The call's arguments are a string holding JSON. When the sweep makes them "s" or 5,
            // input must still be an object, and an id that became a number must still come out as
            // a string.
            if (type == "tool_use") {
                EXPECT_TRUE(json::get(b, "input")->is_object());
                EXPECT_TRUE(json::get(b, "id")->is_string());
            }
        }
        EXPECT_TRUE(json::get(out, "stop_reason")->is_string());
    });
}

TEST(OddInput, StreamChunks) {
    // The chunks mix two calls: index 1 starts before the last piece of index 0 arrives, and a
    // later chunk has calls without an index. The output may still have only one block open at a
    // time.
    json::value chunks = parse_json(R"([
      {"choices":[{"delta":{"role":"assistant","reasoning_content":"r"}}]},
      {"choices":[{"delta":{"content":"c"}}],"usage":{"prompt_tokens":3}},
      {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}}]}}]},
      {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}},
                                          {"index":0,"function":{"arguments":"}"}}]}}]},
      {"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"arguments":"x"}},{"function":{"arguments":"y"}}]}}]},
      {"choices":[{"delta":{"content":"d"},"finish_reason":"tool_calls"}]},
      {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}}])");
    std::size_t runs = 0;
    sweep(chunks, chunks, [&] {
        ++runs;
        // The state carries over from one push() to the next, so each run needs a new one.
        tr::StreamState s;
        s.model = "m";
        std::string out;
        // When the root is replaced by an empty array nothing is pushed, and finish() alone has to
        // supply the four framing events. A root of another type is pushed as if it were one
        // chunk.
        if (const auto* list = chunks.if_array()) {
            for (const auto& c : *list) s.push(c, out);
        } else {
            s.push(chunks, out);
        }
        out += s.finish();
        expect_well_formed(out, json::compact(chunks));
    });
    EXPECT_GT(runs, 100u);
}

}  // namespace
