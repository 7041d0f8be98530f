/*
 * Turns the profile list and its tombstones into one Base64 JSON payload and back, reconciles two
 * such states, and keeps the payload in a single cloud record. The pieces fit in this order:
 * Store::read gives the text, decodePayload makes a State of it, merge joins that with the local
 * list, and payloadText makes the text for Store::write. merge reads neither store nor clock, as
 * the date comes in as an argument. Store handles plain text only, so a damaged payload shows up
 * when it is decoded and not when it is read.
 */
#include "client/profile_sync.h"

#include <algorithm>

namespace kv::client::ProfileSync {

// Malformed JSON, a missing key or unreadable tombstones fail the whole reading, while a profile
// that does not decode only ends up in skipped. Requiring both keys keeps an object without
// tombstones from passing for a state in which nothing was deleted.
Result<StateReading, json::Error> decodeState(ByteView bytes) {
    auto j = json::parse(bytes);
    if (!j) return fail(j.error());
    if (!j->is_object()) return fail(json::Error{"Expected an object"});
    auto profiles = j->find("profiles");
    if (profiles == j->end()) return fail(json::Error{"Missing key \"profiles\""});
    auto deletedAt = j->find("deleted");
    if (deletedAt == j->end()) return fail(json::Error{"Missing key \"deleted\""});
    auto list = decodeProfileArray(*profiles);
    if (!list) return fail(list.error());
    auto deleted = json::decodeJson<Tombstones>(*deletedAt);
    if (!deleted) return fail(deleted.error());
    return StateReading{State{std::move(list->profiles), std::move(*deleted)},
                        std::move(list->skipped)};
}

Bytes encodeState(const State& state) {
    json::Json j = json::Json::object();
    j["profiles"] = json::Codec<std::vector<MacProfile>>::encode(state.profiles);
    j["deleted"] = json::Codec<Tombstones>::encode(state.deleted);
    return toBytes(json::dump(j));
}

std::string payloadText(const State& state) { return base64Encode(encodeState(state)); }

// Text that is not Base64 is reported as a json::Error too, so callers handle one kind of error.
Result<StateReading, json::Error> decodePayload(const std::string& text) {
    auto bytes = base64Decode(text);
    if (!bytes) return fail(json::Error{"Not Base64"});
    return decodeState(*bytes);
}

namespace {
// A missing date counts as older than any date, and equal dates are not later, so a tie leaves in
// place what is already held.
bool laterThan(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (!a) return false;
    return !b || *a > *b;
}

// Profiles with equal keys are candidates for joining. The fingerprint serves only when there is
// no service name, and the vnc flag is part of the key: "svc:Studio:true" and "svc:Studio:false"
// stay separate. Without a key a profile is never joined.
std::optional<std::string> duplicateKey(const MacProfile& p) {
    if (p.serviceName) return "svc:" + *p.serviceName + ":" + (p.vnc ? "true" : "false");
    if (p.pinnedFingerprint) return base64Encode(*p.pinnedFingerprint);
    return std::nullopt;
}
}  // namespace

// Three passes whose order matters: newest version per identifier, then tombstones, then
// duplicates. With the duplicates last, a deleted profile can neither win over a live one nor lend
// it its hosts.
Merged merge(const std::vector<MacProfile>& local, const Tombstones& localDeleted,
             const State& remote, Date now) {
    Merged out;
    out.deleted = localDeleted;
    // The later of two deletion dates counts: deleted here at 10 and remotely at 20 ends as 20.
    for (const auto& [id, date] : remote.deleted) {
        auto [it, added] = out.deleted.emplace(id, date);
        if (!added) it->second = std::max(it->second, date);
    }

    std::vector<MacProfile> list;
    // The local list goes in first, so with equal or missing dates the local version stays. A
    // newer version takes the old one's place, which keeps the order of the list.
    auto take = [&](const MacProfile& p) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const MacProfile& q) { return q.id == p.id; });
        if (it == list.end())
            list.push_back(p);
        else if (laterThan(p.updatedAt, it->updatedAt))
            *it = p;
    };
    for (const MacProfile& p : local) take(p);
    for (const MacProfile& p : remote.profiles) take(p);

    // Only an edit strictly later than the deletion survives: with a tombstone at 20, an edit at
    // 21 stays, while one at 20 or a profile without a date goes.
    std::erase_if(list, [&](const MacProfile& p) {
        auto t = out.deleted.find(p.id);
        return t != out.deleted.end() && !(p.updatedAt && *p.updatedAt > t->second);
    });

    // Each key with the index of the first profile that has it. The erase below leaves these
    // indexes valid, because it removes a position after all of them.
    std::vector<std::pair<std::string, std::size_t>> holders;
    for (std::size_t i = 0; i < list.size();) {
        auto key = duplicateKey(list[i]);
        auto held = key ? std::find_if(holders.begin(), holders.end(),
                                       [&](const auto& h) { return h.first == *key; })
                        : holders.end();
        if (!key || held == holders.end()) {
            if (key) holders.emplace_back(*key, i);
            ++i;
            continue;
        }
        MacProfile& f = list[held->second];
        const MacProfile& p = list[i];
        if (f.pinnedFingerprint && p.pinnedFingerprint &&
            *f.pinnedFingerprint != *p.pinnedFingerprint) {
            ++i;
            continue;
        }
        // A pinned profile beats an unpinned one whatever their dates, so joining does not lose
        // the pin. Otherwise the later edit wins, and a tie keeps the one earlier in the list.
        bool pWins;
        if (p.pinnedFingerprint.has_value() != f.pinnedFingerprint.has_value())
            pWins = p.pinnedFingerprint.has_value();
        else
            pWins = laterThan(p.updatedAt, f.updatedAt);
        // The winner is a copy, but loser still refers into the list: its hosts and identifier
        // must be read before f is overwritten and the element at i erased.
        MacProfile winner = pWins ? p : f;
        const MacProfile& loser = pWins ? f : p;
        appendMissingHosts(winner.hosts, loser.hosts);
        // The tombstone makes the joined profile disappear from the other state as well; without
        // it the next merge would take it in again.
        auto [t, added] = out.deleted.emplace(loser.id, now);
        if (!added) t->second = std::max(t->second, now);
        f = std::move(winner);
        // i stays as it is, since the next profile has moved into this position.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    out.profiles = std::move(list);
    return out;
}

cloud::RecordID recordID() {
    return {std::string(kRecordName), cloud::ZoneID(std::string(kZoneName))};
}

Store::Store(std::shared_ptr<cloud::CloudDatabase> database, Queue& queue)
    : database_(std::move(database)), queue_(queue) {}

// A missing record or zone is a successful read of nothing. Other errors are passed on, so the
// caller can tell an empty store from one it could not read.
void Store::read(std::function<void(Result<Stored, cloud::Error>)> done) {
    database_->fetchRecord(recordID(), queue_, [done](Result<cloud::Record, cloud::Error> r) {
        if (!r) {
            const auto code = r.error().code;
            if (code == cloud::ErrorCode::unknownItem || code == cloud::ErrorCode::zoneNotFound)
                done(Stored{});
            else
                done(fail(r.error()));
            return;
        }
        // A payload this account cannot open, or of the wrong kind, is as good as damaged:
        // the merge skips it and the next push replaces it.
        const auto* text = cloud::fieldAs<std::string>(r->encryptedValues, kPayloadField);
        done(Stored{text ? *text : std::string()});
    });
}

namespace {
// Free of the store object, and holding the database only weakly: a completion may arrive, or
// be dropped, after their owner is gone.
void saveRecord(const std::shared_ptr<cloud::CloudDatabase>& db, Queue& queue, std::string payload,
                bool zoneMade, std::function<void(Result<void, cloud::Error>)> done) {
    cloud::Record record(std::string(kRecordType), recordID());
    // Copied, because the completion below needs the text again for a second try.
    record.encryptedValues[std::string(kPayloadField)] = payload;
    std::weak_ptr<cloud::CloudDatabase> weak = db;
    // The queue is captured by reference and must outlive both completions. done moves along with
    // them and is called once on whichever path ends the save.
    db->modifyRecords(
        {record}, {}, cloud::SavePolicy::allKeys, true, queue,
        [weak, &queue, payload = std::move(payload), zoneMade,
         done = std::move(done)](Result<cloud::ModifyRecordsResult, cloud::Error> r) mutable {
            // A request that succeeded as a whole is not enough: this record's own result must be
            // present and good too.
            std::optional<cloud::Error> error;
            if (!r)
                error = r.error();
            else if (auto it = r->saveResults.find(recordID()); it == r->saveResults.end())
                error = cloud::makeError(cloud::ErrorCode::internalError, "no save result");
            else if (!it->second)
                error = it->second.error();
            if (!error) return done({});
            // Only a missing zone leads to a second try, and only once: the retry passes zoneMade
            // as true, so a zone still missing then ends in an error and not in a loop.
            if (error->code != cloud::ErrorCode::zoneNotFound || zoneMade)
                return done(fail(*error));
            auto database = weak.lock();
            if (!database) return done(fail(*error));
            database->modifyRecordZones(
                {cloud::ZoneID(std::string(kZoneName))}, {}, queue,
                [weak, &queue, payload = std::move(payload),
                 done = std::move(done)](Result<cloud::ModifyZonesResult, cloud::Error> z) mutable {
                    if (!z) return done(fail(z.error()));
                    // Locked again, as the database may have gone while the zone was being made.
                    auto database = weak.lock();
                    if (!database)
                        return done(fail(cloud::makeError(cloud::ErrorCode::operationCancelled)));
                    saveRecord(database, queue, std::move(payload), true, std::move(done));
                });
        });
}
}  // namespace

void Store::write(std::string payload, std::function<void(Result<void, cloud::Error>)> done) {
    saveRecord(database_, queue_, std::move(payload), false, std::move(done));
}

}  // namespace kv::client::ProfileSync
