// The Apps screen's actions: pointing Claude Desktop installations and Codex
// at the gateway and back, and restarting an installation.

#include <QString>

#include "korv/hookups/codex.hpp"
#include "korv/hookups/desktop.hpp"
#include "platform/services.h"
#include "screens/apps/apps_rules.h"
#include "window/korv_app.h"

namespace korvane::app {

void restart_sequence(platform::Services& platform, const korv::desktop::Target& target) {
    platform.quit_app(target);
    for (int check = 0; check < RESTART_CHECKS; ++check) {
        if (!platform.is_running(target)) break;
        platform.sleep_for(RESTART_CHECK_MS);
    }
    if (target.app_path) platform.open_app(*target.app_path);
}

void KorvApp::connect(TargetRow row) {
    if (row.target.is_main && row.status.kind == korv::desktop::ProfileStatus::Kind::Off) {
        confirm(DialogText{
            .title = "Use Korvane in your main Claude?",
            .body = "Your main Claude app will use your providers instead of your Claude account until you "
                    "disconnect. To keep both, make a Claude copy in Ferrowick and connect that instead.",
            .confirm_label = "Connect Main Claude",
            .cancel_label = "Cancel",
            // The dialog acts on its own copy, whatever a rescan shows meanwhile.
            .on_confirm = [this, row] { do_connect(row); },
        });
        return;
    }
    do_connect(std::move(row));
}

void KorvApp::do_connect(TargetRow row) {
    // A failed start shows in the sidebar; the profile is written either way.
    if (!running()) start_server();
    std::shared_ptr<const korv::Config> snapshot = config();
    korv::Status done = korv::desktop::connect(row.target, *snapshot, env_.places);
    toast(done ? set_up_toast(row.target.name, row.running) : done.error());
    refresh_targets();
}

void KorvApp::disconnect(TargetRow row) {
    korv::Status done = korv::desktop::disconnect(row.target);
    toast(done ? back_to_normal_toast(row.target.name, row.running) : done.error());
    refresh_targets();
}

void KorvApp::restart_claude(TargetRow row) {
    const std::string key = "target:" + row.target.id;
    bg.busy.insert(key);
    notify();
    platform::Services* platform = &env_.platform;
    korv::desktop::Target target = row.target;
    env_.jobs.run<bool>(
        this, key,
        [platform, target] {
            restart_sequence(*platform, target);
            return true;
        },
        // No toast and no redraw of its own: the rescan's result redraws.
        [this, key](bool) {
            bg.busy.erase(key);
            refresh_targets();
        });
}

void KorvApp::codex_connect() {
    std::shared_ptr<const korv::Config> snapshot = config();
    korv::Status done = korv::codex::connect(*snapshot);
    toast(done ? std::string("Codex now uses Korvane. Start a new Codex session (or restart the Codex app) to see "
                             "your models.")
               : done.error());
    refresh_targets();
}

void KorvApp::codex_disconnect() {
    korv::Status done = korv::codex::disconnect();
    toast(done ? std::string("Codex is back on its own sign-in and model.") : done.error());
    refresh_targets();
}

void KorvApp::open_ferrowick() {
    if (!env_.platform.open_bundle(FERROWICK_BUNDLE)) env_.platform.open_url(FERROWICK_PAGE);
}

void KorvApp::reveal_codex_config() {
    env_.platform.reveal(korv::codex::config_path());
}

}  // namespace korvane::app
