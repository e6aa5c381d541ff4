#include "app/gateway_link.h"

namespace korvane::app {

korv::Result<std::unique_ptr<GatewayLink>> GatewayLink::start(std::shared_ptr<korv::Shared> shared) {
    auto running = korv::server::start(std::move(shared));
    if (!running) return korv::fail(running.error());
    return std::make_unique<GatewayLink>(std::move(running).value());
}

GatewayLink::GatewayLink(korv::Running running) : running_(std::move(running)) {
    port_ = running_->port();
}

GatewayLink::~GatewayLink() {
    // A stop request still waiting on a gateway that has not finished is left
    // to end on its own; only the quit path requests and it exits right after.
    if (stopper_ && stopper_->joinable()) {
        if (finished_.valid() &&
            finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            stopper_->join();
        } else {
            stopper_->detach();
        }
    }
    if (running_) running_->stop();
}

void GatewayLink::stop() {
    if (stopper_) {
        finished_.wait();
        if (stopper_->joinable()) stopper_->join();
        stopper_.reset();
        return;
    }
    if (running_) {
        running_->stop();
        running_.reset();
    }
}

void GatewayLink::request_stop() {
    if (stopper_ || !running_) return;
    std::promise<void> done;
    finished_ = done.get_future().share();
    stopper_.emplace([running = std::move(*running_), done = std::move(done)]() mutable {
        running.stop();
        done.set_value();
    });
    running_.reset();
}

bool GatewayLink::wait_finished(std::chrono::milliseconds bound) {
    if (!stopper_) return !running_;
    return finished_.wait_for(bound) == std::future_status::ready;
}

}  // namespace korvane::app
