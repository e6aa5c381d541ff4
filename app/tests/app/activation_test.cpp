// One copy per user: hand-over to a running copy, and starting normally when
// no copy answers (none, a silent one, a stale socket).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/activation.h"

namespace korvane::shell {
namespace {

// Runs an object on a thread of its own with an event loop, so the blocking
// hand-over on the test thread has someone to talk to.
class ServerThread {
public:
    // The callable runs on the new thread and receives that thread. Objects it creates belong
    // there, so they must also be destroyed there, before this wrapper ends.
    template <class Make>
    explicit ServerThread(Make make) {
        thread_.start();
        // Created without a parent because Qt refuses to move an object that has one. Once moved,
        // it makes the call below run on the new thread.
        auto* context = new QObject;
        context->moveToThread(&thread_);
        // Blocks until the callable has returned, so capturing locals by reference is valid and
        // results such as the listening flag are set when the constructor ends.
        QMetaObject::invokeMethod(context, [&] { make(&thread_); }, Qt::BlockingQueuedConnection);
        context->deleteLater();
    }
    ~ServerThread() {
        // Quit ends the event loop and wait joins the thread; destroying a QThread that still runs
        // aborts the program. Blocking calls into the thread after this point would never return.
        thread_.quit();
        thread_.wait();
    }
    QThread thread_;
};

// A temporary folder for each test keeps its socket apart from other tests and from a copy the
// user has running. The folder is deleted with this object.
struct SocketDir {
    QTemporaryDir dir;
    QString name() const { return QDir(dir.path()).filePath("korvane.sock"); }
};

TEST(Activation, NoCopyRunningMeansStart) {
    SocketDir where;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(hand_over(where.name()));
    EXPECT_LT(clock.elapsed(), 1500) << "nothing listens: no need to wait for an answer";
}

TEST(Activation, RunningCopyIsActivatedAndAnswers) {
    SocketDir where;
    // Atomic because the callback increments it on the server thread while the test thread reads
    // it.
    std::atomic<int> activations{0};
    std::unique_ptr<ActivationServer> server;
    std::atomic<bool> listening{false};
    {
        ServerThread thread([&](QThread* t) {
            server = std::make_unique<ActivationServer>([&] { ++activations; });
            listening = server->listen(where.name());
            (void)t;
        });
        ASSERT_TRUE(listening);
        EXPECT_TRUE(hand_over(where.name()));
        EXPECT_TRUE(hand_over(where.name()));
        // Read without waiting, so the callback must have run by the time hand_over gets its
        // answer. Two calls also show that the server keeps serving after the first.
        EXPECT_EQ(activations.load(), 2);
        // The server has to be destroyed on its own thread while the event loop still runs, so
        // this comes before the end of the block, where the thread is stopped.
        QMetaObject::invokeMethod(server.get(), [&] { server.reset(); }, Qt::BlockingQueuedConnection);
    }
}

TEST(Activation, SilentCopyMeansStartAndTakingTheSocketOver) {
    SocketDir where;
    // Accepts connections and never answers.
    std::unique_ptr<QLocalServer> silent;
    std::atomic<bool> ok{false};
    ServerThread thread([&](QThread*) {
        silent = std::make_unique<QLocalServer>();
        ok = silent->listen(where.name());
    });
    ASSERT_TRUE(ok);
    QElapsedTimer clock;
    clock.start();
    // The silent server accepts the connection, so only the 300 ms limit ends the wait. The 2000
    // ms bound below leaves room for a slow machine.
    EXPECT_FALSE(hand_over(where.name(), 300));
    EXPECT_LT(clock.elapsed(), 2000);

    std::atomic<int> activations{0};
    ActivationServer ours([&] { ++activations; });
    // The silent server still holds the name at this point, so listening succeeds only if the path
    // is taken over from it.
    EXPECT_TRUE(ours.listen(where.name()));
    EXPECT_TRUE(ours.listening());
    QMetaObject::invokeMethod(silent.get(), [&] { silent.reset(); }, Qt::BlockingQueuedConnection);
}

TEST(Activation, StaleSocketIsReplaced) {
    SocketDir where;
    // A socket file whose listener died without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(where.name());
    // Strictly less leaves room for the closing zero, which the zero-initialised address already
    // supplies after the copied path.
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Closing a Unix socket doesn't remove its file. Since listen was never called, the path
    // exists but refuses connections, just like one left by a crash.
    ASSERT_TRUE(QFile::exists(where.name()));

    EXPECT_FALSE(hand_over(where.name()));
    std::atomic<int> activations{0};
    ActivationServer ours([&] { ++activations; });
    // Binding to an existing path fails with address in use, so the server must clear the leftover
    // file first.
    ASSERT_TRUE(ours.listen(where.name()));
    EXPECT_TRUE(ours.listening());
}

TEST(Activation, SocketNameFollowsTheRuntimeFolder) {
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(socket_name(), "/run/user/4242/korvane.sock");
    qunsetenv("XDG_RUNTIME_DIR");
    // The temp folder can be shared between users, so the fallback name carries the effective user
    // id to keep their sockets apart.
    EXPECT_EQ(socket_name(), QDir(QDir::tempPath()).filePath(QString("korvane-%1").arg(geteuid())));
    qputenv("XDG_RUNTIME_DIR", old);
}

TEST(Activation, OtherLinesAreNotActivations) {
    SocketDir where;
    std::atomic<int> activations{0};
    std::unique_ptr<ActivationServer> server;
    std::atomic<bool> listening{false};
    ServerThread thread([&](QThread*) {
        server = std::make_unique<ActivationServer>([&] { ++activations; });
        listening = server->listen(where.name());
    });
    ASSERT_TRUE(listening);
    QLocalSocket client;
    client.connectToServer(where.name());
    ASSERT_TRUE(client.waitForConnected(2000));
    // The second line begins with the word activate, so a server that matched only the start of a
    // line could wrongly react to it.
    client.write("hello\nactivate please\n");
    client.waitForBytesWritten(2000);
    // The 300 ms wait also gives the server time to read both lines, without which a count of zero
    // would prove little.
    EXPECT_FALSE(client.waitForReadyRead(300)) << "nothing is answered to other lines";
    EXPECT_EQ(activations.load(), 0);
    QMetaObject::invokeMethod(server.get(), [&] { server.reset(); }, Qt::BlockingQueuedConnection);
}

// Two real processes: the second hands over and ends, the first keeps running.
TEST(Activation, SecondKorvaneHandsOverToTheFirst) {
    const QString exe = QDir(QCoreApplication::applicationDirPath()).filePath("../korvane");
    if (!QFile::exists(exe)) GTEST_SKIP() << "korvane is not built next to the tests: " << exe.toStdString();
    QTemporaryDir dir;
    QDir root(dir.path());
    root.mkpath("run");
    root.mkpath("data");
    root.mkpath("home");
    // A runtime folder must be open to its owner alone, while mkpath leaves the permissions to the
    // umask.
    QFile::setPermissions(root.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Autostart off: the test must not take port 8787.
    QFile config(root.filePath("data/config.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"port": 1, "token": "kv-0123456789abcdef0123456789abcdef0123456789abcdef", )"
                 R"("providers": [], "routes": [], "autostart": false, "theme": ""})");
    // Closing flushes the text to disk before the first process reads it.
    config.close();

    // Both processes get the same environment, so they agree on the socket path. Data and home
    // point into the temporary folder to leave the user's own settings alone, and the offscreen
    // platform needs no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
    env.insert("KORVANE_DATA_DIR", root.filePath("data"));
    env.insert("CODEX_HOME", root.filePath("codex"));
    env.insert("HOME", root.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(exe, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    const QString socket = root.filePath("run/korvane.sock");
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(socket) && clock.elapsed() < 10000) QThread::msleep(20);
    // A started process isn't yet a listening one. The second copy must not start before the
    // socket exists, or it would find nobody and keep running itself.
    ASSERT_TRUE(QFile::exists(socket)) << "the first copy never listened";

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(exe, {});
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second copy did not end";
    // Both checks are needed, because the exit code means nothing after a crash.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.readAllStandardError().contains("korvane:"));

    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(5000);
}

}  // namespace
}  // namespace korvane::shell
