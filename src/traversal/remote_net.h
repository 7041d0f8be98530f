#pragma once

// The server's router and reachability operations: a UDP exchange, a TCP reachability probe, the
// default gateway and this computer's address towards it, NAT-PMP (RFC 6886) and UPnP Internet
// gateway control. Every call keeps nothing between calls; completions run once, on the caller's
// queue.

#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"

namespace kv::traversal::RemoteNet {

// The router's answer, never shown to the user: any of them means "this method is unavailable".
struct Failure {
    enum class Kind { refused, noGateway, unsupported, timeout };
    Kind kind;
    std::string reason;  // refused: the router's own reason

    std::string errorDescription() const;
    bool operator==(const Failure&) const = default;
};

// A router failure, or the network's own error of a send, receive or HTTP request.
using Error = std::variant<Failure, net::NetError>;

struct Mapping {
    enum class Method { natPMP, upnp, manual };
    Method method;
    std::uint16_t externalPort = 0;
    double lifetime = 0;  // seconds, as granted (NAT-PMP) or requested (UPnP)
    bool operator==(const Mapping&) const = default;
};
std::string_view methodName(Mapping::Method m);  // "NAT-PMP", "UPnP", "manuale"
std::optional<Mapping::Method> methodFromName(std::string_view name);

struct IGDService {
    QUrl controlURL;
    std::string serviceType;
};

// ---- UDP exchange and reachability ----

// One datagram to host:port and the first reply, within `timeout` (continuous clock). With
// `acceptFrom`, replies are read from an unconnected socket and only one from that host counts.
void udpExchange(Scheduler& scheduler, std::string host, std::uint16_t port, Bytes payload,
                 Seconds timeout, Queue& caller, std::function<void(Result<Bytes, Error>)> done,
                 std::optional<std::string> acceptFrom = std::nullopt);

// Whether a TCP connection to host:port opens within `timeout`. Never fails.
void canReach(Scheduler& scheduler, std::string host, std::uint16_t port, Seconds timeout,
              Queue& caller, std::function<void(bool)> done);

// ---- default gateway and NAT-PMP ----

inline constexpr std::uint16_t kNatPMPPort = 5351;
inline constexpr Seconds kNatPMPTimeout{1.5};

// The lowest-metric default route's gateway in a /proc/net/route table.
std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table);
// From the kernel's table of the calling thread's network namespace.
std::optional<std::string> defaultGateway();
// The source address the kernel uses towards the gateway, when it is one of this computer's
// IPv4 addresses (`localIPv4Addresses`).
std::optional<std::string> localAddress(const std::string& gateway);
std::optional<std::string> localAddress(const std::string& gateway,
                                        const std::vector<std::string>& localAddresses);

Bytes natPMPExternalAddressRequest();
Bytes natPMPMapRequest(std::uint16_t internalPort, std::uint16_t externalPort,
                       std::uint32_t lifetime);
Result<std::string, Error> parseNatPMPExternalAddress(ByteView reply);
// `removal`: the answer to a request of lifetime 0, which grants nothing and reports success only.
Result<Mapping, Error> parseNatPMPMap(ByteView reply, bool removal = false);

void natPMPExternalAddress(Scheduler& scheduler, const std::string& gateway, Queue& caller,
                           std::function<void(Result<std::string, Error>)> done);
void natPMPMap(Scheduler& scheduler, const std::string& gateway, std::uint16_t internalPort,
               std::uint16_t externalPort, std::uint32_t lifetime, Queue& caller,
               std::function<void(Result<Mapping, Error>)> done);

// ---- UPnP ----

inline constexpr Seconds kSearchTimeout{2.5};
inline constexpr Duration kHttpTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kMaxDescription = 256 * 1024;
inline constexpr std::size_t kMaxSoapAnswer = 64 * 1024;

Bytes ssdpSearchRequest();
// The location of a search reply, when it is plain http at the gateway's own address.
std::optional<QUrl> ssdpLocation(std::string_view reply, const std::string& gateway);
// The preferred WAN connection service of a device description whose control URL has the
// location's origin.
std::optional<IGDService> findIGDService(std::string_view description, const QUrl& location);
std::string soapBody(const IGDService& service, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& arguments);
// The router's reason in a fault answer, or "errore UPnP".
std::string soapFaultReason(std::string_view body);
// The router's external address, when it is one host's address (a private one included).
std::optional<std::string> externalAddressIn(std::string_view soapAnswer);

// Searches only for the gateway's answer; `gateway` comes from defaultGateway().
void discoverIGD(Scheduler& scheduler, const std::string& gateway, Queue& caller,
                 std::function<void(Result<IGDService, Error>)> done);
void soap(Scheduler& scheduler, const IGDService& service, std::string action,
          std::vector<std::pair<std::string, std::string>> arguments, Queue& caller,
          std::function<void(Result<std::string, Error>)> done);
void externalIPAddress(Scheduler& scheduler, const IGDService& service, Queue& caller,
                       std::function<void(Result<std::string, Error>)> done);
void deletePortMapping(Scheduler& scheduler, const IGDService& service, std::uint16_t externalPort,
                       Queue& caller, std::function<void()> done);

}  // namespace kv::traversal::RemoteNet
