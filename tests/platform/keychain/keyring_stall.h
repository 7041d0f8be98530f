#pragma once

// Makes the real keyring "time out" for the next few calls: the process's session-bus connection
// (the one libsecret shares) drops those Secret Service calls before they leave, so no answer
// ever comes and the keychain's own deadline ends the wait. Later calls go through untouched.

#include <atomic>
#include <cstring>

#include "support/gio.h"

namespace kv::test {

class KeyringStall {
  public:
    KeyringStall() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_)
            filter_ = g_dbus_connection_add_filter(bus_, &KeyringStall::filter, this, nullptr);
    }
    ~KeyringStall() {
        if (!bus_) return;
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    KeyringStall(const KeyringStall&) = delete;
    KeyringStall& operator=(const KeyringStall&) = delete;

    bool ready() const { return bus_ != nullptr; }
    // The next `calls` Secret Service calls get no answer.
    void drop(int calls) { remaining_ = calls; }
    int dropped() const { return dropped_; }

  private:
    // Runs on GDBus's worker thread.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        auto* self = static_cast<KeyringStall*>(data);
        if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        // By path: the proxy may address the service by its unique bus name.
        const char* path = g_dbus_message_get_path(message);
        if (!path || std::strncmp(path, "/org/freedesktop/secrets", 24) != 0) return message;
        int left = self->remaining_.load();
        while (left > 0 && !self->remaining_.compare_exchange_weak(left, left - 1)) {}
        if (left <= 0) return message;
        ++self->dropped_;
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    std::atomic<int> remaining_{0};
    std::atomic<int> dropped_{0};
};

}  // namespace kv::test
