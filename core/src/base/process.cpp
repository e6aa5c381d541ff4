#include "korv/base/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace korv::process {

namespace {

std::mutex g_runner_mutex;
Runner g_runner;

void close_quietly(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

Outcome spawn(const std::string& program, const std::vector<std::string>& args) {
    Outcome out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close_quietly(fds[0]);
        close_quietly(fds[1]);
        return out;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_quietly(fds[1]);
    if (rc != 0) {
        close_quietly(fds[0]);
        return out;
    }
    out.started = true;

    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close_quietly(fds[0]);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return out;
    }
    if (WIFEXITED(wstatus)) {
        out.exited = true;
        out.status = WEXITSTATUS(wstatus);
    }
    return out;
}

Outcome run(const std::string& program, const std::vector<std::string>& args) {
    Runner runner;
    {
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
    }
    return runner ? runner(program, args) : spawn(program, args);
}

void set_runner(Runner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

}  // namespace korv::process
