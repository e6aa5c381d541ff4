#pragma once
// The two walks every call to a provider makes, whoever makes it (the
// gateway's dispatch, the model list, the model test): over the provider's
// API keys, and over its signed-in accounts. The walk decides the order, the
// key or tokens of each attempt and when to stop; its caller sends the
// request and judges the reply.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/base/result.hpp"
#include "korv/config/config.hpp"
#include "korv/outgoing/http_headers.hpp"
#include "korv/outgoing/oauth.hpp"

namespace korv::upstream {

// What the caller made of one attempt.
enum class Next {
    stop,    // the walk is over: served, or refused for good
    rotate,  // on to the next key or account
    renew,   // the same account once more, its tokens renewed by force
};

// One attempt with a key: the slot, its key (none past the saved keys, as
// for a provider without authentication) and whether another slot follows.
struct KeyTry {
    std::size_t index = 0;
    std::optional<std::string_view> key;
    bool more = false;
};

// One attempt with an account: its index among `count`, whether another
// account follows, whether its tokens were renewed by force for this attempt,
// and the tokens or why there are none.
struct AccountTry {
    std::size_t index = 0;
    std::size_t count = 0;
    bool more = false;
    bool renewed = false;
    Result<oauth::Tokens>& tokens;
};

// Tries `slots` key slots from `start`, wrapping round; slot i carries
// keys[i] when there is one. `attempt(const KeyTry&)` gives an awaitable Next.
template <class Attempt>
boost::asio::awaitable<void> walk_keys(const std::vector<std::string>& keys, std::size_t slots,
                                       std::size_t start, Attempt attempt) {
    for (std::size_t a = 0; a < slots; ++a) {
        KeyTry t;
        t.index = (start + a) % slots;
        if (t.index < keys.size()) t.key = keys[t.index];
        t.more = a + 1 < slots;
        const Next next = co_await attempt(t);
        if (next == Next::stop) co_return;
    }
}

// Tries up to `limit` of `count` accounts from `start`, wrapping round. The
// tokens of each come from `access(index, forced)` (an awaitable
// Result<oauth::Tokens>); `attempt(const AccountTry&)` gives an awaitable
// Next, and one renewal is granted per account.
template <class Access, class Attempt>
boost::asio::awaitable<void> walk_accounts(std::size_t count, std::size_t start, std::size_t limit,
                                           Access access, Attempt attempt) {
    const std::size_t n = std::min(count, limit);
    for (std::size_t a = 0; a < n; ++a) {
        const std::size_t i = (start + a) % count;
        bool forced = false;
        for (;;) {
            Result<oauth::Tokens> tokens = co_await access(i, forced);
            AccountTry t{i, count, a + 1 < n, forced, tokens};
            const Next next = co_await attempt(t);
            if (next == Next::stop) co_return;
            if (next == Next::renew && !forced) {
                forced = true;
                continue;
            }
            break;
        }
    }
}

// The headers of a request made for a signed-in account in the wire format
// `wire`: the common ones without a key, then the account's own, which
// replace common ones in place; values that cannot be sent are left out.
HttpHeaders account_headers(const Provider& provider, Kind wire, const oauth::Tokens& tokens,
                            const HttpHeaders& client_headers);

}  // namespace korv::upstream
