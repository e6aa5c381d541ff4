/*
 * A map from account to data behind one mutex, which read releases while it sleeps so that
 * overlapping readers can be counted. What the test controls set, a refusal text or a delay, takes
 * effect on the writes and reads that lock after it. The scope object installs its store on
 * construction and passes null to the process-wide setter on destruction.
 */
#include "korv_test/memory_secret_store.hpp"

#include <algorithm>
#include <thread>

namespace korv_test {

std::optional<std::string> MemorySecretStore::read(std::string_view account) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_);
        ++reads_;
        ++active_reads_;
        max_active_reads_ = std::max(max_active_reads_, active_reads_);
        delay = delay_;
    }
    // Sleeping with the lock held would make readers queue, and the recorded peak could not pass
    // 1.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The lookup comes after the delay, so a write made during the sleep is seen by this read.
    std::lock_guard lock(m_);
    --active_reads_;
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

korv::Status MemorySecretStore::write(std::string_view account, std::string_view data) {
    std::lock_guard lock(m_);
    // A refused write leaves the stored items as they were.
    if (refusal_) return korv::fail(*refusal_);
    items_.insert_or_assign(std::string(account), std::string(data));
    return {};
}

void MemorySecretStore::remove(std::string_view account) {
    std::lock_guard lock(m_);
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
}

// Ignores a refusal set by refuse_writes, so a test can still seed items.
void MemorySecretStore::put(std::string_view account, std::string_view data) {
    std::lock_guard lock(m_);
    items_.insert_or_assign(std::string(account), std::string(data));
}

std::optional<std::string> MemorySecretStore::raw(std::string_view account) const {
    std::lock_guard lock(m_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard lock(m_);
    return items_.size();
}

void MemorySecretStore::refuse_writes(std::string error_text) {
    std::lock_guard lock(m_);
    refusal_ = std::move(error_text);
}

void MemorySecretStore::slow_reads(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    delay_ = delay;
}

int MemorySecretStore::max_concurrent_reads() const {
    std::lock_guard lock(m_);
    return max_active_reads_;
}

int MemorySecretStore::reads() const {
    std::lock_guard lock(m_);
    return reads_;
}

MemorySecretStoreScope::MemorySecretStoreScope()
    : store_(std::make_shared<MemorySecretStore>()) {
    korv::set_secret_store(store_);
}

MemorySecretStoreScope::~MemorySecretStoreScope() { korv::set_secret_store(nullptr); }

}  // namespace korv_test
