/*
 * Hands a launch over to a copy that already runs, through one-line messages on a local socket.
 * The later launch calls hand_over, which connects, checks the peer's user, writes the request and
 * waits for the answer; an ActivationServer is meant to listen only after that has returned false.
 * On the server's side accept takes the waiting connections and passes their bytes to read, which
 * runs the callback before it answers.
 */
#include "shell/activation.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvane::shell {

namespace {

constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kOk = "ok\n";

// Only a peer of our own user may activate us or answer us.
bool same_user(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return false;
    }
    return cred.uid == geteuid();
}

}  // namespace

QString socket_name() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return QDir(QString::fromLocal8Bit(runtime)).filePath("korvane.sock");
    return QDir(QDir::tempPath()).filePath(QString("korvane-%1").arg(geteuid()));
}

bool hand_over(const QString& name, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    // One clock covers connecting, writing and reading: if connecting took 300 of 2000 ms, 1700
    // remain. The clamp at 0 matters because Qt takes a negative timeout as no limit.
    auto left = [&] { return std::max<qint64>(0, timeout_ms - clock.elapsed()); };

    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(static_cast<int>(left()))) return false;
    if (!same_user(socket)) return false;
    socket.write(kActivate.data(), kActivate.size());
    if (!socket.waitForBytesWritten(static_cast<int>(left()))) return false;
    QByteArray answer;
    // The answer may arrive in pieces, "o" and then "k\n", so it is compared only once a newline
    // is in.
    while (!answer.contains('\n')) {
        if (left() == 0 || !socket.waitForReadyRead(static_cast<int>(left()))) return false;
        answer += socket.readAll();
    }
    return answer.startsWith(kOk.toByteArray());
}

ActivationServer::ActivationServer(std::function<void()> on_activate, QObject* parent)
    : QObject(parent), on_activate_(std::move(on_activate)), server_(new QLocalServer(this)) {
    // The access option takes effect when the server starts to listen, so it is set before.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &ActivationServer::accept);
}

ActivationServer::~ActivationServer() = default;

bool ActivationServer::listen(const QString& name) {
    if (server_->listen(name)) return true;
    // Nobody answered there (or the caller would have handed over): a copy
    // that died left its socket behind.
    QLocalServer::removeServer(name);
    return server_->listen(name);
}

bool ActivationServer::listening() const { return server_->isListening(); }

QString ActivationServer::path() const { return server_->fullServerName(); }

void ActivationServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!same_user(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that came in before readyRead was connected raise no new signal, so they are read
        // here.
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void ActivationServer::read(QLocalSocket* socket) {
    // A request is one short line; anything longer is not ours.
    if (socket->bytesAvailable() > 64 && !socket->canReadLine()) {
        socket->abort();
        return;
    }
    // An incomplete line stays in the socket's buffer until the next readyRead; a line other than
    // "activate" is dropped without an answer.
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (line == "activate") {
            if (on_activate_) on_activate_();
            socket->write(kOk.data(), kOk.size());
            socket->flush();
        }
    }
}

}  // namespace korvane::shell
