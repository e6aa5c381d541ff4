#pragma once
// An in-memory secret store for tests, installed as the process-wide store
// while a MemorySecretStoreScope lives.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korv/config/secret_store.hpp"

namespace korv_test {

class MemorySecretStore final : public korv::SecretStore {
public:
    std::optional<std::string> read(std::string_view account) override;
    korv::Status write(std::string_view account, std::string_view data) override;
    void remove(std::string_view account) override;

    // Test controls and views.
    void put(std::string_view account, std::string_view data);
    std::optional<std::string> raw(std::string_view account) const;
    std::size_t size() const;
    // Every later write fails with this text (the store's own error text).
    void refuse_writes(std::string error_text);
    // Every read takes this long, so overlapping readers would be seen.
    void slow_reads(std::chrono::milliseconds delay);
    // The most reads that ever ran at the same time.
    int max_concurrent_reads() const;
    int reads() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::string, std::less<>> items_;
    std::optional<std::string> refusal_;
    std::chrono::milliseconds delay_{0};
    int active_reads_ = 0;
    int max_active_reads_ = 0;
    int reads_ = 0;
};

// Installs a fresh MemorySecretStore as the process-wide store and puts the
// platform's back when it goes.
class MemorySecretStoreScope {
public:
    MemorySecretStoreScope();
    ~MemorySecretStoreScope();
    MemorySecretStoreScope(const MemorySecretStoreScope&) = delete;
    MemorySecretStoreScope& operator=(const MemorySecretStoreScope&) = delete;

    MemorySecretStore& store() { return *store_; }

private:
    std::shared_ptr<MemorySecretStore> store_;
};

}  // namespace korv_test
