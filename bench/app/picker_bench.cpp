// The model picker's cost per keystroke: a provider with 450 models, a
// search that keeps every one of them, so each keystroke rebuilds the
// screen with its 400 rows. Prints the rebuild alone (the render) and the
// whole keystroke until the event queue is idle (layout and paint too).
//
//   ./build/release/bench/picker_bench [keystrokes]

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/config/secret_store.hpp"
#include "platform/services.h"
#include "screens/picker/picker.h"
#include "shell/window.h"
#include "window/jobs.h"
#include "window/korv_app.h"

namespace {

// Keys stay in memory: the bench never touches the user's keyring.
class MemoryStore final : public korv::SecretStore {
public:
    std::optional<std::string> read(std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::string(account));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    korv::Status write(std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        items_[std::string(account)] = std::string(data);
        return {};
    }
    void remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        items_.erase(std::string(account));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

// Background work never runs: the bench measures the screen, not providers.
class IdleJobs final : public korvane::app::Jobs {
public:
    std::size_t active() const override { return 0; }

protected:
    void submit(std::string, Task) override {}
};

struct Figures {
    double median, p90, max;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    int keystrokes = 60;
    if (argc > 1) keystrokes = std::max(10, std::atoi(argv[1]));

    QTemporaryDir dir;
    qputenv("KORVANE_DATA_DIR", QFile::encodeName(dir.filePath("data")));
    qputenv("CODEX_HOME", QFile::encodeName(dir.filePath("codex")));
    QDir(dir.path()).mkpath("data");
    korv::set_secret_store(std::make_shared<MemoryStore>());

    korv::Config config = korv::Config::make_default();
    config.autostart = false;
    korv::Provider provider;
    provider.id = "bench1";
    provider.name = "Bench";
    provider.base_url = "http://127.0.0.1:1";
    for (int i = 0; i < 450; ++i) {
        char id[48];
        std::snprintf(id, sizeof id, "vendor/model-%03d-instruct:free", i);
        provider.models.emplace_back(id);
    }
    std::sort(provider.models.begin(), provider.models.end());
    config.providers.push_back(provider);
    if (auto saved = config.save(); !saved) {
        std::fprintf(stderr, "picker_bench: %s\n", saved.error().c_str());
        return 1;
    }

    korvane::platform::LinuxServices services;
    IdleJobs jobs;
    auto app = std::make_unique<korvane::app::KorvApp>(korvane::app::AppEnv{
        .platform = services,
        .jobs = jobs,
        .places = korv::desktop::Places::for_home(dir.filePath("home").toStdString()),
        .poll_timer = false,
    });
    QWidget* window = korvane::make_main_window(*app);
    window->show();
    app->open_picker("bench1");
    QCoreApplication::processEvents();
    app->picker.picks = {provider.models[0], provider.models[7]};

    QLineEdit* search = app->picker.picker_search;
    search->setFocus();
    const QString typed = "model instruct";  // every model matches every prefix of it
    std::vector<double> rebuild_ms, keystroke_ms;
    std::size_t rows = 0;
    for (int k = 0; k < keystrokes; ++k) {
        // Type forward through the text, then delete back, and again.
        const int step = k % (2 * typed.size());
        const int length = step < typed.size() ? step + 1 : 2 * typed.size() - step - 1;
        QElapsedTimer whole;
        whole.start();
        search->setText(typed.left(length));
        QElapsedTimer render;
        render.start();
        app->flush();  // the render the keystroke asked for
        rebuild_ms.push_back(render.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();  // layout, paint, deferred work
        keystroke_ms.push_back(whole.nsecsElapsed() / 1e6);
        if (k == 0) {
            for (auto* r : window->findChildren<korvane::app::PickRow*>()) rows += r->isVisibleTo(window) ? 1 : 0;
        }
    }

    const Figures r = figures(rebuild_ms);
    const Figures w = figures(keystroke_ms);
    std::printf("picker_bench: %zu rows drawn of 450 models, %d keystrokes\n", rows, keystrokes);
    std::printf("  rebuild (render)          median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", r.median, r.p90, r.max);
    std::printf("  keystroke to idle         median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", w.median, w.p90, w.max);

    delete window;
    app.reset();
    return 0;
}
