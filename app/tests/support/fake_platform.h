#pragma once
// Desktop services for tests: every call is recorded, answers are scripted.
// Safe to call from job threads.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services.h"

namespace korvane::test {

class FakePlatform final : public platform::Services {
public:
    bool open_url(const std::string& url) override;
    bool open_bundle(const std::string& bundle_id) override;
    bool is_running(const korv::desktop::Target& target) override;
    void sleep_for(int ms) override;
    bool open_app(const std::string& path) override;
    void quit_app(const korv::desktop::Target& target) override;
    void reveal(const std::string& path) override;

    // Scripted answers.
    void set_open_url_result(bool ok);
    void set_running(const std::string& target_id, bool running);

    // Recorded calls, in order.
    std::vector<std::string> urls() const;
    std::vector<std::string> bundles() const;
    std::vector<std::string> running_checks() const;  // target ids
    std::vector<int> sleeps() const;
    std::vector<std::string> opened_apps() const;  // paths
    std::vector<std::string> quits() const;        // app paths ("" for none)
    std::vector<std::string> reveals() const;      // paths
    // A target that quits once asked: its running flag clears on quit_app.
    void set_quits_when_asked(bool on);

private:
    mutable std::mutex lock_;
    bool open_url_ok_ = true;
    std::map<std::string, bool> running_;
    std::vector<std::string> urls_;
    std::vector<std::string> bundles_;
    std::vector<std::string> checks_;
    std::vector<int> sleeps_;
    std::vector<std::string> apps_;
    std::vector<std::string> quits_;
    std::vector<std::string> reveals_;
    bool quits_when_asked_ = false;
};

}  // namespace korvane::test
