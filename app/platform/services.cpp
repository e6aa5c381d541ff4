#include "platform/services.h"

#include <QDesktopServices>
#include <QUrl>

#include <chrono>
#include <thread>

namespace korvane::platform {

bool LinuxServices::open_url(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// Linux has no bundle identifiers: the caller falls back to the web page.
bool LinuxServices::open_bundle(const std::string&) { return false; }

bool LinuxServices::is_running(const korv::desktop::Target& target) {
    return korv::desktop::is_running(target);
}

void LinuxServices::sleep_for(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace korvane::platform
