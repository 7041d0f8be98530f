#pragma once

// The card a computer in the server role publishes about itself so the user's other devices can
// find and reach it from outside the home network. A plain value: it travels as JSON in the
// cloud directory, in the answer to a presence ping and in the client's directory cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"
#include "traversal/hole_punch.h"

namespace kv::remote_access {

// The fixed TCP port of the peer protocol, at which VPN addresses are dialled.
inline constexpr std::uint16_t kPeerPort = 51920;

struct RemoteEndpoint {
    // A TCP address a client may dial directly.
    struct HostPort {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };

    std::string macName;
    Bytes fingerprint;
    // Written together, and only while a router mapping or a manual forward is in force.
    std::optional<std::string> publicHost;
    std::optional<std::uint16_t> publicPort;
    std::vector<std::string> vpnHosts;
    Date updatedAt;
    // Both present or both absent: the hole-punched path is ready.
    std::optional<traversal::HolePunch::Candidate> punch;
    std::optional<Bytes> quicCertificate;
    // Absent on cards of older computers, which count as online.
    std::optional<bool> online;
    std::optional<std::vector<Bytes>> authorizedKeyIDs;
    std::optional<std::string> model;
    std::optional<std::string> controller;
    std::optional<std::string> controllerTag;
    std::optional<bool> controllerPaused;  // only with `controller`

    bool operator==(const RemoteEndpoint&) const = default;

    bool supportsPunch() const { return punch.has_value() && quicCertificate.has_value(); }
    // VPN addresses on the peer port first, then the public address; nothing merged, so a client
    // tries them in the order the computer listed them.
    std::vector<HostPort> directCandidates() const;

    Result<Bytes, json::Error> toJson() const;
    static Result<RemoteEndpoint, json::Error> fromJson(ByteView bytes);
};

}  // namespace kv::remote_access

namespace kv::json {
template <>
struct Codec<remote_access::RemoteEndpoint> {
    static Json encode(const remote_access::RemoteEndpoint& e);
    static remote_access::RemoteEndpoint decode(const Json& j);
};
}  // namespace kv::json
