// Other applications on a Linux desktop: starting one, asking one to quit,
// and showing a file. Paths here come from other applications' files, so
// nothing is ever passed through a shell.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include "platform/services.h"

#include "korv/base/process.hpp"
#include "korv/hookups/desktop.hpp"

namespace korvane::platform {

bool LinuxServices::open_app(const std::string& path) {
    // A relative path would depend on where Korvane runs; one starting with
    // "-" could be read as an option by whatever receives it.
    if (!path.starts_with('/')) return false;
    const QString local = QString::fromStdString(path);
    const QFileInfo info(local);
    if (info.isFile() && info.isExecutable()) return bool(korv::process::start_detached(path, {}));
    // A bundle folder or a document: whatever the desktop opens it with. The
    // restart calls this from a background job; the desktop services belong
    // to the UI thread, so the request is handed over there.
    const QUrl url = QUrl::fromLocalFile(local);
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        return QMetaObject::invokeMethod(app, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
    }
    return QDesktopServices::openUrl(url);
}

void LinuxServices::quit_app(const korv::desktop::Target& target) { korv::desktop::end_running(target); }

void LinuxServices::reveal(const std::string& path) {
    const QString local = QString::fromStdString(path);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{QUrl::fromLocalFile(local).toString()} << QString();
        // A file manager answers at once; a stuck bus must not hold the window.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    // No file manager on the bus: open the folder that holds the file.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(local).absolutePath()));
}

}  // namespace korvane::platform
