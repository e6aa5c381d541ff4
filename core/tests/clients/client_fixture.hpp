#pragma once
// What the real-client tests share: the installed clients, a throwaway home
// under /var/tmp (never the real home, never /tmp, where Codex will not set
// up its helpers), the gateway with the fake provider scripted for what the
// clients do, and the checks on what reached the provider.
//
// The fake's script, by what the request's user turns say:
//   it carries a tool result          "Tool said: " and the result's text
//   "#shell", a shell tool offered    a call of it running kShellCommand
//   "#patch", apply_patch offered     a call of it with kPatch
//   anything else                     kHelloText

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client_run.hpp"
#include "korv/config/config.hpp"
#include "korv/base/json.hpp"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_harness.hpp"

namespace clients_test {

// What the scripted shell call prints: only running the command yields it.
inline constexpr std::string_view kShellCommand = "echo korvane-$((6*7))";
inline constexpr std::string_view kShellMarker = "korvane-42";
inline constexpr std::string_view kHelloText = "Hello from the fake provider.";

// The patch the fake has Codex apply: an update with context and an added
// file, with a tab, quotes, a backslash and characters beyond ASCII, which
// every converter on the way must carry unchanged.
extern const std::string kPatch;
// greeting.txt before and after the patch, and the added file.
extern const std::string kGreetingBefore;
extern const std::string kGreetingAfter;
extern const std::string kAddedFile;

// One route per provider kind, as the gateway harness sets them up.
struct KindRoute {
    const char* kind;      // "anthropic", "open_ai", "responses"
    const char* route;     // route id
    const char* alias;     // the family its route stands for
    const char* path;      // the path the provider is called on
    const char* upstream;  // the provider's model id
};
extern const KindRoute kKinds[3];
// Names a parameter in test output by its kind.
void PrintTo(const KindRoute& k, std::ostream* os);

// Path of an installed client ("claude", "codex"); fails the test when
// scripts/install-deps has not installed them.
std::string client_path(std::string_view name);

// A throwaway folder tree under /var/tmp, removed afterwards.
struct TempRoot {
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    std::string root;
    std::string home;  // root/home
    std::string work;  // root/work, where the client runs
    std::string data;  // root/data, Korvane's data folder
};

// The gateway, the scripted fake behind it and a throwaway home.
class ClientTest : public ::testing::Test {
protected:
    ClientTest();
    ~ClientTest() override;

    // The configuration as the window would hold it: the harness's
    // providers and routes on the gateway's real port.
    korv::Config config() const;
    // PATH as a user's shell has it, with node reachable.
    static std::string path_env();

    // Runs a client; the run must succeed within its time limit.
    Ran run_client(const std::string& program, std::vector<std::string> args, std::vector<std::string> env);

    // Every request the fake received, and those to a path ending so.
    std::vector<korv_test::Recorded> requests(std::string_view path_end = {}) const;
    // Checks that a tool round trip went through the route: the provider
    // was called on its path with its model, offered `tool`, and got the
    // tool's result back carrying `result`; the gateway recorded every
    // exchange as a success.
    void expect_round_trip(const KindRoute& k, std::string_view tool, std::string_view result) const;
    // No request reached the provider carrying this text in any header or
    // its body.
    void expect_never_forwarded(std::string_view secret) const;

    TempRoot tmp;
    korv_test::GatewayHarness gateway;
};

}  // namespace clients_test
