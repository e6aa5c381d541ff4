/*
 * Draws the app's screens into PNG files from made-up data, without using the user's settings,
 * keys or running apps. draw_app_screens points the data folders at a temporary directory,
 * installs an in-memory key store, saves a fixture configuration and then runs a real KorvApp on
 * it. Recorded traffic fills the activity list, and one window is led from page to page and
 * grabbed at each stop. The environment and the key store are process-wide, so they are set before
 * the app exists and put back after it is gone.
 */
#include "tools/app_screens.h"
#include "tools/models_screens.h"
#include "tools/picker_screens.h"
#include "tools/apps_screen.h"

#include <QApplication>
#include <QDir>
#include <QMetaObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "window/jobs.h"
#include "window/korv_app.h"
#include "korv/config/config.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/config/secret_store.hpp"
#include "platform/services.h"
#include "shell/window.h"
#include "tools/provider_screens.h"
#include "tools/gateway_screens.h"
#include "tools/shot.h"

namespace korvane::tools {

namespace {

// Keys of the fixture stay in memory; the user's keyring is never touched.
class MemoryStore final : public korv::SecretStore {
public:
    std::optional<std::string> read(std::string_view account) override {
        std::lock_guard hold(lock_);
        // The map compares std::string keys, so the view is copied into one for the lookup.
        auto it = items_.find(std::string(account));
        if (it == items_.end()) return std::nullopt;
        // Returns a copy, so the caller holds nothing that a later write or remove could change
        // once the lock is released.
        return it->second;
    }
    korv::Status write(std::string_view account, std::string_view data) override {
        std::lock_guard hold(lock_);
        // Adds the account or replaces its earlier value.
        items_[std::string(account)] = std::string(data);
        return {};
    }
    void remove(std::string_view account) override {
        std::lock_guard hold(lock_);
        items_.erase(std::string(account));
    }

private:
    // Guards items_. The store is installed for the whole process, so callers need not share a
    // thread.
    std::mutex lock_;
    std::map<std::string, std::string> items_;
};

// Opens nothing: a screenshot run must not start browsers or apps.
class QuietServices final : public platform::Services {
public:
    bool open_url(const std::string&) override { return false; }
    bool open_bundle(const std::string&) override { return false; }
    // Reports every app as closed, so the pictures do not depend on what runs on the machine.
    bool is_running(const korv::desktop::Target&) override { return false; }
    // Returns at once. InlineJobs runs tasks on the calling thread, where a real wait would hold
    // up the drawing.
    void sleep_for(int) override {}
    bool open_app(const std::string&) override { return false; }
    void quit_app(const korv::desktop::Target&) override {}
    void reveal(const std::string&) override {}
};

// Runs each job at once and applies its result on the next event.
class InlineJobs final : public app::Jobs {
public:
    // submit() finishes the task before it returns, so no work is ever in progress, though a
    // result may still be waiting in the event queue.
    std::size_t active() const override { return 0; }

protected:
    void submit(std::string, Task task) override {
        auto apply = task();
        // The task's result is a function that applies it. Queuing it on qApp keeps it from
        // running inside the code that submitted the job, so its effect shows only after events
        // have been processed.
        QMetaObject::invokeMethod(qApp, std::move(apply), Qt::QueuedConnection);
    }
};

korv::Provider provider(std::string id, std::string name, std::string url, korv::Kind kind) {
    korv::Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.base_url = std::move(url);
    p.kind = kind;
    // The sign-in style follows from the kind: Anthropic-style providers send an x-api-key header,
    // the others a bearer token.
    p.auth = kind == korv::Kind::anthropic ? korv::Auth::x_api_key : korv::Auth::bearer;
    return p;
}

// provider_id must be the id of a provider in the same configuration, because the route refers to
// it by id and not by name.
korv::Route route(std::string id, std::string label, std::string provider_id, std::string model, korv::Tier tier,
                  bool family_default) {
    korv::Route r;
    r.id = std::move(id);
    r.label = std::move(label);
    r.provider = std::move(provider_id);
    r.model = std::move(model);
    r.tier = tier;
    r.family_default = family_default;
    return r;
}

korv::Config fixture_config(std::uint16_t port, const QString& palette) {
    korv::Config c = korv::Config::make_default();
    c.port = port;
    c.autostart = false;
    c.theme = palette.toStdString();
    // These ids are used twice more: the routes below name them, and draw_app_screens stores the
    // keys under them. Change one and all three places must follow.
    c.providers = {
        provider("op7kq2", "OpenRouter", "https://openrouter.ai/api/v1", korv::Kind::open_ai),
        provider("ds4m8x", "DeepSeek", "https://api.deepseek.com/anthropic", korv::Kind::anthropic),
        provider("gq9t3n", "Groq", "https://api.groq.com/openai/v1", korv::Kind::open_ai),
    };
    // Each tier used here has exactly one default route. Sonnet has two routes, so Qwen3 Coder is
    // the one marked false.
    c.routes = {
        route("r4kd9a", "Kimi K2", "op7kq2", "moonshotai/kimi-k2", korv::Tier::opus, true),
        route("r7hx2m", "DeepSeek V3", "ds4m8x", "deepseek-chat", korv::Tier::sonnet, true),
        route("r2pw6e", "Qwen3 Coder", "op7kq2", "qwen/qwen3-coder", korv::Tier::sonnet, false),
        route("r9ne3v", "Llama 3.3 70B", "gq9t3n", "llama-3.3-70b-versatile", korv::Tier::haiku, true),
    };
    return c;
}

// Listening on port 0 lets the system pick an unused port. The probe closes on return, which frees
// that port for the gateway; a result of 0 means that listening failed.
std::uint16_t free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return static_cast<std::uint16_t>(probe.serverPort());
}

// A few minutes of traffic, oldest first, with every kind of outcome.
std::vector<korv::LogEntry> traffic() {
    // A null retry or error means there was none. An error can come with status 200, as in the row
    // whose stream broke off after the answer had begun.
    struct Row {
        const char* asked;
        const char* label;
        const char* provider;
        const char* sent;
        std::uint16_t status;
        std::uint64_t ms, in, out;
        bool streamed;
        const char* retry;
        const char* error;
    } rows[] = {
        {"claude-kv-r7hx2m", "DeepSeek V3", "DeepSeek", "deepseek-chat", 200, 2140, 18422, 611, true, nullptr, nullptr},
        {"claude-opus-4-1", "Kimi K2", "OpenRouter", "moonshotai/kimi-k2", 200, 5310, 22045, 1408, true, nullptr, nullptr},
        {"claude-kv-r2pw6e", "Qwen3 Coder", "OpenRouter", "qwen/qwen3-coder", 429, 380, 0, 0, false, nullptr,
         "OpenRouter said 429: Rate limit exceeded: free-models-per-min."},
        {"claude-kv-r2pw6e", "Qwen3 Coder", "OpenRouter", "qwen/qwen3-coder", 200, 4120, 9304, 822, true,
         "key 2 of 2 after 429", nullptr},
        {"claude-3-5-haiku", "Llama 3.3 70B", "Groq", "llama-3.3-70b-versatile", 200, 640, 1520, 96, false, nullptr,
         nullptr},
        {"kv-r7hx2m", "DeepSeek V3", "DeepSeek", "deepseek-chat", 200, 8795, 31877, 2950, true, nullptr,
         "The provider's stream broke off before it ended."},
        {"claude-sonnet-4-5", "DeepSeek V3", "DeepSeek", "deepseek-chat", 200, 1904, 12033, 407, true, nullptr, nullptr},
        {"claude-kv-r9ne3v", "Llama 3.3 70B", "Groq", "llama-3.3-70b-versatile", 200, 50, 210, 12, false, nullptr,
         nullptr},
        {"claude-opus-4-1", "Kimi K2", "OpenRouter", "moonshotai/kimi-k2", 502, 30012, 0, 0, true, nullptr,
         "Couldn't reach https://openrouter.ai/api/v1/chat/completions: Timeout was reached"},
        {"claude-kv-r7hx2m", "DeepSeek V3", "DeepSeek", "deepseek-chat", 200, 1234, 14820, 530, true, nullptr, nullptr},
    };
    std::vector<korv::LogEntry> out;
    // A fixed start keeps the entries the same in every run. They are 47 apart, so the tenth lies
    // 9 * 47 = 423 after the first.
    std::uint64_t at = 1'766'050'000;
    for (const Row& r : rows) {
        korv::LogEntry e;
        e.at = at;
        at += 47;
        e.requested_model = r.asked;
        e.route_label = r.label;
        e.provider_name = r.provider;
        e.upstream_model = r.sent;
        e.status = r.status;
        e.elapsed_ms = r.ms;
        e.input_tokens = r.in;
        e.output_tokens = r.out;
        e.streamed = r.streamed;
        // Null is tested first because a string cannot be made from a null pointer; the field then
        // keeps its default.
        if (r.retry) e.retry_note = r.retry;
        if (r.error) e.error = r.error;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// Returns true only if the configuration was saved and every picture was drawn. A failure on the
// way does not stop the rest, so one run shows all that can be drawn.
bool draw_app_screens(const QString& out, const QString& palette) {
    QTemporaryDir dir;
    // Leaves before the environment or the key store has been touched, so there is nothing to put
    // back.
    if (!dir.isValid()) return false;
    const QDir root(dir.path());
    root.mkpath("data");
    root.mkpath("home/Library/Application Support/Claude-3p");
    const QByteArray old_data = qgetenv("KORVANE_DATA_DIR");
    const QByteArray old_codex = qgetenv("CODEX_HOME");
    // Both variables must be set before the configuration is saved and the app is built, or these
    // could work on the user's real folders.
    qputenv("KORVANE_DATA_DIR", QFile::encodeName(root.filePath("data")));
    qputenv("CODEX_HOME", QFile::encodeName(root.filePath("codex")));
    auto store = std::make_shared<MemoryStore>();
    korv::set_secret_store(store);
    (void)store->write("op7kq2", R"(["sk-or-v1-0000"])");
    (void)store->write("ds4m8x", R"(["sk-0000"])");
    (void)store->write("gq9t3n", R"(["gsk_0000"])");

    bool ok = true;
    // A failed save is reported and makes the result false, but the screens are still drawn.
    if (auto saved = fixture_config(free_port(), palette).save(); !saved) {
        std::fprintf(stderr, "korvane-screens: %s\n", saved.error().c_str());
        ok = false;
    }
    QuietServices services;
    InlineJobs jobs;
    {
        // The inner block ends the app's life before the key store and the environment are put
        // back. services, jobs and the temporary folder are declared outside it, so they outlive
        // the app that uses them.
        app::KorvApp korv(app::AppEnv{
            .platform = services,
            .jobs = jobs,
            .places = korv::desktop::Places::for_home(root.filePath("home").toStdString()),
            .poll_timer = false,
        });
        korv.start_server();
        for (const korv::LogEntry& e : traffic()) korv.gateway.shared->record(e);
        // The poll timer is off, so this one tick has to bring the server's state and the recorded
        // entries into the app before the first picture. It also keeps the screens from changing
        // between grabs.
        korv.poll_tick();

        QWidget* window = make_main_window(korv);
        // The call stands before "&& ok" on purpose: the other way round, one failure would skip
        // all later pictures.
        ok = grab(window, out + "/frame-" + palette + ".png") && ok;
        korv.go(app::Page::activity());
        ok = grab(window, out + "/activity-" + palette + ".png") && ok;
        ok = draw_provider_screens(korv, window, out, palette) && ok;
        ok = draw_picker_screen(korv, window, out, palette) && ok;
        // The stage functions bring the app into the state to be shown and draw nothing
        // themselves, so a grab has to follow each of them.
        stage_models_screen(korv);
        ok = grab(window, out + "/models-" + palette + ".png") && ok;
        stage_route_form(korv);
        ok = grab(window, out + "/route-form-" + palette + ".png") && ok;
        ok = draw_gateway_screens(korv, window, out, palette) && ok;
        // Gets the same home folder as the app's places above, so what it prepares is where the
        // app looks.
        stage_apps_screen(korv, root.filePath("home").toStdString());
        ok = grab(window, out + "/apps-" + palette + ".png") && ok;
        // The window was built on korv and has no other owner here, so it is deleted while korv
        // still exists.
        delete window;
        korv.stop_server();
    }
    // Drops the in-memory store, so code that runs later in this process does not find the
    // fixture's keys.
    korv::set_secret_store(nullptr);
    qputenv("KORVANE_DATA_DIR", old_data);
    qputenv("CODEX_HOME", old_codex);
    return ok;
}

}  // namespace korvane::tools
