// The gateway's resident memory under hostile loads: request bodies held by
// clients that never finish them, huge provider replies, and slow or vanished
// readers of Responses streams. The gateway runs in a child process of its
// own; a small provider and the clients run here. Prints the child's resident
// size (VmRSS) and peak (VmHWM) for each load.
//
// Usage: memory_load [bodies|replies|messages|responses]...   (all by default)
// CLIENTS=n sets the number of stream readers (100); READ_MIB=m has each read
// its first m MiB of answer before it stops reading (0).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korv/gateway/server.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::size_t MiB = 1024 * 1024;
// 51 characters shared by both sides: start_gateway puts the string into the child's config, and
// the loads send it as x-api-key.
const std::string kToken = "kv-" + std::string(48, '0');

// ---- sockets ----

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the returned blocking socket and must close it. A failed connect gives -1
    // and leaves nothing open.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may accept just part of the data, so the loop advances until all n bytes are handed to the
// kernel. False means the connection failed, possibly after some bytes went out. MSG_NOSIGNAL
// turns a vanished peer into that error instead of a SIGPIPE.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}
bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Reads one whole HTTP/1.1 reply with Content-Length; its status.
int read_status_and_body(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // One byte at a time, so that no byte of the body is consumed along with the head. A
        // connection that ends before the blank line gives status 0.
        if (::recv(fd, &c, 1, 0) != 1) return 0;
        head += c;
    }
    std::size_t length = 0;
    auto at = head.find("Content-Length: ");
    // Two spellings are tried because the search is case-sensitive. Both are 16 characters long,
    // hence at + 16, and stoull stops at the carriage return. Without the header the length stays
    // 0 and no body is read.
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
    std::vector<char> buf(64 * 1024);
    // The body is read and dropped through one 64 KiB buffer, so a 300 MB reply does not pile up
    // in this process. If it is cut short, the status from the head is still returned.
    while (length > 0) {
        ssize_t k = ::recv(fd, buf.data(), std::min(length, buf.size()), 0);
        if (k <= 0) break;
        length -= static_cast<std::size_t>(k);
    }
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 400 Bad Request" gives 400.
    return std::stoi(head.substr(9, 3));
}

// ---- the child's memory ----

std::size_t status_kib(pid_t pid, const char* field) {
    // A line looks like "VmRSS:", a tab, padding, then "123456 kB". The field is passed with its
    // colon and must start the line. The + 1 skips the tab, and stoull skips the padding and stops
    // before the unit.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field) + 1));
    // Reached when the process is gone or has no such field, so a 0 in the report is not a
    // measurement.
    return 0;
}

// Sizes arrive in KiB and are rounded down to whole MiB. VmHWM is the peak over the child's whole
// life, so within one load a later line also carries the peaks of the steps before it.
void report(pid_t pid, const char* what) {
    std::printf("  %-58s VmRSS %6zu MiB   VmHWM %6zu MiB\n", what, status_kib(pid, "VmRSS:") / 1024,
                status_kib(pid, "VmHWM:") / 1024);
    std::fflush(stdout);
}

// ---- a provider ----

enum class Mode { refusal_50mb, whole_300mb, endless_stream };
// A load sets this before it connects. The provider threads read it after each request has
// arrived, so it selects the reply for the requests that follow.
std::atomic<Mode> mode{Mode::endless_stream};
// Counts provider connections from the start of their thread to its end, not single replies.
// streams() waits for it to reach zero to see that the gateway has dropped its upstream
// connections.
std::atomic<int> open_transfers{0};

std::string anthropic_delta() {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
           "{\"type\":\"text_delta\",\"text\":\"" + std::string(200, 'w') + "\"}}\n\n";
}

// Runs on its own thread and owns fd. It answers requests on the connection until the peer closes,
// a send fails or a stream ends, and both ways out lower open_transfers and close fd.
void serve_provider_connection(int fd) {
    ++open_transfers;
    for (;;) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &c, 1, 0) != 1) {
                --open_transfers;
                ::close(fd);
                return;
            }
            head += c;
        }
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos) length = std::stoull(head.substr(at + 16));
        std::vector<char> body(length);
        // The content is ignored, but it has to be drained: bytes left behind would be taken for
        // the head of the next request on this connection.
        for (std::size_t got = 0; got < length;) {
            ssize_t k = ::recv(fd, body.data() + got, length - got, 0);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        bool ok = true;
        switch (mode.load()) {
        case Mode::refusal_50mb: {
            // The text is built in this process, so its 50 MB do not count towards the child's
            // figures. content-length is taken from the finished string and therefore includes the
            // JSON around the message.
            std::string b = "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"" +
                            std::string(50'000'000, 'e') + "\"}}";
            ok = send_all(fd, "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(b.size()) + "\r\n\r\n") &&
                 send_all(fd, b);
            break;
        }
        case Mode::whole_300mb: {
            std::string b = "{\"id\":\"m\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
                            "\"text\",\"text\":\"" + std::string(300'000'000, 't') + "\"}],\"usage\":{}}";
            ok = send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(b.size()) + "\r\n\r\n") &&
                 send_all(fd, b);
            break;
        }
        case Mode::endless_stream: {
            // No content-length is sent, because the stream has no planned end. With connection:
            // close, the end of the connection is the end of the body.
            ok = send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
            const std::string start =
                "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":"
                "\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"up\",\"usage\":{\"input_tokens\":1,"
                "\"output_tokens\":0}}}\n\nevent: content_block_start\ndata: {\"type\":\"content_block_start\","
                "\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
            ok = ok && send_all(fd, start);
            std::string block;
            // One event is 315 bytes, so 64 of them make a block of 20,160 bytes. Sending whole
            // blocks keeps the system calls few while the loop runs as fast as the gateway reads.
            for (int i = 0; i < 64; ++i) block += anthropic_delta();
            while (ok) ok = send_all(fd, block);  // until the gateway lets go
            break;
        }
        }
        // A stream cannot be followed by another reply on the same connection. After a whole reply
        // the loop goes back to wait for the next request.
        if (!ok || mode.load() == Mode::endless_stream) break;
    }
    --open_transfers;
    ::close(fd);
}

// The listener first, the thread that serves it once every gateway child
// has been forked (a child forked from a threaded parent would inherit
// whatever locks those threads held).
int provider_listener(std::uint16_t& port) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the initialiser, so the kernel picks a free port, and getsockname
    // below reads it back. Connections made before serve_provider runs wait in the listen backlog.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return lfd;
}

void serve_provider(int lfd) {
    // One thread accepts and each connection gets another, so an endless stream does not hold up
    // the rest. All are detached and end with the process.
    std::thread([lfd] {
        for (;;) {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) continue;
            std::thread(serve_provider_connection, fd).detach();
        }
    }).detach();
}

// ---- the gateway, in a child ----

pid_t start_gateway(std::uint16_t provider_port, std::uint16_t& port) {
    // The pipe carries the child's port back to the parent, whose read blocks until the gateway
    // has started or failed.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        korv::Config c;
        c.port = 0;
        c.token = kToken;
        korv::Provider p;
        p.id = "anth";
        p.name = "Anthro";
        p.kind = korv::Kind::anthropic;
        p.base_url = "http://127.0.0.1:" + std::to_string(provider_port);
        p.auth = korv::Auth::x_api_key;
        c.providers.push_back(p);
        korv::Route r;
        r.id = "anth";
        r.label = "Anthro Model";
        r.provider = "anth";
        r.model = "up";
        c.routes.push_back(r);
        // Whatever the argument, the answer is the single key "k1", which the provider here does
        // not check.
        auto shared = korv::Shared::create(c, [](std::string_view) {
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"k1"});
        });
        auto running = korv::server::start(shared);
        // A failed start is reported as port 0, which main treats as an error.
        std::uint16_t bound = running.ok() ? running->port() : 0;
        [[maybe_unused]] auto w = ::write(fds[1], &bound, sizeof bound);
        // The child never returns into main. It stays here, with running still in scope, until
        // main kills it.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and port keeps the caller's 0.
    [[maybe_unused]] auto r = ::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
    return pid;
}

// Builds just the head. The length is whatever the caller announces, which lets bodies() promise
// more than it sends.
std::string post_head(std::string_view path, std::string_view token, std::size_t length) {
    return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
           "x-api-key: " + std::string(token) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// ---- the loads ----

void bodies(pid_t pid, std::uint16_t port) {
    std::puts("bodies: 16 HTTP/1.1 clients each announce 64 MiB and send 60 MiB, then wait");
    report(pid, "at rest");
    const std::string filler(MiB, ' ');
    // Both rounds hit the same child, so the second starts from what the first left behind and its
    // peak includes the first.
    for (const char* token : {"wrong-token", kToken.c_str()}) {
        std::vector<int> fds;
        std::vector<std::thread> senders;
        std::mutex m;
        for (int i = 0; i < 16; ++i) {
            // token is captured by value because it changes with the outer loop. The rest is
            // captured by reference and outlives the threads, which are joined before the round
            // ends.
            senders.emplace_back([&, token] {
                int fd = connect_to(port);
                if (!send_all(fd, post_head("/v1/messages", token, 64 * MiB))) return;
                // Stopping at 60 of the announced 64 MiB leaves the request unfinished, up to 960
                // MiB over 16 clients. If the gateway hangs up early the loop ends sooner, but the
                // socket is still kept open for the measurement.
                for (int k = 0; k < 60 && send_all(fd, filler); ++k) {
                }
                std::lock_guard lk(m);
                fds.push_back(fd);
            });
        }
        for (auto& t : senders) t.join();
        std::this_thread::sleep_for(500ms);
        // kToken is a std::string, so this compares text and not pointers. The sockets are closed
        // after the report, so the figure shows the bodies while their clients still wait.
        report(pid, token == kToken ? "with the token, 60 MiB sent on each" : "without the token, 60 MiB sent on each");
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(500ms);
    }
}

void replies(pid_t pid, std::uint16_t port) {
    std::puts("replies: the provider refuses 20 requests with a 50 MB message, then answers one with 300 MB");
    report(pid, "at rest");
    mode = Mode::refusal_50mb;
    const std::string body = "{\"model\":\"claude-kv-anth\",\"max_tokens\":8,\"messages\":[{\"role\":\"user\","
                             "\"content\":\"Hi\"}]}";
    // Each reply is read to its end before the next request is sent, so the 1,000 MB pass one
    // reply at a time and what remains afterwards is what the gateway kept.
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to(port);
        send_all(fd, post_head("/v1/messages", kToken, body.size()) + body);
        read_status_and_body(fd);
        ::close(fd);
    }
    report(pid, "after 20 refusals of 50 MB (the log holds them)");
    mode = Mode::whole_300mb;
    int fd = connect_to(port);
    send_all(fd, post_head("/v1/messages", kToken, body.size()) + body);
    int status = read_status_and_body(fd);
    ::close(fd);
    std::printf("  the 300 MB reply was answered %d\n", status);
    report(pid, "after one whole reply of 300 MB");
}

void streams(pid_t pid, std::uint16_t port, const char* path) {
    const int clients = std::getenv("CLIENTS") ? std::atoi(std::getenv("CLIENTS")) : 100;
    std::printf("streams on %s: %d clients read their first READ_MIB MiB, stop reading, then leave;\n"
                "an endless provider stream each\n",
                path, clients);
    mode = Mode::endless_stream;
    {
        report(pid, "at rest");
        const std::string body =
            std::string_view(path) == "/v1/messages"
                ? "{\"model\":\"claude-kv-anth\",\"max_tokens\":8,\"stream\":true,\"messages\":[{\"role\":\"user\","
                  "\"content\":\"Hi\"}]}"
                : "{\"model\":\"claude-kv-anth\",\"stream\":true,\"input\":\"Hi\"}";
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i) {
            int fd = connect_to(port);
            int small = 16 * 1024;
            // A small receive buffer makes the unread answer back up into the gateway soon,
            // instead of being absorbed by the kernel on the client's side.
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            send_all(fd, post_head(path, kToken, body.size()) + body);
            fds.push_back(fd);
        }
        // Each reads its first READ_MIB MiB of answer, then stops reading.
        const std::size_t read_first = (std::getenv("READ_MIB") ? std::atoi(std::getenv("READ_MIB")) : 0) * MiB;
        // One thread per client, so that all read at the same time. With READ_MIB unset read_first
        // is 0 and they return at once; READ_MIB=2 has each read up to 2,097,152 bytes.
        std::vector<std::thread> readers;
        for (int fd : fds)
            readers.emplace_back([fd, read_first] {
                char buf[64 * 1024];
                for (std::size_t got = 0; got < read_first;) {
                    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, read_first - got), 0);
                    if (k <= 0) break;
                    got += static_cast<std::size_t>(k);
                }
            });
        for (auto& t : readers) t.join();
        // Gives the provider time to fill whatever the gateway is willing to buffer for readers
        // that no longer read.
        std::this_thread::sleep_for(3s);
        std::string line = std::string(path) + ": " + std::to_string(clients) + " readers, stalled for 3 s";
        report(pid, line.c_str());
        for (int fd : fds) ::close(fd);
        auto left = std::chrono::steady_clock::now();
        // A provider thread notices the end when its send fails, which happens once the gateway
        // closes the upstream connection. The wait gives up after 20 s, and the line below then
        // shows how many are still open. Polling makes the time exact to about 5 ms.
        while (open_transfers.load() > 0 && std::chrono::steady_clock::now() - left < 20s)
            std::this_thread::sleep_for(5ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
        std::printf("  all provider transfers ended %lld ms after the clients left (%d still open)\n",
                    static_cast<long long>(took.count()), open_transfers.load());
        line = std::string(path) + ": after the readers left";
        report(pid, line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the forks, so the gateway children inherit it.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> loads(argv + 1, argv + argc);
    if (loads.empty()) loads = {"bodies", "replies", "messages", "responses"};
    std::uint16_t provider_port = 0;
    int listener = provider_listener(provider_port);
    // A fresh gateway for each load: the figures do not mix.
    std::vector<std::pair<pid_t, std::uint16_t>> gateways;
    // All the children are forked before serve_provider starts the first thread, and they sit idle
    // until their turn.
    for (std::size_t i = 0; i < loads.size(); ++i) {
        std::uint16_t port = 0;
        pid_t pid = start_gateway(provider_port, port);
        if (pid <= 0 || port == 0) {
            std::fprintf(stderr, "the gateway did not start\n");
            return 1;
        }
        gateways.emplace_back(pid, port);
    }
    serve_provider(listener);
    // The loads run one after another. Killing and reaping each gateway closes its connections
    // before the next load begins. A name that matches no load just has its gateway started and
    // killed.
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const std::string& load = loads[i];
        auto [pid, port] = gateways[i];
        if (load == "bodies") bodies(pid, port);
        else if (load == "replies") replies(pid, port);
        else if (load == "messages") streams(pid, port, "/v1/messages");
        else if (load == "responses") streams(pid, port, "/v1/responses");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
