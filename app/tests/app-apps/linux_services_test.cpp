// The Linux desktop services with real child processes: starting an
// application by its path, and asking an installation's processes to quit.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/services.h"

namespace korvane::platform {
namespace {

// Waits a bounded time for a file to hold exactly `want`.
bool file_holds(const QString& path, const QByteArray& want) {
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll() == want) return true;
        QThread::msleep(10);
    }
    return false;
}

TEST(LinuxServices, OpenAppStartsTheProgramAtItsPathIntact) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A folder and a name with blanks, both quote kinds and a backslash: a
    // shell in between would split or unquote them.
    const QString folder = dir.filePath("Apps 'x' \"y\"");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString script = folder + "/My \"Claude\" \\ copy 'z'";
    const QString marker = dir.filePath("marker");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/../marker\"\n");
    }
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    LinuxServices services;
    EXPECT_TRUE(services.open_app(script.toStdString()));
    EXPECT_TRUE(file_holds(marker, script.toUtf8()));
}

TEST(LinuxServices, OpenAppRefusesRelativeAndOptionLikePaths) {
    LinuxServices services;
    for (const char* path : {"-x", "--user-data-dir=/tmp", "bin/claude", "./claude", ""}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(services.open_app(path));
    }
}

// A stand-in for an installation: a shell that waits on its input, with the
// installation's profile folder on its command line.
class Stand final {
public:
    Stand(const QString& profile_dir, const QStringList& prefix = {}) {
        QStringList args = prefix;
        args << "/bin/sh" << "-c" << "read line" << "sh" << "--user-data-dir=" + profile_dir;
        const QString program = args.takeFirst();
        process_.start(program, args);
        started_ = process_.waitForStarted(5000);
    }
    ~Stand() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool started() const { return started_; }
    // Whether it ended within the time.
    bool ends_within(int ms) { return process_.waitForFinished(ms); }
    bool killed_by_signal() const { return process_.exitStatus() == QProcess::CrashExit; }

private:
    QProcess process_;
    bool started_ = false;
};

// Until its command line is visible to pgrep the stand is not "running".
bool seen_running(LinuxServices& services, const korv::desktop::Target& target) {
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (services.is_running(target)) return true;
        QThread::msleep(10);
    }
    return false;
}

korv::desktop::Target copy_target(const QString& profile_dir) {
    korv::desktop::Target t;
    t.id = "cp0001";
    t.name = "Work";
    t.profile_dir = profile_dir.toStdString();
    t.is_main = false;
    return t;
}

TEST(LinuxServices, QuitAppEndsTheMatchingProcessOnly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString profile = dir.filePath("copy (1)/Profile-3p");
    const QString other_profile = dir.filePath("copy (2)/Profile-3p");
    Stand mine(profile);
    Stand unrelated(other_profile);
    ASSERT_TRUE(mine.started());
    ASSERT_TRUE(unrelated.started());

    LinuxServices services;
    const korv::desktop::Target target = copy_target(profile);
    ASSERT_TRUE(seen_running(services, target));
    services.quit_app(target);
    EXPECT_TRUE(mine.ends_within(5000));
    EXPECT_TRUE(mine.killed_by_signal());
    EXPECT_FALSE(unrelated.ends_within(300));
    EXPECT_FALSE(services.is_running(target));
}

TEST(LinuxServices, QuitAppLeavesOtherUsersAlone) {
    if (::getuid() != 0 || !QFile::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to start another user's process";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString profile = dir.filePath("Profile-3p");
    Stand theirs(profile, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(theirs.started());

    LinuxServices services;
    const korv::desktop::Target target = copy_target(profile);
    ASSERT_TRUE(seen_running(services, target));
    services.quit_app(target);
    EXPECT_FALSE(theirs.ends_within(500));
}

}  // namespace
}  // namespace korvane::platform
