#pragma once
// The window's handle on a gateway it started: start (blocking until it
// listens), stop (waits), the stop request (returns once it no longer
// listens) with a bounded wait for the finish, and noticing a gateway that
// ended on its own.

#include <chrono>
#include <cstdint>
#include <memory>

#include "korv/base/result.hpp"
#include "korv/gateway/server.hpp"

namespace korvane::app {

class GatewayLink {
public:
    // Starts the gateway on the configured port; the start failure's sentence
    // otherwise. Blocks until the gateway listens or gives up.
    static korv::Result<std::unique_ptr<GatewayLink>> start(std::shared_ptr<korv::Shared> shared);

    explicit GatewayLink(korv::Running running);
    ~GatewayLink();
    GatewayLink(const GatewayLink&) = delete;
    GatewayLink& operator=(const GatewayLink&) = delete;

    std::uint16_t port() const { return running_.port(); }

    // Graceful shutdown; waits until the gateway thread has ended.
    void stop();
    // Starts the same shutdown and returns once the listener is closed.
    void request_stop();
    // Waits at most `bound` for the gateway to finish after a stop request;
    // true when it did.
    bool wait_finished(std::chrono::milliseconds bound);
    // Whether the gateway thread has ended though nobody stopped it.
    bool died() const;
    // Whether the gateway thread has ended, stopped or not. Never blocks.
    bool finished() const;

private:
    korv::Running running_;
    bool stop_requested_ = false;
};

}  // namespace korvane::app
