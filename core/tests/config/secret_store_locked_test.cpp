// Runs in a keyring of its own (see secrets.cmake): it locks the default
// collection, which would disturb any test sharing that keyring.
#include "korv/config/secret_store.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv_test/bus_name.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

using namespace std::chrono_literals;

// Stands in for the keyring's password dialog: it takes the prompter's bus
// name, counts every call it gets and never answers, so a prompt would both
// show here and leave its caller waiting.
class PromptWatch {
public:
    PromptWatch() {
        GError* error = nullptr;
        conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!conn_) {
            ADD_FAILURE() << (error ? error->message : "no session bus");
            if (error) g_error_free(error);
            return;
        }
        filter_ = g_dbus_connection_add_filter(conn_, &PromptWatch::filter, this, nullptr);
        auto result = korv_test::request_bus_name(conn_, "org.gnome.keyring.SystemPrompter");
        if (!result) return;
        // 1: now the owner; 4: this process already was.
        EXPECT_TRUE(*result == 1u || *result == 4u) << "could not own the prompter name";
    }
    ~PromptWatch() {
        if (!conn_) return;
        g_dbus_connection_remove_filter(conn_, filter_);
        g_object_unref(conn_);
    }
    int calls() const { return calls_.load(); }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const gchar* iface = g_dbus_message_get_interface(message);
            if (iface && g_str_has_prefix(iface, "org.gnome.keyring.internal.Prompter")) {
                ++static_cast<PromptWatch*>(self)->calls_;
            }
        }
        return message;
    }

    GDBusConnection* conn_ = nullptr;
    guint filter_ = 0;
    std::atomic<int> calls_{0};
};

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
    PromptWatch prompts;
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
    EXPECT_EQ(prompts.calls(), 0) << "the keyring was asked to show a prompt";
}

// The watch itself: an unlock request does reach it (so zero above means
// no prompt, not a watch that sees nothing).
TEST(SecretServiceLocked, PromptWatchSeesAnUnlockPrompt) {
    PromptWatch prompts;
    lock_default_collection();
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GCancellable* cancel = g_cancellable_new();
    std::thread stopper([cancel, &prompts] {
        for (int i = 0; i < 600 && prompts.calls() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        g_cancellable_cancel(cancel);
    });
    GList* objects = g_list_append(nullptr, collection);
    secret_service_unlock_sync(service, objects, cancel, nullptr, &error);
    stopper.join();
    g_list_free(objects);
    if (error) g_error_free(error);
    g_object_unref(cancel);
    g_object_unref(collection);
    g_object_unref(service);
    EXPECT_GT(prompts.calls(), 0);
}

}  // namespace
