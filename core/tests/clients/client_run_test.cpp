// The runner the client tests start the clients with: a client sees only
// the environment it is given, and one that hangs is ended with everything
// it started instead of holding up the suite.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_run.hpp"

namespace {

using clients_test::Command;
using clients_test::run;

const std::vector<std::string> kPath{"PATH=/usr/bin:/bin"};

// Whether the process ended within a few seconds (a zombie counts as ended).
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ClientRun, ChildSeesOnlyTheGivenEnvironment) {
    auto ran = run(Command{"/usr/bin/env", {}, {"ONLY=this"}, "/", std::chrono::seconds(30)});
    ASSERT_TRUE(ran.succeeded()) << ran.describe();
    EXPECT_EQ(ran.out, "ONLY=this\n");
}

TEST(ClientRun, OutputStatusAndFolderAreReported) {
    auto ran = run(Command{"/bin/sh", {"-c", "pwd; echo oops >&2; exit 3"}, kPath, "/var", std::chrono::seconds(30)});
    EXPECT_TRUE(ran.started);
    EXPECT_FALSE(ran.timed_out);
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.status, 3);
    EXPECT_EQ(ran.out, "/var\n");
    EXPECT_EQ(ran.err, "oops\n");
    EXPECT_FALSE(ran.succeeded());
}

TEST(ClientRun, HungChildIsKilledWithWhatItStarted) {
    auto start = std::chrono::steady_clock::now();
    // The background sleep keeps the pipes open after its parent is gone.
    auto ran = run(Command{"/bin/sh", {"-c", "sleep 60 & echo $!; wait"}, kPath, "/", std::chrono::seconds(1)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ran.timed_out);
    EXPECT_FALSE(ran.succeeded());
    EXPECT_LT(took, std::chrono::seconds(20));
    pid_t helper = static_cast<pid_t>(std::atol(ran.out.c_str()));
    ASSERT_GT(helper, 0) << ran.describe();
    EXPECT_TRUE(gone_soon(helper)) << "the background sleep " << helper << " outlived the run";
}

TEST(ClientRun, MissingProgramDoesNotStart) {
    auto ran = run(Command{"/nonexistent/client", {}, {}, "/", std::chrono::seconds(5)});
    EXPECT_FALSE(ran.started);
    EXPECT_FALSE(ran.succeeded());
}

}  // namespace
