#pragma once
// The window under test: a real KorvApp on a temporary data folder, home and
// Codex home, with an in-memory secret store, fake desktop services, jobs
// the test finishes itself (or a real pool), and a shown, active window.
//
//   AppHarness h({.config = ConfigBuilder().provider(provider("ab3x9q", "Brennock")),
//                 .home = HomeFixture::main_claude()});
//   h.click("nav-claude");
//   h.jobs().finish_all("scan");
//   EXPECT_EQ(h.text("nav-claude"), "Apps1 on");
//
// Widgets are found by objectName among the visible widgets of the window.
// A click needs exactly one visible, enabled widget of that name; on a miss
// the failure lists the visible names with the same prefix.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fixtures.h"
#include "korv_test/fake_provider.hpp"
#include "korv_test/gateway_clients.hpp"
#include "korv_test/memory_secret_store.hpp"
#include "manual_jobs.h"
#include "window/korv_app.h"

namespace korvane::app {
class PoolJobs;
}

namespace korvane::test {

enum class JobMode {
    manual,  // jobs wait for jobs().finish(...)
    pool,    // jobs run on a real pool; wait_until() for their results
};

struct HarnessOptions {
    ConfigBuilder config{};
    JobMode jobs = JobMode::manual;
    bool fake_provider = false;  // a korv_test::FakeProvider behind kFakeUrl
    HomeFixture home{};
    bool write_config = true;  // false: no config.json, the defaults apply
    bool show_window = true;
    // The KorvApp is the process-wide one (MainApp), made by the first
    // window's build as in the application; windows open as the shell opens them.
    bool main_app = false;
};

// What the open dialog shows.
struct DialogView {
    bool open = false;
    QString title;
    QString body;
    QString confirm_label;
    QString cancel_label;
};

class AppHarness {
public:
    explicit AppHarness(HarnessOptions options = {});
    ~AppHarness();
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    // ---- Acting

    // Clicks the one visible, enabled widget named `id` (rows that carry a
    // "role" property are taken only when nothing else has the name), then settles.
    void click(const QString& id);
    // Clicks a row of that role and name (for ids embedding data, "pick-{model}").
    void click_role(const QString& role, const QString& id);
    // Clicks a visible but disabled widget, which must do nothing, then settles.
    void click_disabled(const QString& id);
    // Replaces the text of the input named `id` as typed keys, then settles.
    void type(const QString& id, const QString& text);
    // Focuses the widget and sends a key, then settles.
    void key(const QString& id, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // A whole Messages request for `model` through the running gateway with
    // its token (one user message "Hi", 32 tokens at most), over HTTP/1.1.
    korv_test::HttpReply post_message(const std::string& model);

    // ---- Looking

    // The one visible widget of that name (fails the test and returns
    // nullptr otherwise).
    QWidget* widget(const QString& id) const;
    template <class W>
    W* find(const QString& id) const {
        return qobject_cast<W*>(widget(id));
    }
    // Whether a visible widget of that name exists.
    bool has(const QString& id) const;
    // Its text: an input's or a label's text, a button's label, else the
    // texts of its visible labels joined with " | ".
    QString text(const QString& id) const;
    // Whether any visible label in the window shows exactly this text.
    bool shows(const QString& text) const;
    // Every visible label text under a widget (the window when empty id).
    QStringList texts(const QString& id = {}) const;
    // Names of the visible widgets that start with `prefix`, in tree order.
    QStringList ids(const QString& prefix) const;
    bool enabled(const QString& id) const;
    // Visible toast texts, oldest first.
    QStringList toasts() const;
    DialogView dialog() const;
    void confirm();
    void cancel();

    // ---- Time

    ManualJobs& jobs();
    // Calls poll_tick `n` times, settling after each.
    void tick(int n = 1);
    // Settles until `pred` holds or 10 s passed; false on timeout.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Processes events and deferred deletes until no render is pending; then
    // checks that no two visible widgets share a name.
    void settle();

    // ---- Parts

    app::KorvApp& app() { return *app_; }
    // How many KorvApps the MainApp factory made (main_app mode).
    int factory_calls() const { return factory_calls_; }
    QWidget* window() const { return window_.data(); }
    FakePlatform& platform() { return platform_; }
    korv_test::MemorySecretStore& secrets() { return secrets_.store(); }
    korv_test::FakeProvider& provider();
    std::string data_dir() const;
    std::string home() const;
    std::string codex_home() const;
    std::string config_path() const;
    std::uint16_t port() const { return port_; }
    // The configuration on disk (what a restart would load).
    korv::Config saved_config() const;
    // Replaces config.json with a non-empty folder, so the next save fails.
    void break_config_file();
    // Closes the window (the KorvApp stays); opens a new one (in main_app
    // mode through ensure_main_window, as a relaunch does).
    void close_window();
    void open_window();
    // Follows the remembered window after the shell opened a new one.
    void track_main_window();
    // Destroys the window and the KorvApp (jobs still waiting stay waiting).
    void destroy_app();

private:
    QWidget* find_one(const QString& id, bool enabled_only, const QString* role) const;
    QList<QWidget*> visible_named(const QString& id) const;
    void check_unique_names() const;

    QTemporaryDir dir_;
    std::optional<QByteArray> old_data_dir_;
    std::optional<QByteArray> old_codex_home_;
    korv_test::MemorySecretStoreScope secrets_;
    std::unique_ptr<korv_test::FakeProvider> provider_;
    FakePlatform platform_;
    ManualJobs manual_;
    std::unique_ptr<app::PoolJobs> pool_;
    std::unique_ptr<app::KorvApp> owned_;
    app::KorvApp* app_ = nullptr;
    bool main_app_ = false;
    int factory_calls_ = 0;
    QPointer<QWidget> window_;
    std::uint16_t port_ = 0;
};

}  // namespace korvane::test
