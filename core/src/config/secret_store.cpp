/*
 * Keeps one shared store for the process, made on first use; callers hold their own shared_ptr, so
 * replacing it doesn't destroy one still in use.
 */
#include "korv/config/secret_store.hpp"

#include <mutex>
#include <utility>

namespace korv {

namespace {

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;  // guarded by g_store_mutex

}  // namespace

std::shared_ptr<SecretStore> secret_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = system_secret_store();
    return g_store;
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace korv
