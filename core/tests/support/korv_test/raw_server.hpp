#pragma once
// A TCP server that speaks HTTP/1.1 only as far as a test needs: it keeps the
// exact bytes of each request and answers with scripted bytes, so a client's
// handling of any reply spelling, and of what a connection carries from one
// exchange into the next, can be shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korv_test {

// What the raw server answers to one request: pieces written one after
// another with a pause between, so a reply also arrives cut at odd places.
struct RawReply {
    std::vector<std::string> pieces;
    bool close = false;  // ends the connection once written
    bool reset = false;  // resets it (RST) once written
    std::chrono::milliseconds pause{20};
};

// The answer to a request the script leaves alone (none to HEAD).
inline const std::string kDefaultReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";

// A TCP server on 127.0.0.1 that keeps the exact bytes of each request
// (head, then a body of its content-length or chunked) and answers with a
// scripted reply, over as many requests on a connection as the client sends.
class RawServer {
public:
    struct Seen {
        std::string bytes;
        std::size_t connection = 0;  // in order of acceptance

        // The request line's target ("/v1/messages?beta=true").
        std::string target() const;
    };
    // The reply to the request with this index (from 0, over all
    // connections); none for kDefaultReply. The request is seen() by then.
    using Script = std::function<std::optional<RawReply>(std::size_t index)>;

    // On 127.0.0.1, or on ::1 alone.
    explicit RawServer(Script script = {}, std::uint16_t port = 0, bool ipv6 = false);
    ~RawServer();

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Seen> seen() const;

private:
    void accept_loop();
    void serve(int c, std::size_t id);

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex m_;
    bool stopping_ = false;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::vector<Seen> seen_;
};

}  // namespace korv_test
