#pragma once
// Child processes: a program run with an argument vector (never through a
// shell), its standard output and its exit status. Every process check of
// the application goes through run(), which tests can replace.

#include <functional>
#include <string>
#include <vector>

#include "korv/base/result.hpp"

namespace korv::process {

// What became of one child process.
struct Outcome {
    bool started = false;  // the program could be started at all
    bool exited = false;   // it ended by exiting (not by a signal)
    int status = -1;       // its exit status when it exited
    std::string output;    // everything it wrote to standard output

    // Started, exited normally with status 0.
    bool succeeded() const { return started && exited && status == 0; }
};

// How a program is run: the program's path and the arguments after argv[0].
using Runner = std::function<Outcome(const std::string& program, const std::vector<std::string>& args)>;

// Runs program (a path, never looked up in PATH) with args, standard input
// and standard error on /dev/null, and waits for it. Uses the current runner.
Outcome run(const std::string& program, const std::vector<std::string>& args);

// The real runner: spawns the child and collects its output.
Outcome spawn(const std::string& program, const std::vector<std::string>& args);

// Replaces the process-wide runner (tests); an empty one restores spawn.
void set_runner(Runner runner);

// Starts program (an absolute path) with args and lets it go: no shell, a
// session of its own, standard streams on /dev/null, no descriptor of ours
// inherited, never waited for. Returns once the program is running, or why
// it could not start; relative paths (and so any starting with "-") are
// refused.
Status start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace korv::process
