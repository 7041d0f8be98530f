/*
 * Runs the record database on one serial queue: an operation posted through Impl::run works there
 * and hands its result to the caller's queue. Record operations need the account key, check their
 * input, seal or open fields and use the store inside a transaction. A written record takes the
 * number of its change-log entry, which serves as its change tag and as a position in change
 * tokens. After a write, at a poll or when the store wakes it, deliver reads the log past its
 * cursor and posts notifications to the watchers.
 */
#include "platform/cloud/database.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/cloud/account_passphrase.h"
#include "platform/cloud/field_codec.h"
#include "platform/crypto/crypto.h"

namespace kv::cloud {
namespace {

// Counted in bytes of UTF-8, not in characters: 128 letters of two bytes each are 256 bytes and
// too long.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kIdSize = 16;
// Version byte, database ID, zone incarnation and big-endian position: 1 + 16 + 16 + 8 = 41 bytes.
// makeToken, readToken and claimedSeq share this layout, so a change to it needs a new
// kTokenVersion.
constexpr std::size_t kTokenSize = 1 + kIdSize + kIdSize + 8;
constexpr std::size_t kEventBatch = 512;

// Declares two names in the enclosing scope: CLOUD_TRY(c, f()) makes cResult, which owns the
// value, and c, a reference into it. On an error it returns from the nearest function, which
// inside a lambda is the lambda. It expands to several statements, so it cannot be the unbraced
// body of an if or a loop.
#define CLOUD_TRY(var, expr)                            \
    auto var##Result = (expr);                          \
    if (!var##Result) return fail(var##Result.error()); \
    auto& var = *var##Result  // NOLINT(bugprone-macro-parentheses): `var` is a name it declares

// For calls whose value is not needed. The do/while makes it one statement, so it may follow an if
// or a for without braces.
#define CLOUD_CHECK(expr)                      \
    do {                                       \
        if (auto checked = (expr); !checked) { \
            return fail(checked.error());      \
        }                                      \
    } while (false)

// Decodes each sequence to its code point instead of checking only the bit patterns, since
// overlong forms and surrogates have well-formed bytes. Empty text is valid here; validName
// refuses it.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + n and must lie inside the text, so a sequence cut
        // off at the end is refused before it is read.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, below 0x80,
        // and is refused as overlong; E2 82 AC decodes to 0x20AC, above 0x800, and passes.
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Names reach SQL only as bound parameters; these limits keep them well-formed text.
bool validName(std::string_view s) {
    return !s.empty() && s.size() <= kMaxNameBytes && s.find('\0') == std::string_view::npos &&
           validUtf8(s);
}

// Only zones of the default owner are accepted, which is why the store calls below pass the zone
// name alone.
bool validZone(const ZoneID& z) { return validName(z.zoneName) && z.ownerName == kDefaultOwner; }

Error invalid(std::string what) { return makeError(ErrorCode::invalidArguments, std::move(what)); }

// The decimal form is never empty, so an empty tag on a record can stand for one that was not read
// from the store.
std::string tagOf(std::int64_t seq) { return std::to_string(seq); }

// The database ID and the incarnation tie the position to one store and one life of the zone. Both
// must be 16 bytes, or readToken will not accept the token again.
ChangeToken makeToken(ByteView databaseID, ByteView incarnation, std::int64_t seq) {
    ChangeToken t;
    t.data.push_back(kTokenVersion);
    append(t.data, databaseID);
    append(t.data, incarnation);
    appendBE64(t.data, static_cast<std::uint64_t>(seq));
    return t;
}

// The position a token stands for, or nothing when it does not belong to this zone as it is now.
std::optional<std::int64_t> readToken(const ChangeToken& t, ByteView databaseID,
                                      const ZoneRow& zone) {
    const Bytes& d = t.data;
    // Sizes are compared first, because the comparisons and the read below use fixed offsets into
    // the token.
    if (d.size() != kTokenSize || d[0] != kTokenVersion || databaseID.size() != kIdSize ||
        zone.incarnation.size() != kIdSize) {
        return std::nullopt;
    }
    // A zone that was deleted and made again has a new random incarnation, so a token from its
    // earlier life fails here even though the zone name is the same.
    if (!std::equal(databaseID.begin(), databaseID.end(), d.begin() + 1) ||
        !std::equal(zone.incarnation.begin(), zone.incarnation.end(), d.begin() + 1 + kIdSize)) {
        return std::nullopt;
    }
    // The eight bytes are unsigned; a value of 2^63 or more turns negative here and is no
    // position.
    const auto seq = static_cast<std::int64_t>(readBE64(d.data() + 1 + 2 * kIdSize));
    if (seq < 0) return std::nullopt;
    return seq;
}

// The position a token says it stands for, before it is checked against the zone (readToken).
std::int64_t claimedSeq(const ChangeToken& t) {
    // A token of the wrong size claims 0 so that nothing is read past its end. That does not make
    // it valid: zoneChanges still passes it to readToken, which refuses it.
    if (t.data.size() != kTokenSize) return 0;
    return static_cast<std::int64_t>(readBE64(t.data.data() + 1 + 2 * kIdSize));
}

// No list means all fields, while an empty list means none.
bool wanted(const std::optional<std::vector<std::string>>& keys, const std::string& name) {
    return !keys || std::find(keys->begin(), keys->end(), name) != keys->end();
}

// Shared by the watch handle, the watcher list and notifications already posted, so it lives until
// the last of them is gone. The flag is atomic because the handle may be destroyed on another
// thread than the one that runs onNotify. The queue is a plain pointer and must outlive the watch
// and what was posted for it.
struct WatchState {
    Queue* queue;
    std::function<void(const Notification&)> onNotify;
    std::atomic<bool> active{true};
};

}  // namespace

// Held by shared_ptr because posted work keeps it alive until it has run. Timer and waker
// callbacks hold it weakly instead; otherwise a running poll would keep the database alive for
// good.
struct CloudDatabase::Impl : std::enable_shared_from_this<Impl> {
    Impl(Scheduler& s, std::shared_ptr<Storage> st, std::shared_ptr<AccountKeyProvider> k,
         DatabaseOptions o)
        : scheduler(s),
          queue(s.makeSerialQueue("korvaline.cloud")),
          storage(std::move(st)),
          keys(std::move(k)),
          options(o) {}

    Scheduler& scheduler;
    const std::shared_ptr<Queue> queue;
    const std::shared_ptr<Storage> storage;
    const std::shared_ptr<AccountKeyProvider> keys;
    const DatabaseOptions options;

    // Everything below is touched only on `queue`.
    std::optional<FieldCipher> cipher;
    // Empty means that no poll runs and no waker is set; addWatcher and removeWatcher keep the
    // three in step.
    std::vector<std::shared_ptr<WatchState>> watchers;
    std::optional<std::int64_t> cursor;  // change-log position delivered up to
    // The store's change counter as of the last complete read of the log. An equal counter lets a
    // poll return without a transaction.
    std::uint64_t lastCounter = 0;
    // Set when the cursor started without a counter to go with it, so lastCounter says nothing yet
    // and the next poll must read the log.
    bool counterMissed = false;
    RepeatingTimer poller;
    // Set by an operation that committed a write; run takes it back and delivers at once, without
    // waiting for the poll.
    bool wrote = false;

    template <class T, class Op>
    void run(Queue& target, Completion<T> done, Op op) {
        // The target queue is kept as a plain pointer, so the caller must keep it alive until the
        // completion has run. The operation may run twice, so it must not consume what it
        // captured: the public methods pass their arguments on by const reference.
        Queue* q = &target;
        queue->post([self = shared_from_this(), q, done = std::move(done), op = std::move(op)]() {
            Result<T, Error> r = op(*self);
            // Cut by a change of network: once more, over the new one.
            if (!r && self->storage->takeInterrupted()) {
                self->storage->resetConnections();
                r = op(*self);
            }
            // The completion is posted before the notifications of the same write, so a caller
            // that uses one serial queue for both sees its result first.
            q->post([done, r = std::move(r)]() { done(r); });
            if (self->wrote) {
                self->wrote = false;
                self->deliver(true);
            }
        });
    }

    // The cipher is made once and kept, so the provider is not asked again after a success. A
    // failure is not kept: the next operation asks anew and can succeed once the key is there.
    // unlockWithPassphrase puts its own cipher in the same place, and the provider is then not
    // consulted.
    Result<FieldCipher*, Error> fieldCipher() {
        if (cipher) return &*cipher;
        if (!keys) return fail(makeError(ErrorCode::notAuthenticated));
        auto key = keys->accountKey();
        if (!key) {
            return fail(makeError(key.error() == AccountKeyProvider::Failure::noAccount
                                      ? ErrorCode::notAuthenticated
                                      : ErrorCode::accountTemporarilyUnavailable));
        }
        auto made = FieldCipher::make(*key);
        if (!made) return fail(makeError(ErrorCode::internalError, "account key is not 32 bytes"));
        cipher.emplace(std::move(*made));
        return &*cipher;
    }

    // Runs body inside a transaction; a failed body or commit leaves nothing behind.
    template <class T, class Body>
    Result<T, Error> transaction(bool write, Body body) {
        // CLOUD_TRY and CLOUD_CHECK inside a body return from the body alone, so its error arrives
        // here and is rolled back. A body must not call another method that begins a transaction.
        CLOUD_CHECK(storage->begin(write));
        Result<T, Error> r = body();
        if (!r) {
            storage->rollback();
            return r;
        }
        CLOUD_CHECK(storage->commit());
        // Only after the commit, so that a write rolled back does not cause a delivery.
        if (write) wrote = true;
        return r;
    }

    // Inside a transaction: the store's time, else this process's wall clock.
    Result<Date, Error> storeNow() {
        // Two layers: the outer result is a failed call, the inner optional a store without a
        // clock of its own.
        CLOUD_TRY(own, storage->now());
        return own ? *own : scheduler.clock().wallNow();
    }

    // Damage is treated in two ways. A plain value that cannot be decoded fails the whole record,
    // while an encrypted one that cannot be opened, as when it was sealed with another key, is
    // listed in unreadableFields and the rest of the record is still returned.
    Result<Record, Error> toRecord(const std::string& zone, const RecordRow& row,
                                   const std::optional<std::vector<std::string>>& desired,
                                   FieldCipher& c) {
        auto fields = decodeFields(row.fields);
        if (!fields) return fail(makeError(ErrorCode::badDatabase, "damaged record " + row.name));
        Record rec(row.type, RecordID(row.name, ZoneID(zone)));
        rec.creationDate = row.created;
        rec.modificationDate = row.modified;
        rec.recordChangeTag = tagOf(row.seq);
        for (const auto& [name, field] : *fields) {
            // Skipped before decoding, so a damaged or unreadable field that was not asked for
            // does no harm.
            if (!wanted(desired, name)) continue;
            if (!field.encrypted) {
                auto v = decodeValue(field.data);
                if (!v) return fail(makeError(ErrorCode::badDatabase, "damaged field " + name));
                rec.values.emplace(name, std::move(*v));
                continue;
            }
            // The place must be the very one storedFields sealed the field for: zone, record type,
            // record name and field name.
            auto v = c.open(FieldPlace{zone, row.type, row.name, name}, field.data);
            if (v) {
                rec.encryptedValues.emplace(name, std::move(*v));
            } else {
                rec.unreadableFields.emplace(name, v.error());
            }
        }
        return rec;
    }

    // Puts plain and encrypted values into one map by name, the form that encodeFields writes and
    // changedKeys merges. Any bad field fails the call, before a transaction has begun.
    Result<StoredFields, Error> storedFields(const Record& r, FieldCipher& c) {
        StoredFields out;
        for (const auto& [name, value] : r.values) {
            if (!validName(name)) return fail(invalid("field name"));
            out.emplace(name, StoredField{false, encodeValue(value)});
        }
        const std::string& zone = r.recordID.zoneID.zoneName;
        for (const auto& [name, value] : r.encryptedValues) {
            if (!validName(name)) return fail(invalid("field name"));
            // Both kinds share one map, and emplace leaves an existing entry alone; without this
            // check the encrypted value would be dropped without a word.
            if (out.count(name) != 0)
                return fail(invalid("field both plain and encrypted: " + name));
            Bytes sealed =
                c.seal(FieldPlace{zone, r.recordType, r.recordID.recordName, name}, value);
            // An empty result is how the cipher reports failure; storing it would lose the value.
            if (sealed.empty()) return fail(makeError(ErrorCode::internalError, "sealing failed"));
            out.emplace(name, StoredField{true, std::move(sealed)});
        }
        return out;
    }

    // ---- operations, on `queue` ----

    Result<AccountStatus, Error> accountStatus() {
        if (auto e = storage->takeInjectedFailure(Operation::accountStatus)) return fail(*e);
        auto c = fieldCipher();
        if (!c) {
            // A missing or unreachable key is an answer to this question, not an error. Other
            // failures, such as a key of the wrong length, are passed on.
            switch (c.error().code) {
                case ErrorCode::notAuthenticated:
                    return AccountStatus::noAccount;
                case ErrorCode::accountTemporarilyUnavailable:
                    return AccountStatus::temporarilyUnavailable;
                default:
                    return fail(c.error());
            }
        }
        // The account is usable only when its store opens.
        return transaction<AccountStatus>(false, [&]() -> Result<AccountStatus, Error> {
            CLOUD_TRY(id, storage->databaseID());
            (void)id;
            return AccountStatus::available;
        });
    }

    Result<ModifyZonesResult, Error> modifyZones(const std::vector<ZoneID>& saving,
                                                 const std::vector<ZoneID>& deleting) {
        if (auto e = storage->takeInjectedFailure(Operation::modifyZones)) return fail(*e);
        // The cipher is not used, but asking for it makes the call fail without an account just as
        // the record operations do. The subscription calls do the same.
        CLOUD_TRY(c, fieldCipher());
        (void)c;
        // Both lists are checked before the transaction begins, so one bad name refuses the whole
        // call and nothing has been changed.
        for (const auto& z : saving) {
            if (!validZone(z)) return fail(invalid("zone " + z.zoneName));
        }
        for (const auto& z : deleting) {
            if (!validZone(z)) return fail(invalid("zone " + z.zoneName));
        }
        return transaction<ModifyZonesResult>(true, [&]() -> Result<ModifyZonesResult, Error> {
            ModifyZonesResult out;
            CLOUD_TRY(now, storeNow());
            for (const auto& z : saving) {
                CLOUD_TRY(existing, storage->zone(z.zoneName));
                // An existing zone is left as it is and reported as saved. Giving it a new
                // incarnation would make the change tokens that devices hold for it expire.
                if (!existing) {
                    CLOUD_CHECK(storage->insertZone(
                        ZoneRow{z.zoneName, crypto::randomBytes(kIdSize), now, 0}));
                }
                out.saveResults.insert_or_assign(z, Result<void, Error>());
            }
            // Deletions come after the saves, so a zone named in both lists ends up deleted and
            // has an entry in both results.
            for (const auto& z : deleting) {
                CLOUD_CHECK(storage->deleteZone(z.zoneName));
                out.deleteResults.insert_or_assign(z, Result<void, Error>());
            }
            return out;
        });
    }

    Result<Record, Error> fetchRecord(const RecordID& id) {
        if (auto e = storage->takeInjectedFailure(Operation::fetchRecord)) return fail(*e);
        CLOUD_TRY(c, fieldCipher());
        if (!validZone(id.zoneID) || !validName(id.recordName)) return fail(invalid("record id"));
        // The transaction covers only the read. Decoding and decryption follow once it has ended,
        // so the store is not held meanwhile.
        auto row = transaction<RecordRow>(false, [&]() -> Result<RecordRow, Error> {
            CLOUD_TRY(both, storage->zoneAndRecord(id.zoneID.zoneName, id.recordName));
            // The two lookups come back together and are told apart here: a missing zone is
            // reported as such before the record is looked at.
            auto& [zone, found] = both;
            if (!zone) return fail(makeError(ErrorCode::zoneNotFound, id.zoneID.zoneName));
            if (!found) return fail(makeError(ErrorCode::unknownItem, id.recordName));
            return std::move(*found);
        });
        if (!row) return fail(row.error());
        return toRecord(id.zoneID.zoneName, *row, std::nullopt, *c);
    }

    Result<ModifyRecordsResult, Error> modifyRecords(const std::vector<Record>& saving,
                                                     const std::vector<RecordID>& deleting,
                                                     SavePolicy policy, bool atomically) {
        if (auto e = storage->takeInjectedFailure(Operation::modifyRecords)) return fail(*e);
        CLOUD_TRY(c, fieldCipher());
        // One set for both lists, so a record can be neither saved twice nor saved and deleted in
        // one call. This lets the code below give each record one result with a plain emplace.
        std::set<RecordID> seen;
        for (const auto& r : saving) {
            if (!validZone(r.recordID.zoneID) || !validName(r.recordID.recordName) ||
                !validName(r.recordType)) {
                return fail(invalid("record " + r.recordID.recordName));
            }
            if (!seen.insert(r.recordID).second) return fail(invalid("record given twice"));
        }
        for (const auto& id : deleting) {
            if (!validZone(id.zoneID) || !validName(id.recordName)) {
                return fail(invalid("record " + id.recordName));
            }
            if (!seen.insert(id).second) return fail(invalid("record given twice"));
        }
        // Sealing happens before the transaction so that other processes wait less.
        std::vector<StoredFields> stored;
        stored.reserve(saving.size());
        for (const auto& r : saving) {
            CLOUD_TRY(fields, storedFields(r, *c));
            stored.push_back(std::move(fields));
        }

        ModifyRecordsResult out;
        // Records put in the transaction but without a result yet. Whether they become saved
        // records or batchRequestFailed is known only after the loop and the commit.
        std::vector<std::pair<RecordID, RecordRow>> written;
        bool anyFailed = false;

        // Returns an error only when the store itself fails, which undoes the whole batch. Trouble
        // with a single record goes into out and the loop goes on, so even an atomic batch reports
        // each record's own error.
        auto body = [&]() -> Status {
            // Asked once the first read is in: a store that answers it with that read's round
            // trip then costs no round trip of its own.
            std::optional<Date> nowRead;
            auto storeTime = [&]() -> Result<Date, Error> {
                // The answer is kept, so all records written or deleted by one call carry the same
                // date.
                if (!nowRead) {
                    CLOUD_TRY(t, storeNow());
                    nowRead = t;
                }
                return *nowRead;
            };
            std::set<std::string> pruneZones;
            bool changed = false;
            for (std::size_t i = 0; i < saving.size(); ++i) {
                const Record& r = saving[i];
                const std::string& zoneName = r.recordID.zoneID.zoneName;
                auto itemFailed = [&](Error e) {
                    out.saveResults.emplace(r.recordID, fail(std::move(e)));
                    anyFailed = true;
                };
                CLOUD_TRY(both, storage->zoneAndRecord(zoneName, r.recordID.recordName));
                auto& [zone, existing] = both;
                if (!zone) {
                    itemFailed(makeError(ErrorCode::zoneNotFound, zoneName));
                    continue;
                }
                // Each entry is used once, so it can be moved from; a repeated run of the
                // operation seals the records anew.
                StoredFields fields = std::move(stored[i]);
                if (policy == SavePolicy::ifServerRecordUnchanged) {
                    // The tag must be the one last read: if the stored record is at 42, a save
                    // with "41" or with no tag fails. That also makes a record without a tag a
                    // pure creation, on which unlockWithPassphrase relies. The stored record goes
                    // along with the error so that the caller can merge and try again.
                    if (existing && r.recordChangeTag != tagOf(existing->seq)) {
                        Error e = makeError(ErrorCode::serverRecordChanged, r.recordID.recordName);
                        auto server = toRecord(zoneName, *existing, std::nullopt, *c);
                        if (server) e.serverRecord = std::make_shared<const Record>(*server);
                        itemFailed(std::move(e));
                        continue;
                    }
                    // A tag says that the record was once read from the store; it has since been
                    // deleted, and the save must not bring it back.
                    if (!existing && !r.recordChangeTag.empty()) {
                        itemFailed(makeError(ErrorCode::unknownItem, r.recordID.recordName));
                        continue;
                    }
                } else if (policy == SavePolicy::changedKeys && existing) {
                    // The old fields are sealed to the record type; they cannot follow a new one.
                    if (existing->type != r.recordType) {
                        itemFailed(invalid("record type differs from the stored record"));
                        continue;
                    }
                    auto old = decodeFields(existing->fields);
                    if (!old) {
                        itemFailed(makeError(ErrorCode::badDatabase, r.recordID.recordName));
                        continue;
                    }
                    // Given fields replace stored ones of the same name, plain or encrypted, and
                    // the others stay. With a stored {a, b} and a given {b, c} the result has a
                    // from the store and b and c from the caller. Under the remaining policy no
                    // merge takes place and the given fields are the whole record.
                    for (auto& [name, field] : fields)
                        old->insert_or_assign(name, std::move(field));
                    fields = std::move(*old);
                }
                Bytes blob = encodeFields(fields);
                // Measured after the merge and with the fields sealed, so a small change can still
                // fail on a large stored record. A total equal to the limit passes.
                if (r.recordID.recordName.size() + r.recordType.size() + blob.size() >
                    options.maxRecordSize) {
                    itemFailed(makeError(ErrorCode::limitExceeded, r.recordID.recordName));
                    continue;
                }
                CLOUD_TRY(now, storeTime());
                // The event comes first because its number becomes the record's position and
                // change tag. Both belong to one transaction, so neither is kept without the
                // other.
                CLOUD_TRY(seq, storage->appendEvent(
                                   zoneName, r.recordID.recordName, r.recordType,
                                   existing ? ChangeKind::updated : ChangeKind::created));
                // An update keeps the date of creation; only the modification date and the number
                // move on.
                RecordRow row{r.recordID.recordName,
                              r.recordType,
                              existing ? existing->created : now,
                              now,
                              seq,
                              std::move(blob)};
                CLOUD_CHECK(storage->putRecord(zoneName, row));
                written.emplace_back(r.recordID, std::move(row));
                changed = true;
            }
            for (const auto& id : deleting) {
                const std::string& zoneName = id.zoneID.zoneName;
                CLOUD_TRY(both, storage->zoneAndRecord(zoneName, id.recordName));
                auto& [zone, existing] = both;
                if (!zone) {
                    out.deleteResults.emplace(id,
                                              fail(makeError(ErrorCode::zoneNotFound, zoneName)));
                    anyFailed = true;
                    continue;
                }
                // Deleting a record that does not exist in a known zone succeeds without an event,
                // so a repeated deletion is harmless.
                if (existing) {
                    CLOUD_TRY(now, storeTime());
                    // The deletion gets a number of its own, passed on to deleteRecord, so that
                    // zoneChanges can report it to a reader whose token is older.
                    CLOUD_TRY(seq, storage->appendEvent(zoneName, id.recordName, existing->type,
                                                        ChangeKind::deleted));
                    CLOUD_CHECK(
                        storage->deleteRecord(zoneName, id.recordName, existing->type, seq, now));
                    pruneZones.insert(zoneName);
                    changed = true;
                }
                out.deleteResults.emplace(id, Result<void, Error>());
            }
            if (!pruneZones.empty()) {
                CLOUD_TRY(now, storeTime());
                // Deletions older than this may be forgotten. With a retention of 30 days, a
                // device whose token is from before a dropped deletion must read the zone again.
                // Only zones with a deletion in this call are pruned.
                const Date cutoff = now - Seconds(options.tombstoneRetention);
                for (const auto& zone : pruneZones)
                    CLOUD_CHECK(storage->pruneTombstones(zone, cutoff));
            }
            // Inside the same transaction, and only when something was logged, so a batch without
            // effect leaves the log alone.
            if (changed) CLOUD_CHECK(storage->pruneEvents(options.eventLogSize));
            return {};
        };

        // Does not use transaction(), which commits whenever its body succeeds: here an atomic
        // batch must be rolled back and still return its results.
        CLOUD_CHECK(storage->begin(true));
        if (auto s = body(); !s) {
            storage->rollback();
            return fail(s.error());
        }
        // Records that failed keep their own error, and the ones undone with them get
        // batchRequestFailed. For saves A, good, and B, in an unknown zone, the results are
        // batchRequestFailed for A and zoneNotFound for B. Without atomically, A would be
        // committed.
        if (atomically && anyFailed) {
            storage->rollback();
            for (const auto& [id, _] : written) {
                out.saveResults.emplace(id, fail(makeError(ErrorCode::batchRequestFailed)));
            }
            for (auto& [id, result] : out.deleteResults) {
                if (result) result = fail(makeError(ErrorCode::batchRequestFailed));
            }
            return out;
        }
        CLOUD_CHECK(storage->commit());
        // Set by hand, as transaction() did not run. It may be set when the deleted records did
        // not exist; the delivery then finds nothing.
        wrote = !written.empty() || !deleting.empty();
        for (const auto& [id, row] : written) {
            // Built from the stored row, so the caller gets the new tag and dates and, under
            // changedKeys, the merged fields as well.
            out.saveResults.emplace(id, toRecord(id.zoneID.zoneName, row, std::nullopt, *c));
        }
        return out;
    }

    Result<ZoneChanges, Error> zoneChanges(const ZoneID& zoneID,
                                           const std::optional<ChangeToken>& since,
                                           const ZoneChangesOptions& o) {
        if (auto e = storage->takeInjectedFailure(Operation::zoneChanges)) return fail(*e);
        CLOUD_TRY(c, fieldCipher());
        if (!validZone(zoneID)) return fail(invalid("zone " + zoneID.zoneName));
        // Zero asks for the default page size.
        const std::size_t limit = o.resultsLimit == 0 ? options.defaultPageSize : o.resultsLimit;
        const std::string& zoneName = zoneID.zoneName;

        struct Page {
            std::vector<FeedRow> rows;
            ChangeToken token;
            bool more = false;
            Date read;
        };
        // The feed, the database ID, the last number and the time are read in one transaction, so
        // that the token handed out fits the rows beside it.
        auto page = transaction<Page>(false, [&]() -> Result<Page, Error> {
            // The changes past the position the token claims come with the zone; they are
            // kept only once the token proves to be the zone's.
            const std::int64_t after = since ? claimedSeq(*since) : 0;
            // One row more than the page holds: its presence shows that more follows, without a
            // second query. With a limit of 100, 101 rows mean a full page and moreComing.
            CLOUD_TRY(both, storage->zoneAndFeed(zoneName, after, limit + 1));
            auto& [zone, rows] = both;
            if (!zone) return fail(makeError(ErrorCode::zoneNotFound, zoneName));
            CLOUD_TRY(databaseID, storage->databaseID());
            CLOUD_TRY(last, storage->lastSeq());
            if (since) {
                // A token equal to purgedSeq is still good, as is one equal to the last number;
                // only what lies outside that range expires.
                auto seq = readToken(*since, databaseID, *zone);
                // Too old (deletions since dropped) or from the future (a store put back from
                // an older copy): either way the caller must read the zone again from the start.
                if (!seq || *seq != after || *seq < zone->purgedSeq || *seq > last) {
                    return fail(makeError(ErrorCode::changeTokenExpired, zoneName));
                }
            }
            Page p;
            CLOUD_TRY(read, storeNow());
            p.read = read;
            p.more = rows.size() > limit;
            if (p.more) rows.resize(limit);
            // A full page ends at its last kept row, and the next call goes on from there. A last
            // page takes the store's latest number, even if the newest changes were in other
            // zones: if this zone's last row is 40 and the store is at 57, the token says 57. An
            // empty zone thus gets a usable token too.
            p.token = makeToken(databaseID, zone->incarnation, p.more ? rows.back().row.seq : last);
            p.rows = std::move(rows);
            return p;
        });
        if (!page) return fail(page.error());

        ZoneChanges out;
        out.changeToken = std::move(page->token);
        out.moreComing = page->more;
        out.readDate = page->read;
        // Runs after the transaction. A modification holds a result of its own, so one damaged
        // record appears as an error in the list and does not block the page or those after it.
        for (const auto& f : page->rows) {
            RecordID id(f.row.name, zoneID);
            if (f.kind == ChangeKind::deleted) {
                out.deletions.push_back(Deletion{std::move(id), f.row.type});
            } else {
                out.modifications.emplace_back(std::move(id),
                                               toRecord(zoneName, f.row, o.desiredKeys, *c));
            }
        }
        return out;
    }

    Result<ModifySubscriptionsResult, Error> modifySubscriptions(
        const std::vector<Subscription>& saving, const std::vector<std::string>& deleting) {
        if (auto e = storage->takeInjectedFailure(Operation::modifySubscriptions)) return fail(*e);
        CLOUD_TRY(c, fieldCipher());
        (void)c;
        return transaction<ModifySubscriptionsResult>(
            true, [&]() -> Result<ModifySubscriptionsResult, Error> {
                ModifySubscriptionsResult out;
                for (const auto& s : saving) {
                    // An invalid subscription gets its own error while the others are saved. A
                    // query subscription also needs a record type and a firesOn with at least one
                    // of the low three bits and nothing above them: 0 would never fire, and 8 is
                    // refused.
                    const bool ok = validName(s.subscriptionID) && validZone(s.zoneID) &&
                                    (s.kind == SubscriptionKind::zone ||
                                     (s.kind == SubscriptionKind::query &&
                                      validName(s.recordType) && s.firesOn != 0 && s.firesOn <= 7));
                    if (!ok) {
                        out.saveResults.insert_or_assign(s.subscriptionID,
                                                         fail(invalid("subscription")));
                        continue;
                    }
                    CLOUD_CHECK(storage->putSubscription(s));
                    out.saveResults.insert_or_assign(s.subscriptionID, Result<void, Error>());
                }
                // Follows the saves, so an ID in both lists is deleted in the end.
                for (const auto& id : deleting) {
                    CLOUD_CHECK(storage->deleteSubscription(id));
                    out.deleteResults.insert_or_assign(id, Result<void, Error>());
                }
                return out;
            });
    }

    Result<std::vector<Subscription>, Error> fetchSubscriptions() {
        if (auto e = storage->takeInjectedFailure(Operation::fetchSubscriptions)) return fail(*e);
        CLOUD_TRY(c, fieldCipher());
        (void)c;
        return transaction<std::vector<Subscription>>(false,
                                                      [&] { return storage->subscriptions(); });
    }

    // ---- the account key of a passphrase, on `queue` ----

    // The key record's parameters, or nothing when the record is not one this program accepts.
    static std::optional<std::pair<Bytes, ScryptParams>> keyRecordParams(const RecordRow& row) {
        auto fields = decodeFields(row.fields);
        if (!fields) return std::nullopt;
        // These fields are needed before there is a key, so an encrypted one is treated as
        // missing.
        auto plain = [&](const char* name) -> std::optional<FieldValue> {
            auto it = fields->find(name);
            if (it == fields->end() || it->second.encrypted) return std::nullopt;
            return decodeValue(it->second.data);
        };
        auto kdf = plain("kdf"), salt = plain("salt"), n = plain("n"), r = plain("r"),
             p = plain("p");
        const auto* kdfText = kdf ? std::get_if<std::string>(&*kdf) : nullptr;
        const auto* saltBytes = salt ? std::get_if<Bytes>(&*salt) : nullptr;
        const auto* nv = n ? std::get_if<std::int64_t>(&*n) : nullptr;
        const auto* rv = r ? std::get_if<std::int64_t>(&*r) : nullptr;
        const auto* pv = p ? std::get_if<std::int64_t>(&*p) : nullptr;
        // The ranges are checked before the casts: an r of 4294967304 would shrink to 8 in 32 bits
        // and look acceptable, but the bound of 1024 stops it. The real limits are those of
        // acceptableScrypt below.
        if (!kdfText || *kdfText != "scrypt" || !saltBytes || !nv || !rv || !pv || *nv <= 0 ||
            *rv <= 0 || *rv > 1024 || *pv <= 0 || *pv > 1024) {
            return std::nullopt;
        }
        ScryptParams params{static_cast<std::uint64_t>(*nv), static_cast<std::uint32_t>(*rv),
                            static_cast<std::uint32_t>(*pv)};
        if (!acceptableScrypt(params)) return std::nullopt;
        return std::make_pair(*saltBytes, params);
    }

    Result<Bytes, Error> unlockWithPassphrase(const std::string& passphrase) {
        if (passphrase.empty()) return fail(invalid("empty passphrase"));
        const std::string zone(kAccountZone);
        const RecordID keyID{std::string(kAccountKeyRecord), ZoneID(zone)};
        const RecordID checkID{std::string(kKeyCheckRecord), ZoneID(zone)};
        const Bytes checkValue = toBytes(kKeyCheckValue);
        // Twice at most: a device that loses the race to make the records takes the winner's.
        for (int attempt = 0; attempt < 2; ++attempt) {
            using Rows = std::pair<std::optional<RecordRow>, std::optional<RecordRow>>;
            // Both records are read in one transaction, so they belong to the same state of the
            // account. A missing zone gives two empty rows, which leads to the path of a first
            // device.
            auto stored = transaction<Rows>(false, [&]() -> Result<Rows, Error> {
                CLOUD_TRY(z, storage->zone(zone));
                if (!z) return Rows{};
                CLOUD_TRY(key, storage->record(zone, keyID.recordName));
                CLOUD_TRY(check, storage->record(zone, checkID.recordName));
                return Rows(std::move(key), std::move(check));
            });
            if (!stored) return fail(stored.error());

            if (stored->first) {
                auto params = keyRecordParams(*stored->first);
                // The two records are created in one atomic batch, so a key record without its
                // check is damage and not a half-finished setup. New parameters must not be
                // written over it, since fields sealed with the old key would become unreadable.
                if (!params || !stored->second) {
                    return fail(makeError(ErrorCode::badDatabase, "the account's key record"));
                }
                // Derived outside any transaction, because scrypt is slow by design and would
                // otherwise hold the store.
                CLOUD_TRY(key, derivePassphraseKey(passphrase, params->first, params->second));
                auto made = FieldCipher::make(key);
                if (!made) return fail(makeError(ErrorCode::internalError, "account key"));
                auto fields = decodeFields(stored->second->fields);
                const std::string field(kKeyCheckField);
                if (!fields || fields->count(field) == 0 || !fields->at(field).encrypted) {
                    return fail(
                        makeError(ErrorCode::badDatabase, "the account's key-check record"));
                }
                auto opened =
                    made->open(FieldPlace{zone, stored->second->type, checkID.recordName, field},
                               fields->at(field).data);
                // A wrong passphrase still gives a well-formed key, so only opening the check
                // value tells it from the right one. The cipher in use is replaced only after this
                // test, and a failed attempt leaves the former one in force.
                const auto* value = opened ? std::get_if<Bytes>(&*opened) : nullptr;
                if (!value || *value != checkValue) {
                    return fail(makeError(ErrorCode::notAuthenticated, "wrong passphrase"));
                }
                cipher.emplace(std::move(*made));
                return key;
            }

            // The first device of the account.
            const Bytes salt = crypto::randomBytes(16);
            const ScryptParams params;
            CLOUD_TRY(key, derivePassphraseKey(passphrase, salt, params));
            auto made = FieldCipher::make(key);
            if (!made) return fail(makeError(ErrorCode::internalError, "account key"));
            // The new cipher goes in before the records exist, because modifyZones and
            // modifyRecords take theirs from fieldCipher and the check value must be sealed with
            // this key. Each path that fails from here on must call restore, or later fields would
            // be sealed with a key the account does not have.
            auto previous = std::exchange(cipher, std::move(*made));
            auto restore = [&] { cipher = std::move(previous); };
            Record keyRecord(std::string(kAccountKeyType), keyID);
            keyRecord.values["kdf"] = std::string("scrypt");
            keyRecord.values["salt"] = salt;
            keyRecord.values["n"] = static_cast<std::int64_t>(params.n);
            keyRecord.values["r"] = static_cast<std::int64_t>(params.r);
            keyRecord.values["p"] = static_cast<std::int64_t>(params.p);
            Record check(std::string(kKeyCheckType), checkID);
            check.encryptedValues[std::string(kKeyCheckField)] = checkValue;
            // The zone may already exist, made by another device or an earlier attempt;
            // modifyZones then leaves it alone.
            auto zones = modifyZones({ZoneID(zone)}, {});
            if (!zones) {
                restore();
                return fail(zones.error());
            }
            // Creation only: a record already there means another device was first.
            auto saved =
                modifyRecords({keyRecord, check}, {}, SavePolicy::ifServerRecordUnchanged, true);
            if (!saved) {
                restore();
                return fail(saved.error());
            }
            bool lostRace = false;
            std::optional<Error> failure;
            // In an atomic batch the record that met a conflict says serverRecordChanged and the
            // other may say only batchRequestFailed, which names no cause and is passed over. Any
            // different error counts as a real failure and is returned even if a race was lost as
            // well.
            for (const auto& [_, r] : saved->saveResults) {
                if (r) continue;
                if (r.error().code == ErrorCode::serverRecordChanged)
                    lostRace = true;
                else if (r.error().code != ErrorCode::batchRequestFailed)
                    failure = r.error();
            }
            if (!lostRace && !failure) return key;
            // After a lost race the key made from this salt is worthless. The second round reads
            // the other device's salt and derives again, and so also finds out whether the
            // passphrases agree.
            restore();
            if (failure) return fail(*failure);
        }
        return fail(
            makeError(ErrorCode::serviceUnavailable, "the account's key record keeps changing"));
    }

    // ---- notifications, on `queue` ----

    void addWatcher(const std::shared_ptr<WatchState>& w) {
        // The first watcher starts the cursor at the present end of the log, so it does not hear
        // of earlier changes. If that read fails, the cursor stays empty and the poll tries again.
        if (watchers.empty()) {
            startCursor();
            std::weak_ptr<Impl> weak = weak_from_this();
            poller.start(*queue, options.pollInterval, [weak] {
                if (auto self = weak.lock()) self->deliver(false);
            });
            // A backend that hears of other commits wakes the watchers at once; the poll stays
            // as the safety net.
            storage->setChangeWaker([weak, q = std::weak_ptr<Queue>(queue)] {
                if (auto target = q.lock()) {
                    target->post([weak] {
                        if (auto self = weak.lock()) self->deliver(false);
                    });
                }
            });
        } else {
            deliver(true);  // what is pending belongs to the watchers already there
        }
        watchers.push_back(w);
    }

    // With the last watcher gone nothing needs the log, so poll and waker stop. The old cursor may
    // stay: the next first watcher starts a new one.
    void removeWatcher(const std::shared_ptr<WatchState>& w) {
        std::erase(watchers, w);
        if (watchers.empty()) {
            poller.stop();
            storage->setChangeWaker(nullptr);
        }
    }

    void startCursor() {
        cursor.reset();
        // The counter first: a commit between the two reads then shows as a move of it. One
        // that cannot be read now (a notification connection still coming up) must not hold the
        // cursor back, or the changes committed meanwhile would be skipped: the next poll that
        // reads it reads the log.
        auto counter = storage->changeCounter();
        auto last = transaction<std::int64_t>(false, [&] { return storage->lastSeq(); });
        // The cursor is still empty, which makes deliver start over at its next call.
        if (!last) return;
        cursor = *last;
        if (counter) {
            lastCounter = *counter;
        } else {
            counterMissed = true;
        }
    }

    // Hands what other processes (or this one, when forced) committed since the cursor to the
    // watchers. A store that fails now is tried again at the next poll.
    void deliver(bool force) {
        // Also reached by wake-ups posted before the last watcher left.
        if (watchers.empty()) return;
        if (!cursor) {
            startCursor();
            return;
        }
        auto counter = storage->changeCounter();
        if (!counter) return;
        // The cheap way out of an idle poll. A forced call reads the log regardless, as after a
        // write of this process.
        if (!force && !counterMissed && *counter == lastCounter) return;

        // Collected here and posted only after the transaction has succeeded. If a read fails
        // halfway, the list is dropped with the cursor unmoved, and the next pass builds it again
        // without sending anything twice.
        std::vector<Notification> pending;
        auto done = transaction<std::int64_t>(false, [&]() -> Result<std::int64_t, Error> {
            CLOUD_TRY(subs, storage->subscriptions());
            std::int64_t at = *cursor;
            // With 1200 events waiting it reads 512, 512 and 176, and the short batch ends the
            // loop. Exactly 512 take a second read that comes back empty.
            for (;;) {
                CLOUD_TRY(events, storage->events(at, kEventBatch));
                // New for each batch: a zone subscription fires at most once per batch however
                // many records changed, while a query subscription fires for each matching event.
                std::set<std::string> zoneFired;
                for (const auto& e : events) {
                    // Moves on for every event, including those no subscription wants, so they are
                    // not read again.
                    at = e.seq;
                    for (const auto& s : subs) {
                        if (s.zoneID.zoneName != e.zone) continue;
                        if (s.kind == SubscriptionKind::zone) {
                            if (zoneFired.insert(s.subscriptionID).second) {
                                pending.push_back(zoneNotification(s));
                            }
                            continue;
                        }
                        if (s.recordType != e.type || (s.firesOn & firesOnBit(e.kind)) == 0)
                            continue;
                        CLOUD_TRY(n, queryNotification(s, e));
                        pending.push_back(std::move(n));
                    }
                }
                if (events.size() < kEventBatch) break;
            }
            return at;
        });
        // The counter is taken as seen only once the log behind it was read: after a failed
        // read the next poll must read again, though no one commits any more.
        if (!done) return;
        lastCounter = *counter;
        counterMissed = false;
        cursor = *done;
        // The outer loop runs over the notifications, so each watcher's are posted in the order of
        // the log. The flag is tested on the watcher's own queue just before the call, which drops
        // those still waiting when the handle goes away.
        for (const auto& n : pending) {
            for (const auto& w : watchers) {
                w->queue->post([w, n] {
                    if (w->active.load()) w->onNotify(n);
                });
            }
        }
    }

    // Gives the bit of firesOn that a kind of change must match; 0 matches no subscription.
    static std::uint8_t firesOnBit(ChangeKind k) {
        switch (k) {
            case ChangeKind::created:
                return firesOnRecordCreation;
            case ChangeKind::updated:
                return firesOnRecordUpdate;
            case ChangeKind::deleted:
                return firesOnRecordDeletion;
        }
        return 0;
    }

    // Also the base of a query notification: queryNotification changes the kind and adds the
    // record.
    static Notification zoneNotification(const Subscription& s) {
        Notification n;
        n.subscriptionID = s.subscriptionID;
        n.kind = SubscriptionKind::zone;
        n.zoneID = s.zoneID;
        n.soundName = s.notificationInfo.soundName;
        n.badge = s.notificationInfo.shouldBadge;
        n.contentAvailable = s.notificationInfo.shouldSendContentAvailable;
        return n;
    }

    // Runs inside deliver's transaction. A store error here ends that whole delivery, to be tried
    // again, while a record that is gone or damaged only leaves title and body empty.
    Result<Notification, Error> queryNotification(const Subscription& s, const EventRow& e) {
        Notification n = zoneNotification(s);
        n.kind = SubscriptionKind::query;
        n.recordID = RecordID(e.name, s.zoneID);
        n.recordType = e.type;
        n.reason = e.kind == ChangeKind::created   ? QueryReason::recordCreated
                   : e.kind == ChangeKind::updated ? QueryReason::recordUpdated
                                                   : QueryReason::recordDeleted;
        const NotificationInfo& info = s.notificationInfo;
        // A deleted record has no fields left to show, and without a title or body field the
        // lookup can be spared.
        if (e.kind == ChangeKind::deleted ||
            (info.titleField.empty() && info.alertBodyField.empty())) {
            return n;
        }
        // The record as it is now: a later save may have changed it, as with any push.
        CLOUD_TRY(row, storage->record(e.zone, e.name));
        if (!row) return n;
        auto fields = decodeFields(row->fields);
        if (!fields) return n;
        // Encrypted fields give empty text, so their content does not get into a notification. So
        // do missing fields and those that hold something other than text.
        auto plainText = [&](const std::string& name) -> std::string {
            auto it = fields->find(name);
            if (name.empty() || it == fields->end() || it->second.encrypted) return {};
            auto v = decodeValue(it->second.data);
            const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
            return text ? *text : std::string();
        };
        n.title = plainText(info.titleField);
        n.body = plainText(info.alertBodyField);
        return n;
    }

    // Runs on the queue as the last step of the destructor. With the watcher list empty, a wake-up
    // that still arrives returns at once from deliver. The waker is cleared only if there are
    // watchers, since removeWatcher has done it otherwise.
    void shutdown() {
        if (!watchers.empty()) storage->setChangeWaker(nullptr);
        watchers.clear();
        poller.stop();
    }
};

namespace {

class WatchHandle final : public Watch {
  public:
    WatchHandle(std::shared_ptr<WatchState> state, std::function<void()> unregister)
        : state_(std::move(state)), unregister_(std::move(unregister)) {}
    ~WatchHandle() override {
        // The flag comes first: removal from the list is only posted and happens later, while
        // notifications already under way must stop now.
        state_->active.store(false);
        unregister_();
    }

  private:
    std::shared_ptr<WatchState> state_;
    std::function<void()> unregister_;
};

}  // namespace

CloudDatabase::CloudDatabase(Scheduler& scheduler, std::shared_ptr<Storage> storage,
                             std::shared_ptr<AccountKeyProvider> keys, DatabaseOptions options)
    : impl_(std::make_shared<Impl>(scheduler, std::move(storage), std::move(keys), options)) {}

// Operations posted before this point finish first, as the queue is serial. Their completions may
// still be waiting on the callers' queues afterwards.
CloudDatabase::~CloudDatabase() {
    // Waiting for the queue to drain lets the last owner be this thread, which can join the
    // queue's thread; a queue released from inside itself can only be cleaned up later.
    impl_->queue->runSync([this] { impl_->shutdown(); });
}

void CloudDatabase::accountStatus(Queue& queue, Completion<AccountStatus> done) {
    impl_->run(queue, std::move(done), [](Impl& i) { return i.accountStatus(); });
}

void CloudDatabase::modifyRecordZones(std::vector<ZoneID> saving, std::vector<ZoneID> deleting,
                                      Queue& queue, Completion<ModifyZonesResult> done) {
    impl_->run(queue, std::move(done),
               [saving = std::move(saving), deleting = std::move(deleting)](Impl& i) {
                   return i.modifyZones(saving, deleting);
               });
}

void CloudDatabase::fetchRecord(RecordID id, Queue& queue, Completion<Record> done) {
    impl_->run(queue, std::move(done), [id = std::move(id)](Impl& i) { return i.fetchRecord(id); });
}

void CloudDatabase::modifyRecords(std::vector<Record> saving, std::vector<RecordID> deleting,
                                  SavePolicy policy, bool atomically, Queue& queue,
                                  Completion<ModifyRecordsResult> done) {
    impl_->run(queue, std::move(done),
               [saving = std::move(saving), deleting = std::move(deleting), policy, atomically](
                   Impl& i) { return i.modifyRecords(saving, deleting, policy, atomically); });
}

void CloudDatabase::recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since,
                                      ZoneChangesOptions options, Queue& queue,
                                      Completion<ZoneChanges> done) {
    impl_->run(queue, std::move(done),
               [zone = std::move(zone), since = std::move(since), options = std::move(options)](
                   Impl& i) { return i.zoneChanges(zone, since, options); });
}

void CloudDatabase::modifySubscriptions(std::vector<Subscription> saving,
                                        std::vector<std::string> deleting, Queue& queue,
                                        Completion<ModifySubscriptionsResult> done) {
    impl_->run(queue, std::move(done),
               [saving = std::move(saving), deleting = std::move(deleting)](Impl& i) {
                   return i.modifySubscriptions(saving, deleting);
               });
}

void CloudDatabase::fetchAllSubscriptions(Queue& queue,
                                          Completion<std::vector<Subscription>> done) {
    impl_->run(queue, std::move(done), [](Impl& i) { return i.fetchSubscriptions(); });
}

void CloudDatabase::unlockWithPassphrase(std::string passphrase, Queue& queue,
                                         Completion<Bytes> done) {
    impl_->run(queue, std::move(done), [passphrase = std::move(passphrase)](Impl& i) {
        return i.unlockWithPassphrase(passphrase);
    });
}

// The interruption is made on the caller's thread, because the queue may be stuck in a store call
// over the old network and would not get to it. An operation cut off that way is repeated once by
// run over new connections; the posted reset covers the case that none was running.
void CloudDatabase::resetConnections() {
    impl_->storage->interruptConnections();
    impl_->queue->post([impl = impl_] { impl->storage->resetConnections(); });
}

std::unique_ptr<Watch> CloudDatabase::watch(Queue& queue,
                                            std::function<void(const Notification&)> onNotify) {
    auto state = std::make_shared<WatchState>();
    state->queue = &queue;
    state->onNotify = std::move(onNotify);
    // Registration is posted, so it takes its place after operations already waiting. Writes
    // committed before it runs are not reported to this watcher.
    impl_->queue->post([impl = impl_, state] { impl->addWatcher(state); });
    std::weak_ptr<Impl> weak = impl_;
    // Held weakly, so a handle may outlive the database and then does nothing here. Removal goes
    // through the queue because the watcher list belongs to it, and as it is posted after
    // addWatcher, even a handle dropped at once is taken out again.
    return std::make_unique<WatchHandle>(state, [weak, state] {
        if (auto impl = weak.lock()) {
            impl->queue->post([weak, state] {
                if (auto alive = weak.lock()) alive->removeWatcher(state);
            });
        }
    });
}

}  // namespace kv::cloud
