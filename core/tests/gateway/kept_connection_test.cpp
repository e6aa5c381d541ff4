// Provider connections the gateway keeps: whatever a provider left on a kept
// connection after its reply (a second reply, a body after a 204 or 304,
// bytes past the reply's length) never answers a later request, whichever
// route, provider or key that request has.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korv/base/json.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_bodies.hpp"
#include "korv_test/gateway_harness.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
using korv_test::message_request;
namespace wire = korv_test::wire;

std::string whole(unsigned status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A provider on 127.0.0.1 that answers each request (by its index over all
// connections) with scripted bytes, written in pieces 40 ms apart, and keeps
// every connection open.
class RawProvider {
public:
    struct Seen {
        std::string target;
        std::size_t connection = 0;
    };
    using Script = std::function<std::vector<std::string>(std::size_t index, const std::string& target)>;

    explicit RawProvider(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RawProvider() {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_) t.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    RawProvider(const RawProvider&) = delete;
    RawProvider& operator=(const RawProvider&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Seen> seen() const {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lk(m_);
            if (c < 0) {
                if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
                continue;
            }
            if (stopping_) {
                ::close(c);
                return;
            }
            conns_.push_back(c);
            workers_.emplace_back([this, c, id = conns_.size() - 1] { serve(c, id); });
        }
    }

    static bool fill(int c, std::string& buf, std::size_t n) {
        char tmp[16 * 1024];
        while (buf.size() < n) {
            ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
            if (got <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(got));
        }
        return true;
    }

    void serve(int c, std::size_t id) {
        std::string buf;
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!fill(c, buf, buf.size() + 1)) return;
            std::string head = buf.substr(0, end);
            for (char& ch : head)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            std::size_t length = 0;
            if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 17));
            if (!fill(c, buf, end + 4 + length)) return;
            const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            buf.erase(0, end + 4 + length);
            std::size_t index;
            {
                std::lock_guard lk(m_);
                index = seen_.size();
                seen_.push_back({target, id});
            }
            auto pieces = script_(index, target);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(40ms);
                if (::send(c, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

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

// The answer to any request after the first, in the format of its path.
std::string fresh_answer(std::size_t index, const std::string& target) {
    const std::string text = "fresh answer " + std::to_string(index);
    if (target.find("/chat/completions") != std::string::npos)
        return whole(200, json::compact(wire::chat_completion("up-chat", text)));
    return whole(200, json::compact(wire::anthropic_message("up-anth", text)));
}

// The Anthropic provider's first reply leaves something on its connection;
// the next requests, through the Chat Completions provider at the same host
// and port (another route, another key), and then through the first again,
// each get their own answer.
TEST(KeptProviderConnections, WhatAReplyLeftBehindAnswersNoOtherRequest) {
    // A stale reply that would pass for an answer to either provider.
    const std::string stale_chat = whole(200, json::compact(wire::chat_completion("up-chat", "stale reply")));
    const std::string ok = whole(200, json::compact(wire::anthropic_message("up-anth", "first answer")));
    struct Case {
        std::string name;
        std::vector<std::string> first;
    };
    const std::vector<Case> cases{
        {"a second reply 40 ms after the first", {ok, stale_chat}},
        {"bytes past the length, in the same write", {ok + stale_chat}},
        {"a body 40 ms after a 204", {"HTTP/1.1 204 No Content\r\n\r\n", stale_chat}},
        {"a body with a 204", {"HTTP/1.1 204 No Content\r\n\r\n" + stale_chat}},
        {"a body 40 ms after a 304", {"HTTP/1.1 304 Not Modified\r\n\r\n", stale_chat}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawProvider provider([&](std::size_t index, const std::string& target) {
            if (index == 0) return c.first;
            return std::vector<std::string>{fresh_answer(index, target)};
        });
        korv_test::GatewayHarness h([&](Config& config) {
            for (auto& p : config.providers) {
                if (p.id == "anth") p.base_url = provider.base_url();
                if (p.id == "chat") p.base_url = provider.base_url() + "/v1";
            }
        });
        try {
            // What the client gets for a reply that may not have a body is
            // not the question here.
            h.post("/v1/messages", message_request("claude-kv-anth"));
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(150ms);  // whatever follows the first reply has arrived
        for (const char* model : {"claude-kv-chat", "claude-kv-anth"}) {
            SCOPED_TRACE(model);
            auto r = h.post("/v1/messages", message_request(model));
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_NE(r.body.find("fresh answer"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("stale"), std::string::npos) << r.body;
        }
        auto seen = provider.seen();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_NE(seen.back().connection, seen.front().connection) << "the first connection was used again";
    }
}

}  // namespace
}  // namespace korv
