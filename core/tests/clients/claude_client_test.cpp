// The real Claude Code CLI with the gateway's environment from
// claude_code::env: through a settings.json written by claude_code::apply,
// and through the shell lines the Gateway screen shows.

#include <gtest/gtest.h>

#include <sstream>

#include "client_fixture.hpp"
#include "korv/hookups/claude_code.hpp"

namespace {

using namespace clients_test;
namespace claude_code = korv::claude_code;

// "NAME=value" pairs from the shell lines, as a shell would read them.
std::vector<std::string> from_shell_lines(const std::string& snippet) {
    std::vector<std::string> env;
    std::istringstream lines(snippet);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("export ")) << line;
        line.erase(0, 7);
        auto eq = line.find('=');
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            // '...' with '\'' for a quote inside
            std::string plain;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                if (value.compare(i, 4, "'\\''") == 0) {
                    plain += '\'';
                    i += 3;
                } else {
                    plain += value[i];
                }
            }
            value = plain;
        }
        env.push_back(line.substr(0, eq + 1) + value);
    }
    return env;
}

class ClaudeClient : public ClientTest {
protected:
    // A user's shell, with Claude Code's switches for traffic beyond the
    // gateway (update checks, telemetry, error reports) turned off.
    std::vector<std::string> env() const {
        return {path_env(),
                "HOME=" + tmp.home,
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                "DISABLE_AUTOUPDATER=1",
                "DISABLE_TELEMETRY=1",
                "DISABLE_ERROR_REPORTING=1",
                "DISABLE_NON_ESSENTIAL_MODEL_CALLS=1"};
    }

    // The settings Korvane writes into a copy's Claude Code folder.
    void apply_settings() {
        auto st = claude_code::apply(tmp.home + "/.claude", config());
        ASSERT_TRUE(st.ok()) << st.error();
    }

    Ran ask(const std::string& model, const std::string& prompt, std::vector<std::string> env) {
        return run_client(client_path("claude"), {"-p", prompt, "--model", model, "--allowedTools", "Bash"},
                          std::move(env));
    }

    void expect_shell_round_trip(const Ran& ran, const KindRoute& k) {
        EXPECT_NE(ran.out.find("Tool said:"), std::string::npos) << ran.describe();
        EXPECT_NE(ran.out.find(kShellMarker), std::string::npos) << ran.describe();
        expect_round_trip(k, "Bash", kShellMarker);
    }
};

class ClaudeTools : public ClaudeClient, public ::testing::WithParamInterface<KindRoute> {};

// The family alias reaches the route of that family, on each provider kind.
TEST_P(ClaudeTools, ShellRoundTripThroughTheFamilyAlias) {
    const KindRoute& k = GetParam();
    apply_settings();
    Ran ran = ask(k.alias, "Print the marker with Bash. #shell", env());
    expect_shell_round_trip(ran, k);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClaudeTools, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(ClaudeClient, ShellLinesOfTheGatewayScreen) {
    auto e = env();
    for (auto& pair : from_shell_lines(claude_code::shell_snippet(config()))) e.push_back(pair);
    ASSERT_EQ(e.size(), env().size() + 5);
    // The route's own wire id works as well as an alias.
    Ran ran = ask("claude-kv-resp", "Print the marker with Bash. #shell", e);
    expect_shell_round_trip(ran, kKinds[2]);
}

// Claude Code then sends the user's key as "x-api-key" next to the gateway
// token as a Bearer value; the token lets it in, and the key goes no further.
TEST_F(ClaudeClient, UsersOwnAnthropicKeyExported) {
    const std::string own = "sk-ant-api03-users-own-key-0123456789abcdef";
    apply_settings();
    auto e = env();
    e.push_back("ANTHROPIC_API_KEY=" + own);
    Ran ran = ask("sonnet", "Print the marker with Bash. #shell", e);
    expect_shell_round_trip(ran, kKinds[1]);
    EXPECT_EQ(ran.err.find("wrong or missing gateway token"), std::string::npos);
    expect_never_forwarded(own);
}

}  // namespace
