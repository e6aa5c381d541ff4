/*
 * Makes a CA and a server certificate in memory, writes the CA certificate to a temporary
 * directory, and serves TLS on a loopback port with one thread per connection. After the
 * handshake, the protocol chosen by ALPN sends the connection either to a hand-written HTTP/1.1
 * loop or to an nghttp2 session whose callbacks fill an output buffer that is then written through
 * TLS. Connections share the options, which are only read once serving starts, and atomic
 * counters. The destructor shuts the sockets down, joins the threads, and then frees what they
 * used.
 */
#include "korv_test/tls_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace korv_test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("TlsProvider: ") + what); }

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them. The subject's public key must therefore be set before this is called.
// The certificate takes a copy of the extension, so the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the result is a self-signed CA, otherwise a server certificate signed with
// issuer_key. The caller owns the returned certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* c = X509_new();
    // Version numbers count from zero here, so 2 means X.509 v3, which extensions need.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Validity starts an hour in the past, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 2 * 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* self = issuer ? issuer : c;
    if (!issuer) {
        add_ext(c, self, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, self, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(c, self, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c, self, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, self, NID_key_usage, "critical,digitalSignature");
        add_ext(c, self, NID_ext_key_usage, "serverAuth");
        // A client that connects to an IP address checks it against an IP entry in this extension,
        // so the common name alone would not do.
        add_ext(c, self, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // This copies the issuer's subject key identifier, so the CA must already carry the one
        // added in the other branch.
        add_ext(c, self, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256())) fail("sign");
    return c;
}

// One HTTP/2 connection: an nghttp2 server session over the TLS stream.
struct H2Conn;

}  // namespace

// State shared by the acceptor, the connection threads and the public object. It lives on the
// heap, so the references that threads and the ALPN callback hold stay good until the destructor
// has joined the threads.
struct TlsProvider::Impl {
    Options opt;
    std::string dir, ca_path;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<std::size_t> connections{0}, requests{0}, resets{0}, h2{0}, ping_acks{0};
    std::atomic<bool> stopping{false};
    // Guards open_fds and makes the check of stopping and the registering of a new socket one
    // step.
    std::mutex m;
    std::vector<int> open_fds;
    std::vector<std::thread> threads;
    std::thread acceptor;

    // The padding field is present even when it is empty: n = 1 with pad = 0 gives
    // {"n":1,"pad":""}, which is 16 bytes.
    std::string body(std::size_t n) {
        return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(opt.pad, 'p') + "\"}";
    }

    void serve(int fd);
    void serve_h1(SSL* ssl, int fd);
    bool send_records(SSL* ssl, int fd, const std::vector<std::string>& records);
    void serve_h2(SSL* ssl);
};

namespace {

// Used by one connection thread alone, so nothing in it needs a lock. nghttp2 hands the object
// back to the callbacks as their user pointer.
struct H2Conn {
    TlsProvider::Impl* p = nullptr;
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    std::string out;
    std::size_t taken = 0;
    // The stream id that GOAWAY names; the client may send requests on higher ids again elsewhere,
    // since they were not processed.
    std::int32_t last_taken = 0;
    bool closing = false;
    bool frames_due = false;
    struct Body {
        std::string data;
        std::size_t at = 0;
        bool may_end = false;  // the empty closing frame may go
    };
    // Keyed by stream id. nghttp2 reads a body piece by piece after the response is submitted, so
    // the text must stay here until the stream closes.
    std::map<std::int32_t, Body> bodies;
    // Streams whose body has gone and whose closing frame waits.
    std::vector<std::int32_t> waiting_end;

    // Only gathers the frames, and reports them all as sent; write_out passes them to TLS
    // afterwards.
    static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
        static_cast<H2Conn*>(user)->out.append(reinterpret_cast<const char*>(data), len);
        return static_cast<ssize_t>(len);
    }
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* c = static_cast<H2Conn*>(user);
        Body& b = c->bodies[id];
        // With end_stream_apart, a 16-byte body that fits one frame takes three calls: the first
        // returns 16 bytes without the end flag, the second finds nothing left and defers the
        // stream, and the third, after flush has set may_end and resumed it, returns 0 with the
        // end flag, which makes the empty closing frame.
        const std::size_t n = std::min(len, b.data.size() - b.at);
        std::memcpy(buf, b.data.data() + b.at, n);
        b.at += n;
        if (b.at < b.data.size()) return static_cast<ssize_t>(n);
        if (!c->p->opt.end_stream_apart || b.may_end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            c->waiting_end.push_back(id);
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }
    static int on_frame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
        auto* c = static_cast<H2Conn*>(user);
        if (f->hd.type == NGHTTP2_RST_STREAM) ++c->p->resets;
        if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) ++c->p->ping_acks;
        // A request is complete at the frame carrying END_STREAM, which is HEADERS when there is
        // no body and DATA otherwise.
        const bool request_end = (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
                                 (f->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!request_end || c->closing) return 0;
        // With a limit of 2, streams 1 and 3 are answered, and stream 5 brings a GOAWAY naming 3.
        // Requests that complete after that are ignored.
        if (c->p->opt.streams_per_connection && c->taken >= c->p->opt.streams_per_connection) {
            nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, c->last_taken, NGHTTP2_INTERNAL_ERROR, nullptr, 0);
            c->closing = true;
            return 0;
        }
        ++c->taken;
        c->last_taken = f->hd.stream_id;
        // The number comes from the counter shared by all connections, so bodies are numbered from
        // 1 across the whole provider.
        c->bodies[f->hd.stream_id].data = c->p->body(++c->p->requests);
        const std::string length = std::to_string(c->bodies[f->hd.stream_id].data.size());
        auto nv = [](const char* n, const std::string& v) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const std::string status = "200", type = "application/json";
        nghttp2_nv head[] = {nv(":status", status), nv("content-type", type), nv("content-length", length)};
        nghttp2_data_provider prd{};
        prd.read_callback = &H2Conn::read_body;
        // nghttp2 copies the header names and values here, so the local strings may go. The body
        // is not copied; read_body fetches it later.
        nghttp2_submit_response(s, f->hd.stream_id, head, 3, &prd);
        c->frames_due = c->p->opt.frames_after_reply.count() > 0;
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        static_cast<H2Conn*>(user)->bodies.erase(id);
        return 0;
    }

    // Lets nghttp2 turn what is queued into frames, which on_send puts in out, then writes them
    // through TLS. False means the connection is of no more use.
    bool write_out() {
        if (nghttp2_session_send(session) != 0) return false;
        std::size_t at = 0;
        while (at < out.size()) {
            const int n = SSL_write(ssl, out.data() + at, static_cast<int>(out.size() - at));
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        out.clear();
        return true;
    }
    bool flush() {
        if (!write_out()) return false;
        if (waiting_end.empty()) return true;
        // The closing frames follow the bodies a moment later, in a write of
        // their own: the client has the whole body before the stream ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (std::int32_t id : waiting_end) {
            if (auto b = bodies.find(id); b != bodies.end()) {
                b->second.may_end = true;
                nghttp2_session_resume_data(session, id);
            }
        }
        waiting_end.clear();
        return write_out();
    }
};

}  // namespace

void TlsProvider::Impl::serve_h2(SSL* ssl) {
    ++h2;
    H2Conn c;
    c.p = this;
    c.ssl = ssl;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Conn::on_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_close);
    nghttp2_session_server_new(&c.session, cbs, &c);
    // The session has its own copy of the callbacks, so this object can go at once.
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // A server's first HTTP/2 frame must be SETTINGS, so it is queued before the loop first
    // flushes.
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
    char buf[16384];
    // Flushing comes first in the condition: it sends the replies made during the last read, and a
    // GOAWAY still goes out before closing ends the loop.
    while (c.flush() && !c.closing) {
        // The flag is cleared as it is read, so the frames go once. Several requests completed by
        // one read share one PING and one SETTINGS.
        if (std::exchange(c.frames_due, false)) {
            // The reply is out; the frames follow on the idle connection, in
            // a TLS record each, so that one read does not take them all.
            std::this_thread::sleep_for(opt.frames_after_reply);
            nghttp2_submit_ping(c.session, NGHTTP2_FLAG_NONE, nullptr);
            if (!c.flush()) break;
            nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
            continue;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(buf),
                                     static_cast<std::size_t>(n)) < 0)
            break;
    }
    if (c.closing) c.flush();
    nghttp2_session_del(c.session);
}

void TlsProvider::Impl::serve_h1(SSL* ssl, int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::string head = in.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The search includes the preceding line end, so it matches at the start of a field line
        // and not inside a value. The pattern is 17 characters long, and strtoul skips the space
        // after it.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        while (in.size() < end + 4 + length) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        // Bytes past this request stay in the buffer as the start of the next one.
        in.erase(0, end + 4 + length);
        // The script counts from 0 and the usual body from 1, so the first request has index 0 and
        // n = 1.
        const std::size_t index = requests++;
        std::optional<std::vector<Piece>> pieces = opt.script ? opt.script(index) : std::nullopt;
        if (!pieces) {
            const std::string b = body(index + 1);
            const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(b.size()) + "\r\n\r\n";
            pieces.emplace();
            if (opt.reply_records <= 1) {
                pieces->push_back({reply_head + b});
            } else {
                pieces->push_back({reply_head});
                // Rounds up, so that the body fits the records left after the head. For 16 bytes
                // and reply_records = 4, step is (16 + 2) / 3 = 6, giving pieces of 6, 6 and 4.
                const std::size_t step = (b.size() + opt.reply_records - 2) / (opt.reply_records - 1);
                for (std::size_t at = 0; at < b.size(); at += step) pieces->push_back({b.substr(at, step)});
            }
        }
        // Pieces up to the next pause go out in one socket write.
        for (std::size_t at = 0; at < pieces->size();) {
            // The pause of the first piece in a group is the one waited for. Pauses of 0, 0, 50
            // and 0 ms give one write of two records, a wait of 50 ms, and another write of two.
            std::this_thread::sleep_for((*pieces)[at].pause);
            std::vector<std::string> records{(*pieces)[at].bytes};
            while (++at < pieces->size() && (*pieces)[at].pause.count() == 0) records.push_back((*pieces)[at].bytes);
            if (!send_records(ssl, fd, records)) return;
        }
    }
}

bool TlsProvider::Impl::send_records(SSL* ssl, int fd, const std::vector<std::string>& records) {
    // Every record into memory first, then one write to the socket.
    BIO* mem = BIO_new(BIO_s_mem());
    // Replacing the write BIO drops the reference SSL holds on the old one. This extra reference
    // keeps the socket BIO alive and is handed back when it is restored.
    BIO_up_ref(SSL_get_wbio(ssl));
    BIO* sock = SSL_get_wbio(ssl);
    SSL_set0_wbio(ssl, mem);
    bool ok = true;
    // Each SSL_write starts a record of its own; a text over 16384 bytes is split into several, as
    // that is the most a TLS record holds.
    for (const auto& r : records)
        if (!r.empty()) ok = ok && SSL_write(ssl, r.data(), static_cast<int>(r.size())) > 0;
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::size_t sent = 0;
    while (ok && sent < static_cast<std::size_t>(n)) {
        const ssize_t w = ::send(fd, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
        if (w <= 0) ok = false;
        else sent += static_cast<std::size_t>(w);
    }
    // This also frees the memory BIO, and data points into it, so the sending must be over by now.
    SSL_set0_wbio(ssl, sock);
    return ok;
}

void TlsProvider::Impl::serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A connection whose handshake fails is not counted, and neither loop is entered.
    if (SSL_accept(ssl) == 1) {
        ++connections;
        const unsigned char* alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        // The selected name has a length and no terminating zero. Without ALPN the length is 0 and
        // the connection speaks HTTP/1.1.
        if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
            serve_h2(ssl);
        } else {
            serve_h1(ssl, fd);
        }
    }
    // SSL_free leaves the descriptor open, since SSL_set_fd does not pass on ownership. The
    // shutdown tells the client that the connection is over, and the destructor closes the
    // descriptor.
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
}

TlsProvider::TlsProvider() : TlsProvider(Options{}) {}

TlsProvider::TlsProvider(Options options) : impl_(std::make_unique<Impl>()) {
    // OpenSSL writes to its sockets with write(): a client that has gone
    // would end the test process with SIGPIPE instead of a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    Impl& p = *impl_;
    p.opt = options;
    std::string tmpl = (std::filesystem::temp_directory_path() / "korv-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so tmpl holds the real path
    // afterwards.
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    p.dir = tmpl;
    p.ca_path = p.dir + "/ca.pem";

    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!ca_key || !key) fail("key");
    X509* ca = make_cert(ca_key, "korvane test CA", nullptr, nullptr, 1);
    X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, 2);
    if (FILE* f = std::fopen(p.ca_path.c_str(), "w")) {
        PEM_write_X509(f, ca);
        std::fclose(f);
    } else {
        fail("CA file");
    }
    p.ctx = SSL_CTX_new(TLS_server_method());
    // The context takes references of its own to the certificate and key, which is why they can be
    // freed below.
    SSL_CTX_use_certificate(p.ctx, cert);
    SSL_CTX_use_PrivateKey(p.ctx, key);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    SSL_CTX_set_alpn_select_cb(
        p.ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) -> int {
            const bool h2 = static_cast<Impl*>(arg)->opt.http2;
            // The outer loop follows the server's preference, so h2 wins when enabled and offered,
            // whatever the client's order. The offer is a list of names with a length byte each:
            // in "\x02h2\x08http/1.1" the lengths are at offsets 0 and 3.
            for (const char* want : {h2 ? "h2" : "", "http/1.1"}) {
                const std::size_t wl = std::strlen(want);
                if (wl == 0) continue;
                for (unsigned i = 0; i < inlen; i += 1u + in[i])
                    if (in[i] == wl && std::memcmp(in + i + 1, want, wl) == 0) {
                        *out = in + i + 1;
                        *outlen = in[i];
                        return SSL_TLSEXT_ERR_OK;
                    }
            }
            // No match does not fail the handshake; it goes on with no protocol selected.
            return SSL_TLSEXT_ERR_NOACK;
        },
        &p);

    p.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (::bind(p.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(p.listen_fd, 128) != 0 ||
        ::getsockname(p.listen_fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        fail("listen");
    // The bind left the port at 0, so this is the number the kernel chose, as read back by
    // getsockname.
    p.port = ntohs(a.sin_port);
    p.acceptor = std::thread([&p] {
        for (;;) {
            const int fd = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lk(p.m);
            // A connection accepted while the destructor runs is closed here, since the destructor
            // may already have gone through open_fds.
            if (p.stopping) {
                ::close(fd);
                return;
            }
            // Without Nagle's delay, small separate writes such as a lone closing frame leave at
            // once and are not held back to be joined with later ones.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            p.open_fds.push_back(fd);
            p.threads.emplace_back([&p, fd] { p.serve(fd); });
        }
    });
}

TlsProvider::~TlsProvider() {
    Impl& p = *impl_;
    {
        std::lock_guard lk(p.m);
        p.stopping = true;
        for (int fd : p.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(p.listen_fd, SHUT_RDWR);
    // The acceptor goes first, as it adds to threads. The descriptors, and the context the
    // handshakes use, are released after the last thread has ended.
    p.acceptor.join();
    for (auto& t : p.threads) t.join();
    for (int fd : p.open_fds) ::close(fd);
    ::close(p.listen_fd);
    SSL_CTX_free(p.ctx);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(p.dir, ec);
}

std::uint16_t TlsProvider::port() const { return impl_->port; }
std::string TlsProvider::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}
const std::string& TlsProvider::ca_file() const { return impl_->ca_path; }
std::size_t TlsProvider::connections() const { return impl_->connections; }
// A request is counted before its reply is written, so a test that holds the reply already sees it
// here.
std::size_t TlsProvider::requests() const { return impl_->requests; }
std::size_t TlsProvider::resets() const { return impl_->resets; }
std::size_t TlsProvider::http2_connections() const { return impl_->h2; }
std::size_t TlsProvider::ping_acks() const { return impl_->ping_acks; }

}  // namespace korv_test
