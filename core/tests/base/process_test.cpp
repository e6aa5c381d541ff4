#include "korv/base/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korv::process::Outcome;

TEST(Process, CapturesOutputAndExitStatus) {
    Outcome out = korv::process::spawn("/bin/echo", {"hello", "world"});
    EXPECT_TRUE(out.started);
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, "hello world\n");
    EXPECT_TRUE(out.succeeded());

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
    EXPECT_EQ(out.output.size(), 20000u * 11u);
}

TEST(Process, RunnerCanBeReplacedAndRestored) {
    std::string seen_program;
    std::vector<std::string> seen_args;
    korv::process::set_runner([&](const std::string& program, const std::vector<std::string>& args) {
        seen_program = program;
        seen_args = args;
        return Outcome{true, true, 0, "42\n"};
    });
    Outcome faked = korv::process::run("/bin/false", {"-x", "y"});
    EXPECT_EQ(faked.output, "42\n");
    EXPECT_EQ(seen_program, "/bin/false");
    EXPECT_EQ(seen_args, (std::vector<std::string>{"-x", "y"}));

    korv::process::set_runner(nullptr);
    Outcome real = korv::process::run("/bin/false", {});
    EXPECT_TRUE(real.started);
    EXPECT_EQ(real.status, 1);
}

}  // namespace
