/*
 * Scripts a fake model provider for tests that run real command-line clients through the gateway,
 * then checks what arrived there. Building the fixture makes a throwaway folder tree, installs the
 * reply function on the fake and points the process environment at the tree. A test then runs a
 * client, whose requests pass through the gateway to the fake, which picks each reply from the
 * request alone and keeps no state between turns. The checks read the fake's recorded requests and
 * the gateway's log, so they belong after the client run.
 */
#include "client_fixture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "korv_test/scripted.hpp"

namespace json = korv::json;
namespace scripted = korv_test::scripted;
namespace fs = std::filesystem;
using korv_test::Recorded;
using korv_test::Reply;

namespace clients_test {

// Applying this to kGreetingBefore must give exactly kGreetingAfter, and its added file must equal
// kAddedFile, so a change here needs the same change there. The characters beyond ASCII are
// spelled as UTF-8 bytes.
const std::string kPatch =
    "*** Begin Patch\n"
    "*** Update File: greeting.txt\n"
    "@@\n"
    " hello\n"
    "-world\n"
    "+Korvane \xC2\xABk\xC3\xB6rv\xC2\xBB \xE2\x80\x94 tab\there \"quoted\" back\\slash \xF0\x9F\x93\x9D\n"
    "*** Add File: notes/added.txt\n"
    "+first line\n"
    "+  second line, indented\n"
    "*** End Patch";
const std::string kGreetingBefore = "hello\nworld\n";
const std::string kGreetingAfter =
    "hello\nKorvane \xC2\xABk\xC3\xB6rv\xC2\xBB \xE2\x80\x94 tab\there \"quoted\" back\\slash \xF0\x9F\x93\x9D\n";
const std::string kAddedFile = "first line\n  second line, indented\n";

// The path and upstream columns are matched against recorded requests, so they must agree with
// what the gateway harness sets up.
const KindRoute kKinds[3] = {
    {"anthropic", "anth", "opus", "/v1/messages", "up-anth"},
    {"open_ai", "chat", "sonnet", "/v1/chat/completions", "up-chat"},
    {"responses", "resp", "haiku", "/v1/responses", "up-resp"},
};

void PrintTo(const KindRoute& k, std::ostream* os) { *os << k.kind; }

namespace {

// The shell tools of the clients and how each takes its command: Claude
// Code's, and Codex's (which one it offers depends on its version and the
// model's catalog entry).
struct ShellTool {
    std::string_view name;
    // Key in the tool's input object that holds the command line.
    std::string_view command_key;
};
// Order matters: the first entry the request offers is the one called.
constexpr ShellTool kShellTools[] = {{"Bash", "command"}, {"exec_command", "cmd"}, {"shell_command", "command"}};

Reply answer(const Recorded& r) {
    json::value body = r.json();
    std::string said = scripted::user_text(body);
    scripted::Turn t;
    // Tested before the markers, because a request carrying a tool result can still hold the
    // "#shell" or "#patch" turn that led to it. Testing the markers first would call the tool
    // again instead of ending the exchange.
    if (scripted::has_tool_result(body)) {
        t.text = "Tool said: " + scripted::tool_results(body);
    } else if (said.find("#shell") != std::string::npos) {
        for (const ShellTool& tool : kShellTools) {
            if (!scripted::offers_tool(body, tool.name)) continue;
            t.tool_name = tool.name;
            t.tool_input[tool.command_key] = kShellCommand;
            if (tool.name == "Bash") t.tool_input["description"] = "Print a marker";
            break;
        }
    } else if (said.find("#patch") != std::string::npos && scripted::offers_tool(body, "apply_patch")) {
        t.tool_name = "apply_patch";
        t.tool_input = json::object{{"input", kPatch}};
    }
    // Also catches a marker whose tool was not offered: "#shell" with none of the listed tools
    // leaves both fields empty and gets the plain greeting.
    if (t.text.empty() && t.tool_name.empty()) t.text = std::string(kHelloText);
    return scripted::reply(r, t);
}

std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
    // Parameterized tests have slashes in their names, which would nest dump folders:
    // "Kinds/Suite.Case/0" becomes "Kinds_Suite.Case_0".
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Every request the fake got, for reading what the clients send.
void dump(const std::vector<Recorded>& requests, const std::string& folder) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Recorded& r = requests[i];
        json::array headers;
        // Name and value pairs rather than an object, so repeated headers and their order survive.
        for (const auto& [n, v] : r.headers) headers.push_back(json::array{json::string(n), json::string(v)});
        json::value body = r.json();
        // A body that parses to null is written as its raw text, so it can still be read in the
        // dump.
        json::object o{{"method", r.method}, {"target", r.target}, {"headers", headers},
                       {"body", body.is_null() ? json::value(json::string(r.body)) : body}};
        std::ofstream(folder + "/" + std::to_string(i) + ".json") << json::pretty(o, true);
    }
}

// One line per request, for failure messages.
std::string summary(const std::vector<Recorded>& requests) {
    std::string s;
    for (const Recorded& r : requests) {
        json::value body = r.json();
        s += r.method + " " + r.path + " model=" + std::string(json::str(body, "model").value_or("?")) + " tools=[";
        for (const auto& n : scripted::tool_names(body)) s += n + " ";
        s += "] result=" + std::string(scripted::has_tool_result(body) ? "yes" : "no") + "\n";
    }
    return s;
}

}  // namespace

std::string client_path(std::string_view name) {
    const char* bin = std::getenv("KORV_CLIENTS_BIN");
    std::string path = std::string(bin ? bin : "") + "/" + std::string(name);
    // The failure is not fatal: the path is returned anyway and the test goes on.
    if (!bin || access(path.c_str(), X_OK) != 0)
        ADD_FAILURE() << path << " is missing: run scripts/install-deps to install the pinned clients";
    return path;
}

TempRoot::TempRoot() {
    std::string templ = "/var/tmp/korv-clients-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a folder under /var/tmp");
    root = templ;
    home = root + "/home";
    work = root + "/work";
    // Only named here; unlike home and work, this folder is not created.
    data = root + "/data";
    fs::create_directories(home);
    fs::create_directories(work);
}

TempRoot::~TempRoot() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
}

ClientTest::ClientTest() {
    gateway.fake.on_any(answer);
    // Korvane's own side of the hookups (Codex's state, its catalog) lives
    // in the throwaway tree too.
    setenv("HOME", tmp.home.c_str(), 1);
    setenv("KORVANE_DATA_DIR", tmp.data.c_str(), 1);
    setenv("CODEX_HOME", (tmp.home + "/.codex").c_str(), 1);
}

// Runs before the members are destroyed, so the fake's requests can still be read.
ClientTest::~ClientTest() {
    auto seen = gateway.fake.requests();
    if (const char* folder = std::getenv("KORV_CLIENTS_DUMP")) dump(seen, std::string(folder) + "/" + test_name());
    if (HasFailure()) std::cerr << "Requests the provider got:\n" << summary(seen);
}

korv::Config ClientTest::config() const {
    // A copy, so setting the port leaves the gateway's shared configuration alone.
    korv::Config c = *gateway.shared->config();
    c.port = gateway.port;
    return c;
}

std::string ClientTest::path_env() {
    // Codex's launcher is a Node script; node must be on the PATH.
    const char* node = std::getenv("KORV_NODE");
    std::string node_dir = node ? fs::path(node).parent_path().string() : "/usr/bin";
    // A whole environment entry, ready for run_client's env. With KORV_NODE=/opt/node/bin/node it
    // starts "PATH=/opt/node/bin:".
    return "PATH=" + node_dir + ":/usr/local/bin:/usr/bin:/bin";
}

// The client gets env as its entire environment; the variables set by the constructor do not reach
// it unless the caller passes them. The program is started without a PATH search.
Ran ClientTest::run_client(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    Ran ran = clients_test::run(Command{program, std::move(args), std::move(env), tmp.work, std::chrono::seconds(90)});
    EXPECT_TRUE(ran.succeeded()) << program << " " << ran.describe();
    return ran;
}

std::vector<Recorded> ClientTest::requests(std::string_view path_end) const {
    std::vector<Recorded> out;
    for (auto& r : gateway.fake.requests())
        if (r.path.ends_with(path_end)) out.push_back(r);
    return out;
}

// The offer and the result may be found in different requests, as a round trip takes at least two:
// one that draws the call and one that brings its result back.
void ClientTest::expect_round_trip(const KindRoute& k, std::string_view tool, std::string_view result) const {
    bool offered = false, answered = false;
    for (const Recorded& r : requests(k.path)) {
        json::value body = r.json();
        // Requests for other models on the same path count neither for nor against the round trip.
        if (json::str(body, "model") != k.upstream) continue;
        offered = offered || scripted::offers_tool(body, tool);
        answered = answered || scripted::tool_results(body).find(result) != std::string::npos;
    }
    EXPECT_TRUE(offered) << k.kind << ": no request to " << k.path << " for " << k.upstream << " offered " << tool;
    EXPECT_TRUE(answered) << k.kind << ": the tool's result \"" << result << "\" never reached " << k.path;
    for (const Recorded& r : gateway.fake.requests())
        EXPECT_TRUE(r.path == k.path || !scripted::has_tool_result(r.json()))
            << "the conversation also went to " << r.path;
    // The gateway saw every exchange through without a fault of its own.
    // (A stream's entry is written as it ends, maybe just after the client
    // has read its last event.)
    auto log = gateway.entries(gateway.fake.request_count());
    // Missing and surplus entries both fail: three provider requests need exactly three entries.
    EXPECT_EQ(log.size(), gateway.fake.request_count());
    for (const auto& e : log) {
        EXPECT_EQ(e.status, 200) << e.requested_model;
        EXPECT_EQ(e.error, std::nullopt) << e.requested_model;
    }
}

// Looks for the exact text in header values, bodies and the gateway's own error and retry notes;
// header names are not searched. The text must not be empty, since an empty one is found in every
// string and fails each check.
void ClientTest::expect_never_forwarded(std::string_view secret) const {
    for (const Recorded& r : gateway.fake.requests()) {
        for (const auto& [name, value] : r.headers)
            EXPECT_EQ(value.find(secret), std::string::npos) << "header " << name << " of " << r.path;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << "body of " << r.path;
    }
    for (const auto& e : gateway.shared->recent()) {
        EXPECT_EQ(e.error.value_or("").find(secret), std::string::npos);
        EXPECT_EQ(e.retry_note.value_or("").find(secret), std::string::npos);
    }
}

}  // namespace clients_test
