#pragma once

// The transports of connection attempts. The manager decides what to dial; a factory turns one
// target into a transport that is configured but not started. The network one is what the
// program uses; tests give their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/discovery/service_browser.h"
#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"

namespace kv {
class Clock;
class Queue;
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
    // A socket whose public mapping the caller learned; none: a socket of its own.
    std::shared_ptr<net::UdpPort> socket;

    static AttemptTarget hostAndPort(std::string host, std::uint16_t port);
    static AttemptTarget advertised(ServiceEndpoint service);
    static AttemptTarget quicPinned(std::string host, std::uint16_t port, Bytes digest,
                                    std::shared_ptr<net::UdpPort> socket = nullptr);
    // "host:port", or the service's instance name: how trace lines name the attempt.
    std::string description() const;
};

class AttemptFactory {
  public:
    virtual ~AttemptFactory() = default;
    virtual std::unique_ptr<net::StreamTransport> makeTransport(const AttemptTarget& target) = 0;
};

// The program's factory: TCP and QUIC sockets, services resolved through `discovery` (none: an
// advertised target fails as unreachable). `discovery` and `clock` outlive it.
std::unique_ptr<AttemptFactory> makeNetworkAttemptFactory(ServiceDiscovery* discovery,
                                                          Queue& mainQueue, const Clock& clock);

}  // namespace kv::client
