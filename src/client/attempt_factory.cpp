/*
 * Describes what a connection attempt should dial and turns it into a transport the caller still
 * has to start. Targets come from the static constructors and makeTransport picks TCP, a resolving
 * wrapper or QUIC by their kind. The wrapper resolves its service on the main queue, then moves
 * through the addresses, passing on the state of the one in use. For a punched path the caller
 * first asks for a mapping, then puts the socket it receives into the target, so QUIC leaves from
 * the port STUN saw.
 */
#include "client/attempt_factory.h"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/net/datagram_port.h"
#include "platform/net/quic_transport.h"
#include "platform/net/tcp_transport.h"

namespace kv::client {

AttemptTarget AttemptTarget::hostAndPort(std::string host, std::uint16_t port) {
    AttemptTarget t;
    t.kind = Kind::hostPort;
    t.host = std::move(host);
    t.port = port;
    return t;
}

AttemptTarget AttemptTarget::advertised(ServiceEndpoint service) {
    AttemptTarget t;
    t.kind = Kind::service;
    t.service = std::move(service);
    return t;
}

AttemptTarget AttemptTarget::quicPinned(std::string host, std::uint16_t port, Bytes digest,
                                        std::shared_ptr<net::UdpPort> socket) {
    AttemptTarget t;
    t.kind = Kind::quic;
    t.host = std::move(host);
    t.port = port;
    t.certificateDigest = std::move(digest);
    t.socket = std::move(socket);
    return t;
}

AttemptTarget AttemptTarget::punched(std::string host, std::uint16_t port,
                                     const traversal::HolePunch::QuicParameters& parameters,
                                     std::shared_ptr<net::UdpPort> socket) {
    // The certificate digest is pinned as for any QUIC target; only the options are added on top.
    AttemptTarget t =
        quicPinned(std::move(host), port, parameters.pinnedCertificateHash, std::move(socket));
    t.quicOptions = parameters.options;
    return t;
}

// Completes before returning, on the caller's own thread, so callers must be ready for `done` to
// run inside the call.
void AttemptFactory::mapping(std::uint16_t, MappingCompletion done) { done(std::nullopt, nullptr); }

std::string AttemptTarget::description() const {
    if (kind == Kind::service && service) return service->name + "." + service->type;
    // Only an IPv6 literal has a colon in the host. Brackets keep its port apart: "fe80::1" with
    // port 5900 becomes "[fe80::1]:5900".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
           (kind == Kind::quic ? " (QUIC)" : "");
}

namespace {

// An advertised service: resolved afresh when started (its addresses may have changed since it
// was seen), then each address is dialled in turn until one answers.
class ResolvingTransport final : public net::StreamTransport {
  public:
    // Everything lives in a shared Core that the resolving and dialling callbacks hold weakly, so
    // the transport can be destroyed while one is pending: the callback then finds no core and
    // returns.
    ResolvingTransport(ServiceDiscovery* discovery, Queue& main, ServiceEndpoint service)
        : core_(std::make_shared<Core>()) {
        core_->discovery = discovery;
        core_->main = &main;
        core_->service = std::move(service);
    }
    ~ResolvingTransport() override = default;
    ResolvingTransport(const ResolvingTransport&) = delete;
    ResolvingTransport& operator=(const ResolvingTransport&) = delete;

    void setStateHandler(StateHandler handler) override { core_->onState = std::move(handler); }
    void setReceiveHandler(ReceiveHandler handler) override {
        core_->onReceive = std::move(handler);
    }
    void start(std::shared_ptr<Queue> queue) override {
        // Set before anything is posted, because every report goes through this queue. The
        // handlers must be in place by now too: they are read later without the lock.
        core_->queue = std::move(queue);
        std::weak_ptr<Core> weak = core_;
        // Discovery is used from the main queue only, whatever thread calls start.
        core_->main->post([weak] {
            auto core = weak.lock();
            if (!core) return;
            if (!core->discovery) {
                core->fail();
                return;
            }
            core->discovery->resolve(core->service,
                                     [weak](std::optional<ResolvedService> resolved) {
                                         if (auto c = weak.lock()) c->resolved(std::move(resolved));
                                     });
        });
    }
    void send(Bytes data, Completion completion) override {
        // Meant for use after ready has been reported. Before an address is dialled there is no
        // inner transport, and neither the data nor the completion goes anywhere.
        if (auto inner = core_->current()) inner->send(std::move(data), std::move(completion));
    }
    void cancel() override { core_->cancel(); }
    std::string remoteHost() const override {
        auto inner = core_->current();
        return inner ? inner->remoteHost() : std::string{};
    }
    std::uint16_t remotePort() const override {
        auto inner = core_->current();
        return inner ? inner->remotePort() : 0;
    }

  private:
    struct Core : std::enable_shared_from_this<Core> {
        ServiceDiscovery* discovery = nullptr;
        Queue* main = nullptr;
        ServiceEndpoint service;
        std::shared_ptr<Queue> queue;
        StateHandler onState;
        ReceiveHandler onReceive;

        std::mutex lock;  // the fields below
        bool cancelled = false;
        // Set once an address has answered and never cleared: from then on a failure belongs to
        // the session and is reported, not answered by dialling another address.
        bool ready = false;
        std::shared_ptr<net::StreamTransport> inner;
        std::vector<std::string> addresses;
        std::uint16_t port = 0;

        // Copies the pointer under the lock, so callers use the transport outside it and keep it
        // alive even if dialNext replaces it meanwhile.
        std::shared_ptr<net::StreamTransport> current() {
            std::lock_guard guard(lock);
            return inner;
        }

        void resolved(std::optional<ResolvedService> r) {
            // No result, no addresses and no port all count as not resolved.
            if (!r || r->addresses.empty() || r->port == 0) {
                fail();
                return;
            }
            {
                std::lock_guard guard(lock);
                // Cancelled while resolving: cancel has dealt with the report already, so nothing
                // is dialled.
                if (cancelled) return;
                addresses = r->addresses;
                port = r->port;
            }
            dialNext(std::nullopt);
        }

        // Queue or main thread; reports the last error once nothing is left to try.
        void dialNext(std::optional<net::NetError> lastError) {
            std::shared_ptr<net::StreamTransport> next;
            {
                std::lock_guard guard(lock);
                if (cancelled) return;
                if (addresses.empty()) {
                    inner.reset();
                } else {
                    // False admits either IP version, since an advertised address may be IPv6;
                    // host and port targets pass true for IPv4 only.
                    next = net::TcpTransport::connect(addresses.front(), port, false);
                    addresses.erase(addresses.begin());
                    // Stored under the same lock that checked `cancelled`: a concurrent cancel is
                    // either seen above or finds this transport and cancels it.
                    inner = next;
                }
            }
            if (!next) {
                report(net::TransportState::waiting,
                       lastError ? lastError : net::NetError{EHOSTUNREACH, "no address answered"});
                return;
            }
            // The core owns the transport and the transport owns its handlers, so strong captures
            // would form a cycle that keeps both alive.
            std::weak_ptr<Core> weak = weak_from_this();
            std::weak_ptr<net::StreamTransport> weakInner = next;
            next->setReceiveHandler([weak](ByteView chunk, bool end) {
                if (auto c = weak.lock(); c && c->onReceive) c->onReceive(chunk, end);
            });
            next->setStateHandler(
                [weak, weakInner](net::TransportState state, std::optional<net::NetError> error) {
                    auto c = weak.lock();
                    if (!c) return;
                    bool tryNext = false;
                    {
                        std::lock_guard guard(c->lock);
                        if (c->inner != weakInner.lock()) return;  // an address given up on
                        if (state == net::TransportState::ready) c->ready = true;
                        // With addresses A and B, A reporting waiting or failed leads to B. If B
                        // does the same, the list is empty and B's own state and error are
                        // reported. Other states, such as progress on A, pass straight through.
                        tryNext = !c->ready && !c->cancelled &&
                                  (state == net::TransportState::waiting ||
                                   state == net::TransportState::failed) &&
                                  !c->addresses.empty();
                    }
                    // Acted on after the lock is released: dialNext takes the same mutex, which is
                    // not recursive.
                    if (tryNext)
                        c->dialNext(error);
                    else
                        c->report(state, std::move(error));
                });
            // Started last and outside the lock: both handlers are set, so no event is missed, and
            // one that fires at once can take the lock.
            next->start(queue);
        }

        void fail() {
            report(net::TransportState::waiting, net::NetError{EHOSTUNREACH, "not resolved"});
        }

        void report(net::TransportState state, std::optional<net::NetError> error) {
            auto self = shared_from_this();
            // The observer is called on the queue given to start, never inline, even when
            // resolution ended on the main thread. The task holds the core strongly so that the
            // handler still exists when it runs.
            queue->post([self, state, error = std::move(error)] {
                if (self->onState) self->onState(state, error);
            });
        }

        void cancel() {
            std::shared_ptr<net::StreamTransport> running;
            {
                std::lock_guard guard(lock);
                // A second cancel does nothing, so the cancellation is not reported twice from
                // here.
                if (cancelled) return;
                cancelled = true;
                running = inner;
            }
            // A dialled transport reports its own end through the state handler above, where
            // `cancelled` stops the move to the next address. Without one the core reports it,
            // provided start has supplied a queue.
            if (running)
                running->cancel();
            else if (queue)
                report(net::TransportState::cancelled, std::nullopt);
        }
    };

    std::shared_ptr<Core> core_;
};

class NetworkAttemptFactory final : public AttemptFactory {
  public:
    NetworkAttemptFactory(ServiceDiscovery* discovery, Scheduler& scheduler,
                          traversal::HolePunch::StunServers stunServers)
        : discovery_(discovery),
          scheduler_(scheduler),
          main_(scheduler.mainQueue()),
          clock_(scheduler.clock()),
          stunServers_(std::move(stunServers)) {}

    // The socket lives on a queue of its own, where STUN waits; QUIC adopts it later, so the
    // mapping the computer punches towards is the one QUIC uses, with no second socket on the
    // port.
    void mapping(std::uint16_t localPort, MappingCompletion done) override {
        auto queue = scheduler_.makeSerialQueue("korvaline.stun");
        auto opened = net::UdpPort::open(queue, localPort);
        // The callbacks capture this pointer rather than the factory, so a STUN answer may arrive
        // after the factory is gone; the main queue itself must still exist.
        Queue* main = &main_;
        if (!opened) {
            // Posted even though the failure is known at once, so `done` never runs inside this
            // call.
            main->post([done = std::move(done)] { done(std::nullopt, nullptr); });
            return;
        }
        std::shared_ptr<net::UdpPort> port = *opened;
        traversal::HolePunch::mapping(
            scheduler_, port, stunServers_, *queue,
            [port, queue, main,
             done = std::move(done)](std::optional<traversal::HolePunch::Mapping> found) mutable {
                // Without a mapping the socket is of no use to the caller: it is let go here and
                // `done` gets null. Otherwise it moves on to `done` still open.
                if (!found) port.reset();
                main->post([done = std::move(done), found = std::move(found),
                            port = std::move(port)] { done(found, port); });
                // Drops this callback's hold on the queue now rather than when the callback itself
                // is destroyed.
                queue.reset();
            });
    }

    std::unique_ptr<net::StreamTransport> makeTransport(const AttemptTarget& target) override {
        switch (target.kind) {
            case AttemptTarget::Kind::hostPort:
                return net::TcpTransport::connect(target.host, target.port, true);
            case AttemptTarget::Kind::service:
                return std::make_unique<ResolvingTransport>(
                    discovery_, main_, target.service.value_or(ServiceEndpoint{}));
            case AttemptTarget::Kind::quic:
                // A socket from mapping must be reused, as a new one would leave from another port
                // than the one the peer punches towards.
                if (target.socket)
                    return std::make_unique<net::QuicClientTransport>(
                        target.socket, target.host, target.port, target.certificateDigest, clock_,
                        target.quicOptions);
                return std::make_unique<net::QuicClientTransport>(
                    target.host, target.port, target.certificateDigest, clock_, target.quicOptions);
        }
        // Every enumerator returns above; only a value outside the enum gets here.
        return nullptr;
    }

  private:
    ServiceDiscovery* discovery_;
    Scheduler& scheduler_;
    Queue& main_;
    const Clock& clock_;
    traversal::HolePunch::StunServers stunServers_;
};

}  // namespace

std::unique_ptr<AttemptFactory> makeNetworkAttemptFactory(
    ServiceDiscovery* discovery, Scheduler& scheduler,
    traversal::HolePunch::StunServers stunServers) {
    return std::make_unique<NetworkAttemptFactory>(discovery, scheduler, std::move(stunServers));
}

}  // namespace kv::client
