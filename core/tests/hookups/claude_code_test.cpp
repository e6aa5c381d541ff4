/*
 * Checks how a gateway configuration becomes environment variables, shell export lines and the env
 * member of a settings.json file, and how that member is taken out again. The same variables
 * appear in all three forms: address and token first, then one model variable for a tier that has
 * a route. The file tests run in a temporary home and compare exact text, so member order and
 * layout matter. Applying must keep what the user wrote and refuse a file it can't parse, while
 * removing leaves such a file alone and still succeeds.
 */
#include "korv/hookups/claude_code.hpp"

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "korv/base/json.hpp"

namespace {

using namespace desktop_test;
namespace claude_code = korv::claude_code;
namespace json = korv::json;
using korv::Tier;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The port stays as config() sets it, and the expected addresses rely on that being 8787.
korv::Config with_routes(std::vector<korv::Route> routes) {
    korv::Config c = config();
    c.token = "kv-tok";
    c.routes = std::move(routes);
    return c;
}

TEST(ClaudeCodeEnv, Table) {
    const std::pair<std::string, std::string> url{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8787"};
    const std::pair<std::string, std::string> tok{"ANTHROPIC_AUTH_TOKEN", "kv-tok"};
    // want is an ordered list, so a right set of variables in the wrong order fails. A tier
    // without a route gets no variable. Within a tier the flagged route wins (s2 over the earlier
    // s1), and without a flag the first one does.
    struct Row {
        const char* name;
        std::vector<korv::Route> routes;
        Pairs want;
    } rows[] = {
        {"no_routes", {}, {url, tok}},
        {"sonnet_only", {route("s1", "S", Tier::sonnet)}, {url, tok, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-kv-s1"}}},
        {"flagged_sonnet_wins",
         {route("s1", "S1", Tier::sonnet), route("s2", "S2", Tier::sonnet, true)},
         {url, tok, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-kv-s2"}}},
        {"first_sonnet_without_flag",
         {route("s1", "S1", Tier::sonnet), route("s2", "S2", Tier::sonnet)},
         {url, tok, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-kv-s1"}}},
        {"tiers_in_fixed_order",
         {route("h1", "H", Tier::haiku), route("s1", "S", Tier::sonnet), route("o1", "O", Tier::opus)},
         {url, tok, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-kv-o1"}, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-kv-s1"},
          {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-kv-h1"}}},
    };
    // In the last row the routes come as haiku, sonnet, opus, but the variables must come as opus,
    // sonnet, haiku.
    for (const Row& row : rows) EXPECT_EQ(claude_code::env(with_routes(row.routes)), row.want) << row.name;
}

TEST(ClaudeCodeSnippet, ExportLinesWithoutFinalNewline) {
    korv::Config c = with_routes({route("s1", "S", Tier::sonnet), route("h1", "H", Tier::haiku)});
    // Differs from the fixture's port, to show that the address is built from the config.
    c.port = 9001;
    EXPECT_EQ(claude_code::shell_snippet(c),
              "export ANTHROPIC_BASE_URL=http://127.0.0.1:9001\n"
              "export ANTHROPIC_AUTH_TOKEN=kv-tok\n"
              "export ANTHROPIC_DEFAULT_SONNET_MODEL=claude-kv-s1\n"
              "export ANTHROPIC_DEFAULT_HAIKU_MODEL=claude-kv-h1");
    // Without routes only the address and the token remain, and there is still no newline at the
    // end.
    EXPECT_EQ(claude_code::shell_snippet(with_routes({})),
              "export ANTHROPIC_BASE_URL=http://127.0.0.1:8787\nexport ANTHROPIC_AUTH_TOKEN=kv-tok");
}

TEST(ClaudeCodeSnippet, ValuesAShellWouldInterpretAreQuoted) {
    // Letters, digits and the marks . : / _ - stay bare, and so does an empty token. The other
    // rows are wrapped in single quotes, where a shell expands nothing. A single quote can't stand
    // inside such quotes, so it closes them, adds an escaped quote and opens them again: it's
    // becomes 'it'\''s'.
    struct Row {
        const char* name;
        const char* token;
        const char* shown;
    } rows[] = {
        {"ordinary_token", "kv-0123abcdef", "kv-0123abcdef"},
        {"dots_colons_slashes_underscores", "a.b:c/d_e-F9", "a.b:c/d_e-F9"},
        {"space", "kv tok", "'kv tok'"},
        {"command", "x;rm -rf ~", "'x;rm -rf ~'"},
        {"substitution", "$(id)", "'$(id)'"},
        {"backticks", "`id`", "'`id`'"},
        {"single_quote", "it's", "'it'\\''s'"},
        {"newline", "a\nexport B=1", "'a\nexport B=1'"},
        {"non_ascii", "k\xC3\xA9y", "'k\xC3\xA9y'"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        korv::Config c = with_routes({});
        c.token = row.token;
        std::string snippet = claude_code::shell_snippet(c);
        std::string line = "export ANTHROPIC_AUTH_TOKEN=" + std::string(row.shown);
        // With no routes the token is the last variable. The leading newline pins the start of the
        // line, and matching the end shows that nothing follows the value.
        EXPECT_TRUE(snippet.ends_with("\n" + line)) << row.name << ": " << snippet;
    }
}

class ClaudeCodeSettings : public DesktopHome {
protected:
    // Only a path: nothing here creates the folder. Applying has to create it, and removing must
    // not.
    std::string folder() const { return root + "/copy/claude"; }
    std::string file() const { return folder() + "/settings.json"; }
};

TEST_F(ClaudeCodeSettings, ApplyIntoAMissingFolderCreatesOnlyEnv) {
    korv::Config c = with_routes({route("s1", "S", Tier::sonnet)});
    ASSERT_TRUE(claude_code::apply(folder(), c));
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"env\": {\n"
              "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8787\",\n"
              "    \"ANTHROPIC_AUTH_TOKEN\": \"kv-tok\",\n"
              "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"claude-kv-s1\"\n"
              "  }\n"
              "}\n");
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ClaudeCodeSettings, ApplyPutsUserVariablesFirstAndDropsStaleOnes) {
    // The old env mixes two variables that apply manages with one of the user's. The haiku one is
    // stale because the new config has no haiku route.
    write_file(file(), R"({"theme": "dark",
      "env": {"ANTHROPIC_AUTH_TOKEN": "old", "ANTHROPIC_DEFAULT_HAIKU_MODEL": "claude-kv-gone", "MY_VAR": "1"},
      "hooks": {}})");
    korv::Config c = with_routes({route("o1", "O", Tier::opus)});
    ASSERT_TRUE(claude_code::apply(folder(), c));
    // The managed names are taken out and added again at the end, which puts MY_VAR first. env
    // itself keeps its place between theme and hooks.
    EXPECT_EQ(json::compact(*json::parse(read_file(file()))),
              R"({"theme":"dark","env":{"MY_VAR":"1","ANTHROPIC_BASE_URL":"http://127.0.0.1:8787",)"
              R"("ANTHROPIC_AUTH_TOKEN":"kv-tok","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-kv-o1"},"hooks":{}})");
    EXPECT_TRUE(read_file(file()).ends_with("}\n"));
}

TEST_F(ClaudeCodeSettings, ApplyReplacesAnEnvThatIsNotAnObject) {
    write_file(file(), R"({"env": "PATH=/x", "other": true})");
    // A string can't take variables, so the old value is lost, but the member keeps its place
    // before "other".
    ASSERT_TRUE(claude_code::apply(folder(), with_routes({})));
    EXPECT_EQ(json::compact(*json::parse(read_file(file()))),
              R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:8787","ANTHROPIC_AUTH_TOKEN":"kv-tok"},"other":true})");
}

TEST_F(ClaudeCodeSettings, ApplyRefusesFilesThatAreNotObjects) {
    // Cut off, an array, null, and an object with text after it: the last one shows that the whole
    // file must parse, not just its beginning.
    for (const char* content : {"{\"env\": ", "[\"env\"]", "null", "{} trailing"}) {
        write_file(file(), content);
        auto st = claude_code::apply(folder(), with_routes({}));
        ASSERT_FALSE(st) << content;
        EXPECT_EQ(st.error(), file() + " can't be read as a JSON object. Fix it or move it aside, then try again.");
        // The refusal has to come before any write, so the user's bytes are still there to be
        // repaired.
        EXPECT_EQ(read_file(file()), content);
    }
}

TEST_F(ClaudeCodeSettings, ApplyTreatsABlankFileAsEmptyAndRefusesAFolder) {
    // A file of nothing but white space counts as an empty object, although it is not valid JSON.
    write_file(file(), " \n\t");
    ASSERT_TRUE(claude_code::apply(folder(), with_routes({})));
    EXPECT_EQ(json::compact(*json::parse(read_file(file()))),
              R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:8787","ANTHROPIC_AUTH_TOKEN":"kv-tok"}})");

    // The file has to go first, because create_directories fails where a regular file has the same
    // name.
    fs::remove(file());
    fs::create_directories(file());
    auto st = claude_code::apply(folder(), with_routes({}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), file() + " can't be read as a JSON object. Fix it or move it aside, then try again.");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ClaudeCodeSettings, RemoveDropsAnEnvLeftEmpty) {
    write_file(file(), R"({"env": {"ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": "t"}, "a": 1, "last": 2})");
    // Both variables are managed ones, so env ends up empty and is removed as a whole instead of
    // staying as {}.
    ASSERT_TRUE(claude_code::remove(folder()));
    // The member that was last takes env's place.
    EXPECT_EQ(read_file(file()), "{\n  \"last\": 2,\n  \"a\": 1\n}\n");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ClaudeCodeSettings, RemoveKeepsUserVariables) {
    write_file(file(), R"({"env": {"ANTHROPIC_BASE_URL": "u", "KEEP": "k", "ANTHROPIC_DEFAULT_OPUS_MODEL": "m", "ALSO": "a"}})");
    ASSERT_TRUE(claude_code::remove(folder()));
    // Erasing moves the last member into the gap: ALSO takes the place of ANTHROPIC_BASE_URL,
    // which puts it before KEEP.
    EXPECT_EQ(json::compact(*json::parse(read_file(file()))), R"({"env":{"ALSO":"a","KEEP":"k"}})");
}

TEST_F(ClaudeCodeSettings, RemoveWithoutFileCreatesNothing) {
    // Nothing to remove counts as success.
    ASSERT_TRUE(claude_code::remove(folder()));
    EXPECT_FALSE(exists(folder()));
}

TEST_F(ClaudeCodeSettings, RemoveWithoutEnvStillRewritesPretty) {
    write_file(file(), R"({"a":[1,2],"b":{}})");
    ASSERT_TRUE(claude_code::remove(folder()));
    // The file is written again even though no member was removed, so its compact text comes back
    // indented by two spaces.
    EXPECT_EQ(read_file(file()), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n");
}

TEST_F(ClaudeCodeSettings, RemoveLeavesUnreadableFilesAlone) {
    for (const char* content : {"{oops", "[1]", "\"text\""}) {
        write_file(file(), content);
        // Unlike apply, remove reports success here and leaves the content as it is.
        EXPECT_TRUE(claude_code::remove(folder())) << content;
        EXPECT_EQ(read_file(file()), content);
    }
}

TEST_F(ClaudeCodeSettings, WriteFailureIsReported) {
    write_file(file() + "/blocker", "x");
    auto st = claude_code::apply(folder(), with_routes({}));
    ASSERT_FALSE(st);
    // A folder in place of the file cannot be read as JSON, so it is refused by name.
    EXPECT_TRUE(st.error().starts_with(file())) << st.error();

    // settings.json is a folder at this point and must go before a regular file can be written
    // under that name.
    fs::remove_all(folder());
    write_file(file(), "{}");
    // The new text goes to a temporary file beside the target first. A folder under that name
    // blocks it, and since the name holds the process id, the test must work it out in the same
    // process.
    fs::create_directories(korv::paths::temp_sibling(file(), static_cast<long>(getpid())));
    auto st2 = claude_code::apply(folder(), with_routes({}));
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().starts_with("Couldn't write " + file() + ": ")) << st2.error();
    EXPECT_EQ(read_file(file()), "{}");
}

}  // namespace
