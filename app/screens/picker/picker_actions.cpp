// The model picker's actions: ticks, searches, tests and saving the ticks
// as routes.

#include <QLineEdit>

#include <algorithm>
#include <iterator>
#include <utility>

#include "korv/base/ids.hpp"
#include "korv/providers/upstream_models.hpp"
#include "screens/picker/picker_rules.h"
#include "window/korv_app.h"

namespace korvane::app {

// Starts a visit with the provider's saved routes as ticks, an empty search and no test results.
// Ticks from an earlier visit that were not saved are lost here.
void KorvApp::open_picker(const std::string& provider_id) {
    std::set<std::string> ticks;
    for (const korv::Route& r : config()->routes) {
        if (r.provider == provider_id) ticks.insert(r.model);
    }
    picker.picks = std::move(ticks);
    picker.picker_search->clear();
    picker.picker_tests.clear();
    // A new visit: results of tests started before it no longer count.
    ++picker.visit;
    // Comes after the visit number has moved on, so tests still in flight from older runs are
    // recognised as outdated when they finish.
    drop_pick_tests();
    load_models(provider_id);
    go(Page::picker(provider_id));
}

void KorvApp::toggle_pick(const std::string& model) {
    // erase() returns how many elements it removed: 1 means the model was ticked and now isn't, 0
    // means it wasn't and gets inserted.
    if (!picker.picks.erase(model)) picker.picks.insert(model);
    notify();
}

// Returns all matches without the row limit of the page, and an empty list if the provider is
// gone.
std::vector<std::string> KorvApp::picker_matches(const std::string& provider_id) const {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* provider = snapshot->provider(provider_id);
    if (provider == nullptr) return {};
    return match_models(*provider, search_terms(picker.picker_search->text()));
}

// Works on every match, also those past the rows the page draws: with 450 matches, up to 450 are
// ticked. Clearing also removes ticks of models off the plan, while selecting skips them.
void KorvApp::pick_all_shown(const std::string& provider_id, bool on) {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* provider = snapshot->provider(provider_id);
    if (provider == nullptr) return;
    for (const std::string& model : picker_matches(provider_id)) {
        if (!on) {
            picker.picks.erase(model);
        } else if (provider->model_usable(model)) {
            picker.picks.insert(model);
        }
    }
    notify();
}

void KorvApp::test_picks(const std::string& provider_id) {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* provider = snapshot->provider(provider_id);
    if (provider == nullptr) return;

    // Ticks outside the current list are not tested; picks is ordered, so
    // the ids come out in ascending byte order.
    const std::set<std::string> listed(provider->models.begin(), provider->models.end());
    // set_intersection needs both inputs sorted, which the two sets ensure. Ticks {a, c, x}
    // against a list {a, b, c} give {a, c}.
    std::vector<std::string> ids;
    std::set_intersection(picker.picks.begin(), picker.picks.end(), listed.begin(), listed.end(),
                          std::back_inserter(ids));
    // An empty optional marks the test as running. Results of models outside this run stay as they
    // are.
    for (const std::string& id : ids) picker.picker_tests[id] = std::nullopt;
    notify();

    const std::uint64_t run = ++picker.run_seq;
    // The run keeps its own copy of the provider and its keys, so a config change midway doesn't
    // mix settings within one run.
    picker.runs.emplace(run, PickTestRun{picker.visit, provider_id, *provider,
                                         gateway.shared->keys_for(provider_id), PickTestQueue(std::move(ids))});
    start_pick_tests(run);
}

// Starts as many tests as the queue allows now. It is called once when a run begins and again
// after each shown result, which keeps the free slots filled until the ids run out.
void KorvApp::start_pick_tests(std::uint64_t run) {
    auto it = picker.runs.find(run);
    if (it == picker.runs.end()) return;
    PickTestRun& r = it->second;
    for (std::string& model : r.queue.take_ready()) {
        env_.jobs.run<korv::Result<std::string>>(
            this, "pick-test:" + model,
            [provider = r.provider, keys = r.keys, model] {
                return korv::upstream::test_model(provider, keys, model);
            },
            [this, run, model](korv::Result<std::string> outcome) {
                finish_pick_test(run, model, std::move(outcome));
            });
    }
    // Later calls look the run up by number, so erasing it here makes them return early.
    if (r.queue.done()) picker.runs.erase(it);
}

void KorvApp::finish_pick_test(std::uint64_t run, const std::string& model, korv::Result<std::string> outcome) {
    auto it = picker.runs.find(run);
    if (it == picker.runs.end()) return;
    PickTestRun& r = it->second;
    // Frees the slot before anything else, since the done() check below and the next take_ready()
    // both depend on the count.
    r.queue.finished();
    // Only the visit that started the run shows its results; once that
    // picker is gone, the rest of the run is not started either.
    const bool shown = r.visit == picker.visit && nav.page == Page::picker(r.provider_id);
    if (!shown) {
        std::vector<std::string> dropped = r.queue.drop_pending();
        // Left within the same visit: nothing of this run is running any more.
        if (r.visit == picker.visit) {
            // These models would otherwise show as testing for the rest of the visit. Tests of the
            // run still in flight clear their own entries when they arrive here. After a new visit
            // the map belongs to that visit and is left alone.
            dropped.push_back(model);
            for (const std::string& id : dropped) {
                auto entry = picker.picker_tests.find(id);
                if (entry != picker.picker_tests.end() && !entry->second) picker.picker_tests.erase(entry);
            }
        }
        if (r.queue.done()) picker.runs.erase(it);
        return;
    }
    if (outcome) {
        picker.picker_tests[model] = std::pair{true, std::move(outcome).value()};
    } else {
        picker.picker_tests[model] = std::pair{false, outcome.error()};
    }
    notify();
    start_pick_tests(run);
}

// Runs with a test still in flight stay in the map, and finish_pick_test() erases them once their
// queue is done.
void KorvApp::drop_pick_tests() {
    for (auto it = picker.runs.begin(); it != picker.runs.end();) {
        it->second.queue.drop_pending();
        it = it->second.queue.done() ? picker.runs.erase(it) : std::next(it);
    }
}

void KorvApp::drop_failed_picks() {
    for (const auto& [model, test] : picker.picker_tests) {
        // Running tests have no value yet and are skipped. The test entries stay, so the failures
        // remain visible on the unticked rows.
        if (test && !test->first) picker.picks.erase(model);
    }
    notify();
}

// Compares the ticks with the saved routes and changes only the difference, so routes that stay
// ticked keep their label and settings. Saved {a, b} with ticks {b, c} adds c and removes a.
void KorvApp::save_picks(const std::string& provider_id) {
    const std::set<std::string> ticks = picker.picks;
    std::set<std::string> existing;
    for (const korv::Route& r : config()->routes) {
        if (r.provider == provider_id) existing.insert(r.model);
    }
    std::vector<std::string> added;
    std::set_difference(ticks.begin(), ticks.end(), existing.begin(), existing.end(), std::back_inserter(added));
    std::vector<std::string> removed;
    std::set_difference(existing.begin(), existing.end(), ticks.begin(), ticks.end(), std::back_inserter(removed));

    const bool saved = edit([&](korv::Config& c) {
        // Removal comes before adding, so the check for a family's default below sees the routes
        // that remain. Every route of an unticked model goes, even if there are several.
        std::erase_if(c.routes, [&](const korv::Route& r) {
            return r.provider == provider_id && ticks.count(r.model) == 0;
        });
        for (const std::string& model : added) {
            korv::Route route;
            route.tier = guess_family(model);
            // Routes appended earlier in this loop count: only the first new
            // route of an empty family becomes its default.
            const bool family_had_route = c.family_default(route.tier) != nullptr;
            route.id = korv::new_id();
            route.label = pick_label(model);
            route.provider = provider_id;
            route.model = model;
            route.family_default = false;
            route.max_output = std::nullopt;
            route.thinking = true;
            route.long_context = false;
            c.routes.push_back(route);
            // Done after push_back, when the route with this id is already part of the config.
            if (!family_had_route) c.set_family_default(route.id);
        }
    });
    // If the edit fails, the page and its ticks stay as they are, so the user can try again.
    if (!saved) return;
    update_connected();
    toast(picks_saved_toast(added.size(), removed.size()));
    go(Page::models());
}

}  // namespace korvane::app
