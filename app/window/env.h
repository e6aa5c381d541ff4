#pragma once
// What the window is given from outside: the desktop services, the job
// runner and the folders of the client applications. The secret store is
// process-wide (korv::set_secret_store) and the data folder and Codex home
// come from KORVANE_DATA_DIR and CODEX_HOME, as the core reads them.

#include "korv/hookups/desktop.hpp"

namespace korvane::platform {
class Services;
}

namespace korvane::app {

class Jobs;

struct AppEnv {
    platform::Services& platform;  // web pages, processes, waiting
    Jobs& jobs;                    // background work
    korv::desktop::Places places;  // home and system folders of Claude Desktop
    bool poll_timer = true;        // off in tests, which call poll_tick() themselves
};

}  // namespace korvane::app
