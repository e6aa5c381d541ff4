#pragma once
// Runs a real client as a child process with exactly the environment given,
// in its own process group, under a time limit: a client that hangs is
// killed with everything it started and the run reports it.

#include <chrono>
#include <string>
#include <vector>

namespace clients_test {

struct Command {
    std::string program;            // a path, never looked up
    std::vector<std::string> args;  // after argv[0]
    std::vector<std::string> env;   // "NAME=value", the whole environment
    std::string cwd;
    std::chrono::seconds timeout{120};
};

struct Ran {
    bool started = false;
    bool timed_out = false;
    bool exited = false;  // ended by exit, not by a signal
    int status = -1;
    std::string out;
    std::string err;

    bool succeeded() const { return started && !timed_out && exited && status == 0; }
    // The whole outcome, for failure messages.
    std::string describe() const;
};

Ran run(const Command& r);

}  // namespace clients_test
