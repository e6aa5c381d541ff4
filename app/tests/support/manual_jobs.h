#pragma once
// A job runner for tests: jobs wait until the test finishes them, in any
// order, so races between results are played out without sleeps.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "window/jobs.h"

namespace korvane::test {

class ManualJobs final : public app::Jobs {
public:
    // Jobs waiting to be finished.
    std::size_t active() const override { return jobs_.size(); }
    std::size_t pending() const { return jobs_.size(); }
    // The label of each waiting job, oldest first ("scan", "models:<id>", ...).
    std::vector<std::string> labels() const;
    // How many waiting jobs carry this label.
    std::size_t count(std::string_view label) const;
    // Runs waiting job `index` (0 = oldest) on this thread and applies its
    // result, unless its context object is gone.
    void finish(std::size_t index);
    // Finishes the oldest waiting job with this label; false when none waits.
    bool finish(std::string_view label);
    // Finishes every job with this label, including those their results start.
    std::size_t finish_all(std::string_view label);
    // Finishes every job, oldest first, including those their results start.
    std::size_t finish_all();
    // Forgets every waiting job without running it.
    void drop_all() { jobs_.clear(); }
    // Jobs submitted so far.
    std::size_t submitted() const { return submitted_; }
    std::size_t submitted(std::string_view label) const;

protected:
    void submit(std::string label, Task task) override;

private:
    struct Job {
        std::string label;
        Task task;
    };
    std::vector<Job> jobs_;
    std::vector<std::string> history_;
    std::size_t submitted_ = 0;
};

}  // namespace korvane::test
