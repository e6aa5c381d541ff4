/*
 * Runs a gateway against a scripted provider inside the test process. A fixed configuration points
 * three providers of different kinds at the one fake server; the constructor starts the gateway
 * from it, and the post helpers send requests carrying its token to the port it got. What the
 * gateway did is read back from the log in the shared state, by polling until enough entries show
 * up. Two free helpers turn a streamed body into events and names to compare.
 */
#include "korv_test/gateway_harness.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korv_test {

korv::Config GatewayHarness::config_for(const FakeProvider& fake, std::string token) {
    korv::Config c;
    c.port = 0;
    c.token = std::move(token);
    auto provider = [&](std::string id, std::string name, korv::Kind kind, std::string base, korv::Auth auth) {
        korv::Provider p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.kind = kind;
        p.base_url = std::move(base);
        p.auth = auth;
        c.providers.push_back(std::move(p));
    };
    provider("anth", "Anthro", korv::Kind::anthropic, fake.base_url(), korv::Auth::x_api_key);
    provider("chat", "Chatty", korv::Kind::open_ai, fake.base_url() + "/v1", korv::Auth::bearer);
    provider("resp", "Respo", korv::Kind::responses, fake.base_url() + "/v1", korv::Auth::bearer);
    auto route = [&](std::string id, std::string label, korv::Tier tier) {
        korv::Route r;
        r.id = id;
        r.label = std::move(label);
        // The id is copied rather than moved because it serves three fields: route "chat" has
        // provider "chat" and model "up-chat".
        r.provider = id;
        r.model = "up-" + id;
        r.tier = tier;
        c.routes.push_back(std::move(r));
    };
    route("anth", "Anthro Model", korv::Tier::opus);
    route("chat", "Chatty Model", korv::Tier::sonnet);
    route("resp", "Respo Model", korv::Tier::haiku);
    return c;
}

GatewayHarness::GatewayHarness(const std::function<void(korv::Config&)>& edit) {
    korv::Config c = config_for(fake, token);
    // Edits must come before create, which takes the configuration over. An empty function is
    // skipped, as calling it would throw.
    if (edit) edit(c);
    // Two keys, in a fixed order, for each built-in provider id; a provider that an edit adds
    // under another id gets none.
    shared = korv::Shared::create(std::move(c), [](std::string_view id) -> std::optional<std::vector<std::string>> {
        if (id == "anth") return std::vector<std::string>{"a1", "a2"};
        if (id == "chat") return std::vector<std::string>{"c1", "c2"};
        if (id == "resp") return std::vector<std::string>{"r1", "r2"};
        return std::nullopt;
    });
    auto r = korv::server::start(shared);
    // Throwing here means the destructor will not run, though the members already built are still
    // destroyed.
    if (!r.ok()) throw std::runtime_error(r.error());
    running_.emplace(std::move(*r));
    port = running_->port();
}

GatewayHarness::~GatewayHarness() {
    // Ends replies held by stall_after first, so no request is still waiting on one when the
    // gateway is told to stop.
    fake.release();
    if (running_) running_->stop();
}

HttpReply GatewayHarness::post(std::string_view path, std::string_view body, const Fields& extra) {
    Fields h{{"x-api-key", token}, {"content-type", "application/json"}};
    // Extra fields follow the two defaults and do not replace them, so another "x-api-key" is
    // passed along as a second field.
    h.insert(h.end(), extra.begin(), extra.end());
    return h1_request(port, "POST", path, h, body);
}

HttpReply GatewayHarness::post_h2(std::string_view path, std::string_view body) {
    H2Client c(port);
    return c.request("POST", path, {{"x-api-key", token}, {"content-type", "application/json"}},
                     std::string(body));
}

void GatewayHarness::expect_one_entry(std::uint16_t status, std::string_view error) const {
    auto log = entries();
    // A failed ASSERT leaves only this function: log[0] is not read from an empty log, but the
    // calling test goes on.
    ASSERT_EQ(log.size(), 1u) << "expected one entry with status " << status << " and \"" << error << "\"";
    EXPECT_EQ(log[0].status, status);
    EXPECT_EQ(log[0].error, std::string(error));
}

void GatewayHarness::expect_one_entry_counting(std::uint64_t input, std::uint64_t output) const {
    auto log = entries();
    ASSERT_EQ(log.size(), 1u) << "expected one entry counting " << input << " and " << output << " tokens";
    EXPECT_EQ(log[0].input_tokens, input);
    EXPECT_EQ(log[0].output_tokens, output);
}

std::vector<korv::LogEntry> GatewayHarness::entries(std::size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<korv::LogEntry> log = shared->recent();
    // Running out of time is no error here: the caller gets what is there, which may be fewer than
    // n entries, or more.
    while (log.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = shared->recent();
    }
    return {log.rbegin(), log.rend()};
}

std::vector<SseEvent> parse_sse(std::string_view body) {
    std::vector<SseEvent> out;
    SseEvent cur;
    bool any = false;
    while (!body.empty()) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (line.empty()) {
            // Only a blank line after some field ends an event, so repeated blank lines add no
            // empty ones.
            if (any) out.push_back(std::move(cur));
            cur = {};
            any = false;
        } else if (line.starts_with("event: ")) {
            cur.name = std::string(line.substr(7));
            any = true;
        } else if (line.starts_with("data: ")) {
            cur.data = std::string(line.substr(6));
            any = true;
        }
    }
    // A body that stops without the closing blank line still yields its last event.
    if (any) out.push_back(std::move(cur));
    return out;
}

std::vector<std::string> event_names(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

}  // namespace korv_test
