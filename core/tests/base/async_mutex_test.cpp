/*
 * Tests that a mutex awaited by Asio coroutines keeps its holders apart without blocking the
 * threads they run on. Most tasks first complete async_lock and then adopt the held mutex in a
 * Guard, so the guard's part is the release when the coroutine's scope ends. Several tests finish
 * with try_lock as a probe, which shows whether ownership came back after the contention,
 * cancellation or teardown before it. The last test checks the same exclusion from further out,
 * through account accesses and a store that counts overlapping reads.
 */
#include "korv/base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "korv/outgoing/oauth.hpp"
#include "korv_test/memory_secret_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer lives in the coroutine frame, so it outlasts the suspension. It uses the awaiting
// coroutine's executor, and the wait leaves that thread free for other tasks.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A waiter must not hold its thread: on a one-thread io_context the holder
// can only finish if the waiter is suspended.
TEST(AsyncMutex, WaiterIsSuspendedNotItsThread) {
    korv::AsyncMutex m;
    asio::io_context io;
    std::vector<std::string> events;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await m.async_lock(asio::use_awaitable);
        korv::AsyncMutex::Guard g(m, std::adopt_lock);
        events.push_back("a locked");
        co_await sleep_for(20ms);
        events.push_back("a unlocks");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await m.async_lock(asio::use_awaitable);
        korv::AsyncMutex::Guard g(m, std::adopt_lock);
        events.push_back("b locked");
    }, asio::detached);
    // run_for returns as soon as the context has no work left, so the 30 seconds only bound a
    // hang.
    io.run_for(30s);
    EXPECT_EQ(events, (std::vector<std::string>{"a locked", "a unlocks", "b locked"}));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, SerialisesTasksOfSeparateIoContextsAndResumesEachOnItsOwn) {
    korv::AsyncMutex m;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::atomic<int> wrong_thread{0};
    constexpr int per_context = 20;

    auto worker = [&](asio::io_context& io, std::thread::id& runner) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await m.async_lock(asio::use_awaitable);
            korv::AsyncMutex::Guard g(m, std::adopt_lock);
            // The id is read through a reference because the workers are created before the
            // threads that set t1 and t2.
            if (std::this_thread::get_id() != runner) ++wrong_thread;
            int now = ++inside;
            // Raises the maximum without losing a larger value stored meanwhile: a failed exchange
            // reloads seen, and the loop ends once seen is at least now.
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Suspending while the mutex is held gives the other 39 workers time to enter if
            // exclusion failed.
            co_await sleep_for(1ms);
            --inside;
        }
        ++done;
        (void)io;
    };

    asio::io_context io1, io2;
    std::thread::id t1, t2;
    for (int i = 0; i < per_context; ++i) {
        asio::co_spawn(io1, worker(io1, t1), asio::detached);
        asio::co_spawn(io2, worker(io2, t2), asio::detached);
    }
    // The id is stored before run_for, hence before a worker of this context can compare itself
    // with it.
    std::thread a([&] { t1 = std::this_thread::get_id(); io1.run_for(60s); });
    std::thread b([&] { t2 = std::this_thread::get_id(); io2.run_for(60s); });
    a.join();
    b.join();
    EXPECT_EQ(done.load(), 2 * per_context);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(AsyncMutex, CancelledWaitDoesNotTakeTheMutex) {
    korv::AsyncMutex m;
    asio::io_context io;
    ASSERT_TRUE(m.try_lock());
    asio::cancellation_signal signal;
    boost::system::error_code result = asio::error::would_block;
    bool completed = false;
    m.async_lock(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) {
            result = ec;
            completed = true;
        })));
    io.poll();
    EXPECT_FALSE(completed);
    signal.emit(asio::cancellation_type::terminal);
    // poll may have left the context stopped if it found no work, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(completed);
    EXPECT_EQ(result, asio::error::operation_aborted);
    // Still held by the first owner; after its unlock the mutex is free.
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// A waiter granted the mutex whose io_context is torn down before it runs
// never resumes; the mutex must not stay taken for ever with it.
TEST(AsyncMutex, GrantToAContextTornDownUnrunIsReturned) {
    korv::AsyncMutex m;
    ASSERT_TRUE(m.try_lock());
    bool resumed = false;
    {
        // The inner scope destroys io, and the suspended coroutine with it, before the final
        // probe, while the mutex outlives both.
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await m.async_lock(asio::use_awaitable);
            korv::AsyncMutex::Guard g(m, std::adopt_lock);
            resumed = true;
        }, asio::detached);
        io.poll();   // the task now waits for the mutex
        m.unlock();  // handed to the waiter, whose context never runs again
    }
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(m.try_lock());
}

// Account accesses from two io_contexts never overlap, so their store reads
// never run at the same time even when each read is slow.
TEST(AsyncMutex, AccountAccessesNeverOverlap) {
    korv_test::MemorySecretStoreScope scope;
    scope.store().put("oauth:prov1",
                      R"([{"access_token":"a","refresh_token":"r","account_id":"i","expires_at":4000000000}])");
    scope.store().slow_reads(5ms);
    std::atomic<int> ok{0};
    auto task = [&]() -> asio::awaitable<void> {
        auto r = co_await korv::oauth::access(nullptr, "prov1", 0, korv::OAuth::chat_gpt, false);
        if (r.ok()) ++ok;
    };
    asio::io_context io1, io2;
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(io1, task(), asio::detached);
        asio::co_spawn(io2, task(), asio::detached);
    }
    std::thread a([&] { io1.run_for(60s); });
    std::thread b([&] { io2.run_for(60s); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 16);
    // Sixteen reads for sixteen accesses show that each access reached the store, so the maximum
    // below was measured on real contention.
    EXPECT_EQ(scope.store().reads(), 16);
    EXPECT_EQ(scope.store().max_concurrent_reads(), 1);
}

}  // namespace
