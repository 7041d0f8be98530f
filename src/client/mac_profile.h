#pragma once

// A computer the client knows: how to name it, where to dial it, which fingerprint it must show,
// and whether it is reached through its VNC service. Stored as JSON in the user defaults and in
// the profile sync record; both are read element by element so that one bad entry written by
// another version (or damaged) costs that entry only.

#include <QUuid>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/time.h"

namespace kv::client {

inline constexpr std::uint16_t kDefaultServerPort = 51920;
inline constexpr std::uint16_t kDefaultVNCPort = 5900;

// A computer's own addresses and its name are a handful. Every host is dialled on connecting,
// so a profile never keeps more, whoever listed them: a computer's welcome, a file of an older
// version, another device's sync record.
inline constexpr std::size_t kMaxProfileHosts = 16;
// Of a welcome's addresses only this many go before the profile's own hosts, so that a computer
// listing too many cannot push out the address the user gave.
inline constexpr std::size_t kMaxAnnouncedHosts = 8;
// A DNS name's limit; no address is longer.
inline constexpr std::size_t kMaxHostLength = 253;

struct MacProfile {
    struct VNCSettings {
        std::string username;
        std::uint16_t port = kDefaultVNCPort;
        bool operator==(const VNCSettings&) const = default;
    };

    QUuid id;
    std::string name;
    std::optional<std::string> serviceName;
    std::vector<std::string> hosts;
    std::uint16_t port = kDefaultServerPort;
    std::optional<VNCSettings> vnc;
    std::optional<Bytes> pinnedFingerprint;
    std::optional<Date> updatedAt;
    std::optional<Date> lastConnected;
    std::optional<std::string> model;

    bool operator==(const MacProfile&) const = default;

    // What duplicates are matched by: the advertised name when there is one.
    const std::string& matchName() const { return serviceName ? *serviceName : name; }
    bool equalsIgnoringStamp(const MacProfile& other) const;
};

// Identifier → when the profile was removed or merged away.
using Tombstones = std::map<QUuid, Date>;

// A list read element by element: what decoded, and why each other element did not.
struct ProfileListReading {
    std::vector<MacProfile> profiles;
    std::vector<std::string> skipped;
};

// Fails only when the value is not a JSON array at all.
Result<ProfileListReading, json::Error> decodeProfileArray(const json::Json& array);
Result<ProfileListReading, json::Error> decodeProfileList(ByteView bytes);
Bytes encodeProfileList(const std::vector<MacProfile>& profiles);

// A flat array alternating identifier text and date; any bad element fails the whole map.
Result<Tombstones, json::Error> decodeTombstones(ByteView bytes);
Bytes encodeTombstones(const Tombstones& tombstones);

// The profile with its update stamp decided against the list it replaces: a changed or new
// profile without a stamp gets `now`.
MacProfile stampUpdatedAt(const MacProfile& profile, const std::vector<MacProfile>& previous,
                          Date now);

// Profiles that describe the same computer, joined. Profiles with VNC settings and profiles
// pinned to different fingerprints never merge.
struct DuplicateMerge {
    std::vector<MacProfile> profiles;
    // (absorbed, merged into), in the order the merges happened.
    std::vector<std::pair<QUuid, QUuid>> absorbed;
};
DuplicateMerge mergeDuplicates(std::vector<MacProfile> profiles);

// The hosts worth dialling, in their order: without empty, over-long or repeated texts, at most
// `limit` of them.
std::vector<std::string> saneHosts(const std::vector<std::string>& hosts,
                                   std::size_t limit = kMaxProfileHosts);
// Hosts of `base` followed by those of `other` it lacks, each in its order, as saneHosts keeps
// them.
void appendMissingHosts(std::vector<std::string>& base, const std::vector<std::string>& other);

}  // namespace kv::client

namespace kv::json {
template <>
struct Codec<client::MacProfile::VNCSettings> {
    static Json encode(const client::MacProfile::VNCSettings& v);
    static client::MacProfile::VNCSettings decode(const Json& j);
};
template <>
struct Codec<client::MacProfile> {
    static Json encode(const client::MacProfile& p);
    static client::MacProfile decode(const Json& j);
};
template <>
struct Codec<client::Tombstones> {
    static Json encode(const client::Tombstones& t);
    static client::Tombstones decode(const Json& j);
};
}  // namespace kv::json
