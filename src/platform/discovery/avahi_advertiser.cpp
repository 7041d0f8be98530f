/*
 * Announces one service on the local network through the Avahi daemon and keeps it announced
 * across name conflicts and daemon restarts. The wanted service is stored first and registered
 * only while the client is running, so publish() may come before the daemon is up: the client
 * callback registers it later. Registration fills an entry group and commits it; the group
 * callback then reports success, or a collision that leads to another name and a new registration.
 * All state lives in Impl, whose address Avahi holds as the callbacks' userdata.
 */
#include "platform/discovery/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <optional>

#include "platform/discovery/avahi_poll.h"
#include "platform/runtime/lifetime.h"
#include "platform/syslog/system_log.h"

namespace kv {

namespace {

constexpr std::string_view kCategory = "bonjour";

std::string serviceType(const std::string& type) {
    // Drops the root dot of a fully qualified type: "_http._tcp." becomes "_http._tcp".
    if (!type.empty() && type.back() == '.') return type.substr(0, type.size() - 1);
    return type;
}

// The caller owns the list and frees it with avahi_string_list_free. An empty record gives a null
// pointer, which is how Avahi represents an empty list.
AvahiStringList* makeTxt(const ServiceAdvertiser::TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    return list;
}

}  // namespace

struct AvahiAdvertiser::Impl {
    Impl(Queue& main, const Clock& clock, SystemLog& log)
        : main(main), log(log), poll(main, clock) {}

    Queue& main;
    SystemLog& log;
    // The client works through this poll object, so the client has to be freed first; the
    // advertiser's destructor does that with dropClient() before the members go.
    AvahiQtPoll poll;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Set by publish() and cleared by stop(). It survives a reconnect, which is how the service
    // gets announced again after a daemon restart.
    std::optional<Service> service;
    std::string name;  // the name in use, after conflicts
    // Set when the commit call is accepted. Whether the name holds on the network is known only
    // later, through groupChanged().
    bool committed = false;
    // Limits the "daemon not answering" message to one until the client has been running again.
    bool saidUnavailable = false;
    // Source of weak handles for posted tasks: a task that runs after destruction finds the handle
    // expired and does nothing.
    Lifetime<Impl> self{this};

    void write(LogLevel level, const std::string& message) {
        log.write(level, kLogSubsystem, kCategory, message);
    }

    // ---- client and entry group ----
    void connect() {
        int error = 0;
        // With AVAHI_CLIENT_NO_FAIL the client is created even when no daemon runs; it reports
        // AVAHI_CLIENT_CONNECTING and waits.
        client =
            avahi_client_new(poll.get(), AVAHI_CLIENT_NO_FAIL, &Impl::clientChanged, this, &error);
        if (!client)
            write(LogLevel::error,
                  std::string("Avahi non disponibile, nessun annuncio: ") + avahi_strerror(error));
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        // Without this, registerService() called from the first running state would see a null
        // client and return without registering.
        impl->client = c;  // may run before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                impl->saidUnavailable = false;
                impl->registerService();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name changed or conflicts: our records go until the daemon settles.
                if (impl->group) avahi_entry_group_reset(impl->group);
                // The running state comes again once the daemon has settled, and registerService()
                // then refills the same group.
                impl->committed = false;
                break;
            case AVAHI_CLIENT_CONNECTING:
                if (!impl->saidUnavailable)
                    impl->write(LogLevel::error,
                                "il demone Avahi non risponde: nessun annuncio finché non parte");
                impl->saidUnavailable = true;
                break;
            case AVAHI_CLIENT_FAILURE: {
                const int error = avahi_client_errno(c);
                impl->write(LogLevel::error, std::string("Avahi: ") + avahi_strerror(error));
                if (error == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: start over and wait for it, outside its own callback.
                    std::weak_ptr<Impl*> weak = impl->self;
                    impl->main.post([weak] {
                        if (auto s = weak.lock()) (*s)->reconnect();
                    });
                }
                break;
            }
        }
    }

    void reconnect() {
        dropClient();
        connect();
    }

    void dropClient() {
        // The group goes before its client, because avahi_client_free also frees the groups that
        // still belong to it. Nulling both pointers makes a repeated call harmless; service and
        // name stay for the next connection.
        if (group) avahi_entry_group_free(group);
        group = nullptr;
        committed = false;
        if (client) avahi_client_free(client);
        client = nullptr;
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        // Avahi can call this from inside avahi_entry_group_new, before the caller has stored the
        // result.
        impl->group = g;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                impl->write(LogLevel::info, "servizio annunciato come «" + impl->name + "»");
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // This is a conflict with another host, found after the commit. A name already
                // taken on this machine shows up as a return code in registerService() instead.
                impl->takeAlternativeName();
                impl->registerService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                impl->write(LogLevel::error, std::string("annuncio non riuscito: ") +
                                                 avahi_strerror(avahi_client_errno(impl->client)));
                break;
            default:
                break;
        }
    }

    void takeAlternativeName() {
        // Avahi derives the next name from the current one, for example "Studio" to "Studio #2"
        // and then "Studio #3". The result is copied into name before it is freed; on null the
        // name stays as it was.
        char* next = avahi_alternative_service_name(name.c_str());
        if (next) {
            write(LogLevel::notice, "nome «" + name + "» già in uso, provo «" + next + "»");
            name = next;
            avahi_free(next);
        }
    }

    void registerService() {
        // Returning here is not an error: publish() stores the service beforehand, and the client
        // callback calls again when the running state is reached.
        if (!client || !service || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group) group = avahi_entry_group_new(client, &Impl::groupChanged, this);
        if (!group) {
            write(LogLevel::error,
                  std::string("Avahi: ") + avahi_strerror(avahi_client_errno(client)));
            return;
        }
        // The group is reused for the client's whole life, so earlier records must go before new
        // ones are added; otherwise a second publish() would add to the first.
        avahi_entry_group_reset(group);
        committed = false;
        const std::string type = serviceType(service->type);
        // A name taken locally fails at once; try the alternatives a bounded number of times.
        for (int attempt = 0; attempt < 20; ++attempt) {
            AvahiStringList* txt = makeTxt(service->txt);
            // The unspecified interface and protocol announce on all of them; the null domain and
            // host leave the daemon's defaults. The call serialises txt, so the list can be freed
            // right after.
            const int rc = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                type.c_str(), nullptr, nullptr, service->port, txt);
            avahi_string_list_free(txt);
            if (rc == AVAHI_ERR_COLLISION) {
                // When all 20 attempts collide, the loop ends with committed still false, so
                // isRunning() reports false.
                takeAlternativeName();
                avahi_entry_group_reset(group);
                continue;
            }
            if (rc < 0) {
                write(LogLevel::error, std::string("annuncio non riuscito: ") + avahi_strerror(rc));
                return;
            }
            const int commit = avahi_entry_group_commit(group);
            if (commit < 0) {
                write(LogLevel::error,
                      std::string("annuncio non riuscito: ") + avahi_strerror(commit));
                return;
            }
            committed = true;
            return;
        }
    }
};

AvahiAdvertiser::AvahiAdvertiser(Queue& main, const Clock& clock, SystemLog& log)
    : impl_(std::make_unique<Impl>(main, clock, log)) {
    impl_->connect();
}

AvahiAdvertiser::~AvahiAdvertiser() { impl_->dropClient(); }

void AvahiAdvertiser::publish(const Service& service) {
    impl_->service = service;
    // Starts again from the requested name, dropping any alternative taken in an earlier conflict.
    impl_->name = service.name;
    impl_->registerService();
}

void AvahiAdvertiser::updateTxt(const TxtRecord& txt) {
    if (!impl_->service) return;
    impl_->service->txt = txt;
    if (!impl_->group || !impl_->committed) return;  // registration sends the newest record
    AvahiStringList* list = makeTxt(txt);
    // Replaces only the TXT data of the live entry, without a reset that would withdraw the
    // service. Avahi finds the entry by name and type, so this needs the name in use, not
    // service->name, which may differ after a conflict.
    const int rc = avahi_entry_group_update_service_txt_strlst(
        impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        impl_->name.c_str(), serviceType(impl_->service->type).c_str(), nullptr, list);
    avahi_string_list_free(list);
    if (rc < 0)
        impl_->write(LogLevel::error,
                     std::string("aggiornamento TXT non riuscito: ") + avahi_strerror(rc));
}

void AvahiAdvertiser::stop() {
    // With the service cleared, a later running state or collision callback registers nothing.
    // Client and group are kept for the next publish().
    impl_->service.reset();
    if (impl_->group) avahi_entry_group_reset(impl_->group);
    impl_->committed = false;
}

bool AvahiAdvertiser::isRunning() const {
    // committed alone is not enough: it can still be true after the connection has failed, until
    // the posted reconnect resets it.
    return impl_->client && avahi_client_get_state(impl_->client) == AVAHI_CLIENT_S_RUNNING &&
           impl_->committed;
}

// Empty before the first publish(), and still the last name used after stop().
std::string AvahiAdvertiser::currentName() const { return impl_->name; }

}  // namespace kv
