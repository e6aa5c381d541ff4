#pragma once
// The window's handle on a gateway it started: start (blocking until it
// listens), stop (waits), and the quit path's stop request with a bounded
// wait for the finish.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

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

    std::uint16_t port() const { return port_; }

    // Graceful shutdown; waits until the gateway thread has ended.
    void stop();
    // Starts the same shutdown and returns at once.
    void request_stop();
    // Waits at most `bound` for the gateway to finish after a stop request;
    // true when it did.
    bool wait_finished(std::chrono::milliseconds bound);

private:
    std::optional<korv::Running> running_;
    std::uint16_t port_ = 0;
    std::optional<std::thread> stopper_;
    std::shared_future<void> finished_;
};

}  // namespace korvane::app
