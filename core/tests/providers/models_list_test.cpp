// Reading a provider's model list from the scripted fake: the reply shapes,
// the key walk, the account walk and merge, and the failure sentences.

#include <gtest/gtest.h>

#include <ostream>

#include "models_fixture.hpp"

namespace {

using namespace models_test;
using korv::Auth;
using korv::Kind;
using korv::ModelInfo;
using korv::OAuth;
using korv::upstream::list_models;
using korv::upstream::ModelList;
using korv_test::Reply;
using Ids = std::vector<std::string>;

// Fills ModelInfo by position, so a swap of the two flags would still compile: off comes first,
// then no_reasoning. A cap of nullopt means the reply gave no usable limit, which is different
// from a cap of 0.
ModelInfo facts(Ids endpoints, bool off, bool no_reasoning, std::optional<std::uint32_t> cap) {
    return ModelInfo{std::move(endpoints), off, no_reasoning, cap};
}

struct ShapeCase {
    const char* name;
    Kind kind;
    const char* path;  // where the provider's list is read
    const char* body;
    ModelList expected;
};

// gtest finds this through argument-dependent lookup, so it has to live in the same namespace as
// ShapeCase. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Expected ids are sorted and free of duplicates, so ["b","a","b"] gives a, b. In the catalog row,
// "huge" stays listed but has no facts, because 18446744073709551615 doesn't fit the 32-bit cap
// and nothing else was reported for it. "embed" is dropped for its type, "internal" for its
// visibility, while "locked" stays in the ids and is only marked off.
const ShapeCase shape_cases[] = {
    {"openai_data_list", Kind::open_ai, "/v1/models",
     R"({"object":"list","data":[{"id":"gpt-b","object":"model"},{"id":"gpt-a","object":"model"}]})",
     {{"gpt-a", "gpt-b"}, {}}},
    {"anthropic_data_list", Kind::anthropic, "/v1/models",
     R"({"data":[{"type":"model","id":"claude-x","display_name":"X"}],"has_more":false})",
     {{"claude-x"}, {}}},
    {"bare_array", Kind::open_ai, "/v1/models", R"(["b","a","b"])", {{"a", "b"}, {}}},
    {"catalog_with_facts", Kind::open_ai, "/v1/models", R"({"data":[
        {"id":"chat-only","supported_endpoints":["/chat/completions"],
         "capabilities":{"type":"chat","supports":{"tool_calls":true},"limits":{"max_output_tokens":8192}}},
        {"id":"reasoner","supported_endpoints":["/responses","/chat/completions"],
         "capabilities":{"type":"chat","supports":{"reasoning_effort":["low"]},"limits":{"max_output_tokens":64000}}},
        {"id":"locked","policy":{"state":"disabled"}},
        {"id":"huge","capabilities":{"limits":{"max_output_tokens":18446744073709551615}}},
        {"id":"embed","capabilities":{"type":"embeddings"}}]})",
     {{"chat-only", "huge", "locked", "reasoner"},
      {{"chat-only", facts({"/chat/completions"}, false, true, 8192u)},
       {"locked", facts({}, true, false, std::nullopt)},
       {"reasoner", facts({"/responses", "/chat/completions"}, false, false, 64000u)}}}},
    {"models_member_with_slugs", Kind::open_ai, "/v1/models", R"({"models":[
        {"slug":"gpt-5","visibility":"list","supported_endpoints":["/responses"]},
        {"slug":"internal","visibility":"hide"}]})",
     {{"gpt-5"}, {{"gpt-5", facts({"/responses"}, false, false, std::nullopt)}}}},
};

// Adds the parameter through WithParamInterface because ModelsTest already brings in
// testing::Test. TestWithParam would bring in a second copy of that base.
class ListShapes : public ModelsTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(ListShapes, ReadsTheList) {
    const ShapeCase& c = GetParam();
    // The reply is bound to the expected path, and the path is checked again on the recorded
    // request below. A list read from elsewhere therefore fails even if the fake answers it.
    fake.on_path(c.path, Reply::json(200, c.body));
    auto list = list_models(provider(c.kind), {"k1"}, limits);
    // Has to be an ASSERT: the next check dereferences the list, which holds a value only on
    // success.
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, c.expected);
    auto seen = fake.requests();
    // Proves that one request was enough, and guards the seen[0] accesses that follow.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].key, "k1");
}

// The row's name becomes the last part of the test's name, as in
// Shapes/ListShapes.ReadsTheList/bare_array. gtest accepts only letters, digits and underscores
// there, and each name must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Shapes, ListShapes, testing::ValuesIn(shape_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelsTest, ListSendsTheProviderHeaders) {
    korv::Provider p = provider(Kind::anthropic, Auth::x_api_key);
    // The blanks around the value are deliberate: the header has to arrive as "blue", with the
    // outer white space gone.
    p.headers = {{"X-Team", " blue "}};
    fake.on_path("/v1/models", Reply::json(200, R"({"data":[]})"));
    auto list = list_models(p, {"sk-1"}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    // An empty data array is a successful listing without models, not an unreadable reply.
    EXPECT_TRUE(list->ids.empty());
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-api-key"), "sk-1");
    EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen[0].header("x-team"), "blue");
    // With x_api_key the key travels in that header alone. A bearer header sent as well would show
    // up here.
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
}

struct WalkCase {
    const char* name;
    unsigned first_status;  // what k1 gets
    bool second_tried;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// The statuses fall into two groups. 401, 402, 403 and 429 are taken as a refusal of this key, so
// another key may do better. 400, 404 and 500 are taken as the provider's answer whichever key is
// used, so the walk ends with them.
const WalkCase walk_cases[] = {
    {"unauthorized_rotates", 401, true},  {"payment_required_rotates", 402, true},
    {"forbidden_rotates", 403, true},     {"too_many_requests_rotates", 429, true},
    {"server_error_stops", 500, false},   {"bad_request_stops", 400, false},
    {"not_found_stops", 404, false},
};

class KeyWalk : public ModelsTest, public testing::WithParamInterface<WalkCase> {};

// In the rotating rows the walk is k1, k2 and then stops, as k2 gets a list. The third key is
// there to show that nothing is asked after a success. In the other rows k2 would have answered
// well, so a wrong rotation turns the expected failure into a list.
TEST_P(KeyWalk, NextKeyOnlyAfterAKeyRefusal) {
    const WalkCase& c = GetParam();
    fake.on_key("k1", Reply::error(c.first_status, kRefusal));
    fake.on_key("k2", Reply::json(200, R"({"data":[{"id":"m"}]})"));
    auto list = list_models(provider(Kind::open_ai), {"k1", "k2", "k3"}, limits);
    if (c.second_tried) {
        ASSERT_TRUE(list.ok()) << list.error();
        EXPECT_EQ(list->ids, Ids{"m"});
        EXPECT_EQ(fake.keys_seen(), (Ids{"k1", "k2"}));
    } else {
        ASSERT_FALSE(list.ok());
        // The sentence carries the status and the provider's own message, for example "Acme said
        // 500: Invalid key."
        EXPECT_EQ(list.error(), "Acme said " + std::to_string(c.first_status) + ": Invalid key.");
        EXPECT_EQ(fake.keys_seen(), Ids{"k1"});
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, KeyWalk, testing::ValuesIn(walk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both keys are refused with different statuses and texts, which shows whose refusal is kept: k2's
// 429 replaces k1's 401.
TEST_F(ModelsTest, ListWithEveryKeyRefusedReportsTheLast) {
    fake.on_key("k1", Reply::error(401, "Bad key one."));
    fake.on_key("k2", Reply::error(429, "Slow down."));
    auto list = list_models(provider(Kind::open_ai), {"k1", "k2"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Acme said 429: Slow down.");
    EXPECT_EQ(fake.keys_seen(), (Ids{"k1", "k2"}));
}

TEST_F(ModelsTest, ListIgnoresTheRememberedStartKey) {
    korv::Provider p = provider(Kind::open_ai);
    // Index 1 would be k2 if listing honoured it, yet the walk still starts at k1. No reply is
    // scripted, so this test relies on the fake's default model list.
    p.active = 1;
    auto list = list_models(p, {"k1", "k2"}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(fake.keys_seen(), Ids{"k1"});
}

// An empty key list doesn't mean zero requests: one goes out with neither auth header. The 401 is
// a rotating status, but with no key left to try it becomes the final error.
TEST_F(ModelsTest, ListWithoutKeysSendsOneRequestWithoutKey) {
    fake.on_any(Reply::error(401, "Who are you?"));
    auto list = list_models(provider(Kind::open_ai), {}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Acme said 401: Who are you?");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("x-api-key"), std::nullopt);
}

// A 200 that can't be parsed ends the walk. The key was accepted, so k2 is not tried, and the
// count of 1 proves it.
TEST_F(ModelsTest, ListThatIsNotJsonIsUnreadable) {
    fake.on_any(Reply::text(200, "<html>maintenance</html>", "text/html"));
    auto list = list_models(provider(Kind::open_ai), {"k1", "k2"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Acme sent a model list Korvane can't read.");
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ModelsTest, ListFromARefusedConnectionNamesTheAddress) {
    korv::Provider p = provider(Kind::open_ai);
    p.base_url = refused_base() + "/v1";
    auto list = list_models(p, {"k1", "k2"}, limits);
    ASSERT_FALSE(list.ok());
    // When no reply arrives, the message has the full list address in place of a status: the base
    // URL with "/models" added.
    EXPECT_EQ(list.error(), "Couldn't reach " + p.base_url + "/models: " + kRefused);
}

// A password written into the address is never shown in the message.
TEST_F(ModelsTest, ListFailureLeavesCredentialsOutOfTheAddress) {
    korv::Provider p = provider(Kind::open_ai);
    std::string base = refused_base();
    p.base_url = "http://proxyuser:s3cret-pw@" + base.substr(7) + "/v1";
    auto list = list_models(p, {"k1"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Couldn't reach " + base + "/v1/models: " + kRefused);
}

// The limit of 300 ms runs out long before the 3 s delay. A timeout says nothing about the key, so
// it ends the walk just as a 500 does, and k2 stays unused.
TEST_F(ModelsTest, ListTimesOutWaitingForTheReplyAndTriesNoOtherKey) {
    limits.list = 300ms;
    fake.on_key("k1", Reply::json(200, R"({"data":[]})").after(3s));
    auto list = list_models(provider(Kind::open_ai), {"k1", "k2"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Couldn't reach " + fake.base_url() + "/v1/models: " + kTimedOut);
    EXPECT_EQ(fake.keys_seen(), Ids{"k1"});
    // The tests that script a delayed or stalled reply call this once their checks are done.
    fake.release();
}

TEST_F(ModelsTest, ListWhoseBodyStallsFailsOnTheBody) {
    limits.list = 300ms;
    // Only the first of the two chunks is sent before the stall, so the reply has begun when the
    // limit runs out. That is why the error says the reply broke off, and not that the provider
    // couldn't be reached.
    fake.on_any(Reply::stream({R"({"data":[)", R"({"id":"m"}]})"}, "application/json").stall_after(1));
    auto list = list_models(provider(Kind::open_ai), {"k1"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "The reply broke off: " + kTimedOut + ".");
    fake.release();
}

TEST_F(ModelsTest, LoopbackProviderIsNeverReachedThroughAProxy) {
    // A proxy that does not exist: going through it could only fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    // Set along with http_proxy so that both the variable for one scheme and the catch-all are
    // covered. Honouring either would send the request to a dead port.
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    auto list = list_models(provider(Kind::open_ai), {"k1"}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    // These are the ids of the fake's default list, which shows that the reply came straight from
    // it.
    EXPECT_EQ(list->ids, (Ids{"fake-large", "fake-small"}));
}

// ---- Signed-in providers ---------------------------------------------------

TEST_F(ModelsTest, AccountsAreAllAskedAndTheirListsMerged) {
    // The two lists overlap in "shared" to exercise the merge. tok-a has it disabled but tok-b
    // doesn't, so it ends up not off, with the endpoints that only tok-b gave. "only-b" is
    // disabled by the one account that lists it and stays off. "only-a" has an empty supports
    // object, which sets no_reasoning.
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai,
                                        {account("tok-a"), account("tok-b")});
    fake.on_key("tok-a", Reply::json(200, R"({"data":[
        {"id":"shared","policy":{"state":"disabled"}},
        {"id":"only-a","capabilities":{"supports":{}}}]})"));
    fake.on_key("tok-b", Reply::json(200, R"({"data":[
        {"id":"shared","supported_endpoints":["/responses"]},
        {"id":"only-b","policy":{"state":"disabled"}}]})"));
    // A signed-in provider uses its accounts' tokens and not the keys passed in. The two recorded
    // requests carry tok-a and tok-b, in account order.
    auto list = list_models(p, {"ignored-key"}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->ids, (Ids{"only-a", "only-b", "shared"}));
    EXPECT_EQ(list->info, (std::map<std::string, ModelInfo>{
                              {"only-a", facts({}, false, true, std::nullopt)},
                              {"only-b", facts({}, true, false, std::nullopt)},
                              {"shared", facts({"/responses"}, false, false, std::nullopt)}}));
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-a");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-b");
    // The account's own headers follow the common ones.
    EXPECT_EQ(seen[0].header("openai-intent"), "conversation-panel");
}

TEST_F(ModelsTest, AccountWithoutAReplyLeavesTheOthersList) {
    // The second account points at an address that refuses connections. One readable list is
    // enough for success, and the other account's failure is not reported.
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai,
                                        {account("tok-a"), account("tok-b", refused_base())});
    fake.on_key("tok-a", Reply::json(200, R"({"data":[{"id":"m"}]})"));
    auto list = list_models(p, {}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->ids, Ids{"m"});
}

TEST_F(ModelsTest, EveryAccountFailingGivesTheLastFailure) {
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai,
                                        {account("tok-a"), account("tok-b", refused_base())});
    fake.on_key("tok-a", Reply::error(403, "Not for you."));
    auto list = list_models(p, {}, limits);
    ASSERT_FALSE(list.ok());
    // The last account decides the message, even though the first had a real answer. For a
    // signed-in provider the sentence has the service's name instead of the address.
    EXPECT_EQ(list.error(), "Couldn't reach Copilot: " + kRefused);

    // The same two failures in reverse order. Now the 403 comes last and is reported, so it is
    // position that counts and not the kind of failure.
    korv::Provider q = account_provider(OAuth::copilot, Kind::open_ai,
                                        {account("tok-c", refused_base()), account("tok-a")});
    list = list_models(q, {}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Copilot said 403: Not for you.");
}

TEST_F(ModelsTest, ExpiredAccountIsPassedOver) {
    korv::oauth::Tokens old = account("tok-old");
    old.expires_at = 1'800'000'000;  // needs a renewal, which this version cannot do
    // The expired account comes first and is skipped without a request, as keys_seen shows below.
    // tok-b is then asked, and its unreadable reply is the last failure.
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai, {old, account("tok-b")});
    fake.on_key("tok-b", Reply::text(200, "not a list"));
    auto list = list_models(p, {}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Copilot sent a model list Korvane can't read.");
    EXPECT_EQ(fake.keys_seen(), Ids{"tok-b"});

    // With the expired account last, its sign-in notice is the final failure, although no request
    // was made for it.
    korv::Provider q = account_provider(OAuth::copilot, Kind::open_ai, {account("tok-b"), old});
    list = list_models(q, {}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), std::string(korv::oauth::sign_in_notice));
}

// A body that breaks off is treated more strictly than a refused connection. The good list from
// tok-a is thrown away, tok-c is never asked, and the whole call fails.
TEST_F(ModelsTest, AccountBodyFailureEndsTheWholeListing) {
    limits.list = 300ms;
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai,
                                        {account("tok-a"), account("tok-b"), account("tok-c")});
    fake.on_key("tok-a", Reply::json(200, R"({"data":[{"id":"m"}]})"));
    fake.on_key("tok-b", Reply::stream({R"({"data":[)"}, "application/json").stall_after(1));
    auto list = list_models(p, {}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "The reply broke off: " + kTimedOut + ".");
    EXPECT_EQ(fake.keys_seen(), (Ids{"tok-a", "tok-b"}));
    fake.release();
}

TEST_F(ModelsTest, ChatGptAccountListsWithTheClientVersion) {
    korv::Provider p = account_provider(OAuth::chat_gpt, Kind::responses, {account("tok-a")});
    fake.on_key("tok-a", Reply::json(200, R"({"models":[{"slug":"gpt-5"}]})"));
    auto list = list_models(p, {}, limits);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->ids, Ids{"gpt-5"});
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Compares the target, query included, because the client version is sent as a query
    // parameter.
    EXPECT_EQ(seen[0].target, "/v1/models?client_version=0.177.0");
    EXPECT_EQ(seen[0].header("chatgpt-account-id"), "acct-tok-a");
}

// Without accounts the key passed in is no fallback: the call fails before anything is sent.
TEST_F(ModelsTest, SignedInProviderWithoutAccounts) {
    korv::Provider p = account_provider(OAuth::copilot, Kind::open_ai, {});
    auto list = list_models(p, {"k1"}, limits);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Copilot: not signed in.");
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
