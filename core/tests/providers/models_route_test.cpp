// Testing a route the whole way: through the running gateway, its route
// resolution, dispatch and conversion, to the scripted fake and back.

#include <gtest/gtest.h>

#include <ostream>

#include "korv/providers/upstream_models.hpp"
#include "korv_test/gateway_harness.hpp"

namespace {

using korv::upstream::test_through_gateway;
using korv_test::GatewayHarness;
using korv_test::Reply;

struct RouteCase {
    const char* name;
    const char* wire_id;
    const char* path;      // where the fake is asked
    const char* key;       // the provider's first key
    const char* provider;  // the provider's name
};

// The harness routes "claude-kv-<id>" to the provider model "up-<id>".
std::string upstream_model(const RouteCase& c) {
    return "up-" + std::string(c.wire_id).substr(std::string_view("claude-kv-").size());
}

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

const RouteCase route_cases[] = {
    {"anthropic", "claude-kv-anth", "/v1/messages", "a1", "Anthro"},
    {"chat_completions", "claude-kv-chat", "/v1/chat/completions", "c1", "Chatty"},
    {"responses", "claude-kv-resp", "/v1/responses", "r1", "Respo"},
};

class RouteThroughGateway : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteThroughGateway, AnswersAndIsRecordedByTheGateway) {
    const RouteCase& c = GetParam();
    GatewayHarness h;
    h.fake.on_any(korv_test::FakeProvider::speaking("OK"));
    auto reply = test_through_gateway(h.port, h.token, c.wire_id);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "OK");

    auto seen = h.fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].key, c.key);
    EXPECT_EQ(korv::json::str(seen[0].json(), "model"), upstream_model(c));
    auto log = h.entries(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requested_model, c.wire_id);
    EXPECT_EQ(log[0].provider_name, c.provider);
}

TEST_P(RouteThroughGateway, ProviderRefusalComesBackAsTheGatewaysMessage) {
    const RouteCase& c = GetParam();
    GatewayHarness h;
    h.fake.on_any(Reply::error(400, "max_tokens: too small."));
    auto reply = test_through_gateway(h.port, h.token, c.wire_id);
    ASSERT_FALSE(reply.ok());
    // No "said" prefix: the gateway's own text, as it tells the clients.
    EXPECT_EQ(reply.error(), std::string(c.provider) + " (" + upstream_model(c) + "): max_tokens: too small.");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RouteThroughGateway, testing::ValuesIn(route_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouteThroughGatewayToken, WrongTokenIsRefusedBeforeAnyProvider) {
    GatewayHarness h;
    auto reply = test_through_gateway(h.port, "kv-" + std::string(48, '0'), "claude-kv-anth");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Korvane: wrong or missing gateway token.");
    EXPECT_EQ(h.fake.request_count(), 0u);
}

}  // namespace
