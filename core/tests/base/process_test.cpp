/*
 * Exercises two ways of starting a program: spawn waits for it and collects its output and exit
 * status, while start_detached returns at once and leaves the program in a session of its own. run
 * goes through a replaceable runner, and setting a null one brings the real behaviour back. The
 * detached tests use a shell script that holds back until a .go file appears, so the test decides
 * when the child may report. The script reads /proc, so these tests need a system that has it.
 */
#include "korv/base/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using korv::process::Outcome;

TEST(Process, CapturesOutputAndExitStatus) {
    Outcome out = korv::process::spawn("/bin/echo", {"hello", "world"});
    EXPECT_TRUE(out.started);
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, "hello world\n");
    EXPECT_TRUE(out.succeeded());

    // A program that ran and returned 1 was started and did exit, yet it didn't succeed; the three
    // answers are separate.
    Outcome failed = korv::process::spawn("/bin/false", {});
    EXPECT_TRUE(failed.started);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(failed.succeeded());
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
    // No shell in between: quotes, semicolons and substitutions stay text.
    const std::string odd = "a b;'c' $(echo x) `y` *";
    Outcome out = korv::process::spawn("/bin/echo", {odd});
    EXPECT_EQ(out.output, odd + "\n");
}

TEST(Process, MissingProgramIsNotStarted) {
    Outcome out = korv::process::spawn("/nonexistent/korv-no-such-program", {"x"});
    EXPECT_FALSE(out.started);
    EXPECT_FALSE(out.succeeded());
}

TEST(Process, LargeOutputIsCollectedWhole) {
    // More than a pipe buffer holds: the reader must drain while the child writes.
    std::vector<std::string> args(20000, "abcdefghij");
    Outcome out = korv::process::spawn("/bin/echo", args);
    EXPECT_TRUE(out.succeeded());
    // Each of the 20000 arguments has 10 letters and is followed by one more byte, a space or the
    // final line feed, which makes 220000 bytes.
    EXPECT_EQ(out.output.size(), 20000u * 11u);
}

TEST(Process, RunnerCanBeReplacedAndRestored) {
    std::string seen_program;
    std::vector<std::string> seen_args;
    // The lambda holds references to this test's locals, so it must be taken out again before the
    // test returns.
    korv::process::set_runner([&](const std::string& program, const std::vector<std::string>& args) {
        seen_program = program;
        seen_args = args;
        return Outcome{true, true, 0, "42\n"};
    });
    Outcome faked = korv::process::run("/bin/false", {"-x", "y"});
    EXPECT_EQ(faked.output, "42\n");
    EXPECT_EQ(seen_program, "/bin/false");
    EXPECT_EQ(seen_args, (std::vector<std::string>{"-x", "y"}));

    // The checks above are EXPECTs, which carry on after a failure, so this reset is reached even
    // then.
    korv::process::set_runner(nullptr);
    Outcome real = korv::process::run("/bin/false", {});
    EXPECT_TRUE(real.started);
    EXPECT_EQ(real.status, 1);
}

}  // namespace

// A folder of its own for each test, removed afterwards.
class Detached : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korv-detached-XXXXXX").string();
        // mkdtemp overwrites the X's in the string's own buffer, so from here on pattern holds the
        // name of the folder that was made.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Waits for the test's go, then writes its pid, session, where its
        // standard streams lead, and each argument in brackets.
        script = dir / "report.sh";
        // The loop gives up after 500 rounds of 0.02 s, about 10 s. The streams are read before
        // the braces, because inside them standard output is already the report file, and $$ names
        // the shell itself and not readlink. Field 6 of stat is the session id. Writing to .part
        // and then moving it means a reader finds either no report or a whole one.
        std::ofstream(script) << R"(#!/bin/sh
out="$1"
shift
i=0
while [ ! -e "$out.go" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
{
  echo "$$"
  cut -d' ' -f6 /proc/$$/stat
  echo "$streams"
  for a in "$@"; do printf '[%s]\n' "$a"; done
} > "$out.part"
mv "$out.part" "$out"
)";
        fs::permissions(script, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The file's content once it appears (within 10 s), else empty.
    static std::string wait_for(const fs::path& file) {
        // 500 rounds of 20 ms make the 10 s. If the file never appears, the stream doesn't open
        // and the result is empty.
        for (int i = 0; i < 500 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir;
    fs::path script;
};

TEST_F(Detached, RunsTheProgramWithItsArgumentsInANewSessionAndDoesNotWait) {
    const fs::path out = dir / "out";
    auto started = korv::process::start_detached(
        script.string(), {out.string(), "two words", "quote \"double\" 'single'", "-x", "$HOME;`id`", ""});
    ASSERT_TRUE(started.ok()) << started.error();
    // Not waited for: the script is still waiting for its go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(out));
    std::ofstream(out.string() + ".go") << "";
    std::string report = wait_for(out);
    std::istringstream lines(report);
    std::string pid, sid, in0, out1, err2;
    std::getline(lines, pid);
    std::getline(lines, sid);
    std::getline(lines, in0);
    std::getline(lines, out1);
    std::getline(lines, err2);
    EXPECT_FALSE(pid.empty()) << report;
    // getsid(0) is the session of the test process; a child started the ordinary way would share
    // it.
    EXPECT_NE(sid, std::to_string(getsid(0))) << "a session of its own";
    EXPECT_EQ(in0, "/dev/null");
    EXPECT_EQ(out1, "/dev/null");
    EXPECT_EQ(err2, "/dev/null");
    // The script shifts away its first argument, the report path, so the list starts at "two
    // words". The empty last argument must still arrive and shows as [].
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "[two words]\n[quote \"double\" 'single']\n[-x]\n[$HOME;`id`]\n[]\n");
}

TEST_F(Detached, RefusesRelativeAndOptionLikePathsAndReportsAFailedStart) {
    const std::string marker = (dir / "ran").string();
    struct Row {
        const char* name;
        std::string program;
    };
    const Row rows[] = {
        {"option-like", "-x"},
        {"option-like path", "-/bin/sh"},
        {"relative", "report.sh"},
        {"dot-relative", "./report.sh"},
        {"empty", ""},
    };
    ASSERT_EQ(chdir(dir.c_str()), 0);  // the relative paths would name the real script
    for (const Row& row : rows) {
        auto r = korv::process::start_detached(row.program, {marker});
        EXPECT_FALSE(r.ok()) << row.name;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), "Couldn't start " + row.program +
                                     ": the program must be given by its absolute path.")
                << row.name;
        }
    }
    // This path is absolute and so passes the check on its form; the start itself fails, and the
    // system's reason must reach the caller.
    auto missing = korv::process::start_detached((dir / "no-such-program").string(), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Couldn't start " + (dir / "no-such-program").string() +
                                   ": No such file or directory");
    // Lets a script that was started by mistake write its report. Without this file it would still
    // be waiting, and the missing marker would prove nothing.
    std::ofstream(marker + ".go") << "";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));
}
