#pragma once
// Internals shared by the relays and the endpoints: how a relay task is
// started, how it learns that its consumer has gone, and the failure texts
// both record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "korv/base/channel.hpp"

namespace korv::server::detail {
namespace asio = boost::asio;

// Recorded when a Claude client leaves before its answer is complete.
inline constexpr std::string_view kClaudeGone = "Claude closed the connection.";

// The failure for a provider reply that can't be read.
inline std::string cant_read(std::string_view provider) {
    std::string m(provider);
    m += " sent a reply Korvane can't read.";
    return m;
}

// Marks an execution context that one thread alone runs: its work is serial
// already, so it needs no strand on top (each hand-over would pay a lock).
struct OneThread : asio::execution_context::service {
    using key_type = OneThread;
    static inline asio::execution_context::id id;
    explicit OneThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    void shutdown() override {}
};

inline bool runs_on_one_thread(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && asio::has_service<OneThread>(io->context());
}

// A relay task whose consumer may leave while it waits on the provider: the
// receiver's drop cancels the task's current wait, so a stalled or slow
// provider transfer ends at once instead of at its next chunk.
struct Task {
    asio::any_io_executor strand;  // runs the task; never two of its steps at once
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();

    explicit Task(const asio::any_io_executor& ex) : strand(serial(ex)) {}

    // The connection's own executor when it is serial (a strand, or a
    // context one thread runs): the relay and the writer of its answer then
    // hand chunks over on one thread.
    static asio::any_io_executor serial(const asio::any_io_executor& ex) {
        if (ex.target<asio::strand<asio::io_context::executor_type>>() || runs_on_one_thread(ex)) return ex;
        return asio::make_strand(ex);
    }

    template <class T>
    void cancel_when_gone(Sender<T>& tx) const {
        tx.on_receiver_gone([strand = strand, signal = signal] {
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        });
    }

    // Starts the task. Its waits end quietly when cancelled instead of
    // throwing, so every task can still record its entry (was_cancelled()).
    void spawn(asio::awaitable<void> body) const {
        asio::co_spawn(strand, quiet(std::move(body)),
                       asio::bind_cancellation_slot(signal->slot(), [signal = signal](std::exception_ptr) {}));
    }

private:
    static asio::awaitable<void> quiet(asio::awaitable<void> body) {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await std::move(body);
    }
};

// Whether the task's waits were cancelled (its consumer left).
inline asio::awaitable<bool> was_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace korv::server::detail
