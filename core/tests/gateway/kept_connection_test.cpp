// Provider connections the gateway keeps: whatever a provider left on a kept
// connection after its reply (a second reply, a body after a 204 or 304,
// bytes past the reply's length) never answers a later request, whichever
// route, provider or key that request has.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"
#include "korv_test/raw_server.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
using korv_test::message_request;
namespace wire = korv_test::wire;

std::string whole(unsigned status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to any request after the first, in the format of its path.
std::string fresh_answer(std::size_t index, const std::string& target) {
    const std::string text = "fresh answer " + std::to_string(index);
    if (target.find("/chat/completions") != std::string::npos)
        return whole(200, json::compact(wire::chat_completion("up-chat", text)));
    return whole(200, json::compact(wire::anthropic_message("up-anth", text)));
}

// The Anthropic provider's first reply leaves something on its connection;
// the next requests, through the Chat Completions provider at the same host
// and port (another route, another key), and then through the first again,
// each get their own answer.
TEST(KeptProviderConnections, WhatAReplyLeftBehindAnswersNoOtherRequest) {
    // A stale reply that would pass for an answer to either provider.
    const std::string stale_chat = whole(200, json::compact(wire::chat_completion("up-chat", "stale reply")));
    const std::string ok = whole(200, json::compact(wire::anthropic_message("up-anth", "first answer")));
    struct Case {
        std::string name;
        std::vector<std::string> first;
    };
    const std::vector<Case> cases{
        {"a second reply 40 ms after the first", {ok, stale_chat}},
        {"bytes past the length, in the same write", {ok + stale_chat}},
        {"a body 40 ms after a 204", {"HTTP/1.1 204 No Content\r\n\r\n", stale_chat}},
        {"a body with a 204", {"HTTP/1.1 204 No Content\r\n\r\n" + stale_chat}},
        {"a body 40 ms after a 304", {"HTTP/1.1 304 Not Modified\r\n\r\n", stale_chat}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request answered in pieces 40 ms apart, every connection kept open.
        korv_test::RawServer provider([&](std::size_t index) -> std::optional<korv_test::RawReply> {
            if (index == 0) return korv_test::RawReply{.pieces = c.first, .pause = 40ms};
            return korv_test::RawReply{.pieces = {fresh_answer(index, provider.seen().at(index).target())},
                                       .pause = 40ms};
        });
        korv_test::GatewayHarness h([&](Config& config) {
            for (auto& p : config.providers) {
                if (p.id == "anth") p.base_url = provider.base();
                if (p.id == "chat") p.base_url = provider.base() + "/v1";
            }
        });
        try {
            // What the client gets for a reply that may not have a body is
            // not the question here.
            h.post("/v1/messages", message_request("claude-kv-anth"));
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(150ms);  // whatever follows the first reply has arrived
        for (const char* model : {"claude-kv-chat", "claude-kv-anth"}) {
            SCOPED_TRACE(model);
            auto r = h.post("/v1/messages", message_request(model));
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_NE(r.body.find("fresh answer"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("stale"), std::string::npos) << r.body;
        }
        auto seen = provider.seen();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_NE(seen.back().connection, seen.front().connection) << "the first connection was used again";
    }
}

}  // namespace
}  // namespace korv
