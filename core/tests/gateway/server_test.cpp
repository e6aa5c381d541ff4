// Shared state, the activity log, the call record and the answer builders.

#include <gtest/gtest.h>

#include "korv/gateway/server.hpp"
#include "korv_test/memory_secret_store.hpp"

namespace korv {
namespace {

using namespace std::chrono;

// The time and the model name both come from n, so entries built from different numbers compare
// unequal and entries from the same number compare equal. numbered(201) has at 201 and model
// "m201".
LogEntry numbered(std::uint64_t n) {
    LogEntry e;
    e.at = n;
    e.requested_model = "m" + std::to_string(n);
    return e;
}

// active is the start position that Shared::create takes over for this provider's keys. Left out,
// it is 0.
Provider provider(std::string id, std::uint64_t active = 0) {
    Provider p;
    p.id = std::move(id);
    p.name = "Name of " + p.id;
    p.active = active;
    return p;
}

TEST(SharedLog, KeepsTheLast200NewestFirst) {
    auto shared = Shared::create(Config{}, [](std::string_view) { return std::nullopt; });
    // One record more than the log holds: entry 1 falls out, so the front is 201 and the back is
    // 2.
    for (std::uint64_t i = 1; i <= 201; ++i) shared->record(numbered(i));
    auto log = shared->recent();
    // A wrong size has to stop the test here, because front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front(), numbered(201));
    EXPECT_EQ(log.back(), numbered(2));
    shared->clear_log();
    EXPECT_TRUE(shared->recent().empty());
}

TEST(SharedLog, EmptyAtFirst) {
    auto shared = Shared::create(Config{}, [](std::string_view) { return std::nullopt; });
    EXPECT_TRUE(shared->recent().empty());
}

TEST(SharedLog, VersionChangesOnRecordAndClearOnly) {
    auto shared = Shared::create(Config{}, [](std::string_view) { return std::nullopt; });
    // Holds the versions seen so far. changed() compares with all of them, so a counter that
    // returned to an earlier value would fail too, while unchanged() needs only the latest one.
    std::vector<std::uint64_t> seen{shared->log_version()};
    auto unchanged = [&](const char* step) { EXPECT_EQ(shared->log_version(), seen.back()) << step; };
    auto changed = [&](const char* step) {
        for (auto v : seen) EXPECT_NE(shared->log_version(), v) << step;
        seen.push_back(shared->log_version());
    };

    (void)shared->recent();
    // None of these calls touches the log, so a version that moved here would report a change
    // where recent() still gives the same entries.
    shared->set_config(Config{});
    shared->set_keys("p", {"k"});
    shared->set_key_start("p", 1);
    unchanged("reads and other state");
    shared->record(numbered(1));
    changed("first record");
    shared->record(numbered(1));  // the same entry again is still a change
    changed("second record");
    // Entry 1 was recorded twice, so these 199 bring the total to 201 and the log is full before
    // the next step.
    for (std::uint64_t i = 2; i <= 200; ++i) shared->record(numbered(i));
    changed("filled to capacity");
    shared->record(numbered(201));  // drops the oldest: the length stays 200
    changed("record beyond capacity");
    (void)shared->recent();
    unchanged("read after records");
    shared->clear_log();
    changed("clear");
    // A clear counts as a change even when there was nothing to remove.
    shared->clear_log();
    changed("clear of an empty log");
}

TEST(SharedKeys, SetKeysTrimsAndDropsBlanks) {
    auto shared = Shared::create(Config{}, [](std::string_view) { return std::nullopt; });
    // White space is cut at both ends and whatever is then empty is dropped, which leaves one key
    // out of three.
    shared->set_keys("p1", {"  sk-one \t", "", " "});
    EXPECT_EQ(shared->keys_for("p1"), std::vector<std::string>{"sk-one"});
    // A new list replaces the old one. With only blanks in it the provider ends up with no keys,
    // and "sk-one" must not survive.
    shared->set_keys("p1", {"", " "});
    EXPECT_TRUE(shared->keys_for("p1").empty());
    // An id that was never set gives an empty list, not a failure.
    EXPECT_TRUE(shared->keys_for("never").empty());
}

TEST(SharedKeys, CreateReadsKeysAndStartsPerProvider) {
    Config c;
    c.providers = {provider("aaaaaa", 2), provider("bbbbbb"), provider("cccccc", 5)};
    std::vector<std::string> asked;
    // Stands in for the secret store. It notes the ids it is asked for, which shows one request
    // per provider in the order of the config, including the provider that has no keys.
    auto shared = Shared::create(c, [&](std::string_view id) -> std::optional<std::vector<std::string>> {
        asked.emplace_back(id);
        if (id == "aaaaaa") return std::vector<std::string>{"k1", "k2"};
        if (id == "cccccc") return std::vector<std::string>{"   "};  // only white space
        return std::nullopt;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}));
    EXPECT_EQ(shared->keys_for("aaaaaa"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(shared->keys_for("bbbbbb").empty());
    EXPECT_TRUE(shared->keys_for("cccccc").empty());
    // The start is copied without regard to the number of keys: 2 with two keys, 5 with none. It
    // is therefore not a valid index until the code using it brings it into range.
    EXPECT_EQ(shared->key_start("aaaaaa"), 2u);
    EXPECT_EQ(shared->key_start("cccccc"), 5u);
    EXPECT_EQ(shared->key_start("added-later"), 0u);
    shared->set_key_start("aaaaaa", 7);  // beyond the key count: kept as is
    EXPECT_EQ(shared->key_start("aaaaaa"), 7u);
}

TEST(SharedKeys, CreateReadsTheSecretStore) {
    // The scope has to be in place before create() runs, because create() without a reader
    // function takes the keys from the secret store.
    korv_test::MemorySecretStoreScope scope;
    // A JSON array is read as a list of keys, with the same trimming and dropping of blanks as
    // set_keys: three strings become k1 and k2.
    scope.store().put("aaaaaa", R"([" k1 ","","k2"])");
    scope.store().put("bbbbbb", "  \t ");
    // Text that is not a JSON array is taken whole as one key, after trimming.
    scope.store().put("cccccc", " single-key ");
    Config c;
    c.providers = {provider("aaaaaa"), provider("bbbbbb"), provider("cccccc"), provider("dddddd")};
    auto shared = Shared::create(c);
    EXPECT_EQ(shared->keys_for("aaaaaa"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(shared->keys_for("bbbbbb").empty());
    EXPECT_EQ(shared->keys_for("cccccc"), std::vector<std::string>{"single-key"});
    EXPECT_TRUE(shared->keys_for("dddddd").empty());
}

TEST(SharedConfig, SetConfigLeavesKeysAndStarts) {
    Config c;
    c.token = "tok";
    c.providers = {provider("aaaaaa", 1)};
    auto shared = Shared::create(c, [](std::string_view) {
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"k"});
    });
    // Taken before set_config so the check below can show that the old snapshot keeps its token
    // while config() already returns the new one.
    auto before = shared->config();
    Config next;
    next.token = "other";
    // The new config has no providers at all, yet the keys and the start of "aaaaaa" stay. They
    // are held apart from the config, so dropping a provider from it does not forget them.
    shared->set_config(next);
    EXPECT_EQ(shared->config()->token, "other");
    EXPECT_TRUE(shared->config()->providers.empty());
    EXPECT_EQ(before->token, "tok");  // a snapshot handed out never changes
    EXPECT_EQ(shared->keys_for("aaaaaa"), std::vector<std::string>{"k"});
    EXPECT_EQ(shared->key_start("aaaaaa"), 1u);
}

TEST(CallEntry, CopiesTheCallAndTheOutcome) {
    auto config = std::make_shared<Config>();
    config->routes.emplace_back().label = "Sonnet";
    config->routes[0].model = "up-model";
    config->providers.emplace_back().name = "Prov";
    // The route and the provider are elements of vectors inside config, and the shared pointer
    // goes in with them. Both vectors are filled first, since growing one later could move its
    // elements.
    Call call = Call::resolved("claude-sonnet", config, config->routes[0], config->providers[0]);
    call.retry_note = "key 2 of 2 after a 429 on key 1";
    call.streamed = true;
    call.started = steady_clock::time_point(seconds(100));
    // Two clocks are in play. The system time gives at in whole seconds, cut and not rounded, so
    // .999 is lost. The steady times give the duration: 101.5 s minus 100 s is 1500 ms.
    auto e = call.entry_at(system_clock::time_point(seconds(1'700'000'000)) + milliseconds(999),
                           call.started + milliseconds(1500), 200, 12, 34, std::string("boom"));
    EXPECT_EQ(e.at, 1'700'000'000u);
    EXPECT_EQ(e.requested_model, "claude-sonnet");
    EXPECT_EQ(e.route_label, "Sonnet");
    EXPECT_EQ(e.provider_name, "Prov");
    EXPECT_EQ(e.upstream_model, "up-model");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.elapsed_ms, 1500u);
    EXPECT_EQ(e.input_tokens, 12u);
    EXPECT_EQ(e.output_tokens, 34u);
    EXPECT_TRUE(e.streamed);
    EXPECT_EQ(e.error, "boom");
    EXPECT_EQ(e.retry_note, call.retry_note);
}

TEST(CallEntry, ClockBefore1970GivesZero) {
    Call call;
    // Five seconds before the epoch is -5, which would turn into a huge number in an unsigned
    // field, so it must be held at 0.
    auto e = call.entry_at(system_clock::time_point(-seconds(5)), call.started, 200, 0, 0, std::nullopt);
    EXPECT_EQ(e.at, 0u);
    // One millisecond before the epoch is the edge case: rounding down would give -1 second, and
    // that must end at 0 as well.
    auto f = call.entry_at(system_clock::time_point(-milliseconds(1)), call.started, 200, 0, 0, std::nullopt);
    EXPECT_EQ(f.at, 0u);
}

TEST(CallEntry, EntriesDifferingOnlyInStreamedDiffer) {
    Call call;
    auto a = call.entry_at(system_clock::time_point(seconds(1)), call.started, 200, 0, 0, std::nullopt);
    call.streamed = true;
    auto b = call.entry_at(system_clock::time_point(seconds(1)), call.started, 200, 0, 0, std::nullopt);
    EXPECT_NE(a, b);
    // Setting the flag back makes the two equal again, which proves that streamed was the only
    // difference.
    b.streamed = false;
    EXPECT_EQ(a, b);
}

TEST(Answers, ErrorResponseTypeFollowsStatus) {
    struct Row {
        const char* name;
        std::uint16_t given;
        std::uint16_t sent;
        const char* type;
    };
    // The status goes out as given, except for 1000 and 0, which are replaced by 502. The type
    // follows the code: 400 and 422 share one, 503 and 529 share another, and codes without a type
    // of their own, such as 402 and 302, get api_error.
    const Row rows[] = {
        {"bad request", 400, 400, "invalid_request_error"},
        {"unprocessable", 422, 422, "invalid_request_error"},
        {"unauthorized", 401, 401, "authentication_error"},
        {"payment", 402, 402, "api_error"},
        {"forbidden", 403, 403, "permission_error"},
        {"not found", 404, 404, "not_found_error"},
        {"too large", 413, 413, "request_too_large"},
        {"rate", 429, 429, "rate_limit_error"},
        {"server error", 500, 500, "api_error"},
        {"unavailable", 503, 503, "overloaded_error"},
        {"overloaded", 529, 529, "overloaded_error"},
        {"redirect", 302, 302, "api_error"},
        {"too big", 1000, 502, "api_error"},
        {"zero", 0, 502, "api_error"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto res = server::error_response(r.given, "It broke \"here\".");
        EXPECT_EQ(res.status, r.sent);
        ASSERT_EQ(res.headers.size(), 1u);
        EXPECT_EQ(res.headers[0].first, "content-type");
        EXPECT_EQ(res.headers[0].second, "application/json");
        // The body is compared as text, so member order, the absence of spaces and the escaped
        // quotes in the message all count.
        EXPECT_EQ(res.body, std::string(R"({"type":"error","error":{"type":")") + r.type +
                                R"(","message":"It broke \"here\"."}})");
    }
}

TEST(Answers, JsonResponseIsCompact) {
    json::object o;
    // "b" goes in before "a" to show that members keep the order of insertion and are not sorted.
    o["b"] = 0.7;
    o["a"] = json::array{1, "x"};
    auto res = server::json_response(201, o);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"({"b":0.7,"a":[1,"x"]})");
    EXPECT_EQ(res.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
}

TEST(Answers, ModelsBodyPerRouteCount) {
    auto route = [](std::string id, std::string label) {
        Route r;
        r.id = std::move(id);
        r.label = std::move(label);
        return r;
    };
    struct Row {
        const char* name;
        std::vector<Route> routes;
        const char* body;
    };
    // A model id is "claude-kv-" followed by the route id. first_id and last_id are null without
    // routes, equal with one route, and follow the route order with two.
    const Row rows[] = {
        {"none", {}, R"({"data":[],"has_more":false,"first_id":null,"last_id":null})"},
        {"one",
         {route("r1abcd", "Fast")},
         R"({"data":[{"type":"model","id":"claude-kv-r1abcd","display_name":"Fast","created_at":"2026-01-01T00:00:00Z"}],)"
         R"("has_more":false,"first_id":"claude-kv-r1abcd","last_id":"claude-kv-r1abcd"})"},
        {"two",
         {route("r1abcd", "Fast"), route("r2wxyz", "Deep \"one\"")},
         R"({"data":[{"type":"model","id":"claude-kv-r1abcd","display_name":"Fast","created_at":"2026-01-01T00:00:00Z"},)"
         R"({"type":"model","id":"claude-kv-r2wxyz","display_name":"Deep \"one\"","created_at":"2026-01-01T00:00:00Z"}],)"
         R"("has_more":false,"first_id":"claude-kv-r1abcd","last_id":"claude-kv-r2wxyz"})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Config c;
        c.routes = r.routes;
        EXPECT_EQ(json::compact(server::models_body(c)), r.body);
    }
}

}  // namespace
}  // namespace korv
