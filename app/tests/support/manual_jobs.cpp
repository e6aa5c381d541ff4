/*
 * Queues submitted jobs and runs each on the calling thread when a test finishes it, first the
 * task and then the result function it returns. Waiting jobs leave the queue as they finish, while
 * the history of labels only grows.
 */
#include "manual_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace korvane::test {

std::vector<std::string> ManualJobs::labels() const {
    std::vector<std::string> out;
    for (const Job& job : jobs_) out.push_back(job.label);
    return out;
}

std::size_t ManualJobs::count(std::string_view label) const {
    return static_cast<std::size_t>(
        std::count_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.label == label; }));
}

std::size_t ManualJobs::submitted(std::string_view label) const {
    return static_cast<std::size_t>(std::count(history_.begin(), history_.end(), label));
}

void ManualJobs::submit(std::string label, Task task) {
    ++submitted_;
    // The label is copied here before the next line moves it away.
    history_.push_back(label);
    jobs_.push_back(Job{std::move(label), std::move(task)});
}

void ManualJobs::finish(std::size_t index) {
    if (index >= jobs_.size()) {
        ADD_FAILURE() << "no waiting job " << index << " (" << jobs_.size() << " waiting)";
        return;
    }
    // The job is taken out of the queue before it runs, because its task or result may submit more
    // jobs, and growing the vector would invalidate a reference into it.
    Job job = std::move(jobs_[index]);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
    auto apply = job.task();
    apply();
}

bool ManualJobs::finish(std::string_view label) {
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].label == label) {
            finish(i);
            return true;
        }
    }
    return false;
}

std::size_t ManualJobs::finish_all(std::string_view label) {
    std::size_t done = 0;
    while (finish(label)) ++done;
    return done;
}

std::size_t ManualJobs::finish_all() {
    std::size_t done = 0;
    // Takes the front each time rather than iterating, so jobs added meanwhile are finished too.
    while (!jobs_.empty()) {
        finish(0);
        ++done;
    }
    return done;
}

}  // namespace korvane::test
