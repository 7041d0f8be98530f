#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace kv {
namespace {

// The synchronizable mark is an attribute like the others, so a lookup that leaves it out finds
// either variant.
const SecretSchema kSchema = {
    "it.korvaline.Keychain",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// How long a step that was cancelled at the deadline may take to report before it is abandoned.
constexpr guint kGraceMs = 1000;

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, GObjectUnref>;
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// Accepts exactly the well-formed UTF-8 of Unicode (no overlong forms, surrogates or code points
// above U+10FFFF); NUL is a character like any other.
bool isValidUtf8(std::string_view s) {
    auto b = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::uint8_t c = b[i];
        std::size_t extra;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        if (b[i + 1] < lo || b[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((b[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// One keychain call. Its libsecret steps run on a private main context, so that a deadline can
// cancel them without touching the caller's event loop; a step that ignores the cancellation is
// abandoned rather than waited for.
class Operation {
public:
    explicit Operation(std::chrono::milliseconds timeout) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        cancellable_ = g_cancellable_new();
        auto ms = std::clamp<std::int64_t>(timeout.count(), 1, G_MAXUINT);
        deadline_ = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(deadline_, &Operation::onDeadline, this, nullptr);
        g_source_attach(deadline_, context_);
    }
    ~Operation() {
        if (service_) g_object_unref(service_);
        for (GSource* s : {deadline_, grace_}) {
            if (!s) continue;
            g_source_destroy(s);
            g_source_unref(s);
        }
        // Dropping the service ends its signal subscriptions, whose clean-up GDBus schedules on
        // this context; it would never run once the context is gone.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs one asynchronous step until it reports. Null when the deadline passed and the step
    // did not report within the grace period; the operation is then over.
    template <class Start>
    ResultPtr await(Start&& start) {
        if (stalled_) return nullptr;
        auto* step = new Step;
        start(cancellable_, &Operation::onReady, step);
        while (!step->result && !stalled_) g_main_context_iteration(context_, TRUE);
        // An abandoned step still holds `step` as its callback data, so it must outlive us.
        if (!step->result) return nullptr;
        ResultPtr result(step->result);
        delete step;
        return result;
    }

    // The session bus and, on it, the Secret Service with an open session. Null when either is
    // missing: there is no other place to keep secrets.
    SecretService* service() {
        if (service_) return service_;
        ResultPtr bus = await([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            g_bus_get(G_BUS_TYPE_SESSION, c, cb, d);
        });
        if (!bus) return nullptr;
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(bus.get(), &error);
        if (!connection) {
            g_clear_error(&error);
            return nullptr;
        }
        // GLib's shared session connection would otherwise end the process when the bus goes.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);

        ResultPtr opened = await([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb,
                                d);
        });
        if (!opened) return nullptr;
        service_ = secret_service_open_finish(opened.get(), &error);
        g_clear_error(&error);
        return service_;
    }

private:
    struct Step {
        GAsyncResult* result = nullptr;
    };

    static void onReady(GObject*, GAsyncResult* result, gpointer data) {
        static_cast<Step*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    static gboolean onDeadline(gpointer data) {
        auto* self = static_cast<Operation*>(data);
        g_cancellable_cancel(self->cancellable_);
        self->grace_ = g_timeout_source_new(kGraceMs);
        g_source_set_callback(self->grace_, &Operation::onGrace, self, nullptr);
        g_source_attach(self->grace_, self->context_);
        return G_SOURCE_REMOVE;
    }
    static gboolean onGrace(gpointer data) {
        static_cast<Operation*>(data)->stalled_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GSource* deadline_ = nullptr;
    GSource* grace_ = nullptr;
    SecretService* service_ = nullptr;
    bool stalled_ = false;
};

// The strings must outlive the table.
Attributes makeAttributes(const std::string& service, const std::string& account,
                          const char* synchronizable) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    if (synchronizable)
        g_hash_table_insert(table.get(), const_cast<char*>("synchronizable"),
                            const_cast<char*>(synchronizable));
    return table;
}

const char* flagText(bool b) { return b ? "true" : "false"; }

// Attributes are C strings: an embedded NUL would silently name another account.
bool usable(std::string_view account) { return account.find('\0') == std::string_view::npos; }

bool clear(Operation& op, SecretService* service, GHashTable* attributes) {
    ResultPtr r = op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_clear(service, &kSchema, attributes, c, cb, d);
    });
    if (!r) return false;
    GError* error = nullptr;
    secret_service_clear_finish(service, r.get(), &error);  // false without an error: none there
    bool ok = error == nullptr;
    g_clear_error(&error);
    return ok;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(SecretServiceOptions options)
    : options_(std::move(options)) {}

Result<std::optional<std::string>, KeychainError> SecretServiceKeychain::read(
    std::string_view account) const {
    constexpr auto unavailable = KeychainError::unavailable;
    try {
        // No item can have such a name, but saying "none" would invite a caller to make one.
        if (!usable(account)) return fail(unavailable);
        Operation op(options_.timeout);
        SecretService* service = op.service();
        if (!service) return fail(unavailable);
        std::string accountText(account);
        Attributes attributes = makeAttributes(options_.service, accountText, nullptr);
        ResultPtr r = op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_lookup(service, &kSchema, attributes.get(), c, cb, d);
        });
        if (!r) return fail(unavailable);
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_finish(service, r.get(), &error);
        // libsecret answers "no item" with neither a value nor an error.
        const bool failed = error != nullptr;
        g_clear_error(&error);
        if (failed) return fail(unavailable);
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        std::optional<std::string> text;
        if (isValidUtf8({data, length})) text.emplace(data, length);
        secret_value_unref(value);
        if (!text) return fail(KeychainError::notText);
        return text;
    } catch (...) {
        return fail(unavailable);
    }
}

bool SecretServiceKeychain::save(std::string_view text, std::string_view account,
                                 bool synchronizable) {
    try {
        if (!usable(account)) return false;
        Operation op(options_.timeout);
        SecretService* service = op.service();
        if (!service) return false;
        std::string accountText(account);

        // Storing replaces an item with the same attributes in one step, so the account is never
        // empty; only then does the other variant go.
        Attributes attributes =
            makeAttributes(options_.service, accountText, flagText(synchronizable));
        SecretValue* value =
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
        ResultPtr r = op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_store(service, &kSchema, attributes.get(), nullptr,
                                 options_.service.c_str(), value, c, cb, d);
        });
        secret_value_unref(value);
        if (!r) return false;
        GError* error = nullptr;
        bool stored = secret_service_store_finish(service, r.get(), &error);
        g_clear_error(&error);
        if (!stored) return false;

        Attributes other = makeAttributes(options_.service, accountText, flagText(!synchronizable));
        return clear(op, service, other.get());
    } catch (...) {
        return false;
    }
}

bool SecretServiceKeychain::remove(std::string_view account) {
    try {
        if (!usable(account)) return false;
        Operation op(options_.timeout);
        SecretService* service = op.service();
        if (!service) return false;
        std::string accountText(account);
        Attributes attributes = makeAttributes(options_.service, accountText, nullptr);
        return clear(op, service, attributes.get());
    } catch (...) {
        return false;
    }
}

}  // namespace kv
