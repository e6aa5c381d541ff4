// Speed of the Chat Completions converters on the hot paths: a large
// Anthropic request turned into a Chat Completions body, and a long
// streamed reply pushed chunk by chunk.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv/convert/responses.hpp"
#include "korv/convert/translate.hpp"

namespace {

namespace json = korv::json;
namespace tr = korv::translate;

// A coding-agent style request of about 400 KB: a long system prompt as
// blocks, tools with schemas, and many turns of text, tool calls, tool
// results and a few images.
std::string big_request() {
    // The text is pasted into JSON as it is, so its quotes are already escaped. One sentence is 67
    // bytes, with the é as two bytes of UTF-8, and para is 804. The cuts at 200 and 300 bytes
    // below fall at offsets 66 and 32 of a sentence, outside the escapes and the é. Changing the
    // sentence or the cuts can break the JSON.
    std::string para;
    for (int i = 0; i < 12; ++i) para += "The quick brown fox jumps over the lazy dog; \\\"quoted\\\" and caf\xC3\xA9. ";
    std::string s = R"({"model":"claude-kv-abc123","max_tokens":64000,"stream":true,"temperature":0.7,)";
    s += R"("thinking":{"type":"enabled","budget_tokens":8192},"system":[)";
    for (int i = 0; i < 20; ++i) {
        if (i) s += ',';
        s += R"({"type":"text","text":")" + para + R"(","cache_control":{"type":"ephemeral"}})";
    }
    s += R"(],"tools":[)";
    for (int i = 0; i < 30; ++i) {
        if (i) s += ',';
        s += R"({"name":"tool_)" + std::to_string(i) + R"(","description":")" + para.substr(0, 200) +
             R"(","input_schema":{"type":"object","properties":{"path":{"type":"string","description":"A file path"},)"
             R"("limit":{"type":"integer","minimum":1},"flags":{"type":"array","items":{"type":"string"}}},"required":["path"]}})";
    }
    s += R"(],"messages":[)";
    // 4,000 is a multiple of four, so this is well-formed base64 without padding.
    std::string image(4000, 'A');
    // Each round adds a user and an assistant message, 240 in all. The image goes into rounds 0,
    // 20, 40, 60, 80 and 100, so there are six.
    for (int i = 0; i < 120; ++i) {
        if (i) s += ',';
        std::string id = "toolu_" + std::to_string(i);
        s += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":[{"type":"text","text":")" +
             para + para + R"("}]},{"type":"text","text":")" + para + R"("})";
        if (i % 20 == 0) s += R"(,{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + image + R"("}})";
        s += R"(]},{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},)"
             R"({"type":"text","text":")" + para.substr(0, 300) + R"("},{"type":"tool_use","id":")" + id +
             R"(","name":"tool_3","input":{"path":"/src/main.cpp","limit":200,"flags":["a","b"]}}]})";
    }
    s += "]}";
    return s;
}

void BM_RequestToOpenai(benchmark::State& state) {
    const std::string text = big_request();
    // Parsed before the loop, so just the conversion is timed. The result is dereferenced
    // unchecked, which relies on big_request giving valid JSON.
    const json::value request = *json::parse(text);
    const korv::UpstreamTarget target{"gpt-up", 32000u, true};
    for (auto _ : state) {
        json::value out = tr::request_to_openai(request, target);
        benchmark::DoNotOptimize(out);
    }
    // The rate is measured against the size of the request text, although this loop reads no text,
    // so it can be set beside the benchmarks that do.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["request_kb"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_RequestToOpenai)->Unit(benchmark::kMicrosecond);

// What the gateway does per request: read the body, convert, write the body.
void BM_RequestToOpenaiParseAndWrite(benchmark::State& state) {
    const std::string text = big_request();
    const korv::UpstreamTarget target{"gpt-up", 32000u, true};
    for (auto _ : state) {
        // Parsed anew each time because the conversion below is handed the request by move and may
        // use it up.
        json::value request = *json::parse(text);
        std::string body = json::compact(tr::request_to_openai(std::move(request), target));
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RequestToOpenaiParseAndWrite)->Unit(benchmark::kMicrosecond);

// The same for a Responses provider.
void BM_RequestToResponsesParseAndWrite(benchmark::State& state) {
    const std::string text = big_request();
    const korv::UpstreamTarget target{"gpt-up", 32000u, true};
    for (auto _ : state) {
        json::value request = *json::parse(text);
        // Text and target are the same as in the Chat Completions benchmark above, so the two
        // times can be compared directly.
        std::string body = json::compact(korv::responses::request_from_anthropic(std::move(request), target));
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RequestToResponsesParseAndWrite)->Unit(benchmark::kMicrosecond);

// A 2,000-chunk stream: reasoning, text, two tool calls whose arguments
// arrive in pieces, a finish reason and a usage chunk.
std::vector<std::string> stream_chunks() {
    // The parts add up to 2,000: one opening chunk, 301 of reasoning, 1,200 of text, two calls of
    // 1 + 247 chunks, the finish reason and the usage.
    std::vector<std::string> c;
    c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
    for (int i = 0; i < 301; ++i)
        c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{"reasoning_content":" thinking step"},"finish_reason":null}]})");
    for (int i = 0; i < 1200; ++i)
        c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{"content":" word \"q\""},"finish_reason":null}]})");
    for (int t = 0; t < 2; ++t) {
        // The id and name come just once, in the chunk that opens the call. The pieces after it
        // carry the index alone, so the converter has to find the call by that.
        std::string idx = std::to_string(t);
        c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
                    idx + R"(,"id":"call_)" + idx + R"(","type":"function","function":{"name":"edit","arguments":""}}]},"finish_reason":null}]})");
        for (int i = 0; i < 247; ++i)
            c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
                        idx + R"(,"function":{"arguments":"{\"path\": \"x\", "}}]},"finish_reason":null}]})");
    }
    c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    // The usage chunk has an empty choices array, so a converter must not count on a first choice
    // being there.
    c.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-up","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":2000,"total_tokens":3200}})");
    return c;
}

// A fresh stream fed every chunk, each one's output text on its own, as
// the relay writes them.
tr::StreamState push_all(const std::vector<json::value>& chunks, std::string& out) {
    // The state is returned so that the caller can still finish the stream. out is emptied before
    // each push, so on return it holds the last chunk's output and not the whole reply.
    tr::StreamState s;
    s.model = "claude-kv-abc123";
    for (const auto& c : chunks) {
        out.clear();
        s.push(c, out);
        benchmark::DoNotOptimize(out);
    }
    return s;
}

void BM_StreamStatePush(benchmark::State& state) {
    std::vector<json::value> chunks;
    // Parsing happens here, outside the timing; BM_StreamRelayFromBytes is the one that includes
    // it.
    for (const auto& c : stream_chunks()) chunks.push_back(*json::parse(c));
    std::string out;
    for (auto _ : state) {
        tr::StreamState s = push_all(chunks, out);
        out = s.finish();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
    state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_StreamStatePush)->Unit(benchmark::kMicrosecond);

// A reply with very many tool calls, each opened and filled in its own
// chunks: the time per chunk must not grow with the number of calls.
void BM_StreamManyToolCalls(benchmark::State& state) {
    const auto calls = static_cast<int>(state.range(0));
    const bool with_index = state.range(1) != 0;
    std::vector<json::value> chunks;
    for (int i = 0; i < calls; ++i) {
        std::string idx = std::to_string(i);
        // Without an index the id is the sole link between the two chunks of a call, which makes
        // the converter look calls up another way.
        std::string where = with_index ? R"("index":)" + idx + "," : std::string();
        // The arguments are split over both chunks: {"a": here and 1} in the next, together
        // {"a":1}. With 8,000 calls that makes 16,000 chunks.
        chunks.push_back(*json::parse(R"({"choices":[{"delta":{"tool_calls":[{)" + where + R"("id":"call_)" + idx +
                                      R"(","function":{"name":"f","arguments":"{\"a\":"}}]}}]})"));
        chunks.push_back(*json::parse(R"({"choices":[{"delta":{"tool_calls":[{)" + where + R"("id":"call_)" + idx +
                                      R"(","function":{"arguments":"1}"}}]}}]})"));
    }
    std::string out;
    // The returned state is dropped without finish, so this times the pushes and the building and
    // freeing of the state.
    for (auto _ : state) push_all(chunks, out);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
// Three sizes with and without an index give six runs. If the cost per chunk is steady, items per
// second stay about level from 1,000 to 32,000 calls.
BENCHMARK(BM_StreamManyToolCalls)
    ->ArgsProduct({{1000, 8000, 32000}, {1, 0}})
    ->ArgNames({"calls", "index"})
    ->Unit(benchmark::kMillisecond);

// The relay's whole path per chunk: split the received bytes, read the
// payload as JSON, push it.
void BM_StreamRelayFromBytes(benchmark::State& state) {
    std::string body;
    std::size_t n = 0;
    for (const auto& c : stream_chunks()) {
        body += "data: " + c + "\n\n";
        ++n;
    }
    body += "data: [DONE]\n\n";
    // Providers send pieces of a few hundred bytes, cut anywhere.
    std::vector<std::string_view> pieces;
    // The pieces are views into body, which must not change from here on. A cut every 733 bytes
    // can fall inside a payload, so the splitter has to carry the rest over to the next feed.
    for (std::size_t i = 0; i < body.size(); i += 733) pieces.push_back(std::string_view(body).substr(i, 733));
    std::vector<std::string> payloads;
    for (auto _ : state) {
        // The splitter and the stream state both remember earlier pieces, so each iteration starts
        // with new ones.
        tr::SseLines lines;
        tr::StreamState s;
        s.model = "claude-kv-abc123";
        std::string out;
        for (auto piece : pieces) {
            // One piece may complete no payload or several. Emptying the vector keeps those of the
            // last piece from being pushed twice and lets its storage be reused.
            payloads.clear();
            lines.feed(piece, payloads);
            for (const auto& p : payloads) {
                // The end marker is not JSON, so it is tested before the parser sees it.
                if (p == "[DONE]") {
                    out += s.finish();
                    continue;
                }
                auto v = json::parse(p);
                if (v.ok()) s.push(*v, out);
            }
            benchmark::DoNotOptimize(out);
            // Emptied after each piece, as if written out, so out does not grow to the size of the
            // whole reply.
            out.clear();
        }
    }
    // n leaves out the [DONE] line, so items are the same 2,000 chunks as in BM_StreamStatePush,
    // and the gap between the two is the cost of splitting and parsing.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StreamRelayFromBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
