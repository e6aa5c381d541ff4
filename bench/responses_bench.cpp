// ToResponses over a 2,000-event Anthropic stream: reasoning, text and a
// tool call, as a long Codex turn sends them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korv/convert/responses.hpp"

namespace {

namespace json = korv::json;
namespace rs = korv::responses;

// key names the member that holds the text and has to match type, as "thinking" does for
// "thinking_delta" and "partial_json" for "input_json_delta".
json::object delta(std::string_view type, std::string_view key, std::string_view text) {
    return json::object{{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", json::object{{"type", type}, {key, text}}}};
}

// The count is kept exact: 1,406 events up to the opening of the tool call, 591 argument pieces to
// reach 1,997, then the three closing events make 2,000. Adding events before the tool call just
// shortens its run of pieces, as long as the total stays below 1,997.
std::vector<json::value> stream_of_2000() {
    std::vector<json::value> events;
    events.push_back(json::object{
        {"type", "message_start"},
        {"message", json::object{{"id", "msg_1"}, {"usage", json::object{{"input_tokens", 1200}}}}}});
    events.push_back(json::object{{"type", "content_block_start"},
                                  {"content_block", json::object{{"type", "thinking"}, {"thinking", ""}}}});
    for (int i = 0; i < 400; ++i) events.push_back(delta("thinking_delta", "thinking", "Considering the test output "));
    events.push_back(json::object{{"type", "content_block_stop"}});
    events.push_back(json::object{{"type", "content_block_start"},
                                  {"content_block", json::object{{"type", "text"}, {"text", ""}}}});
    for (int i = 0; i < 1000; ++i) events.push_back(delta("text_delta", "text", "The failing case is in parse(). "));
    events.push_back(json::object{{"type", "content_block_stop"}});
    events.push_back(json::object{
        {"type", "content_block_start"},
        {"content_block", json::object{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "apply_patch"}, {"input", json::object{}}}}});
    while (events.size() < 1997) events.push_back(delta("input_json_delta", "partial_json", "+ line of the patch\\n"));
    events.push_back(json::object{{"type", "content_block_stop"}});
    events.push_back(json::object{{"type", "message_delta"},
                                  {"delta", json::object{{"stop_reason", "tool_use"}}},
                                  {"usage", json::object{{"output_tokens", 1900}}}});
    events.push_back(json::object{{"type", "message_stop"}});
    return events;
}

void BM_ToResponses2000Events(benchmark::State& state) {
    // Built once, outside the timed loop, so the figures cover the converter and not the making of
    // its input.
    const auto events = stream_of_2000();
    const bool custom = state.range(0) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A converter follows one stream from start to finish, so each iteration needs a new one,
        // and its construction is part of the time.
        rs::ToResponses to("gpt-5-codex", custom ? rs::ToolNames{"apply_patch"} : rs::ToolNames{});
        std::size_t n = 0;
        // Summing the output sizes uses every result, which keeps the calls from being optimised
        // away, and feeds the byte rate below.
        for (const auto& e : events) n += to.push(e).size();
        n += to.finish().size();
        benchmark::DoNotOptimize(n);
        bytes += n;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
    // These are bytes of output, not of input, so the two variants can differ here even though
    // they take in the same events.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Arg 0: the tool is an ordinary function (a delta event per piece);
// arg 1: a custom tool (pieces are only gathered).
BENCHMARK(BM_ToResponses2000Events)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
