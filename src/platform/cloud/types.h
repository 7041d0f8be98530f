#pragma once

// Values of the private cloud database: zones, records and their fields, change tokens,
// subscriptions, notifications and errors. The database itself is in database.h.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"

namespace kv::cloud {

// The container of the system's records; it names the database file.
inline constexpr std::string_view kDefaultContainer = "iCloud.it.korvaline.remote";
// The owner name of the signed-in user's own zones, the only owner a private database has.
inline constexpr std::string_view kDefaultOwner = "__defaultOwner__";

struct ZoneID {
    std::string zoneName;
    std::string ownerName = std::string(kDefaultOwner);

    ZoneID() = default;
    explicit ZoneID(std::string name, std::string owner = std::string(kDefaultOwner))
        : zoneName(std::move(name)), ownerName(std::move(owner)) {}
    auto operator<=>(const ZoneID&) const = default;
};

struct RecordID {
    std::string recordName;
    ZoneID zoneID;

    RecordID() = default;
    RecordID(std::string name, ZoneID zone)
        : recordName(std::move(name)), zoneID(std::move(zone)) {}
    auto operator<=>(const RecordID&) const = default;
};

// A field value. Integers are 64-bit and stay integers; dates keep their full double.
using FieldValue = std::variant<std::string, std::int64_t, double, Bytes, Date,
                                std::vector<std::string>, std::vector<Bytes>>;
using Fields = std::map<std::string, FieldValue>;

// The value of a field when it holds a T, else nullptr.
template <class T>
const T* fieldAs(const Fields& fields, std::string_view name) {
    auto it = fields.find(std::string(name));
    return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

// Numeric values are those of the platform the callers were first written for, so that a code
// shown in a log ("26") means the same thing everywhere. Our own codes start at 1000.
enum class ErrorCode : int {
    internalError = 1,
    partialFailure = 2,
    networkUnavailable = 3,
    networkFailure = 4,
    serviceUnavailable = 6,
    requestRateLimited = 7,
    notAuthenticated = 9,
    permissionFailure = 10,
    unknownItem = 11,
    invalidArguments = 12,
    serverRecordChanged = 14,
    incompatibleVersion = 18,
    operationCancelled = 20,
    changeTokenExpired = 21,
    batchRequestFailed = 22,
    badDatabase = 24,
    quotaExceeded = 25,
    zoneNotFound = 26,
    limitExceeded = 27,
    accountTemporarilyUnavailable = 36,
    // An encrypted field this account key cannot open (another account, or damaged data).
    undecryptable = 1000,
};

struct Record;

struct Error {
    ErrorCode code = ErrorCode::internalError;
    // A technical detail for logs (an SQLite message, the offending name); may be empty.
    std::string detail;
    // Seconds to wait before trying again, for serviceUnavailable and requestRateLimited.
    std::optional<double> retryAfterSeconds;
    // For serverRecordChanged: the record as the store holds it.
    std::shared_ptr<const Record> serverRecord;

    int number() const { return static_cast<int>(code); }
    // The user-facing text of the code, in Italian like the rest of the interface.
    std::string localizedDescription() const;
};

Error makeError(ErrorCode code, std::string detail = {});

struct Record {
    std::string recordType;
    RecordID recordID;
    // Assigned by the store on every save; what a caller puts here is ignored.
    std::optional<Date> creationDate;
    std::optional<Date> modificationDate;
    // The store's version of the record, changed by every save. A save with the policy
    // ifServerRecordUnchanged succeeds only when this matches the stored record's tag (empty for
    // a record that is new to the store).
    std::string recordChangeTag;

    // Stored as they are.
    Fields values;
    // Sealed field by field under the account key before they reach the store.
    Fields encryptedValues;
    // Encrypted fields the store holds that this account key could not open. They are never
    // guessed at; a changedKeys save leaves them as they are in the store.
    std::map<std::string, ErrorCode> unreadableFields;

    Record() = default;
    Record(std::string type, RecordID id) : recordType(std::move(type)), recordID(std::move(id)) {}
};

enum class SavePolicy : int {
    // Fails with serverRecordChanged unless recordChangeTag matches the stored record.
    ifServerRecordUnchanged = 0,
    // Writes the fields the record carries over the stored ones; other stored fields stay.
    changedKeys = 1,
    // Writes the record whole, replacing the stored one.
    allKeys = 2,
};

// Where a zone's change feed was read up to. Opaque: compare, keep and give back only.
struct ChangeToken {
    Bytes data;
    bool operator==(const ChangeToken&) const = default;
};

struct Deletion {
    RecordID recordID;
    std::string recordType;
};

struct ZoneChanges {
    // Records created or changed since the token, each with its current content or an error,
    // in the order of the feed.
    std::vector<std::pair<RecordID, Result<Record, Error>>> modifications;
    std::vector<Deletion> deletions;
    ChangeToken changeToken;
    bool moreComing = false;
    // The store's time of the read: records' ages are measured against it, as their creation
    // and modification dates are the store's too.
    Date readDate;
};

struct ZoneChangesOptions {
    // Field names to return; none means every field.
    std::optional<std::vector<std::string>> desiredKeys;
    // Changes per page; 0 means the store's default page size.
    std::size_t resultsLimit = 0;
};

struct ModifyRecordsResult {
    std::map<RecordID, Result<Record, Error>> saveResults;
    std::map<RecordID, Result<void, Error>> deleteResults;
};

struct ModifyZonesResult {
    std::map<ZoneID, Result<void, Error>> saveResults;
    std::map<ZoneID, Result<void, Error>> deleteResults;
};

enum class AccountStatus { available, noAccount, temporarilyUnavailable };

// ---- subscriptions and their notifications ----

enum class SubscriptionKind : std::uint8_t { query = 1, zone = 2 };

// Which record changes fire a query subscription (bit set).
enum FiresOn : std::uint8_t {
    firesOnRecordCreation = 1,
    firesOnRecordUpdate = 2,
    firesOnRecordDeletion = 4,
};

struct NotificationInfo {
    // Plain text fields of the record whose values become the notification's title and body.
    std::string titleField;
    std::string alertBodyField;
    std::string soundName;
    bool shouldBadge = false;
    bool shouldSendContentAvailable = false;
    bool operator==(const NotificationInfo&) const = default;
};

struct Subscription {
    std::string subscriptionID;
    SubscriptionKind kind = SubscriptionKind::query;
    ZoneID zoneID;
    // Query subscriptions only: every record of this type in the zone matches.
    std::string recordType;
    std::uint8_t firesOn = 0;
    NotificationInfo notificationInfo;

    static Subscription query(std::string id, std::string recordType, ZoneID zone,
                              std::uint8_t firesOn, NotificationInfo info = {});
    static Subscription zone(std::string id, ZoneID zone, NotificationInfo info = {});
    bool operator==(const Subscription&) const = default;
};

struct ModifySubscriptionsResult {
    std::map<std::string, Result<void, Error>> saveResults;
    std::map<std::string, Result<void, Error>> deleteResults;
};

enum class QueryReason { recordCreated, recordUpdated, recordDeleted };

// What a watcher receives when a change matches a subscription of the account. A zone
// subscription gives one notification per zone and delivery round, however many records changed.
struct Notification {
    std::string subscriptionID;
    SubscriptionKind kind = SubscriptionKind::query;
    ZoneID zoneID;
    std::optional<RecordID> recordID;   // query notifications
    std::string recordType;             // query notifications
    std::optional<QueryReason> reason;  // query notifications
    std::string title;                  // the record's title field, when it is plain text
    std::string body;                   // the record's body field, likewise
    std::string soundName;
    bool badge = false;
    bool contentAvailable = false;
};

template <class T>
using Completion = std::function<void(Result<T, Error>)>;

}  // namespace kv::cloud
