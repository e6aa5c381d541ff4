/*
 * Grants a lock in arrival order by calling stored completions instead of blocking threads. A
 * contended start() queues a waiter, which either unlock() or cancel() takes out under m_;
 * whichever removes it resumes it, so each waiter completes once.
 */
#include "korv/base/async_mutex.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace korv {

namespace asio = boost::asio;

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::start(Resume resume, asio::cancellation_slot slot) {
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(resume)});
    {
        std::lock_guard lock(m_);
        if (locked_) {
            waiters_.push_back(waiter);
            if (slot.is_connected()) {
                // The weak pointer makes a signal arriving after the waiter is gone do nothing.
                slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](
                                asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto w = weak.lock()) cancel(w);
                });
            }
            return;
        }
        locked_ = true;
    }
    // Runs outside m_, because the resumed code may call unlock(), which locks m_ again.
    std::move(waiter->resume)(boost::system::error_code{});
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(m_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        // Already handed the mutex: that grant stands.
        if (it == waiters_.end()) return;
        waiters_.erase(it);
    }
    std::move(waiter->resume)(asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // locked_ stays true during the handover, so try_lock() can't slip in ahead of the waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    std::move(next->resume)(boost::system::error_code{});
}

}  // namespace korv
