#include "client_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace clients_test {
namespace {

// What a child left in its pipes after the group was killed never takes
// longer than this to drain.
constexpr std::chrono::seconds kDrain{5};

std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string Ran::describe() const {
    std::string s = !started     ? "could not start"
                    : timed_out  ? "timed out and was killed"
                    : exited     ? "exited with " + std::to_string(status)
                                 : "ended by signal " + std::to_string(status);
    return s + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

Ran run(const Command& r) {
    Ran ran;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return ran;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return ran;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, r.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a timeout ends the client's children too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{r.program};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::vector<std::string> envv = r.env;
    auto argp = pointers(argv);
    auto envp = pointers(envv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, r.program.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        ran.err = std::strerror(rc);
        close(out[0]);
        close(err[0]);
        return ran;
    }
    ran.started = true;

    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + r.timeout;
    bool killed = false;
    bool ended = false;  // the client itself has ended (not yet reaped)
    // Left unreaped until the end, the client keeps its process group's id
    // from being reused, so killing the group never reaches a stranger.
    auto client_ended = [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    auto kill_group = [&] {
        if (!killed) kill(-pid, SIGKILL);
        killed = true;
    };
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    int open_fds = 2;
    while (open_fds > 0 || !ended) {
        auto now = clock::now();
        if (now >= deadline) {
            if (killed) break;  // something outside the group holds the pipes
            ran.timed_out = !ended;
            kill_group();
            deadline = now + kDrain;  // drain what is left, then give up
        }
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int n = poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, open_fds > 0 ? 200 : 10)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
        if (!ended && client_ended()) {
            ended = true;
            // Helpers the client left behind may hold the pipes open.
            deadline = std::min(deadline, clock::now() + std::chrono::seconds(2));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    kill_group();  // whatever of the group is still there
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        ran.exited = true;
        ran.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        ran.status = WTERMSIG(wstatus);
    }
    return ran;
}

}  // namespace clients_test
