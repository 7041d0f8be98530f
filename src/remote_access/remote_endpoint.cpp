/*
 * Lists the addresses a client can dial for a computer and converts its card to and from JSON.
 * toJson and fromJson are thin wrappers over the generic json functions, while the Codec
 * specialisation below them holds the field mapping. Its encode and decode repeat the same key
 * strings by hand, so a field added or renamed in one has to change in the other too.
 */
#include "remote_access/remote_endpoint.h"

namespace kv::remote_access {

std::vector<RemoteEndpoint::HostPort> RemoteEndpoint::directCandidates() const {
    std::vector<HostPort> out;
    // Room for each VPN host plus the one possible public address.
    out.reserve(vpnHosts.size() + 1);
    for (const auto& host : vpnHosts) out.push_back({host, kPeerPort});
    // Half a public address can't be dialled, so both parts must be present. With two VPN hosts
    // and a public port of 40000 the result holds three entries, the last on 40000 and the others
    // on kPeerPort.
    if (publicHost && publicPort) out.push_back({*publicHost, *publicPort});
    return out;
}

Result<Bytes, json::Error> RemoteEndpoint::toJson() const { return json::encode(*this); }

Result<RemoteEndpoint, json::Error> RemoteEndpoint::fromJson(ByteView bytes) {
    return json::decode<RemoteEndpoint>(bytes);
}

}  // namespace kv::remote_access

namespace kv::json {

using remote_access::RemoteEndpoint;
using traversal::HolePunch::Candidate;

Json Codec<RemoteEndpoint>::encode(const RemoteEndpoint& e) {
    return ObjectWriter()
        .set("macName", e.macName)
        .set("fingerprint", e.fingerprint)
        .set("publicHost", e.publicHost)
        .set("publicPort", e.publicPort)
        .set("vpnHosts", e.vpnHosts)
        .set("updatedAt", e.updatedAt)
        .set("punch", e.punch)
        .set("quicCertificate", e.quicCertificate)
        .set("online", e.online)
        .set("authorizedKeyIDs", e.authorizedKeyIDs)
        .set("model", e.model)
        .set("controller", e.controller)
        .set("controllerTag", e.controllerTag)
        .set("controllerPaused", e.controllerPaused)
        .take();
}

RemoteEndpoint Codec<RemoteEndpoint>::decode(const Json& j) {
    ObjectReader r(j);
    RemoteEndpoint e;
    // Fields read with get are the required part of the card. Those read with optional stay empty
    // when the key is absent, which lets cards written without them still load.
    e.macName = r.get<std::string>("macName");
    e.fingerprint = r.get<Bytes>("fingerprint");
    e.publicHost = r.optional<std::string>("publicHost");
    e.publicPort = r.optional<std::uint16_t>("publicPort");
    e.vpnHosts = r.get<std::vector<std::string>>("vpnHosts");
    e.updatedAt = r.get<Date>("updatedAt");
    e.punch = r.optional<Candidate>("punch");
    e.quicCertificate = r.optional<Bytes>("quicCertificate");
    e.online = r.optional<bool>("online");
    e.authorizedKeyIDs = r.optional<std::vector<Bytes>>("authorizedKeyIDs");
    e.model = r.optional<std::string>("model");
    e.controller = r.optional<std::string>("controller");
    e.controllerTag = r.optional<std::string>("controllerTag");
    e.controllerPaused = r.optional<bool>("controllerPaused");
    return e;
}

}  // namespace kv::json
