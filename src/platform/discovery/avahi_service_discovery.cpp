/*
 * Keeps one Avahi client alive and runs service browses and one-off resolves on it. clientChanged
 * drives the browses: when the daemon answers it opens those that were started, when the daemon
 * goes it empties them and reports why, and a failed client is replaced through reconnect().
 * Avahi's callbacks update a browse's instance list, and a posted task then hands the whole list
 * to the handler, so handlers run from the main queue and not inside Avahi. A browse may outlive
 * the discovery object: it reaches it through a weak reference, and the destructor detaches it.
 */
#include "platform/discovery/avahi_service_discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/discovery/avahi_poll.h"
#include "platform/runtime/lifetime.h"
#include "platform/syslog/system_log.h"

namespace kv {

namespace {

constexpr std::string_view kCategory = "bonjour";
// How long to wait before asking again for a system bus or daemon that refused a client.
constexpr auto kRetryDelay = std::chrono::seconds(5);

// Keys are case-insensitive in DNS-SD; a repeated key counts once.
ServiceAdvertiser::TxtRecord txtRecord(AvahiStringList* list) {
    ServiceAdvertiser::TxtRecord txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0 || !key) continue;
        std::string name(key);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // emplace keeps the first of equal keys: "Port=1" then "port=2" yields port = 1. A key
        // without a value is stored with an empty one, and the explicit size keeps zero bytes
        // inside a value.
        if (!name.empty()) txt.emplace(std::move(name), value ? std::string(value, size) : "");
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

std::string addressText(const AvahiAddress* address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof(text), address);
    std::string result = text;
    // A link-local IPv6 address is dialable only with its interface.
    if (address->proto == AVAHI_PROTO_INET6 && result.starts_with("fe80:") && interface >= 0) {
        // fe80::1 seen on eth0 becomes "fe80::1%eth0"; if the index has no name, the bare address
        // is returned.
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(unsigned(interface), name)) result += std::string("%") + name;
    }
    return result;
}

// A daemon that is absent, lost or refusing is told apart from other errors, such as an invalid
// service type, which count as failed.
ServiceBrowser::State stateOfError(int error) {
    return error == AVAHI_ERR_ACCESS_DENIED || error == AVAHI_ERR_NO_DAEMON ||
                   error == AVAHI_ERR_DISCONNECTED
               ? ServiceBrowser::State::denied
               : ServiceBrowser::State::failed;
}

class AvahiBrowse;

}  // namespace

struct AvahiServiceDiscovery::Impl {
    Impl(Queue& main, const Clock& clock, SystemLog& log)
        : main(main), log(log), poll(main, clock) {}

    Queue& main;
    SystemLog& log;
    AvahiQtPoll poll;
    AvahiClient* client = nullptr;
    bool running = false;
    // Why no daemon serves us; the browses report it.
    ServiceBrowser::State down = ServiceBrowser::State::denied;
    // Not owned. start() adds a browse and cancel(), which its destructor also runs, takes it out,
    // so no pointer here outlives its browse.
    std::vector<AvahiBrowse*> browses;  // started and not cancelled
    // One pending resolve() call. Its address is Avahi's userdata, so it sits behind a unique_ptr
    // and stays put when the vector grows.
    struct Resolve {
        Impl* impl = nullptr;
        AvahiServiceResolver* resolver = nullptr;
        std::function<void(std::optional<ResolvedService>)> done;
    };
    std::vector<std::unique_ptr<Resolve>> resolves;
    TimerHandle retry;
    // An outage has been logged: connect() and the connecting state then stay quiet, and the next
    // contact logs the recovery.
    bool saidDown = false;
    bool connecting = false;  // inside avahi_client_new
    // Posted tasks and browses hold weak references to this and check both the lock and the
    // pointer before use.
    Lifetime<Impl> self{this};

    ~Impl();

    void write(LogLevel level, const std::string& message) {
        log.write(level, kLogSubsystem, kCategory, message);
    }

    void connect();
    void reconnect() {
        dropClient();
        connect();
    }
    void dropClient();
    void goDown(ServiceBrowser::State state);
    void scheduleRetry();
    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata);

    void finish(Resolve* r, std::optional<ResolvedService> answer);
    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* hostName, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata);
};

namespace {

// One browse of one service type. Its Avahi browser exists while the daemon serves us; it is
// made again each time the daemon comes back.
class AvahiBrowse final : public ServiceBrowser {
  public:
    AvahiBrowse(std::weak_ptr<AvahiServiceDiscovery::Impl*> owner, std::string type,
                bool resolveTxt)
        : owner_(std::move(owner)), type_(std::move(type)), resolveTxt_(resolveTxt) {}
    ~AvahiBrowse() override { cancel(); }
    AvahiBrowse(const AvahiBrowse&) = delete;
    AvahiBrowse& operator=(const AvahiBrowse&) = delete;

    void start(ResultsHandler onResults, StateHandler onState) override {
        auto* impl = owner();
        // A browse starts once: started_ is not cleared by cancel(), so a cancelled one stays
        // ended. Without an owner the handlers are dropped uncalled.
        if (!impl || started_) return;
        started_ = true;
        onResults_ = std::move(onResults);
        onState_ = std::move(onState);
        impl->browses.push_back(this);
        // Covers the daemon's state at this moment; later changes arrive from the client callback
        // through impl->browses.
        if (impl->running)
            open();
        else
            setState(impl->down);
    }

    // With the handlers cleared, a delivery or state already posted finds nothing to call. This
    // also works after the discovery object is gone, because detach() has nulled the Avahi
    // pointers and close() then frees nothing.
    void cancel() override {
        if (auto* impl = owner()) std::erase(impl->browses, this);
        close(false);
        onResults_ = nullptr;
        onState_ = nullptr;
    }

    // The daemon serves us: browse.
    void open() {
        auto* impl = owner();
        // An open browse is left alone, so a repeated call makes no second browser.
        if (!impl || browser_) return;
        browser_ = avahi_service_browser_new(impl->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             type_.c_str(), nullptr, AvahiLookupFlags(0),
                                             &AvahiBrowse::changed, this);
        if (!browser_) {
            const int error = avahi_client_errno(impl->client);
            impl->write(LogLevel::error,
                        "ricerca di " + type_ + " non riuscita: " + avahi_strerror(error));
            setState(stateOfError(error));
            return;
        }
        setState(State::ready);
    }

    // The daemon went, or so did we: what it found is no longer known.
    void close(bool forget) {
        // The resolvers and the browser belong to the client, so this must run while the client
        // still exists.
        for (auto& i : instances_)
            if (i.resolver) avahi_service_resolver_free(i.resolver);
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        const bool knewSome = !instances_.empty();
        instances_.clear();
        // A browse that held three instances posts one delivery, empty unless others are found
        // before it runs. One that held none posts nothing, so goDown() followed by dropClient()
        // does not report the same loss twice.
        if (forget && knewSome) scheduleDelivery();
    }

    // The client is gone with all it made.
    void detach() {
        // ~Impl calls this before it frees the client; a later cancel() would otherwise free the
        // same objects again.
        for (auto& i : instances_) i.resolver = nullptr;
        browser_ = nullptr;
    }

    // state_ starts empty, so the first state is reported whatever it is, and a repeat of the last
    // one is not.
    void setState(State state) {
        auto* impl = owner();
        if (!impl || state_ == state) return;
        state_ = state;
        std::weak_ptr<AvahiBrowse*> weak = self_;
        impl->main.post([weak, state] {
            if (auto self = weak.lock(); self && *self && (*self)->onState_)
                (*self)->onState_(state);
        });
    }

  private:
    struct Instance {
        ServiceEndpoint endpoint;
        AvahiServiceResolver* resolver = nullptr;
        // Empty when TXT records were not asked for or no answer came; a failure after an answer
        // keeps the last record.
        std::optional<ServiceAdvertiser::TxtRecord> txt;
        // Held back until its TXT record is known (or cannot be), so it is never seen bare.
        bool settled = false;
    };

    AvahiServiceDiscovery::Impl* owner() const {
        auto cell = owner_.lock();
        return cell ? *cell : nullptr;
    }

    // Gathers changes: ten new instances before the queue runs make one post. The list is built
    // when the task runs, so the handler gets the full current set and not the differences.
    void scheduleDelivery() {
        auto* impl = owner();
        if (!impl || deliveryPending_ || !onResults_) return;
        deliveryPending_ = true;
        std::weak_ptr<AvahiBrowse*> weak = self_;
        impl->main.post([weak] {
            auto self = weak.lock();
            if (!self || !*self) return;
            AvahiBrowse& b = **self;
            // Cleared before the handler runs, so that changes it causes can post a new delivery.
            b.deliveryPending_ = false;
            if (!b.onResults_) return;
            std::vector<BrowseResult> results;
            for (const auto& i : b.instances_)
                if (i.settled) results.push_back({i.endpoint, i.txt});
            // The handler may cancel or destroy this browse.
            auto handler = b.onResults_;
            handler(results);
        });
    }

    Instance* find(const ServiceEndpoint& e) {
        auto it = std::find_if(instances_.begin(), instances_.end(),
                               [&](const Instance& i) { return i.endpoint == e; });
        return it == instances_.end() ? nullptr : &*it;
    }

    static void changed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* b = static_cast<AvahiBrowse*>(userdata);
        auto* impl = b->owner();
        if (!impl) return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                ServiceEndpoint e{name ? name : "", type ? type : "", domain ? domain : "",
                                  interface, protocol};
                // A repeated announcement keeps the first entry and its resolver.
                if (b->find(e)) return;
                Instance i{e};
                i.settled = !b->resolveTxt_;
                if (b->resolveTxt_) {
                    // The userdata is the browse, not the instance, since entries move when the
                    // vector grows or shrinks. resolved() finds the instance by the resolver
                    // pointer stored here.
                    i.resolver = avahi_service_resolver_new(
                        impl->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                        AvahiLookupFlags(0), &AvahiBrowse::resolved, b);
                    // Without a resolver no TXT record will come, so the instance is shown without
                    // one instead of being held back for good.
                    if (!i.resolver) i.settled = true;
                }
                b->instances_.push_back(std::move(i));
                // This delivery leaves the instance out unless it is settled by the time the task
                // runs; resolved() then schedules another.
                b->scheduleDelivery();
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                ServiceEndpoint e{name ? name : "", type ? type : "", domain ? domain : "",
                                  interface, protocol};
                auto it = std::find_if(b->instances_.begin(), b->instances_.end(),
                                       [&](const Instance& i) { return i.endpoint == e; });
                if (it == b->instances_.end()) return;
                // Otherwise the resolver would go on answering for an instance that is gone.
                if (it->resolver) avahi_service_resolver_free(it->resolver);
                b->instances_.erase(it);
                b->scheduleDelivery();
                break;
            }
            case AVAHI_BROWSER_FAILURE: {
                // Read before close(), whose own Avahi calls could change the client's last error.
                const int error = avahi_client_errno(impl->client);
                impl->write(LogLevel::error,
                            "ricerca di " + b->type_ + " interrotta: " + avahi_strerror(error));
                b->close(true);
                b->setState(stateOfError(error));
                break;
            }
            // The remaining events mark the progress of the search and change no instance.
            default:
                break;
        }
    }

    // A resolver stays after its first answer: it answers again when the TXT record changes.
    static void resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
        auto* b = static_cast<AvahiBrowse*>(userdata);
        auto it = std::find_if(b->instances_.begin(), b->instances_.end(),
                               [r](const Instance& i) { return i.resolver == r; });
        if (it == b->instances_.end()) return;
        if (event == AVAHI_RESOLVER_FOUND) {
            auto record = txtRecord(txt);
            // An unchanged record makes no delivery. The first answer passes even with an empty
            // record, because the instance is not settled yet.
            if (it->settled && it->txt == record) return;
            it->txt = std::move(record);
        } else {
            // Counts as found without what its record would tell; a new announcement of the
            // instance resolves it again.
            avahi_service_resolver_free(r);
            it->resolver = nullptr;
            // An instance already shown keeps its last record, so there is nothing new to deliver.
            if (it->settled) return;
        }
        it->settled = true;
        b->scheduleDelivery();
    }

    std::weak_ptr<AvahiServiceDiscovery::Impl*> owner_;
    std::string type_;
    bool resolveTxt_;
    bool started_ = false;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<Instance> instances_;
    ResultsHandler onResults_;
    StateHandler onState_;
    std::optional<State> state_;
    bool deliveryPending_ = false;
    Lifetime<AvahiBrowse> self_{this};
};

}  // namespace

AvahiServiceDiscovery::Impl::~Impl() {
    // From here on posted tasks and browses must find no owner, so this comes before anything is
    // taken apart.
    self.end();
    for (auto* b : browses) b->detach();
    // Freeing the client frees its resolvers; their callers still get their one answer.
    for (auto& r : resolves) {
        r->resolver = nullptr;
        // The task holds only the callback, since the Resolve and this object are gone when it
        // runs.
        main.post([done = std::move(r->done)] { done(std::nullopt); });
    }
    resolves.clear();
    retry.cancel();
    if (client) avahi_client_free(client);
}

void AvahiServiceDiscovery::Impl::connect() {
    int error = 0;
    connecting = true;
    // With AVAHI_CLIENT_NO_FAIL a missing daemon still yields a client, which waits in the
    // connecting state. The assignment also replaces the pointer clientChanged may have stored
    // meanwhile, so a client that failed here leaves null behind.
    client = avahi_client_new(poll.get(), AVAHI_CLIENT_NO_FAIL, &Impl::clientChanged, this, &error);
    connecting = false;
    if (!client) {
        // No system bus, or it refused us: the daemon cannot tell us when it appears.
        if (!saidDown)
            write(LogLevel::error,
                  std::string("Avahi non disponibile, nessuna ricerca: ") + avahi_strerror(error));
        saidDown = true;
        // Browses see denied whatever the error was: all but access denied is passed on as a
        // missing daemon, which maps to the same state.
        goDown(stateOfError(error == AVAHI_ERR_ACCESS_DENIED ? error : AVAHI_ERR_NO_DAEMON));
        scheduleRetry();
    }
}

void AvahiServiceDiscovery::Impl::dropClient() {
    // Browses let go first, because freeing the client also frees their browsers and resolvers and
    // would leave them with dead pointers.
    for (auto* b : browses) b->close(true);
    running = false;
    if (client) avahi_client_free(client);
    client = nullptr;
}

void AvahiServiceDiscovery::Impl::goDown(ServiceBrowser::State state) {
    running = false;
    // Kept for browses started during the outage, which report it from start().
    down = state;
    for (auto* b : browses) {
        // Both calls only post and run no handler directly, so the list cannot change during this
        // loop.
        b->close(true);
        b->setState(state);
    }
}

void AvahiServiceDiscovery::Impl::scheduleRetry() {
    // Keeps one retry pending at a time. If the new attempt makes no client, connect() comes back
    // here, so attempts go on every five seconds.
    retry.cancel();
    std::weak_ptr<Impl*> weak = self;
    retry = main.postAfter(kRetryDelay, [weak] {
        if (auto s = weak.lock(); s && *s) (*s)->reconnect();
    });
}

void AvahiServiceDiscovery::Impl::clientChanged(AvahiClient* c, AvahiClientState state,
                                                void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    impl->client = c;  // may run before avahi_client_new returns
    switch (state) {
        // Moving between these three states, as when the host name is registered again, leaves the
        // browses alone; only the first one after an outage opens them.
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon answers whatever its own host name is doing.
            if (impl->running) return;
            if (impl->saidDown) impl->write(LogLevel::info, "Avahi risponde: ricerca ripresa");
            impl->saidDown = false;
            impl->running = true;
            // open() uses impl->client, which is why it is set at the top even when
            // avahi_client_new has not returned.
            for (auto* b : std::vector(impl->browses)) b->open();
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!impl->saidDown)
                impl->write(LogLevel::error,
                            "il demone Avahi non risponde: nessuna ricerca finché non parte");
            impl->saidDown = true;
            impl->goDown(ServiceBrowser::State::denied);
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(c);
            impl->write(LogLevel::error, std::string("Avahi: ") + avahi_strerror(error));
            impl->saidDown = true;
            impl->goDown(stateOfError(error));
            // A client that fails while being made is connect()'s to retry.
            if (impl->connecting) return;
            // Start over outside the client's own callback: a new client waits for the daemon.
            std::weak_ptr<Impl*> weak = impl->self;
            impl->main.post([weak] {
                if (auto s = weak.lock(); s && *s) (*s)->reconnect();
            });
            break;
        }
    }
}

// Ends a one-off resolve with its first answer. The last line destroys `r`, so callers must not
// touch it afterwards; the callback is moved into the posted task before that.
void AvahiServiceDiscovery::Impl::finish(Resolve* r, std::optional<ResolvedService> answer) {
    if (r->resolver) avahi_service_resolver_free(r->resolver);
    main.post([done = std::move(r->done), answer = std::move(answer)] { done(answer); });
    std::erase_if(resolves, [r](const auto& p) { return p.get() == r; });
}

void AvahiServiceDiscovery::Impl::resolved(AvahiServiceResolver*, AvahiIfIndex interface,
                                           AvahiProtocol, AvahiResolverEvent event, const char*,
                                           const char*, const char*, const char* hostName,
                                           const AvahiAddress* address, uint16_t port,
                                           AvahiStringList* txt, AvahiLookupResultFlags,
                                           void* userdata) {
    auto* r = static_cast<Resolve*>(userdata);
    // A failure, or an answer without an address, gives the caller nullopt.
    if (event != AVAHI_RESOLVER_FOUND || !address) {
        r->impl->finish(r, std::nullopt);
        return;
    }
    ResolvedService service;
    service.hostName = hostName ? hostName : "";
    // The first answer ends the resolve, so the list holds this one address. The interface is the
    // one that answered, and it supplies the suffix of a link-local address.
    service.addresses.push_back(addressText(address, interface));
    service.port = port;
    service.txt = txtRecord(txt);
    r->impl->finish(r, std::move(service));
}

AvahiServiceDiscovery::AvahiServiceDiscovery(Queue& main, const Clock& clock, SystemLog& log)
    : impl_(std::make_shared<Impl>(main, clock, log)) {
    // clientChanged may run inside this call, so the Impl is complete, `self` included, before it
    // is made.
    impl_->connect();
}

AvahiServiceDiscovery::~AvahiServiceDiscovery() = default;

std::unique_ptr<ServiceBrowser> AvahiServiceDiscovery::makeBrowser(const std::string& type,
                                                                   bool resolveTxt) {
    // The browse gets only a weak reference, and nothing is searched until its start().
    std::weak_ptr<Impl*> owner = impl_->self;
    return std::make_unique<AvahiBrowse>(std::move(owner), type, resolveTxt);
}

void AvahiServiceDiscovery::resolve(const ServiceEndpoint& endpoint,
                                    std::function<void(std::optional<ResolvedService>)> done) {
    // The refusal goes through the queue like a real answer, so `done` does not run before
    // resolve() returns.
    if (!impl_->running) {
        impl_->main.post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    auto r = std::make_unique<Impl::Resolve>();
    r->impl = impl_.get();
    r->done = std::move(done);
    // An empty domain is passed as null, which leaves the choice to the daemon. r.get() stays
    // valid as userdata after the push_back below, which moves the pointer and not the Resolve.
    r->resolver = avahi_service_resolver_new(
        impl_->client, endpoint.interfaceIndex, endpoint.protocol, endpoint.name.c_str(),
        endpoint.type.c_str(), endpoint.domain.empty() ? nullptr : endpoint.domain.c_str(),
        AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Impl::resolved, r.get());
    // Avahi holds nothing in this case, so `r` can die here once its callback is moved out.
    if (!r->resolver) {
        impl_->main.post([done = std::move(r->done)] { done(std::nullopt); });
        return;
    }
    impl_->resolves.push_back(std::move(r));
}

}  // namespace kv
