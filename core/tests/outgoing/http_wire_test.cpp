// The outgoing client against a raw server that records every byte it gets:
// what each request puts on the wire, how each reply comes back however it
// is spelled, and that a kept connection carries nothing from one exchange
// into the next.

#include "korv/outgoing/http_client.hpp"
#include "korv/outgoing/upstream.hpp"
#include "korv_test/raw_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using korv::HttpRequest;
using korv_test::kDefaultReply;
using korv_test::RawReply;
using korv_test::RawServer;

namespace {

std::shared_ptr<korv::HttpClient> new_client() { return std::make_shared<korv::HttpClient>(korv::HttpClientSettings{}); }

// Bytes as they can be read in a failure message: CR, LF and anything not
// printable escaped, a line break after each LF. A long body is cut short.
std::string escaped(std::string_view s, std::size_t limit = 2048) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes in all)";
    return out;
}

// Where two byte strings part, for a failure message.
std::string difference(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::size_t from = i < 40 ? 0 : i - 40;
    return "first difference at byte " + std::to_string(i) + "\n--- first (" + std::to_string(a.size()) +
           " bytes):\n" + escaped(a) + "\n--- second (" + std::to_string(b.size()) + " bytes):\n" + escaped(b) +
           "\n--- around it, first:  " + escaped(a.substr(from, 80)) + "\n--- around it, second: " +
           escaped(b.substr(from, 80));
}

std::string big_text(std::size_t n) {
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// One request of the table, to "http://<host>:<port><path>".
struct WireCase {
    std::string name;
    std::string method;
    std::string path;
    std::vector<korv::HttpHeaders::Field> fields;  // added in this order, repeats kept
    std::string body;
    bool shared = false;  // the body goes as the shared body
    std::string host = "127.0.0.1";
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

std::vector<WireCase> wire_cases() {
    using F = std::vector<korv::HttpHeaders::Field>;
    const F json{{"content-type", "application/json"}};
    std::vector<WireCase> c{
        {"Get", "GET", "/v1/models", {}, ""},
        {"GetWithABodyLeavesItOut", "GET", "/v1/models", json, "{\"dropped\":true}"},
        {"Head", "HEAD", "/v1/models", {}, ""},
        {"HeadWithABodyLeavesItOut", "HEAD", "/v1/models", json, "{}"},
        {"MethodInLowerCase", "post", "/v1/messages", json, "{}"},
        {"PostJson", "POST", "/v1/messages", {{"content-type", "application/json"}, {"x-api-key", "sk-1"}},
         "{\"model\":\"m\",\"max_tokens\":1}"},
        {"PostWithoutContentType", "POST", "/v1/messages", {}, "{\"a\":1}"},
        {"PostWithAnEmptyBody", "POST", "/v1/messages", {}, ""},
        {"PostWithASharedBody", "POST", "/v1/messages", json, "{\"shared\":1}", true},
        {"PutWithABody", "PUT", "/v1/things/1", json, "{\"c\":1}"},
        {"DeleteWithoutABody", "DELETE", "/v1/things/1", {}, ""},
        {"DeleteWithABody", "DELETE", "/v1/things/1", json, "{\"why\":\"x\"}"},
        {"PatchWithABody", "PATCH", "/v1/things/1", json, "{\"p\":2}"},
        {"PatchWithoutABody", "PATCH", "/v1/things/1", {}, ""},
        {"Options", "OPTIONS", "/v1/models", {}, ""},
        {"FieldWithAnEmptyValue", "GET", "/v1/models", {{"x-empty", ""}, {"x-after", "1"}}, ""},
        {"CallersUserAgent", "GET", "/v1/models", {{"x-before", "1"}, {"user-agent", "claude-cli/2.0 (external)"}}, ""},
        {"CallersEmptyUserAgent", "GET", "/v1/models", {{"user-agent", ""}}, ""},
        {"CallersAccept", "POST", "/v1/messages", {{"accept", "text/event-stream"}, {"content-type", "application/json"}},
         "{}"},
        {"CallersEmptyAccept", "GET", "/v1/models", {{"accept", ""}}, ""},
        {"CallersHost", "GET", "/v1/models", {{"x-before", "1"}, {"host", "api.example.com"}}, ""},
        {"CallersEmptyHost", "GET", "/v1/models", {{"x-before", "1"}, {"host", ""}}, ""},
        {"CallersEmptyContentType", "POST", "/v1/messages", {{"content-type", ""}}, "{}"},
        {"CallersContentLength", "POST", "/v1/messages", {{"content-length", "7"}, {"content-type", "application/json"}},
         "{\"a\":1}"},
        {"CallersContentType", "PUT", "/v1/files", {{"content-type", "text/plain; charset=utf-8"}}, "plain text"},
        {"CallersConnectionClose", "GET", "/v1/models", {{"connection", "close"}}, ""},
        {"PathWithAQuery", "GET", "/v1/models?a=1&b=%20x", {}, ""},
        {"QueryWithoutAPath", "GET", "?beta=true", {}, ""},
        {"NoPath", "GET", "", {}, ""},
        {"RootPath", "GET", "/", {}, ""},
        {"Fragment", "GET", "/v1/models#part", {}, ""},
        {"DotSegments", "GET", "/v1/./x/../models", {}, ""},
        {"EncodedDotSegments", "GET", "/v1/%2e%2e/x/%2E/models", {}, ""},
        {"SegmentsBeginningWithADot", "GET", "/v1/.well-known/..x/models", {}, ""},
        {"RepeatedSlashes", "GET", "//v1//models/", {}, ""},
        {"EmptyQuery", "GET", "/v1/models?", {}, ""},
        {"MalformedPercentEncoding", "GET", "/v1/a%zz/b%4", {}, ""},
        {"EncodedAndReservedCharacters", "GET", "/v1/a%2Fb/c:d@e!$'()*+,;=?q=%7B%22k%22%3A1%7D&z=~", {}, ""},
        {"ValuesWithInnerSpaces", "GET", "/v1/models",
         {{"x-spaced", "a  b"}, {"x-tabbed", "a\tb"}, {"x-words", "Bearer  abc def"}}, ""},
        {"ValuesWithOuterSpaces", "GET", "/v1/models", {{"x-lead", "  v"}, {"x-trail", "v  "}}, ""},
        {"ValueOfOnlySpaces", "GET", "/v1/models", {{"x-blank", "   "}, {"x-after", "1"}}, ""},
        {"RepeatedFieldNames", "GET", "/v1/models", {{"x-dup", "1"}, {"x-other", "o"}, {"x-dup", "2"}}, ""},
        {"HostName", "GET", "/v1/models", {}, "", false, "localhost"},
        {"HostNameWithATrailingDot", "GET", "/v1/models", {}, "", false, "localhost."},
        {"SubdomainOfLocalhost", "GET", "/v1/models", {}, "", false, "api.localhost"},
        {"HostNameInUpperCase", "GET", "/v1/models", {}, "", false, "LocalHost"},
        {"AddressAsOneNumber", "GET", "/v1/models", {}, "", false, "2130706433"},
        {"AddressInShortForm", "GET", "/v1/models", {}, "", false, "127.1"},
        {"UserAndPasswordInTheAddress", "GET", "/v1/models", {}, "", false, "user:pa%20ss@127.0.0.1"},
        {"LargeBody", "POST", "/v1/messages", json, big_text(300 * 1024)},
    };
    WireCase many{"ManyFieldsInOrder", "POST", "/v1/messages?beta=true", {}, "{\"stream\":true}"};
    many.fields = {{"x-api-key", "sk-ant-1"},
                   {"anthropic-version", "2023-06-01"},
                   {"anthropic-beta", "a-2025,b-2025"},
                   {"content-type", "application/json"},
                   {"accept", "application/json"},
                   {"x-stainless-lang", "js"},
                   {"x-stainless-os", "Linux"},
                   {"authorization", "Bearer t"},
                   {"user-agent", "claude-cli/2.0"},
                   {"x-app", "cli"},
                   {"accept-language", "*"},
                   {"sec-fetch-mode", "cors"},
                   {"x-zeta", "z"},
                   {"x-alpha", "a"}};
    c.push_back(many);
    return c;
}

HttpRequest request_of(const WireCase& c, std::uint16_t port) {
    HttpRequest r;
    r.method = c.method;
    r.url = "http://" + c.host + ":" + std::to_string(port) + c.path;
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    if (c.shared)
        r.shared_body = std::make_shared<const std::string>(c.body);
    else
        r.body = c.body;
    r.timeout = 10s;  // a difference must fail, not hang
    return r;
}

// The outcome of one exchange, as the reader of the reply sees it.
struct Outcome {
    bool ok = false;
    unsigned status = 0;
    korv::HttpHeaders headers;
    std::string body;
    korv::HttpError::Kind kind = korv::HttpError::Kind::other;
    std::string message;
};

Outcome outcome_of(const korv::HttpResult<korv::HttpReply>& r) {
    Outcome o;
    o.ok = r.ok();
    if (r) {
        o.status = r->status;
        o.headers = r->headers;
        o.body = r->body;
    } else {
        o.kind = r.error().kind;
        o.message = r.error().message + " / " + r.error().detail;
    }
    return o;
}

const char* kind_name(korv::HttpError::Kind k) {
    switch (k) {
        case korv::HttpError::Kind::connect: return "connect";
        case korv::HttpError::Kind::timeout: return "timeout";
        case korv::HttpError::Kind::cancelled: return "cancelled";
        case korv::HttpError::Kind::too_large: return "too_large";
        case korv::HttpError::Kind::other: return "other";
    }
    return "?";
}

std::string shown(const Outcome& o) {
    if (!o.ok) return std::string("failed (") + kind_name(o.kind) + "): " + o.message;
    std::string s = "status " + std::to_string(o.status) + "\n";
    for (const auto& [n, v] : o.headers) s += "  [" + escaped(n) + "] = [" + escaped(v) + "]\n";
    s += "  body: [" + escaped(o.body) + "]";
    return s;
}

// Whether two outcomes are alike as a reader sees them.
void expect_same(const Outcome& a, const Outcome& b) {
    bool same = a.ok == b.ok &&
                (a.ok ? a.status == b.status && a.headers == b.headers && a.body == b.body : a.kind == b.kind);
    EXPECT_TRUE(same) << "--- first: " << shown(a) << "\n--- second: " << shown(b);
}

// The connections of a run as first-use order: {0, 0, 1} is two requests on
// one connection, then a new one.
std::vector<std::size_t> connection_pattern(const std::vector<RawServer::Seen>& seen) {
    std::map<std::size_t, std::size_t> first;
    std::vector<std::size_t> out;
    for (const auto& s : seen) out.push_back(first.try_emplace(s.connection, first.size()).first->second);
    return out;
}

// The body a request carries onto the wire: none for GET and HEAD.
std::string body_sent(const WireCase& c) { return c.method == "GET" || c.method == "HEAD" ? "" : c.body; }

}  // namespace

class RequestBytes : public testing::TestWithParam<WireCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, RequestBytes, testing::ValuesIn(wire_cases()),
                         [](const testing::TestParamInfo<WireCase>& i) { return i.param.name; });

// Each request alone, from a new client: it goes out once, with its method
// and exactly the body it carries, and its reply comes back.
TEST_P(RequestBytes, GoesOutOnceWithItsBody) {
    RawServer server;
    ASSERT_TRUE(server.listening());
    const WireCase& c = GetParam();
    Outcome got = outcome_of(new_client()->fetch(request_of(c, server.port())));
    auto seen = server.seen();
    if (!got.ok && got.kind == korv::HttpError::Kind::connect) {
        // A name this system's resolver does not know ("localhost."): nothing is sent.
        EXPECT_EQ(seen.size(), 0u);
        GTEST_SKIP() << shown(got);
    }
    ASSERT_TRUE(got.ok) << shown(got);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, c.method == "HEAD" ? "" : "{}");
    ASSERT_EQ(seen.size(), 1u);
    const std::string& bytes = seen[0].bytes;
    RecordProperty("sent", escaped(bytes, 1024));
    EXPECT_TRUE(bytes.starts_with(c.method + " ")) << escaped(bytes);
    const std::size_t head_end = bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(bytes.substr(head_end + 4) == body_sent(c)) << difference(bytes.substr(head_end + 4), body_sent(c));
    EXPECT_EQ(bytes.find("Expect:"), std::string::npos);
}

// The whole table over one client, one request after another, against each
// request alone from a new client: a kept connection carries nothing of one
// request into the next.
TEST(RequestBytesInTurn, OneClientSendsTheWholeTableAsNewClientsDo) {
    const auto cases = wire_cases();
    RawServer server;
    ASSERT_TRUE(server.listening());
    // Per run (alone, in turn), per case: the outcome and the bytes the server got.
    std::vector<std::vector<Outcome>> got(2);
    std::vector<std::vector<std::vector<std::string>>> sent(2);
    auto kept = new_client();
    for (std::size_t run = 0; run < 2; ++run) {
        for (const auto& c : cases) {
            const std::size_t before = server.seen().size();
            auto client = run == 0 ? new_client() : kept;
            got[run].push_back(outcome_of(client->fetch(request_of(c, server.port()))));
            auto seen = server.seen();
            std::vector<std::string> bytes;
            for (std::size_t i = before; i < seen.size(); ++i) bytes.push_back(seen[i].bytes);
            sent[run].push_back(std::move(bytes));
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_same(got[0][i], got[1][i]);
        ASSERT_EQ(sent[1][i].size(), sent[0][i].size());
        for (std::size_t k = 0; k < sent[0][i].size(); ++k)
            EXPECT_TRUE(sent[0][i][k] == sent[1][i][k]) << difference(sent[0][i][k], sent[1][i][k]);
    }
}

// The default port, written out or left implicit, needs port 80 itself; it
// is left out of the Host field.
TEST(RequestBytesInTurn, DefaultPortFormsGoOutWithoutThePort) {
    RawServer server({}, 80);
    if (!server.listening()) GTEST_SKIP() << "port 80 is not free to bind here";
    struct Form {
        std::string url, line, host;
    };
    const std::vector<Form> forms{{"http://127.0.0.1:80/v1/models", "GET /v1/models ", "127.0.0.1"},
                                  {"http://127.0.0.1/v1/models", "GET /v1/models ", "127.0.0.1"},
                                  {"http://127.0.0.1", "GET / ", "127.0.0.1"},
                                  {"http://127.0.0.1:/v1/models", "GET /v1/models ", "127.0.0.1"},
                                  {"http://localhost/v1/models", "GET /v1/models ", "localhost"}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.url);
        const std::size_t before = server.seen().size();
        HttpRequest r;
        r.method = "GET";
        r.url = f.url;
        r.timeout = 10s;
        auto reply = new_client()->fetch(r);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), before + 1);
        RecordProperty("sent_to_" + f.url, escaped(seen[before].bytes));
        EXPECT_TRUE(seen[before].bytes.starts_with(f.line)) << escaped(seen[before].bytes);
        EXPECT_NE(seen[before].bytes.find("\r\nHost: " + f.host + "\r\n"), std::string::npos) << escaped(seen[before].bytes);
    }
}

// The client's user agent, its default, another, or none: that field, or
// none at all.
TEST(RequestBytesInTurn, UserAgentSettingGoesOutAsSet) {
    RawServer server;
    ASSERT_TRUE(server.listening());
    for (std::string agent : {"Korvane/1.0.1", "Other/2.0 (linux; x64)", ""}) {
        SCOPED_TRACE("user agent \"" + agent + "\"");
        const std::size_t before = server.seen().size();
        korv::HttpClientSettings s;
        s.user_agent = agent;
        korv::HttpClient client(s);
        for (const char* method : {"GET", "POST"}) {
            HttpRequest r;
            r.method = method;
            r.url = server.base() + "/v1/models";
            r.timeout = 10s;
            auto reply = client.fetch(r);
            ASSERT_TRUE(reply.ok()) << reply.error().message;
        }
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), before + 2);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& bytes = seen[before + i].bytes;
            EXPECT_EQ(bytes.find("User-Agent:") != std::string::npos, !agent.empty()) << escaped(bytes);
            if (!agent.empty()) {
                EXPECT_NE(bytes.find("\r\nUser-Agent: " + agent + "\r\n"), std::string::npos);
            }
        }
    }
}

// A local server listening on ::1 alone, called by the name localhost:
// libcurl knows that name (and every name under it) as both loopback
// addresses, whatever the resolver says.
TEST(RequestBytesInTurn, LocalhostServedOverIpv6AloneIsReached) {
    RawServer server({}, 0, true);
    if (!server.listening()) GTEST_SKIP() << "no ::1 to listen on here";
    for (const char* host : {"localhost", "api.localhost"}) {
        SCOPED_TRACE(host);
        const std::size_t before = server.seen().size();
        HttpRequest r;
        r.method = "GET";
        r.url = "http://" + std::string(host) + ":" + std::to_string(server.port()) + "/v1/models";
        r.timeout = 10s;
        Outcome got = outcome_of(new_client()->fetch(r));
        EXPECT_TRUE(got.ok) << shown(got);
        EXPECT_EQ(server.seen().size() - before, 1u);
    }
}

namespace {

// A scripted reply, what is asked for it, and what the reader gets.
struct ReplyCase {
    std::string name;
    std::vector<std::string> pieces;  // none: the server's usual reply
    bool close = false;
    std::string want;  // the outcome, as summary() gives it
    std::string method = "GET";
    std::vector<korv::HttpHeaders::Field> fields = {};  // of the request
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// "<status> <body>" of a reply, or "failed (<kind>)".
std::string summary(const Outcome& o) {
    if (!o.ok) return std::string("failed (") + kind_name(o.kind) + ")";
    return std::to_string(o.status) + " " + o.body;
}

// n interim replies of this status line, in one piece.
std::string interim_run(std::string_view line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) (out += line) += "\r\n\r\n";
    return out;
}

std::vector<ReplyCase> reply_cases() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string failed = "failed (other)";
    // A provider that sends 103s one by one, 20 ms apart, for 4 s.
    std::vector<std::string> slow_hints(200, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
    slow_hints.push_back(ok + "Content-Length: 2\r\n\r\n{}");
    return {
        {"ContentLength", {ok + "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"a\":\"bcd\"}"}, false,
         "200 {\"a\":\"bcd\"}"},
        {"ContentLengthAcrossWrites", {ok + "Content-Length: 10\r\nX-A: 1\r", "\n\r\n01234", "56789"}, false,
         "200 0123456789"},
        {"Chunked",
         {ok + "Transfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n",
          "6\r\ndata: \r\n", "A\r\n0123456789\r\n", "0\r\n\r\n"}, false, "200 data: 0123456789"},
        {"ChunkedWithExtensionsAndTrailers",
         {ok + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6;q=\"a b\";r\r\n world\r\n",
          "0\r\nX-Trailer: t\r\nX-Other: o\r\n\r\n"}, false, "200 hello world"},
        {"ChunkedWithAContentLengthToo", {ok + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
         false, "200 hi"},
        {"CloseDelimitedBody", {ok + "Connection: close\r\nContent-Type: text/plain\r\n\r\nuntil the end", " of it"},
         true, "200 until the end of it"},
        {"Http10CloseDelimitedBody", {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold style"}, true,
         "200 old style"},
        {"Http10WithContentLength", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"Http10KeptAlive", {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"CloseAfterALength", {ok + "Connection: close\r\nContent-Length: 2\r\n\r\n{}"}, true, "200 {}"},
        {"CloseAmongOtherTokens", {ok + "Connection: x-trace, Close\r\nContent-Length: 2\r\n\r\n{}"}, true, "200 {}"},
        {"RequestAskingToClose", {}, false, "200 {}", "GET", {{"connection", "close"}}},
        {"BytesBeyondTheLength", {ok + "Content-Length: 2\r\n\r\n{}extra"}, false, "200 {}"},
        {"UnreadableContentLength", {ok + "Content-Length: two\r\n\r\n{}"}, true, failed},
        {"TwoContentLengthsShorterFirst", {ok + "Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"TwoContentLengthsLongerFirst", {ok + "Content-Length: 52\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"ContinueBeforeTheReply",
         {"HTTP/1.1 100 Continue\r\n\r\n", ok + "Content-Length: 2\r\nX-Final: yes\r\n\r\n{}"}, false, "200 {}"},
        {"EarlyHintsBeforeTheReply",
         {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", ok + "Content-Length: 2\r\n\r\n{}"}, false,
         "200 {}"},
        {"AFewInterimReplies",
         {interim_run("HTTP/1.1 100 Continue", 3) + interim_run("HTTP/1.1 103 Early Hints", 3) + ok +
          "Content-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"TwentyThousandContinues", {interim_run("HTTP/1.1 100 Continue", 20000) + ok + "Content-Length: 2\r\n\r\n{}"},
         true, failed},
        {"EarlyHintsOneByOneForSeconds", slow_hints, true, failed},
        {"SwitchingProtocolsIsAReplyNotAnInterimOne",
         {"HTTP/1.1 101 Switching Protocols\r\n\r\n", ok + "Content-Length: 2\r\n\r\n{}"}, true,
         "101 " + ok + "Content-Length: 2\r\n\r\n{}"},
        {"NoContent", {"HTTP/1.1 204 No Content\r\nX-Id: 7\r\n\r\n"}, false, "204 "},
        {"NotModifiedWithALength", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n"}, false,
         "304 "},
        {"HeadWithALength", {ok + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\n"}, false, "200 ", "HEAD"},
        {"FoldedFieldLine", {ok + "X-Folded: one\r\n  two\r\n\tthree\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"FieldNamesInOddCase", {ok + "cOnTeNt-TyPe: text/plain\r\nX-ODD-Name: v\r\ncontent-LENGTH: 2\r\n\r\nok"}, false,
         "200 ok"},
        {"RepeatedFieldNames",
         {ok + "Set-Cookie: a=1\r\nX-Dup: 1\r\nContent-Length: 2\r\nset-cookie: b=2\r\nX-DUP: 2\r\n\r\n{}"}, false,
         "200 {}"},
        {"OddlySpacedValues",
         {ok + "X-Empty:\r\nX-Blank:   \r\nX-Tight:v\r\nX-Pad:  a  b  \r\nX-Tab:\tt\t\r\nContent-Length: 2\r\n\r\n{}"},
         false, "200 {}"},
        {"StatusWithoutAReason", {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}"}, false, "200 {}"},
        {"UnusualStatusAndReason", {"HTTP/1.1 418 I'm a teapot (really)\r\nContent-Length: 3\r\n\r\ntea"}, false,
         "418 tea"},
        {"ErrorStatusWithABody", {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 3\r\nContent-Length: 4\r\n\r\nbusy"},
         false, "503 busy"},
        {"BareLineFeeds", {"HTTP/1.1 200 OK\nContent-Length: 2\nX-Lf: 1\n\n{}"}, false, "200 {}"},
        {"BodyShorterThanItsLength", {ok + "Content-Length: 10\r\n\r\nabc"}, true, failed},
        {"ChunkedBodyCutShort", {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}, true, failed},
        {"ClosedWithoutAReply", {}, true, failed},
        {"NotHttpAtAll", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, true, failed},
        {"StatusOfFourDigits", {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}"}, true, failed},
        {"UnknownMinorVersion", {"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\n{}"}, true, failed},
        {"UnknownMajorVersion", {"HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\n{}"}, true, failed},
        {"NulInAValue", {ok + "X-Bad: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\n{}"}, true, failed},
        {"LineWithoutAColon", {ok + "X-Good: 1\r\nno colon here\r\nContent-Length: 2\r\n\r\n{}"}, true, failed},
    };
}

}  // namespace

class Replies : public testing::TestWithParam<ReplyCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Replies, testing::ValuesIn(reply_cases()),
                         [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

// The scripted reply answers the first request; a second request on the
// same client then gets its own answer, whatever state the first left the
// connection in.
TEST_P(Replies, ReadAsLibcurlReadsThemAndTheNextRequestGetsItsOwn) {
    const ReplyCase& c = GetParam();
    RawServer server([&](std::size_t index) -> std::optional<RawReply> {
        if (index == 0 && (!c.pieces.empty() || c.close)) return RawReply{c.pieces, c.close};
        if (index == 0) return std::nullopt;
        return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"again\":1}"}, false};
    });
    ASSERT_TRUE(server.listening());
    auto client = new_client();
    HttpRequest r;
    r.method = c.method;
    r.url = server.base() + "/v1/reply";
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    r.timeout = 5s;
    Outcome first = outcome_of(client->fetch(r));
    HttpRequest again;
    again.method = "GET";
    again.url = server.base() + "/v1/again";
    again.timeout = 5s;
    Outcome second = outcome_of(client->fetch(again));
    EXPECT_EQ(summary(first), c.want) << shown(first);
    EXPECT_EQ(summary(second), "200 {\"again\":1}") << shown(second);
    auto seen = server.seen();
    EXPECT_EQ(seen.size(), 2u);
    RecordProperty("reply", shown(first));
    RecordProperty("kept_the_connection", connection_pattern(seen) == std::vector<std::size_t>{0, 0} ? "yes" : "no");
}

// A provider may close a kept connection while it is idle, without a word,
// and still read what comes in. The next request must not fail for that,
// nor reach the provider twice: it goes once, on a new connection. Both
// paths are taken: right after the close and after a pause.
TEST(KeptConnections, OneTheProviderClosedIsReplacedWithoutLosingTheRequest) {
    for (auto pause : {0ms, 1200ms}) {
        SCOPED_TRACE("pause " + std::to_string(pause.count()) + " ms");
        RawServer server([](std::size_t index) -> std::optional<RawReply> {
            if (index == 0) return RawReply{{kDefaultReply}, true};  // kept alive, then closed
            return std::nullopt;
        });
        ASSERT_TRUE(server.listening());
        auto client = new_client();
        HttpRequest first;
        first.method = "GET";
        first.url = server.base() + "/v1/first";
        ASSERT_TRUE(client->fetch(first).ok());
        std::this_thread::sleep_for(pause == 0ms ? 50ms : pause);  // the close has arrived
        HttpRequest second;
        second.url = server.base() + "/v1/second";
        second.body = "{\"n\":2}";
        auto reply = client->fetch(second);
        ASSERT_TRUE(reply.ok()) << reply.error().message << " " << reply.error().detail;
        EXPECT_EQ(reply->status, 200u);
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u) << "the second request reached the server once";
        EXPECT_NE(seen[1].bytes.find("/v1/second"), std::string::npos);
        EXPECT_EQ(seen[1].connection, 1u) << "on a new connection";
    }
}

namespace {

// What a provider leaves on a kept connection after its reply: a stale
// reply, which would answer the next request on it.
struct LeftoverCase {
    std::string name;
    std::vector<std::string> pieces;  // the reply, then what follows it
    std::string want;                 // the first outcome, as summary() gives it
    // libcurl reads bytes past the last chunk that come with it and drops
    // them: nothing is left to answer a later request, and the connection
    // is kept.
    bool kept = false;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

const std::string kStale = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"stale\":1}";

std::vector<LeftoverCase> leftover_cases() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string a = ok + "Content-Length: 7\r\n\r\n{\"a\":1}";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n";
    return {
        {"SecondReplyLater", {a, kStale}, "200 {\"a\":1}"},
        {"BytesPastTheLength", {a + kStale}, "200 {\"a\":1}"},
        {"BytesPastTheLengthLater", {a, kStale}, "200 {\"a\":1}"},
        {"BytesPastTheLastChunk", {chunked + kStale}, "200 {\"a\":1}", true},
        {"BytesPastTheLastChunkLater", {chunked, kStale}, "200 {\"a\":1}"},
        {"BodyWithNoContent", {"HTTP/1.1 204 No Content\r\n\r\n" + kStale}, "204 "},
        {"BodyAfterNoContent", {"HTTP/1.1 204 No Content\r\n\r\n", kStale}, "204 "},
        {"BodyWithNotModified", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + kStale}, "304 "},
        {"BodyAfterNotModified", {"HTTP/1.1 304 Not Modified\r\n\r\n", kStale}, "304 "},
    };
}

}  // namespace

class Leftovers : public testing::TestWithParam<LeftoverCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Leftovers, testing::ValuesIn(leftover_cases()),
                         [](const testing::TestParamInfo<LeftoverCase>& i) { return i.param.name; });

// Whatever followed a reply on its connection answers no later request:
// the connection is closed, the next requests go once each, on a new one,
// and get their own answers.
TEST_P(Leftovers, NeverAnswerTheNextRequest) {
    const LeftoverCase& c = GetParam();
    RawServer server([&](std::size_t index) -> std::optional<RawReply> {
        if (index == 0) return RawReply{c.pieces};
        const std::string body = "{\"n\":" + std::to_string(index) + "}";
        return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}};
    });
    ASSERT_TRUE(server.listening());
    auto client = new_client();
    HttpRequest r;
    r.method = "POST";
    r.url = server.base() + "/v1/messages";
    r.body = "{}";
    r.timeout = 5s;
    Outcome first = outcome_of(client->fetch(r));
    EXPECT_EQ(summary(first), c.want) << shown(first);
    std::this_thread::sleep_for(100ms);  // whatever follows has arrived
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("request " + std::to_string(n + 1));
        Outcome next = outcome_of(client->fetch(r));
        EXPECT_EQ(summary(next), "200 {\"n\":" + std::to_string(n) + "}") << shown(next);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u) << "each request reached the provider once";
    if (!c.kept) {
        EXPECT_NE(seen[1].connection, seen[0].connection) << "the first connection was not used again";
    }
}

// Many connections opened at once, one of which is left with a stale reply:
// that one is never used again, and the others are found and used again.
TEST(KeptConnections, OfManyOpenedAtOnceOnlyTheOneWithLeftoversIsRefused) {
    constexpr std::size_t kBurst = 8;
    RawServer server([&](std::size_t index) -> std::optional<RawReply> {
        // Held back 100 ms, so the requests of a burst overlap.
        std::vector<std::string> pieces{"", "", "", "", "", kDefaultReply};
        if (index == 3) pieces.push_back(kStale);
        return RawReply{pieces};
    });
    ASSERT_TRUE(server.listening());
    auto client = new_client();
    auto burst = [&] {
        std::vector<Outcome> got(kBurst);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kBurst; ++i)
            threads.emplace_back([&, i] {
                HttpRequest r;
                r.method = "GET";
                r.url = server.base() + "/v1/models";
                r.timeout = 5s;
                got[i] = outcome_of(client->fetch(r));
            });
        for (auto& t : threads) t.join();
        return got;
    };
    for (const auto& o : burst()) EXPECT_EQ(summary(o), "200 {}") << shown(o);
    std::this_thread::sleep_for(100ms);  // the stale reply has arrived
    for (const auto& o : burst()) EXPECT_EQ(summary(o), "200 {}") << shown(o);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2 * kBurst);
    std::set<std::size_t> first, second;
    for (std::size_t i = 0; i < seen.size(); ++i) (i < kBurst ? first : second).insert(seen[i].connection);
    EXPECT_FALSE(second.contains(seen[3].connection)) << "the connection with the stale reply was used again";
    std::size_t reused = 0;
    for (auto c : second) reused += first.count(c);
    EXPECT_GT(reused, 0u) << "none of the others was found again";
}

// After one connection reset, later failures of other kinds on the same
// client are each reported as what they are, not as that reset.
TEST(Failures, EachNamesWhatHappenedEvenAfterAReset) {
    struct Case {
        std::string name;
        RawReply reply;
        std::string host;
        std::string reason;  // in upstream::short_error's text
        bool system_error;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases{
        {"a reset", {{}, false, true}, "127.0.0.1", "Connection reset by peer", true},
        {"a line without a colon", {{ok + "no colon\r\n\r\n"}, true}, "127.0.0.1", "Header without colon", false},
        {"a NUL byte in a field", {{ok + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n"}, true}, "127.0.0.1",
         "Nul byte in header", false},
        {"no HTTP at all", {{"garbage\r\n\r\n"}, true}, "127.0.0.1", "HTTP/0.9", false},
        {"a reply cut short", {{ok + "Content-Length: 10\r\n\r\nabc"}, true}, "127.0.0.1", "7 bytes remaining", false},
        {"another reset", {{}, false, true}, "127.0.0.1", "Connection reset by peer", true},
        // localhost is ::1 first, refused here: that refusal is not the failure.
        {"a line without a colon, after an address refused", {{ok + "no colon\r\n\r\n"}, true}, "localhost",
         "Header without colon", false},
    };
    std::mutex m;
    std::size_t at = 0;
    RawServer server([&](std::size_t) -> std::optional<RawReply> {
        std::lock_guard lk(m);
        return cases[at].reply;
    });
    ASSERT_TRUE(server.listening());
    auto client = new_client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lk(m);
            at = i;
        }
        HttpRequest r;
        r.method = "GET";
        r.url = "http://" + c.host + ":" + std::to_string(server.port()) + "/v1/models";
        r.timeout = 5s;
        auto reply = client->fetch(r);
        ASSERT_FALSE(reply.ok());
        const std::string said = korv::upstream::short_error(reply.error());
        EXPECT_NE(said.find(c.reason), std::string::npos) << "said: " << said;
        EXPECT_EQ(reply.error().system_error.has_value(), c.system_error) << "said: " << said;
    }
}

namespace {

// A name the hosts file maps to 127.0.0.1, other than localhost (which
// neither engine asks the resolver for); empty when there is none. Read
// here, so the test never sends a query to a name server.
std::string loopback_name_from_hosts() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(words >> address) || address != "127.0.0.1") continue;
        while (words >> name) {
            const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            });
            const std::size_t dot = name.rfind('.');
            const char first = name[dot == std::string::npos ? 0 : dot + 1];
            if (plain && first >= 'a' && first <= 'z' && name != "localhost" && !name.ends_with(".localhost"))
                return name;
        }
    }
    return {};
}

}  // namespace

// A host name the system resolves: the server is reached and named in the
// Host field.
TEST(RequestBytesInTurn, ResolvedHostNameIsReached) {
    const std::string name = loopback_name_from_hosts();
    if (name.empty()) GTEST_SKIP() << "no name for 127.0.0.1 in /etc/hosts";
    RawServer server;
    ASSERT_TRUE(server.listening());
    HttpRequest r;
    r.url = "http://" + name + ":" + std::to_string(server.port()) + "/v1/messages";
    r.headers.set("content-type", "application/json");
    r.body = "{}";
    r.timeout = 10s;
    Outcome got = outcome_of(new_client()->fetch(r));
    EXPECT_TRUE(got.ok) << shown(got);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].bytes.find("\r\nHost: " + name + ":"), std::string::npos);
}

// localhost is ::1 first, then 127.0.0.1. Where ::1 takes connections but
// never finishes them (a listener with a full queue, like a dropped
// address), the request still goes to 127.0.0.1 well within the connect
// limit.
TEST(RequestBytesInTurn, AnAddressThatNeverAnswersGivesWayToTheNext) {
    int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(v6, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(v6, 0) != 0) {
        ::close(v6);
        GTEST_SKIP() << "no ::1 to listen on here";
    }
    socklen_t len = sizeof a;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin6_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    RawServer server({}, port);
    if (!server.listening()) {
        for (int c : fillers) ::close(c);
        ::close(v6);
        GTEST_SKIP() << "port " << port << " is taken on 127.0.0.1";
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest r;
        r.method = "GET";
        r.url = "http://localhost:" + std::to_string(port) + "/v1/models";
        r.connect_timeout = 5s;
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = new_client()->fetch(r);
        EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().message + " " + reply.error().detail);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    EXPECT_EQ(server.seen().size(), 2u);
    for (int c : fillers) ::close(c);
    ::close(v6);
}
