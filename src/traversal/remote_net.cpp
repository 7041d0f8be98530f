/*
 * Asks the router and the network one-shot questions: a UDP request with its reply, a TCP connect
 * test, the default gateway, this computer's address towards it, and the NAT-PMP address and
 * mapping requests. The two NAT-PMP calls build a payload, send it through udpExchange and hand
 * the reply to a parser that yields a value or a Failure. udpExchange and canReach each make a
 * serial queue and a shared Call built on Once; reply, error and timer race to its finish, and the
 * first one delivers the result. The gateway and address lookups are synchronous and share no
 * state.
 */
#include "traversal/remote_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "platform/net/datagram_port.h"
#include "platform/net/tcp_transport.h"
#include "platform/system/host_helpers.h"
#include "traversal/queue_release.h"

namespace kv::traversal::RemoteNet {

namespace {

// One completion, whichever party comes first; the per-call queue is let go before it. Whatever
// else holds that queue lets go in tasks posted on it before `finish`.
template <class R>
struct Once {
    // Guards the members below and also the exchange or transport that the derived Call structs
    // add: the calling thread may still be filling in the call while its queue is already
    // finishing it.
    std::mutex lock;
    bool done = false;
    std::function<void(R)> completion;
    // Not owned: it must outlive the call, since finish has the completion posted to it.
    Queue* caller = nullptr;
    std::shared_ptr<Queue> queue;

    // False when someone else finished first.
    bool finish(R value) {
        // Both are moved out under the lock and used after it, so nothing foreign runs while the
        // lock is held and the call no longer keeps what the completion captured.
        std::function<void(R)> taken;
        std::shared_ptr<Queue> own;
        {
            std::lock_guard guard(lock);
            if (done) return false;
            done = true;
            taken = std::move(completion);
            own = std::move(queue);
        }
        // The completion does not run here: a task on the per-call queue lets that queue go and
        // then posts the completion to `caller`. Tasks posted on the queue earlier, such as the
        // transport's cancel in canReach, run first.
        releaseOnItself(std::move(own), *caller,
                        [taken = std::move(taken), value = std::move(value)]() mutable {
                            taken(std::move(value));
                        });
        return true;
    }
};

// Reads four bytes in the order they arrived, so the caller must have checked the length.
std::string dotted(const std::uint8_t* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
}

Failure refusedWithCode(unsigned code) {
    return Failure{Failure::Kind::refused, "codice " + std::to_string(code)};
}

}  // namespace

std::string Failure::errorDescription() const {
    switch (kind) {
        case Kind::refused:
            return "Il router ha rifiutato: " + reason + ".";
        case Kind::noGateway:
            return "Router non trovato.";
        case Kind::unsupported:
            return "Il router non accetta l'apertura automatica (NAT-PMP/UPnP disattivati o "
                   "assenti).";
        case Kind::timeout:
            return "Il router non ha risposto.";
    }
    return {};
}

std::string_view methodName(Mapping::Method m) {
    switch (m) {
        case Mapping::Method::natPMP:
            return "NAT-PMP";
        case Mapping::Method::upnp:
            return "UPnP";
        case Mapping::Method::manual:
            return "manuale";
    }
    return {};
}

// The inverse of methodName, by exact match: "upnp" finds nothing. A new Method has to join this
// list too, or its name will not read back.
std::optional<Mapping::Method> methodFromName(std::string_view name) {
    for (auto m : {Mapping::Method::natPMP, Mapping::Method::upnp, Mapping::Method::manual})
        if (methodName(m) == name) return m;
    return std::nullopt;
}

// ---- UDP exchange and reachability -----------------------------------------------------------

void udpExchange(Scheduler& scheduler, std::string host, std::uint16_t port, Bytes payload,
                 Seconds timeout, Queue& caller, std::function<void(Result<Bytes, Error>)> done,
                 std::optional<std::string> acceptFrom) {
    struct Call : Once<Result<Bytes, Error>> {
        std::shared_ptr<net::UdpExchange> exchange;
    };
    auto call = std::make_shared<Call>();
    call->completion = std::move(done);
    call->caller = &caller;
    auto queue = scheduler.makeSerialQueue("korvaline.udp");
    call->queue = queue;
    // Shared by the reply handler and the timer; each copy holds the call, so the state lives
    // until both are gone.
    auto finish = [call](Result<Bytes, Error> r) {
        std::shared_ptr<net::UdpExchange> exchange;
        {
            // This lock is let go before call->finish takes it again, because std::mutex cannot be
            // locked twice by one thread. Two finishers may both pass the test of `done`;
            // Once::finish then lets one through.
            std::lock_guard guard(call->lock);
            if (call->done) return;
            exchange = std::move(call->exchange);
        }
        // Its close is queued ahead of the queue's release.
        if (exchange) exchange->cancel();
        call->finish(std::move(r));
    };
    auto exchange =
        net::UdpExchange::start(queue, std::move(host), port, std::move(payload),
                                std::move(acceptFrom), [finish](Result<Bytes, net::NetError> r) {
                                    if (r.ok())
                                        finish(std::move(r).value());
                                    else
                                        finish(fail(Error(r.error())));
                                });
    // The handler can run before this point, and finish then finds no exchange to cancel. When the
    // call is already done, the exchange is cancelled here instead of being stored.
    bool over;
    {
        std::lock_guard guard(call->lock);
        over = call->done;
        if (!over) call->exchange = exchange;
    }
    if (over) exchange->cancel();
    // An early reply does not cancel the timer: should it still fire, finish sees `done` and
    // returns.
    queue->postAfterContinuous(std::chrono::duration_cast<Duration>(timeout), [finish] {
        finish(fail(Error(Failure{Failure::Kind::timeout, {}})));
    });
}

void canReach(Scheduler& scheduler, std::string host, std::uint16_t port, Seconds timeout,
              Queue& caller, std::function<void(bool)> done) {
    struct Call : Once<bool> {
        std::unique_ptr<net::TcpTransport> transport;
    };
    auto call = std::make_shared<Call>();
    call->completion = std::move(done);
    call->caller = &caller;
    auto queue = scheduler.makeSerialQueue("korvaline.probe");
    call->queue = queue;
    // Weak, because finish is stored in the transport's handler and the call owns the transport: a
    // strong hold would form a ring that keeps both alive. The queue is held weakly too, so the
    // handler does not delay its release.
    std::weak_ptr<Call> weak = call;
    auto finish = [weak, queue = std::weak_ptr<Queue>(queue)](bool reached) {
        auto c = weak.lock();
        if (!c) return;
        std::unique_ptr<net::TcpTransport> t;
        {
            std::lock_guard guard(c->lock);
            // The first finisher gets the transport; a later one finds it empty, skips the cancel
            // and is turned away by c->finish.
            t = std::move(c->transport);
        }
        // Nothing is ever sent: reaching `ready` was the whole test. The transport goes ahead
        // of the queue's release.
        if (auto q = queue.lock(); q && t)
            q->post([t = std::shared_ptr<net::TcpTransport>(std::move(t))] { t->cancel(); });
        c->finish(reached);
    };
    auto transport = net::TcpTransport::connect(std::move(host), port, false);
    transport->setStateHandler([finish](net::TransportState state, std::optional<net::NetError>) {
        // `waiting` counts as a miss at once, without using up the timeout, while the states under
        // default leave the test running. A `cancelled` that follows the test's own cancel finds
        // the call done and changes nothing.
        switch (state) {
            case net::TransportState::ready:
                finish(true);
                break;
            case net::TransportState::waiting:
            case net::TransportState::failed:
            case net::TransportState::cancelled:
                finish(false);
                break;
            default:
                break;
        }
    });
    transport->setReceiveHandler([](ByteView, bool) {});
    net::TcpTransport* raw = transport.get();
    {
        // The handlers are set and the transport is stored before start, so the first state change
        // finds a transport in the call to cancel.
        std::lock_guard guard(call->lock);
        call->transport = std::move(transport);
    }
    raw->start(queue);
    // The timer holds the call until it fires, so the transport lives at least that long.
    queue->postAfter(std::chrono::duration_cast<Duration>(timeout),
                     [call, finish] { finish(false); });
}

// ---- default gateway and NAT-PMP ---------------------------------------------------------------

std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the header
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        // A row needs these eight columns; further ones are ignored and a shorter row is skipped.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >>
              mask))
            continue;
        // std::stoul throws on text that is no number or is out of range; that row is then skipped
        // and the rest of the table still counts.
        try {
            const unsigned long f = std::stoul(flags, nullptr, 16);
            const unsigned long m = std::stoul(metric);
            // A default route has an all-zero destination and mask. Both low flag bits must be
            // set: 0003 passes, 0001 does not.
            if (destination != "00000000" || mask != "00000000" || (f & 0x3) != 0x3) continue;
            if (gateway.size() != 8) continue;
            // The kernel writes the address in its own byte order: little-endian here.
            const std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
            // With metrics 600, 100 and 100 the second row wins: a lower metric replaces the best,
            // an equal one does not. `best` is tested first so that a first row with the largest
            // possible metric is still taken.
            if (raw == 0 || (best && m >= bestMetric)) continue;
            // s_addr takes the value unswapped: on a little-endian machine 0100000A lies in memory
            // as 0A 00 00 01, the order inet_ntop reads.
            in_addr a{};
            a.s_addr = raw;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            best = text;
            bestMetric = m;
        } catch (const std::exception&) {
            continue;
        }
    }
    return best;
}

std::optional<std::string> defaultGateway() {
    // The calling thread's namespace, which is the process's one but in tests.
    for (const char* path : {"/proc/thread-self/net/route", "/proc/net/route"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        // The first file that opens settles the answer: if it holds no default route, the second
        // is not tried.
        return defaultGatewayFromRouteTable(text.str());
    }
    return std::nullopt;
}

std::optional<std::string> localAddress(const std::string& gateway,
                                        const std::vector<std::string>& localAddresses) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kNatPMPPort);
    // Only IPv4 text passes; a host name returns none before a socket is opened.
    if (::inet_pton(AF_INET, gateway.c_str(), &to.sin_addr) != 1) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Connecting a UDP socket sends nothing: it only asks the kernel for the route.
    std::optional<std::string> source;
    // `source` is set only when both calls succeed. A failure of either still reaches the close
    // below before none is returned.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        source = text;
    }
    ::close(fd);
    if (!source) return std::nullopt;
    if (std::find(localAddresses.begin(), localAddresses.end(), *source) == localAddresses.end())
        return std::nullopt;
    return source;
}

std::optional<std::string> localAddress(const std::string& gateway) {
    return localAddress(gateway, localIPv4Addresses());
}

// The second byte is the operation, 0 here and 2 in natPMPMapRequest. The parsers expect it back
// plus 128.
Bytes natPMPExternalAddressRequest() { return {0, 0}; }

Bytes natPMPMapRequest(std::uint16_t internalPort, std::uint16_t externalPort,
                       std::uint32_t lifetime) {
    // Twelve bytes, big-endian: port 8080 twice and lifetime 3600 give 0 2 0 0, 1F 90, 1F 90, 00
    // 00 0E 10.
    Bytes out = {0, 2, 0, 0};
    appendBE16(out, internalPort);
    appendBE16(out, externalPort);
    appendBE32(out, lifetime);
    return out;
}

Result<std::string, Error> parseNatPMPExternalAddress(ByteView r) {
    // The length is tested before a byte is read: the address takes bytes 8 to 11. Longer replies
    // pass.
    if (r.size() < 12 || r[1] != 128) return fail(Error(Failure{Failure::Kind::unsupported, {}}));
    // Bytes 2 and 3 are a big-endian result code: 0 and 3 give 3, a refusal with the reason
    // "codice 3".
    const unsigned code = static_cast<unsigned>(r[2] << 8 | r[3]);
    if (code != 0) return fail(Error(refusedWithCode(code)));
    // A router without an address of its own answers 0.0.0.0.
    std::string address = dotted(r.data() + 8);
    if (!isUsableUnicastAddress(address, AddressScope::localToo))
        return fail(Error(Failure{Failure::Kind::unsupported, {}}));
    return address;
}

Result<Mapping, Error> parseNatPMPMap(ByteView r, bool removal) {
    // Sixteen bytes here, since the port is read at 10 and 11 and the lifetime at 12 to 15.
    if (r.size() < 16 || r[1] != 130) return fail(Error(Failure{Failure::Kind::unsupported, {}}));
    const unsigned code = static_cast<unsigned>(r[2] << 8 | r[3]);
    if (code != 0) return fail(Error(refusedWithCode(code)));
    // The port the router granted, which may differ from the one asked for: bytes 1F 91 mean 8081.
    const auto external = static_cast<std::uint16_t>(r[10] << 8 | r[11]);
    const std::uint32_t lifetime = readBE32(r.data() + 12);
    // Has to stay ahead of the checks below, which would turn a removal's zero port or lifetime
    // into a failure.
    if (removal) return Mapping{Mapping::Method::natPMP, external, 0};
    // Port 0 reaches nothing and lifetime 0 is a removal; 2^32-1, "forever", is no answer to a
    // request for an hour. None of them is a forwarding to publish: the next method is tried.
    if (external == 0 || lifetime == 0 || lifetime == 0xFFFFFFFFu)
        return fail(Error(Failure{Failure::Kind::unsupported, {}}));
    return Mapping{Mapping::Method::natPMP, external, static_cast<double>(lifetime)};
}

void natPMPExternalAddress(Scheduler& scheduler, const std::string& gateway, Queue& caller,
                           std::function<void(Result<std::string, Error>)> done) {
    // A network error or timeout goes to `done` unparsed. `gateway` is copied into the exchange,
    // so the reference need not outlast this call.
    udpExchange(scheduler, gateway, kNatPMPPort, natPMPExternalAddressRequest(), kNatPMPTimeout,
                caller, [done = std::move(done)](Result<Bytes, Error> r) {
                    if (!r.ok()) return done(fail(r.error()));
                    done(parseNatPMPExternalAddress(*r));
                });
}

void natPMPMap(Scheduler& scheduler, const std::string& gateway, std::uint16_t internalPort,
               std::uint16_t externalPort, std::uint32_t lifetime, Queue& caller,
               std::function<void(Result<Mapping, Error>)> done) {
    // The lifetime is captured because the parser has to be told whether a mapping or a removal
    // was asked for.
    udpExchange(scheduler, gateway, kNatPMPPort,
                natPMPMapRequest(internalPort, externalPort, lifetime), kNatPMPTimeout, caller,
                [done = std::move(done), lifetime](Result<Bytes, Error> r) {
                    if (!r.ok()) return done(fail(r.error()));
                    done(parseNatPMPMap(*r, lifetime == 0));
                });
}

}  // namespace kv::traversal::RemoteNet
