/*
 * Builds a chat request with tools, a system prompt and a message history from a seed, then writes
 * it as JSON text. One generator is passed by reference through the whole build, so each value
 * depends on how many draws came before it, and adding or removing a draw changes what is
 * generated later. The history grows turn by turn until a running size reaches the target. Both
 * entry points build the same tree from the same arguments and differ just in the serializer.
 */
#include "korv_test/synthetic_request.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <iterator>

#include "korv/base/json.hpp"

namespace korv_test {

namespace {

class Synth {
public:
    explicit Synth(std::uint64_t seed) : state_(seed) {}

    std::string words(std::size_t n) {
        // Quotes, a backslash, control characters and two- to four-byte UTF-8 make serializers
        // handle escapes and multi-byte text. Changing the list's length remaps the draws through
        // the modulo below.
        static constexpr std::string_view kWords[] = {
            "the", "file", "function", "returns", "error", "when", "buffer", "is", "empty", "we", "should", "check",
            "config", "route", "provider", "request", "stream", "parse", "value", "const", "auto", "std::string",
            "update", "test", "case", "before", "after", "\"quoted\"", "path/to/src/main.cpp", "line", "42", "\u2014",
            "na\u00efve", "{", "}", "=>", "\\n", "TODO:", "\u2026", "ok", "\U0001F600", "\x01", "\x7f"};
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            // A separator is drawn only between words, so n words cost 2n - 1 draws and zero words
            // cost none.
            if (i) out += next() % 13 == 0 ? '\n' : ' ';
            out += kWords[next() % std::size(kWords)];
        }
        return out;
    }
    std::string code(std::size_t lines) {
        std::string out;
        for (std::size_t i = 0; i < lines; ++i) {
            out += std::to_string(i + 1) + "\t";
            out += std::string(2 * (next() % 4), ' ');
            out += "if (value_" + std::to_string(next() % 100) + " != \"" + words(2) + "\") { return fail(\"" +
                   words(3) + "\\t\"); }\n";
        }
        return out;
    }
    // Linear congruential step, wrapping modulo 2^64. The low bits of such a generator have short
    // periods and callers reduce by small moduli, so the shift keeps the top 31 bits, which also
    // fit a non-negative int.
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 33;
    }

private:
    std::uint64_t state_;
};

boost::json::object tool_schema(Synth& r, int i) {
    boost::json::object props;
    const int n = 8 + static_cast<int>(r.next() % 10);
    boost::json::array required;
    for (int k = 0; k < n; ++k) {
        std::string name = "param_" + std::to_string(i) + "_" + std::to_string(k);
        boost::json::object p;
        switch (r.next() % 5) {
            case 0: p["type"] = "string"; break;
            case 1: p["type"] = "integer"; p["minimum"] = 0; p["maximum"] = 1000000; break;
            case 2: p["type"] = "boolean"; p["default"] = nullptr; break;
            // Fractions are where serializers differ in spelling: Boost writes 0.25 as 2.5E-1.
            case 3: p["type"] = "number"; p["multipleOf"] = 0.25; p["exclusiveMinimum"] = -1.5e-3; break;
            default: {
                p["type"] = "array";
                boost::json::object items;
                items["type"] = "object";
                items["properties"] = boost::json::object{
                    {"content", {{"type", "string"}}},
                    {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}};
                // The elements are plain strings, not key-value pairs, so Boost turns this list
                // into an array rather than an object.
                items["required"] = {"content", "status"};
                p["items"] = std::move(items);
            }
        }
        p["description"] = r.words(30 + r.next() % 40);
        props[name] = std::move(p);
        // Even indexes are required: n = 9 gives 0, 2, 4, 6 and 8.
        if (k % 2 == 0) required.emplace_back(name);
    }
    boost::json::object s;
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = std::move(required);
    s["additionalProperties"] = false;
    s["$schema"] = "http://json-schema.org/draft-07/schema#";
    return s;
}

boost::json::object conversation(std::string_view model, std::size_t target, unsigned long long seed) {
    Synth r(seed);
    boost::json::object b;
    b["model"] = model;
    b["max_tokens"] = 32000;
    b["thinking"] = {{"type", "enabled"}, {"budget_tokens", 16000}};
    // The second block scales with the target: 100000 gives 625 words, and a target below 160
    // gives empty text.
    b["system"] = boost::json::array{
        {{"type", "text"}, {"text", "You are a coding agent working in a terminal."}},
        {{"type", "text"}, {"text", r.words(target / 160)}, {"cache_control", {{"type", "ephemeral"}}}}};
    boost::json::array tools;
    const int tool_count = target >= 100000 ? 30 : 3;
    for (int i = 0; i < tool_count; ++i)
        tools.push_back({{"name", "Tool" + std::to_string(i)},
                         {"description", r.words(150 + r.next() % 300)},
                         {"input_schema", tool_schema(r, i)}});
    b["tools"] = std::move(tools);
    b["metadata"] = {{"user_id", "user_0000_account_bench_session_0000"}};
    boost::json::array msgs;
    msgs.push_back({{"role", "user"},
                    {"content", boost::json::array{{{"type", "text"}, {"text", r.words(300)}},
                                                   {{"type", "text"}, {"text", r.words(40)}}}}});
    // Measured before "messages" is set, so the opening and closing messages stay uncounted and
    // the Boost-serialized result ends up longer than the target. If this part alone reaches the
    // target, no turns are added.
    std::size_t size = boost::json::serialize(b).size();
    int turn = 0;
    while (size < target) {
        // The same id goes into the tool_use block and its tool_result, which pairs them; the turn
        // number keeps it unique within the request.
        std::string id = "toolu_" + std::to_string(100000 + turn);
        const std::size_t first = msgs.size();
        boost::json::array a;
        a.push_back({{"type", "thinking"},
                     {"thinking", r.words(60 + r.next() % 120)},
                     {"signature", std::string(160, static_cast<char>('A' + turn % 26))}});
        a.push_back({{"type", "text"}, {"text", r.words(20 + r.next() % 60)}});
        a.push_back({{"type", "tool_use"},
                     {"id", id},
                     {"name", "Tool" + std::to_string(r.next() % 30)},
                     {"input",
                      {{"file_path", "/home/dev/project/src/file_" + std::to_string(turn) + ".cpp"},
                       {"offset", turn},
                       {"limit", 200}}}});
        msgs.push_back({{"role", "assistant"}, {"content", std::move(a)}});
        msgs.push_back({{"role", "user"},
                        {"content", boost::json::array{{{"type", "tool_result"},
                                                        {"tool_use_id", id},
                                                        {"content", r.code(20 + r.next() % 60)}}}}});
        // Added once, after the seventh turn's tool result so that it does not split the call from
        // its answer. Shorter histories never get it.
        if (turn == 6)
            msgs.push_back(
                {{"role", "system"}, {"content", "<system-reminder>" + r.words(80) + "</system-reminder>"}});
        // Serializes just this turn's two or three messages instead of the whole history; the
        // extra 1 stands for the separating comma.
        for (std::size_t k = first; k < msgs.size(); ++k) size += boost::json::serialize(msgs[k]).size() + 1;
        ++turn;
    }
    msgs.push_back({{"role", "user"}, {"content", "Now " + r.words(30)}});
    b["messages"] = std::move(msgs);
    return b;
}

}  // namespace

// The gateway's compact form is JSON.stringify's spelling for everything
// this request holds (a test has node confirm it).
std::string synthetic_request(std::string_view model, std::size_t target, unsigned long long seed) {
    return korv::json::compact(conversation(model, target, seed));
}

std::string synthetic_request_respelled(std::string_view model, std::size_t target, unsigned long long seed) {
    return boost::json::serialize(conversation(model, target, seed));
}

}  // namespace korv_test
