// The real Codex CLI, hooked up by codex::connect on a user's own
// config.toml, through the gateway to a provider of each kind, and let go
// again by codex::disconnect.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client_fixture.hpp"
#include "korv/hookups/codex.hpp"
#include "korv_test/scripted.hpp"

namespace {

using namespace clients_test;
namespace codex = korv::codex;
namespace json = korv::json;
namespace fs = std::filesystem;

// A config.toml as a user keeps it: comments, their own provider and
// model, a profile, an MCP server (one that is not installed here), a
// trusted project, and, as a privacy-minded user on a machine whose Codex
// comes from npm has it, no update check, usage data or feedback uploads.
const std::string kUserConfig = R"(# Codex settings (mine, edited by hand)
model = "gpt-5.1-codex"   # the everyday model
model_provider = "openai"
model_reasoning_effort = "medium"
check_for_update_on_startup = false

[profiles.deep]
model = "o3"
model_reasoning_effort = "high"   # for the hard ones

[model_providers.acme]
name = "Acme AI"
base_url = "https://api.acme.example/v1"
env_key = "ACME_API_KEY"
wire_api = "responses"

# Documentation lookups while coding.
[mcp_servers.docs]
command = "/nonexistent/docs-mcp"
args = ["--stdio"]
startup_timeout_sec = 2

[projects."/home/someone/src/app"]
trust_level = "trusted"

[analytics]
enabled = false

[feedback]
enabled = false
)";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class CodexClient : public ClientTest {
protected:
    void SetUp() override {
        write_file(codex::config_path(), kUserConfig);
        auto st = codex::connect(config());
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_TRUE(codex::status(config()).connected);
    }

    // Codex sees nothing but these three.
    std::vector<std::string> env() const {
        return {path_env(), "HOME=" + tmp.home, "CODEX_HOME=" + codex::home()};
    }

    Ran exec(std::vector<std::string> args) {
        // Strict: every key of the hooked-up file must be one Codex knows.
        std::vector<std::string> all{"exec",  "--strict-config",  "--skip-git-repo-check", "--color", "never",
                                     "--sandbox", "workspace-write"};
        all.insert(all.end(), args.begin(), args.end());
        return run_client(client_path("codex"), all, env());
    }

    // Disconnecting gives the user's file back as it was.
    void expect_disconnect_restores() {
        auto st = codex::disconnect();
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(read_file(codex::config_path()), kUserConfig);
        EXPECT_FALSE(codex::status(config()).connected);
    }
};

TEST_F(CodexClient, ListsTheCatalogModelsAndAnswersOnTheDefaultOne) {
    Ran listed = run_client(client_path("codex"), {"debug", "models"}, env());
    auto catalog = json::parse(listed.out);
    ASSERT_TRUE(catalog.ok()) << listed.describe();
    std::vector<std::string> slugs, names;
    if (const auto* models = json::get_array(*catalog, "models"))
        for (const auto& m : *models) {
            slugs.emplace_back(json::str(m, "slug").value_or(""));
            names.emplace_back(json::str(m, "display_name").value_or(""));
        }
    EXPECT_EQ(slugs, (std::vector<std::string>{"kv-anth", "kv-chat", "kv-resp"})) << listed.out;
    EXPECT_EQ(names, (std::vector<std::string>{"Anthro Model", "Chatty Model", "Respo Model"}));

    // No -m: the default model connect chose (the sonnet route).
    Ran said = exec({"Say hello."});
    EXPECT_NE(said.out.find(kHelloText), std::string::npos) << said.describe();
    auto chat = requests("/v1/chat/completions");
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(json::str(chat.back().json(), "model"), "up-chat");
    expect_disconnect_restores();
}

// The last route going while Codex is connected: the refresh keeps Codex's
// last catalog, so Codex still starts (and then hears from the gateway that
// no model is left) instead of refusing its catalog.
TEST_F(CodexClient, StillStartsAfterTheLastRouteIsRemoved) {
    korv::Config none = config();
    none.routes.clear();
    gateway.shared->set_config(none);
    auto refreshed = codex::refresh(none);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), "Add a model first: Codex needs at least one Korvane model to pick.");
    auto status = codex::status(none);
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.needs_update);

    std::vector<std::string> args{"exec",      "--strict-config",  "--skip-git-repo-check", "--color", "never",
                                  "--sandbox", "workspace-write", "Say hello."};
    Ran ran = clients_test::run(Command{client_path("codex"), args, env(), tmp.work, std::chrono::seconds(90)});
    ASSERT_TRUE(ran.started);
    EXPECT_FALSE(ran.timed_out) << ran.describe();
    const std::string all = ran.out + ran.err;
    EXPECT_EQ(all.find("model_catalog_json"), std::string::npos) << ran.describe();
    EXPECT_EQ(all.find("at least one model"), std::string::npos) << ran.describe();
    // It got as far as asking the gateway for the model it had picked.
    EXPECT_NE(all.find("Korvane has no models yet"), std::string::npos) << ran.describe();
}

class CodexTools : public CodexClient, public ::testing::WithParamInterface<KindRoute> {};

TEST_P(CodexTools, ShellCommandRoundTrip) {
    const KindRoute& k = GetParam();
    Ran ran = exec({"-m", std::string("kv-") + k.route, "Print the marker with the shell. #shell"});
    EXPECT_NE(ran.out.find("Tool said:"), std::string::npos) << ran.describe();
    EXPECT_NE(ran.out.find(kShellMarker), std::string::npos) << ran.describe();
    expect_round_trip(k, "exec_command", kShellMarker);
    expect_disconnect_restores();
}

TEST_P(CodexTools, ApplyPatchRoundTrip) {
    const KindRoute& k = GetParam();
    write_file(tmp.work + "/greeting.txt", kGreetingBefore);
    Ran ran = exec({"-m", std::string("kv-") + k.route, "Edit the greeting. #patch"});
    EXPECT_NE(ran.out.find("Tool said:"), std::string::npos) << ran.describe();
    // Codex applied the very patch the provider wrote.
    EXPECT_EQ(read_file(tmp.work + "/greeting.txt"), kGreetingAfter) << ran.describe();
    EXPECT_EQ(read_file(tmp.work + "/notes/added.txt"), kAddedFile);
    expect_round_trip(k, "apply_patch", "greeting.txt");
    // The call went back to the provider in the history as it was made.
    bool echoed = false;
    for (const auto& r : requests(k.path))
        for (const auto& call : korv_test::scripted::tool_calls(r.json()))
            echoed = echoed || (call.name == "apply_patch" && json::str(call.input, "input") == kPatch);
    EXPECT_TRUE(echoed) << "the patch did not come back in the history byte for byte";
    expect_disconnect_restores();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CodexTools, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
