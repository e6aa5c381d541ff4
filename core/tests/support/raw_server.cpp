/*
 * Accepts connections on one thread and gives each a worker thread, which reads a whole request,
 * records its raw bytes and then writes the scripted or default reply. next_request finds where a
 * request ends and serve cuts it off the front of the buffer, so bytes that came early stay for
 * the next round. Recorded requests, sockets and the stopping flag are shared under m_, while the
 * script runs outside that lock on the worker's thread. The destructor wakes blocked threads by
 * shutting sockets down, joins them, and closes the remaining descriptors last.
 */
#include "korv_test/raw_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

namespace korv_test {

namespace {

// Changes ASCII letters alone and keeps the length, so an offset found in the lowered head also
// fits the raw buffer.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Reads until buf holds at least n bytes; false when the peer is gone.
bool fill(int c, std::string& buf, std::size_t n) {
    char tmp[64 * 1024];
    while (buf.size() < n) {
        ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
        if (got <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
}

// The length of one whole request at the start of buf, reading more as
// needed; 0 when the connection ended first.
std::size_t next_request(int c, std::string& buf) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held forces at least one recv.
        if (!fill(c, buf, buf.size() + 1)) return 0;
    }
    std::size_t at = end + 4;
    std::string head = lower(std::string_view(buf).substr(0, at));
    std::size_t cl = 0;
    bool chunked = false;
    // The walk starts at the first line end, which skips the request line, and stops at the blank
    // line. Of several content-length fields the last one counts, and chunked coding overrides
    // them all.
    for (std::size_t p = head.find("\r\n"); p != std::string::npos && p + 2 < at; p = head.find("\r\n", p + 2)) {
        std::string_view line = std::string_view(head).substr(p + 2, head.find("\r\n", p + 2) - p - 2);
        if (line.starts_with("content-length:")) cl = std::stoul(std::string(line.substr(15)));
        if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string_view::npos)
            chunked = true;
    }
    if (!chunked) return fill(c, buf, at + cl) ? at + cl : 0;
    // Neither engine should send this; read it whole all the same so a
    // difference shows as bytes, not as a hang.
    for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n", at)) == std::string::npos)
            if (!fill(c, buf, buf.size() + 1)) return 0;
        // Parsing stops at the first character that is no hex digit, so a chunk extension is
        // ignored; a size without digits throws, which serve catches. For a body
        // "5\r\nhello\r\n0\r\n\r\n" starting at offset 0, the first chunk moves at to 10, the zero
        // chunk moves it to 13, and the empty line there gives a length of 15.
        std::size_t size = std::stoul(buf.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (size == 0) {
            while ((eol = buf.find("\r\n", at)) == std::string::npos)
                if (!fill(c, buf, buf.size() + 1)) return 0;
            if (eol == at) return at + 2;
            at = eol + 2;  // a trailer field
            continue;
        }
        if (!fill(c, buf, at + size + 2)) return 0;
        at += size + 2;
    }
}

bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL makes writing to a client that has gone a failed send instead of a SIGPIPE
        // that ends the test process.
        ssize_t put = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
        if (put <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

std::string RawServer::Seen::target() const {
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a". Without
    // a second space the rest of the bytes is returned.
    const std::size_t from = bytes.find(' ');
    if (from == std::string::npos) return {};
    const std::size_t to = bytes.find(' ', from + 1);
    return bytes.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

RawServer::RawServer(Script script, std::uint16_t port, bool ipv6) : script_(std::move(script)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage st{};
    socklen_t len = 0;
    if (ipv6) {
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&st);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&st);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    // A failure here leaves listening() false, port() 0 and no acceptor thread, so the destructor
    // has nothing to join.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&st), len) != 0 || ::listen(fd_, 64) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&st), &len);
    // With port 0 the kernel has picked a free port at bind, so the number must be read back from
    // the socket.
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        for (int c : conns_)
            if (c >= 0) ::shutdown(c, SHUT_RDWR);
    }
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // The acceptor is joined first because it is what adds to workers_. The joins happen without
    // m_, which the workers need to finish, and the sockets are closed afterwards so that no
    // thread still uses a descriptor number that could be given out again.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_)
        if (c >= 0) ::close(c);
    if (fd_ >= 0) ::close(fd_);
}

std::vector<RawServer::Seen> RawServer::seen() const {
    std::lock_guard lk(m_);
    return seen_;
}

void RawServer::accept_loop() {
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
        // Entries of conns_ are never removed, so the index stays valid as the connection's number
        // and as its slot for serve.
        std::size_t id = conns_.size() - 1;
        workers_.emplace_back([this, c, id] { serve(c, id); });
    }
}

void RawServer::serve(int c, std::size_t id) {
    std::string buf;
    for (;;) {
        std::size_t n = 0;
        try {
            n = next_request(c, buf);
        } catch (const std::exception&) {
            return;  // an unreadable length: what was recorded shows it
        }
        if (n == 0) return;
        std::string request = buf.substr(0, n);
        buf.erase(0, n);
        std::size_t index;
        {
            // Index and entry are made under one lock, so the script's index matches the position
            // in seen() even when connections overlap.
            std::lock_guard lk(m_);
            index = seen_.size();
            seen_.push_back({request, id});
        }
        std::optional<RawReply> reply = script_ ? script_(index) : std::nullopt;
        if (!reply) {
            // A reply to HEAD has no body.
            std::string_view r = kDefaultReply;
            if (request.starts_with("HEAD ")) r = r.substr(0, r.find("\r\n\r\n") + 4);
            reply = RawReply{{std::string(r)}, false};
        }
        for (std::size_t i = 0; i < reply->pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(reply->pause);
            if (!send_all(c, reply->pieces[i])) return;
        }
        if (reply->reset) {
            // Lingering with a timeout of zero makes close() drop unsent data and send RST instead
            // of FIN.
            linger off{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            std::lock_guard lk(m_);
            // The slot is emptied before the close, under the lock, so the destructor cannot shut
            // down or close a descriptor number that has since been reused.
            conns_[id] = -1;
            ::close(c);
            return;
        }
        if (reply->close) {
            // Half-closed: whatever is still written into it is recorded,
            // never answered.
            ::shutdown(c, SHUT_WR);
            for (;;) {
                std::size_t more = 0;
                try {
                    more = next_request(c, buf);
                } catch (const std::exception&) {
                    return;
                }
                if (more == 0) return;
                std::lock_guard lk(m_);
                seen_.push_back({buf.substr(0, more), id});
                buf.erase(0, more);
            }
        }
    }
}

}  // namespace korv_test
