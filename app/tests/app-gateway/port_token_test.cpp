// The port and token actions: applying a port (bad, same, new while running
// or stopped, taken, save failure) and making a new token (confirmed with
// connected apps, cancelled, failed save).

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "korv/hookups/desktop.hpp"
#include "korv_test/gateway_clients.hpp"

namespace korvane::test {
namespace {

using PS = korv::desktop::ProfileStatus;

// Drives the whole application through AppHarness: a test types and clicks by widget id, then
// compares what each layer holds afterwards. Those layers are the settings in memory, the settings
// file, the toasts, the listening socket and the profiles of connected Claude apps. Scans are held
// as jobs, so a test must call finish_all("scan") before it reads bg.targets or a status that a
// scan should have updated. Failure cases matter most here, because they fix which of the layers
// may change when a later step doesn't succeed.
const QString kBadPort = "Use a port number from 1024 to 65535.";

// The same message is expected whether the gateway is running, stopped or unable to listen on the
// new port, since it reports the saved setting.
QString port_toast(std::uint16_t port) {
    return QString("Port %1. Connected Claude apps need Update on the Apps page (Codex updates itself).").arg(port);
}

// Used to compare files before and after an action. A file that can't be opened reads as an empty
// string, without an error.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The route refers to its provider by id, so the two ids must stay the same. The .invalid address
// never resolves, which keeps these tests off the network.
ConfigBuilder one_route() {
    return ConfigBuilder()
        .provider(provider("ab3x9q", "Brennock", "https://api.brennock.invalid"))
        .route(route("r1abcd", "Fast", "ab3x9q", "fast-1"));
}

// ---- Port

TEST(ApplyPort, BadTextToastsAndChangesNothing) {
    const char* bad[] = {"1023", "65536", "-8080", "+", "80 80", "", "abc"};
    AppHarness h;
    // The gateway is started first so that the loop can show that a refused port doesn't interrupt
    // it.
    h.click("start");
    ASSERT_TRUE(h.app().running());
    const std::string before = file_text(h.config_path());
    for (const char* text : bad) {
        h.type("port-input", text);
        h.click("port-apply");
        // One harness serves the whole loop, so only the newest toast belongs to the text just
        // typed.
        EXPECT_EQ(h.toasts().back(), kBadPort) << text;
        EXPECT_EQ(h.text("port-input"), QString(text)) << "the field keeps what was typed";
        EXPECT_TRUE(h.app().running()) << text;
        EXPECT_EQ(h.app().config()->port, h.port()) << text;
    }
    EXPECT_EQ(file_text(h.config_path()), before);
}

TEST(ApplyPort, AcceptedSpellingsSaveTheNumber) {
    struct Row {
        const char* text;
        std::uint16_t port;
    } rows[] = {{" 8080 ", 8080}, {"+8080", 8080}, {"08080", 8080}, {"1024", 1024}, {"65535", 65535}};
    // A new harness for each row starts with no toasts, which lets the list be compared as a
    // whole. The gateway is never started, so these ports needn't be free on the machine.
    for (const Row& row : rows) {
        AppHarness h;
        h.type("port-input", row.text);
        h.click("port-apply");
        EXPECT_EQ(h.saved_config().port, row.port) << row.text;
        EXPECT_EQ(h.app().config()->port, row.port) << row.text;
        EXPECT_EQ(h.toasts(), QStringList{port_toast(row.port)}) << row.text;
        EXPECT_FALSE(h.app().running()) << "a stopped gateway stays stopped: " << row.text;
    }
}

TEST(ApplyPort, TheSamePortDoesNothingAtAll) {
    for (bool running : {false, true}) {
        AppHarness h;
        if (running) h.click("start");
        ASSERT_EQ(h.app().running(), running);
        const QFileInfo before(QString::fromStdString(h.config_path()));
        const std::string text = file_text(h.config_path());
        // For port 8787 this types " +08787 ", which shows that the comparison is made on the
        // parsed number and not on the text in the field.
        h.type("port-input", QString(" +0%1 ").arg(h.port()));
        // The counts are taken after typing and just before the click, so only work caused by
        // Apply can change them.
        const std::size_t renders = h.app().renders();
        const std::size_t scans = h.app().scans();
        h.click("port-apply");
        EXPECT_EQ(h.app().renders(), renders) << running;
        EXPECT_EQ(h.app().scans(), scans) << running;
        EXPECT_TRUE(h.toasts().isEmpty()) << running;
        EXPECT_EQ(h.app().running(), running);
        const QFileInfo after(QString::fromStdString(h.config_path()));
        EXPECT_EQ(after.lastModified(), before.lastModified());
        EXPECT_EQ(file_text(h.config_path()), text);
    }
}

TEST(ApplyPort, ANewPortWhileRunningMovesTheGateway) {
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude()});
    // Having a configuration changes the page the application opens on, so the test has to go to
    // the Gateway screen before it can press start.
    h.click("nav-gateway");
    h.click("start");
    ASSERT_TRUE(h.app().running());
    const std::uint16_t old_port = h.port();
    const std::uint16_t new_port = korv_test::free_port();
    // Equal ports would take the path where Apply does nothing, and the checks below would mean
    // nothing.
    ASSERT_NE(new_port, old_port);
    const std::size_t scans = h.app().scans();
    h.type("port-input", QString::number(new_port));
    h.click("port-apply");
    EXPECT_TRUE(h.app().running());
    EXPECT_FALSE(korv_test::connection_refused(new_port));
    // The old port must refuse connections as well: a gateway that opened the new port without
    // closing the old one would pass the check before this.
    EXPECT_TRUE(korv_test::connection_refused(old_port));
    EXPECT_EQ(h.saved_config().port, new_port);
    EXPECT_EQ(h.toasts(), QStringList{port_toast(new_port)});
    // Exactly one scan follows, as the new address can change the status of connected apps.
    EXPECT_EQ(h.app().scans(), scans + 1);
    EXPECT_TRUE(h.text("gw-status").contains(QString("Listening on http://127.0.0.1:%1 (this Mac only)").arg(new_port)));
    EXPECT_EQ(h.text("side-detail"), QString("127.0.0.1:%1").arg(new_port));
}

TEST(ApplyPort, ConnectedAppsAreLeftForUpdate) {
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude()});
    h.jobs().finish_all("scan");
    ASSERT_EQ(h.app().bg.targets.size(), 1u);
    // Taken as a copy because the scan after Apply fills bg.targets again, while the profile
    // folder is still needed then.
    const korv::desktop::Target target = h.app().bg.targets[0].target;
    // The profile is written directly, without going through the application's own screens, so it
    // holds the address from before the port change.
    ASSERT_TRUE(korv::desktop::connect(target, *h.app().config(), h.app().env().places));
    const std::string profile = file_text(korv::desktop::profile_path(target.profile_dir));
    h.click("nav-gateway");
    const std::uint16_t new_port = korv_test::free_port();
    h.type("port-input", QString::number(new_port));
    h.click("port-apply");
    // The profile keeps the old address until Update on the Apps screen.
    EXPECT_EQ(file_text(korv::desktop::profile_path(target.profile_dir)), profile);
    h.jobs().finish_all("scan");
    ASSERT_EQ(h.app().bg.targets.size(), 1u);
    // The flag is false because the app is still connected but its profile no longer matches the
    // settings. Right after connecting, the same status carries true.
    EXPECT_EQ(h.app().bg.targets[0].status, PS::connected(false));
}

TEST(ApplyPort, ATakenPortLeavesTheGatewayStoppedWithItsMessage) {
    AppHarness h;
    h.click("start");
    ASSERT_TRUE(h.app().running());
    QTcpServer taken;
    // Port 0 lets the system choose a free port. The server goes on listening until the end of the
    // test, so that port is certain to be in use when Apply tries it.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const auto port = static_cast<std::uint16_t>(taken.serverPort());
    h.type("port-input", QString::number(port));
    h.click("port-apply");
    EXPECT_FALSE(h.app().running());
    const QString message = QString("Port %1 is already in use by another program. Pick another port.").arg(port);
    ASSERT_TRUE(h.app().gateway.server_error);
    EXPECT_EQ(QString::fromStdString(*h.app().gateway.server_error), message);
    // The port is saved and announced even though nothing could listen on it. The failure appears
    // in the status line and not as a toast, and the user can press start again or choose another
    // port.
    EXPECT_EQ(h.toasts(), QStringList{port_toast(port)});
    EXPECT_EQ(h.saved_config().port, port);
    EXPECT_TRUE(h.text("gw-status").contains(message));
    EXPECT_TRUE(h.has("start"));
}

TEST(ApplyPort, AFailedSaveKeepsThePortAndTheGatewayStopped) {
    AppHarness h;
    h.click("start");
    ASSERT_TRUE(h.app().running());
    const std::uint16_t old_port = h.port();
    // Broken only once the gateway is running, so that the failure happens in Apply's own save.
    h.break_config_file();
    h.type("port-input", QString::number(korv_test::free_port()));
    h.click("port-apply");
    ASSERT_EQ(h.toasts().size(), 1);
    // Only the start is compared because the rest of the message depends on the cause of the
    // failure.
    EXPECT_TRUE(h.toasts().front().startsWith("Couldn't save settings: "));
    EXPECT_EQ(h.app().config()->port, old_port);
    // After the failed save the gateway isn't started again on the old port. The setting keeps its
    // old value, so the start button would bring it back there.
    EXPECT_FALSE(h.app().running());
    EXPECT_TRUE(korv_test::connection_refused(old_port));
    EXPECT_TRUE(h.has("start"));
}

TEST(ApplyPort, AStoppedGatewayKeepsAnEarlierStartError) {
    AppHarness h;
    // Set by hand to stand for a start that failed earlier. Applying a port to a stopped gateway
    // makes no attempt to start it, so there is no new outcome to replace this message.
    h.app().gateway.server_error = "The gateway stopped while starting.";
    const std::uint16_t new_port = korv_test::free_port();
    h.type("port-input", QString::number(new_port));
    h.click("port-apply");
    EXPECT_FALSE(h.app().running());
    EXPECT_EQ(h.app().gateway.server_error, std::optional<std::string>("The gateway stopped while starting."));
    EXPECT_EQ(h.saved_config().port, new_port);
}

// ---- Token

struct Connected {
    // Copies of the targets, so a test can still find the profiles after later scans have filled
    // the application's own list again.
    std::vector<korv::desktop::Target> targets;
};

// Connects every installation the first scan finds and rescans.
Connected connect_all(AppHarness& h) {
    h.jobs().finish_all("scan");
    Connected out;
    for (const app::TargetRow& row : h.app().bg.targets) {
        if (auto done = korv::desktop::connect(row.target, *h.app().config(), h.app().env().places); !done) {
            // ASSERT macros can't be used in a function that returns a value, so the failure is
            // recorded and the loop goes on.
            ADD_FAILURE() << done.error();
        }
        out.targets.push_back(row.target);
    }
    // The profiles were written without the application knowing, so its rows show the new status
    // only after a second scan.
    h.app().refresh_targets();
    h.jobs().finish_all("scan");
    return out;
}

TEST(NewToken, ConfirmRewritesEveryConnectedProfile) {
    // Two installations are needed to show that the new token reaches every connected profile and
    // not just the first.
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude().with_copy("w1", "Work")});
    const Connected connected = connect_all(h);
    ASSERT_EQ(connected.targets.size(), 2u);
    for (const app::TargetRow& row : h.app().bg.targets) ASSERT_EQ(row.status, PS::connected(true)) << row.target.name;
    const std::string old_token = h.app().config()->token;
    h.app().go(app::Page::gateway());
    h.settle();

    h.click("token-new");
    const DialogView d = h.dialog();
    ASSERT_TRUE(d.open);
    EXPECT_EQ(d.title, "Make a new gateway token?");
    EXPECT_EQ(d.body,
              "Apps using the old token stop working until you update them. Korvane updates connected Claude apps for "
              "you; Claude Code in a terminal needs the new token pasted.");
    EXPECT_EQ(d.confirm_label, "New Token");
    EXPECT_EQ(d.cancel_label, "Cancel");
    h.confirm();

    EXPECT_FALSE(h.dialog().open);
    const std::string token = h.app().config()->token;
    EXPECT_NE(token, old_token);
    // The prefix "kv-" and 48 characters after it make 51.
    EXPECT_EQ(token.size(), 51u);
    EXPECT_TRUE(token.starts_with("kv-"));
    EXPECT_EQ(h.saved_config().token, token);
    for (const korv::desktop::Target& target : connected.targets) {
        const std::string profile = file_text(korv::desktop::profile_path(target.profile_dir));
        EXPECT_NE(profile.find(token), std::string::npos) << target.name;
        // The old token must be gone as well, since finding the new one doesn't rule out a
        // leftover copy elsewhere in the profile.
        EXPECT_EQ(profile.find(old_token), std::string::npos) << target.name;
    }
    h.jobs().finish_all("scan");
    for (const app::TargetRow& row : h.app().bg.targets) EXPECT_EQ(row.status, PS::connected(true)) << row.target.name;

    // Copy right after copies the new token.
    h.click("token-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(token));
}

// The gateway isn't stopped and started by the test between the change and the requests, so the
// new token has to take effect while it runs. The old one is refused with 401 from then on.
TEST(NewToken, TheRunningGatewayTakesOnlyTheNewToken) {
    AppHarness h;
    h.click("start");
    ASSERT_TRUE(h.app().running());
    const std::string old_token = h.app().config()->token;
    h.click("token-new");
    h.confirm();
    const std::string token = h.app().config()->token;
    ASSERT_NE(token, old_token);
    EXPECT_TRUE(h.app().running());
    EXPECT_EQ(korv_test::h1_request(h.port(), "GET", "/v1/models", {{"x-api-key", token}}).status, 200);
    EXPECT_EQ(korv_test::h1_request(h.port(), "GET", "/v1/models", {{"x-api-key", old_token}}).status, 401);
}

TEST(NewToken, CancelChangesNothing) {
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude()});
    const Connected connected = connect_all(h);
    ASSERT_EQ(connected.targets.size(), 1u);
    const std::string profile_path = korv::desktop::profile_path(connected.targets[0].profile_dir);
    const std::string profile = file_text(profile_path);
    const std::string saved = file_text(h.config_path());
    const std::string token = h.app().config()->token;
    h.app().go(app::Page::gateway());
    h.settle();
    // Read after the scans made while connecting, so any increase would have to come from the
    // cancelled dialog.
    const std::size_t scans = h.app().scans();
    h.click("token-new");
    h.cancel();
    EXPECT_FALSE(h.dialog().open);
    EXPECT_EQ(h.app().config()->token, token);
    EXPECT_EQ(file_text(h.config_path()), saved);
    EXPECT_EQ(file_text(profile_path), profile);
    EXPECT_EQ(h.app().scans(), scans);
    EXPECT_TRUE(h.toasts().isEmpty());
}

// If the profiles were rewritten before a save that then fails, the apps would hold a token the
// gateway doesn't know. Settings and profile must both keep the old one, so that connected apps go
// on working.
TEST(NewToken, AFailedSaveKeepsTheOldTokenAndTheProfiles) {
    AppHarness h({.config = one_route(), .home = HomeFixture::main_claude()});
    const Connected connected = connect_all(h);
    ASSERT_EQ(connected.targets.size(), 1u);
    const std::string profile_path = korv::desktop::profile_path(connected.targets[0].profile_dir);
    const std::string profile = file_text(profile_path);
    const std::string token = h.app().config()->token;
    h.app().go(app::Page::gateway());
    h.settle();
    // Broken after connecting and just before the dialog, so that the save made on confirming is
    // the one that fails.
    h.break_config_file();
    h.click("token-new");
    h.confirm();
    EXPECT_FALSE(h.dialog().open);
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts().front().startsWith("Couldn't save settings: "));
    EXPECT_EQ(h.app().config()->token, token);
    EXPECT_EQ(file_text(profile_path), profile);
}

}  // namespace
}  // namespace korvane::test
