#pragma once
// One copy per user: a later launch hands over to the running copy through a
// per-user local socket ("activate" -> "ok") and ends; a launch that cannot
// deliver starts normally, so a launch never ends without a window.

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace korvane::shell {

// $XDG_RUNTIME_DIR/korvane.sock when that folder is set, else
// <temp folder>/korvane-<uid>.
QString socket_name();

// Asks the copy listening on `name` to show its window; true when it answered
// "ok" within `timeout_ms`. A socket owned by another user is not trusted.
bool hand_over(const QString& name, int timeout_ms = 2000);

// The running copy's end: answers "activate" by calling `on_activate`
// and then "ok".
class ActivationServer final : public QObject {
    Q_OBJECT

public:
    explicit ActivationServer(std::function<void()> on_activate, QObject* parent = nullptr);
    ~ActivationServer() override;

    // Listens on `name`; a stale socket left by a copy that died is removed
    // and the listen tried once more. False when it could not listen (the
    // application then runs without hand-over).
    bool listen(const QString& name);
    bool listening() const;
    // Full path of the socket while listening.
    QString path() const;

private:
    void accept();
    void read(QLocalSocket* socket);

    std::function<void()> on_activate_;
    QLocalServer* server_;
};

}  // namespace korvane::shell
