/*
 * Exercises the code that finds the home and data folders, builds file names, writes private files
 * and reads files back. The fixture swaps the user database for a fake that answers from a global,
 * so a test chooses the database answer and the environment and then compares the resulting paths.
 * Environment changes outlive a test, so a test that depends on a variable sets or unsets it
 * first. The write tests work in temporary folders and look at the bytes, modes and names left on
 * disk. Where a write must fail, the test first provokes the same system error itself and expects
 * that error's text.
 */
#include "korv/base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "korv_test/config_fixture.hpp"

namespace {

using namespace korv_config_test;
namespace paths = korv::paths;

// What the fake user database answers: nothing, or a home directory.
std::optional<std::string> g_db_home;

// Returning false means the database has no entry for the user, and leaves out untouched. An entry
// with an empty home still returns true, so the table below can tell the two cases apart.
bool fake_lookup(std::string& out) {
    if (!g_db_home) return false;
    out = *g_db_home;
    return true;
}

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process and is inherited from whoever starts the tests.
        // Fixing it makes the folder modes checked below predictable.
        umask(022);
        paths::detail::set_home_lookup(&fake_lookup);
    }
    // The hook is global, so it must be cleared here; otherwise later tests that expect the real
    // user database would still get the fake one.
    void TearDown() override { paths::detail::set_home_lookup(nullptr); }
};

// An absent value and an empty one are different inputs: nullopt removes the variable, while ""
// leaves it set to nothing. For KORVANE_DATA_DIR the first falls back to the home folder and the
// second gives an empty data folder.
void set_or_unset(const char* name, const std::optional<std::string>& v) {
    if (v) {
        setenv(name, v->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

TEST_F(PathsTest, DataFolderAndHomeTable) {
    struct Row {
        const char* name;
        std::optional<std::string> data_env;
        std::optional<std::string> db_home;
        std::optional<std::string> home_env;
        std::string home;
        std::string data;
        std::string config;
    };
    const std::string lib = "Library/Application Support/Korvane";
    // After the name come three inputs (data variable, database home, HOME) and three results. An
    // absolute database home wins; a relative or empty one is passed over for HOME, which is taken
    // as it stands, even empty or relative; /tmp serves when neither exists. In HOME_empty the
    // home is "", so the data folder is the bare relative lib path with no leading slash.
    const Row rows[] = {
        {"env_used_verbatim", "/tmp/demo", "/Users/owner", "/elsewhere", "/Users/owner", "/tmp/demo",
         "/tmp/demo/config.json"},
        {"env_with_trailing_slash", "/tmp/demo/", std::nullopt, std::nullopt, "/tmp", "/tmp/demo/",
         "/tmp/demo/config.json"},
        {"env_empty_counts_as_set", "", "/Users/owner", std::nullopt, "/Users/owner", "",
         "config.json"},
        {"env_relative_untouched", " rel/dir ", std::nullopt, std::nullopt, "/tmp", " rel/dir ",
         " rel/dir /config.json"},
        {"database_home", std::nullopt, "/Users/owner", "/elsewhere", "/Users/owner",
         "/Users/owner/" + lib, "/Users/owner/" + lib + "/config.json"},
        {"database_home_relative_falls_to_HOME", std::nullopt, "Users/owner", "/Users/owner",
         "/Users/owner", "/Users/owner/" + lib, "/Users/owner/" + lib + "/config.json"},
        {"database_home_empty_falls_to_HOME", std::nullopt, "", "/Users/owner", "/Users/owner",
         "/Users/owner/" + lib, "/Users/owner/" + lib + "/config.json"},
        {"no_entry_no_HOME_is_tmp", std::nullopt, std::nullopt, std::nullopt, "/tmp",
         "/tmp/" + lib, "/tmp/" + lib + "/config.json"},
        {"HOME_empty", std::nullopt, std::nullopt, "", "", lib, lib + "/config.json"},
        {"HOME_relative_kept", std::nullopt, std::nullopt, "rel", "rel", "rel/" + lib,
         "rel/" + lib + "/config.json"},
        {"HOME_with_trailing_slash", std::nullopt, std::nullopt, "/h/", "/h/", "/h/" + lib,
         "/h/" + lib + "/config.json"},
    };
    // All three inputs are set again for each row, because values from the row before would
    // otherwise leak in through the environment and the global.
    for (const auto& r : rows) {
        set_or_unset("KORVANE_DATA_DIR", r.data_env);
        set_or_unset("HOME", r.home_env);
        g_db_home = r.db_home;
        // The data variable has no say in the home folder: in the first row the data folder is
        // /tmp/demo while the home stays /Users/owner.
        EXPECT_EQ(paths::real_home(), r.home) << r.name;
        EXPECT_EQ(paths::data_dir(), r.data) << r.name;
        EXPECT_EQ(paths::config_file(), r.config) << r.name;
    }
}

TEST_F(PathsTest, NothingIsCachedBetweenCalls) {
    // Without this, a home left in the global by an earlier test would win and the changes to HOME
    // below would have no effect.
    g_db_home.reset();
    unsetenv("KORVANE_DATA_DIR");
    setenv("HOME", "/first", 1);
    EXPECT_EQ(paths::config_file(), "/first/Library/Application Support/Korvane/config.json");
    setenv("HOME", "/second", 1);
    EXPECT_EQ(paths::real_home(), "/second");
    // HOME still says /second here, so a result under /third shows that the data variable is
    // looked up anew and takes precedence.
    setenv("KORVANE_DATA_DIR", "/third", 1);
    EXPECT_EQ(paths::config_file(), "/third/config.json");
}

TEST(Paths, RealUserDatabaseWinsOverHome) {
    // Without the seam the user database decides; HOME is only a fallback.
    paths::detail::set_home_lookup(nullptr);
    // Set to a path that no real account should have, so that a result taken from HOME is
    // recognised. The test needs a database entry with an absolute home for the user who runs it;
    // with no entry the fallback to HOME would fail the last check.
    setenv("HOME", "/not/the/database/home", 1);
    std::string home = paths::real_home();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    EXPECT_NE(home, "/not/the/database/home");
}

// A slash is added just when the base is non-empty and doesn't already end in one. Nothing is
// normalised: "/a//" with "b/c" keeps its double slash, and "." and ".." parts stay as written.
TEST(Paths, JoinTable) {
    struct Row {
        const char* base;
        const char* rel;
        const char* expected;
    };
    const Row rows[] = {
        {"", "config.json", "config.json"},
        {"/a", "b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a//", "b/c", "/a//b/c"},
        {"a/../b", "./c", "a/../b/./c"},
    };
    for (const auto& r : rows) EXPECT_EQ(paths::join(r.base, r.rel), r.expected) << r.base << " + " << r.rel;
}

// The last extension of the last path component gives way to ".tmp-" and the pid. A leading dot
// doesn't start an extension, so .profile keeps its whole name; "file." loses just its dot; and
// the dot in the folder /a.b is left alone. The result stays in the target's folder, which is what
// lets a plain rename put it in place.
TEST(Paths, TempSiblingTable) {
    struct Row {
        const char* target;
        long pid;
        const char* expected;
    };
    const Row rows[] = {
        {"config.json", 812, "config.tmp-812"},
        {"codex-config.before-korvane.toml", 812, "codex-config.before-korvane.tmp-812"},
        {"settings", 812, "settings.tmp-812"},
        {".profile", 812, ".profile.tmp-812"},
        {"file.", 812, "file.tmp-812"},
        {"/data/Korvane/config.json", 812, "/data/Korvane/config.tmp-812"},
        {"/a.b/settings", 812, "/a.b/settings.tmp-812"},
        {"dir/.profile", 7, "dir/.profile.tmp-7"},
        {"x.json", 1234567, "x.tmp-1234567"},
    };
    for (const auto& r : rows) EXPECT_EQ(paths::temp_sibling(r.target, r.pid), r.expected) << r.target;
}

TEST(Paths, OsErrorTextIsDescriptionAndNumber) {
    EXPECT_EQ(paths::os_error_text(ENOENT),
              std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
    // The literal pins the wording and the format; ENOTDIR is 20 on both Linux and macOS.
    EXPECT_EQ(paths::os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

// The name write_private uses for its temporary file when called from this process, since the pid
// is part of it. Tests use it to plant something there beforehand or to look for what was left
// behind.
std::string own_temp(const std::string& target) { return paths::temp_sibling(target, getpid()); }

TEST_F(PathsTest, WriteCreatesEveryMissingFolder) {
    TempFolder t;
    std::string target = t.at("a/b/c/file.json");
    ASSERT_TRUE(paths::write_private(target, "{\"x\": 1}").ok());
    EXPECT_EQ(read_bytes(target), "{\"x\": 1}");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(mode_of(t.at("a/b/c")), 0755);  // 0777 less the umask
    // With the target as the sole entry, the temporary file is known to have been renamed and not
    // copied and left.
    EXPECT_EQ(names_in(t.at("a/b/c")), std::vector<std::string>{"file.json"});
}

TEST_F(PathsTest, OverwriteMakesTargetOwnerOnlyWithExactlyTheNewBytes) {
    TempFolder t;
    std::string target = t.at("config.json");
    // The old content is longer than the new on purpose: writing in place without truncating would
    // leave its tail behind "new". The wider 0644 mode must not survive either.
    write_bytes(target, "old and longer content than the new one", 0644);
    // A stale temporary file with wider rights must not pass them on.
    write_bytes(own_temp(target), "stale", 0666);
    ASSERT_TRUE(paths::write_private(target, "new").ok());
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_FALSE(exists(own_temp(target)));
}

// Zero bytes are still a full write: the old content has to go, and the result is an empty file
// with mode 0600, not a skipped call.
TEST_F(PathsTest, EmptyBytesGiveAnEmptyFile) {
    TempFolder t;
    std::string target = t.at("empty.json");
    write_bytes(target, "something");
    ASSERT_TRUE(paths::write_private(target, "").ok());
    EXPECT_EQ(read_bytes(target), "");
    EXPECT_EQ(mode_of(target), 0600);
}

TEST_F(PathsTest, RegularFileWhereAFolderShouldBe) {
    struct Row {
        const char* name;
        const char* rel_target;
        const char* probe;  // a path whose creation shows the OS's own error
    };
    const Row rows[] = {
        {"ancestor_is_a_file", "blocker/sub/config.json", "blocker/sub"},
        {"parent_is_a_file", "blocker/config.json", "blocker"},
    };
    for (const auto& r : rows) {
        TempFolder t;
        write_bytes(t.at("blocker"), "keep me");
        // Making the probe folder fails just as the write will: "blocker/sub" lies below a file
        // and gives ENOTDIR, while "blocker" itself already exists and gives EEXIST.
        ASSERT_NE(mkdir(t.at(r.probe).c_str(), 0777), 0);
        // Copied at once, because later library calls may overwrite errno.
        int expected_errno = errno;
        auto st = paths::write_private(t.at(r.rel_target), "x");
        ASSERT_FALSE(st.ok()) << r.name;
        EXPECT_EQ(st.error(), paths::os_error_text(expected_errno)) << r.name;
        EXPECT_EQ(read_bytes(t.at("blocker")), "keep me") << r.name;
        // The blocker is still the sole entry, so the failed write left no folder or temporary
        // file behind.
        EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"blocker"}) << r.name;
    }
}

TEST_F(PathsTest, FailedRenameLeavesTheTemporarySiblingWithAllBytes) {
    TempFolder t;
    std::string target = t.at("config.json");
    // A non-empty folder at the target lets the temporary file be written in full and makes just
    // the final rename fail.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    write_bytes(target + "/inside", "inside");
    // The error the OS gives for renaming a file onto a non-empty folder.
    write_bytes(t.at("probe"), "p");
    ASSERT_NE(rename(t.at("probe").c_str(), target.c_str()), 0);
    int expected_errno = errno;
    ASSERT_EQ(unlink(t.at("probe").c_str()), 0);

    auto st = paths::write_private(target, "full content");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), paths::os_error_text(expected_errno));
    // After a failed rename the new content is still found in the sibling, complete and with mode
    // 0600.
    EXPECT_EQ(read_bytes(own_temp(target)), "full content");
    EXPECT_EQ(mode_of(own_temp(target)), 0600);
    EXPECT_EQ(read_bytes(target + "/inside"), "inside");
}

TEST_F(PathsTest, SymbolicLinkTargetIsReplacedAndItsPointeeKept) {
    TempFolder t;
    std::string pointee = t.at("real.json");
    std::string target = t.at("config.json");
    write_bytes(pointee, "pointee", 0644);
    ASSERT_EQ(symlink(pointee.c_str(), target.c_str()), 0);
    ASSERT_TRUE(paths::write_private(target, "new").ok());
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report a regular file even if the
    // link were still in place.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(read_bytes(pointee), "pointee");
    EXPECT_EQ(mode_of(pointee), 0644);
}

TEST_F(PathsTest, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    TempFolder t;
    std::string victim = t.at("victim");
    std::string target = t.at("config.json");
    write_bytes(victim, "victim", 0644);
    write_bytes(target, "old", 0600);
    // The link sits where the write will open its temporary file. Following it would overwrite the
    // victim and change its mode.
    ASSERT_EQ(symlink(victim.c_str(), own_temp(target).c_str()), 0);
    // What the OS answers when a link is opened without following it.
    int probe = open(own_temp(target).c_str(), O_WRONLY | O_NOFOLLOW);
    ASSERT_LT(probe, 0);
    int expected_errno = errno;

    auto st = paths::write_private(target, "new");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), paths::os_error_text(expected_errno));
    EXPECT_EQ(read_bytes(victim), "victim");
    EXPECT_EQ(mode_of(victim), 0644);
    // The failure comes before the rename, so the target keeps its old content.
    EXPECT_EQ(read_bytes(target), "old");
}

TEST(PathsRead, WholeFileByteForByte) {
    TempFolder t;
    // Larger than one read, with NUL and high bytes, and no final line feed.
    std::string big;
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once: 0, 7, 14
    // and so on, wrapping round.
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
    // The binary row gives its length, 4, because building the string from the literal alone would
    // stop at the NUL after "a".
    const std::pair<const char*, std::string> rows[] = {
        {"empty", ""},
        {"small", "{\"a\": 1}\n"},
        {"binary", std::string("a\0b\xff", 4)},
        {"large", big},
    };
    for (const auto& [name, bytes] : rows) {
        write_bytes(t.at(name), bytes);
        auto f = paths::read_file(t.at(name));
        ASSERT_TRUE(f) << name << ": " << f.error;
        EXPECT_EQ(f.error, 0) << name;
        EXPECT_FALSE(f.missing()) << name;
        EXPECT_EQ(f.bytes, bytes) << name;
    }
    // A link is followed to its file.
    ASSERT_EQ(symlink(t.at("small").c_str(), t.at("link").c_str()), 0);
    EXPECT_EQ(paths::read_file(t.at("link")).bytes, "{\"a\": 1}\n");
}

TEST(PathsRead, FailuresKeepTheOsErrorAndItsStep) {
    TempFolder t;
    write_bytes(t.at("plain"), "x");
    ASSERT_EQ(mkdir(t.at("folder").c_str(), 0755), 0);
    // The name "nowhere" is never created, so the link exists but opening it reports ENOENT.
    ASSERT_EQ(symlink(t.at("nowhere").c_str(), t.at("dangling").c_str()), 0);
    struct Row {
        const char* name;
        const char* rel;
        int error;
        bool at_open;
        bool missing;
    };
    // Both ENOENT and ENOTDIR at the open count as missing. A folder does exist, so its EISDIR
    // comes from the read step and missing() stays false.
    const Row rows[] = {
        {"no_file", "absent.json", ENOENT, true, true},
        {"no_parent", "absent/x.json", ENOENT, true, true},
        {"dangling_link", "dangling", ENOENT, true, true},
        {"parent_is_a_file", "plain/x.json", ENOTDIR, true, true},
        // A folder opens; only reading it fails.
        {"a_folder", "folder", EISDIR, false, false},
    };
    for (const auto& r : rows) {
        auto f = paths::read_file(t.at(r.rel));
        EXPECT_FALSE(f) << r.name;
        EXPECT_EQ(f.error, r.error) << r.name;
        EXPECT_EQ(f.at_open, r.at_open) << r.name;
        EXPECT_EQ(f.missing(), r.missing) << r.name;
        EXPECT_EQ(f.bytes, "") << r.name;
    }
}

}  // namespace
