#include "window/jobs.h"

#include <QMetaObject>
#include <QThreadPool>

namespace korvane::app {

PoolJobs::PoolJobs() : pool_(new QThreadPool), active_(std::make_shared<std::size_t>(0)) {
    pool_->setMaxThreadCount(16);
    // A job may wait two minutes on a provider; threads stay for reuse meanwhile.
    pool_->setExpiryTimeout(60'000);
}

PoolJobs::~PoolJobs() {
    pool_->waitForDone();
    // Results already queued to this object die with it.
    delete pool_;
}

std::size_t PoolJobs::active() const { return *active_; }

void PoolJobs::submit(std::string, Task task) {
    ++*active_;
    pool_->start([this, task = std::move(task), active = active_]() mutable {
        auto apply = task();
        // This object lives on the UI thread and outlives every job (its
        // destructor waits for the pool); the queued call runs there.
        QMetaObject::invokeMethod(
            this,
            [apply = std::move(apply), active]() {
                --*active;
                apply();
            },
            Qt::QueuedConnection);
    });
}

}  // namespace korvane::app
