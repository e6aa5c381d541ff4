// The credential a request went out with, as the provider's text may hold
// it: successful answers reach the client byte for byte whatever they say;
// refusals and failures show a long key masked, to the client and in the
// activity log, and leave short placeholder keys (ordinary words) alone.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using namespace korv_test;

namespace {

// What every request here asks.
constexpr std::string_view kQuestion = "How do I start?";

// The bytes of `frames` in two pieces, cut in the middle of `inside`.
std::vector<std::string> cut_inside(const std::vector<std::string>& frames, std::string_view inside) {
    std::string all = joined(frames);
    std::size_t at = all.find(inside);
    if (at == std::string::npos) return {all};
    at += (inside.size() + 1) / 2;
    return {all.substr(0, at), all.substr(at)};
}

std::string str_at(const json::value& v, std::string_view pointer) {
    return std::string(json::str(json::pointer(v, pointer)).value_or("<none>"));
}

std::string str_at(std::string_view body, std::string_view pointer) {
    auto v = json::parse(body);
    return v.ok() ? str_at(*v, pointer) : "<not JSON>";
}

// The text deltas of an Anthropic event stream, joined.
std::string streamed_text(const HttpReply& r) {
    std::string text;
    for (const auto& e : parse_sse(r.body)) {
        auto v = json::parse(e.data);
        if (v.ok() && str_at(*v, "/delta/type") == "text_delta") text += str_at(*v, "/delta/text");
    }
    return text;
}

// The message of the stream's "error" event.
std::string error_event_message(const HttpReply& r, std::string_view event = "error",
                                std::string_view pointer = "/error/message") {
    for (const auto& e : parse_sse(r.body))
        if (e.name == event) return str_at(e.data, pointer);
    return "<no " + std::string(event) + " event>";
}

struct Key {
    const char* name;
    std::string key;
    std::string shown;  // how a refusal or failure shows it
};

// Placeholder keys of local servers are words; real keys are long.
const Key kKeys[] = {
    {"one letter", "x", "x"},
    {"ollama", "ollama", "ollama"},
    {"lm-studio", "lm-studio", "lm-studio"},
    {"EMPTY", "EMPTY", "EMPTY"},
    {"15 characters", "0123456789abcde", "0123456789abcde"},
    {"16 characters", "0123456789abcdef", "01234\u2026cdef"},
    {"a provider's key", "sk-ant-api03-abcdefghijklmnop-WXYZ", "sk-an\u2026WXYZ"},
};

void PrintTo(const Key& k, std::ostream* os) { *os << k.name; }

class ProviderTexts : public ::testing::TestWithParam<Key> {
protected:
    // One attempt per request: the only key of every provider is the row's.
    void SetUp() override {
        for (const char* p : {"anth", "chat", "resp"}) h.shared->set_keys(p, {key()});
    }
    const std::string& key() const { return GetParam().key; }
    const std::string& shown() const { return GetParam().shown; }
    // "First install <key>, then pull a model."
    std::string answer() const { return "First install " + key() + ", then pull a model."; }

    // The request's one entry, its error text ("-" for none).
    std::string logged() {
        auto log = h.entries();
        std::string text = log.size() == 1 ? log[0].error.value_or("-") : "<" + std::to_string(log.size()) + " entries>";
        h.shared->clear_log();
        return text;
    }

    GatewayHarness h;
};

TEST_P(ProviderTexts, SuccessfulAnswersPassByteForByte) {
    {
        SCOPED_TRACE("whole Anthropic reply");
        const std::string body = json::compact(wire::anthropic_message("up-anth", answer()));
        h.fake.on_any(Reply::json(200, body), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", false, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(logged(), "-");
    }
    {
        SCOPED_TRACE("Anthropic stream, cut inside the key");
        const auto frames = wire::anthropic_events("up-anth", answer());
        h.fake.on_any(Reply::stream(cut_inside(frames, key()), "text/event-stream"), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, joined(frames));
        EXPECT_EQ(logged(), "-");
    }
    {
        SCOPED_TRACE("Anthropic stream of long lines, in small reads");
        const auto frames = wire::anthropic_events("up-anth", answer() + std::string(1 << 20, 'y') + key());
        const std::string all = joined(frames);
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < all.size(); at += 16 * 1024) reads.push_back(all.substr(at, 16 * 1024));
        h.fake.on_any(Reply::stream(reads, "text/event-stream"), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == all) << "the stream changed on its way";
        EXPECT_EQ(logged(), "-");
    }
    {
        SCOPED_TRACE("whole Chat Completions reply");
        h.fake.on_any(Reply::json(200, wire::chat_completion("up-chat", answer())), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-chat", false, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(str_at(r.body, "/content/0/text"), answer());
        EXPECT_EQ(logged(), "-");
    }
    {
        SCOPED_TRACE("Chat Completions stream");
        h.fake.on_any(Reply::sse(wire::chat_chunks("up-chat", answer())), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-chat", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(streamed_text(r), answer());
        EXPECT_EQ(logged(), "-");
    }
}

TEST_P(ProviderTexts, RefusalsAndFailuresShowOnlyLongKeysMasked) {
    const std::string quoted = "invalid x-api-key " + key();
    const std::string masked = "invalid x-api-key " + shown();
    {
        SCOPED_TRACE("a refusal");
        h.fake.on_any(Reply::error(401, quoted), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", false, kQuestion));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(str_at(r.body, "/error/message"), "Anthro (up-anth): " + masked);
        EXPECT_EQ(logged(), "Anthro (up-anth): " + masked);
    }
    {
        SCOPED_TRACE("an error event of an Anthropic stream, cut inside the key");
        auto frames = wire::anthropic_events("up-anth", "Hi");
        frames.resize(2);
        frames.push_back(wire::frame(
            "error", json::object{{"type", "error"},
                                  {"error", json::object{{"type", "authentication_error"}, {"message", quoted}}}}));
        h.fake.on_any(Reply::stream(cut_inside(frames, key()), "text/event-stream"), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-anth", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(error_event_message(r), masked);
        EXPECT_EQ(logged(), masked);
    }
    {
        SCOPED_TRACE("an error object in a Chat Completions stream");
        auto frames = wire::chat_chunks("up-chat", "Hi");
        frames.resize(1);
        frames.push_back(wire::frame("", json::object{{"error", json::object{{"message", quoted}}}}));
        h.fake.on_any(Reply::sse(frames), 1);
        auto r = h.post("/v1/messages", message_request("claude-kv-chat", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(error_event_message(r), masked);
        EXPECT_EQ(logged(), masked);
    }
    {
        SCOPED_TRACE("a failed Responses stream, to Codex");
        auto frames = wire::responses_events("up-resp", "Hi");
        frames.resize(1);
        frames.push_back(wire::frame(
            "response.failed",
            json::object{{"type", "response.failed"},
                         {"response", json::object{{"error", json::object{{"message", quoted}}}}}}));
        h.fake.on_any(Reply::sse(frames), 1);
        auto r = h.post("/v1/responses", codex_request("claude-kv-resp", true, kQuestion));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(error_event_message(r, "response.failed", "/response/error/message"), "Respo: " + masked);
        EXPECT_EQ(logged(), "Respo: " + masked);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ProviderTexts, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<Key>& info) {
                             std::string name;
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace
