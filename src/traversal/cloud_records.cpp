/*
 * Saves single records and reads a zone's changes page by page, handing every outcome to a
 * callback. A read is a chain: each page's handler delivers the page, then asks for the next one
 * from that page's token or finishes. The closures of the pending request share ownership of the
 * read's state, so nobody else has to hold it. The caller's queue is kept only as a pointer or
 * reference and must outlive the work.
 */
#include "traversal/cloud_records.h"

namespace kv::traversal {

bool isZoneNotFound(const cloud::Error& e) { return e.code == cloud::ErrorCode::zoneNotFound; }

bool isZoneNotFound(const CloudTimedError& e) {
    const auto* cloudError = std::get_if<cloud::Error>(&e);
    return cloudError != nullptr && isZoneNotFound(*cloudError);
}

Result<Bytes, cloud::Error> encodeForField(const Result<Bytes, json::Error>& encoded) {
    if (!encoded)
        return fail(cloud::makeError(cloud::ErrorCode::invalidArguments, encoded.error().message));
    return *encoded;
}

void saveRecord(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                cloud::SavePolicy policy, Queue& caller,
                std::function<void(Result<void, cloud::Error>)> done) {
    // Copied before the record is moved into the request, because the per-record result is looked
    // up by this ID.
    cloud::RecordID id = record.recordID;
    database->modifyRecords({std::move(record)}, {}, policy, true, caller,
                            [id = std::move(id), done = std::move(done)](
                                Result<cloud::ModifyRecordsResult, cloud::Error> outcome) {
                                if (!outcome) return done(fail(outcome.error()));
                                auto it = outcome->saveResults.find(id);
                                // A request can succeed as a whole while this record's own entry
                                // holds an error.
                                if (it != outcome->saveResults.end() && !it->second)
                                    return done(fail(it->second.error()));
                                done({});
                            });
}

namespace {

struct ZoneRead : std::enable_shared_from_this<ZoneRead> {
    std::shared_ptr<cloud::CloudDatabase> database;
    cloud::ZoneID zone;
    std::optional<Seconds> pageDeadline;
    std::function<bool()> stopped;
    Queue* caller = nullptr;
    std::function<void(const cloud::ZoneChanges&)> onPage;
    std::function<void(Result<cloud::ChangeToken, CloudTimedError>)> done;

    void next(std::optional<cloud::ChangeToken> since) {
        // Asked before the first page too; in that case `done` runs inside readZone itself, not
        // through the queue.
        if (stopped && stopped())
            return done(
                fail(CloudTimedError(cloud::makeError(cloud::ErrorCode::operationCancelled))));
        // Captured by the page handler, this reference keeps the state alive until the answer
        // arrives.
        auto self = shared_from_this();
        auto page = [self](Result<cloud::ZoneChanges, CloudTimedError> changes) {
            // Pages already handed to `onPage` stay delivered; a failure only ends the chain.
            if (!changes) return self->done(fail(changes.error()));
            self->onPage(*changes);
            // With three pages whose tokens are A, B and C, the reads start from `since`, A and B,
            // and `done` gets C.
            if (changes->moreComing) return self->next(changes->changeToken);
            self->done(std::move(changes->changeToken));
        };
        // Shaped for withTimeout, which supplies `finish`; the branch without a deadline calls it
        // directly. The Cancellation argument is not used.
        auto read = [db = database, zone = this->zone, since = std::move(since), q = caller](
                        Cancellation, auto finish) {
            db->recordZoneChanges(zone, since, {}, *q, std::move(finish));
        };
        if (pageDeadline) {
            withTimeout<cloud::ZoneChanges, cloud::Error>(*caller, *pageDeadline, read, page);
        } else {
            read(Cancellation(), [page](Result<cloud::ZoneChanges, cloud::Error> r) {
                // Without a deadline the error is a plain cloud::Error, so it is wrapped to let
                // one page handler serve both branches.
                if (!r) return page(fail(CloudTimedError(r.error())));
                page(std::move(r).value());
            });
        }
    }
};

}  // namespace

void readZone(std::shared_ptr<cloud::CloudDatabase> database, cloud::ZoneID zone,
              std::optional<cloud::ChangeToken> since, std::optional<Seconds> pageDeadline,
              std::function<bool()> stopped, Queue& caller,
              std::function<void(const cloud::ZoneChanges&)> onPage,
              std::function<void(Result<cloud::ChangeToken, CloudTimedError>)> done) {
    auto read = std::make_shared<ZoneRead>();
    read->database = std::move(database);
    read->zone = std::move(zone);
    read->pageDeadline = pageDeadline;
    read->stopped = std::move(stopped);
    read->caller = &caller;
    read->onPage = std::move(onPage);
    read->done = std::move(done);
    // Comes last: next() uses the fields set above and needs the object to be owned by a
    // shared_ptr already.
    read->next(std::move(since));
}

}  // namespace kv::traversal
