#pragma once
// What the window asks of the desktop it runs on: web pages, other
// applications and their processes, and waiting. One interface, so
// tests record the calls instead of opening browsers or ending processes.

#include <string>

#include "korv/hookups/desktop.hpp"

namespace korvane::platform {

// The desktop's services, called on the UI thread or from background jobs.
class Services {
public:
    virtual ~Services() = default;

    // Opens a web address in the default browser; false when nothing took it.
    virtual bool open_url(const std::string& url) = 0;
    // Opens an application by its bundle identifier; false when that is not
    // possible here.
    virtual bool open_bundle(const std::string& bundle_id) = 0;
    // Whether a Claude Desktop installation runs now.
    virtual bool is_running(const korv::desktop::Target& target) = 0;
    // Waits on the calling thread (background jobs only).
    virtual void sleep_for(int ms) = 0;

    // Client applications. The paths come from other applications' files,
    // so they are never handed to a shell.
    // Starts the application at an absolute path; false when refused or not started.
    virtual bool open_app(const std::string& path) = 0;
    // Asks the installation's running processes (this user's only) to quit.
    virtual void quit_app(const korv::desktop::Target& target) = 0;
    // Shows a file in the file manager; the outcome is not reported.
    virtual void reveal(const std::string& path) = 0;
};

// The services of a Linux desktop.
class LinuxServices final : public Services {
public:
    bool open_url(const std::string& url) override;
    bool open_bundle(const std::string& bundle_id) override;
    bool is_running(const korv::desktop::Target& target) override;
    void sleep_for(int ms) override;
    bool open_app(const std::string& path) override;
    void quit_app(const korv::desktop::Target& target) override;
    void reveal(const std::string& path) override;
};

}  // namespace korvane::platform
