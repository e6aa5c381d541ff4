/*
 * Drives connect, disconnect and status for the main app and its copies, then compares the JSON
 * files left on disk with expected text. connect records in the state file what was in force
 * before, writes Claude Desktop's files next and a copy's Claude Code settings last. disconnect
 * takes that record to put things back and drops it once it has succeeded. Several tests depend on
 * this order, since they make one step fail and check which files the earlier steps had already
 * written. Where formatting matters the raw bytes are compared; elsewhere the file is parsed and
 * printed compactly, which still fixes the key order.
 */
#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "korv/hookups/claude_code.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/base/json.hpp"
#include "korv_test/json_text.hpp"

namespace {

using namespace desktop_test;
namespace desktop = korv::desktop;
namespace json = korv::json;
using desktop::Target;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: find would then match at each position
// and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

using korv_test::parse_json;

class DesktopProfile : public DesktopHome {
protected:
    // Holds deploymentMode, which the tests see as "3p" while a gateway profile is in force and
    // "1p" for Claude's own account.
    std::string desk(const Target& t) const { return t.profile_dir + "/claude_desktop_config.json"; }
    // Lists the library's profiles under "entries" and names the one in force under "appliedId".
    std::string meta(const Target& t) const { return t.profile_dir + "/configLibrary/_meta.json"; }
    std::string profile(const Target& t) const { return desktop::profile_path(t.profile_dir); }
    // Dereferences claude_dir, so the target must have one. The tests that reset it don't call
    // this.
    std::string settings(const Target& t) const { return *t.claude_dir + "/settings.json"; }
    // Raw string literals can't splice in a constant, so they carry @PID@ and get the profile id
    // here.
    std::string id_with(const std::string& text) const { return replace_all(text, "@PID@", std::string(desktop::PROFILE_ID)); }
    // The state file has one member per installation, keyed by its profile folder. A missing
    // member comes back as JSON null, so a comparison fails with a readable text instead of
    // following a null pointer. The value is copied out because the loaded object ends with this
    // call.
    json::value state_of(const Target& t) const {
        json::object state = desktop::load_state();
        const json::value* v = state.if_contains(t.profile_dir);
        return v ? *v : json::value();
    }
};

// ---- first connect, byte for byte ----------------------------------------------

TEST_F(DesktopProfile, FirstConnectIntoAnEmptyFolder) {
    Target t = main_target();
    korv::Config c = config();
    ASSERT_TRUE(desktop::connect(t, c, places));

    // Key order is part of the expectation. Of the three models just "Mid" has supports1m and
    // prefer1m, and the others lack both keys instead of carrying them as false. The egress list
    // of "*" is what a profile gets when it has no such key yet.
    std::string want_profile = R"({
  "inferenceProvider": "gateway",
  "inferenceCredentialKind": "static",
  "inferenceGatewayBaseUrl": "http://127.0.0.1:8787",
  "inferenceGatewayApiKey": "@TOKEN@",
  "inferenceGatewayAuthScheme": "bearer",
  "modelDiscoveryEnabled": false,
  "inferenceModels": [
    {
      "name": "claude-kv-opus01",
      "labelOverride": "Big",
      "anthropicFamilyTier": "opus",
      "isFamilyDefault": true
    },
    {
      "name": "claude-kv-sonn01",
      "labelOverride": "Mid",
      "anthropicFamilyTier": "sonnet",
      "isFamilyDefault": true,
      "supports1m": true,
      "prefer1m": true
    },
    {
      "name": "claude-kv-haik01",
      "labelOverride": "Small",
      "anthropicFamilyTier": "haiku",
      "isFamilyDefault": true
    }
  ],
  "inferenceCustomHeaders": {
    "X-Korvane": "claude-desktop"
  },
  "coworkEgressAllowedHosts": [
    "*"
  ]
}
)";
    // A newly made file gets "entries" before "appliedId". In a file that already has these keys
    // they keep their places, as the main app's case in the next test shows.
    std::string want_meta = R"({
  "entries": [
    {
      "id": "@PID@",
      "name": "Korvane"
    }
  ],
  "appliedId": "@PID@"
}
)";
    std::string want_desk = "{\n  \"deploymentMode\": \"3p\"\n}\n";
    // Nothing existed before, so there is no profile id to return to and "applied" is null, while
    // a missing deploymentMode is recorded as "1p". The token is stored as a fingerprint and not
    // as text.
    std::string want_state = R"({
  "@DIR@": {
    "applied": null,
    "mode": "1p",
    "token": "@FP@"
  }
}
)";
    // The raw bytes are compared here, which also fixes the two-space indent and the final
    // newline.
    EXPECT_EQ(read_file(profile(t)), replace_all(want_profile, "@TOKEN@", c.token));
    EXPECT_EQ(read_file(meta(t)), id_with(want_meta));
    EXPECT_EQ(read_file(desk(t)), want_desk);
    EXPECT_EQ(read_file(state_file()),
              replace_all(replace_all(want_state, "@DIR@", t.profile_dir), "@FP@", desktop::fingerprint(c.token)));
    // The profile contains the token as plain text, so its mode must shut out everyone but the
    // owner. The other files are held to the same mode.
    for (const std::string& f : {profile(t), meta(t), desk(t), state_file()}) {
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    // connected(true) needs more than our id being applied: the profile on disk must also match
    // what this configuration would write.
    EXPECT_EQ(desktop::status(t, c, places), desktop::ProfileStatus::connected(true));
    // The main app's own Claude Code is never touched.
    EXPECT_EQ(listing(t.profile_dir), (std::vector<std::string>{"claude_desktop_config.json", "configLibrary/",
                                                                 "configLibrary/" + id_with("@PID@.json"),
                                                                 "configLibrary/_meta.json"}));
}

// ---- a home with the main app and two copies, there and back -------------------

TEST_F(DesktopProfile, ConnectThenDisconnectGivesEverythingBack) {
    const std::string alpha = root + "/copies/alpha";
    const std::string beta = root + "/copies/beta";
    // The folder names are spliced in between raw literals because they lie under the test's root.
    // Beta has no app_path, which must not keep it off the list.
    write_file(places.instances, R"([
      {"id": "c-alpha", "name": "Alpha", "source_bundle_id": "com.anthropic.claudefordesktop", "data_path": ")" +
                                     alpha + R"(", "app_path": "/Applications/Alpha.app"},
      {"id": "c-beta", "name": "Beta", "source_bundle_id": "com.anthropic.claudefordesktop", "data_path": ")" +
                                     beta + R"("}
    ])");
    // Must be the same folder that targets() derives for the main app, or the files below would
    // belong to no target.
    const std::string main_dir = places.app_support + "/Claude-3p";

    // Main: another gateway profile applied in gateway mode, with Claude's own keys around it.
    const std::string main_desk = R"({"theme": "dark", "deploymentMode": "3p", "zoom": 1.25})";
    // hybridPointer is the one key here that connect drops and disconnect does not bring back. The
    // rest checks that foreign keys survive.
    const std::string main_meta =
        R"({"appliedId": "work-1", "entries": [{"id": "work-1", "name": "Work gateway"}], "hybridPointer": {"x": 1}, "lastOpened": "2026-01-02"})";
    const std::string work_profile = R"({"inferenceProvider": "gateway", "inferenceGatewayBaseUrl": "https://work"})";
    // Writing into this folder also creates it, and its existence is what makes targets() list the
    // main app.
    write_file(main_dir + "/claude_desktop_config.json", main_desk);
    write_file(main_dir + "/configLibrary/_meta.json", main_meta);
    write_file(main_dir + "/configLibrary/work-1.json", work_profile);
    // Beta: its own account, an old entry, a Korvane profile the user edited, and Claude Code settings.
    write_file(beta + "/Profile-3p/claude_desktop_config.json", R"({"deploymentMode": "1p", "telemetry": false})");
    // old-1 is named as applied although the mode is "1p". Beta therefore counts as off, yet old-1
    // must still be recorded and come back later.
    write_file(beta + "/Profile-3p/configLibrary/_meta.json", R"({"entries": [{"id": "old-1", "name": "Old"}], "appliedId": "old-1"})");
    // Three keys, two outcomes: userNote and the host list belong to the user and stay, while the
    // old API key is overwritten.
    write_file(beta + "/Profile-3p/configLibrary/" + id_with("@PID@.json"),
               R"({"userNote": "keep", "coworkEgressAllowedHosts": ["example.com"], "inferenceGatewayApiKey": "old"})");
    // The stale token shows that Korvane's variables replace a value of the same name. disconnect
    // removes them by name, so the stale value doesn't return and EDITOR alone is left in env.
    const std::string beta_settings_before =
        R"({"model": "opus", "env": {"EDITOR": "vim", "ANTHROPIC_AUTH_TOKEN": "stale"}, "permissions": {"allow": ["Bash"]}})";
    write_file(beta + "/claude/settings.json", beta_settings_before);
    // Alpha: nothing at all.

    std::vector<Target> all = desktop::targets(places);
    // Asserted, not just expected, because the references below index up to all[2].
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(all[0].is_main);
    // These refer into the vector, so it must not grow or be reassigned while they are in use.
    const Target &main = all[0], &a = all[1], &b = all[2];
    ASSERT_EQ(a.profile_dir, alpha + "/Profile-3p");
    ASSERT_EQ(b.claude_dir, beta + "/claude");

    korv::Config c = config();
    for (const Target& t : all) {
        // Main is in gateway mode with work-1 applied, hence another provider. Alpha has no files
        // and Beta is in "1p", so both are off, even though Beta's library already holds a file
        // under our profile id.
        EXPECT_EQ(desktop::status(t, c, places).kind, t.is_main ? desktop::ProfileStatus::Kind::OtherProvider
                                                                : desktop::ProfileStatus::Kind::Off);
        ASSERT_TRUE(desktop::connect(t, c, places)) << t.id;
        EXPECT_EQ(desktop::status(t, c, places), desktop::ProfileStatus::connected(true)) << t.id;
    }

    // What was in force before is recorded per installation.
    const std::string fp = desktop::fingerprint(c.token);
    // Main returns to a profile and to gateway mode, Alpha to no profile, Beta to a profile id but
    // account mode. The id and the mode are thus recorded separately, as neither follows from the
    // other.
    EXPECT_EQ(json::compact(state_of(main)), R"({"applied":"work-1","mode":"3p","token":")" + fp + "\"}");
    EXPECT_EQ(json::compact(state_of(a)), R"({"applied":null,"mode":"1p","token":")" + fp + "\"}");
    EXPECT_EQ(json::compact(state_of(b)), R"({"applied":"old-1","mode":"1p","token":")" + fp + "\"}");

    // Claude's own keys stayed in their places; hybridPointer's place went to the last key.
    EXPECT_EQ(json::compact(parse_json(read_file(desk(main)))), R"({"theme":"dark","deploymentMode":"3p","zoom":1.25})");
    EXPECT_EQ(json::compact(parse_json(read_file(meta(main)))),
              id_with(R"({"appliedId":"@PID@","entries":[{"id":"work-1","name":"Work gateway"},{"id":"@PID@","name":"Korvane"}],"lastOpened":"2026-01-02"})"));
    // The user's profile keys survive the merge.
    json::value beta_profile = parse_json(read_file(profile(b)));
    // The default of "*" fills in only where the key is absent, so a narrower list set by the user
    // is not widened.
    EXPECT_EQ(json::compact(*json::get(beta_profile, "coworkEgressAllowedHosts")), R"(["example.com"])");
    EXPECT_EQ(json::str(beta_profile, "userNote"), "keep");
    EXPECT_EQ(json::str(beta_profile, "inferenceGatewayApiKey"), c.token);
    // Copies get Claude Code's variables after the user's own.
    EXPECT_EQ(json::compact(parse_json(read_file(settings(b)))),
              R"({"model":"opus","env":{"EDITOR":"vim","ANTHROPIC_BASE_URL":"http://127.0.0.1:8787","ANTHROPIC_AUTH_TOKEN":")" +
                  c.token +
                  R"(","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-kv-opus01","ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-kv-sonn01","ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-kv-haik01"},"permissions":{"allow":["Bash"]}})");
    // Alpha had no settings file, so connect must have created one.
    EXPECT_TRUE(exists(settings(a)));

    // An update with a new token keeps what was recorded first.
    korv::Config renewed = c;
    // By now our own id is applied and the mode is "3p" everywhere. If the second connect recorded
    // that state, disconnect could no longer find its way back to work-1 or old-1. Just the
    // fingerprint may change.
    renewed.token = "kv-renewed";
    for (const Target& t : all) ASSERT_TRUE(desktop::connect(t, renewed, places)) << t.id;
    const std::string fp2 = desktop::fingerprint(renewed.token);
    EXPECT_EQ(json::compact(state_of(main)), R"({"applied":"work-1","mode":"3p","token":")" + fp2 + "\"}");
    EXPECT_EQ(json::compact(state_of(b)), R"({"applied":"old-1","mode":"1p","token":")" + fp2 + "\"}");
    EXPECT_EQ(json::str(parse_json(read_file(profile(b))), "userNote"), "keep");
    auto beta_meta = parse_json(read_file(meta(b)));
    // old-1 and ours: connecting again finds the existing entry and doesn't append a second one.
    EXPECT_EQ(json::get_array(beta_meta, "entries")->size(), 2u);

    for (const Target& t : all) {
        // disconnect is given neither the configuration nor the places, so it has to work from the
        // files in the target's folders and the recorded state.
        ASSERT_TRUE(desktop::disconnect(t)) << t.id;
        EXPECT_FALSE(exists(profile(t))) << t.id;
    }

    // Main: the other gateway profile is applied again, in gateway mode.
    EXPECT_EQ(json::compact(parse_json(read_file(desk(main)))), R"({"theme":"dark","deploymentMode":"3p","zoom":1.25})");
    EXPECT_EQ(json::compact(parse_json(read_file(meta(main)))),
              R"({"appliedId":"work-1","entries":[{"id":"work-1","name":"Work gateway"}],"lastOpened":"2026-01-02"})");
    // Compared byte for byte: another provider's profile file must not even be reformatted.
    EXPECT_EQ(read_file(main_dir + "/configLibrary/work-1.json"), work_profile);
    // The name comes from the entry whose id equals appliedId, which shows that both were put back
    // together.
    EXPECT_EQ(desktop::status(main, c, places), desktop::ProfileStatus::other_provider("Work gateway"));
    // Alpha: Korvane's entry was the only one, so the library goes and Claude's account is back.
    EXPECT_FALSE(exists(meta(a)));
    // There was no such file before connecting. It is not deleted but stays with the account mode
    // written out.
    EXPECT_EQ(read_file(desk(a)), "{\n  \"deploymentMode\": \"1p\"\n}\n");
    // The env object goes once it is empty, but the settings file itself stays as an empty object.
    EXPECT_EQ(read_file(settings(a)), "{}\n");
    EXPECT_EQ(desktop::status(a, c, places), desktop::ProfileStatus::off());
    // Beta: the old entry applied again, its own account, the user's settings without Korvane's variables.
    EXPECT_EQ(json::compact(parse_json(read_file(meta(b)))), R"({"entries":[{"id":"old-1","name":"Old"}],"appliedId":"old-1"})");
    EXPECT_EQ(json::compact(parse_json(read_file(desk(b)))), R"({"deploymentMode":"1p","telemetry":false})");
    EXPECT_EQ(json::compact(parse_json(read_file(settings(b)))),
              R"({"model":"opus","env":{"EDITOR":"vim"},"permissions":{"allow":["Bash"]}})");
    EXPECT_EQ(desktop::status(b, c, places), desktop::ProfileStatus::off());
    // Nothing is left recorded.
    EXPECT_EQ(read_file(state_file()), "{}\n");
}

// ---- connect details ------------------------------------------------------------

TEST_F(DesktopProfile, LostStateMemberIsRecordedAgainWithoutOurOwnId) {
    Target t = copy_target("c1", "One");
    // Without a claude_dir connect has no Claude Code settings to write, so this test is about the
    // Desktop files alone.
    t.claude_dir.reset();
    korv::Config c = config();
    ASSERT_TRUE(desktop::connect(t, c, places));
    // Loses the record while the profile is still applied, so the next connect has to record from
    // files that already name our id.
    ASSERT_TRUE(desktop::save_state(json::object{}));
    ASSERT_TRUE(desktop::connect(t, c, places));
    // The mode is recorded as found, "3p". Our own id is recorded as null, because disconnect
    // deletes that profile and could not return to it.
    EXPECT_EQ(json::compact(state_of(t)), R"({"applied":null,"mode":"3p","token":")" + desktop::fingerprint(c.token) + "\"}");
}

// The record keeps whatever JSON value it finds, so the number 42 and an object are stored with
// their types. Going back is stricter: a mode that isn't text is not written to the desk file.
TEST_F(DesktopProfile, RecordsOddValuesAsFound) {
    Target t = copy_target("c1", "One");
    t.claude_dir.reset();
    write_file(desk(t), R"({"deploymentMode": {"weird": [1]}})");
    write_file(meta(t), R"({"appliedId": 42})");
    ASSERT_TRUE(desktop::connect(t, config(), places));
    json::value entry = state_of(t);
    EXPECT_EQ(json::compact(*json::get(entry, "applied")), "42");
    EXPECT_EQ(json::compact(*json::get(entry, "mode")), R"({"weird":[1]})");
    // Without a text to put back, the account mode returns.
    ASSERT_TRUE(desktop::disconnect(t));
    EXPECT_EQ(json::compact(parse_json(read_file(desk(t)))), R"({"deploymentMode":"1p"})");
}

// Merging must neither rename an entry that has our id nor drop members and list elements it
// doesn't understand. "Mine", "extra" and "junk" all have to come through.
TEST_F(DesktopProfile, ExistingEntryAndUserHostsAreKept) {
    Target t = copy_target("c1", "One");
    t.claude_dir.reset();
    write_file(meta(t), id_with(R"({"entries": [{"name": "Mine", "id": "@PID@", "extra": 1}, "junk"], "appliedId": "x"})"));
    write_file(profile(t), R"({"coworkEgressAllowedHosts": ["a.example"], "inferenceProvider": "other"})");
    write_file(desk(t), R"({"a": 1, "b": 2})");
    ASSERT_TRUE(desktop::connect(t, config(), places));
    // The second run has to leave the same result as the first, without a further entry.
    ASSERT_TRUE(desktop::connect(t, config(), places));
    EXPECT_EQ(json::compact(parse_json(read_file(meta(t)))),
              id_with(R"({"entries":[{"name":"Mine","id":"@PID@","extra":1},"junk"],"appliedId":"@PID@"})"));
    json::value p = parse_json(read_file(profile(t)));
    // Refers into p, which must stay alive for the checks below.
    const json::object& po = p.as_object();
    // The merge edits the existing object, so the user's first key stays first and the new keys
    // follow it.
    EXPECT_EQ(po.begin()->key(), "coworkEgressAllowedHosts");
    EXPECT_EQ(json::compact(po.at("coworkEgressAllowedHosts")), R"(["a.example"])");
    EXPECT_EQ(json::str(p, "inferenceProvider"), "gateway");
    EXPECT_EQ(json::compact(parse_json(read_file(desk(t)))), R"({"a":1,"b":2,"deploymentMode":"3p"})");
}

// Values of the wrong type must neither crash connect and disconnect nor be taken for data. An
// object under "entries" is not searched, even though it contains our id.
TEST_F(DesktopProfile, OddlyTypedEntriesAndStateMemberAreReplaced) {
    Target t = copy_target("c1", "One");
    t.claude_dir.reset();
    // "entries" that is not a list is replaced by ours alone; a state member
    // that is not an object records what was in force afresh.
    write_file(meta(t), id_with(R"({"entries": {"id": "@PID@"}, "appliedId": "x"})"));
    json::object state;
    state[t.profile_dir] = "junk";
    ASSERT_TRUE(desktop::save_state(state));
    ASSERT_TRUE(desktop::connect(t, config(), places));
    EXPECT_EQ(json::compact(parse_json(read_file(meta(t)))),
              id_with(R"({"entries":[{"id":"@PID@","name":"Korvane"}],"appliedId":"@PID@"})"));
    // "x" was applied, so it is recorded even with no entry of that name. No desk file exists,
    // which gives "1p".
    EXPECT_EQ(json::compact(state_of(t)), R"({"applied":"x","mode":"1p","token":")" +
                                              desktop::fingerprint(config().token) + "\"}");

    // On disconnect, "entries" that is not a list leaves nothing to keep;
    // a state member that is not an object puts the account mode back.
    write_file(meta(t), id_with(R"({"entries": "x", "appliedId": "@PID@"})"));
    write_file(desk(t), R"({"deploymentMode": "3p"})");
    // Loaded again because connect has replaced the junk member on disk since the first save.
    state = desktop::load_state();
    // The text "3p" sits inside a list, so it must not be picked up as the recorded mode.
    state[t.profile_dir] = json::array{"3p"};
    ASSERT_TRUE(desktop::save_state(state));
    ASSERT_TRUE(desktop::disconnect(t));
    // With nothing left to list, the file is deleted and not written with empty entries.
    EXPECT_FALSE(exists(meta(t)));
    EXPECT_EQ(json::compact(parse_json(read_file(desk(t)))), R"({"deploymentMode":"1p"})");
    EXPECT_TRUE(desktop::load_state().empty());
}

// Zero bytes or plain white space count as a missing file, so connect fills them in. It refuses a
// file only when other text is there that isn't a JSON object.
TEST_F(DesktopProfile, EmptyFilesCountAsEmptyObjects) {
    Target t = copy_target("c1", "One");
    t.claude_dir.reset();
    write_file(desk(t), "");
    write_file(meta(t), "  \n");
    ASSERT_TRUE(desktop::connect(t, config(), places));
    EXPECT_EQ(read_file(desk(t)), "{\n  \"deploymentMode\": \"3p\"\n}\n");
}

// Each row spoils one file and says how far connect gets. The desk file and _meta.json are checked
// before anything is recorded, the profile after the state file is written, and the Claude Code
// settings once the Desktop files are done.
TEST_F(DesktopProfile, FilesThatAreNotObjectsAreNeverReplaced) {
    struct Row {
        const char* name;
        const char* file;  // relative to profile_dir, or "settings" for Claude Code
        const char* content;
        int reached;  // 0: nothing written, 1: the state file only, 2: every Claude Desktop file
    } rows[] = {
        {"desk_invalid", "claude_desktop_config.json", "{\"deploymentMode\": ", 0},
        {"desk_list", "claude_desktop_config.json", "[\"3p\"]", 0},
        {"meta_text", "configLibrary/_meta.json", "\"hello\"", 0},
        {"meta_trailing", "configLibrary/_meta.json", "{} {}", 0},
        {"profile_list", "profile", "[1, 2, 3]", 1},
        {"settings_invalid", "settings", "{oops", 2},
        {"settings_number", "settings", "7", 2},
    };
    for (const Row& row : rows) {
        // Both trees must go. A state file left by an earlier row would make the rows with reached
        // 0 look as if they had written one.
        fs::remove_all(root + "/copies");
        fs::remove_all(data_dir);
        Target t = copy_target("c1", "One");
        // "settings" and "profile" stand for paths that a constant can't spell: one lies outside
        // profile_dir, the other has the profile id in its name.
        std::string path = std::string(row.file) == "settings"  ? settings(t)
                           : std::string(row.file) == "profile" ? profile(t)
                                                                : t.profile_dir + "/" + row.file;
        write_file(path, row.content);
        auto st = desktop::connect(t, config(), places);
        ASSERT_FALSE(st) << row.name;
        EXPECT_EQ(st.error(), path + " can't be read as a JSON object. Fix it or move it aside, then try again.")
            << row.name;
        // The content must survive exactly, because the message asks the user to repair this very
        // file.
        EXPECT_EQ(read_file(path), row.content) << row.name;
        EXPECT_EQ(exists(state_file()), row.reached >= 1) << row.name;
        // True for the settings rows alone: connect reports an error there, yet Claude Desktop is
        // fully connected.
        EXPECT_EQ(desktop::status(t, config(), places) == desktop::ProfileStatus::connected(true), row.reached == 2)
            << row.name;
    }
}

// The library folder is made before the desk file is read, so an empty folder is all that a
// refusal may leave. No Claude Code folder appears, since that step comes last.
TEST_F(DesktopProfile, InvalidDeskStopsAfterCreatingTheLibraryFolder) {
    Target t = copy_target("c1", "One");
    write_file(desk(t), "not json");
    ASSERT_FALSE(desktop::connect(t, config(), places));
    EXPECT_EQ(listing(root + "/copies"),
              (std::vector<std::string>{"c1/", "c1/Profile-3p/", "c1/Profile-3p/claude_desktop_config.json",
                                        "c1/Profile-3p/configLibrary/"}));
    EXPECT_FALSE(exists(state_file()));
}

// Both refusals are decided before any folder is made. That is why even the parent of the copies
// must still be missing afterwards.
TEST_F(DesktopProfile, RefusalsTouchNothing) {
    Target main = main_target();
    // The file's presence is enough; its content is empty.
    write_file(places.managed_prefs + "/com.anthropic.claudefordesktop.plist", "");
    auto managed = desktop::connect(main, config(), places);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error(), "Your organisation manages this Claude's settings, so Korvane leaves it alone.");
    EXPECT_TRUE(listing(main.profile_dir).empty());

    Target t = copy_target("c1", "One");
    korv::Config empty = config();
    empty.routes.clear();
    auto no_routes = desktop::connect(t, empty, places);
    ASSERT_FALSE(no_routes);
    EXPECT_EQ(no_routes.error(), "Add at least one model first: Claude needs something to pick.");
    EXPECT_FALSE(exists(root + "/copies"));
    EXPECT_FALSE(exists(state_file()));
}

// The policy blocks connect, not the way back. The policy file has to be placed after connect,
// which would otherwise refuse.
TEST_F(DesktopProfile, ManagedMainCanStillBeDisconnected) {
    Target main = main_target();
    ASSERT_TRUE(desktop::connect(main, config(), places));
    write_file(places.managed_prefs + "/com.anthropic.claudefordesktop.plist", "");
    ASSERT_TRUE(desktop::disconnect(main));
    EXPECT_FALSE(exists(profile(main)));
    EXPECT_EQ(read_file(desk(main)), "{\n  \"deploymentMode\": \"1p\"\n}\n");
}

// A plain file sits where the profile folder belongs, so creating the library below it fails. The
// test checks the start of the message and its error number marker, because the system's own
// wording varies.
TEST_F(DesktopProfile, LibraryFolderThatCannotBeMade) {
    Target t = copy_target("c1", "One");
    write_file(t.profile_dir, "a file where the folder belongs");
    auto st = desktop::connect(t, config(), places);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("Couldn't create " + t.profile_dir + ": ")) << st.error();
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

// Writing "blocker" turns the state file's path into a folder that isn't empty, so the state can't
// be saved. connect must stop there: Claude's files would otherwise change with no record of what
// to put back.
TEST_F(DesktopProfile, StateWriteFailureStopsBeforeClaudeFiles) {
    Target t = copy_target("c1", "One");
    write_file(state_file() + "/blocker", "x");
    auto st = desktop::connect(t, config(), places);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("Couldn't write " + state_file() + ": ")) << st.error();
    EXPECT_FALSE(exists(profile(t)));
    EXPECT_FALSE(exists(desk(t)));
}

// "[]" is valid JSON but no object, so the settings step fails. The error is returned without
// undoing the Desktop files written before it.
TEST_F(DesktopProfile, CopyClaudeCodeFailureIsTheResultAfterDesktopFiles) {
    Target t = copy_target("c1", "One");
    write_file(settings(t), "[]");
    auto st = desktop::connect(t, config(), places);
    ASSERT_FALSE(st);
    EXPECT_EQ(desktop::status(t, config(), places), desktop::ProfileStatus::connected(true));
    EXPECT_EQ(read_file(settings(t)), "[]");
}

// ---- disconnect details ---------------------------------------------------------

TEST_F(DesktopProfile, DisconnectTable) {
    // A row is played in this order: place the files, connect, perhaps lose the record, perhaps
    // let the user apply another profile, perhaps delete the desk file, then disconnect. The rows
    // cover which profile is applied afterwards: a listed one the user chose, else the recorded
    // one, else the first that remains, else none.
    struct Row {
        const char* name;
        const char* meta_before;  // nullptr: none
        const char* desk_before;  // nullptr: none
        bool forget_state;        // the state member was lost after connecting
        const char* user_applies;  // nullptr: leave Korvane's profile applied
        const char* meta_after;   // nullptr: deleted
        const char* desk_after;   // nullptr: not there
    } rows[] = {
        {"only_entry_desk_gone", nullptr, nullptr, false, nullptr, nullptr, nullptr},
        {"only_entry", nullptr, R"({"deploymentMode": "3p"})", false, nullptr, nullptr, R"({"deploymentMode":"1p"})"},
        {"user_applied_another_listed", R"({"entries": [{"id": "p1"}, {"id": "p2"}], "appliedId": "p1"})",
         R"({"deploymentMode": "3p"})", false, "p2", R"({"entries":[{"id":"p1"},{"id":"p2"}],"appliedId":"p2"})",
         R"({"deploymentMode":"3p"})"},
        {"user_applied_unlisted", R"({"entries": [{"id": "p1"}, {"id": "p2"}], "appliedId": "p2"})",
         R"({"deploymentMode": "3p"})", false, "gone", R"({"entries":[{"id":"p1"},{"id":"p2"}],"appliedId":"p2"})",
         R"({"deploymentMode":"3p"})"},
        {"no_state_member_first_remaining", R"({"entries": [{"id": "p1"}, {"id": "p2"}], "appliedId": "p2"})",
         R"({"deploymentMode": "3p"})", true, nullptr, R"({"entries":[{"id":"p1"},{"id":"p2"}],"appliedId":"p1"})",
         R"({"deploymentMode":"1p"})"},
        {"remaining_without_ids", R"({"entries": ["x", {"name": "n"}]})", R"({"deploymentMode": "1p"})", false, nullptr,
         R"({"entries":["x",{"name":"n"}]})", R"({"deploymentMode":"1p"})"},
        {"desk_missing_not_created", R"({"entries": [{"id": "p1"}], "appliedId": "p1"})", nullptr, false, nullptr,
         R"({"entries":[{"id":"p1"}],"appliedId":"p1"})", nullptr},
    };
    // In user_applied_unlisted the record says p2 and the user applied "gone", which is not in
    // entries, so p2 returns. In no_state_member_first_remaining p2 was in force too, but the
    // record is lost, so the first entry, p1, is applied and the mode becomes "1p".
    for (const Row& row : rows) {
        fs::remove_all(root + "/copies");
        fs::remove_all(data_dir);
        Target t = copy_target("c1", "One");
        t.claude_dir.reset();
        if (row.meta_before) write_file(meta(t), row.meta_before);
        if (row.desk_before) write_file(desk(t), row.desk_before);
        ASSERT_TRUE(desktop::connect(t, config(), places)) << row.name;
        if (row.forget_state) {
            ASSERT_TRUE(desktop::save_state(json::object{}));
        }
        if (row.user_applies) {
            // Stands for a user who picked another profile in Claude. Assigning to the existing
            // key keeps its place, which the compact comparison below depends on.
            json::value m = parse_json(read_file(meta(t)));
            m.as_object()["appliedId"] = row.user_applies;
            write_file(meta(t), json::pretty(m));
        }
        // A row without desk_after also removes the file that connect wrote. disconnect must then
        // not create it anew.
        if (!row.desk_after) fs::remove(desk(t));

        ASSERT_TRUE(desktop::disconnect(t)) << row.name;
        if (row.meta_after) {
            EXPECT_EQ(json::compact(parse_json(read_file(meta(t)))), row.meta_after) << row.name;
        } else {
            EXPECT_FALSE(exists(meta(t))) << row.name;
        }
        if (row.desk_after) {
            EXPECT_EQ(json::compact(parse_json(read_file(desk(t)))), row.desk_after) << row.name;
        } else {
            EXPECT_FALSE(exists(desk(t))) << row.name;
        }
        EXPECT_FALSE(exists(profile(t))) << row.name;
        EXPECT_TRUE(desktop::load_state().empty()) << row.name;
    }
}

// disconnect skips what it can't parse and still reports success, so the profile and the record
// go. A failed write is treated differently, as the next test shows.
TEST_F(DesktopProfile, DisconnectLeavesUnreadableFilesAlone) {
    Target t = copy_target("c1", "One");
    ASSERT_TRUE(desktop::connect(t, config(), places));
    write_file(meta(t), "[broken");
    write_file(desk(t), "[\"3p\"]");
    write_file(settings(t), "{nope");
    ASSERT_TRUE(desktop::disconnect(t));
    EXPECT_EQ(read_file(meta(t)), "[broken");
    EXPECT_EQ(read_file(desk(t)), "[\"3p\"]");
    EXPECT_EQ(read_file(settings(t)), "{nope");
    EXPECT_FALSE(exists(profile(t)));
    EXPECT_TRUE(desktop::load_state().empty());
}

// The record may be dropped only after the files are back. Otherwise a retry would no longer know
// p1 and "3p", and would put the account mode back instead.
TEST_F(DesktopProfile, FailedDisconnectKeepsTheRecordForTheNextOne) {
    Target t = copy_target("c1", "One");
    t.claude_dir.reset();
    write_file(meta(t), R"({"entries": [{"id": "p1"}], "appliedId": "p1"})");
    write_file(desk(t), R"({"deploymentMode": "3p"})");
    ASSERT_TRUE(desktop::connect(t, config(), places));
    // The desk file cannot be replaced: a folder sits at its temporary sibling's name.
    std::string blocker = korv::paths::temp_sibling(desk(t), static_cast<long>(getpid()));
    // The sibling's name contains the process id, so the blocker works only because disconnect
    // runs in this same process.
    fs::create_directories(blocker);
    ASSERT_FALSE(desktop::disconnect(t));
    EXPECT_FALSE(desktop::load_state().empty());
    // Once the file is back, a second disconnect finishes with the recorded values.
    fs::remove_all(blocker);
    // The first attempt may have finished some of its steps, so disconnect must also cope with
    // files that are partly restored.
    ASSERT_TRUE(desktop::disconnect(t));
    EXPECT_EQ(json::compact(parse_json(read_file(meta(t)))), R"({"entries":[{"id":"p1"}],"appliedId":"p1"})");
    EXPECT_EQ(json::compact(parse_json(read_file(desk(t)))), R"({"deploymentMode":"3p"})");
    EXPECT_TRUE(desktop::load_state().empty());
}

}  // namespace
