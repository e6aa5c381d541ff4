// Reading and writing a large Messages request, the gateway's per-request
// JSON work, beside Boost.JSON's own parser and serializer on the same text.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "korv/base/json.hpp"
#include "korv/base/json_rewrite.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"
#include "korv_test/synthetic_request.hpp"

namespace {

namespace json = korv::json;

// Deterministic pseudo-random words, so every run reads the same document.
class Words {
public:
    // A linear congruential step modulo 2^32, by unsigned wraparound. The low bits of such a
    // generator repeat after short cycles, so the lowest 8 are dropped and results stay below
    // 2^24. From the seed 12345 the first state is 87628868 and the first result 342300.
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    std::string sentence(std::size_t words) {
        // 32 entries, among them quotes, a newline, a tab and a backslash that the JSON writer
        // must escape, and multi-byte UTF-8. The first draw, 342300, is 28 modulo 32 and picks
        // "quota". Adding or removing an entry changes the whole generated document, so figures
        // from before and after no longer compare.
        static const char* const vocab[] = {
            "the",     "request", "handler", "returns", "a",       "stream",  "of",
            "events",  "when",    "model",   "answers", "with",    "tool",    "calls",
            "config",  "gateway", "\"quoted\"", "path/to/file.cpp", "caf\xc3\xa9",
            "line\nbreak", "tab\there", "\xe2\x80\x94", "0.25", "{braces}", "back\\slash",
            "provider", "retries", "after",   "quota",   "exhausted", "and",   "reports",
        };
        std::string out;
        for (std::size_t i = 0; i < words; ++i) {
            if (i) out.push_back(' ');
            out += vocab[next() % (sizeof vocab / sizeof vocab[0])];
        }
        return out;
    }

private:
    std::uint32_t state_ = 12345;
};

// Builds a random object schema of 2 to 5 properties, calling itself for nested objects and array
// items. The draws from w happen in a fixed order, so an added or moved next() changes what
// follows in the document.
json::value schema(Words& w, int depth) {
    json::object s;
    s["type"] = "object";
    json::object props;
    int n = 2 + static_cast<int>(w.next() % 4);
    json::array required;
    for (int i = 0; i < n; ++i) {
        // The index keeps names distinct even when the random suffix repeats: field_0_17 and
        // field_1_17 can both occur, and no property overwrites an earlier one.
        std::string name = "field_" + std::to_string(i) + "_" + std::to_string(w.next() % 100);
        json::object p;
        // At depth 0 the modulus drops from 5 to 3, which leaves out the two nesting cases and
        // ends the recursion. A call with depth 2 thus gives at most three levels of object
        // schemas.
        switch (w.next() % (depth > 0 ? 5 : 3)) {
            case 0: p["type"] = "string"; break;
            case 1: p["type"] = "integer"; p["minimum"] = 0; p["maximum"] = 1000000; break;
            case 2: {
                p["type"] = "string";
                json::array e;
                for (const char* v : {"fast", "balanced", "thorough"}) e.emplace_back(v);
                p["enum"] = std::move(e);
                break;
            }
            case 3: p = schema(w, depth - 1).as_object(); break;
            default: {
                p["type"] = "array";
                p["items"] = schema(w, depth - 1);
                break;
            }
        }
        // Set after the switch because the nested-object case replaces p as a whole and would
        // discard a description written earlier. The length is 8 to 27 words.
        p["description"] = w.sentence(8 + w.next() % 20);
        props[name] = std::move(p);
        if (w.next() % 2) required.emplace_back(name);
    }
    s["properties"] = std::move(props);
    s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
}

// About 400 KB: a long system prompt, 60 tools, 160 turns of history.
std::string messages_request() {
    Words w;
    json::object req;
    req["model"] = "claude-kv-a2b3c4";
    req["max_tokens"] = 32000;
    json::array system;
    for (int i = 0; i < 4; ++i) {
        json::object block;
        block["type"] = "text";
        block["text"] = w.sentence(1500);
        if (i == 3) {
            json::object cc;
            cc["type"] = "ephemeral";
            block["cache_control"] = std::move(cc);
        }
        system.push_back(std::move(block));
    }
    req["system"] = std::move(system);
    json::array tools;
    for (int i = 0; i < 60; ++i) {
        json::object t;
        t["name"] = "tool_" + std::to_string(i);
        t["description"] = w.sentence(40);
        t["input_schema"] = schema(w, 2);
        tools.push_back(std::move(t));
    }
    req["tools"] = std::move(tools);
    json::array messages;
    // Each pass adds a user and an assistant message, so 80 passes give the 160 turns. The first
    // user message has text alone, as there is no tool call yet to answer.
    for (int i = 0; i < 80; ++i) {
        json::object user;
        user["role"] = "user";
        json::array uc;
        if (i > 0) {
            json::object result;
            result["type"] = "tool_result";
            // Refers to the tool call of the pass before: assistant i uses 1001 + i and user i
            // answers 1000 + i, so the user message of pass 1 carries toolu_1001, issued in pass
            // 0. Change both offsets together.
            result["tool_use_id"] = "toolu_" + std::to_string(1000 + i);
            result["content"] = w.sentence(60 + w.next() % 150);
            uc.push_back(std::move(result));
        }
        json::object text;
        text["type"] = "text";
        text["text"] = w.sentence(20 + w.next() % 60);
        uc.push_back(std::move(text));
        user["content"] = std::move(uc);
        messages.push_back(std::move(user));

        json::object assistant;
        assistant["role"] = "assistant";
        json::array ac;
        json::object thinking;
        thinking["type"] = "thinking";
        thinking["thinking"] = w.sentence(30 + w.next() % 40);
        thinking["signature"] = "sig" + std::to_string(w.next());
        ac.push_back(std::move(thinking));
        json::object say;
        say["type"] = "text";
        say["text"] = w.sentence(20 + w.next() % 40);
        ac.push_back(std::move(say));
        json::object use;
        use["type"] = "tool_use";
        use["id"] = "toolu_" + std::to_string(1001 + i);
        // The modulus matches the 60 tools declared above, tool_0 to tool_59, so the call names a
        // tool that the request defines.
        use["name"] = "tool_" + std::to_string(w.next() % 60);
        json::object input;
        // The input mixes a string, an integer, a fraction, booleans and null, so number and
        // literal handling is measured along with the strings.
        input["path"] = "src/module_" + std::to_string(i) + ".cpp";
        input["limit"] = static_cast<std::int64_t>(w.next() % 5000);
        input["ratio"] = 0.7;
        input["flags"] = json::array{true, false, nullptr};
        use["input"] = std::move(input);
        ac.push_back(std::move(use));
        assistant["content"] = std::move(ac);
        messages.push_back(std::move(assistant));
    }
    req["messages"] = std::move(messages);
    req["stream"] = true;
    req["temperature"] = 0.7;
    json::object thinking;
    thinking["type"] = "enabled";
    thinking["budget_tokens"] = 16000;
    req["thinking"] = std::move(thinking);
    return json::compact(req);
}

// Built on the first call and kept for the process, so the benchmarks share one text. They fetch
// it before their timed loop, which keeps the generation out of the figures.
const std::string& document() {
    static const std::string doc = messages_request();
    return doc;
}

// The tree dies at the end of the pass, so freeing it is part of the time. The output string sits
// outside the loop: clear() keeps its capacity, and later passes write without growing it again.
void korv_parse_and_write(benchmark::State& state) {
    const std::string& doc = document();
    std::string out;
    for (auto _ : state) {
        auto v = json::parse(doc);
        if (!v) state.SkipWithError("parse failed");
        out.clear();
        json::compact_to(out, *v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

// Counterpart of korv_parse_and_write on the same text with Boost.JSON's default storage.
// serialize returns a new string, so this side also pays for allocating the output on each pass.
void boost_parse_and_serialize(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        boost::json::value v = boost::json::parse(doc);
        std::string out = boost::json::serialize(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Parsing together with destroying the tree, since v goes out of scope inside the timed body.
void korv_parse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = json::parse(doc);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void boost_parse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        boost::json::value v = boost::json::parse(doc);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The tree is parsed once before the loop, so writing alone is timed. The rate is still counted in
// bytes of the source document, which makes it comparable with boost_serialize.
void korv_write(benchmark::State& state) {
    const std::string& doc = document();
    auto v = json::parse(doc);
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::compact_to(out, *v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void boost_serialize(benchmark::State& state) {
    const std::string& doc = document();
    boost::json::value v = boost::json::parse(doc);
    for (auto _ : state) {
        std::string out = boost::json::serialize(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The gateway's own steps on the ~400 KB coding-agent request the gateway
// bench sends (code-like text: an escape or a multi-byte character every
// few dozen bytes).
const std::string& agent_request() {
    static const std::string doc = korv_test::synthetic_request("claude-x", 400 * 1024);
    return doc;
}

// The same request after one pass through our own parser and writer, so it is already in the form
// rewrite_compact aims at; agent_rewrite_kept feeds on it.
const std::string& agent_request_compact() {
    static const std::string doc = json::compact(*json::parse(agent_request()));
    return doc;
}

void agent_parse(benchmark::State& state) {
    const std::string& doc = agent_request();
    for (auto _ : state) {
        auto v = json::parse(doc);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The same into one block storage, dropped whole.
void agent_parse_block(benchmark::State& state) {
    const std::string& doc = agent_request();
    for (auto _ : state) {
        // Must be declared before v: locals are destroyed in reverse order, so the tree goes first
        // and its memory after it. A new block per pass puts setting up and releasing the storage
        // into the measured time.
        json::BlockStorage block(doc.size());
        json::ParseOptions options;
        options.storage = block.storage();
        auto v = json::parse(doc, options);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void agent_write(benchmark::State& state) {
    const auto v = json::parse(agent_request());
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::compact_to(out, *v);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the request as it was read, not the compact text written, so the rate has the same
    // base as agent_parse.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * agent_request().size()));
}

// Passthrough: the body rewritten in compact form (as sent by a client whose
// writer differs from ours), and one already compact (only checked).
void agent_rewrite(benchmark::State& state, const std::string& doc) {
    // The result object is new on each pass, so allocating its text is timed too, unlike in
    // agent_write, where the buffer is reused.
    for (auto _ : state) {
        json::Compacted out;
        if (json::rewrite_compact(doc, out) != json::Rewrite::done) state.SkipWithError("rewrite failed");
        benchmark::DoNotOptimize(out.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
void agent_rewrite_changed(benchmark::State& state) { agent_rewrite(state, agent_request()); }
void agent_rewrite_kept(benchmark::State& state) { agent_rewrite(state, agent_request_compact()); }

// Converted: parse, convert, write, as the gateway does for a Chat
// Completions or Responses provider (the tree and its conversion in one
// block storage; "default": every value allocated on its own).
template <class Convert>
void agent_convert(benchmark::State& state, Convert convert) {
    const std::string& doc = agent_request();
    const korv::UpstreamTarget target{"provider-model", 32000, true};
    // Comes from the Arg(0) and Arg(1) registrations at the end: 0 leaves the parser's default
    // storage, 1 puts the tree into a block.
    const bool block = state.range(0) != 0;
    for (auto _ : state) {
        // Declared outside the if so that the block outlives the tree parsed into it, and before v
        // so that it is destroyed after it. With block off it stays empty and costs no allocation.
        std::optional<json::BlockStorage> storage;
        json::ParseOptions options;
        if (block) options.storage = storage.emplace(doc.size()).storage();
        auto v = json::parse(doc, options);
        // The tree is handed over as an rvalue, and the converted value is a temporary that ends
        // with this statement, while the storage is still alive. The written text is an ordinary
        // string that does not depend on the block.
        std::string out = json::compact(convert(std::move(*v), target));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
void agent_to_chat(benchmark::State& state) {
    // The named parameter v is an lvalue inside the lambda, so it needs the second std::move to
    // reach the converter as an rvalue.
    agent_convert(state, [](json::value&& v, const korv::UpstreamTarget& t) {
        return korv::translate::request_to_openai(std::move(v), t);
    });
}
void agent_to_responses(benchmark::State& state) {
    agent_convert(state, [](json::value&& v, const korv::UpstreamTarget& t) {
        return korv::responses::request_from_anthropic(std::move(v), t);
    });
}

// String scanning alone: the text of every string of the agent request in
// one string (prose and code with escapes and multi-byte characters).
const std::string& agent_text() {
    static const std::string text = [] {
        std::string t;
        // A lambda cannot name itself, so it receives itself as self; the explicit void return
        // type is needed for that recursive call to compile. Object keys, numbers, booleans and
        // null add nothing: {"a":"x","b":["y",1]} gives "xy", with no separator between the
        // pieces.
        auto gather = [&t](const json::value& v, auto& self) -> void {
            if (v.is_string()) {
                t += v.get_string();
            } else if (v.is_array()) {
                for (const auto& e : v.get_array()) self(e, self);
            } else if (v.is_object()) {
                for (const auto& m : v.get_object()) self(m.value(), self);
            }
        };
        gather(*json::parse(agent_request()), gather);
        return t;
    }();
    return text;
}

// The gathered text as one JSON string literal. A lone string is a complete JSON document, so
// string_read and string_rewrite can pass it to the same entry points as a whole request.
const std::string& agent_text_json() {
    static const std::string doc = [] {
        std::string d;
        json::write_string(d, agent_text());
        return d;
    }();
    return doc;
}

void string_read(benchmark::State& state) {
    const std::string& doc = agent_text_json();
    for (auto _ : state) {
        auto v = json::parse(doc);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void string_write(benchmark::State& state) {
    const std::string& text = agent_text();
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write_string(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the unescaped text, while string_read and string_rewrite count the escaped literal.
    // The literal is longer, by its quotes and escapes, so the rates have slightly different
    // bases.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void string_rewrite(benchmark::State& state) {
    const std::string& doc = agent_text_json();
    for (auto _ : state) {
        json::Compacted out;
        if (json::rewrite_compact(doc, out) != json::Rewrite::done) state.SkipWithError("rewrite failed");
        benchmark::DoNotOptimize(out.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(string_read);
BENCHMARK(string_write);
BENCHMARK(string_rewrite);
BENCHMARK(agent_parse);
BENCHMARK(agent_parse_block);
BENCHMARK(agent_write);
BENCHMARK(agent_rewrite_changed);
BENCHMARK(agent_rewrite_kept);
// Registers two runs, reported as block:0 and block:1, whose value reaches agent_convert through
// state.range(0). Without an Arg that read would have no value to return.
BENCHMARK(agent_to_chat)->ArgName("block")->Arg(0)->Arg(1);
BENCHMARK(agent_to_responses)->ArgName("block")->Arg(0)->Arg(1);
BENCHMARK(korv_parse_and_write);
BENCHMARK(boost_parse_and_serialize);
BENCHMARK(korv_parse);
BENCHMARK(boost_parse);
BENCHMARK(korv_write);
BENCHMARK(boost_serialize);

BENCHMARK_MAIN();
