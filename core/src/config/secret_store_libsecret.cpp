// The Secret Service (gnome-keyring, KWallet, ...) through libsecret. Only
// the calls that never show a prompt are used: a locked collection or a
// missing service must not block a gateway thread behind a dialog nobody
// sees, so such a read finds nothing and such a write fails.
#if !defined(__APPLE__)

#include "korv/config/secret_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korv {

namespace {

// Long enough for a busy keyring daemon, short enough that a wedged one
// cannot hold the caller for the D-Bus default of 25 seconds.
constexpr auto call_deadline = std::chrono::seconds(10);

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it, or the attribute
// names, would leave items already stored unfound. The null name ends the attribute list.
const SecretSchema& schema() {
    static const SecretSchema s = {
        "com.pellmoor.korvane.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

// Cancels the calls made while it lives once the deadline has passed.
class Deadline {
public:
    // The clock starts here and covers everything called with this cancellable, so connecting,
    // searching and deleting share one ten-second allowance instead of getting ten each.
    Deadline() : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, call_deadline, [this] { return done_; })) {
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            // done_ changes under the lock so the watcher can't miss it between testing the
            // predicate and going to sleep; otherwise join could wait out the whole deadline.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        // The watcher may still be using cancellable_, so it must end before the reference is
        // dropped.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

// Owns a GError and gives its readable text.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
    std::string text() const {
        // An empty slot still gives a text, so a caller can report a null result that came without
        // an error.
        if (!error) return "error code 0";
        if (error->message && error->message[0] != '\0') return error->message;
        return "error code " + std::to_string(error->code);
    }
};

template <class T>
struct GObjectRef {
    // An owned reference, or null when the call that made it failed; copying is off because two
    // owners would release it twice.
    T* p = nullptr;
    explicit GObjectRef(T* q) : p(q) {}
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
    std::string service{secret_service_name};
    std::string account;
    // The table has no free functions and stores bare pointers into service and account, so it
    // must not outlive them; a copy would point into the strings of the object it was copied from.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    explicit Attributes(std::string_view a) : account(a) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

SecretService* connect(GCancellable* cancel, GError** error) {
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, error);
}

class LibsecretStore final : public SecretStore {
public:
    std::optional<std::string> read(std::string_view account) override {
        Deadline deadline;
        ErrorSlot err;
        GObjectRef<SecretService> service(connect(deadline.get(), err.out()));
        if (!service.p) return std::nullopt;
        Attributes attrs(account);
        // No SECRET_SEARCH_UNLOCK: a locked item comes back without its
        // secret instead of raising an unlock prompt.
        ItemList found{secret_service_search_sync(service.p, &schema(), attrs.table,
                                                  SECRET_SEARCH_LOAD_SECRETS,
                                                  deadline.get(), err.out())};
        for (GList* l = found.items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) continue;
            // This hands over a reference, or null if no secret was loaded. The bytes belong to
            // value, so they are copied with their length before it is released.
            SecretValue* value = secret_item_get_secret(item);
            if (!value) continue;
            gsize size = 0;
            const gchar* bytes = secret_value_get(value, &size);
            std::string data(bytes ? bytes : "", bytes ? size : 0);
            secret_value_unref(value);
            return data;
        }
        return std::nullopt;
    }

    Status write(std::string_view account, std::string_view data) override {
        Deadline deadline;
        ErrorSlot err;
        GObjectRef<SecretService> service(connect(deadline.get(), err.out()));
        if (!service.p) return fail(err.text());
        GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
            service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(),
            err.out()));
        if (!collection.p) {
            // Null without an error means no collection carries the default alias, which needs its
            // own message.
            if (err.error) return fail(err.text());
            return fail("The Secret Service has no default keyring.");
        }
        // Creating an item in a locked collection would ask to unlock it.
        if (secret_collection_get_locked(collection.p)) {
            return fail("The default keyring is locked.");
        }
        Attributes attrs(account);
        std::string label = "Korvane: " + std::string(account);
        // The length is passed because a string_view need not end in a null byte.
        SecretValue* value =
            secret_value_new(data.data(), static_cast<gssize>(data.size()),
                             "application/octet-stream");
        // REPLACE overwrites an item with the same attributes, so a second write for an account
        // updates its entry instead of adding another.
        GObjectRef<SecretItem> item(secret_item_create_sync(
            collection.p, &schema(), attrs.table, label.c_str(), value,
            SECRET_ITEM_CREATE_REPLACE, deadline.get(), err.out()));
        secret_value_unref(value);
        if (!item.p) return fail(err.text());
        return {};
    }

    // Best effort: errors are dropped, and locked items stay because deleting them could prompt.
    void remove(std::string_view account) override {
        Deadline deadline;
        ErrorSlot err;
        GObjectRef<SecretService> service(connect(deadline.get(), err.out()));
        if (!service.p) return;
        Attributes attrs(account);
        // SECRET_SEARCH_ALL asks for each match, not just the first, so duplicates go too.
        ItemList found{secret_service_search_sync(service.p, &schema(), attrs.table,
                                                  SECRET_SEARCH_ALL, deadline.get(),
                                                  err.out())};
        for (GList* l = found.items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) continue;
            // A fresh slot per item: GLib forbids passing in a GError that is already set, and one
            // failed delete must not stop the rest.
            ErrorSlot ignored;
            secret_item_delete_sync(item, deadline.get(), ignored.out());
        }
    }
};

}  // namespace

// The store keeps no state between calls, each of which gets the service for itself, so separate
// instances see the same items.
std::shared_ptr<SecretStore> system_secret_store() {
    return std::make_shared<LibsecretStore>();
}

}  // namespace korv

#endif
