/*
 * Stands in for the desktop during tests, so nothing is really opened, quit or waited for. Service
 * calls append their argument to a list and answer from state the test sets beforehand. One mutex
 * guards the lists and that state, and the readers return copies, so a test can inspect a list
 * while job threads keep adding to it.
 */
#include "fake_platform.h"

namespace korvane::test {

bool FakePlatform::open_url(const std::string& url) {
    std::lock_guard hold(lock_);
    urls_.push_back(url);
    return open_url_ok_;
}

// The answer is false for every id, so callers always go down their path for a bundle that
// couldn't be opened.
bool FakePlatform::open_bundle(const std::string& bundle_id) {
    std::lock_guard hold(lock_);
    bundles_.push_back(bundle_id);
    return false;
}

bool FakePlatform::is_running(const korv::desktop::Target& target) {
    std::lock_guard hold(lock_);
    checks_.push_back(target.id);
    // find() keeps a mere check from adding an entry; an id never set counts as not running.
    auto it = running_.find(target.id);
    return it != running_.end() && it->second;
}

// Returns at once, so polling loops take no real time and tests can check the requested delays.
void FakePlatform::sleep_for(int ms) {
    std::lock_guard hold(lock_);
    sleeps_.push_back(ms);
}

bool FakePlatform::open_app(const std::string& path) {
    std::lock_guard hold(lock_);
    apps_.push_back(path);
    return true;
}

void FakePlatform::quit_app(const korv::desktop::Target& target) {
    std::lock_guard hold(lock_);
    quits_.push_back(target.app_path.value_or(""));
    // Without the flag the target goes on reporting its scripted state, which imitates an
    // application that ignores the request.
    if (quits_when_asked_) running_[target.id] = false;
}

void FakePlatform::reveal(const std::string& path) {
    std::lock_guard hold(lock_);
    reveals_.push_back(path);
}

void FakePlatform::set_quits_when_asked(bool on) {
    std::lock_guard hold(lock_);
    quits_when_asked_ = on;
}

std::vector<std::string> FakePlatform::opened_apps() const {
    std::lock_guard hold(lock_);
    return apps_;
}

std::vector<std::string> FakePlatform::quits() const {
    std::lock_guard hold(lock_);
    return quits_;
}

std::vector<std::string> FakePlatform::reveals() const {
    std::lock_guard hold(lock_);
    return reveals_;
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
