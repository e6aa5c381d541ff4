// Runs in a keyring of its own (see secrets.cmake): it locks the default
// collection, which would disturb any test sharing that keyring.
#include "korv/secret_store.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <chrono>
#include <future>

#include "korv/keys.hpp"
#include "korv/oauth.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

using namespace std::chrono_literals;

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    EXPECT_EQ(locked, 1) << (error ? error->message : "");
    EXPECT_TRUE(secret_collection_get_locked(collection));
    if (error) g_error_free(error);
    g_object_unref(collection);
    g_object_unref(service);
}

// Locking is one-way here (unlocking needs the password prompt), so the
// whole story is one test.
TEST(SecretServiceLocked, ReadsNothingWithoutPromptAndWritesFail) {
    ASSERT_TRUE(korv::keys::set("prov1", {"sk-before"}).ok());
    ASSERT_TRUE(korv::keys::get("prov1").has_value());

    lock_default_collection();

    auto reading = std::async(std::launch::async, [] { return korv::keys::get("prov1"); });
    ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "a read waited for a prompt";
    EXPECT_FALSE(reading.get().has_value());
    EXPECT_FALSE(korv::keys::read_raw("prov1").has_value());
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());

    auto writing = std::async(std::launch::async, [] { return korv::keys::set("prov1", {"sk-after"}); });
    ASSERT_EQ(writing.wait_for(60s), std::future_status::ready) << "a write waited for a prompt";
    korv::Status s = writing.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Couldn't save the key in the Keychain: The default keyring is locked.");

    korv::keys::remove("prov1");  // ignored, must not prompt either
}

}  // namespace
