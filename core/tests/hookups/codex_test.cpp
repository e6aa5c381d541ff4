// Pointing Codex at the gateway through its own "config.toml", and back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "codex_fixture.hpp"
#include "korv/hookups/codex.hpp"
#include "korv/base/paths.hpp"

namespace {

using namespace codex_test;
namespace codex = korv::codex;

using CodexHookup = CodexHome;

// The state record when the config held none of the three keys. Compared byte for byte, so the
// indent, the key order and the missing final newline all count. A null stands for a key that was
// absent, which disconnect takes out again.
const char* kThreeNulls = "{\n  \"model_provider\": null,\n  \"model\": null,\n  \"model_catalog_json\": null\n}";

// The provider table as connect and refresh write it for two_routes(), whose port is 8787 and
// whose token is kToken. Key order matters, because the tests compare whole files.
std::string table_lines(const std::string& nl = "\n") {
    return "[model_providers.korvane]" + nl + "name = \"Korvane\"" + nl + "base_url = \"http://127.0.0.1:8787/v1\"" +
           nl + "wire_api = \"responses\"" + nl + "http_headers = { x-api-key = \"" + kToken + "\" }" + nl +
           "stream_idle_timeout_ms = 900000" + nl + "request_max_retries = 1" + nl;
}

TEST_F(CodexHookup, ConnectWithoutAnyFileWritesTheGoldenFile) {
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    // The catalog's path in the file is absolute and lies in this test's own data folder, so the
    // golden file carries a placeholder for it.
    EXPECT_EQ(read_file(config_toml), replace_all(test_data("codex/fresh.toml"), "@DATA@", data));
    // A file created from nothing is readable by its owner only; it contains the gateway's token.
    EXPECT_EQ(mode_of(config_toml), 0600u);
    EXPECT_EQ(read_file(state), kThreeNulls);
    // There was no file, so there is nothing to back up. An empty file does get a backup, as a
    // later test shows.
    EXPECT_FALSE(exists(backup));
    EXPECT_TRUE(exists(catalog));
    EXPECT_FALSE(exists(config_toml + ".korvane-tmp"));
}

TEST_F(CodexHookup, RichFileComesBackByteForByte) {
    std::string original = test_data("codex/rich.toml");
    // 0640 differs from the 0600 a new file gets, so the mode checks below can tell a kept mode
    // from a default one.
    write_file(config_toml, original, 0640);
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    EXPECT_EQ(read_file(config_toml), replace_all(test_data("codex/rich.connected.toml"), "@DATA@", data));
    EXPECT_EQ(mode_of(config_toml), 0640u);
    EXPECT_EQ(read_file(backup), original);
    // The record holds the values from before the connect. This file had no model_catalog_json,
    // hence the null.
    EXPECT_EQ(read_file(state),
              "{\n  \"model_provider\": \"openai-proxy\",\n  \"model\": \"gpt-5-codex\",\n"
              "  \"model_catalog_json\": null\n}");
    auto st = codex::status(two_routes());
    EXPECT_TRUE(st.connected);
    EXPECT_FALSE(st.needs_update);
    auto connected = read_file(config_toml);
    auto f = codex::refresh(two_routes());
    // True although the config's text stays the same: the result says that there was a table to
    // refresh, not that the config changed.
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ(read_file(config_toml), connected);

    ASSERT_TRUE(codex::disconnect().ok());
    EXPECT_EQ(read_file(config_toml), original);
    EXPECT_EQ(mode_of(config_toml), 0640u);
    // Only the record goes. The catalog and the backup outlive a disconnect, and because the
    // record is gone, the next connect writes a new one.
    EXPECT_FALSE(exists(state));
    EXPECT_TRUE(exists(catalog));
    EXPECT_EQ(read_file(backup), original);
}

// The one case here where disconnect does not give back the exact bytes: the added newline stays.
TEST_F(CodexHookup, FileWithoutFinalNewlineGainsOnlyThatNewline) {
    std::string original = "model = \"gpt-5\"\nmodel_provider = \"openai\"";
    write_file(config_toml, original);
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    // Keys that exist are changed where they stand, so model stays ahead of model_provider. The
    // missing key goes after the last top-level one, then a blank line and the table.
    EXPECT_EQ(read_file(config_toml), "model = \"kv-rsonn1\"\nmodel_provider = \"korvane\"\nmodel_catalog_json = \"" +
                                          data + "/codex-models.json\"\n\n" + table_lines());
    ASSERT_TRUE(codex::disconnect().ok());
    EXPECT_EQ(read_file(config_toml), original + "\n");
}

TEST_F(CodexHookup, ConnectThenDisconnectGivesBackTheBytes) {
    // Each row is a place where bytes get lost easily: a byte order mark with CRLF line ends,
    // blank lines at the end, comments with no key near them, a comment that belongs to the next
    // table, a tab before a comment. The last row has escaped NUL characters in both values; they
    // pass through the JSON record and must come back as the same escapes, not cut short.
    const char* rows[] = {
        "\xEF\xBB\xBF[profiles.x]\r\nmodel = \"o3\"\r\n",
        "model = \"gpt-5\"\n\n\n",
        "# only a comment\n",
        "# header comment\n\n# about profiles\n[profiles.x]\nmodel = \"o3\"\n",
        "[model_providers.a]\nx = 1\n[profiles]\n",
        "model_provider = \"openai\"\n[model_providers]\n# none yet\n",
        "model_provider = \"openai\"\t# tab\nmodel_catalog_json = \"/mine.json\"\n\n[model_providers.a]\nx = 1\n\n\n",
        "model_provider = \"a\\u0000b\"\nmodel = \"gpt\\u0000x\"\n",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        std::error_code ec;
        // Clears the record, the catalog and the backup of the row before; a backup in particular
        // would stay, since a later connect keeps the first one.
        std::filesystem::remove_all(data, ec);
        write_file(config_toml, text);
        ASSERT_TRUE(codex::connect(two_routes()).ok());
        EXPECT_TRUE(codex::status(two_routes()).connected);
        ASSERT_TRUE(codex::disconnect().ok());
        EXPECT_EQ(read_file(config_toml), text);
    }
}

TEST_F(CodexHookup, EmptyFileIsTreatedAsNoContent) {
    write_file(config_toml, "");
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    // The same result as with no file at all.
    EXPECT_EQ(read_file(config_toml), replace_all(test_data("codex/fresh.toml"), "@DATA@", data));
    // An empty string and not a missing value: the backup exists and is empty.
    EXPECT_EQ(read_file(backup), "");
    EXPECT_EQ(read_file(state), kThreeNulls);
    ASSERT_TRUE(codex::disconnect().ok());
    // The file stays, empty as it was, and is not removed.
    EXPECT_EQ(read_file(config_toml), "");
}

TEST_F(CodexHookup, UnreadableFileIsNeverOverwritten) {
    // Both members are functions of the config path because that path is known only at run time
    // and appears in some of the messages.
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
        std::function<std::string(const std::string&)> message;
    } rows[] = {
        {"not_toml", [](const std::string& p) { write_file(p, "model = \n[[\n"); },
         [](const std::string&) {
             // "model = " takes up columns 1 to 8, so the value is missed at column 9, where the
             // line ends.
             return std::string("Codex's config.toml can't be read (expected a value at line 1, column 9). "
                                "Fix it or move it aside, then try again.");
         }},
        {"duplicate_key", [](const std::string& p) { write_file(p, "model = 'a'\nmodel = 'b'\n"); },
         [](const std::string&) {
             // The position is that of the second definition, not the first.
             return std::string("Codex's config.toml can't be read (the key 'model' is defined twice at line 2, "
                                "column 1). Fix it or move it aside, then try again.");
         }},
        {"not_utf8", [](const std::string& p) { write_file(p, "model = \"\xff\"\n"); },
         [](const std::string& p) { return "Couldn't open " + p + ": the file is not valid UTF-8 text"; }},
        {"a_folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inner"); },
         [](const std::string& p) { return "Couldn't open " + p + ": " + korv::paths::os_error_text(EISDIR); }},
        // Unlike a missing file, a file where the Codex folder should be is not empty content.
        {"home_is_a_file",
         [](const std::string& p) { write_file(std::filesystem::path(p).parent_path().string(), "not a folder"); },
         [](const std::string& p) { return "Couldn't open " + p + ": " + korv::paths::os_error_text(ENOTDIR); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        // The rows leave a file, a folder, or a plain file in place of the Codex folder, so the
        // whole path is cleared each time. Here codex is the fixture's path, while codex:: is the
        // namespace: C++ ignores variables when it looks up a name before "::".
        std::filesystem::remove_all(codex, ec);
        std::filesystem::remove_all(data, ec);
        r.make(config_toml);
        auto before = read_file(config_toml);
        auto config = two_routes();
        // Connect, refresh and disconnect must all refuse with the same message, so none of them
        // may treat an unreadable file as an empty one.
        auto c = codex::connect(config);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error(), r.message(config_toml));
        auto f = codex::refresh(config);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), r.message(config_toml));
        auto d = codex::disconnect();
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), r.message(config_toml));
        EXPECT_EQ(read_file(config_toml), before);
        // The file is read and parsed before the first write, so a refusal leaves no record, no
        // catalog and no temporary file.
        EXPECT_FALSE(exists(state));
        EXPECT_FALSE(exists(catalog));
        EXPECT_FALSE(exists(config_toml + ".korvane-tmp"));
        auto st = codex::status(config);
        // Status has no error to return: it shows no model, not connected and nothing to update.
        // The first true says Codex is installed, and it holds even when a plain file sits where
        // its folder should be.
        EXPECT_EQ(st, (codex::Status{std::nullopt, true, false, false}));
    }
}

TEST_F(CodexHookup, ShapesThatCannotBeEditedStopBeforeAnyWrite) {
    // In these rows model_providers, or the korvane entry in it, is a plain value, an inline
    // table, an array or a set of dotted keys. A [model_providers.korvane] table can't simply be
    // added to or updated in them; the user's own lines would have to be rewritten.
    const char* rows[] = {
        "model_providers = \"none\"\n",
        "model_providers = [1, 2]\n",
        "model_providers = { korvane = { name = \"x\" } }\n",
        "model_providers = { other = { name = \"x\" } }\n",
        "[[model_providers]]\nname = \"x\"\n",
        "model_providers.other.name = \"x\"\n",
        "[model_providers]\nkorvane.name = \"x\"\n",
        "[model_providers]\nother = 1\n\n[[model_providers.korvane]]\nname = \"x\"\n",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        write_file(config_toml, text);
        auto config = two_routes();
        auto c = codex::connect(config);
        ASSERT_FALSE(c.ok());
        EXPECT_NE(c.error().find("Korvane can't change without losing your text"), std::string::npos) << c.error();
        auto f = codex::refresh(config);
        // Refresh may refuse, or find no table of its own and do nothing; either is fine as long
        // as the file is untouched. *f is read only when f is ok.
        EXPECT_TRUE(!f.ok() || !*f);
        EXPECT_EQ(read_file(config_toml), text);
        EXPECT_FALSE(exists(state));
        EXPECT_FALSE(exists(catalog));
        // Not even a backup is made, so the shape is checked before anything goes to disk.
        EXPECT_FALSE(exists(backup));
    }
    // A provider table inside an inline model_providers cannot be taken out
    // without rewriting the user's line either.
    std::string text = "model_provider = \"korvane\"\nmodel_providers = { korvane = { name = \"x\" }, a = {} }\n";
    write_file(config_toml, text);
    // Disconnect has to remove the korvane entry, but it shares one line with the entry a, so it
    // refuses and leaves even the selection line as it is.
    auto d = codex::disconnect();
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("Korvane can't change without losing your text"), std::string::npos);
    EXPECT_EQ(read_file(config_toml), text);
}

TEST_F(CodexHookup, ProviderTableIsPlacedAndUpdatedInPlace) {
    // Also shows the order for new top-level keys: the catalog comes first, then provider and
    // model, as cat + top in the rows below.
    std::string cat = "model_catalog_json = \"" + data + "/codex-models.json\"\n";
    std::string top = "model_provider = \"korvane\"\nmodel = \"kv-rsonn1\"\n";
    std::string headers = std::string("http_headers = { x-api-key = \"") + kToken + "\" }\n";
    // Both members are whole files. In the first row, known keys get new values in their old
    // places, with the comment on the wire_api line kept: the port goes from 1 to 8787, the
    // retries from 7 to 1. The unknown key extra stays, and the missing keys are added at the end.
    // Where the entry is an inline table or a string, it is dropped with all it held, and a
    // standard table goes after the last provider table and before [profiles.a].
    struct Row {
        const char* name;
        std::string before;
        std::string after;
    } rows[] = {
        {"extra_keys_and_order_kept",
         top + cat + "\n[model_providers.korvane]\nwire_api = \"chat\"   # old\nname = 'Old'\nextra = true\n"
                     "base_url = \"http://127.0.0.1:1/v1\"\nrequest_max_retries = 7\n",
         top + cat + "\n[model_providers.korvane]\nwire_api = \"responses\"   # old\nname = \"Korvane\"\nextra = true\n"
                     "base_url = \"http://127.0.0.1:8787/v1\"\nrequest_max_retries = 1\n" + headers +
             "stream_idle_timeout_ms = 900000\n"},
        {"inline_entry_becomes_a_standard_table",
         "[model_providers]\nkorvane = { name = \"x\", extra = 1 }\n\n[model_providers.ollama]\nname = \"Ollama\"\n\n"
         "[profiles.a]\nmodel = \"o3\"\n",
         cat + top + "[model_providers]\n\n[model_providers.ollama]\nname = \"Ollama\"\n\n" + table_lines() +
             "\n[profiles.a]\nmodel = \"o3\"\n"},
        {"header_subtable_becomes_inline",
         "model = \"kv-rhaik2\"\n\n[model_providers.korvane]\nname = \"Korvane\"\n\n"
         "[model_providers.korvane.http_headers]\nx-api-key = \"old\"\nX-Other = \"1\"\n",
         "model = \"kv-rhaik2\"\n" + cat + "model_provider = \"korvane\"\n\n[model_providers.korvane]\n"
         "name = \"Korvane\"\nbase_url = \"http://127.0.0.1:8787/v1\"\nwire_api = \"responses\"\n" + headers +
             "stream_idle_timeout_ms = 900000\nrequest_max_retries = 1\n"},
        {"implicit_entry_gets_its_header", "[model_providers.korvane.extra]\nx = \"1\"\n",
         cat + top + "[model_providers.korvane.extra]\nx = \"1\"\n\n" + table_lines()},
        {"implicit_entry_loses_its_header_subtable",
         "[model_providers.korvane.http_headers]\nX-Other = \"1\"\n", cat + top + "\n" + table_lines()},
        {"string_entry_is_replaced", "[model_providers]\nkorvane = \"x\"\n",
         cat + top + "[model_providers]\n\n" + table_lines()},
    };
    // In the header rows, a separate http_headers table is folded into one inline value and
    // X-Other is lost with it. A subtable under another name, such as extra, stays, and the
    // korvane header is added below it; TOML allows a parent table to be defined after its child.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(config_toml, r.before);
        auto st = codex::connect(two_routes());
        ASSERT_TRUE(st.ok()) << st.error();
        auto got = read_file(config_toml);
        // Fatal, because the next line dereferences the value.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, r.after);
        auto status = codex::status(two_routes());
        EXPECT_TRUE(status.connected);
        // Status must accept what connect has just written, kept extra keys included; otherwise
        // Korvane would ask for an update that changes nothing.
        EXPECT_FALSE(status.needs_update);
    }
}

// The tier is decided first, the family_default flag only within a tier. In first_sonnet the
// flagged o1 loses to the unflagged s1; in flagged_sonnet s2 beats s1, which comes earlier in the
// list, because s2 is flagged. With no flag in the chosen tier, the first route of that tier wins.
TEST_F(CodexHookup, DefaultRoutePrefersSonnetThenOpusThenHaiku) {
    auto route = [](const char* id, korv::Tier tier, bool flagged) {
        korv::Route r;
        r.id = id;
        r.tier = tier;
        r.family_default = flagged;
        return r;
    };
    using T = korv::Tier;
    struct Row {
        const char* name;
        std::vector<korv::Route> routes;
        // A null pointer means that no route is expected.
        const char* expected;
    } rows[] = {
        {"flagged_sonnet", {route("h1", T::haiku, true), route("s1", T::sonnet, false), route("s2", T::sonnet, true)}, "s2"},
        {"first_sonnet", {route("o1", T::opus, true), route("s1", T::sonnet, false), route("s2", T::sonnet, false)}, "s1"},
        {"flagged_opus", {route("h1", T::haiku, true), route("o1", T::opus, false), route("o2", T::opus, true)}, "o2"},
        {"first_opus", {route("h1", T::haiku, true), route("o1", T::opus, false), route("o2", T::opus, false)}, "o1"},
        {"haiku_only", {route("h1", T::haiku, false), route("h2", T::haiku, true)}, "h2"},
        {"none", {}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const korv::Route* got = codex::default_route(r.routes);
        if (!r.expected) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->id, r.expected);
        }
    }
}

// Connect keeps a model only if it is the id of one of the routes and otherwise puts in the
// default route. Refresh applies the same rule, but only while model_provider is korvane; under
// another provider the model is the user's business.
TEST_F(CodexHookup, ModelRuleOnConnectAndRefresh) {
    // Refresh acts only on a file that has the korvane table, so its rows need one.
    std::string table = "\n" + table_lines();
    struct Row {
        const char* name;
        std::string before;
        bool connect;
        korv::Config config;
        std::optional<std::string> model;
    } rows[] = {
        {"connect_replaces_unknown_slug", "model = \"kv-nope00\"\n", true, two_routes(), "kv-rsonn1"},
        {"connect_replaces_other_model", "model = 'gpt-5'\n", true, two_routes(), "kv-rsonn1"},
        {"connect_keeps_known_slug", "model = \"kv-rhaik2\"\n", true, two_routes(), "kv-rhaik2"},
        {"refresh_replaces_unknown_slug_while_selected",
         "model_provider = \"korvane\"\nmodel = \"kv-nope00\"\n" + table, false, two_routes(), "kv-rsonn1"},
        {"refresh_leaves_model_while_not_selected",
         "model_provider = \"openai\"\nmodel = \"kv-nope00\"\n" + table, false, two_routes(), "kv-nope00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(config_toml, r.before);
        if (r.connect) {
            ASSERT_TRUE(codex::connect(r.config).ok());
        } else {
            auto f = codex::refresh(r.config);
            ASSERT_TRUE(f.ok()) << f.error();
            EXPECT_TRUE(*f);
        }
        auto doc = codex::read_doc();
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(codex::str_at(*doc), r.model);
        // The catalog is written in every row, also where another provider is selected.
        EXPECT_EQ(read_file(catalog), korv::json::pretty(codex::catalog(r.config)));
    }
}

// The user has moved to another provider but kept the table. Refresh brings the table and the
// catalog path up to date and leaves model_provider and model alone.
TEST_F(CodexHookup, RefreshNeverTouchesSelectionStateOrBackup) {
    std::string text = "model_provider = \"openai\"\nmodel = \"gpt-5\"\n\n[model_providers.korvane]\nname = \"x\"\n";
    write_file(config_toml, text);
    auto f = codex::refresh(two_routes());
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(*f);
    // The old table held only a name; it is filled up to the full set of keys, and the catalog key
    // goes after the last top-level one.
    EXPECT_EQ(read_file(config_toml), "model_provider = \"openai\"\nmodel = \"gpt-5\"\nmodel_catalog_json = \"" + data +
                                          "/codex-models.json\"\n\n" + table_lines());
    // Only connect records the old selection. A record made here would take a later state of the
    // file for the user's starting point.
    EXPECT_FALSE(exists(state));
    EXPECT_FALSE(exists(backup));
}

TEST_F(CodexHookup, RefreshWithoutTheTableWritesNothing) {
    // No table in any of these, even where model_provider already says korvane: the table decides,
    // not the selection.
    for (const char* text : {"", "model_provider = \"korvane\"\n", "[model_providers.other]\nname = \"x\"\n"}) {
        SCOPED_TRACE(text);
        write_file(config_toml, text);
        auto f = codex::refresh(two_routes());
        ASSERT_TRUE(f.ok());
        // A false result, not an error: there was nothing to refresh.
        EXPECT_FALSE(*f);
        EXPECT_EQ(read_file(config_toml), text);
        EXPECT_FALSE(exists(catalog));
    }
    std::filesystem::remove(config_toml);
    auto f = codex::refresh(two_routes());
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(*f);
    // Refresh must not create a config for a user who has none.
    EXPECT_FALSE(exists(config_toml));
}

TEST_F(CodexHookup, SecondConnectKeepsFirstRecordAndBackup) {
    std::string original = "model = \"gpt-5\"\nmodel_provider = \"openai\"\n";
    write_file(config_toml, original);
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    auto record = read_file(state);
    auto config = two_routes();
    // Another port makes the second connect write a real change, so the unchanged record is not
    // just the result of an idle call.
    config.port = 9000;
    ASSERT_TRUE(codex::connect(config).ok());
    // By now the file says korvane and kv-rsonn1. Recording those would overwrite gpt-5 and
    // openai, and disconnect could no longer bring them back.
    EXPECT_EQ(read_file(state), record);
    EXPECT_NE(read_file(config_toml)->find("http://127.0.0.1:9000/v1"), std::string::npos);
    ASSERT_TRUE(codex::disconnect().ok());
    EXPECT_EQ(read_file(config_toml), original);
    // A later connect from another starting point records anew but keeps
    // the first backup.
    write_file(config_toml, "model_provider = \"azure\"\n");
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    // The disconnect above removed the record, so azure is recorded anew, while the backup still
    // holds the first file.
    EXPECT_EQ(read_file(backup), original);
    EXPECT_EQ(read_file(state), "{\n  \"model_provider\": \"azure\",\n  \"model\": null,\n  \"model_catalog_json\": null\n}");
}

// Disconnect works from two sources: the record says what to put back, the file says what may be
// touched. The model_provider and model keys are handled only while korvane is selected, and the
// catalog key only while it points at Korvane's own file.
TEST_F(CodexHookup, DisconnectRestoresWhatWasRecorded) {
    std::string cat = data + "/codex-models.json";
    std::string connected = "model_provider = \"korvane\"\nmodel = \"kv-rsonn1\"\nmodel_catalog_json = \"" + cat +
                            "\"\n\n" + table_lines();
    struct Row {
        const char* name;
        std::string before;
        // No value means there is no state file at all, which is different from a file with bad
        // content.
        std::optional<std::string> state_file;
        std::string after;
    } rows[] = {
        {"recorded_values_as_strings", connected,
         "{\"model_provider\":\"open'ai\",\"model\":\"gpt \\\"5\\\"\",\"model_catalog_json\":\"/x/m.json\"}",
         "model_provider = \"open'ai\"\nmodel = \"gpt \\\"5\\\"\"\nmodel_catalog_json = \"/x/m.json\"\n"},
        {"missing_state_removes_the_keys", connected, std::nullopt, ""},
        {"bad_state_removes_the_keys", connected, "[1,2]", ""},
        {"partial_state", connected, "{\"model\":\"o3\",\"extra\":1}", "model = \"o3\"\n"},
        {"wrong_type_counts_as_bad_state", connected, "{\"model_provider\":5,\"model\":\"o3\"}", ""},
        {"foreign_catalog_stays",
         "model_provider = \"korvane\"\nmodel = \"kv-rsonn1\"\nmodel_catalog_json = \"/mine.json\"\n\n" + table_lines(),
         std::nullopt, "model_catalog_json = \"/mine.json\"\n"},
        {"other_provider_keeps_model",
         "model_provider = \"openai\"\nmodel = \"kv-rsonn1\"\nmodel_catalog_json = \"" + cat + "\"\n\n" + table_lines(),
         "{\"model_provider\":\"x\",\"model\":\"y\",\"model_catalog_json\":null}",
         "model_provider = \"openai\"\nmodel = \"kv-rsonn1\"\n"},
        {"model_not_ours_stays",
         "model_provider = \"korvane\"\nmodel = \"o3\"\n\n[model_providers.korvane]\nname = \"Korvane\"\n",
         std::nullopt, "model = \"o3\"\n"},
        {"empty_model_providers_stays",
         "[model_providers]\n# mine\n[model_providers.korvane]\nname = \"Korvane\"\n", std::nullopt,
         "[model_providers]\n# mine\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(config_toml, r.before);
        // Makes sure that a row without a state file really runs without one.
        std::filesystem::remove(state);
        if (r.state_file) write_file(state, *r.state_file, 0600);
        auto st = codex::disconnect();
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(read_file(config_toml), r.after);
        // The record is used up in every row, also where it was bad or did not match.
        EXPECT_FALSE(exists(state));
    }
}

TEST_F(CodexHookup, FailedWritesKeepTheOldFileAndTheRecord) {
    std::string original = "model_provider = \"openai\"\n";
    write_file(config_toml, original);
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    auto connected = read_file(config_toml);
    // Both are kept to show that a failed disconnect changes neither the config nor the record.
    auto record = read_file(state);
    // A folder at the temporary file's name makes the write fail.
    std::filesystem::create_directories(config_toml + ".korvane-tmp/x");
    auto d = codex::disconnect();
    ASSERT_FALSE(d.ok());
    // The folder has something in it, so it can't be cleared away like a leftover file, and the
    // write fails with the system's text for a folder.
    EXPECT_EQ(d.error(), "Couldn't write Codex's config: " + korv::paths::os_error_text(EISDIR));
    EXPECT_EQ(read_file(config_toml), connected);
    // The record may go only after the config has been written. If it went first, the second try
    // below would have no values to restore.
    EXPECT_EQ(read_file(state), record);
    std::filesystem::remove_all(config_toml + ".korvane-tmp");
    ASSERT_TRUE(codex::disconnect().ok());
    EXPECT_EQ(read_file(config_toml), original);
}

TEST_F(CodexHookup, FolderThatCannotBeCreatedGivesTheSystemText) {
    // A dangling link: reading finds no file, creating the folder fails.
    std::string home = root + "/link";
    // The link's target and the target's parent are both missing, so nothing can be created
    // through the link.
    ASSERT_EQ(symlink((root + "/missing/dir").c_str(), home.c_str()), 0);
    setenv("CODEX_HOME", home.c_str(), 1);
    auto c = codex::connect(two_routes());
    ASSERT_FALSE(c.ok());
    // Only the system's text, without a prefix or a path, unlike the messages for a file that
    // can't be opened.
    EXPECT_EQ(c.error(), korv::paths::os_error_text(ENOTDIR));
}

TEST_F(CodexHookup, StateFileFailureStopsConnect) {
    write_file(config_toml, "model = \"gpt-5\"\n");
    // A plain file where the data folder should be, so there is nowhere to put the record.
    write_file(data, "not a folder");
    auto c = codex::connect(two_routes());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), korv::paths::os_error_text(EEXIST));
    // Connect must save the record before it changes the config; the other way round, this failure
    // would leave Codex switched over with its old selection lost.
    EXPECT_EQ(read_file(config_toml), "model = \"gpt-5\"\n");
}

TEST_F(CodexHookup, ConnectWithoutRoutesTouchesNothing) {
    auto config = two_routes();
    config.routes.clear();
    auto c = codex::connect(config);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Add a model first: Codex needs at least one Korvane model to pick.");
    // The routes are checked before any folder is made, so neither the Codex folder nor the data
    // folder appears.
    EXPECT_FALSE(exists(codex));
    EXPECT_FALSE(exists(data));
}

// A catalog without models makes Codex refuse to start, so the last route
// going keeps the last catalog and the file as they are.
TEST_F(CodexHookup, RefreshWithoutRoutesKeepsTheLastCatalogAndFile) {
    auto no_routes = two_routes();
    no_routes.routes.clear();
    // The second round selects another provider but keeps the table, so the refusal is shown to
    // depend on the missing routes and not on the selection.
    for (bool selected : {true, false}) {
        SCOPED_TRACE(selected ? "selected" : "table only");
        ASSERT_TRUE(codex::connect(two_routes()).ok());
        if (!selected) {
            // Changes only the selection line. An unreadable file would give an empty text here,
            // and the checks below would then fail.
            write_file(config_toml, replace_all(read_file(config_toml).value_or(""), "model_provider = \"korvane\"",
                                                "model_provider = \"openai\""));
        }
        const std::optional<std::string> file = read_file(config_toml);
        const std::optional<std::string> models = read_file(catalog);
        auto f = codex::refresh(no_routes);
        // An error, unlike refresh without a table, which quietly returns false: here there is a
        // table, but no model to put in the catalog.
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), "Add a model first: Codex needs at least one Korvane model to pick.");
        EXPECT_EQ(read_file(config_toml), file);
        EXPECT_EQ(read_file(catalog), models);
        // Compares with the catalog of the old routes, so it can't pass just because the file was
        // missing both times.
        EXPECT_EQ(read_file(catalog), korv::json::pretty(codex::catalog(two_routes())));
        if (selected) {
            auto s = codex::status(no_routes);
            EXPECT_TRUE(s.connected);
            EXPECT_TRUE(s.needs_update) << "the kept catalog no longer matches";
        }
    }
}

TEST_F(CodexHookup, ValuesFromOutsideAreEscaped) {
    auto config = two_routes();
    // Without escaping, the quote would end the string and the next line would open a table named
    // evil.
    config.token = "kv-\"quoted\"\n[evil]";
    // The folder's name has a quote too, because the catalog path is also written into the config
    // as a string.
    std::string odd_data = root + "/da\"ta";
    setenv("KORVANE_DATA_DIR", odd_data.c_str(), 1);
    ASSERT_TRUE(codex::connect(config).ok());
    auto doc = codex::read_doc();
    ASSERT_TRUE(doc.ok()) << doc.error();
    // Read back through the parser, so the test checks the value and leaves the style of escaping
    // open.
    EXPECT_EQ(doc->string_at({"model_catalog_json"}), odd_data + "/codex-models.json");
    const auto* headers = doc->find({"model_providers", "korvane", "http_headers"});
    ASSERT_NE(headers, nullptr);
    ASSERT_NE(headers->find("x-api-key"), nullptr);
    EXPECT_EQ(headers->find("x-api-key")->string, config.token);
    // Shows that the line break in the token stayed inside the string and started no new table.
    EXPECT_EQ(doc->find({"evil"}), nullptr);
    // Status must see the escaped token and path as equal to the plain ones, or such a config
    // would ask for an update forever.
    EXPECT_FALSE(codex::status(config).needs_update);
}

// Codex only accepts the free-form kind of apply_patch tool; a catalog with
// the function kind stops it from starting at all.
TEST_F(CodexHookup, CatalogOffersApplyPatchFreeFormAndRefreshKeepsItSo) {
    ASSERT_TRUE(codex::connect(two_routes()).ok());
    auto written = read_file(catalog);
    ASSERT_TRUE(written.has_value());
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(*written, "\"apply_patch_tool_type\": \"freeform\""), 2u);  // one per route
    // Searched in the whole catalog with its quotes, so a function kind anywhere in it fails the
    // test.
    EXPECT_EQ(count(*written, "\"function\""), 0u);
    EXPECT_FALSE(codex::status(two_routes()).needs_update);

    // A catalog of the old kind reads as stale, and refresh mends it.
    write_file(catalog, replace_all(*written, "\"freeform\"", "\"function\""), 0600);
    // Only the catalog differs here, the config is untouched; status therefore has to compare the
    // catalog's content and not just see that it exists.
    EXPECT_TRUE(codex::status(two_routes()).needs_update);
    auto f = codex::refresh(two_routes());
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(read_file(catalog), written);
    EXPECT_FALSE(codex::status(two_routes()).needs_update);
}

TEST_F(CodexHookup, StatusTable) {
    std::string connected_text;
    {
        ASSERT_TRUE(codex::connect(two_routes()).ok());
        // Saved once and written back before each row, since many rows replace the file.
        connected_text = *read_file(config_toml);
    }
    // Gives a copy of two_routes() with one change, as if Korvane's settings had moved on after
    // Codex was connected.
    auto changed = [](std::function<void(korv::Config&)> f) {
        auto c = two_routes();
        f(c);
        return c;
    };
    struct Row {
        const char* name;
        std::function<void()> setup;
        korv::Config config;
        // In order: the model to show, installed, connected, needs an update. The model is the
        // route's label when its id is known, so kv-rhaik2 shows as Quick and a new label shows at
        // once; an unknown id such as kv-zzz shows as it is, and a value that is no string shows
        // nothing. A moved route or a renamed provider changes no line of the provider table, only
        // the catalog, and still counts as out of date.
        codex::Status expected;
    } rows[] = {
        {"connected", [] {}, two_routes(), {"Acme Sonnet", true, true, false}},
        {"port_changed", [] {}, changed([](korv::Config& c) { c.port = 9999; }), {"Acme Sonnet", true, true, true}},
        {"token_changed", [] {}, changed([](korv::Config& c) { c.token = "kv-other"; }), {"Acme Sonnet", true, true, true}},
        {"route_moved", [] {}, changed([](korv::Config& c) { std::swap(c.routes[0], c.routes[1]); }),
         {"Acme Sonnet", true, true, true}},
        {"provider_renamed", [] {}, changed([](korv::Config& c) { c.providers[0].name = "Acme"; }),
         {"Acme Sonnet", true, true, true}},
        {"route_relabelled", [] {}, changed([](korv::Config& c) { c.routes[0].label = "Big"; }), {"Big", true, true, true}},
        {"catalog_missing", [&] { std::filesystem::remove(catalog); }, two_routes(), {"Acme Sonnet", true, true, true}},
        {"headers_as_standard_table",
         [&] {
             // The token is found in a separate header table as well, so this counts as connected;
             // it needs an update because the table lacks the other keys.
             write_file(config_toml, "model_provider = \"korvane\"\nmodel = \"kv-rhaik2\"\n\n[model_providers.korvane]\n"
                                     "base_url = \"http://127.0.0.1:8787/v1\"\n\n[model_providers.korvane.http_headers]\n"
                                     "x-api-key = \"" + std::string(kToken) + "\"\n");
         },
         two_routes(), {"Quick", true, true, true}},
        {"other_provider_selected",
         [&] { write_file(config_toml, replace_all(connected_text, "model_provider = \"korvane\"", "model_provider = \"x\"")); },
         two_routes(), {"Acme Sonnet", true, false, false}},
        {"plain_model", [&] { write_file(config_toml, "model = \"gpt-5\"\n"); }, two_routes(), {"gpt-5", true, false, false}},
        {"unknown_slug_shown_as_is", [&] { write_file(config_toml, "model = \"kv-zzz\"\n"); }, two_routes(),
         {"kv-zzz", true, false, false}},
        {"model_not_a_string", [&] { write_file(config_toml, "model = 5\n"); }, two_routes(), {std::nullopt, true, false, false}},
        {"bad_file", [&] { write_file(config_toml, "model = \n"); }, two_routes(), {std::nullopt, true, false, false}},
        {"not_installed", [&] { std::filesystem::remove_all(codex); }, two_routes(), {std::nullopt, false, false, false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(config_toml, connected_text);
        // Puts the catalog back too: the catalog_missing row deletes it, and each later row would
        // otherwise read as out of date.
        ASSERT_TRUE(codex::write_catalog(two_routes()).ok());
        r.setup();
        EXPECT_EQ(codex::status(r.config), r.expected);
    }
}

TEST_F(CodexHookup, PathsFollowTheEnvironment) {
    // The fixture points CODEX_HOME at its own folder. The variable is read on each call, so
    // unsetting it below takes effect at once and the path falls back to .codex in the real home.
    EXPECT_EQ(codex::home(), codex);
    EXPECT_EQ(codex::config_path(), config_toml);
    EXPECT_EQ(codex::state_path(), state);
    unsetenv("CODEX_HOME");
    EXPECT_EQ(codex::home(), korv::paths::join(korv::paths::real_home(), ".codex"));
}

TEST_F(CodexHookup, ExecutableIsTheFirstPlaceThatExists) {
    std::string home = root + "/home";
    auto list = codex::cli_candidates(home);
    // The order is the order of search: the user's own .local comes before the system folders, and
    // the npm folder in the home comes after them.
    std::vector<std::string> expected{home + "/.local/bin/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex",
                                      home + "/.npm-global/bin/codex"};
#ifdef __linux__
    expected.push_back("/usr/bin/codex");
#endif
    EXPECT_EQ(list, expected);
    std::vector<std::string> probe = {root + "/a", root + "/b", root + "/c"};
    EXPECT_EQ(codex::first_existing(probe), std::nullopt);
    // An empty file is enough: first_existing looks only at whether the path exists, not whether
    // it can be run.
    write_file(root + "/c", "");
    EXPECT_EQ(codex::first_existing(probe), root + "/c");
    write_file(root + "/b", "");
    // Both b and c exist now; b wins by its place in the list, not by its age.
    EXPECT_EQ(codex::first_existing(probe), root + "/b");
}

// Home and system folders are parameters: "not installed" and each place
// are checked without depending on this machine.
TEST_F(CodexHookup, ExecutableUnderGivenHomeAndSystemRoot) {
    const std::string home = root + "/home";
    const std::string sys = root + "/sys";
    // The second argument goes in front of the system folders only; places under the home are
    // already complete.
    std::vector<std::string> places{home + "/.local/bin/codex", sys + "/opt/homebrew/bin/codex",
                                    sys + "/usr/local/bin/codex", home + "/.npm-global/bin/codex"};
#ifdef __linux__
    // Where Debian's npm puts a global install.
    places.push_back(sys + "/usr/bin/codex");
#endif
    EXPECT_EQ(codex::cli_candidates(home, sys), places);
    // None of the places exists under the two test folders yet, so a Codex installed on the
    // machine itself must not show up here.
    EXPECT_EQ(codex::cli_path(home, sys), std::nullopt);
    // Added from last to first: each new one is found ahead of the others.
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        std::filesystem::create_directories(std::filesystem::path(*place).parent_path());
        write_file(*place, "");
        EXPECT_EQ(codex::cli_path(home, sys), *place);
    }
}

}  // namespace
