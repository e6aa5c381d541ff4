/*
 * Starts other programs, either waiting for one while collecting its standard output, or leaving
 * one to run detached. The waiting form goes through a replaceable runner, guarded by a mutex, and
 * falls back on posix_spawn. The detached form forks twice and learns through a close-on-exec pipe
 * whether the exec worked. Both build an argument array with the program's path first and a null
 * pointer last, whose entries point into strings that must stay unchanged until the child has
 * started.
 */
#include "korv/base/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace korv::process {

namespace {

std::mutex g_runner_mutex;
Runner g_runner;

void close_quietly(int fd) {
    if (fd >= 0) close(fd);
}

// Only async-signal-safe calls between fork and exec: the parent may have
// other threads holding locks.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int report) {
    // The signal mask and ignored signals survive exec, so both are put back here; otherwise the
    // new program would inherit the gateway's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    // A listening socket of the gateway left open in the child would keep
    // its port taken after the gateway stops.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // execv returns only on failure. report can still be written then, because the descriptors
    // were merely marked to close on exec, not closed.
    execv(program, argv);
    int e = errno;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
}

}  // namespace

// started stays false when the pipe or the launch fails. A child ended by a signal leaves exited
// false, but its output is kept.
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
    // The copy on descriptor 1 lacks the close-on-exec flag, so it alone stays open in the new
    // program.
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
    // The path is used as given, with no PATH search, and the error comes back as the result
    // rather than in errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop below would never see end of file.
    close_quietly(fds[1]);
    if (rc != 0) {
        close_quietly(fds[0]);
        return out;
    }
    out.started = true;

    char buf[4096];
    // Drain the pipe before waiting: a child that fills it blocks until someone reads, and would
    // never exit.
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
    // The runner is copied under the lock and called outside it, so a slow program does not hold
    // up set_runner.
    Runner runner;
    {
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
    }
    return runner ? runner(program, args) : spawn(program, args);
}

// An empty runner brings back spawn.
void set_runner(Runner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/')
        return fail("Couldn't start " + program + ": the program must be given by its absolute path.");
    // Allocate before the fork: in the child, another thread's copied heap lock might never be
    // released.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through the pipe; a successful
    // one closes it. The middle child leaves at once, so nothing is left
    // for us to reap.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("Couldn't start " + program + ": " + std::strerror(errno));
    pid_t middle = fork();
    if (middle < 0) {
        int e = errno;
        close_quietly(fds[0]);
        close_quietly(fds[1]);
        return fail("Couldn't start " + program + ": " + std::strerror(e));
    }
    if (middle == 0) {
        close(fds[0]);
        int e = 0;
        // A new session cuts the tie to the caller's terminal, so its hangup does not reach the
        // program.
        if (setsid() < 0) {
            e = errno;
        } else {
            pid_t child = fork();
            if (child == 0) exec_detached(argv[0], argv.data(), fds[1]);
            if (child < 0) e = errno;
        }
        if (e != 0) {
            ssize_t ignored = write(fds[1], &e, sizeof e);
            (void)ignored;
        }
        _exit(0);
    }
    close(fds[1]);
    int error = 0;
    ssize_t n;
    // A full int is the errno from either child. End of file comes once the middle child has left
    // and the exec has closed the last write end, which means success.
    do {
        n = read(fds[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    int wstatus = 0;
    // Reaps the middle child; the grandchild passes to init or a subreaper.
    while (waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error))
        return fail("Couldn't start " + program + ": " + std::strerror(error));
    return {};
}

}  // namespace korv::process
