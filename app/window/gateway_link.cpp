#include "window/gateway_link.h"

namespace korvane::app {

korv::Result<std::unique_ptr<GatewayLink>> GatewayLink::start(std::shared_ptr<korv::Shared> shared) {
    auto running = korv::server::start(std::move(shared));
    if (!running) return korv::fail(running.error());
    return std::make_unique<GatewayLink>(std::move(running).value());
}

GatewayLink::GatewayLink(korv::Running running) : running_(std::move(running)) {}

GatewayLink::~GatewayLink() {
    // After a stop request (the quit path) nobody waits any longer; the
    // process ends right after.
    if (!stop_requested_) running_.stop();
}

void GatewayLink::stop() { running_.stop(); }

void GatewayLink::request_stop() {
    stop_requested_ = true;
    running_.request_stop();
}

bool GatewayLink::wait_finished(std::chrono::milliseconds bound) { return running_.wait_finished(bound); }

bool GatewayLink::died() const { return !stop_requested_ && running_.finished(); }

bool GatewayLink::finished() const { return running_.finished(); }

}  // namespace korvane::app
