#pragma once

// The operations the remote-access manager awaits, behind interfaces so that its passes and loops
// run on virtual time against scripted routers and clouds. Every completion runs once, on the
// main queue. The real ones are over RemoteNet, HolePunch and the cloud directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/types.h"
#include "platform/net/datagram_port.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"
#include "remote_access/remote_endpoint.h"
#include "traversal/hole_punch.h"
#include "traversal/remote_net.h"
#include "traversal/signal_records.h"

namespace kv::remote_access {

namespace RemoteNet = traversal::RemoteNet;
using traversal::HolePunch::Candidate;

// The router, this computer's addresses and the UDP work of STUN and punching.
class RouterNetwork {
  public:
    virtual ~RouterNetwork() = default;

    virtual std::optional<std::string> defaultGateway() = 0;
    virtual std::optional<std::string> localAddress(const std::string& gateway) = 0;
    virtual std::vector<std::string> localIPv4Addresses() = 0;
    // One of this computer's VPN (tunnel) interfaces carries the address.
    virtual bool isVPNInterfaceAddress(const std::string& address) = 0;

    virtual void natPMPExternalAddress(
        const std::string& gateway,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) = 0;
    virtual void natPMPMap(
        const std::string& gateway, std::uint16_t internalPort, std::uint16_t externalPort,
        std::uint32_t lifetime,
        std::function<void(Result<RemoteNet::Mapping, RemoteNet::Error>)> done) = 0;
    virtual void discoverIGD(
        const std::string& gateway,
        std::function<void(Result<RemoteNet::IGDService, RemoteNet::Error>)> done) = 0;
    virtual void externalIPAddress(
        const RemoteNet::IGDService& service,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) = 0;
    virtual void soap(const RemoteNet::IGDService& service, std::string action,
                      std::vector<std::pair<std::string, std::string>> arguments,
                      std::function<void(Result<std::string, RemoteNet::Error>)> done) = 0;
    virtual void deletePortMapping(const RemoteNet::IGDService& service, std::uint16_t externalPort,
                                   std::function<void()> done) = 0;
    virtual void canReach(const std::string& host, std::uint16_t port, Seconds timeout,
                          std::function<void(bool)> done) = 0;

    // STUN from a socket of its own on that local port (none when it cannot be bound or no
    // server answered).
    virtual void mappingFromPort(
        std::uint16_t localPort,
        std::function<void(std::optional<traversal::HolePunch::Mapping>)> done) = 0;
    // STUN and punches from the QUIC listener's own socket.
    virtual void mapping(
        std::shared_ptr<net::DatagramPort> port,
        std::function<void(std::optional<traversal::HolePunch::Mapping>)> done) = 0;
    virtual void punch(std::shared_ptr<net::DatagramPort> port, std::vector<Candidate> targets,
                       int bursts, std::function<void(int sent)> done) = 0;
};

// Why a cloud operation failed: the store's error, a deadline, or a message that would not encode.
struct CloudFailure {
    std::optional<cloud::ErrorCode> code;
    std::string description;           // for the log
    std::string localizedDescription;  // for the person

    static CloudFailure from(const cloud::Error& error);
    static CloudFailure timedOut();
};

using CloudDone = std::function<void(std::optional<CloudFailure>)>;

using SignalBatch = traversal::HolePunch::SignalBatch;

// The directory of cards and the signalling records in the user's private cloud database.
class RemoteCloud {
  public:
    virtual ~RemoteCloud() = default;

    virtual void publish(const RemoteEndpoint& card, CloudDone done) = 0;
    virtual void beat(const Bytes& fingerprint, Date at, CloudDone done) = 0;
    virtual void remove(const Bytes& fingerprint, CloudDone done) = 0;

    virtual void fetchSignals(const cloud::ZoneID& zone, std::optional<cloud::ChangeToken> token,
                              std::function<void(Result<SignalBatch, CloudFailure>)> done) = 0;
    virtual void deleteSignalRecords(std::vector<cloud::RecordID> ids, CloudDone done) = 0;
    virtual void sendPong(const traversal::HolePunch::Pong& pong, CloudDone done) = 0;
    virtual void sendAnswer(const traversal::HolePunch::Answer& answer, const cloud::ZoneID& zone,
                            CloudDone done) = 0;

    // The zones of requests and pings, and the directory's zone read as a legacy one.
    static cloud::ZoneID signalZone() { return cloud::ZoneID("Signal"); }
    static cloud::ZoneID remoteZone() { return cloud::ZoneID("Remote"); }
};

}  // namespace kv::remote_access
