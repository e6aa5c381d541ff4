#pragma once
// Signed-in accounts (ChatGPT, GitHub Copilot): their tokens kept in the
// secret store under "oauth:" + provider id, whether a token may still be
// used, and the headers and addresses of a request made for an account.
// Signing in and renewing tokens are not part of this version.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/async_mutex.hpp"
#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/base/result.hpp"

namespace korv::oauth {

// The stored credentials of one account; the field order is its JSON key order.
struct Tokens {
    std::string access_token;
    std::string refresh_token;
    std::string id_token;
    std::string account_id;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::uint64_t expires_at = 0;  // Unix seconds
    std::optional<std::string> api_base;

    // The e-mail when present (even empty), else the account id.
    std::string label() const;

    bool operator==(const Tokens&) const = default;
};

// A started ChatGPT sign-in (none is ever started in this version).
struct Login {
    // The sign-in notice.
    static Result<Login> begin();
};

// A started GitHub Copilot sign-in (none is ever started in this version).
struct CopilotLogin {
    // The sign-in notice.
    static Result<CopilotLogin> begin();
};

// The answer of every sign-in start and every token renewal.
inline constexpr std::string_view sign_in_notice =
    "Sign-in with an account isn't part of this version of Korvane. Use an API key provider.";

// Serialises every account access of the process, whatever the provider.
extern AsyncMutex REFRESH_LOCK;

// The provider's accounts in stored order; empty when there is no readable item.
std::vector<Tokens> load_all(std::string_view provider_id);

// Stores the accounts (an empty list deletes the item).
Status save_all(std::string_view provider_id, const std::vector<Tokens>& accounts);

// Deletes the provider's accounts; any outcome is ignored.
void remove(std::string_view provider_id);

// Whole Unix seconds now, 0 before 1970 (the clock set by set_clock when set).
std::uint64_t now();

// Replaces the clock behind now() (tests); an empty function restores the system's.
void set_clock(std::function<std::uint64_t()> clock);

// Under REFRESH_LOCK: a copy of the account at index while its token has
// more than 120 seconds left and force is off; otherwise its renewal's answer.
// The client is for renewals, which make no request in this version.
boost::asio::awaitable<Result<Tokens>> access(std::shared_ptr<HttpClient> client,
                                               std::string provider_id, std::size_t index,
                                               OAuth type, bool force);

// Renewals of a ChatGPT and of a Copilot account: the sign-in notice.
Result<Tokens> refresh(const std::shared_ptr<HttpClient>& client, const Tokens& tokens);
Result<Tokens> copilot_token(const std::shared_ptr<HttpClient>& client, const Tokens& tokens);

// The seven headers of a request made for the account, in sending order.
std::vector<Header> request_headers(OAuth type, const Tokens& tokens);
std::vector<Header> chatgpt_headers(const Tokens& tokens);

// Where a conversation request and the model list of the account go: a
// Copilot account's own api_base when it has one, else the provider's.
std::string chat_url(const Provider& provider, const Tokens& tokens);
std::string chat_url(const Provider& provider, Kind wire, const Tokens& tokens);
std::string models_url(const Provider& provider, const Tokens& tokens);

}  // namespace korv::oauth
