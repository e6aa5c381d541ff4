// korv-e2e-fixture: the real gateway on an ephemeral 127.0.0.1 port with
// the scripted fake provider behind it, for the SDK end-to-end tests. Prints
// one JSON line {"port","token","models":{kind: wire id}} and serves until
// its standard input closes.
//
// The fake answers by what the last user turn says:
//   "#tool"   a call of the request's first tool ({"city":"Paris"}); once
//             the request carries the tool's result, the answer text
//   "#custom" a call of the first tool with {"input":"*** Begin Patch..."}
//   "#think"  a thinking (reasoning) block, then text
//   "#429"    the first key is refused with 429, the second serves
//   "#cut"    a stream that breaks off after its first text
// and otherwise "Hello from the fake provider." In every wire format, whole
// or streamed as asked; a Responses provider always streams.

#include <iostream>
#include <string>

#include "korv/base/json.hpp"
#include "korv/gateway/server.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_harness.hpp"
#include "korv_test/scripted.hpp"

namespace json = korv::json;
namespace scripted = korv_test::scripted;
using korv_test::Recorded;
using korv_test::Reply;

namespace {

std::string first_tool_name(const json::value& body) {
    auto names = scripted::tool_names(body);
    return names.empty() ? "tool" : names.front();
}

Reply answer(const Recorded& r) {
    json::value body = r.json();
    std::string said = scripted::last_user_text(body);
    auto has = [&](std::string_view marker) { return said.find(marker) != std::string::npos; };

    if (has("#429") && (r.key == "a1" || r.key == "c1" || r.key == "r1"))
        return Reply::error(429, "Rate limit reached for this key.");

    scripted::Turn s;
    if (scripted::has_tool_result(body)) {
        s.text = "It is sunny in Paris.";
    } else if (has("#custom")) {
        s.tool_name = first_tool_name(body);
        s.tool_input = json::object{{"input", "*** Begin Patch\n*** End Patch"}};
    } else if (has("#tool")) {
        s.tool_name = first_tool_name(body);
        s.tool_input = json::object{{"city", "Paris"}};
    } else if (has("#think")) {
        s.thinking = "The user wants a considered answer.";
        s.text = "Thought it through.";
    } else if (has("#429")) {
        s.text = "Served by the second key.";
    } else {
        s.text = "Hello from the fake provider.";
    }

    Reply reply = scripted::reply(r, s);
    if (reply.status != 200) return reply;
    // Cut after the first text delta has gone out.
    if (has("#cut")) reply.cut_after(reply.chunks.size() > 6 ? 4 : 1);
    return reply;
}

}  // namespace

int main() {
    korv_test::GatewayHarness gateway;
    gateway.fake.on_any(answer);
    json::object out{{"port", gateway.port},
                     {"token", gateway.token},
                     {"models", json::object{{"anthropic", "claude-kv-anth"},
                                             {"open_ai", "claude-kv-chat"},
                                             {"responses", "claude-kv-resp"}}}};
    std::cout << json::compact(out) << std::endl;
    // Serve until the test runner closes our input (or goes away).
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "log") {
            json::array log;
            for (const auto& e : gateway.shared->recent()) {
                json::object o{{"requested_model", e.requested_model}, {"status", e.status},
                               {"input_tokens", e.input_tokens},       {"output_tokens", e.output_tokens},
                               {"streamed", e.streamed}};
                o["error"] = e.error ? json::value(*e.error) : json::value(nullptr);
                o["retry_note"] = e.retry_note ? json::value(*e.retry_note) : json::value(nullptr);
                log.push_back(std::move(o));
            }
            std::cout << json::compact(log) << std::endl;
        }
    }
    return 0;
}
