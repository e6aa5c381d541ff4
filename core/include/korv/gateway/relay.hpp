#pragma once
// The streaming relays of the gateway: a provider's reply, streamed or whole,
// in any wire format, handed to the client while it still arrives, over
// bounded channels (64 byte chunks to a client, 256 events between a
// converter and its consumer). The relays that answer a client record the
// request's one activity entry when their stream ends.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "korv/base/channel.hpp"
#include "korv/config/config.hpp"
#include "korv/outgoing/http_client.hpp"
#include "korv/base/json.hpp"
#include "korv/gateway/server.hpp"

namespace korv::server {

// An Anthropic event value, or the error text that ends the stream.
using EventItem = std::variant<json::value, std::string>;
using EventReceiver = Receiver<EventItem>;
using ChunkReceiver = Receiver<std::string>;

// Chunks a relay may run ahead of a slow client.
inline constexpr std::size_t chunk_channel_capacity = 64;
// Events a provider's reply may run ahead of its consumer.
inline constexpr std::size_t event_channel_capacity = 256;

// The streamed answer over a channel of byte chunks: 200, "text/event-stream",
// each chunk written as it is taken, the end when the channel closes.
StreamingResponse sse_body(ChunkReceiver chunks);

// The event-stream answer to a Claude client for an Anthropic-format
// provider (passed through) or a Chat Completions one (translated). The
// relay runs on `ex` and records the call's entry when it ends.
StreamingResponse stream_response(boost::asio::any_io_executor ex, std::shared_ptr<Shared> shared,
                                  Call call, HttpResponse reply, Kind kind);

// Any provider reply, whole JSON or a stream, of any wire format, as
// Anthropic events on a channel; an error text is always the last item.
// `model` is the name the client asked for; the error texts show the
// credential `mask` holds masked. Records nothing. A reply of more than
// `limit` bytes (a whole reply collected in memory) ends with the text of a
// reply that can't be read.
EventReceiver anthropic_events(boost::asio::any_io_executor ex, Kind kind, HttpResponse reply,
                               std::string model, std::string provider_name, KeyMask mask,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());

// Anthropic events written to a Claude client as an event stream; records
// the call's entry when the stream ends.
StreamingResponse events_as_messages_stream(boost::asio::any_io_executor ex,
                                            std::shared_ptr<Shared> shared, Call call,
                                            EventReceiver events);

// "event: error" with an "api_error" body carrying the message.
std::string error_frame(std::string_view message);

// Whether a reply's head already tells that no event stream follows: a
// page of HTML, or a body of no bytes.
bool holds_no_stream(const HttpResponse& reply);

// Whether a reply's content type marks whole JSON (visible ASCII only,
// containing "application/json").
bool is_json_content_type(const HttpResponse& reply);

}  // namespace korv::server
