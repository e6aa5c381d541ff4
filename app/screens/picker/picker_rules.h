#pragma once
// The model picker's rules that need no window: which family and name a
// ticked model gets, which models a search shows, which ones are free, what
// a save reports, and the queue that tests ticked models four at a time.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korv/config/config.hpp"

namespace korvane::app {

// The family a new route for this model id starts in.
korv::Tier guess_family(std::string_view model);

// The name a new route for this model id shows in the clients.
std::string pick_label(std::string_view model);

// The search text as lower-cased terms, split at runs of white space.
std::vector<QString> search_terms(const QString& search);

// The provider's models that contain every term, usable ones first, each
// group in byte order.
std::vector<std::string> match_models(const korv::Provider& provider,
                                      const std::vector<QString>& terms);

// True when the model id marks a free model (":free" suffix or "-free").
bool is_free_model(std::string_view model);

// The plural ending for a count: "" for exactly 1, "s" otherwise.
QString plural(std::size_t count);

// The toast after a successful save of the picks.
QString picks_saved_toast(std::size_t added, std::size_t removed);

// One run of picker tests: ids taken from the end of the sorted list, at
// most four in flight. Lives on the UI thread, so nothing here locks.
class PickTestQueue {
public:
    static constexpr std::size_t max_in_flight = 4;

    // `ids` in ascending byte order.
    explicit PickTestQueue(std::vector<std::string> ids);

    // The ids that may start now, in start order; they count as in flight.
    std::vector<std::string> take_ready();
    // One test of this run has finished.
    void finished();
    // Forgets the ids not started yet and returns them.
    std::vector<std::string> drop_pending();

    std::size_t pending() const { return ids_.size(); }
    std::size_t in_flight() const { return in_flight_; }
    // Nothing left to start and nothing in flight.
    bool done() const { return ids_.empty() && in_flight_ == 0; }

private:
    std::vector<std::string> ids_;
    std::size_t in_flight_ = 0;
};

// A test run with the copies its tests need. Its results count only while
// the picker visit that started it is still shown.
struct PickTestRun {
    std::uint64_t visit = 0;
    std::string provider_id;
    korv::Provider provider;
    std::vector<std::string> keys;
    PickTestQueue queue;
};

}  // namespace korvane::app
