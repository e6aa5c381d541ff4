#pragma once
// The client's own HTTP/1.1 exchanges, for cleartext requests that no proxy
// applies to. They fill the same transfer state a libcurl transfer does, so
// the reader of a reply cannot tell the two apart, and they put the same
// bytes on the wire. What is cheaper: a kept connection is written to and
// read from directly by the context's reactor, with no per-transfer setup,
// no readiness polls and no re-arming of the descriptor.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "korv/outgoing/http_client.hpp"

namespace korv::detail {

struct Transfer;
struct PlainExchange;
class PlainPool;

// Where a request goes over one of our own connections.
struct PlainTarget {
    std::string host;        // a name or a dotted IPv4 address
    std::string port;        // digits
    std::string host_field;  // the Host header's value
    std::string target;      // the request target: path and query
};

// The target of r when our own connection can carry it exactly as libcurl
// would: an http:// address of a plain form, and no proxy from the
// environment (or r bypasses it). nullopt sends r through libcurl.
std::optional<PlainTarget> plain_target(const HttpRequest& r);

// The idle connections and open exchanges of one engine (one client in one
// execution context).
std::shared_ptr<PlainPool> make_plain_pool(const boost::asio::any_io_executor& ex, const HttpClientSettings& s);

// Starts t over a kept or new connection and sets t->plain. Over a kept
// connection the request is on the wire before this returns.
void plain_start(const std::shared_ptr<PlainPool>& pool, const std::shared_ptr<Transfer>& t, PlainTarget where);

// Ends the exchange as cancelled; its connection is closed.
void plain_cancel(PlainExchange& x);

// The reader has room again: reading goes on.
void plain_resume(PlainExchange& x);

// Ends every open exchange as cancelled and closes every idle connection;
// nothing returns to the pool afterwards. Called when the client goes and
// when the context shuts down: no socket may outlive its context.
void plain_stop(PlainPool& pool);

}  // namespace korv::detail
