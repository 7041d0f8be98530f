#pragma once

// The one record of the security subsystem: something that happened at this machine's door. The
// server's monitor creates events, keeps them in "security-log.json" and shares them with the
// user's other devices as "SecurityEvent" records in the cloud zone "Security"; the client's
// security center reads those records back.

#include <QUuid>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/json/json.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"

namespace kv {

struct SecurityEvent {
    // The order matters: every kind from pairingRejected on is alarming.
    enum class Kind {
        accessGranted,
        devicePaired,
        pairingRejected,
        authFailed,
        unauthenticated,
        blocked,
        burst,
    };

    QUuid id;
    Date date;
    Kind kind = Kind::accessGranted;
    std::string macName;
    std::string title;
    std::string body;
    std::int64_t count = 1;
    // The remote addresses involved: one, none, or those of a burst in ascending order.
    std::vector<std::string> sources;

    // A new event: a fresh random id.
    static SecurityEvent make(Kind kind, Date date, std::string macName, std::string title,
                              std::string body, std::int64_t count = 1,
                              std::vector<std::string> sources = {});

    bool isAlarming() const { return kind >= Kind::pairingRejected; }
    bool operator==(const SecurityEvent&) const = default;

    // The cloud record: named by the upper-case id, in securityZoneID(), all fields plain.
    cloud::Record makeRecord() const;
    // Only "kind" decides: a record without one of the seven kinds gives nothing. Every other
    // field has a default (a fresh id, the creation date or `now`, "Computer", "", 1, no sources).
    static std::optional<SecurityEvent> fromRecord(const cloud::Record& record, Date now);
};

inline constexpr std::string_view kSecurityRecordType = "SecurityEvent";
inline constexpr std::string_view kSecurityZoneName = "Security";

std::string_view kindName(SecurityEvent::Kind kind);
std::optional<SecurityEvent::Kind> kindFromName(std::string_view name);

// "8-4-4-4-12" hexadecimal digits, upper case.
std::string uuidText(const QUuid& id);
// Strictly 8-4-4-4-12 hexadecimal digits (either case); nothing else, braces included.
std::optional<QUuid> parseUuid(std::string_view text);

// The zone of the security records, owned by the signed-in user.
const cloud::ZoneID& securityZoneID();

// Saves the zone (nothing changes when it exists); the database's error is passed on unchanged.
void ensureSecurityZone(cloud::CloudDatabase& database, Queue& queue,
                        std::function<void(Result<void, cloud::Error>)> done);

// "security-log.json": an array of events; one malformed event makes the whole array unreadable.
Result<std::vector<SecurityEvent>, json::Error> decodeSecurityLog(ByteView bytes);
Result<Bytes, json::Error> encodeSecurityLog(const std::vector<SecurityEvent>& events);

namespace json {
template <>
struct EnumNames<SecurityEvent::Kind> {
    static constexpr std::array<std::string_view, 7> names = {
        "accessGranted", "devicePaired", "pairingRejected", "authFailed", "unauthenticated",
        "blocked",       "burst"};
};
template <>
struct Codec<SecurityEvent> {
    static Json encode(const SecurityEvent& e);
    static SecurityEvent decode(const Json& j);
};
}  // namespace json

}  // namespace kv
