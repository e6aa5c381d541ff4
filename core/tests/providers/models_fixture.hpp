#pragma once
// Providers pointed at the scripted fake, accounts in an in-memory secret
// store, and short limits, for the model-list and model-test calls.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv/providers/upstream_models.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/memory_secret_store.hpp"

namespace models_test {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// A refusal's body as the fake sends it, and the message read from it.
inline constexpr const char* kRefusal = "Invalid key.";

// Texts of the outgoing client's failures.
inline const std::string kRefused = "the connection was refused or the address is wrong";
inline const std::string kTimedOut = "it timed out";

class ModelsTest : public testing::Test {
protected:
    ModelsTest() {
        limits.list = 1500ms;
        limits.test = 1500ms;
        limits.responses_test = 1500ms;
        limits.gateway = 1500ms;
        korv::oauth::set_clock([] { return std::uint64_t{1'800'000'000}; });
    }
    ~ModelsTest() override { korv::oauth::set_clock({}); }

    // An API-key provider of that wire format at the fake.
    korv::Provider provider(korv::Kind kind, korv::Auth auth = korv::Auth::bearer) const {
        korv::Provider p;
        p.id = "acme";
        p.name = "Acme";
        p.kind = kind;
        p.auth = auth;
        p.base_url = kind == korv::Kind::anthropic ? fake.base_url() : fake.base_url() + "/v1";
        return p;
    }

    // A signed-in provider whose accounts are stored in the memory store.
    korv::Provider account_provider(korv::OAuth type, korv::Kind kind,
                                    const std::vector<korv::oauth::Tokens>& accounts) {
        korv::Provider p = provider(kind);
        p.id = "signed-in";
        p.name = "Copilot";
        p.oauth = type;
        p.auth = korv::Auth::none;
        EXPECT_TRUE(korv::oauth::save_all(p.id, accounts).ok());
        return p;
    }

    // An account valid for an hour after the test clock's now, whose
    // requests go to api_base (empty: the provider's own address).
    static korv::oauth::Tokens account(std::string access_token, std::string api_base = {}) {
        korv::oauth::Tokens t;
        t.access_token = std::move(access_token);
        t.refresh_token = "refresh";
        t.account_id = "acct-" + t.access_token;
        t.expires_at = 1'800'003'600;
        if (!api_base.empty()) t.api_base = std::move(api_base);
        return t;
    }

    static std::string refused_base() {
        return "http://127.0.0.1:" + std::to_string(korv_test::refused_port());
    }

    korv_test::MemorySecretStoreScope secrets;
    korv_test::FakeProvider fake;
    korv::upstream::Timeouts limits;
};

}  // namespace models_test
