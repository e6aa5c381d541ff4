#include "fake_platform.h"

namespace korvane::test {

bool FakePlatform::open_url(const std::string& url) {
    std::lock_guard hold(lock_);
    urls_.push_back(url);
    return open_url_ok_;
}

bool FakePlatform::open_bundle(const std::string& bundle_id) {
    std::lock_guard hold(lock_);
    bundles_.push_back(bundle_id);
    return false;
}

bool FakePlatform::is_running(const korv::desktop::Target& target) {
    std::lock_guard hold(lock_);
    checks_.push_back(target.id);
    auto it = running_.find(target.id);
    return it != running_.end() && it->second;
}

void FakePlatform::sleep_for(int ms) {
    std::lock_guard hold(lock_);
    sleeps_.push_back(ms);
}

void FakePlatform::set_open_url_result(bool ok) {
    std::lock_guard hold(lock_);
    open_url_ok_ = ok;
}

void FakePlatform::set_running(const std::string& target_id, bool running) {
    std::lock_guard hold(lock_);
    running_[target_id] = running;
}

std::vector<std::string> FakePlatform::urls() const {
    std::lock_guard hold(lock_);
    return urls_;
}

std::vector<std::string> FakePlatform::bundles() const {
    std::lock_guard hold(lock_);
    return bundles_;
}

std::vector<std::string> FakePlatform::running_checks() const {
    std::lock_guard hold(lock_);
    return checks_;
}

std::vector<int> FakePlatform::sleeps() const {
    std::lock_guard hold(lock_);
    return sleeps_;
}

}  // namespace korvane::test
