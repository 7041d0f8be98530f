// A keychain with no Secret Service behind it must fail closed: nothing stored anywhere else, and
// no caller left waiting. Each case needs a process of its own (GLib keeps one session bus per
// process), so CTest runs them one at a time with --gtest_filter.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/keychain/secret_service_keychain.h"
#include "platform/storage/temp_dir.h"
#include "support/gio.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class KeychainUnavailable : public testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.path();
        ASSERT_FALSE(home_.empty());
        // Everywhere a fallback store could write, and libsecret told to prefer its file store.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        setenv("SECRET_BACKEND", "file", 1);
    }

    void expectFailsClosed(SecretServiceKeychain& keychain) {
        EXPECT_FALSE(keychain.save("secret", "device-identity", false));
        EXPECT_FALSE(keychain.save("secret", "mac-profiles-v1", true));
        auto read = keychain.read("device-identity");
        ASSERT_FALSE(read) << "no answer is not a missing item";
        EXPECT_EQ(read.error(), KeychainError::unavailable);
        EXPECT_FALSE(keychain.remove("device-identity"));
        EXPECT_TRUE(fs::is_empty(home_)) << "something was written under " << home_;
    }

    test::TempDir dir_;
    fs::path home_;
};

TEST_F(KeychainUnavailable, NoSessionBus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    SecretServiceKeychain keychain;
    expectFailsClosed(keychain);
}

// Drops every method call addressed to this connection, so callers get no answer at all.
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

// Needs a session bus (dbus-run-session) on which it plays a Secret Service that never answers.
// Without the keychain's own deadline each call would wait for D-Bus's 25 s default; the CTest
// timeout is set below that.
TEST_F(KeychainUnavailable, SilentService) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address) << "run under dbus-run-session";
    GError* error = nullptr;
    GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(silent) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    guint32 owned = 0;
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
    ASSERT_EQ(owned, 1u) << "org.freedesktop.secrets already has an owner";
    g_dbus_connection_add_filter(silent, dropCalls, nullptr, nullptr);

    SecretServiceKeychain keychain({.timeout = std::chrono::milliseconds(500)});
    expectFailsClosed(keychain);

    g_dbus_connection_close_sync(silent, nullptr, nullptr);
    g_object_unref(silent);
}

}  // namespace
}  // namespace kv
