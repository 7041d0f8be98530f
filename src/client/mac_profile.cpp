#include "client/mac_profile.h"

#include <algorithm>

#include "security/security_event.h"

namespace kv::json {

using client::MacProfile;
using client::Tombstones;

Json Codec<MacProfile::VNCSettings>::encode(const MacProfile::VNCSettings& v) {
    return ObjectWriter().set("username", v.username).set("port", v.port).take();
}

MacProfile::VNCSettings Codec<MacProfile::VNCSettings>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<std::string>("username"), r.get<std::uint16_t>("port")};
}

namespace {
QUuid decodeUuid(const Json& j) {
    if (!j.is_string()) throw DecodeFailure("Expected a string");
    auto id = parseUuid(j.get_ref<const std::string&>());
    if (!id) throw DecodeFailure("Not a UUID");
    return *id;
}
}  // namespace

Json Codec<MacProfile>::encode(const MacProfile& p) {
    ObjectWriter w;
    w.set("id", uuidText(p.id)).set("name", p.name).set("serviceName", p.serviceName);
    w.set("hosts", p.hosts).set("port", p.port).set("vnc", p.vnc);
    w.set("pinnedFingerprint", p.pinnedFingerprint).set("updatedAt", p.updatedAt);
    w.set("lastConnected", p.lastConnected).set("model", p.model);
    return w.take();
}

MacProfile Codec<MacProfile>::decode(const Json& j) {
    ObjectReader r(j);
    MacProfile p;
    const Json* id = r.find("id");
    if (!id) throw DecodeFailure("Missing key \"id\"");
    p.id = decodeUuid(*id);
    p.name = r.get<std::string>("name");
    p.serviceName = r.optional<std::string>("serviceName");
    // A list an older version let grow without limit is cut here, not refused: the rest of the
    // profile is sound.
    p.hosts = client::saneHosts(r.get<std::vector<std::string>>("hosts"));
    p.port = r.get<std::uint16_t>("port");
    p.vnc = r.optional<MacProfile::VNCSettings>("vnc");
    p.pinnedFingerprint = r.optional<Bytes>("pinnedFingerprint");
    p.updatedAt = r.optional<Date>("updatedAt");
    p.lastConnected = r.optional<Date>("lastConnected");
    p.model = r.optional<std::string>("model");
    return p;
}

Json Codec<Tombstones>::encode(const Tombstones& t) {
    Json a = Json::array();
    for (const auto& [id, date] : t) {
        a.push_back(uuidText(id));
        a.push_back(Codec<Date>::encode(date));
    }
    return a;
}

Tombstones Codec<Tombstones>::decode(const Json& j) {
    if (!j.is_array()) throw DecodeFailure("Expected an array");
    if (j.size() % 2 != 0) throw DecodeFailure("Expected identifier and date pairs");
    Tombstones out;
    for (std::size_t i = 0; i < j.size(); i += 2)
        out[decodeUuid(j[i])] = Codec<Date>::decode(j[i + 1]);
    return out;
}

}  // namespace kv::json

namespace kv::client {

bool MacProfile::equalsIgnoringStamp(const MacProfile& other) const {
    MacProfile a = *this;
    MacProfile b = other;
    a.updatedAt.reset();
    b.updatedAt.reset();
    return a == b;
}

Result<ProfileListReading, json::Error> decodeProfileArray(const json::Json& array) {
    if (!array.is_array()) return fail(json::Error{"Expected an array"});
    ProfileListReading out;
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto profile = json::decodeJson<MacProfile>(array[i]);
        if (profile)
            out.profiles.push_back(std::move(*profile));
        else
            out.skipped.push_back("element " + std::to_string(i) + ": " + profile.error().message);
    }
    return out;
}

Result<ProfileListReading, json::Error> decodeProfileList(ByteView bytes) {
    auto j = json::parse(bytes);
    if (!j) return fail(j.error());
    return decodeProfileArray(*j);
}

Bytes encodeProfileList(const std::vector<MacProfile>& profiles) {
    return toBytes(json::dump(json::Codec<std::vector<MacProfile>>::encode(profiles)));
}

Result<Tombstones, json::Error> decodeTombstones(ByteView bytes) {
    return json::decode<Tombstones>(bytes);
}

Bytes encodeTombstones(const Tombstones& tombstones) {
    return toBytes(json::dump(json::Codec<Tombstones>::encode(tombstones)));
}

MacProfile stampUpdatedAt(const MacProfile& profile, const std::vector<MacProfile>& previous,
                          Date now) {
    auto it = std::find_if(previous.begin(), previous.end(),
                           [&](const MacProfile& p) { return p.id == profile.id; });
    MacProfile out = profile;
    if (it != previous.end()) {
        if (!profile.equalsIgnoringStamp(*it)) out.updatedAt = now;
    } else if (!profile.updatedAt) {
        out.updatedAt = now;
    }
    return out;
}

namespace {

bool addHost(std::vector<std::string>& hosts, const std::string& host, std::size_t limit) {
    if (hosts.size() >= limit) return false;
    if (!host.empty() && host.size() <= kMaxHostLength &&
        std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        hosts.push_back(host);
    return true;
}

}  // namespace

std::vector<std::string> saneHosts(const std::vector<std::string>& hosts, std::size_t limit) {
    std::vector<std::string> out;
    for (const std::string& host : hosts)
        if (!addHost(out, host, limit)) break;
    return out;
}

void appendMissingHosts(std::vector<std::string>& base, const std::vector<std::string>& other) {
    base = saneHosts(base);
    for (const std::string& host : other)
        if (!addHost(base, host, kMaxProfileHosts)) break;
}

DuplicateMerge mergeDuplicates(std::vector<MacProfile> list) {
    DuplicateMerge out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].vnc) continue;
        const std::string key = list[i].matchName();
        std::size_t j = i + 1;
        while (j < list.size()) {
            const MacProfile& a = list[i];
            const MacProfile& b = list[j];
            if (b.vnc || b.matchName() != key ||
                (a.pinnedFingerprint && b.pinnedFingerprint &&
                 *a.pinnedFingerprint != *b.pinnedFingerprint)) {
                ++j;
                continue;
            }
            const bool baseIsB = !a.pinnedFingerprint && b.pinnedFingerprint;
            const MacProfile& base = baseIsB ? b : a;
            const MacProfile& other = baseIsB ? a : b;
            MacProfile merged = base;
            if (!merged.pinnedFingerprint) merged.pinnedFingerprint = other.pinnedFingerprint;
            if (!merged.serviceName) merged.serviceName = other.serviceName;
            if (!merged.model) merged.model = other.model;
            appendMissingHosts(merged.hosts, other.hosts);
            if (other.lastConnected &&
                (!merged.lastConnected || *other.lastConnected > *merged.lastConnected))
                merged.lastConnected = other.lastConnected;
            out.absorbed.emplace_back(other.id, merged.id);
            list[i] = std::move(merged);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        }
    }
    out.profiles = std::move(list);
    return out;
}

}  // namespace kv::client
