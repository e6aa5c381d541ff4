#pragma once
// Taking a well-known name on a D-Bus connection, for stand-ins of desktop
// services.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>

namespace korv_test {

// Asks the bus for `name` without queueing; the bus's reply code (1: now the
// owner, 3: someone else has it, 4: this connection already had it), or none
// when the call failed (recorded as a test failure).
inline std::optional<guint32> request_bus_name(GDBusConnection* conn, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << (error ? error->message : "RequestName failed");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
}

}  // namespace korv_test
