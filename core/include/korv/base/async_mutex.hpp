#pragma once
// A mutex for coroutines. A waiter is suspended, not its thread, and it is
// resumed on its own executor, so tasks of separate io_contexts (the
// gateway's runtime and the one-off runtimes of background calls) can share
// one lock.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace korv {

class AsyncMutex {
public:
    // Owns a held mutex and unlocks it when destroyed.
    class Guard {
    public:
        Guard(AsyncMutex& m, std::adopt_lock_t) : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with no error once the caller holds the mutex, or with
    // operation_aborted when the wait is cancelled (the mutex is then not
    // held). Fair: waiters get the mutex in the order they asked.
    template <class Token>
    auto async_lock(Token&& token) {
        namespace asio = boost::asio;
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
                // Tracked: the waiter's io_context keeps running while it waits.
                auto work = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                // Always resumed through its own executor, never on the
                // thread (or io_context) of whoever unlocked.
                start(Resume([this, handler = std::move(handler), work](
                                 boost::system::error_code ec) mutable {
                          // A grant whose handler is destroyed unrun (its
                          // io_context torn down) gives the mutex back.
                          std::unique_ptr<AsyncMutex, Unlock> grant(ec ? nullptr : this);
                          asio::post(work, [handler = std::move(handler), ec,
                                            grant = std::move(grant)]() mutable {
                              (void)grant.release();
                              asio::get_associated_cancellation_slot(handler).clear();
                              std::move(handler)(ec);
                          });
                      }),
                      slot);
            },
            token);
    }

    // Takes the mutex when it is free; never waits.
    bool try_lock();

    // Hands the mutex to the next waiter, or frees it.
    void unlock();

private:
    struct Unlock {
        void operator()(AsyncMutex* m) const { m->unlock(); }
    };
    using Resume = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        Resume resume;
    };

    void start(Resume resume, boost::asio::cancellation_slot slot);
    void cancel(const std::shared_ptr<Waiter>& waiter);

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korv
