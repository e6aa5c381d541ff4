#pragma once
// An HTTPS provider for client tests: a server on 127.0.0.1 (ephemeral
// port, a thread per connection) with a throwaway CA of its own and a
// certificate for 127.0.0.1 signed by it. The CA is written to a temporary
// file for the client under test (ca_file()); nothing is installed anywhere.
// It speaks HTTP/1.1, or HTTP/2 when enabled and offered by ALPN, and
// answers every request 200 with a JSON body {"n":<request number>},
// unless a script gives other bytes for it (HTTP/1.1).
// It counts what a test asks about connection reuse: connections accepted,
// requests answered, RST_STREAM frames received.
//
//   korv_test::TlsProvider tls({.http2 = true});
//   korv::HttpClientSettings s;  s.ca_file = tls.ca_file();
//   ... send to tls.url("/v1/messages") ...
//   EXPECT_EQ(tls.connections(), 1u);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv_test {

class TlsProvider {
public:
    // Scripted bytes of an HTTP/1.1 reply, each piece one TLS record. A piece
    // with no pause goes out in the same socket write as the one before it.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};  // before this piece
    };
    // The pieces answering the request with this index (from 0, over all
    // connections); none for the usual 200 reply.
    using Script = std::function<std::optional<std::vector<Piece>>(std::size_t index)>;

    struct Options {
        bool http2 = false;
        // HTTP/1.1: the reply goes as this many TLS records (head, then the
        // body in pieces), all in one write to the socket, so that the
        // client's TLS layer holds the rest while the socket has nothing.
        std::size_t reply_records = 1;
        // Bytes of padding in each reply body.
        std::size_t pad = 0;
        // HTTP/2: a connection takes this many streams (0: no limit); a
        // stream beyond them is refused unprocessed with GOAWAY naming the
        // last one taken, and the connection is closed.
        std::size_t streams_per_connection = 0;
        // HTTP/2: this long after each reply, a PING and a SETTINGS frame
        // (0: none), so the idle connection has frames waiting.
        std::chrono::milliseconds frames_after_reply{0};
        // HTTP/1.1: replies other than the usual one.
        Script script{};
        // HTTP/2: a reply's DATA frames carry the body without ending the
        // stream; an empty DATA frame with END_STREAM follows a few ms later
        // in a TLS record and write of its own (as Node's server does).
        bool end_stream_apart = false;
    };

    TlsProvider();
    explicit TlsProvider(Options options);
    ~TlsProvider();
    TlsProvider(const TlsProvider&) = delete;
    TlsProvider& operator=(const TlsProvider&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" + path.
    std::string url(std::string_view path) const;
    // The PEM file of the provider's CA.
    const std::string& ca_file() const;

    std::size_t connections() const;  // accepted and through the handshake
    std::size_t requests() const;     // answered
    std::size_t resets() const;       // RST_STREAM frames received (HTTP/2)
    std::size_t http2_connections() const;  // of connections(), those speaking HTTP/2
    std::size_t ping_acks() const;          // PING acknowledgements received (HTTP/2)

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korv_test
