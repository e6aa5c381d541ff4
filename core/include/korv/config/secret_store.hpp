#pragma once
// Where keys and account tokens live: the platform's secret store, behind a
// small interface so the gateway, the window and the tests share one store
// that tests can swap for an in-memory one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korv/base/result.hpp"

namespace korv {

// The service every item of the application is stored under.
inline constexpr std::string_view secret_service_name = "com.pellmoor.korvane";

// Generic items of our service, named by an account string; data is bytes.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item's data, byte for byte; nothing when it is missing or cannot
    // be read without asking the user (locked store, no store at all).
    virtual std::optional<std::string> read(std::string_view account) = 0;

    // Adds the item or replaces its data; on failure the store's own error
    // text (never the data), and any previous item is unchanged.
    virtual Status write(std::string_view account, std::string_view data) = 0;

    // Deletes the item; a missing item or a refusal is ignored.
    virtual void remove(std::string_view account) = 0;
};

// The platform's store (the Secret Service on Linux).
std::shared_ptr<SecretStore> system_secret_store();

// The store the whole process uses: the platform's unless replaced.
std::shared_ptr<SecretStore> secret_store();

// Replaces the process-wide store; nullptr goes back to the platform's.
void set_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace korv
