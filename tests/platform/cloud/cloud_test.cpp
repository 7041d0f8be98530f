// The model of the cloud database, run against every backend. The PostgreSQL cases need the
// server of scripts/with-postgres.sh, so their CTest entry runs them there (tests/platform/cloud).

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <set>
#include <thread>

#include "cloud_fixture.h"
#include "platform/cloud/account_passphrase.h"
#include "platform/cloud/field_codec.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/keychain/memory_keychain.h"
#include "postgres_fixture.h"

namespace kv::cloud::test {
namespace {

using namespace std::chrono_literals;

enum class Backend { memory, sqlite, postgres };
// These names end up in the names of the test cases, where googletest takes letters, digits and
// underscores and wants them distinct.
const char* nameOf(Backend b) {
    return b == Backend::memory ? "Memory" : b == Backend::sqlite ? "Sqlite" : "Postgres";
}
// googletest finds this through the namespace of Backend and prints the name instead of the bare
// number in its messages.
void PrintTo(Backend b, std::ostream* os) { *os << nameOf(b); }

// The databases a test opens share its scheduler and its store, so two open() calls stand for two
// clients of the same account. A new fixture is made for each case, which gives it an empty store
// and virtual time of its own.
class CloudTest : public testing::TestWithParam<Backend> {
  protected:
    // A store for this test; for SQLite each call is a new connection to the same file, which
    // is how a second process sees it.
    std::shared_ptr<Storage> storage(std::optional<std::size_t> quota = std::nullopt) {
        if (GetParam() == Backend::memory) {
            // Without a quota the existing store is handed out again, so that a second database
            // sees the first one's records. Asking for a quota starts an empty store, and later
            // calls without one return that limited store.
            if (!memory_ || quota) memory_ = makeMemoryStorage(quota);
            return memory_;
        }
        if (GetParam() == Backend::postgres) {
            // One account (role and schema) per test, as the other backends get a new store.
            if (!account_) {
                if (!PgServer::available()) return makeMemoryStorage();
                // The account is made at the first call and kept, so later calls connect to the
                // same schema and find the records saved before.
                account_ = PgServer::createAccount();
            }
            PostgresOptions o;
            o.quotaBytes = quota;
            o.clock = &sched_.clock();
            o.wakeOnNotify = false;
            return PgServer::storage(*account_, o);
        }
        // QTemporaryDir makes just the outer folder, so the first open also shows that the store
        // creates the missing folder for its file.
        return makeSqliteStorage(dir_.path().toStdString() + "/cloud/test.sqlite", quota);
    }

    // Keeping the default key makes the new database another client of the same account; a
    // different key makes it a stranger to the sealed fields.
    Db open(Bytes key = keyOf(0x11), DatabaseOptions options = {}) {
        return Db(sched_, storage(), std::move(key), options);
    }

    // What other databases commit reaches a watcher at its next poll; PostgreSQL's NOTIFY
    // travels on a connection of its own, so there the poll may have to look again.
    void pollUntil(const std::function<bool()>& done) {
        // Memory and SQLite get one round, whether or not the condition holds, so a poll that
        // misses a change fails the test that follows. PostgreSQL gets up to 500 rounds with 10 ms
        // of real time between them, about five seconds, because virtual time does not move its
        // connection. A timeout is not reported here: the caller has to check what it waited for.
        for (int i = 0; i < 500; ++i) {
            sched_.advance(DatabaseOptions{}.pollInterval);
            if (done() || GetParam() != Backend::postgres) return;
            std::this_thread::sleep_for(10ms);
        }
    }

    kv::test::VirtualScheduler sched_;
    QTemporaryDir dir_;
    std::shared_ptr<MemoryStorage> memory_;
    std::optional<PgAccount> account_;
    const ZoneID signal_{"Signal"};
};

// The order of the feed is kept, since tests compare it. Deletions are in a list of their own and
// do not appear here.
std::vector<std::string> names(const ZoneChanges& c) {
    std::vector<std::string> out;
    for (const auto& [id, _] : c.modifications) out.push_back(id.recordName);
    return out;
}

// Two reads prove two things: the first that an allKeys save gives back what went in, the second
// that a changedKeys save touches what it carries and nothing else.
TEST_P(CloudTest, RecordsKeepEveryFieldTypeAndGetTheirDatesFromTheStore) {
    Db db = open();
    ASSERT_TRUE(db.zones({signal_}));

    Record r = makeRecord("Signal", "PresencePing", "ping-1");
    r.values["title"] = std::string("Accesso");
    // Too large for 32 bits, so a column or cast that narrows it would show in the comparison.
    r.values["count"] = std::int64_t{-9'000'000'000};
    r.values["ratio"] = 0.1;
    // The empty string, the empty blob and the zero bytes below are values of their own: a format
    // that relied on terminators or treated empty as absent would lose them.
    r.values["sources"] = std::vector<std::string>{"10.0.0.1", ""};
    r.values["blobs"] = std::vector<Bytes>{{}, {0, 1, 2}};
    r.values["date"] = Date{123456.789012345};
    r.encryptedValues["payload"] = Bytes{0x7b, 0x00, 0x7d};
    // A negative date with a fraction lies before the reference point and would change if the
    // store kept whole or unsigned seconds.
    r.encryptedValues["at"] = Date{-1.5};
    r.encryptedValues["note"] = std::string();
    r.creationDate = Date{1};  // ignored: the store dates records
    // With its own clock: a local store's is this process's, PostgreSQL's the server's.
    const bool serverClock = GetParam() == Backend::postgres;
    // Virtual time moves when the test advances it, so with a local store the date taken here
    // equals the one the save gets. That allows exact comparisons below.
    const Date before = sched_.wallNow();
    Record saved = db.save(r);
    // The server's time cannot be known beforehand, so for PostgreSQL the date returned by the
    // save becomes the reference for the later reads.
    const Date savedAt = serverClock ? saved.creationDate.value_or(Date{}) : before;
    EXPECT_NE(savedAt, Date{1});

    auto fetched = db.fetch(r.recordID);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->recordType, "PresencePing");
    EXPECT_EQ(fetched->values, r.values);
    EXPECT_EQ(fetched->encryptedValues, r.encryptedValues);
    EXPECT_TRUE(fetched->unreadableFields.empty());
    EXPECT_EQ(fetched->creationDate, savedAt);
    EXPECT_EQ(fetched->modificationDate, savedAt);
    EXPECT_EQ(fetched->recordChangeTag, saved.recordChangeTag);

    // A later changedKeys save: creation date stays, the tag and modification date move, and
    // the fields it does not carry stay as stored.
    sched_.advance(5s);
    // One encrypted field and no plain ones: the stored "title" and the sealed "at" and "note" are
    // absent from the request and must still be there afterwards.
    Record change = makeRecord("Signal", "PresencePing", "ping-1");
    change.encryptedValues["payload"] = Bytes{1};
    auto result = db.modify({change}, {}, SavePolicy::changedKeys);
    ASSERT_TRUE(result);
    auto updated = db.fetch(r.recordID);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->creationDate, savedAt);
    // Advancing virtual time does not move the server's clock, so there the date can just be
    // required to be later.
    if (serverClock) {
        EXPECT_GT(updated->modificationDate, savedAt);
    } else {
        EXPECT_EQ(updated->modificationDate, sched_.wallNow());
    }
    EXPECT_NE(updated->recordChangeTag, saved.recordChangeTag);
    // No plain field was sent, so the plain values must be those of the first save.
    EXPECT_EQ(updated->values, r.values);
    EXPECT_EQ(*fieldAs<Bytes>(updated->encryptedValues, "payload"), Bytes{1});
    EXPECT_EQ(*fieldAs<Date>(updated->encryptedValues, "at"), Date{-1.5});
}

// The steps build on one another: the record changes with each accepted save, and the tag taken
// from the first one is used up by the first conditional save that succeeds.
TEST_P(CloudTest, SavePoliciesDecideWhatAStoredRecordBecomes) {
    Db db = open();
    ASSERT_TRUE(db.zones({signal_}));
    Record first = makeRecord("Signal", "PunchRequest", "punch-A");
    first.encryptedValues["payload"] = Bytes{1};
    first.values["extra"] = std::string("kept?");
    const Record stored = db.save(first);

    // Folds the two levels of failure into one result, so the checks below can ask for a code
    // without caring whether the call or its single record was refused.
    auto saveOne = [&](Record r, SavePolicy policy) -> Result<Record, Error> {
        auto result = db.modify({r}, {}, policy);
        if (!result) return fail(result.error());
        return result->saveResults.at(r.recordID);
    };

    // ifServerRecordUnchanged: only with the tag of the stored version.
    Record stale = makeRecord("Signal", "PunchRequest", "punch-A");
    stale.encryptedValues["payload"] = Bytes{2};
    // The record carries no tag, which does not count as permission to overwrite. The error brings
    // the stored record along, decrypted, so a client can merge its change and try again.
    auto conflict = saveOne(stale, SavePolicy::ifServerRecordUnchanged);
    ASSERT_EQ(codeOf(conflict), ErrorCode::serverRecordChanged);
    ASSERT_TRUE(conflict.error().serverRecord);
    EXPECT_EQ(conflict.error().serverRecord->encryptedValues, first.encryptedValues);
    // The record is otherwise the same as the one just refused, so the tag alone decides.
    stale.recordChangeTag = stored.recordChangeTag;
    EXPECT_TRUE(saveOne(stale, SavePolicy::ifServerRecordUnchanged));
    Record gone = makeRecord("Signal", "PunchRequest", "punch-never");
    gone.recordChangeTag = stored.recordChangeTag;
    // A tag claims that a stored version exists. With no such record the answer is unknownItem,
    // not a conflict and not a new record.
    EXPECT_EQ(codeOf(saveOne(gone, SavePolicy::ifServerRecordUnchanged)), ErrorCode::unknownItem);

    // allKeys replaces the whole record.
    Record whole = makeRecord("Signal", "PunchRequest", "punch-A");
    whole.encryptedValues["payload"] = Bytes{3};
    ASSERT_TRUE(saveOne(whole, SavePolicy::allKeys));
    auto replaced = db.fetch(whole.recordID);
    ASSERT_TRUE(replaced);
    // The new version has no plain fields, so none may be left over from an earlier one.
    EXPECT_TRUE(replaced->values.empty());

    // changedKeys cannot move stored fields, sealed to the old type, to a new type.
    Record retyped = makeRecord("Signal", "PresencePing", "punch-A");
    // The stored type is PunchRequest. The request leaves "payload" out, so accepting it would
    // keep bytes sealed under a type the record no longer has.
    retyped.values["x"] = std::int64_t{1};
    EXPECT_EQ(codeOf(saveOne(retyped, SavePolicy::changedKeys)), ErrorCode::invalidArguments);
}

// The batch mixes a save that could succeed, one into a zone that does not exist and a deletion.
// The same batch runs in both modes, so the difference comes from the flag alone.
TEST_P(CloudTest, AnAtomicBatchWritesNothingWhenOneItemFails) {
    for (bool atomically : {true, false}) {
        SCOPED_TRACE(atomically);
        Db db = open();
        ASSERT_TRUE(db.zones({signal_}));
        // Both rounds use the same store, so different names keep the first round's records out of
        // the second.
        const std::string name = atomically ? "atomic" : "loose";
        Record good = makeRecord("Signal", "PresencePing", name);
        Record lost = makeRecord("Nowhere", "PresencePing", name);
        RecordID doomed(name + "-old", signal_);
        // The record has to exist first; otherwise its absence at the end would say nothing about
        // the deletion.
        db.save(makeRecord("Signal", "PresencePing", doomed.recordName));

        auto result = db.modify({good, lost}, {doomed}, SavePolicy::allKeys, atomically);
        // The call succeeds in both modes, and the failures are in the results of the items. A
        // caller that checks just the outer result would miss them.
        ASSERT_TRUE(result);
        EXPECT_EQ(codeOf(result->saveResults.at(lost.recordID)), ErrorCode::zoneNotFound);
        if (atomically) {
            // The items that were in order get batchRequestFailed, so the one with a code of its
            // own, zoneNotFound, can be told as the cause.
            EXPECT_EQ(codeOf(result->saveResults.at(good.recordID)), ErrorCode::batchRequestFailed);
            EXPECT_EQ(codeOf(result->deleteResults.at(doomed)), ErrorCode::batchRequestFailed);
            EXPECT_EQ(codeOf(db.fetch(good.recordID)), ErrorCode::unknownItem);
            // The deletion stood in the same batch and must have been undone or not begun.
            EXPECT_TRUE(db.fetch(doomed));
        } else {
            EXPECT_TRUE(result->saveResults.at(good.recordID));
            EXPECT_TRUE(db.fetch(good.recordID));
            EXPECT_EQ(codeOf(db.fetch(doomed)), ErrorCode::unknownItem);
        }
    }
}

TEST_P(CloudTest, MissingZonesRecordsAndBadArgumentsGiveTheirCodes) {
    Db db = open();
    ASSERT_TRUE(db.zones({signal_}));
    const RecordID nowhere("x", ZoneID("Heartbeat"));
    // The missing zone is reported ahead of the record that is missing with it, so the code tells
    // which of the two to create.
    EXPECT_EQ(codeOf(db.fetch(nowhere)), ErrorCode::zoneNotFound);
    EXPECT_EQ(codeOf(db.changes(ZoneID("Heartbeat"))), ErrorCode::zoneNotFound);
    EXPECT_EQ(codeOf(db.fetch(RecordID("pong-1", signal_))), ErrorCode::unknownItem);

    // Deleting what is not there is no failure (a clean-up of half an exchange must not abort
    // the other half), but a missing zone is.
    auto deleted = db.modify({}, {RecordID("ping-9", signal_), RecordID("pong-9", signal_)});
    ASSERT_TRUE(deleted);
    for (const auto& [_, r] : deleted->deleteResults) EXPECT_TRUE(r);
    auto inMissingZone = db.modify({}, {nowhere}, SavePolicy::allKeys, false);
    ASSERT_TRUE(inMissingZone);
    EXPECT_EQ(codeOf(inMissingZone->deleteResults.at(nowhere)), ErrorCode::zoneNotFound);

    // Saving a zone again changes nothing; deleting a missing one succeeds.
    db.save(makeRecord("Signal", "PresencePing", "kept"));
    // The record saved just before is the witness: had saving the zone again created it afresh,
    // the record would be gone.
    ASSERT_TRUE(db.zones({signal_}, {ZoneID("Never")}));
    EXPECT_TRUE(db.fetch(RecordID("kept", signal_)));

    Record dup = makeRecord("Signal", "T", "dup");
    Record bothKinds = makeRecord("Signal", "T", "both");
    bothKinds.values["f"] = std::int64_t{1};
    bothKinds.encryptedValues["f"] = std::int64_t{1};
    // In order: empty name, empty type, empty zone, a name of 256 bytes, a name that ends inside a
    // two-byte UTF-8 sequence, a name with a NUL in it (the explicit length 6 keeps the literal
    // from stopping there), a zone of another owner, one record twice in a batch, and one field
    // name used both plain and encrypted.
    const std::vector<std::vector<Record>> badBatches = {
        {makeRecord("Signal", "T", "")},
        {makeRecord("Signal", "", "r")},
        {makeRecord("", "T", "r")},
        {makeRecord("Signal", "T", std::string(256, 'a'))},
        {makeRecord("Signal", "T", "bad\xC3")},
        {makeRecord("Signal", "T", std::string("nul\0in", 6))},
        {Record("T", RecordID("r", ZoneID("Signal", "someoneElse")))},
        {dup, dup},
        {bothKinds},
    };
    for (std::size_t i = 0; i < badBatches.size(); ++i) {
        SCOPED_TRACE(i);
        // The code is that of the whole call, not of an item: a malformed batch is turned away
        // before there are results per record.
        EXPECT_EQ(codeOf(db.modify(badBatches[i])), ErrorCode::invalidArguments);
    }
}

// The feed is read as a client would read it: the token of one answer is passed to the next
// request. The later part changes records between two reads to show how the feed merges several
// changes of one record.
TEST_P(CloudTest, ZoneChangesComeInPagesAndResumeFromTheirToken) {
    Db db = open();
    ASSERT_TRUE(db.zones({signal_}));
    // An empty zone still gives a token, and reading on from it must find everything saved
    // afterwards.
    auto empty = db.changes(signal_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->modifications.empty());
    EXPECT_FALSE(empty->moreComing);

    for (int i = 1; i <= 5; ++i) {
        Record r = makeRecord("Signal", "PresencePing", "r" + std::to_string(i));
        r.encryptedValues["payload"] = Bytes{static_cast<std::uint8_t>(i)};
        db.save(r);
    }
    // A record in another zone is not in this zone's feed.
    ASSERT_TRUE(db.zones({ZoneID("Remote")}));
    // The name repeats one of the Signal zone's, so a feed that matched by name alone would show
    // "r1" twice.
    db.save(makeRecord("Remote", "MacEndpoint", "r1"));

    // From the empty read's token: every record, two per page.
    std::vector<std::string> seen;
    // Five records at two per page make pages of 2, 2 and 1, so the flags are true, true, false.
    std::vector<bool> more;
    std::optional<ChangeToken> token = empty->changeToken;
    // The limit of ten rounds ends the test if moreComing never turns false.
    for (int page = 0; page < 10; ++page) {
        auto c = db.changes(signal_, token, {.resultsLimit = 2});
        ASSERT_TRUE(c);
        for (const auto& [id, r] : c->modifications) {
            ASSERT_TRUE(r);
            // Record "r3" was saved with the byte 3, so the number in the name shows that each
            // payload came with its own record.
            EXPECT_EQ(fieldAs<Bytes>(r->encryptedValues, "payload")->at(0),
                      std::stoi(id.recordName.substr(1)));
        }
        auto n = names(*c);
        seen.insert(seen.end(), n.begin(), n.end());
        more.push_back(c->moreComing);
        // Taken before the loop can end, so the last page's token is the one the next read starts
        // from.
        token = c->changeToken;
        if (!c->moreComing) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));

    // Once the feed is read to its end, the token of the last page must bring nothing back a
    // second time.
    auto quiet = db.changes(signal_, token);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->modifications.empty());
    EXPECT_TRUE(quiet->deletions.empty());

    // Each change comes once, with the record as it is now.
    Record r1 = makeRecord("Signal", "PresencePing", "r1");
    r1.encryptedValues["payload"] = Bytes{42};
    db.save(r1);
    ASSERT_TRUE(db.modify({}, {RecordID("r2", signal_)}));
    db.save(makeRecord("Signal", "PunchRequest", "r6"));
    // Since the token, r1 was saved, r2 deleted, r6 saved and r1 saved again. The second save
    // moves r1 behind r6 and takes the place of its first change, so the feed reads r6, r1, with
    // r2 among the deletions.
    db.save(r1);
    // An empty list asks for records without fields, which differs from leaving desiredKeys unset,
    // as the other reads do.
    auto next =
        db.changes(signal_, quiet->changeToken, {.desiredKeys = std::vector<std::string>{}});
    ASSERT_TRUE(next);
    EXPECT_EQ(names(*next), (std::vector<std::string>{"r6", "r1"}));
    EXPECT_TRUE(next->modifications.back().second->encryptedValues.empty());  // no keys wanted
    ASSERT_EQ(next->deletions.size(), 1u);
    EXPECT_EQ(next->deletions[0].recordID, RecordID("r2", signal_));
    // The record is gone, yet the deletion still names its type, so a reader can tell what kind of
    // thing went away.
    EXPECT_EQ(next->deletions[0].recordType, "PresencePing");

    // The same token can be read again.
    auto again = db.changes(signal_, quiet->changeToken);
    ASSERT_TRUE(again);
    // Reading does not use a token up: a client that lost the answer can repeat the request. The
    // keys asked for play no part in which records are listed.
    EXPECT_EQ(names(*again), names(*next));
}

TEST_P(CloudTest, TokensThatNoLongerFitTheZoneExpire) {
    // PostgreSQL dates deletions on the server's clock, which virtual time does not move.
    const bool serverClock = GetParam() == Backend::postgres;
    DatabaseOptions options;
    // The waits below go past this time: 1.5 s of real time against 1 s, or 2 h of virtual time
    // against 1 h.
    options.tombstoneRetention = serverClock ? Duration(1s) : Duration(1h);
    Db db = open(keyOf(0x11), options);
    ASSERT_TRUE(db.zones({signal_, ZoneID("Remote")}));
    db.save(makeRecord("Signal", "PresencePing", "a"));
    db.save(makeRecord("Signal", "PresencePing", "b"));
    auto start = db.changes(signal_);
    ASSERT_TRUE(start);
    // Both records still exist at this point, so a reader that starts here would need to hear of
    // both deletions.
    const ChangeToken beforeDeletes = start->changeToken;

    // Deletions are kept for the retention time; a token that predates a dropped one expires,
    // one taken after it still reads on.
    ASSERT_TRUE(db.modify({}, {RecordID("a", signal_)}));
    // This token already covers the deletion of "a", so it loses nothing when that entry is
    // dropped.
    auto afterFirst = db.changes(signal_, beforeDeletes);
    ASSERT_TRUE(afterFirst);
    if (serverClock) {
        std::this_thread::sleep_for(1500ms);
    } else {
        sched_.advance(2h);
    }
    // When "b" is deleted, the entry for "a" is past its retention. The first token would skip
    // that deletion silently and is therefore refused; the second one needs just the entry for
    // "b", which is new.
    ASSERT_TRUE(db.modify({}, {RecordID("b", signal_)}));
    EXPECT_EQ(codeOf(db.changes(signal_, beforeDeletes)), ErrorCode::changeTokenExpired);
    auto later = db.changes(signal_, afterFirst->changeToken);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->deletions.size(), 1u);
    EXPECT_EQ(later->deletions[0].recordID.recordName, "b");

    auto remote = db.changes(ZoneID("Remote"));
    ASSERT_TRUE(remote);
    ChangeToken truncated = later->changeToken;
    truncated.data.pop_back();
    // Tokens that are foreign, cut short, filled with 0xFF or empty share one code with the
    // outdated ones, so a client needs a single way back for them.
    const std::vector<ChangeToken> foreign = {
        remote->changeToken,  // another zone's
        truncated,
        ChangeToken{Bytes(41, 0xFF)},
        ChangeToken{},
    };
    for (const auto& t : foreign) {
        EXPECT_EQ(codeOf(db.changes(signal_, t)), ErrorCode::changeTokenExpired);
    }

    // A zone deleted and made again starts a new feed.
    ASSERT_TRUE(db.zones({}, {signal_}));
    // While the zone is gone the missing zone is what counts, so the code differs from the one
    // after it has been made again.
    EXPECT_EQ(codeOf(db.changes(signal_, later->changeToken)), ErrorCode::zoneNotFound);
    ASSERT_TRUE(db.zones({signal_}));
    // The new zone has the old name, so the token must be tied to more than the name. Otherwise a
    // client would read on and miss that the old records are gone.
    EXPECT_EQ(codeOf(db.changes(signal_, later->changeToken)), ErrorCode::changeTokenExpired);
    auto fresh = db.changes(signal_);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->modifications.empty());
}

// Owner and stranger differ in their key alone and work on one store; raw reads and writes the
// same store beneath both. The raw transactions are closed before a database is used again.
TEST_P(CloudTest, EncryptedFieldsAreSealedToTheAccountAndToTheirPlace) {
    Db owner = open(keyOf(0x11));
    ASSERT_TRUE(owner.zones({ZoneID("Remote")}));
    const std::string secret = "{\"macName\":\"Studio segreto\"}";
    Record card = makeRecord("Remote", "MacEndpoint", "ab12");
    card.encryptedValues["payload"] = toBytes(secret);
    card.values["title"] = std::string("in chiaro");
    owner.save(card);
    // This record has no fields yet. It is the place the sealed bytes are moved to further down.
    owner.save(makeRecord("Remote", "MacEndpoint", "cd34"));

    // The store never holds the clear text.
    auto raw = storage();
    ASSERT_TRUE(raw->begin(false));
    auto row = raw->record("Remote", "ab12");
    // The row has been read out already, so the transaction can end before the other databases use
    // the store.
    raw->rollback();
    ASSERT_TRUE(row && row->has_value());
    // Refers into row, which must stay alive until the bytes are copied into the other record
    // below.
    const Bytes& blob = (*row)->fields;
    // The search gives the end of the blob when the text does not occur in it.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end());

    // Another account key reads the plain fields and learns only that the others are sealed.
    Db stranger = open(keyOf(0x22));
    auto seen = stranger.fetch(card.recordID);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->values, card.values);
    // The sealed field is missing from the values and listed as unreadable instead. The fetch as a
    // whole succeeds, so one unreadable field does not hide the rest of the record.
    EXPECT_TRUE(seen->encryptedValues.empty());
    EXPECT_EQ(seen->unreadableFields,
              (std::map<std::string, ErrorCode>{{"payload", ErrorCode::undecryptable}}));
    auto listed = stranger.changes(ZoneID("Remote"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->modifications.size(), 2u);
    // The feed must report the field the same way as a fetch; the first entry is "ab12", which was
    // saved first.
    EXPECT_EQ(listed->modifications[0].second->unreadableFields.count("payload"), 1u);

    // A stranger's changedKeys save leaves the sealed field it cannot read in place.
    Record touch = makeRecord("Remote", "MacEndpoint", "ab12");
    touch.values["title"] = std::string("cambiato");
    // The stranger cannot open "payload" and so cannot seal it again. The stored bytes have to be
    // carried over untouched for the owner to read them afterwards.
    ASSERT_TRUE(stranger.modify({touch}, {}, SavePolicy::changedKeys));
    auto mine = owner.fetch(card.recordID);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*fieldAs<Bytes>(mine->encryptedValues, "payload"), toBytes(secret));

    // Sealed bytes moved to another record, even by someone with write access to the store,
    // do not open there.
    ASSERT_TRUE(raw->begin(true));
    auto other = raw->record("Remote", "cd34");
    ASSERT_TRUE(other && other->has_value());
    // The copy keeps the row of "cd34" with its own name and takes over just the fields of "ab12".
    RecordRow moved = **other;
    moved.fields = blob;
    ASSERT_TRUE(raw->putRecord("Remote", moved));
    ASSERT_TRUE(raw->commit());
    auto forged = owner.fetch(RecordID("cd34", ZoneID("Remote")));
    ASSERT_TRUE(forged);
    // The owner's key is the right one and the bytes are intact, so the place is the sole
    // difference: the seal is bound to the record it was made for.
    EXPECT_EQ(forged->unreadableFields.count("payload"), 1u);
    EXPECT_TRUE(forged->encryptedValues.empty());
}

// Zone, type, record name, field name and values carry quotes, comment marks, wildcards,
// placeholders or non-ASCII text and must come back byte for byte. A statement put together from
// text would break on them or change its meaning.
TEST_P(CloudTest, RecordNamesFromPeersAreDataNotSql) {
    Db db = open();
    const ZoneID zone("Sig'nal\"; --");
    ASSERT_TRUE(db.zones({zone}));
    const std::vector<std::string> hostile = {
        "punch-'); DROP TABLE records; --",
        "\"quoted\" and 'single'",
        "100% _wild* [set]",
        "back\\slash",
        "ünïcødé ✓",
        "?1 ?2 :name @x $y",
    };
    for (const auto& name : hostile) {
        Record r(std::string("Type'\""), RecordID(name, zone));
        // The name serves as field name and as value too, so those ways into the store are tried
        // along with the record name.
        r.values[name] = name;
        r.encryptedValues["payload"] = toBytes(name);
        db.save(r);
    }
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        auto r = db.fetch(RecordID(name, zone));
        ASSERT_TRUE(r);
        EXPECT_EQ(*fieldAs<std::string>(r->values, name), name);
        EXPECT_EQ(*fieldAs<Bytes>(r->encryptedValues, "payload"), toBytes(name));
    }
    auto all = db.changes(zone);
    ASSERT_TRUE(all);
    auto got = names(*all);
    // The set holds exactly the names saved: a wildcard that matched too much or two names that
    // fell together would change it. The order of the feed plays no part here.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(hostile.begin(), hostile.end()));
}

// Gives the same failure at each request, so a test can see how one reason for a missing key
// travels through the different calls.
class FailingKey final : public AccountKeyProvider {
  public:
    explicit FailingKey(Failure f) : f_(f) {}
    Result<Bytes, Failure> accountKey() override { return fail(f_); }

  private:
    Failure f_;
};

// The two failures must stay apart: without an account the user has to act, while a key that is
// unavailable may be there at the next attempt.
TEST_P(CloudTest, WithoutAnAccountKeyNothingIsReadOrWritten) {
    struct Case {
        AccountKeyProvider::Failure failure;
        AccountStatus status;
        ErrorCode code;
    };
    for (const Case& c :
         {Case{AccountKeyProvider::Failure::noAccount, AccountStatus::noAccount,
               ErrorCode::notAuthenticated},
          Case{AccountKeyProvider::Failure::unavailable, AccountStatus::temporarilyUnavailable,
               ErrorCode::accountTemporarilyUnavailable}}) {
        Db db(sched_, storage(), std::make_shared<FailingKey>(c.failure));
        // Asking for the status succeeds even without a key; the reason is the value, not an
        // error.
        auto status = db.account();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(codeOf(db.zones({signal_})), c.code);
        // The zone could not be made, so it does not exist either. The code is still that of the
        // key, which shows that the key is asked for before the zone is looked up.
        EXPECT_EQ(codeOf(db.changes(signal_)), c.code);
        EXPECT_EQ(codeOf(db.subscribe({Subscription::zone("z", signal_)})), c.code);
    }
    // The same store with a working key is available, so the failures above left nothing behind
    // that blocks the account.
    auto ok = open().account();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, AccountStatus::available);
}

// Changes reach the watcher in two ways: commits of its own database at once, those of another
// database at a poll. The same subscriptions apply to both, since they are kept in the store.
TEST_P(CloudTest, SubscriptionsNotifyWatchersOfThisAndOtherDatabases) {
    Db client = open();
    const ZoneID security("Security"), remote("Remote");
    ASSERT_TRUE(client.zones({security, remote}));
    // The first two strings name fields of the record; the notification carries what those fields
    // hold, as the checks on title and body show.
    NotificationInfo alert{"title", "body", "default", true, false};
    NotificationInfo silent;
    silent.shouldSendContentAvailable = true;
    auto saved = client.subscribe({Subscription::query("security-events-v1", "SecurityEvent",
                                                       security, firesOnRecordCreation, alert),
                                   Subscription::zone("remote-presence-v1", remote, silent)});
    ASSERT_TRUE(saved) << saved.error().detail;
    // Subscribing, too, gives one result per item, so the outer success alone would not prove that
    // both were stored.
    for (const auto& [_, r] : saved->saveResults) EXPECT_TRUE(r);

    // A queue other than the main one, so the handler's check fails if notifications were
    // delivered where the save completes.
    auto watcherQueue = sched_.makeSerialQueue("watcher");
    std::vector<Notification> got;
    auto watch = client.raw().watch(*watcherQueue, [&](const Notification& n) {
        EXPECT_TRUE(watcherQueue->isCurrent());
        got.push_back(n);
    });
    // Lets the watch finish starting, so that the first save below comes after it.
    sched_.runUntilIdle();

    // This database's own save is delivered at once.
    Record event = makeRecord("Security", "SecurityEvent", "E1");
    event.values["title"] = std::string("Accesso negato");
    event.values["body"] = std::string("Da 203.0.113.9");
    event.values["kind"] = std::string("blocked");
    client.save(event);
    // The save has run the scheduler until idle without advancing to a poll, so this notification
    // came from the database's own commit.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subscriptionID, "security-events-v1");
    EXPECT_EQ(got[0].kind, SubscriptionKind::query);
    EXPECT_EQ(got[0].recordID, event.recordID);
    EXPECT_EQ(got[0].reason, QueryReason::recordCreated);
    EXPECT_EQ(got[0].title, "Accesso negato");
    EXPECT_EQ(got[0].body, "Da 203.0.113.9");
    EXPECT_EQ(got[0].soundName, "default");
    EXPECT_TRUE(got[0].badge);

    // Another database on the same store (another process): found at the next poll. An update
    // does not fire a creation-only subscription; a zone subscription fires once per round.
    got.clear();
    // A second database object on the same store has no link to the watcher but the stored data,
    // as a second process would have.
    Db server = open();
    event.values["title"] = std::string("cambiato");
    server.save(event);
    server.save(makeRecord("Remote", "MacEndpoint", "m1"));
    server.save(makeRecord("Remote", "MacEndpoint", "m2"));
    ASSERT_TRUE(server.modify({makeRecord("Heartbeat", "MacHeartbeat", "beat-m1")}));  // no zone
    // Nothing yet: the commits of the other database are noticed when the poll interval has
    // passed.
    EXPECT_TRUE(got.empty());
    pollUntil([&] { return !got.empty(); });
    // Of the round's writes, the update of E1 is no creation, m1 and m2 are gathered into one zone
    // notification, and the save into the missing zone wrote nothing. That leaves one.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subscriptionID, "remote-presence-v1");
    EXPECT_EQ(got[0].kind, SubscriptionKind::zone);
    EXPECT_EQ(got[0].zoneID, remote);
    EXPECT_TRUE(got[0].contentAvailable);
    EXPECT_FALSE(got[0].badge);

    // A deleted subscription stops firing; subscriptions belong to the account, not the process.
    got.clear();
    // The unknown id is accepted, so a client can remove subscriptions without knowing which of
    // them are still there.
    ASSERT_TRUE(server.subscribe({}, {"remote-presence-v1", "never-was"}));
    // The other database did the deleting, so this read shows that the list comes from the store
    // and not from what this client saved itself.
    auto left = client.subscriptions();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0), Subscription::query("security-events-v1", "SecurityEvent", security,
                                               firesOnRecordCreation, alert));
    server.save(makeRecord("Remote", "MacEndpoint", "m3"));
    server.save(makeRecord("Security", "SecurityEvent", "E2"));
    pollUntil([&] { return !got.empty(); });
    // The save of m3 comes first and would have been heard first, had its subscription still been
    // there; just E2 may arrive.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recordID->recordName, "E2");
    EXPECT_EQ(got[0].title, "");  // the record has no title field

    // A dropped watch hears nothing more.
    got.clear();
    // The returned object keeps the watch alive, so giving it up is how a listener unsubscribes.
    watch.reset();
    server.save(makeRecord("Security", "SecurityEvent", "E3"));
    // One save by each database, so both ways to the handler are shown to be closed.
    client.save(makeRecord("Security", "SecurityEvent", "E4"));
    sched_.advance(1s);
    EXPECT_TRUE(got.empty());
}

// The two limits differ in what they refuse: the quota fails the call as a whole, the record size
// fails the one item with a code of its own.
TEST_P(CloudTest, AQuotaStopsWritesThatWouldExceedIt) {
    Db db(sched_, storage(128 * 1024), keyOf(0x11));
    ASSERT_TRUE(db.zones({signal_}));
    Record big = makeRecord("Signal", "PresencePing", "big");
    // A payload of 200 KiB against a quota of 128 KiB, too large even for an empty store.
    big.encryptedValues["payload"] = Bytes(200 * 1024, 0xAB);
    EXPECT_EQ(codeOf(db.modify({big})), ErrorCode::quotaExceeded);
    // The small save shows that a refused write does not leave the store blocked, and the fetch
    // below that nothing of the large record remained.
    db.save(makeRecord("Signal", "PresencePing", "small"));
    EXPECT_EQ(codeOf(db.fetch(big.recordID)), ErrorCode::unknownItem);

    // Above the per-record limit it is the record that is refused, whatever the quota.
    DatabaseOptions tight;
    tight.maxRecordSize = 1000;
    Db limited(sched_, storage(), keyOf(0x11), tight);
    Record large = makeRecord("Signal", "PresencePing", "large");
    // The payload alone is as long as the limit of 1000 bytes, which leaves no room for the rest
    // of the record.
    large.values["payload"] = Bytes(1000, 1);
    auto r = limited.modify({large});
    // The call went through; the refusal is in the result of the record.
    ASSERT_TRUE(r);
    EXPECT_EQ(codeOf(r->saveResults.at(large.recordID)), ErrorCode::limitExceeded);
}

// Each CloudTest case runs once per backend, and the last argument puts the backend's name into
// the test name in place of an index, so one backend can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Backends, CloudTest,
                         testing::Values(Backend::memory, Backend::sqlite, Backend::postgres),
                         [](const auto& info) { return nameOf(info.param); });

// ---- memory backend only ----

TEST(MemoryStorage, InjectedFailuresReachTheCallerOnce) {
    kv::test::VirtualScheduler sched;
    auto store = makeMemoryStorage();
    Db db(sched, store, keyOf(0x11));
    Error limited = makeError(ErrorCode::requestRateLimited);
    limited.retryAfterSeconds = 3.5;
    // A failure is tied to a kind of operation and waits for it: making the zone below passes,
    // although both failures are already in place.
    store->injectFailure(Operation::modifyRecords, limited);
    store->injectFailure(Operation::zoneChanges, makeError(ErrorCode::networkUnavailable));
    ASSERT_TRUE(db.zones({ZoneID("Signal")}));

    auto first = db.modify({makeRecord("Signal", "PresencePing", "p")});
    ASSERT_EQ(codeOf(first), ErrorCode::requestRateLimited);
    // The waiting time set on the injected error must arrive unchanged, since a client needs it to
    // choose when to try again.
    EXPECT_EQ(first.error().retryAfterSeconds, 3.5);
    EXPECT_EQ(first.error().number(), 7);
    // The same save succeeds the second time, so an injected failure is used up by the call it
    // hits.
    EXPECT_TRUE(db.modify({makeRecord("Signal", "PresencePing", "p")}));
    EXPECT_EQ(codeOf(db.changes(ZoneID("Signal"))), ErrorCode::networkUnavailable);
    EXPECT_TRUE(db.changes(ZoneID("Signal")));
}

// A store whose change-log reads fail while `failing` is set.
class FlakyLog final : public ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    // Switched by the test while the watch runs, so the log can fail for one poll and answer at
    // the next.
    bool failing = false;
    Result<std::vector<EventRow>, Error> events(std::int64_t after, std::size_t limit) override {
        if (failing) return fail(makeError(ErrorCode::serviceUnavailable));
        return s_->events(after, limit);
    }
};

TEST(CloudWatch, AChangeLogReadThatFailsIsTriedAgainWithoutANewCommit) {
    kv::test::VirtualScheduler sched;
    auto store = makeMemoryStorage();
    auto flaky = std::make_shared<FlakyLog>(store);
    // Only the watcher goes through the failing store. The other database writes to the inner one
    // directly, so its commit succeeds while the watcher cannot read the log.
    Db watcher(sched, flaky, keyOf(1));
    Db other(sched, store, keyOf(1));
    ASSERT_TRUE(watcher.zones({ZoneID("Remote")}));
    ASSERT_TRUE(watcher.subscribe({Subscription::zone("z", ZoneID("Remote"))}));
    int heard = 0;
    auto watch = watcher.raw().watch(sched.mainQueue(), [&](const Notification&) { ++heard; });
    sched.runUntilIdle();
    other.save(makeRecord("Remote", "MacEndpoint", "m1"));
    // Set after the commit and before the poll, so the failing read is the one that should have
    // found m1.
    flaky->failing = true;
    sched.advance(DatabaseOptions{}.pollInterval);
    EXPECT_EQ(heard, 0);
    flaky->failing = false;
    // Nothing was committed between the two polls. The watcher hears of m1 now just if the failed
    // read did not mark the change as seen.
    sched.advance(DatabaseOptions{}.pollInterval);
    EXPECT_EQ(heard, 1);
}

// ---- the stored field format ----

TEST(FieldCodec, DamagedBlobsDecodeToNothing) {
    // One plain field with an encoded list and one marked as sealed, whose 30 bytes the field
    // format passes on without looking inside.
    StoredFields fields{
        {"a", {false, encodeValue(FieldValue(std::vector<std::string>{"x", "yz"}))}},
        {"b", {true, Bytes(30, 7)}}};
    const Bytes blob = encodeFields(fields);
    // The undamaged blob must decode first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(decodeFields(blob), fields);
    // Every truncation, and a count or length that overstates what follows, is refused.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        EXPECT_FALSE(decodeFields(ByteView(blob).first(n))) << n;
    }
    Bytes hugeCount = blob;
    hugeCount[4] = 0xFF;
    EXPECT_FALSE(decodeFields(hugeCount));
    Bytes list = encodeValue(FieldValue(std::vector<Bytes>{{1}}));
    // The list claims 127 items where one follows, so the decoder has to check the count against
    // the bytes that are left.
    list[1] = 0x7F;  // item count
    EXPECT_FALSE(decodeValue(list));
    // After the type byte there are two bytes of the eight needed. The lone 99 in the next check
    // has to be refused as well.
    EXPECT_FALSE(decodeValue(Bytes{2, 0, 0}));  // an int64 needs 8 bytes
    EXPECT_FALSE(decodeValue(Bytes{99}));
}

// ---- the account key of a passphrase ----

TEST(AccountPassphrase, EveryDeviceDerivesTheSameKeyAndAWrongPassphraseWritesNothing) {
    kv::test::VirtualScheduler sched;
    auto store = makeMemoryStorage();
    // Uses the same await() as the helpers, so the unlock, too, must complete exactly once on the
    // queue it was given.
    auto unlock = [&](Db& db, const std::string& passphrase) {
        return await<Bytes>(sched, sched.mainQueue(), [&](Queue& q, auto done) {
            db.raw().unlockWithPassphrase(passphrase, q, done);
        });
    };
    // A device without a key yet: nothing but the unlock works.
    Db first(sched, store, std::shared_ptr<AccountKeyProvider>());
    EXPECT_EQ(codeOf(first.zones({ZoneID("Signal")})), ErrorCode::notAuthenticated);
    auto key = unlock(first, "cavallo batteria graffetta");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    // The unlock returns the key and also puts it to use in this database, so the call refused a
    // moment ago now works.
    ASSERT_TRUE(first.zones({ZoneID("Signal")}));
    Record secret = makeRecord("Signal", "MacEndpoint", "m1");
    secret.encryptedValues["payload"] = toBytes("segreto");
    first.save(secret);

    // The key record holds the salt and parameters in the clear, never the key.
    auto keyRecord =
        first.fetch(RecordID(std::string(kAccountKeyRecord), ZoneID(std::string(kAccountZone))));
    ASSERT_TRUE(keyRecord);
    // The stored cost must be at least 2^17, or 131072, the lowest that derivePassphraseKey is
    // shown to take in the next test.
    EXPECT_GE(*fieldAs<std::int64_t>(keyRecord->values, "n"), std::int64_t{1} << 17);
    EXPECT_EQ(fieldAs<Bytes>(keyRecord->values, "salt")->size(), 16u);
    // The record has to be readable before there is a key, so nothing in it may be sealed.
    EXPECT_TRUE(keyRecord->encryptedValues.empty());

    // Another device: the same passphrase gives the same key and opens the sealed fields.
    Db second(sched, store, std::shared_ptr<AccountKeyProvider>());
    auto again = unlock(second, "cavallo batteria graffetta");
    ASSERT_TRUE(again);
    // Equal keys follow from the same passphrase and the stored salt; a device that made a new
    // salt would get a different key.
    EXPECT_EQ(*again, *key);
    auto opened = second.fetch(secret.recordID);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*fieldAs<Bytes>(opened->encryptedValues, "payload"), toBytes("segreto"));

    // A wrong passphrase is refused at once and leaves the store as it was.
    auto before = first.changes(ZoneID(std::string(kAccountZone)));
    ASSERT_TRUE(before);
    Db third(sched, store, std::shared_ptr<AccountKeyProvider>());
    // One letter short at the end, so even a near miss must be refused.
    auto wrong = unlock(third, "cavallo batteria graffett");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::notAuthenticated);
    // A refused unlock must not leave a derived key in use: the database is still without one.
    EXPECT_EQ(codeOf(third.zones({ZoneID("Other")})), ErrorCode::notAuthenticated);
    auto after = first.changes(ZoneID(std::string(kAccountZone)), before->changeToken);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->modifications.empty());
    // An empty passphrase is an argument error, distinct from a wrong one.
    EXPECT_EQ(codeOf(unlock(third, "")), ErrorCode::invalidArguments);
}

TEST(AccountPassphrase, KeyRecordsWithWeakOrAbsurdParametersAreRefused) {
    const Bytes salt(16, 3);
    // In order: a cost of 65536, below the minimum; 131073, which is no power of two; 2^23, too
    // costly; a third parameter of 64; and a salt of 8 bytes. The defaults with a 16-byte salt
    // pass.
    EXPECT_FALSE(derivePassphraseKey("p", salt, {std::uint64_t{1} << 16, 8, 1}));
    EXPECT_FALSE(derivePassphraseKey("p", salt, {(std::uint64_t{1} << 17) + 1, 8, 1}));
    EXPECT_FALSE(derivePassphraseKey("p", salt, {std::uint64_t{1} << 23, 8, 1}));
    EXPECT_FALSE(derivePassphraseKey("p", salt, {std::uint64_t{1} << 17, 8, 64}));
    EXPECT_FALSE(derivePassphraseKey("p", Bytes(8, 3), {}));
    auto a = derivePassphraseKey("p", salt, {});
    ASSERT_TRUE(a);
    // The passphrase is the same, so the salt alone makes the difference.
    EXPECT_NE(*a, *derivePassphraseKey("p", Bytes(16, 4), {}));

    // A key record lowered to a cheap N (by anyone with write access) is not used.
    kv::test::VirtualScheduler sched;
    auto store = makeMemoryStorage();
    Db first(sched, store, std::shared_ptr<AccountKeyProvider>());
    auto key = await<Bytes>(sched, sched.mainQueue(), [&](Queue& q, auto done) {
        first.raw().unlockWithPassphrase("p", q, done);
    });
    ASSERT_TRUE(key);
    Record weakened{std::string(kAccountKeyType),
                    RecordID(std::string(kAccountKeyRecord), ZoneID(std::string(kAccountZone)))};
    // Saved with changedKeys, so the salt and the other parameters stay and the record looks whole
    // but for its cost of 1024.
    weakened.values["n"] = std::int64_t{1024};
    ASSERT_TRUE(first.modify({weakened}, {}, SavePolicy::changedKeys));
    Db next(sched, store, std::shared_ptr<AccountKeyProvider>());
    auto refused = await<Bytes>(sched, sched.mainQueue(), [&](Queue& q, auto done) {
        next.raw().unlockWithPassphrase("p", q, done);
    });
    // The passphrase is the right one, so the refusal is about the record: badDatabase rather than
    // notAuthenticated, and no key is derived at the lowered cost.
    EXPECT_EQ(codeOf(refused), ErrorCode::badDatabase);
}

// ---- the key kept in the keychain ----

TEST(KeychainAccountKey, MakesTheKeyOnceAndNeverReplacesOne) {
    kv::test::MemoryKeychain keychain;
    KeychainAccountKey reader(keychain, false);
    // A provider that may not make a key reports that there is no account, and leaves the keychain
    // to the other one.
    EXPECT_EQ(reader.accountKey().error(), AccountKeyProvider::Failure::noAccount);

    KeychainAccountKey signIn(keychain, true);
    auto made = signIn.accountKey();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    // The entry is marked for synchronising, so the same key can reach the user's other devices.
    EXPECT_TRUE(keychain.items.at(std::string(KeychainAccountKey::kAccount)).synchronizable);
    EXPECT_EQ(*reader.accountKey(), *made);
    // The provider that made the key finds the stored one at its second call and does not make
    // another.
    EXPECT_EQ(*signIn.accountKey(), *made);

    // Something unreadable under the name is left alone rather than replaced.
    keychain.items.at(std::string(KeychainAccountKey::kAccount)).text = "not a key";
    // The entry exists but holds no usable key, so the answer is unavailable. With noAccount a
    // caller might take it for a fresh start.
    EXPECT_EQ(signIn.accountKey().error(), AccountKeyProvider::Failure::unavailable);
    EXPECT_EQ(keychain.items.at(std::string(KeychainAccountKey::kAccount)).text, "not a key");

    // A keychain that did not answer is not an empty one: no key is made.
    kv::test::MemoryKeychain slow;
    // One read fails, and the provider must stop there: the empty item list below shows that it
    // did not go on to save a key.
    slow.failReads = 1;
    EXPECT_EQ(KeychainAccountKey(slow, true).accountKey().error(),
              AccountKeyProvider::Failure::unavailable);
    EXPECT_TRUE(slow.items.empty());

    kv::test::MemoryKeychain broken;
    // A key that could not be stored must not be handed out: fields sealed with it could not be
    // opened once it was forgotten.
    broken.failSaves = true;
    EXPECT_EQ(KeychainAccountKey(broken, true).accountKey().error(),
              AccountKeyProvider::Failure::unavailable);
}

}  // namespace
}  // namespace kv::cloud::test
