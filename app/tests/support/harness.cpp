/*
 * Runs a real KorvApp inside the test process and drives its window through Qt input events. The
 * constructor redirects the environment to a temporary folder, stores keys and configuration, and
 * only then builds the app; the destructor takes this down in an order that keeps what others use
 * alive longest. Lookups by name start in visible_named, and find_one narrows the result to one
 * widget or records a test failure and returns null. Methods that send input finish with settle(),
 * which drains events and then checks names. window_ is a QPointer, so it turns null when the
 * window is deleted by anyone.
 */
#include "harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korv/config/keys.hpp"
#include "shell/window.h"
#include "ui/widgets/elided_label.h"
#include "window/jobs.h"

namespace korvane::test {

namespace {

// Listening on port 0 lets the system pick a free port. The probe is closed before the number is
// returned so that the port can be bound again. Returns 0 when listening fails.
std::uint16_t free_loopback_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const auto port = static_cast<std::uint16_t>(probe.serverPort());
    probe.close();
    return port;
}

// An empty optional means the variable was not set, which differs from set to an empty value;
// restore_env needs the difference to choose between unsetting and writing back.
std::optional<QByteArray> swap_env(const char* name, const QByteArray& value) {
    std::optional<QByteArray> old;
    if (qEnvironmentVariableIsSet(name)) old = qgetenv(name);
    qputenv(name, value);
    return old;
}

void restore_env(const char* name, const std::optional<QByteArray>& old) {
    if (old) {
        qputenv(name, *old);
    } else {
        qunsetenv(name);
    }
}

// isVisibleTo(root) answers whether w would show if root did, and so ignores root's own state; the
// second test makes everything in a closed window count as not visible.
bool shown_in(const QWidget* w, const QWidget* root) {
    return w->isVisibleTo(const_cast<QWidget*>(root)) && root->isVisible();
}

// Widgets without a class known here can still be read by offering a "text" property. Returns an
// empty string when nothing yields text, which callers cannot tell from a widget whose text is
// empty.
QString own_text(const QWidget* w) {
    if (auto* input = qobject_cast<const QLineEdit*>(w)) return input->text();
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* elided = qobject_cast<const ui::ElidedLabel*>(w)) return elided->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
        if (!button->text().isEmpty()) return button->text();
    }
    const QVariant text = w->property("text");
    if (text.isValid() && text.canConvert<QString>()) return text.toString();
    return {};
}

}  // namespace

AppHarness::AppHarness(HarnessOptions options) {
    // Thrown before any environment variable changes: a constructor that throws never runs the
    // destructor, so nothing would put the old values back.
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    QDir root(dir_.path());
    for (const char* sub : {"data", "home", "codex", "system"}) root.mkpath(sub);
    old_data_dir_ = swap_env("KORVANE_DATA_DIR", QFile::encodeName(root.filePath("data")));
    // Codex's home exists only when the home fixture says Codex is installed.
    QDir(root.filePath("codex")).removeRecursively();
    // The variable names the folder even when the folder is absent, so the app cannot fall back to
    // the Codex home of the person running the tests.
    old_codex_home_ = swap_env("CODEX_HOME", QFile::encodeName(root.filePath("codex")));
    options.home.create(home(), root.filePath("system").toStdString(), codex_home());

    if (options.fake_provider) provider_ = std::make_unique<korv_test::FakeProvider>();

    korv::Config config = options.config.config();
    // Port 0 in the configuration asks for a free one. The choice goes into the configuration
    // before it is saved, and into port_ so that post_message reaches the same gateway.
    if (config.port == 0) config.port = free_loopback_port();
    port_ = config.port;
    for (korv::Provider& p : config.providers) {
        if (p.base_url.starts_with(kFakeUrl)) {
            if (!provider_) ADD_FAILURE() << "provider " << p.id << " needs .fake_provider = true";
            // Only the prefix is swapped and the rest of the address is kept: kFakeUrl followed by
            // "/v1" becomes the fake provider's own base URL followed by "/v1".
            if (provider_) p.base_url = provider_->base_url() + p.base_url.substr(std::string(kFakeUrl).size());
        }
    }
    // secrets_ is a member, so its scope is already open when this body runs and the keys are set
    // within it.
    for (const auto& [id, keys] : options.config.stored_keys()) {
        if (auto stored = korv::keys::set(id, keys); !stored) ADD_FAILURE() << stored.error();
    }
    if (options.write_config) {
        if (auto saved = config.save(); !saved) ADD_FAILURE() << saved.error();
    }

    app::Jobs* jobs = &manual_;
    // pool_ stays null in manual mode, and jobs() relies on that to tell the modes apart. Both
    // runners are members because the app goes on using the chosen one after this constructor
    // returns.
    if (options.jobs == JobMode::pool) {
        pool_ = std::make_unique<app::PoolJobs>();
        jobs = pool_.get();
    }
    app::AppEnv env{
        .platform = platform_,
        .jobs = *jobs,
        .places = HomeFixture::places(home(), root.filePath("system").toStdString()),
        .poll_timer = false,
    };
    main_app_ = options.main_app;
    if (main_app_) {
        // The factory stays registered after the constructor returns, so it takes env by value. It
        // also holds this, which is why destroy_app() clears it before the harness is gone.
        app::MainApp::set_factory([this, env] {
            ++factory_calls_;
            return std::make_unique<app::KorvApp>(env);
        });
        // The first window's build makes the KorvApp.
        open_window();
        // The app can be fetched only after the window build has made it. Without show_window the
        // window therefore still opens, and is closed again afterwards.
        app_ = app::MainApp::get();
        if (!options.show_window) close_window();
    } else {
        owned_ = std::make_unique<app::KorvApp>(env);
        app_ = owned_.get();
        if (options.show_window) open_window();
    }
    // In main_app mode app_ was still null while open_window() settled, which ends that loop after
    // one round; this call waits for pending renders with app_ set.
    settle();
}

// The window goes first, then the app, then the pool. Work finishing in the pool may post events,
// so they are delivered after the pool is gone and not during the next test. The fake provider
// outlives the pool because running work may still talk to it, and the environment is restored
// last.
AppHarness::~AppHarness() {
    if (window_) {
        delete window_.data();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    destroy_app();
    pool_.reset();  // waits for work still running
    manual_.drop_all();
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    provider_.reset();
    restore_env("CODEX_HOME", old_codex_home_);
    restore_env("KORVANE_DATA_DIR", old_data_dir_);
}

// ---- Parts

korv_test::FakeProvider& AppHarness::provider() {
    // Records the failure but still makes a provider, since the method must return a valid
    // reference. No configured base URL points to one made this late.
    if (!provider_) {
        ADD_FAILURE() << "the harness has no fake provider (.fake_provider = true)";
        provider_ = std::make_unique<korv_test::FakeProvider>();
    }
    return *provider_;
}

std::string AppHarness::data_dir() const { return QDir(dir_.path()).filePath("data").toStdString(); }
std::string AppHarness::home() const { return QDir(dir_.path()).filePath("home").toStdString(); }
std::string AppHarness::codex_home() const { return QDir(dir_.path()).filePath("codex").toStdString(); }
std::string AppHarness::config_path() const { return data_dir() + "/config.json"; }

// A file that cannot be opened reads as empty text and goes to the parser like any other content.
// When parsing fails, the test fails and the caller gets a default Config.
korv::Config AppHarness::saved_config() const {
    std::ifstream in(config_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = korv::config_from_json(text);
    if (!parsed) {
        ADD_FAILURE() << "config.json: " << parsed.error();
        return {};
    }
    return *parsed;
}

// The file has to go first, as a folder cannot be created over it. The inner folder keeps the new
// one from being removed as an empty folder would be. Call it once per harness: a second call
// throws, because remove() refuses a folder with content.
void AppHarness::break_config_file() {
    std::filesystem::remove(config_path());
    std::filesystem::create_directories(config_path() + "/inside");
}

ManualJobs& AppHarness::jobs() {
    if (pool_) ADD_FAILURE() << "jobs() is for JobMode::manual; use wait_until with a real pool";
    return manual_;
}

// Closing may only hide the window. window_ turns null if the window is really deleted, for
// instance by the deferred deletes that settle() runs.
void AppHarness::close_window() {
    if (!window_) return;
    window_->close();
    settle();
}

void AppHarness::open_window() {
    if (main_app_) {
        ensure_main_window();
        track_main_window();
        return;
    }
    QWidget* window = make_main_window(*app_);
    window_ = window;
    window->show();
    window->activateWindow();
    // activateWindow() is a request to the window system, while this makes the window active
    // within Qt at once, so focus works without a window manager.
    QApplication::setActiveWindow(window);
    settle();
}

void AppHarness::track_main_window() {
    window_ = tracked_window();
    if (window_) QApplication::setActiveWindow(window_);
    settle();
}

// Safe to reach with the window already deleted, since window_ is null by then. Afterwards app_ is
// null: settle() copes with that, but app(), tick() and post_message() must not be used.
void AppHarness::destroy_app() {
    if (window_) delete window_.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (main_app_) {
        app::MainApp::destroy();
        app::MainApp::set_factory({});
        remember_window(nullptr);
    }
    owned_.reset();
    app_ = nullptr;
}

// ---- Time

void AppHarness::settle() {
    // Deferred deletes are sent explicitly because processEvents() called outside a running event
    // loop can leave them queued. A render may ask for another, hence the rounds; after 50 the
    // loop gives up without a failure, so an endless render cannot hang the test.
    for (int round = 0; round < 50; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!app_ || !app_->render_pending()) break;
    }
    check_unique_names();
}

void AppHarness::tick(int n) {
    for (int i = 0; i < n; ++i) {
        app_->poll_tick();
        settle();
    }
}

// The predicate is tested before the deadline, so even a timeout of 0 checks it once. A timeout
// only returns false, so the caller has to assert the result. The short sleep leaves time to pool
// threads.
bool AppHarness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    while (true) {
        settle();
        if (pred()) return true;
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// ---- Finding widgets

QList<QWidget*> AppHarness::visible_named(const QString& id) const {
    QList<QWidget*> out;
    if (!window_) return out;
    for (QWidget* w : window_->findChildren<QWidget*>(id)) {
        if (shown_in(w, window_)) out.push_back(w);
    }
    return out;
}

QStringList AppHarness::ids(const QString& prefix) const {
    QStringList out;
    if (!window_) return out;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // Every name starts with an empty prefix, so the isEmpty() test is what keeps unnamed
        // widgets out when all names are asked for.
        if (name.startsWith(prefix) && !name.isEmpty() && shown_in(w, window_)) out.push_back(name);
    }
    return out;
}

// Without a role, widgets that carry one are a fallback: one plain widget and two with a role
// under the same name give the plain one, while two plain ones are an error. With a role, only
// widgets whose role is equal to it count. Disabled widgets are rejected after the count, so an
// enabled twin does not win over a disabled one.
QWidget* AppHarness::find_one(const QString& id, bool enabled_only, const QString* role) const {
    QList<QWidget*> all = visible_named(id);
    QList<QWidget*> plain;
    QList<QWidget*> roled;
    for (QWidget* w : all) {
        const QVariant r = w->property("role");
        if (role) {
            if (r.isValid() && r.toString() == *role) roled.push_back(w);
        } else if (r.isValid()) {
            roled.push_back(w);
        } else {
            plain.push_back(w);
        }
    }
    const QList<QWidget*>& pool = role ? roled : (plain.isEmpty() ? roled : plain);
    QString problem;
    if (pool.isEmpty()) {
        problem = "no visible widget";
    } else if (pool.size() > 1) {
        problem = QString("%1 visible widgets").arg(pool.size());
    } else if (enabled_only && !pool.front()->isEnabled()) {
        problem = "the widget is disabled";
    }
    if (problem.isEmpty()) return pool.front();
    // The part before the first dash picks the names to list: a miss on "dialog-confirm" shows the
    // visible names that start with "dialog".
    QString prefix = id.section('-', 0, 0);
    ADD_FAILURE() << "\"" << id.toStdString() << "\": " << problem.toStdString() << "; visible \"" << prefix.toStdString()
                  << "\" names: " << ids(prefix).join(", ").toStdString();
    return nullptr;
}

QWidget* AppHarness::widget(const QString& id) const { return find_one(id, false, nullptr); }

bool AppHarness::has(const QString& id) const { return !visible_named(id).isEmpty(); }

bool AppHarness::enabled(const QString& id) const {
    QWidget* w = widget(id);
    return w && w->isEnabled();
}

// Visibility is judged relative to root, so a window that is hidden but not deleted still gives
// its texts, unlike the lookups by name. The text of root itself is not included, and empty texts
// are left out.
QStringList AppHarness::texts(const QString& id) const {
    QStringList out;
    QWidget* root = id.isEmpty() ? window_.data() : widget(id);
    if (!root) return out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (qobject_cast<QLabel*>(w) || qobject_cast<ui::ElidedLabel*>(w) || w->property("text").isValid()) {
            const QString t = own_text(w);
            if (!t.isEmpty()) out.push_back(t);
        }
    }
    return out;
}

QString AppHarness::text(const QString& id) const {
    QWidget* w = widget(id);
    if (!w) return {};
    const QString own = own_text(w);
    // An empty input or label is an answer in itself. Other widgets fall back to their
    // descendants, so a row holding the labels "A" and "B" reads "A | B".
    if (!own.isEmpty() || qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w)) return own;
    return texts(id).join(" | ");
}

bool AppHarness::shows(const QString& text) const { return texts().contains(text); }

QStringList AppHarness::toasts() const {
    QStringList out;
    // Several toasts may be visible under the same name, so find_one would report them as
    // ambiguous.
    for (QWidget* w : visible_named("toast")) out.push_back(own_text(w));
    return out;
}

DialogView AppHarness::dialog() const {
    DialogView view;
    // The title decides whether a dialog counts as open; without it the other fields stay empty.
    // Body and buttons are optional, and each is looked for before it is read so that its absence
    // does not fail the test.
    if (!has("dialog-title")) return view;
    view.open = true;
    view.title = own_text(visible_named("dialog-title").front());
    if (has("dialog-body")) view.body = own_text(visible_named("dialog-body").front());
    if (has("dialog-confirm")) view.confirm_label = text("dialog-confirm");
    if (has("dialog-cancel")) view.cancel_label = text("dialog-cancel");
    return view;
}

void AppHarness::confirm() { click("dialog-confirm"); }
void AppHarness::cancel() { click("dialog-cancel"); }

// ---- Acting

void AppHarness::click(const QString& id) {
    // The click may delete the widget while settle() runs, so w must not be used after that.
    QWidget* w = find_one(id, true, nullptr);
    if (!w) return;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    settle();
}

void AppHarness::click_role(const QString& role, const QString& id) {
    QWidget* w = find_one(id, true, &role);
    if (!w) return;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    settle();
}

void AppHarness::click_disabled(const QString& id) {
    QWidget* w = widget(id);
    if (!w) return;
    // An enabled widget is not clicked at all, so a wrong expectation does not also start its
    // action.
    if (w->isEnabled()) {
        ADD_FAILURE() << "\"" << id.toStdString() << "\" is enabled";
        return;
    }
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    settle();
}

void AppHarness::type(const QString& id, const QString& text) {
    auto* input = qobject_cast<QLineEdit*>(find_one(id, true, nullptr));
    if (!input) {
        ADD_FAILURE() << "\"" << id.toStdString() << "\" is not a text input";
        return;
    }
    input->setFocus();
    input->selectAll();
    // Typing replaces the selected text, but an empty string sends no keys and would leave the old
    // text in place; Backspace deletes the selection instead.
    if (text.isEmpty()) {
        QTest::keyClick(input, Qt::Key_Backspace);
    } else {
        QTest::keyClicks(input, text);
    }
    settle();
}

// Disabled widgets are accepted here, unlike in click() and type().
void AppHarness::key(const QString& id, int key, Qt::KeyboardModifiers modifiers) {
    QWidget* w = find_one(id, false, nullptr);
    if (!w) return;
    w->setFocus();
    QTest::keyClick(w, static_cast<Qt::Key>(key), modifiers);
    settle();
}

// The model name is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes.
korv_test::HttpReply AppHarness::post_message(const std::string& model) {
    const std::string token = app_->config()->token;
    return korv_test::h1_request(
        port_, "POST", "/v1/messages",
        {{"x-api-key", token}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
        R"({"model":")" + model + R"(","max_tokens":32,"messages":[{"role":"user","content":"Hi"}]})");
}

// ---- Checks

void AppHarness::check_unique_names() const {
    if (!window_) return;
    QSet<QString> seen;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // Names the kit gives every widget of a kind, not ids of the screens.
        static const QSet<QString> kinds{"toast", "edge-grip", "setting-row"};
        if (name.isEmpty() || kinds.contains(name) || name.startsWith("qt_") || !shown_in(w, window_)) continue;
        // Widgets with a role may share a name, as click_role() tells them apart by role. Hidden
        // widgets were skipped above, so two pages may use the same name as long as they do not
        // show together.
        if (w->property("role").isValid()) continue;
        if (seen.contains(name)) {
            ADD_FAILURE() << "two visible widgets are named \"" << name.toStdString() << "\"";
        }
        seen.insert(name);
    }
}

}  // namespace korvane::test
