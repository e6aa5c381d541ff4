#pragma once
// A bounded first-in-first-out channel between two coroutines that may run
// on different executors: the sender waits while it is full, the receiver
// while it is empty. Dropping the receiver makes every later send fail (the
// consumer is gone); dropping the sender closes the channel once every item
// has been taken, so the last items are never lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace korv {

namespace detail {

// A parked coroutine's completion, type-erased.
template <class Arg>
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Arg a) = 0;
};
template <class Arg, class Handler>
struct WaiterOf final : Waiter<Arg> {
    explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
    void complete(Arg a) override { std::move(handler)(std::move(a)); }
    Handler handler;
};
template <class Arg, class Handler>
std::unique_ptr<Waiter<Arg>> make_waiter(Handler&& h) {
    return std::make_unique<WaiterOf<Arg, std::decay_t<Handler>>>(std::move(h));
}

// A parked waiter taken out of the channel, with what it is to be given.
// Fired only once the channel's lock is released: posting to an executor
// that is shutting down destroys the waiter at once, and with it a
// coroutine frame that may own the other end of this very channel.
template <class Arg>
struct Wake {
    std::unique_ptr<Waiter<Arg>> handler;
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_slot slot;
    Arg value;

    // Runs on the waiter's executor, where its cancellation slot lives.
    void fire() && {
        boost::asio::post(ex, [h = std::move(handler), slot = slot, v = std::move(value)]() mutable {
            if (slot.is_connected()) slot.clear();
            h->complete(std::move(v));
        });
    }
};

template <class Arg>
void fire(std::optional<Wake<Arg>>& w) {
    if (w) std::move(*w).fire();
}

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {}

    std::mutex m;
    std::deque<T> items;
    std::size_t capacity;
    bool sender_closed = false;
    bool receiver_closed = false;

    // At most one parked receiver and one parked sender (with its item).
    std::unique_ptr<Waiter<std::optional<T>>> popper;
    boost::asio::any_io_executor popper_ex;
    boost::asio::cancellation_slot popper_slot;
    std::unique_ptr<Waiter<bool>> pusher;
    boost::asio::any_io_executor pusher_ex;
    boost::asio::cancellation_slot pusher_slot;
    std::optional<T> pending;

    std::function<void()> on_receiver_gone;

    // The take_* calls run under the lock; the Wake they return is fired
    // after it is released.
    std::optional<Wake<std::optional<T>>> take_popper(std::optional<T> value) {
        if (!popper) return std::nullopt;
        auto slot = std::exchange(popper_slot, {});
        return Wake<std::optional<T>>{std::move(popper), popper_ex, slot, std::move(value)};
    }
    std::optional<Wake<bool>> take_pusher(bool ok) {
        if (!pusher) return std::nullopt;
        if (ok) items.push_back(std::move(*pending));
        pending.reset();
        auto slot = std::exchange(pusher_slot, {});
        return Wake<bool>{std::move(pusher), pusher_ex, slot, ok};
    }

    // A cancelled wait takes its waiter out (through take) and wakes it.
    template <class Take>
    static void on_cancel(boost::asio::cancellation_slot slot, const std::shared_ptr<ChannelState>& state,
                          Take take) {
        if (!slot.is_connected()) return;
        slot.assign([weak = std::weak_ptr<ChannelState>(state), take](boost::asio::cancellation_type) {
            auto sp = weak.lock();
            if (!sp) return;
            decltype(take(*sp)) wake;
            {
                std::lock_guard g(sp->m);
                wake = take(*sp);
            }
            fire(wake);
        });
    }

    // Queues an item when there is room, handing it straight to a parked
    // receiver; false when the channel is full.
    bool push(T& item, std::optional<Wake<std::optional<T>>>& wake) {
        if (items.size() >= capacity) return false;
        items.push_back(std::move(item));
        if (popper) {
            std::optional<T> v(std::move(items.front()));
            items.pop_front();
            wake = take_popper(std::move(v));
        }
        return true;
    }

    // The oldest item, letting a parked sender's item in behind it.
    std::optional<T> pop(std::optional<Wake<bool>>& wake) {
        if (items.empty()) return std::nullopt;
        std::optional<T> v(std::move(items.front()));
        items.pop_front();
        wake = take_pusher(true);
        return v;
    }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending half. Not copyable; dropping it ends the channel.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Waits for room and queues the item; false when the receiver is gone
    // (or the wait was cancelled).
    boost::asio::awaitable<bool> send(T item) {
        // With room (or no receiver) the send completes without a round trip
        // through the scheduler, which would hand the coroutine to another
        // thread for every chunk of a stream.
        {
            auto& st = *s_;
            std::optional<detail::Wake<std::optional<T>>> wake;
            bool sent;
            {
                std::lock_guard lock(st.m);
                if (st.receiver_closed) co_return false;
                sent = st.push(item, wake);
            }
            detail::fire(wake);
            if (sent) co_return true;
        }
        // The initiation captures nothing that needs destroying: GCC 12 may
        // destroy the temporaries of a co_await expression twice.
        bool ok = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
            [this, &item](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                auto& st = *s_;
                std::optional<detail::Wake<std::optional<T>>> wake;
                std::optional<bool> now;
                {
                    std::lock_guard lock(st.m);
                    if (st.receiver_closed) {
                        now = false;
                    } else if (st.push(item, wake)) {
                        now = true;
                    } else {
                        auto slot = boost::asio::get_associated_cancellation_slot(handler);
                        st.pending.emplace(std::move(item));
                        st.pusher_ex = ex;
                        st.pusher_slot = slot;
                        st.pusher = detail::make_waiter<bool>(std::move(handler));
                        detail::ChannelState<T>::on_cancel(slot, s_, [](auto& st) { return st.take_pusher(false); });
                    }
                }
                detail::fire(wake);
                if (now) boost::asio::post(ex, [h = std::move(handler), ok = *now]() mutable { std::move(h)(ok); });
            },
            boost::asio::use_awaitable);
        co_return ok;
    }

    // Closes the channel for the receiver after its last item.
    void close() {
        if (!s_) return;
        auto s = std::move(s_);
        std::optional<detail::Wake<std::optional<T>>> wake;
        {
            std::lock_guard g(s->m);
            s->sender_closed = true;
            if (s->items.empty()) wake = s->take_popper(std::nullopt);
        }
        detail::fire(wake);
    }

    // Called once, on whatever thread drops the receiver, when it is gone.
    void on_receiver_gone(std::function<void()> fn) {
        bool now = false;
        {
            std::lock_guard g(s_->m);
            if (s_->receiver_closed) now = true;
            else s_->on_receiver_gone = std::move(fn);
        }
        if (now && fn) fn();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving half. Not copyable; dropping it discards what is queued.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item; nothing once the sender is gone and everything was
    // taken (or when the wait was cancelled).
    boost::asio::awaitable<std::optional<T>> receive() {
        {
            auto& st = *s_;
            std::optional<detail::Wake<bool>> wake;
            std::optional<T> v;
            bool ended;
            {
                std::lock_guard lock(st.m);
                v = st.pop(wake);
                ended = st.sender_closed;
            }
            detail::fire(wake);
            if (v || ended) co_return v;
        }
        std::optional<T> got = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                    void(std::optional<T>)>(
            [this](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                auto& st = *s_;
                std::optional<detail::Wake<bool>> wake;
                std::optional<T> v;
                bool now = true;
                {
                    std::lock_guard lock(st.m);
                    v = st.pop(wake);
                    if (!v && !st.sender_closed) {
                        now = false;
                        auto slot = boost::asio::get_associated_cancellation_slot(handler);
                        st.popper_ex = ex;
                        st.popper_slot = slot;
                        st.popper = detail::make_waiter<std::optional<T>>(std::move(handler));
                        detail::ChannelState<T>::on_cancel(slot, s_,
                                                           [](auto& st) { return st.take_popper(std::nullopt); });
                    }
                }
                detail::fire(wake);
                if (now) {
                    boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable {
                        std::move(h)(std::move(v));
                    });
                }
            },
            boost::asio::use_awaitable);
        co_return got;
    }

    // Gives up the channel: queued items are dropped, a waiting sender and
    // every later send fail.
    void close() {
        if (!s_) return;
        auto s = std::move(s_);
        std::function<void()> gone;
        std::optional<detail::Wake<bool>> wake;
        std::deque<T> dropped;
        {
            std::lock_guard g(s->m);
            s->receiver_closed = true;
            dropped.swap(s->items);
            wake = s->take_pusher(false);
            gone = std::move(s->on_receiver_gone);
        }
        detail::fire(wake);
        if (gone) gone();
    }

    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A new channel holding at most `capacity` items.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korv
