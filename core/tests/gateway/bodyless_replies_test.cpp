// A provider's reply that may carry no body (204, 304) answered to a
// request for a message: the client gets the 502 of a reply Korvane can't
// read, over HTTP/1.1 and HTTP/2, whole or streamed, passed through or
// converted, never a status that can't carry its error body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"

namespace json = korv::json;
using namespace korv_test;

namespace {

std::string provider_of(std::string_view model) {
    return model == "claude-kv-anth" ? "Anthro" : model == "claude-kv-chat" ? "Chatty" : "Respo";
}

// ---- replies that may carry no body ----------------------------------------

TEST(BodylessReplies, AreTheAnswerOfAReplyKorvaneCantRead) {
    for (unsigned status : {204u, 304u}) {
        for (std::string model : {"claude-kv-anth", "claude-kv-chat"}) {
            for (std::string path : {"/v1/messages", "/v1/responses"}) {
                for (bool stream : {false, true}) {
                    for (bool h2 : {false, true}) {
                        SCOPED_TRACE(std::to_string(status) + " " + model + " " + path + (stream ? " stream" : " whole") +
                                     (h2 ? " HTTP/2" : " HTTP/1.1"));
                        GatewayHarness h;
                        h.fake.on_any(Reply::text(status, "", "text/plain"));
                        const std::string body =
                            path == "/v1/messages" ? message_request(model, stream) : codex_request(model, stream);
                        HttpReply r;
                        try {
                            r = h2 ? h.post_h2(path, body) : h.post(path, body);
                        } catch (const std::exception& e) {
                            ADD_FAILURE() << "no HTTP answer: " << e.what();
                            continue;
                        }
                        const std::string text = provider_of(model) + " sent a reply Korvane can't read.";
                        EXPECT_EQ(r.status, 502);
                        EXPECT_EQ(r.header("content-type"), "application/json");
                        EXPECT_EQ(error_message(r.body), text);
                        h.expect_one_entry(502, text);
                        // Not a refusal of the key: the next key is not tried.
                        EXPECT_EQ(h.fake.request_count(), 1u);
                    }
                }
            }
        }
    }
}

}  // namespace
