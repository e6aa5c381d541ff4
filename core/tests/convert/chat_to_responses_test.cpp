// A streamed Chat Completions reply on its way to a Codex client: the Chat
// translation hands its events straight to the Responses converter. What the
// client receives must be byte for byte what writing the translation as
// frames, splitting and parsing them again, then converting, gives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/golden.hpp"
#include "responses_test_support.hpp"

namespace {

namespace rs = korv::responses;
namespace tr = korv::translate;
namespace json = korv::json;

// Stands still at 1700000000 seconds after the epoch. With the real clock the two runs of a row
// could fall into different seconds and differ in their timestamps.
const auto fixed_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

// The presence of the key decides, whatever its value; a payload that isn't an object is no error.
bool is_error(const json::value& v) {
    const auto* o = v.if_object();
    return o && o->contains("error");
}

// What the relay does with each Chat payload, the events handed on by `hand`;
// `end` closes the translation. Returns the Responses frames and the events.
struct Relayed {
    std::string client_bytes;
    std::vector<json::value> events;
};

// Both routes run through this one loop and differ just in `push` and `end`, so a difference in
// the results can come from nothing but the way events are handed on.
template <class Push, class End>
Relayed relay(const std::vector<std::string>& payloads, tr::StreamState& state, Push push, End end) {
    Relayed run;
    rs::ToResponses conv("gpt-5-codex", {"apply_patch"}, fixed_clock);
    // The converter sees an event before it is moved into the record; the other way round it would
    // read a moved-from value. Clearing the vector keeps the next round from sending the same
    // events again.
    auto hand = [&](std::vector<json::value>& events) {
        for (json::value& e : events) {
            run.client_bytes += conv.push(e);
            run.events.push_back(std::move(e));
        }
        events.clear();
    };
    std::vector<json::value> events;
    bool failed = false;
    for (const std::string& p : payloads) {
        // The marker doesn't leave the loop, so a list that has it ends the translation here and
        // once more after the loop. The second end must not add a second closing.
        if (p == "[DONE]") {
            end(state, events);
            hand(events);
            continue;
        }
        auto v = json::parse(p);
        if (!v) continue;
        if (is_error(*v)) {
            // An error stops the loop and skips the end of the translation, so later payloads such
            // as the "never" chunk are dropped. The converter's own finish below still runs.
            run.client_bytes += conv.failed(tr::upstream_error_message(p));
            failed = true;
            break;
        }
        push(state, *v, events);
        hand(events);
    }
    if (!failed) {
        end(state, events);
        hand(events);
    }
    run.client_bytes += conv.finish();
    // Generated ids differ from run to run and have to be evened out before two runs can be
    // compared.
    run.client_bytes = korv_test::normalize_ids(run.client_bytes);
    return run;
}

// Frame text, split and read back: the composition the events replace.
void read_back(const std::string& text, std::vector<json::value>& events) {
    // The splitter lives for one call and carries nothing over, so `text` must consist of whole
    // frames.
    tr::SseLines split;
    for (const std::string& data : split.feed(text)) {
        auto v = json::parse(data);
        if (v) events.push_back(std::move(*v));
    }
}

Relayed through_text(const std::vector<std::string>& payloads) {
    tr::StreamState state;
    state.model = "gpt-5-codex";
    return relay(
        payloads, state,
        [](tr::StreamState& s, const json::value& chunk, std::vector<json::value>& events) {
            // This overload of push returns frame text, while the one in through_events fills the
            // vector directly. Everything else in the two functions is kept the same.
            read_back(s.push(chunk), events);
        },
        [](tr::StreamState& s, std::vector<json::value>& events) { read_back(s.finish(), events); });
}

Relayed through_events(const std::vector<std::string>& payloads) {
    tr::StreamState state;
    state.model = "gpt-5-codex";
    return relay(
        payloads, state,
        [](tr::StreamState& s, const json::value& chunk, std::vector<json::value>& events) {
            s.push(chunk, events);
        },
        [](tr::StreamState& s, std::vector<json::value>& events) { s.finish(events); });
}

// `delta` is pasted in as raw JSON and may go on past the delta object:
// `{},"finish_reason":"stop"` gives an empty delta and a finish reason beside it in the choice.
// `tail` lands after the choices, at the top level, and must bring its own leading comma.
std::string chunk(std::string_view delta, std::string_view tail = "") {
    std::string c = R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)";
    c += delta;
    c += "}]";
    c += tail;
    c += "}";
    return c;
}

TEST(ChatToResponses, EventsHandedOnGiveTheBytesOfFramesReadBack) {
    struct Row {
        const char* name;
        std::vector<std::string> payloads;
    };
    // The rows aim at places where text and events could drift apart: escapes and surrogate pairs,
    // arguments for call 0 arriving after call 1 has begun, a call without an index or without an
    // id, and a stream cut off while thinking. 18446744073709551615 is the largest unsigned 64-bit
    // number, and 9223372036854775808 is one more than the signed kind can hold.
    const std::vector<Row> rows = {
        {"text",
         {chunk(R"({"role":"assistant","content":""})"), chunk(R"({"content":"Hel"})"),
          chunk(R"({"content":"lo \"quoted\" \\ back\nslash \u00e9 \ud83d\ude00 </script>"})"),
          chunk(R"({},"finish_reason":"stop")"),
          R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})", "[DONE]"}},
        {"reasoning then text, cut by length",
         {chunk(R"({"reasoning_content":"Let me think."})"), chunk(R"({"reasoning":" More."})"),
          chunk(R"({"content":"Answer"})"), chunk(R"({},"finish_reason":"length")"), "[DONE]"}},
        {"tool calls, parallel, with and without ids",
         {chunk(R"({"content":"Running it."})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":""}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]})"),
          chunk(R"({"tool_calls":[{"index":1,"type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"late"}}]})"),
          chunk(R"({"tool_calls":[{"id":"call_c","function":{"name":"read","arguments":"{}"}}]})"),
          chunk(R"({},"finish_reason":"tool_calls")", R"(,"usage":{"prompt_tokens":100,"completion_tokens":20})"),
          "[DONE]"}},
        {"provider error mid-stream",
         {chunk(R"({"content":"Part"})"), R"({"error":{"message":"Rate limit reached","type":"rate_limit"}})",
          chunk(R"({"content":"never"})")}},
        {"reply ends without [DONE] while thinking",
         {chunk(R"({"reasoning_content":"hmm"})"), "not json", chunk(R"({"content":"x"})")}},
        {"usage only, huge counts",
         {R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775808}})",
          "[DONE]"}},
        {"nothing at all", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Relayed old_way = through_text(row.payloads);
        Relayed new_way = through_events(row.payloads);
        // Two empty results would compare equal, so this keeps a row from passing on nothing. Even
        // the row without payloads must give the client some bytes.
        EXPECT_FALSE(new_way.client_bytes.empty());
        EXPECT_EQ(new_way.client_bytes, old_way.client_bytes);
        // Fatal on purpose, as the loop below uses one index for both lists.
        ASSERT_EQ(new_way.events.size(), old_way.events.size());
        for (std::size_t i = 0; i < new_way.events.size(); ++i) {
            EXPECT_EQ(korv_test::normalize_ids(json::compact(new_way.events[i])),
                      korv_test::normalize_ids(json::compact(old_way.events[i])))
                << "event " << i;
        }
    }
}

// The values carry numbers as the reader would: a consumer that tells signed
// from unsigned sees no difference either.
TEST(ChatToResponses, CountsHaveTheKindsTheReaderGives) {
    tr::StreamState state;
    state.model = "m";
    std::vector<json::value> events;
    state.push(json::parse(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":7}})").value(), events);
    // The same count arrives twice: 7 fits a signed number, while 18446744073709551615 fits only
    // an unsigned one. The first shows up in message_start, the second in the closing
    // message_delta, each with its own kind.
    state.push(json::parse(R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615}})").value(), events);
    state.finish(events);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(json::pointer(events.front(), "/message/usage/input_tokens")->is_int64());
    EXPECT_TRUE(json::pointer(events[2], "/index")->is_int64());
    // The message_delta is the last event but one. No payload gave completion_tokens, so its
    // output count is a default, and that must be a signed number too.
    const json::value& end = events[events.size() - 2];
    EXPECT_EQ(json::str(end, "type"), "message_delta");
    EXPECT_TRUE(json::pointer(end, "/usage/input_tokens")->is_uint64());
    EXPECT_TRUE(json::pointer(end, "/usage/output_tokens")->is_int64());
}

}  // namespace
