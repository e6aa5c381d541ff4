#include "korv/base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

// GCC 12 mistakes Asio's recycling coroutine-frame allocator for a
// mismatched new/delete pair when it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Items queued before the sender went away are all delivered, in order,
// before the channel reports its end.
TEST(Channel, ClosedSenderKeepsQueuedItems) {
    asio::io_context ioc;
    auto [tx, rx] = korv::make_channel<int>(4);
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(ioc, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
        tx.close();
    }, asio::detached);
    asio::co_spawn(ioc, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        ended = true;
    }, asio::detached);
    ioc.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(ended);
}

// A full channel holds the sender until the receiver takes an item; the
// sender never runs more than the capacity ahead.
TEST(Channel, FullChannelHoldsTheSender) {
    asio::thread_pool pool(2);
    auto [tx, rx] = korv::make_channel<int>(2);
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    asio::co_spawn(asio::make_strand(pool), [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            if (!co_await tx.send(i)) break;
            ++sent;
        }
    }, asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 2);
    std::vector<int> got;
    asio::co_spawn(asio::make_strand(pool), [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        done = true;
    }, asio::detached);
    pool.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Dropping the receiver fails a sender parked on a full channel and every
// later send, and tells the sender's side once.
TEST(Channel, DroppedReceiverFailsSends) {
    asio::io_context ioc;
    auto [tx, rx] = korv::make_channel<std::string>(1);
    int told = 0;
    tx.on_receiver_gone([&] { ++told; });
    std::vector<bool> results;
    asio::co_spawn(ioc, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.send("a"));
        results.push_back(co_await tx.send("b"));  // parks: the channel is full
        results.push_back(co_await tx.send("c"));
    }, asio::detached);
    auto receiver = std::make_unique<korv::Receiver<std::string>>(std::move(rx));
    asio::steady_timer t(ioc, std::chrono::milliseconds(20));
    t.async_wait([&](auto) { receiver.reset(); });
    ioc.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(told, 1);
}

// A receive waiting on an empty channel ends when its wait is cancelled.
TEST(Channel, CancelledReceiveEnds) {
    asio::io_context ioc;
    auto [tx, rx] = korv::make_channel<int>(1);
    asio::cancellation_signal signal;
    bool ended = false;
    asio::co_spawn(ioc, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto v = co_await rx.receive();
        ended = !v.has_value();
    }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::steady_timer t(ioc, std::chrono::milliseconds(20));
    t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    ioc.run();
    EXPECT_TRUE(ended);
}


// Shutting the io_context down destroys parked coroutines, and with them the
// channel ends they own; ending one end must not take the channel's lock
// again from inside the other end's destruction.
TEST(Channel, TearDownWithBothEndsParkedFinishes) {
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread t([&] {
        {
            asio::io_context ioc;
            auto [tx, rx] = korv::make_channel<int>(1);
            asio::steady_timer never(ioc, std::chrono::hours(1));
            // The receiver waits on an empty channel ...
            asio::co_spawn(asio::make_strand(ioc), [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                co_await rx.receive();
            }, asio::detached);
            // ... and the sender's owner is parked on something that never
            // happens, so only the shutdown ends it.
            asio::co_spawn(asio::make_strand(ioc), [&never, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                boost::system::error_code ec;
                co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_await tx.send(1);
            }, asio::detached);
            ioc.run_for(std::chrono::milliseconds(20));
        }
        finished.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        t.detach();
        FAIL() << "the io_context's shutdown deadlocked on the channel";
    }
    t.join();
}

}  // namespace
