#pragma once

// The transports of connection attempts. The manager decides what to dial; a factory turns one
// target into a transport that is configured but not started. The network one is what the
// program uses; tests give their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/discovery/service_browser.h"
#include "platform/net/quic_transport.h"
#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"
#include "traversal/hole_punch.h"

namespace kv {
class Scheduler;
namespace net {
class UdpPort;
}  // namespace net
}  // namespace kv

namespace kv::client {

struct AttemptTarget {
    enum class Kind {
        hostPort,  // TCP over IPv4 only
        service,   // an advertised service, resolved again when dialled; TCP on any IP version
        quic,      // QUIC to host and port, pinned to the server's certificate digest
    };
    Kind kind = Kind::hostPort;
    std::string host;
    std::uint16_t port = 0;
    std::optional<ServiceEndpoint> service;
    Bytes certificateDigest;
    net::QuicOptions quicOptions;
    // A socket whose public mapping the caller learned; none: a socket of its own.
    std::shared_ptr<net::UdpPort> socket;

    static AttemptTarget hostAndPort(std::string host, std::uint16_t port);
    static AttemptTarget advertised(ServiceEndpoint service);
    static AttemptTarget quicPinned(std::string host, std::uint16_t port, Bytes digest,
                                    std::shared_ptr<net::UdpPort> socket = nullptr);
    // QUIC on a punched path: pinned and configured as `parameters` say, from `socket`.
    static AttemptTarget punched(std::string host, std::uint16_t port,
                                 const traversal::HolePunch::QuicParameters& parameters,
                                 std::shared_ptr<net::UdpPort> socket);
    // "host:port", or the service's instance name: how trace lines name the attempt.
    std::string description() const;
};

class AttemptFactory {
  public:
    // The public mapping STUN saw for a local UDP port, and that port's socket, open, for the
    // QUIC attempt that must leave from it. None when no server answered or the port was taken.
    using MappingCompletion = std::function<void(std::optional<traversal::HolePunch::Mapping>,
                                                 std::shared_ptr<net::UdpPort>)>;

    virtual ~AttemptFactory() = default;
    virtual std::unique_ptr<net::StreamTransport> makeTransport(const AttemptTarget& target) = 0;
    // Learns the mapping of `localPort`; `done` runs once, on the main queue. A factory that
    // dials nothing over UDP learns none.
    virtual void mapping(std::uint16_t localPort, MappingCompletion done);
};

// The program's factory: TCP and QUIC sockets, services resolved through `discovery` (none: an
// advertised target fails as unreachable), mappings from `stunServers`. `discovery`, `scheduler`
// and its clock outlive it.
std::unique_ptr<AttemptFactory> makeNetworkAttemptFactory(
    ServiceDiscovery* discovery, Scheduler& scheduler,
    traversal::HolePunch::StunServers stunServers = {});

}  // namespace kv::client
