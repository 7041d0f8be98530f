/*
 * Runs each directory operation as a chain of asynchronous database calls whose callbacks hold
 * copies of what they need. No callback captures the RemoteDirectory itself, so one may be
 * destroyed while its calls are under way, but the queue is held by plain pointer or reference.
 * Writing a card makes the zone, reads the stored record, then saves it; a heartbeat is saved
 * blind, and its zone is made only if the save reports it missing. Reading fetches both zones in
 * parallel, decodes what it can and joins card to heartbeat by record name. Card writes, first
 * heartbeat saves and zone reads run under a deadline, while removal and subscription have none.
 */
#include "remote_access/remote_directory.h"

#include <map>

namespace kv::remote_access {

namespace {

using traversal::CloudTimedError;
using traversal::withTimeout;
using Records = std::vector<cloud::Record>;

cloud::RecordID cardID(ByteView fingerprint) {
    return {RemoteDirectory::recordName(fingerprint), RemoteDirectory::cardZoneID()};
}

// The two records of a computer differ by zone and by prefix: a fingerprint of bytes 0a ff gives
// the card "0aff" and the heartbeat "beat-0aff". The merge rebuilds the prefixed name to find a
// card's beat, so both places must change together.
cloud::RecordID heartbeatID(ByteView fingerprint) {
    return {
        std::string(RemoteDirectory::kHeartbeatPrefix) + RemoteDirectory::recordName(fingerprint),
        RemoteDirectory::heartbeatZoneID()};
}

// Lifts a plain store error into the type that can also carry a timeout, for the steps of a
// heartbeat that run outside withTimeout but report through the same completion.
CloudTimedError cloudError(cloud::Error e) { return CloudTimedError(std::move(e)); }

void saveZone(const std::shared_ptr<cloud::CloudDatabase>& database, const cloud::ZoneID& zone,
              Queue& caller, std::function<void(Result<void, cloud::Error>)> done) {
    database->modifyRecordZones(
        {zone}, {}, caller,
        [done = std::move(done)](Result<cloud::ModifyZonesResult, cloud::Error> result) {
            if (!result) return done(fail(result.error()));
            done({});
        });
}

// Every record of a zone that reads; a zone that does not exist yet has none.
void records(const std::shared_ptr<cloud::CloudDatabase>& database, const cloud::ZoneID& zone,
             traversal::Cancellation stop, Queue& caller,
             std::function<void(Result<Records, cloud::Error>)> done) {
    // Shared because the pages arrive after this function has returned: the page callback appends
    // to the list and the final callback hands it over.
    auto found = std::make_shared<Records>();
    traversal::readZone(
        database, zone, std::nullopt, std::nullopt, [stop] { return stop.isCancelled(); }, caller,
        [found](const cloud::ZoneChanges& page) {
            // An entry whose record did not read is skipped, so one bad record does not fail the
            // whole zone.
            for (const auto& [id, record] : page.modifications)
                if (record) found->push_back(*record);
        },
        [found, done = std::move(done)](Result<cloud::ChangeToken, CloudTimedError> end) {
            if (end) return done(std::move(*found));
            // std::get throws if the error holds the other alternative, so giving this read a page
            // deadline means handling that case here too.
            const auto& error = std::get<cloud::Error>(end.error());  // no page deadline here
            if (traversal::isZoneNotFound(error)) return done(Records{});
            done(fail(error));
        });
}

// The zone's records within the read deadline.
void timedRecords(const std::shared_ptr<cloud::CloudDatabase>& database, const cloud::ZoneID& zone,
                  Queue& caller, std::function<void(Result<Records, CloudTimedError>)> done) {
    // One deadline spans all the pages of the zone together. Its cancellation flag goes down to
    // the page reader, which can ask it whether to stop.
    withTimeout<Records, cloud::Error>(
        caller, RemoteDirectory::kReadDeadline,
        [database, zone, q = &caller](traversal::Cancellation stop, auto finish) {
            records(database, zone, std::move(stop), *q, std::move(finish));
        },
        std::move(done));
}

std::vector<RemoteEndpoint> cardsOf(const Records& records) {
    std::vector<RemoteEndpoint> cards;
    for (const auto& record : records) {
        // The card zone is also read as a legacy signalling zone, so records of other types may
        // lie among the cards. Those, and cards with no payload or with JSON that does not decode,
        // are left out without failing the rest.
        if (record.recordType != RemoteDirectory::kCardType) continue;
        const Bytes* payload =
            cloud::fieldAs<Bytes>(record.encryptedValues, RemoteDirectory::kPayloadField);
        if (payload == nullptr) continue;
        auto card = RemoteEndpoint::fromJson(*payload);
        if (card) cards.push_back(std::move(card).value());
    }
    return cards;
}

// Keyed by the full record name, prefix included. A heartbeat without a readable date gets no
// entry, and its card then keeps the date it was published with.
std::map<std::string, Date> heartbeatsOf(const Records& records) {
    std::map<std::string, Date> beats;
    for (const auto& record : records) {
        if (record.recordType != RemoteDirectory::kHeartbeatType) continue;
        const Date* at =
            cloud::fieldAs<Date>(record.encryptedValues, RemoteDirectory::kHeartbeatField);
        if (at != nullptr) beats[record.recordID.recordName] = *at;
    }
    return beats;
}

// A computer that said it went offline keeps its own date, however recent its heartbeat.
void merge(std::vector<RemoteEndpoint>& cards, const std::map<std::string, Date>& beats) {
    for (auto& card : cards) {
        auto it = beats.find(std::string(RemoteDirectory::kHeartbeatPrefix) +
                             RemoteDirectory::recordName(card.fingerprint));
        // The date only moves forward: a card dated 100 with a beat at 160 becomes 160, while a
        // beat at 90 leaves it at 100. If that card says online is false it stays at 100 in both
        // cases.
        if (it != beats.end() && it->second > card.updatedAt && card.online != false)
            card.updatedAt = it->second;
    }
}

}  // namespace

RemoteDirectory::RemoteDirectory(std::shared_ptr<cloud::CloudDatabase> database)
    : database_(std::move(database)) {}

std::string RemoteDirectory::recordName(ByteView fingerprint) { return toHex(fingerprint); }

// Built at the first call and kept until the program ends, so the returned reference stays valid
// for callers that hold it.
const cloud::ZoneID& RemoteDirectory::cardZoneID() {
    static const cloud::ZoneID zone{std::string(kCardZone)};
    return zone;
}

const cloud::ZoneID& RemoteDirectory::heartbeatZoneID() {
    static const cloud::ZoneID zone{std::string(kHeartbeatZone)};
    return zone;
}

void RemoteDirectory::publish(const RemoteEndpoint& card, Queue& caller, Completion done) const {
    withTimeout<void, cloud::Error>(
        caller, kPublishDeadline,
        [database = database_, card, q = &caller](traversal::Cancellation stop, auto finish) {
            // The zone comes first because a record cannot be saved into a zone that does not
            // exist. This step runs at every publication, unlike in the heartbeat.
            saveZone(database, cardZoneID(), *q, [=](Result<void, cloud::Error> zone) {
                if (!zone) return finish(zone);
                // Once the attempt is cancelled no further step begins, so a late answer from the
                // zone or the fetch does not start a card write.
                if (stop.isCancelled()) return;
                const cloud::RecordID id = cardID(card.fingerprint);
                database->fetchRecord(id, *q, [=](Result<cloud::Record, cloud::Error> stored) {
                    if (stop.isCancelled()) return;
                    // Unreadable or missing alike: a fresh record of the same name overwrites
                    // the payload field by field.
                    cloud::Record record = stored ? std::move(stored).value()
                                                  : cloud::Record(std::string(kCardType), id);
                    // Encoding can fail; the error is then reported and nothing is written.
                    auto payload = traversal::encodeForField(card.toJson());
                    if (!payload) return finish(fail(payload.error()));
                    record.encryptedValues[std::string(kPayloadField)] = std::move(payload).value();
                    // From here the cancellation is no longer consulted: a save already handed
                    // over may still land after the deadline. A timeout therefore does not prove
                    // that the stored card is unchanged.
                    traversal::saveRecord(database, std::move(record),
                                          cloud::SavePolicy::changedKeys, *q, finish);
                });
            });
        },
        std::move(done));
}

void RemoteDirectory::beat(ByteView fingerprint, Date at, Queue& caller, Completion done) const {
    // Built once, before the first attempt, so a repeated write carries the same date as the
    // first. No stored record is read, which keeps the ordinary beat to a single save.
    cloud::Record record(std::string(kHeartbeatType), heartbeatID(fingerprint));
    record.encryptedValues[std::string(kHeartbeatField)] = at;
    withTimeout<void, cloud::Error>(
        caller, kBeatDeadline,
        [database = database_, record, q = &caller](traversal::Cancellation, auto finish) {
            traversal::saveRecord(database, record, cloud::SavePolicy::allKeys, *q,
                                  std::move(finish));
        },
        [database = database_, record, q = &caller,
         done = std::move(done)](Result<void, CloudTimedError> first) {
            // Success and every failure other than a missing zone end here, so a beat that timed
            // out is reported and not retried.
            if (first || !traversal::isZoneNotFound(first.error())) return done(first);
            saveZone(database, heartbeatZoneID(), *q,
                     [database, record, q, done](Result<void, cloud::Error> zone) {
                         if (!zone) return done(fail(cloudError(zone.error())));
                         traversal::saveRecord(
                             database, record, cloud::SavePolicy::allKeys, *q,
                             [done](Result<void, cloud::Error> second) {
                                 if (!second) return done(fail(cloudError(second.error())));
                                 done({});
                             });
                     });
        });
}

void RemoteDirectory::remove(ByteView fingerprint, Queue& caller,
                             std::function<void(Result<void, cloud::Error>)> done) const {
    // The first list, of records to save, is empty: this request only deletes. It has no deadline
    // of its own, so the completion comes when the database answers.
    database_->modifyRecords(
        {}, {cardID(fingerprint), heartbeatID(fingerprint)},
        cloud::SavePolicy::ifServerRecordUnchanged, true, caller,
        [done = std::move(done)](Result<cloud::ModifyRecordsResult, cloud::Error> result) {
            if (!result) return done(fail(result.error()));
            done({});
        });
}

void RemoteDirectory::fetch(
    Queue& caller, std::function<void(std::optional<std::vector<RemoteEndpoint>>)> done) const {
    // Meeting point of the two reads, kept alive by their callbacks. It has no lock, because both
    // callbacks run on the caller's queue; it relies on that queue running them one at a time.
    struct Join {
        std::optional<std::map<std::string, Date>> beats;
        std::optional<std::vector<RemoteEndpoint>> cards;
        bool over = false;
        std::function<void(std::optional<std::vector<RemoteEndpoint>>)> done;

        void finishIfReady() {
            // Whichever read ends second passes this test and delivers the result. As both start
            // together, the wait is bounded by about one read deadline of 8 s, not two.
            if (over || !beats || !cards) return;
            over = true;
            merge(*cards, *beats);
            done(std::move(cards));
        }
    };
    auto join = std::make_shared<Join>();
    join->done = std::move(done);

    timedRecords(database_, heartbeatZoneID(), caller,
                 [join](Result<Records, CloudTimedError> beats) {
                     // A failed read must still store a map, even an empty one: leaving the
                     // optional unset would keep the join waiting for good, and the cards would
                     // not be delivered.
                     join->beats = beats ? heartbeatsOf(*beats) : std::map<std::string, Date>{};
                     join->finishIfReady();
                 });
    // A failed card read answers at once; the heartbeat read still ends by its own deadline
    // and is dropped.
    timedRecords(database_, cardZoneID(), caller, [join](Result<Records, CloudTimedError> cards) {
        if (join->over) return;
        if (!cards) {
            join->over = true;
            return join->done(std::nullopt);
        }
        join->cards = cardsOf(*cards);
        join->finishIfReady();
    });
}

void RemoteDirectory::subscribe(Queue& caller, std::function<void()> done) const {
    cloud::NotificationInfo info;
    info.shouldSendContentAvailable = true;
    // Only the card zone is watched, so a heartbeat by itself sends no notification. The
    // subscription has a fixed identifier, so subscribing again names the same one instead of
    // adding another.
    database_->modifySubscriptions(
        {cloud::Subscription::zone(std::string(kSubscriptionID), cardZoneID(), info)}, {}, caller,
        [done = std::move(done)](const Result<cloud::ModifySubscriptionsResult, cloud::Error>&) {
            if (done) done();
        });
}

}  // namespace kv::remote_access
