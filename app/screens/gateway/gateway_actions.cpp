// The Gateway screen's actions: port, token, terminal lines, autostart.

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>

#include "korv/base/ids.hpp"
#include "screens/gateway/gateway.h"
#include "window/gateway_link.h"
#include "window/korv_app.h"

namespace korvane::app {

namespace {

void to_clipboard(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace

void KorvApp::apply_port() {
    const std::optional<std::uint16_t> port = port_from_text(gw_screen.port_input->text());
    if (!port) {
        // The field keeps what the user typed.
        toast(QString("Use a port number from 1024 to 65535."));
        return;
    }
    if (*port == config()->port) return;

    // The gateway cannot move while it listens: stop it, save, start again.
    // The old one finishes its open exchanges meanwhile on the old port.
    const bool was_running = retire_server();
    notify();

    const std::uint16_t value = *port;
    if (!edit([value](korv::Config& c) { c.port = value; })) return;  // stays stopped, the toast told why
    if (was_running) start_server();
    toast(QString("Port %1. Connected Claude apps need Update on the Apps page (Codex updates itself).").arg(value));
}

void KorvApp::toggle_token() {
    gw_screen.show_token = !gw_screen.show_token;
    notify();
}

void KorvApp::copy_token() {
    // The token of this moment, never the (maybe masked) text on screen.
    to_clipboard(QString::fromStdString(config()->token));
    toast(QString("Token copied."));
}

void KorvApp::new_token() {
    confirm(DialogText{
        "Make a new gateway token?",
        "Apps using the old token stop working until you update them. Korvane updates connected Claude apps for you; "
        "Claude Code in a terminal needs the new token pasted.",
        "New Token",
        "Cancel",
        [this] {
            const std::string token = korv::new_token();
            if (edit([&token](korv::Config& c) { c.token = token; })) update_connected();
        },
    });
}

void KorvApp::copy_env(const QString& snippet) {
    to_clipboard(snippet);
    toast(QString("Claude Code settings copied."));
}

void KorvApp::set_autostart(bool on) {
    // Read at the next start; the gateway is left as it is now. A failed
    // save redraws, so the switch shows the stored value again.
    if (!edit([on](korv::Config& c) { c.autostart = on; })) notify();
}

}  // namespace korvane::app
