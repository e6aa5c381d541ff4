// The gateway on its own for load tests: two routes, a fixed token, the
// given port. Usage: gateway_server <port>; runs until SIGINT or SIGTERM.
// The token is "kv-" followed by 48 zeros.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "korv/base/memory.hpp"
#include "korv/gateway/server.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gateway_server <port>\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits it

    korv::Config config;
    config.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    config.token = "kv-" + std::string(48, '0');
    for (const char* id : {"r1abcd", "r2wxyz"}) {
        korv::Route r;
        r.id = id;
        r.label = std::string("Route ") + id;
        r.model = "model-" + r.id;
        config.routes.push_back(r);
    }
    auto shared = korv::Shared::create(config, [](std::string_view) { return std::nullopt; });
    korv::memory::keep_freed_for_reuse();
    auto running = korv::server::start(shared);
    if (!running.ok()) {
        std::fprintf(stderr, "%s\n", running.error().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    running->stop();
}
