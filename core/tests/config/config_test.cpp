/*
 * Holds the configuration file to its exact bytes, its reader to strict limits, and loading and
 * saving to what they may do on disk. Text goes through config_from_json and config_to_json;
 * Config::load and save add the file around them, and normalize() repairs values that read
 * correctly but can't be used. Tests that load or save first point the data folder at a
 * TempFolder. Generated tokens differ per call, so they are checked by form or against the record
 * in hand. full_config and full_file describe the same record and have to be changed together.
 */
#include "korv/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string>

#include "korv_test/config_fixture.hpp"
#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"
#include "korv_test/golden.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

using namespace korv_config_test;
using korv::Config;
using korv::config_from_json;
using korv::config_to_json;

// The token is put in quotes, as it stands in the file, and normalize_ids is expected to reduce
// the whole to its placeholder. Comparing the complete string leaves no room for extra text around
// the token.
bool is_fresh_token(const std::string& t) {
    return korv_test::normalize_ids("\"" + t + "\"") == "\"kv-@\"";
}

// ---------------------------------------------------------------------------
// The file's exact form

const char* const default_file =
    "{\n"
    "  \"port\": 8787,\n"
    "  \"token\": \"kv-@\",\n"
    "  \"providers\": [],\n"
    "  \"routes\": [],\n"
    "  \"autostart\": true,\n"
    "  \"theme\": \"\"\n"
    "}";

// Saving has to create the missing folders on the way, three levels of them here.
TEST(ConfigFile, DefaultIsEightLinesWithoutFinalNewline) {
    TempFolder t;
    std::string data = t.use_as_data_dir("not/yet/there");
    Config c = Config::make_default();
    ASSERT_TRUE(is_fresh_token(c.token));
    ASSERT_TRUE(c.save().ok());
    auto bytes = read_bytes(data + "/config.json");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(korv_test::normalize_ids(*bytes), default_file);
    // Eight lines need seven breaks, as the closing brace is followed by none.
    EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 7);
    // The file holds the gateway token, so only its owner may read it.
    EXPECT_EQ(mode_of(data + "/config.json"), 0600);
    // Also shows that saving leaves no temporary file behind.
    EXPECT_EQ(names_in(data), std::vector<std::string>{"config.json"});
}

// The token is generated per call, while the remaining values are fixed.
TEST(ConfigFile, DefaultsAreFreshEachCall) {
    Config a = Config::make_default();
    Config b = Config::make_default();
    EXPECT_NE(a.token, b.token);
    EXPECT_EQ(a.port, 8787);
    EXPECT_TRUE(a.providers.empty());
    EXPECT_TRUE(a.routes.empty());
    EXPECT_TRUE(a.autostart);
    EXPECT_EQ(a.theme, "");
}

// A record whose values sit at the edges of what the file can carry. It also has to be normal
// already, with a nonzero port, a token that isn't blank and at most one family default per tier,
// or the load test that expects it back unchanged would fail.
Config full_config() {
    Config c;
    c.port = 65535;
    // Outer spaces belong to the token and must survive; the two bytes are é in UTF-8.
    c.token = "  tok en \xc3\xa9 ";
    korv::Provider p;
    p.id = "p1a2b3";
    p.name = "Acme \"Labs\" \\ \xc3\xa9\t\x01";
    p.kind = korv::Kind::responses;
    p.base_url = "https://api.acme.test/v1";
    p.auth = korv::Auth::bearer;
    // 0x1f is the last control character that JSON requires to be escaped, while 0x7f and the
    // slash go out raw.
    p.headers = {{"x-team", "core"}, {"x-note", "line\nbreak/slash\b\f\r\x1f\x7f"}};
    // Deliberately not sorted, because this list keeps its order, unlike model_info below.
    p.models = {"beta", "alpha"};
    p.oauth = korv::OAuth::copilot;
    // 18446744073709551615 has no exact double, so a reader or writer going through floating point
    // would change it.
    p.active = std::numeric_limits<std::uint64_t>::max();
    // The entries are added out of order and written by key in byte order: "Zeta" (0x5a) before
    // "alpha" (0x61), and "été" (0xc3) last. This one has nothing set and is written as {}.
    p.model_info["gamma"] = {};
    // The order is endpoints, off, no_reasoning, max_output. Only fields away from their defaults
    // reach the file, so off is absent from this entry.
    p.model_info["beta"] = {{"/responses", "/chat/completions"}, false, true, 32000};
    p.model_info["alpha"] = {{}, true, false, std::nullopt};
    // A limit of 0 is a value, not the absence of one, and is written.
    p.model_info["\xc3\xa9t\xc3\xa9"] = {{}, false, false, 0};
    p.model_info["Zeta"] = {{}, false, true, std::nullopt};
    c.providers.push_back(p);
    // Has neither an account nor model entries, so both keys are left out, while the empty
    // base_url, headers and models are still written.
    korv::Provider q;
    q.id = "q4r5s6";
    q.name = "Plain";
    q.kind = korv::Kind::open_ai;
    q.auth = korv::Auth::none;
    c.providers.push_back(q);
    korv::Provider r;
    r.id = "r7s8t9";
    r.name = "Chat";
    r.kind = korv::Kind::anthropic;
    r.base_url = "https://a.test";
    r.auth = korv::Auth::x_api_key;
    r.oauth = korv::OAuth::chat_gpt;
    r.active = 3;
    c.providers.push_back(r);
    korv::Route r1;
    r1.id = "a2b3c4";
    r1.label = "Fast";
    r1.provider = "p1a2b3";
    r1.model = "beta";
    r1.tier = korv::Tier::haiku;
    r1.family_default = true;
    // 4294967295, the largest value the field can hold.
    r1.max_output = std::numeric_limits<std::uint32_t>::max();
    r1.thinking = false;
    r1.long_context = true;
    c.routes.push_back(r1);
    korv::Route r2;
    r2.id = "d5e6f7";
    // No provider has this id. Reading and writing keep such a route as it is.
    r2.provider = "zzzzzz";
    r2.model = "m";
    r2.tier = korv::Tier::opus;
    c.routes.push_back(r2);
    korv::Route r3;
    r3.id = "g8h9jk";
    r3.label = "S";
    r3.provider = "q4r5s6";
    r3.model = "s";
    r3.tier = korv::Tier::sonnet;
    // Zero again as opposed to nothing: this route writes 0, where the one before writes null.
    r3.max_output = 0;
    c.routes.push_back(r3);
    // The opposite of the default, so that a key lost on the way would show.
    c.autostart = false;
    c.theme = "midnight";
    return c;
}

const std::string full_file = std::string(R"({
  "port": 65535,
  "token": "  tok en é ",
  "providers": [
    {
      "id": "p1a2b3",
      "name": "Acme \"Labs\" \\ é\t\u0001",
      "kind": "responses",
      "base_url": "https://api.acme.test/v1",
      "auth": "bearer",
      "headers": [
        {
          "name": "x-team",
          "value": "core"
        },
        {
          "name": "x-note",
          "value": "line\nbreak/slash\b\f\r\u001f)") + "\x7f" + R"("
        }
      ],
      "models": [
        "beta",
        "alpha"
      ],
      "oauth": "copilot",
      "active": 18446744073709551615,
      "model_info": {
        "Zeta": {
          "no_reasoning": true
        },
        "alpha": {
          "off": true
        },
        "beta": {
          "endpoints": [
            "/responses",
            "/chat/completions"
          ],
          "no_reasoning": true,
          "max_output": 32000
        },
        "gamma": {},
        "été": {
          "max_output": 0
        }
      }
    },
    {
      "id": "q4r5s6",
      "name": "Plain",
      "kind": "open_ai",
      "base_url": "",
      "auth": "none",
      "headers": [],
      "models": [],
      "active": 0
    },
    {
      "id": "r7s8t9",
      "name": "Chat",
      "kind": "anthropic",
      "base_url": "https://a.test",
      "auth": "x_api_key",
      "headers": [],
      "models": [],
      "oauth": "chat_gpt",
      "active": 3
    }
  ],
  "routes": [
    {
      "id": "a2b3c4",
      "label": "Fast",
      "provider": "p1a2b3",
      "model": "beta",
      "tier": "haiku",
      "family_default": true,
      "max_output": 4294967295,
      "thinking": false,
      "long_context": true
    },
    {
      "id": "d5e6f7",
      "label": "",
      "provider": "zzzzzz",
      "model": "m",
      "tier": "opus",
      "family_default": false,
      "max_output": null,
      "thinking": true,
      "long_context": false
    },
    {
      "id": "g8h9jk",
      "label": "S",
      "provider": "q4r5s6",
      "model": "s",
      "tier": "sonnet",
      "family_default": false,
      "max_output": 0,
      "thinking": true,
      "long_context": false
    }
  ],
  "autostart": false,
  "theme": "midnight"
})";

// Goes both ways: record to text, text to an equal record, and that record to the same bytes
// again.
TEST(ConfigFile, FullRoundTripIsByteExact) {
    Config c = full_config();
    EXPECT_EQ(config_to_json(c), full_file);
    auto back = config_from_json(full_file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(config_to_json(*back), full_file);
}

TEST(ConfigFile, SaveWritesThePrettyFormAndLoadReadsItBack) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    Config c = full_config();
    ASSERT_TRUE(c.save().ok());
    // read_bytes returns an optional, so a file that was never written fails the comparison
    // instead of ending the test program.
    EXPECT_EQ(read_bytes(data + "/config.json"), full_file);
    // Loading normalises, which changes nothing in this record.
    EXPECT_EQ(Config::load(), c);
}

// ---------------------------------------------------------------------------
// Reading

// Texts that read as the same record as their plain equivalent.
TEST(ConfigRead, ReadableTable) {
    // Both texts go through the same reader, so a row states that two spellings mean the same; the
    // default values themselves are pinned in MinimalFileValues.
    struct Row {
        const char* name;
        std::string text;
        std::string same_as;
    };
    const std::string empty_top = R"("providers":[],"routes":[])";
    const std::string minimal = R"({"port":1,"token":"t",)" + empty_top + "}";
    const std::string defaults =
        R"({"port":1,"token":"t",)" + empty_top + R"(,"autostart":true,"theme":""})";
    // The addition goes right behind the last required field, so it has to bring its own leading
    // comma.
    auto one_provider = [](const std::string& extra) {
        return R"({"port":1,"token":"t","routes":[],"providers":[{"id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"bearer")" +
               extra + "}]}";
    };
    auto one_route = [](const std::string& extra) {
        return R"({"port":1,"token":"t","providers":[],"routes":[{"id":"r","label":"l","provider":"p","model":"m","tier":"opus")" +
               extra + "}]}";
    };
    // Two rules are easy to break here. Repeats of unknown keys are harmless, even "port" twice
    // inside an unknown object. And a model entry replaced by a later one isn't judged at all: the
    // first "m" names off twice, yet the text reads, because the second "m" takes its place.
    const Row rows[] = {
        {"minimal_gives_autostart_and_empty_theme", minimal, defaults},
        {"keys_in_any_order", R"({"routes":[],"theme":"","token":"t","providers":[],"port":1})",
         defaults},
        {"white_space_around_the_document", " \n\t" + minimal + "\r\n ", defaults},
        {"string_escapes", R"({"port":1,"token":"\u00e9\/","providers":[],"routes":[]})",
         "{\"port\":1,\"token\":\"\xc3\xa9/\",\"providers\":[],\"routes\":[]}"},
        {"port_zero_is_read_as_zero", R"({"port":0,"token":"","providers":[],"routes":[]})",
         R"({"port":0,"token":"","providers":[],"routes":[]})"},
        {"provider_defaults", one_provider(""),
         one_provider(R"(,"headers":[],"models":[],"active":0,"model_info":{})")},
        {"oauth_null_is_none", one_provider(R"(,"oauth":null)"), one_provider("")},
        {"active_u64_max", one_provider(R"(,"active":18446744073709551615)"),
         one_provider(R"(,"active":18446744073709551615)")},
        {"route_defaults", one_route(""),
         one_route(R"(,"family_default":false,"max_output":null,"thinking":true,"long_context":false)")},
        {"route_max_output_u32_max", one_route(R"(,"max_output":4294967295)"),
         one_route(R"(,"max_output":4294967295)")},
        {"model_info_defaults", one_provider(R"(,"model_info":{"m":{}})"),
         one_provider(R"(,"model_info":{"m":{"endpoints":[],"off":false,"no_reasoning":false,"max_output":null}})")},
        {"model_info_order_is_by_key", one_provider(R"(,"model_info":{"beta":{},"alpha":{"off":true}})"),
         one_provider(R"(,"model_info":{"alpha":{"off":true},"beta":{}})")},
        {"model_named_twice_takes_the_later",
         one_provider(R"(,"model_info":{"m":{"off":true},"n":{},"m":{"no_reasoning":true}})"),
         one_provider(R"(,"model_info":{"n":{},"m":{"no_reasoning":true}})")},
        {"only_the_later_entry_of_a_model_counts",
         one_provider(R"(,"model_info":{"m":{"off":true,"off":false},"m":{}})"),
         one_provider(R"(,"model_info":{"m":{}})")},
        {"unknown_keys_at_every_level",
         R"({"note":null,"port":1,"x":{"a":1,"a":[{"port":1,"port":2}]},"token":"t","providers":[{"id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"bearer","extra":{"id":1,"id":2},"headers":[{"name":"h","value":"v","why":true}],"model_info":{"m":{"off":true,"later":1,"later":"x"}}}],"routes":[{"id":"r","label":"l","provider":"p","model":"m","tier":"opus","note":"n","note":[]}],"note":3})",
         R"({"port":1,"token":"t","providers":[{"id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"bearer","headers":[{"name":"h","value":"v"}],"model_info":{"m":{"off":true}}}],"routes":[{"id":"r","label":"l","provider":"p","model":"m","tier":"opus"}]})"},
        {"same_known_key_in_different_objects",
         R"({"port":1,"token":"t","providers":[],"routes":[{"id":"a","label":"l","provider":"p","model":"m","tier":"opus"},{"id":"b","label":"l","provider":"p","model":"m","tier":"opus"}]})",
         R"({"port":1,"token":"t","providers":[],"routes":[{"id":"a","label":"l","provider":"p","model":"m","tier":"opus"},{"id":"b","label":"l","provider":"p","model":"m","tier":"opus"}]})"},
    };
    for (const auto& r : rows) {
        auto got = config_from_json(r.text);
        ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
        auto want = config_from_json(r.same_as);
        ASSERT_TRUE(want.ok()) << r.name << " (equivalent): " << want.error();
        EXPECT_EQ(*got, *want) << r.name;
        // Comparing the rewritten texts as well would show a difference that record equality
        // passed over.
        EXPECT_EQ(config_to_json(*got), config_to_json(*want)) << r.name;
    }
}

// Spells out the defaults in plain values. Note that thinking is on when the file doesn't mention
// it, while the other two switches are off.
TEST(ConfigRead, MinimalFileValues) {
    auto c = config_from_json(R"({"port":1,"token":"t","providers":[],"routes":[{"id":"r","label":"l","provider":"p","model":"m","tier":"sonnet"}]})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(c->autostart);
    EXPECT_EQ(c->theme, "");
    ASSERT_EQ(c->routes.size(), 1u);
    EXPECT_TRUE(c->routes[0].thinking);
    EXPECT_FALSE(c->routes[0].long_context);
    EXPECT_FALSE(c->routes[0].family_default);
    EXPECT_EQ(c->routes[0].max_output, std::nullopt);
    EXPECT_EQ(c->routes[0].tier, korv::Tier::sonnet);
}

// The reader doesn't keep what it doesn't know, so saving drops it. The keys come out in the
// writer's order, with the default autostart filled in.
TEST(ConfigRead, UnknownKeysAreGoneAfterTheNextWrite) {
    auto c = config_from_json(R"({"note":"n","port":1,"token":"t","providers":[],"routes":[],"theme":"ocean"})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(config_to_json(*c),
              "{\n  \"port\": 1,\n  \"token\": \"t\",\n  \"providers\": [],\n  \"routes\": [],\n"
              "  \"autostart\": true,\n  \"theme\": \"ocean\"\n}");
}

// Every row is a whole file that is not a Config.
struct Unreadable {
    const char* name;
    std::string text;
};

// Serves two tests: the reader must refuse these texts, and load and save must handle them as
// files. Rows made with the helpers wrap the defect in an otherwise complete document, so that
// nothing else can be the reason for the refusal.
std::vector<Unreadable> unreadable_rows() {
    // Everything required except the port, which the port rows supply in their own way.
    const std::string top = R"("token":"t","providers":[],"routes":[])";
    auto top_with = [&](const std::string& member) {
        return R"({"port":1,"token":"t","providers":[],"routes":[],)" + member + "}";
    };
    auto provider = [](const std::string& fields) {
        return R"({"port":1,"token":"t","routes":[],"providers":[{)" + fields + "}]}";
    };
    // The complete set of required fields. Rows with a bad kind or auth spell theirs out instead,
    // because appending a second one would test the repeated key and not the value.
    const std::string p = R"("id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"bearer")";
    auto route = [](const std::string& fields) {
        return R"({"port":1,"token":"t","providers":[],"routes":[{)" + fields + "}]}";
    };
    const std::string r = R"("id":"r","label":"l","provider":"p","model":"m","tier":"opus")";
    return {
        {"empty", ""},
        {"white_space_only", " \n\t "},
        {"byte_order_mark", "\xef\xbb\xbf{\"port\":1," + top + "}"},
        {"trailing_text", "{\"port\":1," + top + "} x"},
        {"two_documents", "{\"port\":1," + top + "}{}"},
        {"not_json", "port = 8787"},
        {"invalid_utf8", "{\"port\":1,\"token\":\"\xff\",\"providers\":[],\"routes\":[]}"},
        {"top_level_array", "[8787,\"t\",[],[]]"},
        {"top_level_null", "null"},
        {"port_missing", "{" + top + "}"},
        {"port_70000", "{\"port\":70000," + top + "}"},
        {"port_negative", "{\"port\":-1," + top + "}"},
        {"port_fraction", "{\"port\":8787.5," + top + "}"},
        {"port_integral_float", "{\"port\":8787.0," + top + "}"},
        {"port_exponent", "{\"port\":8e3," + top + "}"},
        {"port_string", "{\"port\":\"8787\"," + top + "}"},
        {"port_null", "{\"port\":null," + top + "}"},
        {"port_twice", "{\"port\":1,\"port\":1," + top + "}"},
        {"port_twice_at_distance", "{\"port\":1," + top + ",\"port\":2}"},
        {"port_twice_once_escaped", "{\"port\":1,\"\\u0070ort\":1," + top + "}"},
        {"token_missing", R"({"port":1,"providers":[],"routes":[]})"},
        {"token_null", R"({"port":1,"token":null,"providers":[],"routes":[]})"},
        {"providers_missing", R"({"port":1,"token":"t","routes":[]})"},
        {"routes_missing", R"({"port":1,"token":"t","providers":[]})"},
        {"routes_object", R"({"port":1,"token":"t","providers":[],"routes":{}})"},
        {"autostart_null", top_with(R"("autostart":null)")},
        {"autostart_number", top_with(R"("autostart":1)")},
        {"theme_null", top_with(R"("theme":null)")},
        {"provider_not_object", R"({"port":1,"token":"t","routes":[],"providers":["p"]})"},
        {"provider_kind_capital", provider(R"("id":"p","name":"n","kind":"Anthropic","base_url":"b","auth":"bearer")")},
        {"provider_kind_gemini", provider(R"("id":"p","name":"n","kind":"gemini","base_url":"b","auth":"bearer")")},
        {"provider_auth_unknown", provider(R"("id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"basic")")},
        {"provider_base_url_missing", provider(R"("id":"p","name":"n","kind":"open_ai","auth":"bearer")")},
        {"provider_name_twice", provider(p + R"(,"name":"m")")},
        {"provider_oauth_unknown", provider(p + R"(,"oauth":"github")")},
        {"provider_active_negative", provider(p + R"(,"active":-1)")},
        {"provider_active_fraction", provider(p + R"(,"active":1.5)")},
        {"provider_active_beyond_u64", provider(p + R"(,"active":18446744073709551616)")},
        {"provider_models_number", provider(p + R"(,"models":["a",1])")},
        {"provider_headers_null", provider(p + R"(,"headers":null)")},
        {"header_value_missing", provider(p + R"(,"headers":[{"name":"h"}])")},
        {"header_value_twice", provider(p + R"(,"headers":[{"name":"h","value":"v","value":"w"}])")},
        {"model_info_array", provider(p + R"(,"model_info":[])")},
        {"model_info_entry_null", provider(p + R"(,"model_info":{"m":null})")},
        {"model_info_off_twice", provider(p + R"(,"model_info":{"m":{"off":true,"off":true}})")},
        {"model_info_later_entry_with_key_twice",
         provider(p + R"(,"model_info":{"m":{},"m":{"off":true,"off":true}})")},
        {"model_info_off_null", provider(p + R"(,"model_info":{"m":{"off":null}})")},
        {"model_info_max_output_negative", provider(p + R"(,"model_info":{"m":{"max_output":-5}})")},
        {"model_info_endpoints_string", provider(p + R"(,"model_info":{"m":{"endpoints":"/responses"}})")},
        {"route_tier_missing", route(R"("id":"r","label":"l","provider":"p","model":"m")")},
        {"route_tier_capital", route(R"("id":"r","label":"l","provider":"p","model":"m","tier":"Opus")")},
        {"route_max_output_beyond_u32", route(r + R"(,"max_output":4294967296)")},
        {"route_max_output_string", route(r + R"(,"max_output":"100")")},
        {"route_thinking_null", route(r + R"(,"thinking":null)")},
        {"route_tier_twice", route(r + R"(,"tier":"opus")")},
        {"one_bad_route_among_good", R"({"port":1,"token":"t","providers":[],"routes":[{)" + r +
                                         "},{" + r + R"(,"long_context":"yes"}]})"},
    };
}

TEST(ConfigRead, UnreadableTextsAreRefusedWithAReason) {
    for (const auto& row : unreadable_rows()) {
        auto c = config_from_json(row.text);
        EXPECT_FALSE(c.ok()) << row.name;
        // The expectation above doesn't stop the test, so the reason is looked at only when there
        // is one, and the remaining rows still run.
        if (!c.ok()) {
            EXPECT_FALSE(c.error().empty()) << row.name;
            EXPECT_EQ(c.error().back(), '.') << row.name << ": " << c.error();
        }
    }
}

TEST(ConfigRead, RepeatedKnownKeyIsNamed) {
    const std::string top = R"("port":1,"token":"t","providers":[],"routes":[])";
    const std::string r = R"("id":"r","label":"l","provider":"p","model":"m","tier":"opus")";
    const std::string p = R"("id":"p","name":"n","kind":"open_ai","base_url":"b","auth":"bearer")";
    // In the second-occurrence row autostart appears first, but the repeat of theme is complete
    // before that of autostart, so theme is named. In the inner_before_outer row the outer object
    // repeats routes as well, yet the label inside the route is reported.
    const struct {
        const char* name;
        std::string text;
        const char* key;
    } rows[] = {
        {"top_level", "{" + top + R"(,"theme":"a","theme":"b"})", "theme"},
        {"spelled_with_an_escape", "{" + top + R"(,"\u0074oken":"u"})", "token"},
        {"first_second_occurrence_wins", R"({"autostart":true,"theme":"a","theme":"b","autostart":false,)" + top + "}",
         "theme"},
        // An inner object is judged when it ends, before the object around it.
        {"inner_before_outer", R"({"routes":[{)" + r + R"(,"label":"x"}],)" + top + "}", "label"},
        {"header", R"({"port":1,"token":"t","routes":[],"providers":[{)" + p +
                       R"(,"headers":[{"name":"a","name":"b","value":"v"}]}]})",
         "name"},
        {"later_model_entry", R"({"port":1,"token":"t","routes":[],"providers":[{)" + p +
                                  R"(,"model_info":{"m":{},"m":{"off":true,"off":false}}}]})",
         "off"},
    };
    for (const auto& row : rows) {
        auto c = config_from_json(row.text);
        ASSERT_FALSE(c.ok()) << row.name;
        EXPECT_EQ(c.error(), std::string("The configuration names \"") + row.key + "\" twice in one object.")
            << row.name;
    }
}

TEST(ConfigRead, DamagedFilesNeverCrashTheReader) {
    // Every prefix of a full file, and files with bytes changed here and there.
    for (std::size_t n = 0; n < full_file.size(); ++n) {
        // The loop stops one short of the full text, so even the prefix lacking just the final
        // brace has to be refused.
        auto c = config_from_json(std::string_view(full_file).substr(0, n));
        EXPECT_FALSE(c.ok()) << n;
    }
    // A fixed start gives the same damaged texts on each run, which makes a failure repeatable.
    // The arithmetic is unsigned and simply wraps.
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Mostly characters that mean something to a JSON parser, plus a control character and 0xff,
    // which never occurs in UTF-8.
    const char replacements[] = "{}[]\":,\\0-9eE.tn \x01\xff";
    int readable = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = full_file;
        for (int k = 0; k < 3; ++k) {
            // The minus one leaves out the terminating zero. The right side of an assignment is
            // evaluated first, so the first draw picks the byte and the second its place. Draws
            // may hit the same place twice, so up to three bytes change.
            text[next() % text.size()] = replacements[next() % (sizeof replacements - 1)];
        }
        auto c = config_from_json(text);
        // Some damage is harmless, such as a changed letter in a name or another digit in a
        // number.
        if (c.ok()) {
            ++readable;
            // Whatever reads must write back to a text that reads the same.
            auto again = config_from_json(config_to_json(*c));
            ASSERT_TRUE(again.ok()) << text;
            EXPECT_EQ(*again, *c);
        }
    }
    // Without this the write-back check could go unused and the test would still pass.
    EXPECT_GT(readable, 0);
}

// ---------------------------------------------------------------------------
// Load and save

void expect_defaults(const Config& c, const char* name) {
    EXPECT_EQ(c.port, 8787) << name;
    // Checked by its form, as the value differs from call to call.
    EXPECT_TRUE(is_fresh_token(c.token)) << name;
    EXPECT_TRUE(c.providers.empty()) << name;
    EXPECT_TRUE(c.routes.empty()) << name;
    EXPECT_TRUE(c.autostart) << name;
    EXPECT_EQ(c.theme, "") << name;
}

// A default token lasts only once it is saved: two loads without a file give two different tokens,
// and not even the data folder appears.
TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    Config a = Config::load();
    Config b = Config::load();
    expect_defaults(a, "first");
    expect_defaults(b, "second");
    EXPECT_NE(a.token, b.token);
    EXPECT_FALSE(exists(data));
}

TEST(ConfigLoad, FolderInPlaceOfTheFileGivesDefaults) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    // The outer folder comes first, because mkdir creates a single level.
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data + "/config.json").c_str(), 0755), 0);
    expect_defaults(Config::load(), "folder");
}

// Loading falls back to defaults and leaves the file alone; the following save moves the old bytes
// to a name carrying the time in seconds, then writes the new file.
TEST(ConfigLoad, UnreadableFileGivesDefaultsAndTheNextSaveKeepsItAside) {
    for (const auto& row : unreadable_rows()) {
        // A new folder per row, or the copy set aside for the previous row would be counted too.
        TempFolder t;
        std::string data = t.use_as_data_dir();
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        std::string file = data + "/config.json";
        // Readable by others on purpose, so that the 0600 expected of the copy later is a real
        // change.
        write_bytes(file, row.text, 0644);

        Config c = Config::load();
        expect_defaults(c, row.name);
        EXPECT_EQ(read_bytes(file), row.text) << row.name;
        EXPECT_EQ(mode_of(file), 0644) << row.name;
        EXPECT_EQ(names_in(data), std::vector<std::string>{"config.json"}) << row.name;

        // The save happens between these two clock readings, so the seconds in the copy's name
        // must lie within them, both ends included.
        std::time_t before = std::time(nullptr);
        ASSERT_TRUE(c.save().ok()) << row.name;
        std::time_t after = std::time(nullptr);
        // Holds a fresh gateway token: compared without showing it.
        EXPECT_PRED_FORMAT2(korv_test::SameSecret, read_bytes(file),
                            std::optional<std::string>(config_to_json(c)))
            << row.name;
        auto names = names_in(data);
        // Has to stop the test on failure, as the second name is used next.
        ASSERT_EQ(names.size(), 2u) << row.name;
        const std::string& aside = names[1];  // "config.json" sorts first
        ASSERT_TRUE(aside.starts_with("config.unreadable-") && aside.ends_with(".json")) << aside;
        // "config.unreadable-" has 18 characters and ".json" has 5. For
        // config.unreadable-1700000000.json, 33 characters long, that leaves the 10 digits.
        std::string secs = aside.substr(18, aside.size() - 18 - 5);
        long long s = std::stoll(secs);
        EXPECT_GE(s, before) << row.name;
        EXPECT_LE(s, after) << row.name;
        EXPECT_EQ(read_bytes(data + "/" + aside), row.text) << row.name;
        // The damaged text may still contain a token, so the copy is closed to others even though
        // the file was not.
        EXPECT_EQ(mode_of(data + "/" + aside), 0600) << row.name;
    }
}

// Only a file that can't be read is worth keeping; an ordinary save leaves a single file.
TEST(ConfigSave, ReadableFileIsReplacedWithoutACopy) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    Config c = full_config();
    ASSERT_TRUE(c.save().ok());
    c.theme = "light";
    ASSERT_TRUE(c.save().ok());
    EXPECT_EQ(names_in(data), std::vector<std::string>{"config.json"});
    EXPECT_EQ(Config::load().theme, "light");
}

TEST(ConfigSave, AnEarlierCopyIsNeverOverwritten) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    std::time_t now = std::time(nullptr);
    // Occupies the names for this second and the next five, so a save within that time finds its
    // first choice taken and has to use another.
    for (std::time_t s = now; s <= now + 5; ++s) {
        write_bytes(data + "/config.unreadable-" + std::to_string(s) + ".json", "earlier", 0600);
    }
    write_bytes(data + "/config.json", "{broken", 0600);
    // Nothing was loaded here, so the save must look at the existing file itself to find out that
    // it can't be read.
    ASSERT_TRUE(Config::make_default().save().ok());
    int kept = 0;
    for (const auto& n : names_in(data)) {
        auto bytes = read_bytes(data + "/" + n);
        if (bytes == "{broken") ++kept;
        if (n.starts_with("config.unreadable-")) {
            EXPECT_TRUE(bytes == "earlier" || bytes == "{broken") << n;
        }
    }
    EXPECT_EQ(kept, 1);
    // Six earlier copies, the one just set aside and the new config.json.
    EXPECT_EQ(names_in(data).size(), 8u);
}

TEST(ConfigSave, UnreadableFileMovesAsideOnlyOnSave) {
    // Load alone never writes, even twice.
    TempFolder t;
    std::string data = t.use_as_data_dir();
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    // The port is above 65535 and the other required keys are absent, so this can't be read.
    write_bytes(data + "/config.json", R"({"port":70000})", 0600);
    (void)Config::load();
    (void)Config::load();
    EXPECT_EQ(names_in(data), std::vector<std::string>{"config.json"});
}

// The text reads correctly but isn't normal: port 0, a blank token and two opus defaults. Load
// repairs the record in memory, and the file keeps its old content until something saves.
TEST(ConfigLoad, LoadNormalisesButLeavesTheFile) {
    TempFolder t;
    std::string data = t.use_as_data_dir();
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    const std::string text =
        R"({"port":0,"token":" ","providers":[],"routes":[{"id":"a","label":"l","provider":"p","model":"m","tier":"opus","family_default":true},{"id":"b","label":"l","provider":"p","model":"m","tier":"opus","family_default":true}]})";
    write_bytes(data + "/config.json", text, 0600);
    Config c = Config::load();
    EXPECT_EQ(c.port, 8787);
    EXPECT_TRUE(is_fresh_token(c.token));
    ASSERT_EQ(c.routes.size(), 2u);
    EXPECT_TRUE(c.routes[0].family_default);
    // The first flagged route of a tier keeps the flag, the later one loses it.
    EXPECT_FALSE(c.routes[1].family_default);
    EXPECT_EQ(read_bytes(data + "/config.json"), text);
}

TEST(ConfigSave, FolderThatCannotBeCreatedGivesTheSystemText) {
    TempFolder t;
    // An ordinary file where a folder is needed, so nothing can be created beneath it.
    write_bytes(t.at("blocker"), "file");
    setenv("KORVANE_DATA_DIR", t.at("blocker/data").c_str(), 1);
    // Provokes the same failure directly, which spares the test from assuming a particular error
    // code.
    ASSERT_NE(mkdir(t.at("blocker/data").c_str(), 0777), 0);
    // Taken at once, before another call can overwrite it.
    int expected_errno = errno;
    auto st = Config::make_default().save();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Couldn't save settings: " + korv::paths::os_error_text(expected_errno));
}

// ---------------------------------------------------------------------------
// Normalising

korv::Route route_of(const char* id, korv::Tier tier, bool flagged) {
    // Passes the one id for the three text arguments of the fixture's builder. The qualified name
    // is what selects that one.
    return korv_config_test::route_of(id, id, id, tier, flagged);
}

// A token counts as blank if it holds nothing but white space, Unicode's included: the no-break
// space (c2 a0) and the ideographic space (e3 80 80) do, the zero width space (e2 80 8b) doesn't.
// Port 0 becomes 8787, and other ports stay.
TEST(ConfigNormalize, TokenAndPortTable) {
    struct Row {
        const char* name;
        std::string token;
        std::uint16_t port;
        bool fresh_token;  // else unchanged
        std::uint16_t expected_port;
    };
    const Row rows[] = {
        {"empty_token", "", 8787, true, 8787},
        {"spaces_only", "   ", 1, true, 1},
        {"tabs_and_newlines", "\t\n\r", 1, true, 1},
        {"no_break_space_only", "\xc2\xa0", 1, true, 1},
        {"ideographic_space_only", "\xe3\x80\x80 ", 1, true, 1},
        {"zero_width_space_is_not_white", "\xe2\x80\x8b", 1, false, 1},
        {"spaces_around_text_kept", "  abc  ", 1, false, 1},
        {"port_zero", "kv-x", 0, false, 8787},
        {"port_max_kept", "kv-x", 65535, false, 65535},
    };
    for (const auto& r : rows) {
        Config c;
        c.token = r.token;
        c.port = r.port;
        c.normalize();
        if (r.fresh_token) {
            EXPECT_TRUE(is_fresh_token(c.token)) << r.name;
        } else {
            // A token with any text in it is kept byte for byte, so "  abc  " isn't trimmed.
            EXPECT_PRED_FORMAT2(korv_test::SameSecret, c.token, r.token) << r.name;
        }
        EXPECT_EQ(c.port, r.expected_port) << r.name;
    }
}

TEST(ConfigNormalize, OneFamilyDefaultPerTier) {
    using korv::Tier;
    Config c;
    // A blank token would be replaced by a random one, and the comparison with the earlier copy
    // would fail.
    c.token = "t";
    // Among the opus routes o1 has no flag and o2 comes before o3, so o2 keeps it. For sonnet s1
    // wins over s2, and h1 is alone in its tier.
    c.routes = {route_of("o1", Tier::opus, false),  route_of("s1", Tier::sonnet, true),
                route_of("o2", Tier::opus, true),   route_of("h1", Tier::haiku, true),
                route_of("o3", Tier::opus, true),   route_of("s2", Tier::sonnet, true),
                route_of("s3", Tier::sonnet, false)};
    korv::Provider p;
    p.id = "unused";
    // Listed twice and used by no route: normalizing neither merges nor drops providers.
    c.providers = {p, p};
    Config before = c;
    c.normalize();
    std::vector<bool> flags;
    for (const auto& r : c.routes) flags.push_back(r.family_default);
    EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true, false, false, false}));
    // Nothing else changes, and a second pass changes nothing.
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
        // Carries the new flags over to the old copy, so the comparison below sees only
        // differences elsewhere.
        before.routes[i].family_default = c.routes[i].family_default;
    }
    EXPECT_EQ(c, before);
    Config again = c;
    again.normalize();
    EXPECT_EQ(again, c);
}

// Normalizing takes surplus flags away but doesn't hand out new ones.
TEST(ConfigNormalize, TierWithoutFlagStaysWithout) {
    Config c;
    c.token = "t";
    c.routes = {route_of("a", korv::Tier::opus, false), route_of("b", korv::Tier::opus, false)};
    c.normalize();
    EXPECT_FALSE(c.routes[0].family_default);
    EXPECT_FALSE(c.routes[1].family_default);
}

// These words are stored in users' files and matched exactly, capitals included. Changing one
// would make existing files unreadable, and load would answer with defaults.
TEST(ConfigEnums, NamesAreTheFileSpellings) {
    EXPECT_EQ(korv::to_string(korv::Kind::anthropic), "anthropic");
    EXPECT_EQ(korv::to_string(korv::Kind::open_ai), "open_ai");
    EXPECT_EQ(korv::to_string(korv::Kind::responses), "responses");
    EXPECT_EQ(korv::to_string(korv::Auth::x_api_key), "x_api_key");
    EXPECT_EQ(korv::to_string(korv::Auth::bearer), "bearer");
    EXPECT_EQ(korv::to_string(korv::Auth::none), "none");
    EXPECT_EQ(korv::to_string(korv::OAuth::chat_gpt), "chat_gpt");
    EXPECT_EQ(korv::to_string(korv::OAuth::copilot), "copilot");
    EXPECT_EQ(korv::to_string(korv::Tier::opus), "opus");
    EXPECT_EQ(korv::to_string(korv::Tier::sonnet), "sonnet");
    EXPECT_EQ(korv::to_string(korv::Tier::haiku), "haiku");
}

}  // namespace
