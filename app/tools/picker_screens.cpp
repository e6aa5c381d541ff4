/*
 * Fills the first provider with a generated model list, sets up ticks and test results, then opens
 * its picker and writes the grab. The configuration must be in place before the page opens,
 * because the picker is addressed by that provider's id. The list comes from fixed tables and
 * counters, with no random part, so each run gives the same ids.
 */
#include "tools/picker_screens.h"

#include <QLineEdit>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/shot.h"
#include "window/korv_app.h"

namespace korvane::tools {

namespace {

// A long, mixed model list of the kind an aggregator sends.
std::vector<std::string> fixture_models() {
    // The ticks, test results and switched-off model below refer to some of these fourteen ids by
    // name, so renaming one here means renaming it there too.
    std::vector<std::string> ids = {
        "agentica-org/deepcoder-14b-preview:free",
        "ai21/jamba-1.6-large",
        "ai21/jamba-1.6-mini",
        "amazon/nova-lite-v1",
        "amazon/nova-micro-v1",
        "amazon/nova-pro-v1",
        "anthropic/claude-3.5-haiku",
        "anthropic/claude-3.7-sonnet",
        "anthropic/claude-opus-4",
        "anthropic/claude-sonnet-4",
        "deepseek/deepseek-chat-v3-0324:free",
        "deepseek/deepseek-r1:free",
        "moonshotai/kimi-k2",
        "qwen/qwen3-coder",
    };
    const char* vendors[] = {"cohere", "google", "meta-llama", "microsoft", "mistralai", "nousresearch",
                             "nvidia",  "openai", "qwen",       "thudm",     "x-ai",      "z-ai"};
    const char* families[] = {"chat", "instruct", "coder", "vision", "reasoner"};
    const int sizes[] = {3, 8, 14, 32, 70, 235};
    // A full round adds 12 vendors x 5 families = 60 ids. Starting from 14, seven rounds reach 434
    // and the eighth stops after 16 more.
    for (int round = 0; ids.size() < 450; ++round) {
        for (const char* vendor : vendors) {
            for (const char* family : families) {
                // This leaves the family loop alone; the remaining vendors each break at once, and
                // then the outer condition ends the rounds.
                if (ids.size() >= 450) break;
                // The first pass has round 0 and 14 ids, so 14 % 6 = 2 picks size 14. As 14 is
                // also divisible by 7, the id becomes "cohere/cohere-1-14b-chat:free".
                const int size = sizes[(round + ids.size()) % 6];
                std::string id = std::string(vendor) + "/" + vendor + "-" + std::to_string(round + 1) + "-" +
                                 std::to_string(size) + "b-" + family;
                if (ids.size() % 7 == 0) id += ":free";
                ids.push_back(std::move(id));
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    // unique drops adjacent duplicates, hence the sort before it. Vendor, round and family
    // together differ for each generated id, so the count stays at 450.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

bool draw_picker_screen(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette) {
    korv::Config config = *korv.config();
    // Calling front() on an empty list would be undefined, so a fixture without providers reports
    // failure.
    if (config.providers.empty()) return false;
    korv::Provider& provider = config.providers.front();
    provider.models = fixture_models();
    provider.model_info["amazon/nova-micro-v1"].off = true;
    const std::string id = provider.id;
    // The edits above went into a local copy and take effect with this call.
    korv.gateway.shared->set_config(config);

    // The picker as a visit leaves it after a test run: ticks from the
    // routes plus new ones, one failure to untick.
    korv.picker.picks.clear();
    for (const korv::Route& r : config.routes) {
        if (r.provider == id) korv.picker.picks.insert(r.model);
    }
    for (const char* m : {"agentica-org/deepcoder-14b-preview:free", "amazon/nova-pro-v1", "anthropic/claude-opus-4",
                          "anthropic/claude-sonnet-4"}) {
        korv.picker.picks.insert(m);
    }
    korv.picker.picker_search->clear();
    korv.picker.picker_tests = {
        {"agentica-org/deepcoder-14b-preview:free", std::pair{true, std::string("OK")}},
        {"amazon/nova-pro-v1",
         std::pair{false, std::string("OpenRouter said 404: No endpoints found for amazon/nova-pro-v1.")}},
        {"anthropic/claude-opus-4", std::pair{true, std::string("OK")}},
        {"anthropic/claude-sonnet-4", std::pair{true, std::string("OK")}},
    };
    korv.go(app::Page::picker(id));

    return grab(window, out + "/picker-" + palette + ".png");
}

}  // namespace korvane::tools
