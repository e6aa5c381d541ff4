// A passthrough request (Anthropic client, Anthropic-format provider) is sent
// from its compact text with the top level edited, without a tree: the bytes
// must be those of the tree path, json::compact(request_for_anthropic(tree)),
// for every text, and the reply's usage must count as the tree reads it.

#include <gtest/gtest.h>

#include "korv/base/json.hpp"
#include "korv/base/json_rewrite.hpp"
#include "korv/convert/translate.hpp"
#include "korv/gateway/dispatch.hpp"
#include "korv_test/gateway_harness.hpp"
#include "korv_test/json_cases.hpp"
#include "korv_test/synthetic_request.hpp"

namespace json = korv::json;
using json::Rewrite;
using namespace korv_test;

namespace {

// The targets each handled text is tried with, as model, cap and thinking flag. They cover no cap,
// an ordinary one, a tiny one and 4294967295, the largest unsigned 32-bit value. One model name
// holds quotes, a backslash, UTF-8 and a control byte, because the edited text must escape a new
// name exactly as the tree's writer does.
const korv::UpstreamTarget kTargets[] = {
    {"up-anth", std::nullopt, true},
    {"up-anth", 100, true},
    {"up-anth", 5, true},
    {"up-anth", 4294967295u, true},
    {"model \"quoted\" \\ caf\xc3\xa9 \x01", 32000, true},
    {"", std::nullopt, true},
    {"up-anth", 100, false},
    {"up-anth", std::nullopt, false},
};

// The expected bytes everywhere in these tests: convert the tree for the target, then write it
// compactly.
std::string tree_body(const json::value& tree, const korv::UpstreamTarget& target) {
    return json::compact(korv::translate::request_for_anthropic(tree, target));
}

// Every handled text gives the tree path's bytes for every target.
int expect_same_bodies(const std::string& text) {
    json::Compacted c;
    // A text the rewriter doesn't finish is left uncompared and counts 0, so callers must check
    // the sum to know that anything was tested.
    if (json::rewrite_compact(text, c) != Rewrite::done) return 0;
    auto tree = json::parse(text);
    EXPECT_TRUE(tree.ok());
    // An ASSERT can't be used in a function that returns a value, so this return keeps the tree
    // from being dereferenced after a failed parse.
    if (!tree.ok()) return 0;
    for (const auto& target : kTargets) {
        // One compacted text serves all targets, so building a body for one of them must not alter
        // it for the next. A printed cap of 0 means the target has none.
        EXPECT_EQ(korv::server::anthropic_body(c, target), tree_body(*tree, target))
            << "model " << target.model << ", cap " << target.max_output.value_or(0) << ", thinking "
            << target.thinking << ", text: " << text.substr(0, 300);
    }
    // Counts the text as handled even if a comparison above failed; the mismatch is already
    // recorded by its EXPECT.
    return 1;
}

TEST(PassthroughBody, TrickyTextsGiveTheTreePathsBytes) {
    int handled = 0;
    for (const std::string& text : tricky_json_texts()) handled += expect_same_bodies(text);
    // Without this floor the test would pass with nothing compared if the rewriter turned every
    // text down.
    EXPECT_GT(handled, 50);
}

TEST(PassthroughBody, MutatedRequestsGiveTheTreePathsBytes) {
    int handled = 0;
    for (const std::string& text : mutated_requests(600, 7)) handled += expect_same_bodies(text);
    EXPECT_GT(handled, 50);
}

TEST(PassthroughBody, LargeRequestGivesTheTreePathsBytes) {
    // Being turned down isn't tolerated here: the result must be exactly 1, so a long ordinary
    // request has to go through the rewriter.
    EXPECT_EQ(expect_same_bodies(synthetic_request("claude-opus-4-1", 400 * 1024)), 1);
}

TEST(PassthroughBody, TopLevelEdits) {
    struct Row {
        const char* in;
        korv::UpstreamTarget target;
        const char* out;
    };
    // Expected bytes are spelled out, so a mistake common to both paths would still show. With cap
    // 100, 500 becomes 100 and 50 stays; 500.0 isn't written as an integer and keeps its text. A
    // missing "max_tokens" isn't added, while a missing "model" is appended last. Texts whose top
    // level isn't an object pass unchanged.
    const Row rows[] = {
        {"{ \"max_tokens\" : 500 , \"model\" : \"a\" }", {"up", 100, true}, "{\"max_tokens\":100,\"model\":\"up\"}"},
        {"{\"max_tokens\":50,\"model\":\"a\"}", {"up", 100, true}, "{\"max_tokens\":50,\"model\":\"up\"}"},
        {"{\"max_tokens\":500.0}", {"up", 100, true}, "{\"max_tokens\":500.0,\"model\":\"up\"}"},
        {"{}", {"up", 100, true}, "{\"model\":\"up\"}"},
        {"[1]", {"up", 100, true}, "[1]"},
        {"\"x\"", {"up", 100, true}, "\"x\""},
    };
    for (const Row& row : rows) {
        json::Compacted c;
        ASSERT_EQ(json::rewrite_compact(row.in, c), Rewrite::done) << row.in;
        EXPECT_EQ(korv::server::anthropic_body(c, row.target), row.out) << row.in;
        // Runs the same text against the whole target table too. The count can be ignored, since
        // the ASSERT above has shown that the text is handled.
        expect_same_bodies(row.in);
    }
}

// ---- through the gateway ---------------------------------------------------

std::string request(std::string_view rest) {
    // The argument must bring the other members and the closing brace: "\"messages\":[]}" gives
    // {"model":"claude-kv-anth","messages":[]}.
    return std::string("{\"model\":\"claude-kv-anth\",") + std::string(rest);
}

// Posts each body and expects the provider to receive the tree path's bytes.
void expect_upstream_bodies(GatewayHarness& g, const std::vector<std::string>& bodies,
                            const korv::UpstreamTarget& target) {
    g.fake.on_any(FakeProvider::speaking("ok"));
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string& body = bodies[i];
        auto r = g.post("/v1/messages", body);
        EXPECT_EQ(r.status, 200) << body.substr(0, 200);
        auto reqs = g.fake.requests();
        // The fake keeps every request it has received, so after body i there must be i + 1 of
        // them. That also makes back() the request of this body and shows that it was sent once.
        ASSERT_EQ(reqs.size(), i + 1) << body.substr(0, 200);
        auto tree = json::parse(body);
        ASSERT_TRUE(tree.ok());
        EXPECT_EQ(reqs.back().path, "/v1/messages");
        // The target passed in has to describe the route the harness was configured with, or the
        // expected bytes belong to another route.
        EXPECT_EQ(reqs.back().body, tree_body(*tree, target)) << body.substr(0, 200);
    }
}

// Bodies that differ in how they are read: "model" first, last or repeated, spaces and escapes, a
// negative "max_tokens", thinking content, streaming and sheer length. The repeated one must be
// routed by its second "model", as "nobody" isn't the name expected to reach this provider.
std::vector<std::string> gateway_bodies() {
    return {
        request("\"max_tokens\":256,\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}"),
        " {\n \"messages\" : [ { \"role\" : \"user\" , \"content\" : \"\\u00e9\\/\\ud83d\\ude00\\u0007\" } ] ,"
        " \"max_tokens\" : 4096 , \"temperature\" : 1E0 , \"model\" : \"claude-kv-anth\" } \n",
        // Given twice: the tree keeps the later value where the first stood.
        "{\"model\":\"nobody\",\"max_tokens\":9,\"model\":\"claude-kv-anth\",\"messages\":[]}",
        request("\"max_tokens\":256,\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}"),
        request("\"max_tokens\":-1,\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":1024},\"messages\":"
                "[{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"t\",\"signature\":\"s\"},"
                "{\"type\":\"text\",\"text\":\"x\"}]}]}"),
        synthetic_request("claude-kv-anth", 60000),
    };
}

TEST(PassthroughGateway, ProviderReceivesTheTreePathsBytes) {
    GatewayHarness g;
    expect_upstream_bodies(g, gateway_bodies(), {"up-anth", std::nullopt, true});
}

TEST(PassthroughGateway, CappedRouteLowersMaxTokensAsBefore) {
    // The cap set here and the 1000 in the expected target must stay equal. Of the shared bodies,
    // 256 is under it and 4096 over it.
    GatewayHarness g([](korv::Config& c) { c.routes[0].max_output = 1000; });
    std::vector<std::string> bodies = gateway_bodies();
    // This is the largest unsigned 64-bit value; read as signed it would turn into -1 and look
    // smaller than the cap.
    bodies.push_back(request("\"max_tokens\":18446744073709551615,\"messages\":[]}"));
    bodies.push_back(request("\"max_tokens\":1000.5,\"messages\":[]}"));
    expect_upstream_bodies(g, bodies, {"up-anth", 1000, true});
}

TEST(PassthroughGateway, RouteWithoutThinkingDropsItAsBefore) {
    // The shared body with a "thinking" object and a thinking block in its history is the one that
    // makes this setting matter.
    GatewayHarness g([](korv::Config& c) { c.routes[0].thinking = false; });
    expect_upstream_bodies(g, gateway_bodies(), {"up-anth", std::nullopt, false});
}

// Whichever way a request is read (its "model" first or not, passthrough or
// not), a converted one reaches its provider as before.
TEST(PassthroughGateway, ConvertedRequestsAreSentAsBefore) {
    GatewayHarness g;
    g.fake.on_any(FakeProvider::speaking("ok"));
    const std::string bodies[] = {
        "{\"model\":\"claude-kv-chat\",\"max_tokens\":5,\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}",
        "{\"max_tokens\":5,\"model\":\"claude-kv-chat\",\"messages\":[{\"role\":\"user\",\"content\":\"\\u00e9\"}]}",
        " { \"model\" : \"claude-kv-chat\" , \"max_tokens\" : 1E1 , \"messages\" : [ ] } ",
    };
    std::size_t sent = 0;
    for (const std::string& body : bodies) {
        auto r = g.post("/v1/messages", body);
        EXPECT_EQ(r.status, 200) << body;
        auto reqs = g.fake.requests();
        ASSERT_EQ(reqs.size(), ++sent);
        // The path shows that the request took the converting route, not the passthrough one.
        EXPECT_EQ(reqs.back().path, "/v1/chat/completions");
        auto tree = json::parse(body);
        ASSERT_TRUE(tree.ok());
        EXPECT_EQ(reqs.back().body,
                  json::compact(korv::translate::request_to_openai(*tree, {"up-chat", std::nullopt, true})))
            << body;
    }
}

TEST(PassthroughGateway, InvalidBodiesAreRefusedAsBefore) {
    GatewayHarness g;
    // The faults are an unclosed object, a number beyond a double's range, a lone UTF-8 lead byte,
    // 300 nested arrays, a missing value after a repeated key, and a mismatched bracket. Some
    // follow a readable "model", so finding the route early must not let a body through before its
    // end has been checked.
    for (std::string body : {std::string("{\"model\":\"claude-kv-anth\""), std::string("{\"a\":1e400}"),
                             std::string("{\"a\":\"\xc3\"}"), std::string(300, '[') + std::string(300, ']'),
                             std::string("{\"a\":1,\"a\":}"),
                             std::string("{\"model\":\"claude-kv-chat\",\"a\":\"\xc3\"}"),
                             std::string("{\"model\":\"claude-kv-anth\",\"a\":[}")}) {
        auto r = g.post("/v1/messages", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(r.body.find("Korvane: the request body isn't JSON."), std::string::npos) << r.body;
    }
    EXPECT_EQ(g.fake.request_count(), 0u);
}

TEST(PassthroughGateway, ReplyUsageCountsAsTheTreeReadsIt) {
    struct Row {
        const char* reply;
        std::uint64_t input, output;
    };
    // Only non-negative integers count: 12.0 and -3 both give 0. The "usage" must be an object
    // directly in a top-level object, so the one inside "x" is ignored. Of repeated keys the later
    // wins, giving 7 and 9, then 5. The last row needs all 64 bits.
    const Row rows[] = {
        {"{ \"usage\" : { \"input_tokens\" : 12 , \"output_tokens\" : 3 } }", 12, 3},
        {"{\"usage\":{\"input_tokens\":12.0,\"output_tokens\":-3}}", 0, 0},
        {"{\"usage\":[1,2]}", 0, 0},
        {"[{\"usage\":{\"input_tokens\":1}}]", 0, 0},
        {"{\"usage\":{\"input_tokens\":1},\"usage\":{\"input_tokens\":7,\"output_tokens\":9}}", 7, 9},
        {"{\"usage\":{\"input_tokens\":1,\"input_tokens\":5}}", 5, 0},
        {"{\"x\":{\"usage\":{\"input_tokens\":1}},\"usage\":{\"output_tokens\":18446744073709551615}}", 0,
         18446744073709551615ULL},
    };
    for (const Row& row : rows) {
        // A new gateway for each row, because the check below expects exactly one entry in its
        // log.
        GatewayHarness g;
        g.fake.on_any(Reply::json(200, row.reply));
        auto r = g.post("/v1/messages", request("\"max_tokens\":5,\"messages\":[]}"));
        EXPECT_EQ(r.status, 200) << row.reply;
        // The client gets the provider's text untouched, spaces and repeated keys included,
        // although the gateway reads it for usage.
        EXPECT_EQ(r.body, row.reply);
        g.expect_one_entry_counting(row.input, row.output);
    }
}

TEST(PassthroughGateway, ReplyThatIsNotJsonIsA502AsBefore) {
    for (const char* reply : {"{\"usage\":{\"input_tokens\":1e400}}", "{\"usage\":", "{\"a\":1,\"a\":2,}"}) {
        GatewayHarness g;
        g.fake.on_any(Reply::json(200, reply));
        auto r = g.post("/v1/messages", request("\"max_tokens\":5,\"messages\":[]}"));
        // The provider answered 200, so the 502 comes from the gateway finding that the body
        // doesn't parse.
        EXPECT_EQ(r.status, 502) << reply;
        g.expect_one_entry(502, "Anthro sent a reply Korvane can't read.");
    }
}

}  // namespace
