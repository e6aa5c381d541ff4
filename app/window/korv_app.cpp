#include "window/korv_app.h"

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>

#include "platform/services.h"
#include "ui/widgets/text_input.h"
#include "window/frame.h"
#include "window/gateway_link.h"

namespace korvane::app {

KorvApp::KorvApp(AppEnv env) : env_(std::move(env)), holder_(std::make_unique<QWidget>()) {
    clock_.start();
    holder_->setObjectName("input-holder");
    holder_->hide();

    // 1. The configuration; a missing or broken file gives the defaults.
    korv::Config config = korv::Config::load();

    // 2. The persistent inputs, in this order.
    form.name_input = make_input("name-input", "Name, e.g. Brennock");
    form.base_url_input = make_input("base-url-input", "https://\u2026");
    add_key_input();
    form.headers_input = make_input("headers-input", "Optional: name=value; name2=value2");
    route.label_input = make_input("label-input", "Name in Claude's model picker");
    route.model_input = make_input("model-input", "Provider's model id");
    route.max_output_input = make_input("max-output-input", "No limit");
    gw_screen.port_input = make_input("port-input", QString());
    gw_screen.port_input->setText(QString::number(config.port));
    picker.picker_search = make_input("picker-search", "Search, e.g. :free or claude or deepseek");
    form.catalog_search = make_input("catalog-search", "Search 58 providers\u2026");

    // 3. These three filter what the screen shows while the user types.
    for (QLineEdit* input : {form.catalog_search, picker.picker_search, route.model_input}) {
        connect(input, &QLineEdit::textChanged, this, [this] { notify(); });
    }

    // 4. The start page.
    nav.page = config.providers.empty() ? Page::gateway() : Page::models();
    const bool autostart = config.autostart;

    // 5. The gateway's shared state, with every provider's stored keys.
    gateway.shared = korv::Shared::create(std::move(config));

    // 7. Account labels of the signed-in providers.
    form.account_labels = load_accounts(this->config()->providers);

    // 8. The gateway when autostart is on; 9. the first scan.
    if (autostart) start_server();
    refresh_targets();

    // 10. The poll.
    if (env_.poll_timer) {
        poll_ = new QTimer(this);
        poll_->setInterval(1000);
        connect(poll_, &QTimer::timeout, this, &KorvApp::poll_tick);
        poll_->start();
    }
}

KorvApp::~KorvApp() {
    if (frame_) frame_->detach();
    park_inputs();
    // Stops a running gateway and waits; after shutdown() it only lets go.
    gateway.server.reset();
    // Stopped gateways still finishing get their grace (the quit path has
    // waited for them already); none outlives the state it serves from.
    for (auto& old : gateway.finishing) old->wait_finished(std::chrono::seconds(30));
}

QLineEdit* KorvApp::make_input(const char* name, const QString& placeholder, bool masked) {
    auto* input = new ui::TextInput(placeholder, masked, holder_.get());
    input->setObjectName(name);
    input->setPlaceholderText(placeholder);
    input->hide();
    return input;
}

QLineEdit* KorvApp::add_key_input() {
    QString placeholder = "API key";
    if (!form.key_inputs.empty()) placeholder = form.key_inputs.front()->placeholderText();
    QLineEdit* input = make_input("key-input", placeholder, true);
    form.key_inputs.push_back(input);
    rename_key_inputs();
    return input;
}

void KorvApp::remove_key_input(std::size_t index) {
    if (index >= form.key_inputs.size()) return;
    QLineEdit* input = form.key_inputs[index];
    form.key_inputs.erase(form.key_inputs.begin() + static_cast<std::ptrdiff_t>(index));
    rename_key_inputs();
    // Parked first, so the window never holds a pointer to a deleted input.
    input->setParent(holder_.get());
    delete input;
}

void KorvApp::rename_key_inputs() {
    for (std::size_t i = 0; i < form.key_inputs.size(); ++i) {
        form.key_inputs[i]->setObjectName(QString("key-input-%1").arg(i));
    }
}

std::vector<QLineEdit*> KorvApp::inputs() const {
    std::vector<QLineEdit*> all{form.name_input, form.base_url_input};
    all.insert(all.end(), form.key_inputs.begin(), form.key_inputs.end());
    for (QLineEdit* input : {form.headers_input, route.label_input, route.model_input, route.max_output_input,
                             gw_screen.port_input, picker.picker_search, form.catalog_search}) {
        all.push_back(input);
    }
    return all;
}

void KorvApp::park_inputs() {
    for (QLineEdit* input : inputs()) {
        if (input->parent() != holder_.get()) {
            input->hide();
            input->setParent(holder_.get());
        }
    }
}

// ---- The edit pattern and the gateway

bool KorvApp::edit(const std::function<void(korv::Config&)>& change) {
    korv::Config copy = *config();
    change(copy);
    copy.normalize();
    if (auto saved = copy.save(); !saved) {
        toast(saved.error());
        return false;
    }
    if (bg.codex_status && bg.codex_status->connected) {
        (void)korv::codex::refresh(copy);
    }
    gateway.shared->set_config(std::move(copy));
    refresh_targets();
    notify();
    return true;
}

void KorvApp::start_server() {
    if (gateway.server) return;
    // The start blocks until the gateway listens, at most a moment.
    const bool cursor = QApplication::instance() != nullptr;
    if (cursor) QApplication::setOverrideCursor(Qt::WaitCursor);
    auto started = GatewayLink::start(gateway.shared);
    if (cursor) QApplication::restoreOverrideCursor();
    if (started) {
        gateway.server = std::move(started).value();
        gateway.server_error.reset();
    } else {
        gateway.server_error = started.error();
    }
    notify();
}

bool KorvApp::retire_server() {
    std::unique_ptr<GatewayLink> server = std::move(gateway.server);
    if (!server) return false;
    // Returns once the port is free; a stalled stream may hold the finish
    // for the core's whole grace, which the window must not wait for.
    server->request_stop();
    if (!server->finished()) gateway.finishing.push_back(std::move(server));
    return true;
}

void KorvApp::stop_server() {
    retire_server();
    notify();
}

bool KorvApp::shutdown(std::chrono::milliseconds bound) {
    if (poll_) poll_->stop();
    retire_server();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool all = true;
    for (auto& old : gateway.finishing) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        all = old->wait_finished(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}

// ---- Navigation and the log

void KorvApp::go(Page page) {
    if (page.kind == Page::Kind::Claude) refresh_targets();
    nav.page = std::move(page);
    notify();
}

void KorvApp::open_gallery() {
    form.catalog_search->clear();
    go(Page::gallery());
}

void KorvApp::clear_log() {
    gateway.shared->clear_log();
    gateway.activity.clear();
    notify();
}

void KorvApp::poll_tick() {
    ++ticks_;
    // A gateway whose thread ended on its own is not shown as running.
    if (gateway.server && gateway.server->died()) {
        gateway.server.reset();
        gateway.server_error = "The gateway stopped on its own. Press Start to run it again.";
        notify();
    }
    // Stopped gateways that have finished (a zero wait joins them without
    // blocking): nothing shows them, so no redraw.
    std::erase_if(gateway.finishing, [](const std::unique_ptr<GatewayLink>& old) {
        return old->wait_finished(std::chrono::milliseconds(0));
    });
    // The log's version says whether there is anything to copy at all.
    const std::uint64_t version = gateway.shared->log_version();
    if (version != log_seen_) {
        log_seen_ = version;
        std::vector<korv::LogEntry> recent = gateway.shared->recent();
        if (recent != gateway.activity) {
            gateway.activity = std::move(recent);
            notify();
        }
    }
    if (ticks_ % 4 == 0 && nav.page.kind == Page::Kind::Claude) refresh_targets();
}

// ---- Client applications

namespace {

struct Scan {
    std::vector<TargetRow> targets;
    korv::codex::Status codex;
};

}  // namespace

void KorvApp::refresh_targets() {
    const std::size_t number = ++scan_seq_;
    std::shared_ptr<const korv::Config> snapshot = config();
    korv::desktop::Places places = env_.places;
    platform::Services* services = &env_.platform;
    env_.jobs.run<Scan>(
        this, "scan",
        [snapshot, places, services] {
            Scan scan;
            for (korv::desktop::Target& target : korv::desktop::targets(places)) {
                TargetRow row;
                row.status = korv::desktop::status(target, *snapshot, places);
                row.running = services->is_running(target);
                row.target = std::move(target);
                scan.targets.push_back(std::move(row));
            }
            scan.codex = korv::codex::status(*snapshot);
            return scan;
        },
        [this, number](Scan scan) {
            // Scans overlap; an older one finishing late must not put back
            // what a newer one already replaced.
            if (number <= scan_applied_) return;
            scan_applied_ = number;
            bg.targets = std::move(scan.targets);
            bg.codex_status = std::move(scan.codex);
            notify();
        });
}

void KorvApp::update_connected() {
    const korv::Config copy = *config();
    std::vector<QString> running;
    for (const TargetRow& row : bg.targets) {
        if (row.status.kind != korv::desktop::ProfileStatus::Kind::Connected) continue;
        if (auto done = korv::desktop::connect(row.target, copy, env_.places); !done) {
            toast(QString("%1: %2").arg(QString::fromStdString(row.target.name), QString::fromStdString(done.error())));
            continue;
        }
        if (row.running) running.push_back(QString::fromStdString(row.target.name));
    }
    if (!running.empty()) {
        QString names = running.front();
        for (std::size_t i = 1; i < running.size(); ++i) names += " and " + running[i];
        toast(QString("Updated. Restart %1 to see the new model list.").arg(names));
    }
    refresh_targets();
}

std::map<std::string, std::vector<std::string>> KorvApp::load_accounts(const std::vector<korv::Provider>& providers) {
    std::map<std::string, std::vector<std::string>> labels;
    for (const korv::Provider& p : providers) {
        if (!p.oauth) continue;
        std::vector<std::string>& list = labels[p.id];
        for (const korv::oauth::Tokens& account : korv::oauth::load_all(p.id)) list.push_back(account.label());
    }
    return labels;
}

// ---- Feedback

void KorvApp::toast(const QString& text) {
    if (frame_) frame_->toast(text);
}

void KorvApp::confirm(DialogText dialog) {
    if (frame_) frame_->confirm(std::move(dialog));
}

// ---- Rendering

void KorvApp::notify() {
    if (flush_pending_) return;
    flush_pending_ = true;
    QMetaObject::invokeMethod(this, &KorvApp::flush, Qt::QueuedConnection);
}

void KorvApp::flush() {
    if (!flush_pending_) return;
    flush_pending_ = false;
    if (!frame_) return;
    ++renders_;
    frame_->render();
}

void KorvApp::attach(MainFrame* frame) {
    frame_ = frame;
    if (frame) notify();
}

}  // namespace korvane::app
