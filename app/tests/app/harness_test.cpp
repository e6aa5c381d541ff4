// The harness itself: the screen tests of every later area lean on it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace korvane::test {
namespace {

TEST(Harness, TemporaryFoldersAndEnvironment) {
    std::string data;
    {
        AppHarness h({.home = HomeFixture::main_claude().with_codex()});
        // The path is copied because it is checked after the harness has gone.
        data = h.data_dir();
        // Code that looks up its folders through these variables lands in the temporary ones for
        // as long as the harness lives.
        EXPECT_EQ(qgetenv("KORVANE_DATA_DIR").toStdString(), data);
        EXPECT_EQ(qgetenv("CODEX_HOME").toStdString(), h.codex_home());
        EXPECT_TRUE(std::filesystem::exists(h.config_path()));
        EXPECT_TRUE(std::filesystem::is_directory(h.codex_home()));
        EXPECT_TRUE(std::filesystem::is_directory(h.home() + "/Library/Application Support/Claude-3p"));
        EXPECT_EQ(h.saved_config().port, h.port());
        // The file holds a concrete port and not 0, so a test can build addresses from port()
        // before the gateway runs.
        EXPECT_NE(h.port(), 0);
        EXPECT_FALSE(h.saved_config().autostart) << "autostart is off unless asked";
        ASSERT_NE(h.window(), nullptr);
        EXPECT_TRUE(h.window()->isVisible());
    }
    // Destroying the harness removes its data folder, so nothing is left for the next test to
    // find.
    EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Harness, FakeProviderAddressAndStoredKeys) {
    AppHarness h({.config = ConfigBuilder().provider(provider("ab3x9q", "Brennock", std::string(kFakeUrl) + "/v1"))
                      .keys("ab3x9q", {"k1", " k2 "}),
                  .fake_provider = true});
    ASSERT_EQ(h.app().config()->providers.size(), 1u);
    // kFakeUrl is a placeholder in the configuration. The harness replaces it with the address of
    // the running fake provider and keeps the path after it, here "/v1".
    EXPECT_EQ(h.app().config()->providers[0].base_url, h.provider().base_url() + "/v1");
    // The second key was given as " k2 " and comes back trimmed.
    EXPECT_EQ(h.app().gateway.shared->keys_for("ab3x9q"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(h.secrets().raw("ab3x9q").has_value());
}

TEST(Harness, ToastsOldestFirst) {
    AppHarness h;
    h.app().toast(QString("One."));
    h.app().toast(std::string("Two."));
    h.settle();
    EXPECT_EQ(h.toasts(), (QStringList{"One.", "Two."}));
}

TEST(Harness, DialogConfirmAndCancel) {
    AppHarness h;
    int confirmed = 0;
    EXPECT_FALSE(h.dialog().open);
    h.app().confirm({"Remove Brennock?", "Its 2 models go too.", "Remove", "Cancel", [&] { ++confirmed; }});
    h.settle();
    DialogView d = h.dialog();
    EXPECT_TRUE(d.open);
    EXPECT_EQ(d.title, "Remove Brennock?");
    EXPECT_EQ(d.body, "Its 2 models go too.");
    EXPECT_EQ(d.confirm_label, "Remove");
    EXPECT_EQ(d.cancel_label, "Cancel");
    // Cancel closes the dialog without running the callback. The counter has to be seen at 0 here,
    // since the second dialog raises the same one.
    h.cancel();
    EXPECT_FALSE(h.dialog().open);
    EXPECT_EQ(confirmed, 0);

    h.app().confirm({"Again?", "", "Yes", "No", [&] { ++confirmed; }});
    h.settle();
    h.confirm();
    EXPECT_FALSE(h.dialog().open);
    EXPECT_EQ(confirmed, 1);
}

TEST(Harness, DialogSurvivesARender) {
    AppHarness h;
    h.app().confirm({"Keep me?", "", "Yes", "No", [] {}});
    h.settle();
    // notify() makes the page tree be built anew, and the ticks let the poll run as well. Neither
    // may close an open dialog.
    h.app().notify();
    h.tick(4);
    EXPECT_TRUE(h.dialog().open) << "the layers sit outside the rebuilt tree";
}

TEST(Harness, ClickReportsMissingHiddenAndDisabledWidgets) {
    AppHarness h;
    // The macro passes when the statement reports exactly one non-fatal failure containing the
    // text. For an unknown name the harness lists the visible widgets that share the part before
    // the dash, which helps to spot a typo.
    EXPECT_NONFATAL_FAILURE(h.click("nav-nowhere"), "visible \"nav\" names: nav-gateway");
    h.click("nav-activity");
    EXPECT_NONFATAL_FAILURE(h.click("clear-log"), "disabled");
    // click() refuses a disabled widget, so a test that means to press one has to say so, and
    // click_disabled() in turn refuses an enabled one. The log is empty at this point.
    h.click_disabled("clear-log");
    EXPECT_NONFATAL_FAILURE(h.click_disabled("nav-gateway"), "is enabled");
    EXPECT_TRUE(h.ids("nav-").contains("nav-models"));
    EXPECT_FALSE(h.has("side-stop"));
}

TEST(Harness, PoolJobsAndWaitUntil) {
    AppHarness h({.jobs = JobMode::pool, .home = HomeFixture::main_claude()});
    // In pool mode the scan runs on a real thread and ends in its own time. The Codex status
    // arrives with the scan's result, so waiting for it also covers the target rows checked next.
    ASSERT_TRUE(h.wait_until([&] { return h.app().bg.codex_status.has_value(); }));
    ASSERT_EQ(h.app().bg.targets.size(), 1u);
    EXPECT_EQ(h.app().bg.targets[0].target.name, "Claude");
    // A condition that stays false ends the wait after its limit with false, so a broken test
    // fails instead of hanging.
    EXPECT_FALSE(h.wait_until([] { return false; }, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace korvane::test
