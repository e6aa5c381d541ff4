#pragma once
// A running gateway on an ephemeral 127.0.0.1 port with the fake provider
// behind it: one provider of each wire format, two keys each, and a route
// per provider.
//
//   provider "anth" (Anthropic, keys a1 a2)   route claude-kv-anth -> up-anth
//   provider "chat" (Chat Completions, c1 c2) route claude-kv-chat -> up-chat
//   provider "resp" (Responses, r1 r2)        route claude-kv-resp -> up-resp

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/gateway/server.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_clients.hpp"

namespace korv_test {

class GatewayHarness {
public:
    // `edit` may change the configuration before the gateway starts.
    explicit GatewayHarness(const std::function<void(korv::Config&)>& edit = {});
    ~GatewayHarness();

    FakeProvider fake;
    std::shared_ptr<korv::Shared> shared;
    std::uint16_t port = 0;
    std::string token = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";

    // The configuration the harness starts from.
    static korv::Config config_for(const FakeProvider& fake, std::string token);

    // POST with the gateway token; the whole reply (a stream read to its end).
    HttpReply post(std::string_view path, std::string_view body, const Fields& extra = {});
    // The same over HTTP/2.
    HttpReply post_h2(std::string_view path, std::string_view body);

    // Expects the activity log to hold exactly one entry, with this status
    // and error text.
    void expect_one_entry(std::uint16_t status, std::string_view error) const;
    // Expects exactly one entry, counting these tokens.
    void expect_one_entry_counting(std::uint64_t input, std::uint64_t output) const;

    // Waits until the activity log holds n entries; the log, oldest first.
    std::vector<korv::LogEntry> entries(std::size_t n = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::optional<korv::Running> running_;
};

// One server-sent event as received.
struct SseEvent {
    std::string name;
    std::string data;
};
// Splits an event-stream body into its events.
std::vector<SseEvent> parse_sse(std::string_view body);
// The names of the events, in order.
std::vector<std::string> event_names(const std::vector<SseEvent>& events);

}  // namespace korv_test
