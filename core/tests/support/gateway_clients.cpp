/*
 * Blocking HTTP/1.1 and cleartext HTTP/2 clients that talk to a server on loopback, with small
 * probes for ports and threads. The HTTP/1.1 client writes requests by hand, so a test can send
 * any bytes, and it keeps surplus bytes from one read for the next reply. The HTTP/2 client has no
 * thread of its own: nghttp2 callbacks fill the per-stream state while the caller is inside pump,
 * which wait and wait_body repeat. One such call moves all open streams forward, not just the one
 * being waited for.
 */
#include "korv_test/gateway_clients.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <dirent.h>

#include <chrono>
#include <thread>
#include <stdexcept>

namespace korv_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void set_timeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

H1Client::H1Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    set_timeout(socket_, 60);
}

void H1Client::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

void H1Client::request(std::string_view method, std::string_view target, const Fields& headers,
                       std::optional<std::string_view> body) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [n, v] : headers) req.append(n).append(": ").append(v).append("\r\n");
    // An empty body still sends "Content-Length: 0"; with no body the header is left out.
    if (body) req.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    req.append("\r\n");
    send(req);
    // A server that answers early (413) stops reading: the reply still counts.
    beast::error_code ec;
    if (body) asio::write(socket_, asio::buffer(body->data(), body->size()), ec);
}

HttpReply H1Client::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A reply to HEAD may name a content length with no body after it; skip keeps the parser from
    // waiting for those bytes.
    parser.skip(head);
    beast::flat_buffer buf;
    // Bytes of the next reply may have been read along with the last one. They are parsed first
    // here and any new surplus is saved below, so pipelined replies stay whole.
    if (!buffer_.empty()) {
        auto b = buf.prepare(buffer_.size());
        std::memcpy(b.data(), buffer_.data(), buffer_.size());
        buf.commit(buffer_.size());
        buffer_.clear();
    }
    beast::error_code ec;
    http::read(socket_, buf, parser, ec);
    if (ec) throw std::runtime_error("read_reply: " + ec.message());
    buffer_.assign(static_cast<const char*>(buf.data().data()), buf.size());
    HttpReply r;
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(res.body());
    return r;
}

bool H1Client::is_closed_by_peer() {
    char c;
    beast::error_code ec;
    // Blocks until a byte or an error comes. A byte that arrives is consumed and gives false, so
    // this belongs after the last expected reply has been read.
    std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec;
}

HttpReply h1_request(std::uint16_t port, std::string_view method, std::string_view target,
                     const Fields& headers, std::optional<std::string_view> body) {
    H1Client c(port);
    c.request(method, target, headers, body);
    return c.read_reply(method == "HEAD");
}

// ---- HTTP/2 ----

struct H2ClientCallbacks {
    static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& st = self(user).streams_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // Trailers also come in HEADERS frames, so they end up in the same list after the response
        // headers.
        if (n == ":status") st.reply.status = std::stoi(v);
        else st.reply.headers.emplace_back(std::move(n), std::move(v));
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        auto& st = self(user).streams_[id];
        std::string piece(reinterpret_cast<const char*>(data), len);
        st.reply.body += piece;
        // The pieces are kept as nghttp2 delivers them, so a test can see that a body came in
        // steps.
        st.reply.chunks.push_back(std::move(piece));
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        // A reset stream is closed as well, so done does not mean that the reply is complete.
        self(user).streams_[id].done = true;
        return 0;
    }

    static ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& st = self(user).streams_[id];
        // With 40000 bytes to send and a length of 16384, three calls copy 16384, 16384 and 7232
        // bytes, and the third sets EOF. An empty upload copies nothing and sets EOF on the first
        // call.
        std::size_t n = std::min(length, st.upload.size() - st.upload_off);
        std::memcpy(buf, st.upload.data() + st.upload_off, n);
        st.upload_off += n;
        if (st.upload_off == st.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Client::H2Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
    set_timeout(socket_, 60);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, H2ClientCallbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2ClientCallbacks::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2ClientCallbacks::on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Lets header values with leading or trailing spaces reach the test instead of being rejected
    // by the library.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    // The callbacks get this as their user pointer, so the client must stay at its address.
    // nghttp2 copies the callbacks and options, so both can be freed below.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    // HTTP/2 requires a SETTINGS frame at the start of the connection, ahead of any request.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::submit(std::string_view method, std::string_view path, const Fields& headers,
                              std::optional<std::string> body) {
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, std::string_view v) {
        nva.push_back(nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", method);
    add(":scheme", "http");
    add(":authority", "127.0.0.1");
    add(":path", path);
    for (const auto& [n, v] : headers) add(n, v);
    std::int32_t id;
    if (body) {
        nghttp2_data_provider provider;
        provider.source.ptr = nullptr;
        provider.read_callback = H2ClientCallbacks::read_upload;
        id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
        // The id is known only after the submit. Storing the body here is still in time, because
        // read_upload runs when flush asks for frames to send.
        streams_[id].upload = std::move(*body);
    } else {
        id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, this);
    }
    if (id < 0) throw std::runtime_error("submit failed");
    flush();
    return id;
}

void H2Client::reset(std::int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    flush();
}

void H2Client::flush() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        beast::error_code ec;
        asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec) {
            closed_ = true;
            return;
        }
    }
}

bool H2Client::pump() {
    // Queued frames must go out before the blocking read, or the server might never answer. The
    // flush after the read sends what the input caused, such as acknowledgements and window
    // updates.
    flush();
    if (closed_) return false;
    std::uint8_t buf[16384];
    beast::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) {
        closed_ = true;
        return false;
    }
    if (nghttp2_session_mem_recv(session_, buf, n) < 0) closed_ = true;
    flush();
    return !closed_;
}

HttpReply H2Client::wait(std::int32_t stream) {
    // Ends when the stream closes or the connection does, and the second case throws below. The
    // entry is erased at the end, so wait can be called once per stream.
    while (!streams_[stream].done && pump()) {
    }
    if (!streams_[stream].done) throw std::runtime_error("HTTP/2 stream not finished");
    HttpReply r = std::move(streams_[stream].reply);
    streams_.erase(stream);
    return r;
}

const HttpReply& H2Client::wait_body(std::int32_t stream, std::size_t n) {
    while (!streams_[stream].done && streams_[stream].reply.body.size() < n && pump()) {
    }
    // May hold fewer than n bytes if the stream or connection ended first. The reference points
    // into the entry that a later wait erases.
    return streams_[stream].reply;
}

bool connection_refused(std::uint16_t port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    // A successful connect and any other error both give false.
    return ec == asio::error::connection_refused;
}

std::uint16_t free_port() {
    asio::io_context ioc;
    // The kernel picks the port; the acceptor closes on return, so the number is free but not
    // reserved.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        // Linux lists one entry here per thread of the process; the test below skips "." and "..".
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int settled_thread_count(int expected) {
    // A joined thread can still be listed for a moment: the kernel wakes the
    // joiner before it removes the task entry.
    int n = thread_count();
    // Polls up to 200 times with 10 ms between, about two seconds. The last count is returned even
    // if it differs, so the caller's comparison shows the real number.
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

}  // namespace korv_test
