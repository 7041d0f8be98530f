/*
 * Carries the punch and presence messages through cloud records. A send encodes the message, puts
 * it into a record named by a prefix and the question's UUID, and saves it, for requests and pings
 * with one retry after making the zone. One side reads a zone's changes with fetchSignals, which
 * sorts each record into requests, pings or stale ids; the other computes the reply's name from
 * its own UUID and polls for it through ReplyWait. The clean-ups delete a question together with
 * its reply.
 */
#include "traversal/signal_records.h"

namespace kv::traversal::HolePunch {

namespace {

// The prefix keeps a question and its reply apart, as both carry the same UUID: "punch-" and
// "answer-", "ping-" and "pong-".
cloud::RecordID signalRecordID(std::string_view prefix, const QUuid& id,
                               const cloud::ZoneID& zone = signalZoneID()) {
    return {std::string(prefix) + uuidText(id), zone};
}

template <class Message>
void sendMessage(std::shared_ptr<cloud::CloudDatabase> database, std::string_view type,
                 cloud::RecordID id, const Message& message, bool makeZone, Queue& caller,
                 SaveCompletion done) {
    auto payload = encodeForField(json::encode(message));
    // An encoding failure is posted to `caller` rather than reported in place, and nothing is
    // saved.
    if (!payload) return caller.post([done, e = payload.error()] { done(fail(e)); });
    cloud::Record record{std::string(type), std::move(id)};
    record.encryptedValues[std::string(kPayloadField)] = std::move(payload).value();
    if (makeZone)
        saveCreatingZone(std::move(database), std::move(record), caller, std::move(done));
    else
        saveSignalRecord(std::move(database), std::move(record), caller, std::move(done));
}

// None for a missing field as well as for JSON that does not decode. sortRecord then calls a
// request or ping stale, and ReplyWait tries again.
template <class Message>
std::optional<Message> payloadOf(const cloud::Record& record) {
    const Bytes* payload = cloud::fieldAs<Bytes>(record.encryptedValues, kPayloadField);
    if (payload == nullptr) return std::nullopt;
    auto message = json::decode<Message>(*payload);
    if (!message) return std::nullopt;
    return std::move(message).value();
}

void sortRecord(const cloud::RecordID& id, const cloud::Record& record, Date now,
                SignalBatch& batch) {
    // A record without a creation date gets age 0 and so does not go stale by age.
    const Seconds age = now - record.creationDate.value_or(now);
    const std::string& type = record.recordType;
    if (type == kRequestType) {
        auto request = payloadOf<Request>(record);
        // The bound is strict: at 59 s a request is handed on, at exactly 60 s it is stale. One
        // that does not decode is stale at any age, so it gets deleted instead of lingering.
        if (request && age < kRequestLifetime)
            batch.requests.emplace_back(id, std::move(*request));
        else
            batch.stale.push_back(id);
    } else if (type == kPingType) {
        auto ping = payloadOf<Ping>(record);
        if (ping && age < kPingLifetime)
            batch.pings.emplace_back(id, std::move(*ping));
        else
            batch.stale.push_back(id);
    } else if ((type == kAnswerType && age > kAnswerLifetime) ||
               (type == kPongType && age > kPongLifetime)) {
        // Here the bound itself still passes: an answer of exactly 120 s is kept. Younger answers
        // and pongs, and records of other types, go into no list and are left alone.
        batch.stale.push_back(id);
    }
}

void deletePair(std::shared_ptr<cloud::CloudDatabase> database, cloud::RecordID first,
                cloud::RecordID second, Queue& caller,
                cloud::Completion<cloud::ModifyRecordsResult> done) {
    deleteSignalRecords(std::move(database), {std::move(first), std::move(second)}, caller,
                        std::move(done));
}

// One wait for a reply record; see awaitPong.
template <class Message>
struct ReplyWait : std::enable_shared_from_this<ReplyWait<Message>> {
    Scheduler* scheduler = nullptr;
    std::shared_ptr<cloud::CloudDatabase> database;
    cloud::RecordID id;
    // Fixed once by awaitReply; attempts compare against it and do not extend it.
    Date deadline;
    Duration pause{};
    Cancellation stop;
    Queue* caller = nullptr;
    // Runs once: an attempt either ends the wait through it or schedules the next attempt, not
    // both.
    std::function<void(std::optional<Message>)> done;

    void attempt() {
        // The closures below carry `self`, which is all that keeps the wait alive once awaitReply
        // has returned. This needs an object owned by a shared_ptr, as awaitReply makes it.
        auto self = this->shared_from_this();
        // Reaching the deadline exactly also ends the wait, so a limit of 0 gives none without a
        // fetch. `stop` is looked at here alone: a message brought by a fetch already under way is
        // still delivered.
        if (!(scheduler->clock().wallNow() < deadline) || stop.isCancelled())
            return caller->post([self] { self->done(std::nullopt); });
        withTimeout<cloud::Record, cloud::Error>(
            *caller, kReplyFetchDeadline,
            [db = database, id = id, q = caller](Cancellation, auto finish) {
                db->fetchRecord(id, *q, std::move(finish));
            },
            [self](Result<cloud::Record, CloudTimedError> record) {
                // An error, a timeout and an undecodable payload all fall through to the pause.
                if (record) {
                    if (auto message = payloadOf<Message>(*record)) return self->done(message);
                }
                // The pause starts when the fetch is over, so attempts do not overlap: with a 200
                // ms fetch and a 400 ms pause they start about 600 ms apart.
                self->caller->postAfter(self->pause, [self] { self->attempt(); });
            });
    }
};

template <class Message>
void awaitReply(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database,
                cloud::RecordID id, double limitSeconds, Duration pause, Cancellation stop,
                Queue& caller, std::function<void(std::optional<Message>)> done) {
    auto wait = std::make_shared<ReplyWait<Message>>();
    wait->scheduler = &scheduler;
    wait->database = std::move(database);
    wait->id = std::move(id);
    // Wall-clock time, so a clock set forward during the wait shortens it and one set back
    // lengthens it.
    wait->deadline = scheduler.clock().wallNow() + Seconds(limitSeconds);
    wait->pause = pause;
    wait->stop = std::move(stop);
    wait->caller = &caller;
    wait->done = std::move(done);
    // The first fetch starts at once; the pause comes only between attempts.
    wait->attempt();
}

}  // namespace

const cloud::ZoneID& signalZoneID() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid, also as the default argument of the ID functions.
    static const cloud::ZoneID zone{std::string(kSignalZone)};
    return zone;
}

cloud::RecordID requestRecordID(const QUuid& requestID) {
    return signalRecordID("punch-", requestID);
}
// A reply is found only if writer and reader use the same zone: sendAnswer passes one explicitly,
// while awaitAnswer and cleanUp rely on the default.
cloud::RecordID answerRecordID(const QUuid& requestID, const cloud::ZoneID& zone) {
    return signalRecordID("answer-", requestID, zone);
}
cloud::RecordID pingRecordID(const QUuid& pingID) { return signalRecordID("ping-", pingID); }
cloud::RecordID pongRecordID(const QUuid& pingID) { return signalRecordID("pong-", pingID); }

void sendPunchRequest(std::shared_ptr<cloud::CloudDatabase> database, const Request& request,
                      Queue& caller, SaveCompletion done) {
    sendMessage(std::move(database), kRequestType, requestRecordID(request.id), request, true,
                caller, std::move(done));
}

void sendPing(std::shared_ptr<cloud::CloudDatabase> database, const Ping& ping, Queue& caller,
              SaveCompletion done) {
    sendMessage(std::move(database), kPingType, pingRecordID(ping.id), ping, true, caller,
                std::move(done));
}

void sendAnswer(std::shared_ptr<cloud::CloudDatabase> database, const Answer& answer,
                const cloud::ZoneID& zone, Queue& caller, SaveCompletion done) {
    // The false means that a missing zone is not created here; the save's error goes to `done` as
    // it is.
    sendMessage(std::move(database), kAnswerType, answerRecordID(answer.requestID, zone), answer,
                false, caller, std::move(done));
}

void sendPong(std::shared_ptr<cloud::CloudDatabase> database, const Pong& pong, Queue& caller,
              SaveCompletion done) {
    // Unlike an answer, a pong has no zone parameter and goes to the default signal zone.
    sendMessage(std::move(database), kPongType, pongRecordID(pong.pingID), pong, false, caller,
                std::move(done));
}

void saveSignalRecord(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                      Queue& caller, SaveCompletion done) {
    saveRecord(std::move(database), std::move(record), cloud::SavePolicy::allKeys, caller,
               std::move(done));
}

void saveCreatingZone(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                      Queue& caller, SaveCompletion done) {
    // The closure keeps its own copies of the database and the record, because the first save
    // takes its arguments and the same record may have to be sent again.
    auto retry = [database, record, q = &caller, done](Result<void, cloud::Error> first) {
        // Success and every error but zoneNotFound go straight to `done`.
        if (first || !isZoneNotFound(first.error())) return done(first);
        database->modifyRecordZones(
            {record.recordID.zoneID}, {}, *q,
            [database, record, q, done](Result<cloud::ModifyZonesResult, cloud::Error> zone) {
                // If the zone cannot be made, its error is reported in place of the first one.
                if (!zone) return done(fail(zone.error()));
                // Calls the plain save, not this function again, so a second zoneNotFound is
                // reported instead of starting a loop.
                saveSignalRecord(database, record, *q, done);
            });
    };
    saveSignalRecord(database, record, caller, std::move(retry));
}

void fetchSignals(std::shared_ptr<cloud::CloudDatabase> database, const cloud::ZoneID& zone,
                  std::optional<cloud::ChangeToken> since, Queue& caller,
                  std::function<void(Result<SignalBatch, CloudTimedError>)> done) {
    // Shared by the page handler, which fills it, and the completion, which hands it over.
    auto batch = std::make_shared<SignalBatch>();
    readZone(
        std::move(database), zone, std::move(since), kSignalPageDeadline, {}, caller,
        [batch](const cloud::ZoneChanges& page) {
            for (const auto& [id, record] : page.modifications) {
                // An entry without a record is passed over and does not fail the read.
                if (!record) continue;
                // Ages are taken against each page's own read date, so a long read does not
                // measure later pages by the time of the first.
                sortRecord(id, *record, page.readDate, *batch);
            }
        },
        [batch, done = std::move(done)](Result<cloud::ChangeToken, CloudTimedError> token) {
            // The pages sorted so far are dropped with the batch: the caller gets the error alone.
            if (!token) return done(fail(token.error()));
            batch->token = std::move(token).value();
            done(std::move(*batch));
        });
}

void deleteSignalRecords(std::shared_ptr<cloud::CloudDatabase> database,
                         std::vector<cloud::RecordID> ids, Queue& caller,
                         cloud::Completion<cloud::ModifyRecordsResult> done) {
    database->modifyRecords({}, std::move(ids), cloud::SavePolicy::ifServerRecordUnchanged, true,
                            caller, std::move(done));
}

void cleanUp(std::shared_ptr<cloud::CloudDatabase> database, const QUuid& requestID, Queue& caller,
             std::function<void()> done) {
    deletePair(std::move(database), requestRecordID(requestID), answerRecordID(requestID), caller,
               [done = std::move(done)](const Result<cloud::ModifyRecordsResult, cloud::Error>&) {
                   // `done` is empty by default, and calling an empty std::function would throw.
                   // The result is ignored, and no time limit is set here, unlike in
                   // cleanUpPresence.
                   if (done) done();
               });
}

void cleanUpPresence(std::shared_ptr<cloud::CloudDatabase> database, const QUuid& pingID,
                     Queue& caller, std::function<void()> done) {
    // The Cancellation is not used, so the deadline ends the wait but not the delete, which may
    // still take effect after `done` has run.
    withTimeout<cloud::ModifyRecordsResult, cloud::Error>(
        caller, kCleanUpDeadline,
        [database = std::move(database), pingID, q = &caller](Cancellation, auto finish) {
            deletePair(database, pingRecordID(pingID), pongRecordID(pingID), *q, std::move(finish));
        },
        [done = std::move(done)](const Result<cloud::ModifyRecordsResult, CloudTimedError>&) {
            if (done) done();
        });
}

void awaitPong(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database,
               const QUuid& pingID, double limitSeconds, Cancellation stop, Queue& caller,
               std::function<void(std::optional<Pong>)> done) {
    // Differs from awaitAnswer in the record's name, the decoded type and the pause: 700 ms here,
    // 400 ms there.
    awaitReply<Pong>(scheduler, std::move(database), pongRecordID(pingID), limitSeconds, kPongPause,
                     std::move(stop), caller, std::move(done));
}

void awaitAnswer(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database,
                 const QUuid& requestID, double limitSeconds, Cancellation stop, Queue& caller,
                 std::function<void(std::optional<Answer>)> done) {
    awaitReply<Answer>(scheduler, std::move(database), answerRecordID(requestID), limitSeconds,
                       kAnswerPause, std::move(stop), caller, std::move(done));
}

}  // namespace kv::traversal::HolePunch
