#pragma once

// The mailbox in the private cloud database through which a client outside the home network
// and the computer exchange their first messages: one record per message in the zone "Signal",
// named after the question's UUID so that the reply is found by name, the message's JSON in the
// encrypted field "payload". The server also reads its answers' zone; stale records are for it
// to delete, by the store's creation date (the message's own date is checked by its signature).
// Completions run on the caller's queue; it and the scheduler must outlive each call.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cloud/database.h"
#include "traversal/cloud_records.h"
#include "traversal/hole_punch.h"

namespace kv::traversal::HolePunch {

inline constexpr std::string_view kSignalZone = "Signal";
inline constexpr std::string_view kPayloadField = "payload";

inline constexpr std::string_view kRequestType = "PunchRequest";
inline constexpr std::string_view kAnswerType = "PunchAnswer";
inline constexpr std::string_view kPingType = "PresencePing";
inline constexpr std::string_view kPongType = "PresencePong";

// Younger than these a request or a ping is for the server to handle; from then on it is stale.
inline constexpr Seconds kRequestLifetime{60};
inline constexpr Seconds kPingLifetime{20};
// Older than these an answer or a pong is stale (the client has given up on it).
inline constexpr Seconds kAnswerLifetime{120};
inline constexpr Seconds kPongLifetime{60};
inline constexpr Seconds kSignalPageDeadline{10};
inline constexpr Seconds kCleanUpDeadline{8};

const cloud::ZoneID& signalZoneID();

cloud::RecordID requestRecordID(const QUuid& requestID);
cloud::RecordID answerRecordID(const QUuid& requestID, const cloud::ZoneID& zone = signalZoneID());
cloud::RecordID pingRecordID(const QUuid& pingID);
cloud::RecordID pongRecordID(const QUuid& pingID);

using SaveCompletion = std::function<void(Result<void, cloud::Error>)>;

// Each writes one record whole (replacing one of the same name). Requests and pings make the
// zone "Signal" when it is missing; answers and pongs never make a zone.
void sendPunchRequest(std::shared_ptr<cloud::CloudDatabase> database, const Request& request,
                      Queue& caller, SaveCompletion done);
void sendPing(std::shared_ptr<cloud::CloudDatabase> database, const Ping& ping, Queue& caller,
              SaveCompletion done);
// Into the zone the request was read from.
void sendAnswer(std::shared_ptr<cloud::CloudDatabase> database, const Answer& answer,
                const cloud::ZoneID& zone, Queue& caller, SaveCompletion done);
void sendPong(std::shared_ptr<cloud::CloudDatabase> database, const Pong& pong, Queue& caller,
              SaveCompletion done);

void saveSignalRecord(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                      Queue& caller, SaveCompletion done);
// On zoneNotFound: makes the record's zone and saves once more.
void saveCreatingZone(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                      Queue& caller, SaveCompletion done);

struct SignalBatch {
    // Each with its decoded message, so a reader can see whom it is for before deleting it.
    std::vector<std::pair<cloud::RecordID, Request>> requests;
    std::vector<std::pair<cloud::RecordID, Ping>> pings;
    // Past their age, or requests and pings that do not decode.
    std::vector<cloud::RecordID> stale;
    // Where the next read of the zone starts.
    cloud::ChangeToken token;
};

// The zone's changes since `since` (none: all of it), every page at most 10 s. Any failure
// (zoneNotFound and changeTokenExpired included) fails the whole read: the caller's token stays
// where it was. Ages are the store's time of the read less the store's creation dates: the
// clocks of the devices that wrote and read do not count.
void fetchSignals(std::shared_ptr<cloud::CloudDatabase> database, const cloud::ZoneID& zone,
                  std::optional<cloud::ChangeToken> since, Queue& caller,
                  std::function<void(Result<SignalBatch, CloudTimedError>)> done);

// One atomic request; the per-record outcomes are in the result.
void deleteSignalRecords(std::shared_ptr<cloud::CloudDatabase> database,
                         std::vector<cloud::RecordID> ids, Queue& caller,
                         cloud::Completion<cloud::ModifyRecordsResult> done);

// The client's clean-ups after an exchange. They never fail: what is left behind goes stale and
// the server deletes it. `done` (optional) runs on `caller` when they are over.
void cleanUp(std::shared_ptr<cloud::CloudDatabase> database, const QUuid& requestID, Queue& caller,
             std::function<void()> done = {});
// At most 8 s.
void cleanUpPresence(std::shared_ptr<cloud::CloudDatabase> database, const QUuid& pingID,
                     Queue& caller, std::function<void()> done = {});

// ---- the client's wait for a reply ----

inline constexpr Seconds kReplyFetchDeadline{3};
inline constexpr Duration kPongPause = std::chrono::milliseconds(700);
inline constexpr Duration kAnswerPause = std::chrono::milliseconds(400);

// Asks for the reply record by name again and again until it decodes, the wall-clock deadline
// (now + limit, never moved) has passed at the head of an attempt, or `stop` is set. Every
// failure is swallowed: none tells only that nothing usable came. A fetch under way is not cut
// short, so the result can come up to one fetch (3 s) and one pause after the deadline.
void awaitPong(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database,
               const QUuid& pingID, double limitSeconds, Cancellation stop, Queue& caller,
               std::function<void(std::optional<Pong>)> done);
void awaitAnswer(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database,
                 const QUuid& requestID, double limitSeconds, Cancellation stop, Queue& caller,
                 std::function<void(std::optional<Answer>)> done);

}  // namespace kv::traversal::HolePunch
