/*
 * Checks the building blocks behind connecting Claude Desktop: the profile id and fingerprint,
 * reading and writing JSON, finding installations, detecting and ending their processes, the
 * profile's content, and status. File tests work below the home's root. Process tests either
 * install a fake runner that captures the command, or start real sleeping children and call the
 * system's pgrep and pkill on them. The status tests put files into a copy's profile folder, or
 * let connect write them, and then ask for the status again after each change.
 */
#include "korv/hookups/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop_fixture.hpp"
#include "korv/base/json.hpp"
#include "korv/base/process.hpp"

// POSIX leaves the declaration of this variable to the program. It hands the test's own
// environment on to the spawned children.
extern char** environ;

namespace korv::desktop {
// GoogleTest finds this through the argument's namespace, so it has to stand in korv::desktop.
// Without it a failed comparison would print raw bytes.
void PrintTo(const ProfileStatus& s, std::ostream* os) {
    // Indexed by the enum's number, so the texts must follow the order of Kind. A new kind needs
    // its text here, or the lookup would run past the array.
    const char* kinds[] = {"Off", "Connected", "OtherProvider", "Managed"};
    *os << kinds[static_cast<int>(s.kind)] << "(current=" << s.current << ", name=\"" << s.name << "\")";
}
void PrintTo(const Target& t, std::ostream* os) {
    *os << "{" << t.id << ", " << t.name << ", " << t.profile_dir << ", " << t.app_path.value_or("<none>") << ", "
        << t.claude_dir.value_or("<none>") << ", " << t.is_main << "}";
}
}  // namespace korv::desktop

namespace {

using namespace desktop_test;
namespace desktop = korv::desktop;
using desktop::ProfileStatus;
using desktop::Target;

// Converts ASCII letters only, independent of the locale. Digits and hyphens pass through, so an
// id keeps its shape.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Returns the profile id with some text behind it. That text may be a file extension or the
// closing quote and brace of a JSON object.
std::string pid(std::string_view rest) {
    return std::string(desktop::PROFILE_ID) + std::string(rest);
}

// ---- fixed identity and helpers --------------------------------------------

TEST(DesktopProfileId, IsOneLowerCaseUuid) {
    // Lower case matters because status compares ids exactly: the same id in capitals is taken for
    // another provider's.
    std::string_view id = desktop::PROFILE_ID;
    // 32 hexadecimal digits and 4 hyphens. It is asserted because the loop below relies on the
    // fixed hyphen positions.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << i;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
        }
    }
}

// The digest of "abc" is a well-known sample for SHA-256. The fingerprint is stored in the state
// file and compared later, so another algorithm or letter case would no longer match what is
// already recorded.
TEST(DesktopFingerprint, IsSha256Hex) {
    EXPECT_EQ(desktop::fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(desktop::fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DesktopProfilePath, NamesTheProfileFileInTheLibrary) {
    EXPECT_EQ(desktop::profile_path("/x/Profile-3p"), "/x/Profile-3p/configLibrary/" + pid(".json"));
}

// "missing" lets a caller start from nothing, while "unreadable" must stop it from overwriting.
// "found" promises valid JSON, not an object: a list or a string counts too, so callers have to
// check the type themselves. A byte order mark or invalid UTF-8 makes a file unreadable.
TEST_F(DesktopHome, ReadJsonTellsFoundMissingAndUnreadableApart) {
    using K = desktop::JsonFile::Kind;
    struct Row {
        const char* name;
        const char* content;  // nullptr: no file
        K kind;
    } rows[] = {
        {"no_file", nullptr, K::missing},
        {"empty", "", K::missing},
        {"json_white_space", " \n\t\r ", K::missing},
        {"object", "{\"a\": 1}", K::found},
        {"list", "[1, 2]", K::found},
        {"string", "\"x\"", K::found},
        {"truncated", "{\"a\": ", K::unreadable},
        {"trailing_text", "{} x", K::unreadable},
        {"two_values", "{}{}", K::unreadable},
        {"byte_order_mark", "\xEF\xBB\xBF{}", K::unreadable},
        {"invalid_utf8", "\"\xFF\"", K::unreadable},
    };
    for (const Row& row : rows) {
        // Each row has its own file name, so the rows need no clean-up between them and
        // object.json is still there for the checks below.
        std::string path = root + "/read/" + row.name + ".json";
        if (row.content) write_file(path, row.content);
        auto f = desktop::read_json(path);
        EXPECT_EQ(f.kind, row.kind) << row.name;
    }
    // A file where a parent folder should be means no file at all.
    EXPECT_EQ(desktop::read_json(root + "/read/object.json/inner.json").kind, K::missing);
    // A folder where the file should be cannot be read.
    fs::create_directories(root + "/read/folder.json");
    EXPECT_EQ(desktop::read_json(root + "/read/folder.json").kind, K::unreadable);
    auto found = desktop::read_json(root + "/read/object.json");
    EXPECT_EQ(korv::json::compact(found.value), "{\"a\":1}");
}

// Covers three promises at once: missing parent folders are created, keys keep the order of
// insertion, and the file is readable by its owner alone.
TEST_F(DesktopHome, WriteJsonIsPrettyOwnerOnlyWithFinalNewline) {
    std::string path = root + "/w/deep/file.json";
    korv::json::object o;
    // "b" goes in before "a", so sorted output would fail the comparison. The empty list and
    // object must stay on one line.
    o["b"] = 0.5;
    o["a"] = korv::json::array{};
    o["c"] = korv::json::object{};
    ASSERT_TRUE(desktop::write_json(path, o));
    EXPECT_EQ(read_file(path), "{\n  \"b\": 0.5,\n  \"a\": [],\n  \"c\": {}\n}\n");
    EXPECT_EQ(mode_of(path), 0600u);

    // A non-empty folder in place of the file: the rename fails.
    std::string blocked = root + "/w/blocked.json";
    write_file(blocked + "/inside", "x");
    auto st = desktop::write_json(blocked, o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("Couldn't write " + blocked + ": ")) << st.error();
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

// JSON text must be UTF-8, so a folder name with the stray byte FF can't be a key as it stands.
// The byte becomes the three bytes EF BF BD, the replacement character, while the files themselves
// go into the real folder.
TEST_F(DesktopHome, StateMemberOfANonUtf8FolderCarriesReplacementCharacter) {
    Target t = copy_target("bad", "Bad");
    t.profile_dir = root + "/copies/\xFFodd/Profile-3p";
    t.claude_dir.reset();
    ASSERT_TRUE(desktop::connect(t, config(), places));
    korv::json::object state = desktop::load_state();
    std::string expected = root + "/copies/\xEF\xBF\xBDodd/Profile-3p";
    EXPECT_TRUE(state.contains(expected)) << korv::json::compact(state);
    // One member alone: the folder must not be recorded under a second spelling as well.
    EXPECT_EQ(state.size(), 1u);
}

// A missing file, a list and broken text all load as an empty record and not as an error. Saving
// afterwards replaces the broken file, unlike Claude's own files, which are left alone when they
// can't be parsed.
TEST_F(DesktopHome, LoadStateTreatsOddFilesAsEmpty) {
    EXPECT_TRUE(desktop::load_state().empty());
    write_file(state_file(), "[1]");
    EXPECT_TRUE(desktop::load_state().empty());
    write_file(state_file(), "{oops");
    EXPECT_TRUE(desktop::load_state().empty());
    korv::json::object s;
    s["/a"] = korv::json::object{{"token", "t"}};
    ASSERT_TRUE(desktop::save_state(s));
    EXPECT_EQ(read_file(state_file()), "{\n  \"/a\": {\n    \"token\": \"t\"\n  }\n}\n");
    EXPECT_EQ(mode_of(state_file()), 0600u);
    // What was saved must load as an equal value.
    EXPECT_EQ(desktop::load_state(), s);
}

// ---- targets ------------------------------------------------------------------

TEST(DesktopCopies, InstancesTable) {
    // An entry is listed only with a text id, the exact bundle id and an absolute data_path. A
    // missing or wrongly typed name or app_path doesn't exclude it: the name falls back to "Claude
    // copy" and the app path stays empty.
    struct Row {
        const char* name;
        const char* element;
        bool listed;
        const char* want_name;
        bool has_app_path;
    } rows[] = {
        {"complete",
         R"({"id":"i1","name":"Work","source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i1","app_path":"/A/W.app"})",
         true, "Work", true},
        {"empty_name_stays_empty",
         R"({"id":"i2","name":"","source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i2"})", true, "",
         false},
        {"no_name", R"({"id":"i3","source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i3"})", true,
         "Claude copy", false},
        {"numeric_name",
         R"({"id":"i4","name":7,"source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i4"})", true,
         "Claude copy", false},
        {"numeric_app_path",
         R"({"id":"i5","source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i5","app_path":3})", true,
         "Claude copy", false},
        {"other_app", R"({"id":"i6","source_bundle_id":"com.example.other","data_path":"/d/i6"})", false, "", false},
        {"bundle_id_case", R"({"id":"i7","source_bundle_id":"com.anthropic.ClaudeForDesktop","data_path":"/d/i7"})",
         false, "", false},
        {"no_bundle_id", R"({"id":"i8","data_path":"/d/i8"})", false, "", false},
        {"no_data_path", R"({"id":"i9","source_bundle_id":"com.anthropic.claudefordesktop"})", false, "", false},
        {"numeric_id", R"({"id":9,"source_bundle_id":"com.anthropic.claudefordesktop","data_path":"/d/i9"})", false,
         "", false},
        {"relative_data_path",
         R"({"id":"r1","source_bundle_id":"com.anthropic.claudefordesktop","data_path":"rel/r1"})", false, "", false},
        {"not_an_object", R"("com.anthropic.claudefordesktop")", false, "", false},
    };
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/korv-copies-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/instances.json";
    for (const Row& row : rows) {
        // The element is wrapped in a list because a copy is recognised only inside one.
        write_file(file, std::string("[") + row.element + "]");
        auto copies = desktop::ferrowick_copies(file);
        if (!row.listed) {
            EXPECT_TRUE(copies.empty()) << row.name;
            continue;
        }
        // Asserted, because copies[0] is read next.
        ASSERT_EQ(copies.size(), 1u) << row.name;
        const Target& t = copies[0];
        // The expected id and folders are taken from the row's own JSON, so the table doesn't have
        // to repeat them.
        auto el = korv::json::parse(row.element);
        std::string data(*korv::json::str(*el, "data_path"));
        EXPECT_EQ(t.id, *korv::json::str(*el, "id")) << row.name;
        // An empty name is still text and stays empty, whereas the number 7 gives way to the
        // fallback.
        EXPECT_EQ(t.name, row.want_name) << row.name;
        // Both folders derive from data_path: "/d/i1" gives "/d/i1/Profile-3p" and "/d/i1/claude".
        EXPECT_EQ(t.profile_dir, data + "/Profile-3p") << row.name;
        EXPECT_EQ(t.claude_dir, data + "/claude") << row.name;
        EXPECT_EQ(t.app_path.has_value(), row.has_app_path) << row.name;
        EXPECT_FALSE(t.is_main) << row.name;
    }
    // Trouble with the file as a whole, be it an object, broken text or nothing at all, simply
    // means that there are no copies.
    for (const char* whole : {"{\"a\": []}", "not json", "", "[1, 2"}) {
        write_file(file, whole);
        EXPECT_TRUE(desktop::ferrowick_copies(file).empty()) << whole;
    }
    EXPECT_TRUE(desktop::ferrowick_copies(std::string(dir) + "/none.json").empty());
    fs::remove_all(dir);
}

// Copies keep the order of the file, so b2 stays ahead of a1, and the entry of another app between
// them is skipped without leaving a gap.
TEST_F(DesktopHome, TargetsListMainFirstThenCopiesInOrder) {
    write_file(places.instances, R"([
      {"id": "b2", "name": "Second", "source_bundle_id": "com.anthropic.claudefordesktop", "data_path": "/d/b2"},
      {"id": "x", "source_bundle_id": "com.other", "data_path": "/d/x"},
      {"id": "a1", "name": "First", "source_bundle_id": "com.anthropic.claudefordesktop", "data_path": "/d/a1", "app_path": "/Apps/First.app"}
    ])");
    // Neither the Claude-3p folder nor the app: only the copies.
    auto none = desktop::targets(places);
    // Asserted, because both elements are read below.
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].id, "b2");
    EXPECT_EQ(none[1].id, "a1");
    EXPECT_EQ(none[1].app_path, "/Apps/First.app");

    // The app alone makes a main target whose folder need not exist yet.
    fs::create_directories(places.claude_app);
    auto with_app = desktop::targets(places);
    ASSERT_EQ(with_app.size(), 3u);
    // The main target has no claude_dir, which keeps connect away from the user's own Claude Code
    // settings. Its app_path is set even when the app isn't installed: the same value is expected
    // below, after the app folder has been removed.
    Target want{"main", "Claude", places.app_support + "/Claude-3p", places.claude_app, std::nullopt, true};
    EXPECT_EQ(with_app[0], want);
    EXPECT_EQ(with_app[1].id, "b2");

    // The Claude-3p folder alone is enough as well.
    fs::remove_all(places.claude_app);
    fs::create_directories(places.app_support + "/Claude-3p");
    auto with_folder = desktop::targets(places);
    ASSERT_EQ(with_folder.size(), 3u);
    EXPECT_EQ(with_folder[0], want);
}

// Two of the places lie under the given home; the app and the managed preferences are system-wide
// and don't change with it.
TEST_F(DesktopHome, PlacesForHomeFollowTheMacLayout) {
    auto p = desktop::Places::for_home("/Users/ann");
    EXPECT_EQ(p.app_support, "/Users/ann/Library/Application Support");
    EXPECT_EQ(p.instances, "/Users/ann/Library/Application Support/Ferrowick/instances.json");
    EXPECT_EQ(p.claude_app, "/Applications/Claude.app");
    EXPECT_EQ(p.managed_prefs, "/Library/Managed Preferences");
}

TEST_F(DesktopHome, ManagedPreferencesTable) {
    const std::string plist = "com.anthropic.claudefordesktop.plist";
    // Two spots count: the managed root itself and the folder below it named after USER. Another
    // user's folder is ignored, and so is a USER that isn't valid text.
    struct Row {
        const char* name;
        const char* file;  // relative to the managed root, nullptr for none
        const char* user;  // nullptr: unset
        bool main_managed;
    } rows[] = {
        {"none", nullptr, "ann", false},
        {"machine_wide", "", "ann", true},
        {"for_this_user", "ann/", "ann", true},
        {"for_another_user", "bob/", "ann", false},
        {"user_unset_reads_machine_file", "", nullptr, true},
        {"user_unset_ignores_user_files", "ann/", nullptr, false},
        {"user_not_unicode", "\xFF/", "\xFF", false},
    };
    for (const Row& row : rows) {
        // A file left by an earlier row would make the next one managed, so each starts from an
        // empty folder.
        fs::remove_all(places.managed_prefs);
        fs::create_directories(places.managed_prefs);
        // An empty prefix puts the file straight into the managed root, and "ann/" puts it into
        // that user's folder.
        if (row.file) write_file(places.managed_prefs + "/" + row.file + plist, "<plist/>");
        if (row.user) {
            // USER is changed for the whole process, so each row sets or clears it before it asks.
            setenv("USER", row.user, 1);
        } else {
            unsetenv("USER");
        }
        EXPECT_EQ(desktop::managed(true, places), row.main_managed) << row.name;
        // Asked with the same files in place: a policy for the main app says nothing about a copy.
        EXPECT_FALSE(desktop::managed(false, places)) << row.name;
    }
}

// ---- running test -------------------------------------------------------------

class FakePgrep : public DesktopHome {
protected:
    // The runner is shared by the whole process, and the fakes capture locals of a test by
    // reference. It must be removed before those locals are gone for good and a later test starts
    // a real program.
    void TearDown() override {
        korv::process::set_runner(nullptr);
        DesktopHome::TearDown();
    }
};

// pgrep's exit code alone isn't enough, nor is its output. exit_0_silent has the code without a
// match printed and error_with_output has text with code 2; both must count as not running.
TEST_F(FakePgrep, RunningOnlyOnSuccessWithOutput) {
    using korv::process::Outcome;
    struct Row {
        const char* name;
        Outcome outcome;
        bool running;
    } rows[] = {
        {"found", {true, true, 0, "123\n"}, true},
        {"exit_0_silent", {true, true, 0, ""}, false},
        {"no_match", {true, true, 1, ""}, false},
        {"error_with_output", {true, true, 2, "123\n"}, false},
        {"killed", {true, false, -1, "123\n"}, false},
        {"not_started", {false, false, -1, ""}, false},
    };
    Target copy = copy_target("c1", "Work");
    for (const Row& row : rows) {
        // Declared inside the loop so that the count starts at zero for each row.
        std::vector<std::vector<std::string>> calls;
        // Stores the program and its arguments as one list and answers with the row's outcome, so
        // nothing is really started.
        korv::process::set_runner([&](const std::string& program, const std::vector<std::string>& args) {
            std::vector<std::string> call{program};
            call.insert(call.end(), args.begin(), args.end());
            calls.push_back(call);
            return row.outcome;
        });
        EXPECT_EQ(desktop::is_running(copy), row.running) << row.name;
        // One call per question: a retry or a second program would show up here.
        ASSERT_EQ(calls.size(), 1u) << row.name;
        // -f makes pgrep look at the whole command line. The "--" is needed because the pattern
        // itself begins with hyphens and would otherwise be read as an option. The arguments are
        // passed as a list, so spaces in the folder need no quoting.
        EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/pgrep", "-f", "--",
                                                      "--user-data-dir=" + copy.profile_dir}))
            << row.name;
    }
}

// The main app is looked for by the path of its executable instead of a user data folder. The
// second argument replaces the default pgrep path.
TEST_F(FakePgrep, MainAppIsFoundByItsExecutable) {
    std::vector<std::string> seen;
    korv::process::set_runner([&](const std::string& program, const std::vector<std::string>& args) {
        seen = args;
        seen.insert(seen.begin(), program);
        return korv::process::Outcome{true, true, 0, "77\n"};
    });
    EXPECT_TRUE(desktop::is_running(main_target(), "/opt/pgrep"));
    EXPECT_EQ(seen, (std::vector<std::string>{"/opt/pgrep", "-f", "--",
                                              "/Applications/Claude.app/Contents/MacOS/Claude"}));
}

// pgrep reads its pattern as a regular expression, so special characters in the folder need a
// backslash: "(Work)+[1].x" becomes "\(Work\)\+\[1\]\.x", while spaces, slashes and hyphens stay.
// The C++ literal doubles each backslash.
TEST_F(FakePgrep, CopyFolderIsMatchedLiterally) {
    std::vector<std::string> seen;
    korv::process::set_runner([&](const std::string&, const std::vector<std::string>& args) {
        seen = args;
        return korv::process::Outcome{true, true, 1, ""};
    });
    Target copy = copy_target("c1", "Work");
    copy.profile_dir = "/d/Claude (Work)+[1].x/Profile-3p";
    EXPECT_FALSE(desktop::is_running(copy));
    EXPECT_EQ(seen, (std::vector<std::string>{"-f", "--", "--user-data-dir=/d/Claude \\(Work\\)\\+\\[1\\]\\.x/Profile-3p"}));
}

// Starts a sleeping child whose command line carries the argument: it
// travels as argv[0], so the program need not accept it as an option.
pid_t start_child_with(std::string arg0) {
    // argv needs pointers to writable text, so both arguments are std::string objects that live
    // until the spawn call has returned. That is also why arg0 is taken by value.
    std::string seconds = "30";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    pid_t child = -1;
    // posix_spawn returns an error number and doesn't set errno. Callers get -1 and must check for
    // it before they use the id.
    if (posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    return child;
}

void stop_child(pid_t child) {
    // The id must be positive, as kill treats -1 as every process it may signal. The callers make
    // sure of that first.
    kill(child, SIGKILL);
    int status = 0;
    // SIGKILL can't be ignored, so this wait is short. It also reaps the child, without which the
    // dead process could still show up in a later pgrep call.
    waitpid(child, &status, 0);
}

// A child just started may not show up at once.
bool runs_within_a_second(const Target& t, const std::string& pgrep) {
    // 50 tries with 20 milliseconds between them make up the second.
    for (int i = 0; i < 50; ++i) {
        if (desktop::is_running(t, pgrep)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A real child and the real pgrep.
TEST_F(DesktopHome, RealPgrepFindsARunningCopy) {
    const std::string pgrep = "/usr/bin/pgrep";
    // Skipped, not failed, on machines that don't have the program at this path.
    if (!exists(pgrep)) GTEST_SKIP() << "no " << pgrep;
    Target copy = copy_target("live", "Live");
    Target other = copy_target("idle", "Idle");
    // Regular-expression characters in the folder name match only themselves.
    Target odd = copy_target("odd (1)+x", "Odd");
    Target odd_lookalike = copy_target("odd 1x", "Lookalike");

    pid_t child = start_child_with("--user-data-dir=" + copy.profile_dir);
    ASSERT_GT(child, 0);
    // The lookalike runs while "odd" itself does not, so a hit for "odd" could only come from its
    // name being read as a pattern.
    pid_t odd_child = start_child_with("--user-data-dir=" + odd_lookalike.profile_dir);
    ASSERT_GT(odd_child, 0);

    // The answers are collected first and checked further down, so both children are stopped
    // before any expectation is judged.
    bool found = runs_within_a_second(copy, pgrep);
    bool lookalike_found = desktop::is_running(odd_lookalike, pgrep);
    bool other_found = desktop::is_running(other, pgrep);
    bool odd_found = desktop::is_running(odd, pgrep);
    stop_child(child);
    stop_child(odd_child);

    // The counterpart to the lookalike: once the folder with the special characters is really in
    // use, the escaped pattern has to find it.
    pid_t odd_real = start_child_with("--user-data-dir=" + odd.profile_dir);
    ASSERT_GT(odd_real, 0);
    bool odd_found_now = runs_within_a_second(odd, pgrep);
    stop_child(odd_real);

    EXPECT_TRUE(found);
    EXPECT_TRUE(lookalike_found);
    EXPECT_FALSE(other_found);
    // Read as a regular expression "odd (1)+x" would match "odd 1x".
    EXPECT_FALSE(odd_found);
    EXPECT_TRUE(odd_found_now);
    // The child has been killed and reaped, so the same question now gets the opposite answer.
    EXPECT_FALSE(desktop::is_running(copy, pgrep));
    // A pgrep that can't be started means "not running" and not an error.
    EXPECT_FALSE(desktop::is_running(copy, root + "/no-pgrep-here"));
}

// Checking and ending must use the same pattern, or the app could be reported as running and then
// not be hit by the signal.
TEST_F(FakePgrep, EndingAsksPkillForThisUsersProcessesOfTheRunningPattern) {
    std::vector<std::vector<std::string>> calls;
    korv::process::set_runner([&](const std::string& program, const std::vector<std::string>& args) {
        // The call is added before the outcome is chosen, so calls.size() already counts the
        // current one.
        calls.push_back(args);
        calls.back().insert(calls.back().begin(), program);
        // The check comes first and gets 1, ending the copy is second and gets 0, and ending the
        // main app is third and gets 1. Hence false, true, false below.
        return korv::process::Outcome{true, true, calls.size() == 2 ? 0 : 1, ""};
    });
    Target copy = copy_target("c1", "Work");
    copy.profile_dir = "/d/Claude (Work)/Profile-3p";
    EXPECT_FALSE(desktop::is_running(copy));
    EXPECT_TRUE(desktop::end_running(copy));
    EXPECT_FALSE(desktop::end_running(main_target(), "/opt/pkill"));
    ASSERT_EQ(calls.size(), 3u);
    // pkill's -U selects by real user id, so the real id is taken here and not the effective one.
    const std::string uid = std::to_string(::getuid());
    // -TERM asks the app to quit and leaves it time to save, and -U keeps other users' processes
    // out even when their command line matches.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/usr/bin/pkill", "-TERM", "-U", uid, "-f", "--",
                                                  desktop::running_pattern(copy)}));
    EXPECT_EQ(calls[0].back(), calls[1].back());  // the check's own pattern
    EXPECT_EQ(calls[2], (std::vector<std::string>{"/opt/pkill", "-TERM", "-U", uid, "-f", "--",
                                                  "/Applications/Claude.app/Contents/MacOS/Claude"}));
}

// Starts the same sleeping child as another user (root only).
pid_t start_child_as_nobody(std::string arg0) {
    std::string seconds = "30";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    // fork is used here because the child has to change its user before the program starts.
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once the user id is given up, the process no longer has
        // the right to change its group. If either call fails, the child exits and doesn't go on
        // as root.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        execv("/bin/sleep", argv);
        // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
        // child inherited from the test program.
        _exit(1);
    }
    return child;
}

// Whether the child ended by SIGTERM within five seconds (reaping it).
bool ended_by_term(pid_t child) {
    // 250 tries with 20 milliseconds between them make up the five seconds.
    for (int i = 0; i < 250; ++i) {
        int status = 0;
        pid_t r = waitpid(child, &status, WNOHANG);
        // WTERMSIG means something only after WIFSIGNALED, hence the order. The child is reaped at
        // this point, so its id may be reused and must not be passed to stop_child afterwards.
        if (r == child) return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool still_running(pid_t child) {
    int status = 0;
    // With WNOHANG a result of 0 means that the child exists and hasn't ended. If it has ended,
    // this call reaps it.
    return waitpid(child, &status, WNOHANG) == 0;
}

// A real child, the real pkill: the matching child of this user ends, a
// lookalike and another user's match do not.
TEST_F(DesktopHome, EndingSignalsTheMatchingChildOfThisUserOnly) {
    const std::string pgrep = "/usr/bin/pgrep";
    const std::string pkill = "/usr/bin/pkill";
    if (!exists(pkill) || !exists(pgrep)) GTEST_SKIP() << "no " << pkill;
    Target copy = copy_target("odd (1)+x", "Odd");
    Target lookalike = copy_target("odd 1x", "Lookalike");

    pid_t child = start_child_with("--user-data-dir=" + copy.profile_dir);
    ASSERT_GT(child, 0);
    pid_t other = start_child_with("--user-data-dir=" + lookalike.profile_dir);
    ASSERT_GT(other, 0);
    // Only root can start a process as someone else. Otherwise foreign is -1 and the part about
    // the other user is left out.
    pid_t foreign = ::geteuid() == 0 ? start_child_as_nobody("--user-data-dir=" + copy.profile_dir) : -1;
    // Both children must be visible before the signal is sent, or pkill might run too early and
    // the test would prove nothing.
    ASSERT_TRUE(runs_within_a_second(copy, pgrep));
    ASSERT_TRUE(runs_within_a_second(lookalike, pgrep));

    EXPECT_TRUE(desktop::end_running(copy, pkill));
    // Waiting for this child first gives the signal time to arrive, so that the next check doesn't
    // pass merely because it came too soon.
    EXPECT_TRUE(ended_by_term(child));
    EXPECT_TRUE(still_running(other));
    if (foreign > 0) {
        // This child has the same command line as the one that ended, so just the user filter can
        // have spared it.
        EXPECT_TRUE(still_running(foreign));
        stop_child(foreign);
    }
    stop_child(other);
    EXPECT_FALSE(desktop::end_running(copy, pkill));  // nothing left to end
}

// ---- profile content ----------------------------------------------------------

TEST(DesktopProfileContent, FieldsInOrder) {
    korv::Config c = config();
    // A port of its own shows that the base URL follows the configuration.
    c.port = 9100;
    // The two flags are the family default and the long context. "Sonnet A" comes first but isn't
    // marked, so the default goes to the marked "Sonnet B"; "Sonnet C" is marked as well but comes
    // later and loses. "Opus" isn't marked and becomes the default as the only one of its tier.
    c.routes = {route("aaaaaa", "Sonnet A", korv::Tier::sonnet),
                route("bbbbbb", "Sonnet B", korv::Tier::sonnet, true, true),
                route("cccccc", "Opus", korv::Tier::opus, false, true),
                route("dddddd", "Sonnet C", korv::Tier::sonnet, true)};
    // Flags that don't apply are left out, not written as false. The egress host list is absent
    // too, since connect adds it only to a profile that has none.
    EXPECT_EQ(korv::json::compact(desktop::profile_fields(c)),
              "{\"inferenceProvider\":\"gateway\",\"inferenceCredentialKind\":\"static\","
              "\"inferenceGatewayBaseUrl\":\"http://127.0.0.1:9100\","
              "\"inferenceGatewayApiKey\":\"" +
                  c.token +
                  "\",\"inferenceGatewayAuthScheme\":\"bearer\",\"modelDiscoveryEnabled\":false,"
                  "\"inferenceModels\":["
                  "{\"name\":\"claude-kv-aaaaaa\",\"labelOverride\":\"Sonnet A\",\"anthropicFamilyTier\":\"sonnet\"},"
                  "{\"name\":\"claude-kv-bbbbbb\",\"labelOverride\":\"Sonnet B\",\"anthropicFamilyTier\":\"sonnet\","
                  "\"isFamilyDefault\":true,\"supports1m\":true,\"prefer1m\":true},"
                  "{\"name\":\"claude-kv-cccccc\",\"labelOverride\":\"Opus\",\"anthropicFamilyTier\":\"opus\","
                  "\"isFamilyDefault\":true,\"supports1m\":true,\"prefer1m\":true},"
                  "{\"name\":\"claude-kv-dddddd\",\"labelOverride\":\"Sonnet C\",\"anthropicFamilyTier\":\"sonnet\"}"
                  "],\"inferenceCustomHeaders\":{\"X-Korvane\":\"claude-desktop\"}}");
}

// ---- status -------------------------------------------------------------------

class DesktopStatus : public DesktopHome {
protected:
    // The base class has to run first, because the target's folder lies below the root it
    // prepares.
    void SetUp() override {
        DesktopHome::SetUp();
        target = copy_target("c1", "Work");
    }
    // Takes a path relative to the copy's profile folder.
    void put(const std::string& rel, const std::string& content) { write_file(target.profile_dir + "/" + rel, content); }
    void put_profile(const korv::json::value& v) { put("configLibrary/" + pid(".json"), korv::json::pretty(v)); }
    // Asks again from the files on disk, so a test can change a file and call this straight
    // afterwards.
    ProfileStatus now(const korv::Config& c) { return desktop::status(target, c, places); }

    // A copy and not the main app, so managed preferences can't influence these tests.
    Target target;
};

TEST_F(DesktopStatus, Table) {
    // The appended text closes the string and the object, which gives a _meta.json with our id
    // applied and no entries.
    const std::string applied_ours = "{\"appliedId\": \"" + pid("\"}");
    // The mode is decisive first: unless it is exactly the text "3p" the answer is off, whatever
    // is applied. Next an applied id must exist as text. Only then does an exact comparison tell
    // our id from another provider's, so a trailing space or capitals already make it a different
    // one.
    struct Row {
        const char* name;
        const char* desk;  // nullptr: no file
        // A std::string, because some rows build this text from the profile id at run time.
        std::string meta;  // empty: no file
        ProfileStatus want;
    } rows[] = {
        {"nothing", nullptr, "", ProfileStatus::off()},
        {"mode_upper_case", R"({"deploymentMode": "3P"})", applied_ours, ProfileStatus::off()},
        {"no_desk_file", nullptr, applied_ours, ProfileStatus::off()},
        {"mode_1p", R"({"deploymentMode": "1p"})", applied_ours, ProfileStatus::off()},
        {"mode_not_text", R"({"deploymentMode": 3})", applied_ours, ProfileStatus::off()},
        {"desk_unreadable", "{", applied_ours, ProfileStatus::off()},
        {"desk_not_object", R"(["3p"])", applied_ours, ProfileStatus::off()},
        {"no_applied_id", R"({"deploymentMode": "3p"})", R"({"entries": []})", ProfileStatus::off()},
        {"applied_id_not_text", R"({"deploymentMode": "3p"})", R"({"appliedId": 5})", ProfileStatus::off()},
        {"meta_unreadable", R"({"deploymentMode": "3p"})", "[", ProfileStatus::off()},
        {"other_unlisted", R"({"deploymentMode": "3p"})", R"({"appliedId": "p-1"})",
         ProfileStatus::other_provider("another provider")},
        {"other_named", R"({"deploymentMode": "3p"})",
         R"({"appliedId": "p-1", "entries": [{"id": "p-0", "name": "No"}, "x", {"id": "p-1", "name": "Work"}]})",
         ProfileStatus::other_provider("Work")},
        {"other_empty_name", R"({"deploymentMode": "3p"})", R"({"appliedId": "p-1", "entries": [{"id": "p-1", "name": ""}]})",
         ProfileStatus::other_provider("")},
        {"other_first_match_unnamed", R"({"deploymentMode": "3p"})",
         R"({"appliedId": "p-1", "entries": [{"id": "p-1"}, {"id": "p-1", "name": "Later"}]})",
         ProfileStatus::other_provider("another provider")},
        {"other_entries_not_list", R"({"deploymentMode": "3p"})", R"({"appliedId": "p-1", "entries": {"id": "p-1"}})",
         ProfileStatus::other_provider("another provider")},
        {"ours_without_profile_file", R"({"deploymentMode": "3p"})", applied_ours, ProfileStatus::connected(false)},
        {"ours_id_with_space", R"({"deploymentMode": "3p"})", "{\"appliedId\": \"" + pid(" \"}"),
         ProfileStatus::other_provider("another provider")},
        {"ours_id_upper_case", R"({"deploymentMode": "3p"})", "{\"appliedId\": \"" + upper(desktop::PROFILE_ID) + "\"}",
         ProfileStatus::other_provider("another provider")},
    };
    for (const Row& row : rows) {
        // Removes the previous row's files, since a null or empty column must mean that there is
        // no file.
        fs::remove_all(target.profile_dir);
        if (row.desk) put("claude_desktop_config.json", row.desk);
        if (!row.meta.empty()) put("configLibrary/_meta.json", row.meta);
        // The name comes from the first entry with the applied id. If that one has no name, a
        // later entry with the same id isn't asked and the general text is used; an empty name is
        // still a name. Our id without a profile file counts as connected, but not as current.
        EXPECT_EQ(now(config()), row.want) << row.name;
    }
}

// The files stay as connect wrote them and the configuration changes instead. A route's provider
// and model are not part of the profile, so changing them needs no update. Whatever does appear in
// it, the order of routes included, makes it outdated.
TEST_F(DesktopStatus, CurrentFollowsWhatKorvaneWouldWrite) {
    korv::Config c = config();
    ASSERT_TRUE(desktop::connect(target, c, places));
    EXPECT_EQ(now(c), ProfileStatus::connected(true));

    struct Change {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*apply)(korv::Config&);
        bool current;
    } changes[] = {
        {"nothing", [](korv::Config&) {}, true},
        {"provider", [](korv::Config& k) { k.routes[0].provider = "other1"; }, true},
        {"provider_model", [](korv::Config& k) { k.routes[0].model = "other-model"; }, true},
        {"port", [](korv::Config& k) { k.port = 9999; }, false},
        {"token", [](korv::Config& k) { k.token = "kv-new"; }, false},
        {"label", [](korv::Config& k) { k.routes[1].label = "Renamed"; }, false},
        {"route_id", [](korv::Config& k) { k.routes[1].id = "zzzzzz"; }, false},
        {"tier", [](korv::Config& k) { k.routes[2].tier = korv::Tier::opus; }, false},
        {"long_context", [](korv::Config& k) { k.routes[0].long_context = true; }, false},
        {"route_added", [](korv::Config& k) { k.routes.push_back(route("new001", "New", korv::Tier::haiku)); }, false},
        {"route_removed", [](korv::Config& k) { k.routes.pop_back(); }, false},
        {"routes_moved", [](korv::Config& k) { std::swap(k.routes[0], k.routes[1]); }, false},
        {"new_family_default",
         [](korv::Config& k) {
             k.routes.push_back(route("son002", "Mid 2", korv::Tier::sonnet));
             k.routes.back().family_default = true;
         },
         false},
    };
    for (const Change& ch : changes) {
        // Each change is applied to a fresh copy, so the changes don't add up.
        korv::Config changed = c;
        ch.apply(changed);
        EXPECT_EQ(now(changed), ProfileStatus::connected(ch.current)) << ch.name;
    }
}

TEST_F(DesktopStatus, ProfileFileEditsThatKeepItCurrent) {
    korv::Config c = config();
    ASSERT_TRUE(desktop::connect(target, c, places));
    std::string file = desktop::profile_path(target.profile_dir);
    // auto without a reference copies the object out of the parsed result, which is gone at the
    // end of this line.
    auto profile = korv::json::parse(read_file(file))->as_object();

    // Edits a copy of the profile as connect wrote it, saves that and returns the new status. Each
    // check below therefore has just its own edit in effect.
    auto with = [&](auto edit) {
        korv::json::object p = profile;
        edit(p);
        put_profile(p);
        return now(c);
    };
    // The custom headers are written by connect but not compared, so a changed or deleted header
    // doesn't make the profile outdated.
    EXPECT_EQ(with([](auto& p) { p["inferenceCustomHeaders"] = korv::json::object{{"X-Other", "1"}}; }),
              ProfileStatus::connected(true));
    EXPECT_EQ(with([](auto& p) { p.erase("inferenceCustomHeaders"); }), ProfileStatus::connected(true));
    // Keys that Korvane doesn't write are ignored.
    EXPECT_EQ(with([](auto& p) { p["extra"] = 1; }), ProfileStatus::connected(true));
    // Key order inside an entry plays no part; the order of entries does.
    EXPECT_EQ(with([](auto& p) {
                  // Has to be a reference, as the reordered object is assigned back through it.
                  auto& first = p["inferenceModels"].as_array()[0].as_object();
                  korv::json::object reordered;
                  // Walks from the end to the start, so the keys go in backwards. The step back
                  // comes inside the loop because end() itself can't be read.
                  for (auto it = first.end(); it != first.begin();) {
                      --it;
                      reordered[it->key()] = it->value();
                  }
                  first = reordered;
              }),
              ProfileStatus::connected(true));
    // The same models in another order count as a difference.
    EXPECT_EQ(with([](auto& p) {
                  auto& models = p["inferenceModels"].as_array();
                  std::swap(models[0], models[1]);
              }),
              ProfileStatus::connected(false));
    EXPECT_EQ(with([](auto& p) { p["modelDiscoveryEnabled"] = true; }), ProfileStatus::connected(false));
    // A missing key is a difference too, not a default to be assumed.
    EXPECT_EQ(with([](auto& p) { p.erase("inferenceGatewayAuthScheme"); }), ProfileStatus::connected(false));
    EXPECT_EQ(with([](auto& p) { p["inferenceGatewayApiKey"] = 5; }), ProfileStatus::connected(false));
    // A false isFamilyDefault is not the absent key Korvane writes.
    EXPECT_EQ(with([](auto& p) { p["inferenceModels"].as_array()[0].as_object()["isFamilyDefault"] = false; }),
              ProfileStatus::connected(false));
    // Our id is still applied, so this remains connected. A profile that is a list, or that can't
    // be parsed, just can't be current.
    put("configLibrary/" + pid(".json"), "[1]");
    EXPECT_EQ(now(c), ProfileStatus::connected(false));
    put("configLibrary/" + pid(".json"), "{");
    EXPECT_EQ(now(c), ProfileStatus::connected(false));
}

// A key that begins with "__sealed__:" can't be compared with the token directly. status then
// relies on the fingerprint that connect recorded for this folder, and without a matching one the
// profile isn't current.
TEST_F(DesktopStatus, SealedTokenNeedsTheRecordedFingerprint) {
    korv::Config c = config();
    ASSERT_TRUE(desktop::connect(target, c, places));
    std::string file = desktop::profile_path(target.profile_dir);
    auto profile = korv::json::parse(read_file(file))->as_object();

    // The prefix alone decides; even with nothing behind it the key counts as sealed.
    for (const char* sealed : {"__sealed__:AbC123==", "__sealed__:"}) {
        profile["inferenceGatewayApiKey"] = sealed;
        put_profile(profile);
        EXPECT_EQ(now(c), ProfileStatus::connected(true)) << sealed;
    }
    // One underscore short of the prefix, so this is compared as an ordinary token and doesn't
    // match.
    profile["inferenceGatewayApiKey"] = "__sealed_:x";
    put_profile(profile);
    EXPECT_EQ(now(c), ProfileStatus::connected(false));

    profile["inferenceGatewayApiKey"] = "__sealed__:x";
    put_profile(profile);
    // The state still holds the fingerprint of c.token, so a configuration with another token must
    // not pass as current.
    korv::Config other_token = c;
    other_token.token = "kv-other";
    EXPECT_EQ(now(other_token), ProfileStatus::connected(false));

    korv::json::object state = desktop::load_state();
    // A member of the wrong type counts like a missing one, which is the case checked after it.
    // Neither can vouch for a sealed key.
    state[target.profile_dir] = "not an object";
    ASSERT_TRUE(desktop::save_state(state));
    EXPECT_EQ(now(c), ProfileStatus::connected(false));

    state.erase(target.profile_dir);
    ASSERT_TRUE(desktop::save_state(state));
    EXPECT_EQ(now(c), ProfileStatus::connected(false));
}

// The policy is checked before any profile file is read, so a managed main app gets its answer
// without having any.
TEST_F(DesktopStatus, ManagedMainAppReadsNothing) {
    Target main = main_target();
    write_file(places.managed_prefs + "/com.anthropic.claudefordesktop.plist", "");
    EXPECT_EQ(desktop::status(main, config(), places), ProfileStatus::managed());
    // A copy is never managed.
    put("claude_desktop_config.json", R"({"deploymentMode": "3p"})");
    // The policy file is still in place here, yet the copy is judged by its own files.
    put("configLibrary/_meta.json", R"({"appliedId": "p-9"})");
    EXPECT_EQ(now(config()), ProfileStatus::other_provider("another provider"));
}

}  // namespace
