#pragma once
// What the model-list and model-test calls share: running one call on a
// runtime of the calling thread, and one whole exchange with a provider.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv/base/result.hpp"

namespace korv::upstream::detail {

// How one exchange ended.
struct Exchange {
    enum class End { no_reply, body_failed, replied };
    End end = End::replied;
    unsigned status = 0;
    std::string body;
    HttpError error;  // for no_reply and body_failed

    bool success() const { return status >= 200 && status <= 299; }
};

// Sends the request and reads the whole reply.
boost::asio::awaitable<Exchange> exchange(HttpClient& client, HttpRequest request,
                                          boost::asio::any_io_executor ex);

// The client's failure as a short reason to put after "Couldn't reach ...: ".
std::string reason(const HttpError& error);

// The client's failure as a sentence of its own (a reply that broke off).
std::string broke_off(const HttpError& error);

// "{provider} said {status}: {message}".
std::string refusal(std::string_view provider_name, unsigned status, std::string_view body);

// True for the statuses after which the next key or account is tried.
bool rotates(unsigned status);

// True for an address on this machine's loopback interface.
bool is_loopback(std::string_view url);

// The address as it may be shown: a user name and password written into
// it ("https://user:secret@host/...") are left out.
std::string shown_url(std::string_view url);

// Runs call(executor) to its end on a new single-threaded runtime of the
// calling thread, then drops the runtime. Nothing of it outlives the call.
template <class T, class Call>
Result<T> run_blocking(Call call) {
    std::optional<Result<T>> out;
    try {
        boost::asio::io_context ioc(1);
        boost::asio::co_spawn(
            ioc,
            [&out, &call, ex = ioc.get_executor()]() -> boost::asio::awaitable<void> {
                out.emplace(co_await call(ex));
            },
            [](std::exception_ptr) {});
        ioc.run();
    } catch (const std::exception& e) {
        return fail(std::string("Korvane couldn't make the request: ") + e.what());
    }
    if (!out) return fail("Korvane couldn't make the request.");
    return std::move(*out);
}

}  // namespace korv::upstream::detail
