// Against the real Secret Service of the test session (a throwaway
// gnome-keyring, see scripts/in-test-session).
#include "korv/config/secret_store.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "korv/base/ids.hpp"
#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv_test/bus_name.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

using korv_test::SameSecret;
using namespace std::chrono_literals;

// Our items as the Secret Service sees them, whatever schema wrote them.
struct Found {
    // Counts every match, so a write that added a second item instead of replacing the first shows
    // up as 2.
    int count = 0;
    std::string label;
};

// Asks the Secret Service through libsecret itself, not through the store under test, so that a
// test can check what was really written. The null schema in the search leaves the two attributes
// as the sole filter. With several matches the label is that of the last one. Without a service
// the test is marked failed and an empty Found comes back.
Found look_up(const std::string& account) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        ADD_FAILURE() << "no Secret Service: " << (error ? error->message : "?");
        if (error) g_error_free(error);
        return {};
    }
    // The table is made without destroy functions and merely borrows its strings, so `account` has
    // to outlive the search. The casts only satisfy the untyped pointer parameters.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("com.pellmoor.korvane"));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // SECRET_SEARCH_ALL matters for the count: without it libsecret returns just the first match,
    // and a duplicate item would go unnoticed.
    GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    Found f;
    for (GList* l = items; l; l = l->next) {
        ++f.count;
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(l->data));
        f.label = label ? label : "";
        g_free(label);
    }
    // The search hands over both the list and a reference on each item, so both are released here.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    if (error) g_error_free(error);
    g_object_unref(service);
    return f;
}

// Each test its own account: the tests of this file run side by side.
std::string fresh_account() { return "korv-test-" + korv::new_id(); }

TEST(SecretService, StoresReadsBackBinaryExactAndDeletes) {
    auto store = korv::system_secret_store();
    const std::string account = fresh_account();
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // The length is given because the literal starts with NUL bytes; built from the bare pointer
    // the string would be empty. Two NULs, "tail" and 0xff make 7, so the secret is 263 bytes long
    // and holds every byte value at least once.
    bytes += std::string("\0\0tail\xff", 7);

    // An account without an item reads as nullopt, which is how callers tell it from a stored
    // value.
    EXPECT_FALSE(store->read(account).has_value());
    ASSERT_TRUE(store->write(account, bytes).ok());
    EXPECT_PRED_FORMAT2(SameSecret, store->read(account), std::optional<std::string>(bytes));
    Found f = look_up(account);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.label, "Korvane: " + account);

    store->remove(account);
    EXPECT_FALSE(store->read(account).has_value());
    EXPECT_EQ(look_up(account).count, 0);
    store->remove(account);  // a missing item is fine
}

// A second write to an account must replace its item, not add another one. The count is checked
// separately because reading alone could give the new value while an old item stayed behind.
TEST(SecretService, WriteReplacesAndKeepsOneItem) {
    auto store = korv::system_secret_store();
    const std::string account = fresh_account();
    ASSERT_TRUE(store->write(account, "first value").ok());
    ASSERT_TRUE(store->write(account, "second").ok());
    EXPECT_PRED_FORMAT2(SameSecret, store->read(account), std::optional<std::string>("second"));
    EXPECT_EQ(look_up(account).count, 1);
    // An empty string is a value like the others: it reads back as an optional holding "", not as
    // nullopt, and the item stays in place.
    ASSERT_TRUE(store->write(account, "").ok());
    EXPECT_PRED_FORMAT2(SameSecret, store->read(account), std::optional<std::string>(""));
    EXPECT_EQ(look_up(account).count, 1);
    store->remove(account);
}

// The two modules are given the same id on purpose. Keys are kept under the id itself and sign-ins
// under "oauth:" plus the id, so neither overwrites the other.
TEST(SecretService, KeysAndAccountsGoThroughTheProcessStore) {
    const std::string id = fresh_account();
    // Blanks around a key are cut before saving: " sk-one " is stored as "sk-one". The raw item is
    // a compact JSON array of the keys.
    ASSERT_TRUE(korv::keys::set(id, {" sk-one ", "sk-two"}).ok());
    EXPECT_PRED_FORMAT2(korv_test::SameSecrets, korv::keys::get(id),
                        std::optional<std::vector<std::string>>({"sk-one", "sk-two"}));
    EXPECT_PRED_FORMAT2(SameSecret, korv::keys::read_raw(id),
                        std::optional<std::string>(R"(["sk-one","sk-two"])"));

    // 4000000000 is above 2147483647, so a time squeezed into a signed 32-bit number on its way
    // through the store would break the comparison below.
    korv::oauth::Tokens t{"at", "rt", "", "acct", {}, {}, 4000000000u, {}};
    ASSERT_TRUE(korv::oauth::save_all(id, {t}).ok());
    EXPECT_TRUE(korv::oauth::load_all(id) == std::vector<korv::oauth::Tokens>{t});
    EXPECT_EQ(look_up(id).count, 1);
    EXPECT_EQ(look_up("oauth:" + id).count, 1);

    // Two items were written, so two removals are needed to leave nothing behind in the session's
    // keyring.
    korv::keys::remove(id);
    korv::oauth::remove(id);
    EXPECT_FALSE(korv::keys::get(id).has_value());
    EXPECT_TRUE(korv::oauth::load_all(id).empty());
}

TEST(SecretService, BytesThatAreNotUtf8ReadAsNoKeys) {
    auto store = korv::system_secret_store();
    const std::string id = fresh_account();
    // Written through the store directly, which accepts any bytes. 0xff and 0xfe can't occur in
    // UTF-8, so the key layer has to treat the item as absent instead of passing broken text on.
    ASSERT_TRUE(store->write(id, "sk-\xff\xfe").ok());
    EXPECT_FALSE(korv::keys::read_raw(id).has_value());
    EXPECT_FALSE(korv::keys::get(id).has_value());
    store->remove(id);
}

// Without a Secret Service: a key read finds nothing, without waiting long.
void expect_key_read_finds_nothing() {
    // The read runs on its own thread so that the wait can be bounded. The future of std::async
    // still joins in its destructor, so after a timeout the failure is recorded at once but the
    // helper returns only when the read does.
    auto reading = std::async(std::launch::async, [] { return korv::keys::get("prov1"); });
    ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(reading.get().has_value());
}

// Without a Secret Service: saving a key fails with the sentence and the
// bus's own error text, and never the key.
void expect_key_save_fails() {
    korv::Status s = korv::keys::set("prov1", {"sk-1"});
    ASSERT_FALSE(s.ok());
    const std::string prefix = "Couldn't save the key in the Keychain: ";
    EXPECT_EQ(s.error().substr(0, prefix.size()), prefix);
    // Something must follow the prefix; the sentence without the bus's own text would not be
    // enough.
    EXPECT_GT(s.error().size(), prefix.size());
    EXPECT_EQ(s.error().find("sk-1"), std::string::npos);
}

// No session bus at all: reads find nothing, writes fail with the sentence
// and the bus's own error text, and nothing waits for long.
TEST(SecretService, MissingServiceReadsNothingAndWriteFails) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korv-test-bus", 1);
    // The address must be in the environment before this process first connects to the session
    // bus, because GLib hands out an open shared connection without looking at the variable again.
    // The macro is needed since an ASSERT inside a helper leaves just the helper, not the test.
    ASSERT_NO_FATAL_FAILURE(expect_key_read_finds_nothing());
    EXPECT_FALSE(korv::system_secret_store()->read("prov1").has_value());
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());

    ASSERT_NO_FATAL_FAILURE(expect_key_save_fails());

    korv::Status o = korv::oauth::save_all("prov1", {korv::oauth::Tokens{"at", "rt", "", "a", {}, {}, 1, {}}});
    ASSERT_FALSE(o.ok());
    // Searching backwards from position 0 tries that one position, so this is a starts-with check.
    EXPECT_EQ(o.error().rfind("Couldn't save the sign-in in the Keychain: ", 0), 0u);

    korv::keys::remove("prov1");  // ignored
}

// A session bus of its own where nothing provides the Secret Service and
// nothing can be started on demand.
class EmptyBus {
public:
    // Writes a configuration, starts a daemon with it and reads back its address and process id.
    // Any failure leaves address_ empty, which the tests check before they go on.
    EmptyBus() {
        // The new id in the directory name keeps tests that run side by side from sharing a
        // configuration or a socket.
        dir_ = std::filesystem::temp_directory_path() / ("korv-bus-" + korv::new_id());
        std::filesystem::create_directories(dir_);
        const auto conf = dir_ / "bus.conf";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it. The configuration names no service directories, which leaves
        // the bus nothing to start on demand.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << dir_.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy>"
                               "</busconfig>\n";
        // With --fork the started process returns once the daemon is in the background, so the
        // pclose below doesn't wait for the bus to end.
        const std::string cmd = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" +
                                conf.string() + " 2>/dev/null";
        FILE* out = ::popen(cmd.c_str(), "r");
        if (!out) return;
        char line[512];
        // The address comes first and the process id second, each on its own line; the two reads
        // depend on that order.
        if (std::fgets(line, sizeof line, out)) address_ = std::string(line);
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
        // fgets keeps the line end, which would otherwise become part of the bus address.
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
    }
    ~EmptyBus() {
        // The check matters: kill with process id 0 would signal the test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::error_code ec;
        // The overload with an error code doesn't throw on a failed removal, which inside a
        // destructor would end the program.
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    int pid_ = 0;
};

TEST(SecretService, BusWithoutSecretServiceReadsNothingAndWriteFails) {
    EmptyBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    ASSERT_NO_FATAL_FAILURE(expect_key_read_finds_nothing());
    EXPECT_TRUE(korv::oauth::load_all("prov1").empty());

    ASSERT_NO_FATAL_FAILURE(expect_key_save_fails());
    korv::keys::remove("prov1");
}

// Owns the Secret Service's name on the bus and never answers a call.
class WedgedService {
public:
    explicit WedgedService(const std::string& address) {
        GError* error = nullptr;
        // Opens a connection of its own, apart from the shared session one. MESSAGE_BUS_CONNECTION
        // makes GDBus register with the bus, without which the connection could not own a name.
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) {
            ADD_FAILURE() << (error ? error->message : "no connection");
            if (error) g_error_free(error);
            return;
        }
        // The filter goes in before the name is requested, so no call to the name can slip past
        // it. GDBus would otherwise answer unknown calls with an error, and an error is an answer.
        g_dbus_connection_add_filter(conn_, &WedgedService::drop_calls, nullptr, nullptr);
        owned_ = korv_test::request_bus_name(conn_, "org.freedesktop.secrets") == 1u;
    }
    ~WedgedService() {
        if (conn_) g_object_unref(conn_);
    }
    bool owned() const { return owned_; }

private:
    // A filter owns the message it is given: it either passes it on or releases it and returns
    // null, which drops it. Replies and signals must pass, as the reply to the name request
    // arrives on this same connection.
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* conn_ = nullptr;
    bool owned_ = false;
};

// A service that never answers must not hold the caller for the bus's own
// 25-second reply timeout: the store gives up sooner.
TEST(SecretService, ServiceThatNeverAnswersIsGivenUpOn) {
    EmptyBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // Declared after the bus, so it is destroyed first and lets go of its connection while the
    // daemon still runs.
    WedgedService wedged(bus.address());
    ASSERT_TRUE(wedged.owned());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    auto reading = std::async(std::launch::async, [] { return korv::keys::read_raw("prov1"); });
    // The limit lies below the 25 seconds of the bus, so a store that relied on the default
    // timeout would fail here. Reading and writing each get their own 20 seconds.
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(reading.get().has_value());

    auto writing = std::async(std::launch::async, [] { return korv::keys::set("prov1", {"sk-1"}); });
    ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
    korv::Status s = writing.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Couldn't save the key in the Keychain: ", 0), 0u);
}

}  // namespace
