/*
 * Runs the signalling mailbox against an in-memory cloud store on virtual time: requests, pings,
 * answers and pongs are saved, read back sorted into a batch, deleted and waited for. `Box` builds
 * signed payloads and turns asynchronous calls into plain results by driving the scheduler. The
 * asking device goes through `cloud.client` and the answering computer through `cloud.server`,
 * which see the same records. Requests and pings create the zone when it is missing and replies do
 * not, so tests that need both send the request or ping first. As time moves only with the
 * scheduler, ages, deadlines and `took` can be compared exactly.
 */
#include <gtest/gtest.h>

#include "support/shared_cloud.h"
#include "traversal/signal_records.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using namespace HolePunch;
using cloud::ErrorCode;
using cloud::Operation;
using SaveResult = Result<void, cloud::Error>;
using FetchResult = Result<SignalBatch, CloudTimedError>;

// Written in lower case with plenty of letters, so that the upper-case form used in record names
// is visibly different.
const QUuid kId = QUuid::fromString(QStringLiteral("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"));
const QUuid kOtherId = QUuid::fromString(QStringLiteral("00000000-1111-4222-8333-444444444444"));
const Bytes kMac(32, 0x07);

// Kept apart from the gtest fixture so that table tests can make a new one for each row, with no
// zone, armed failure or latency left over from the row before.
struct Box {
    test::SharedCloud cloud;

    // Built from constants and the virtual clock, so two calls at the same instant with the same
    // port give equal requests. Signing comes last, once the fields are filled in.
    Request request(std::uint16_t port = 40000) {
        Request r;
        r.id = kId;
        r.macFingerprint = kMac;
        r.candidates = {{"198.51.100.2", port}};
        r.createdAt = cloud.scheduler.wallNow();
        r.sign(Bytes(32, 0xA1));
        return r;
    }
    // The signature starts empty and is filled in by sign().
    Ping ping(const QUuid& id = kId) {
        Ping p{id, kMac, cloud.scheduler.wallNow(), {}};
        p.sign(Bytes(32, 0xA1));
        return p;
    }
    // The default id makes this the reply to ping(); another id makes a pong that a wait for kId
    // must not accept.
    Pong pong(const QUuid& pingID = kId) {
        return {pingID, cloud.scheduler.wallNow(), true, std::nullopt, std::nullopt, std::nullopt};
    }
    Answer answer() { return {kId, {"203.0.113.9", 51920}, cloud.scheduler.wallNow()}; }

    // An empty `r` means that the run ended without a result. It becomes an internalError, so the
    // caller's assertion fails in the ordinary way instead of dereferencing nothing.
    SaveResult send(const std::function<void(SaveCompletion)>& start) {
        auto r = cloud.run<SaveResult>(start);
        return r ? std::move(*r) : fail(cloud::makeError(ErrorCode::internalError));
    }
    // Reads as the computer does. Without a token the read covers the whole zone; with one, only
    // the changes since.
    FetchResult read(const cloud::ZoneID& zone = signalZoneID(),
                     std::optional<cloud::ChangeToken> since = std::nullopt) {
        auto r = cloud.run<FetchResult>(
            [&](auto done) { fetchSignals(cloud.server, zone, since, cloud.main(), done); });
        return r ? std::move(*r)
                 : fail(CloudTimedError(cloud::makeError(ErrorCode::internalError)));
    }
};

struct Signals : ::testing::Test, Box {};

// Folds a store error and the read's own deadline into one number. The tests below expect 3 for a
// network failure, 21 for an expired token and 26 for a missing zone.
int codeOf(const CloudTimedError& e) {
    const auto* c = std::get_if<cloud::Error>(&e);
    return c != nullptr ? c->number() : -1;  // -1: the deadline
}

TEST_F(Signals, RecordsAreNamedWithTheUpperCaseUuidAndHoldThePayload) {
    ASSERT_TRUE(
        send([&](auto done) { sendPunchRequest(cloud.client, request(), cloud.main(), done); }));
    // Has to follow the request, whose sending made the zone: an answer does not make one.
    ASSERT_TRUE(send([&](auto done) {
        sendAnswer(cloud.server, answer(), signalZoneID(), cloud.main(), done);
    }));

    // The name is spelled out rather than taken from requestRecordID, so a change of the naming
    // scheme fails here.
    auto stored = cloud.fetch({"punch-6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", signalZoneID()});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recordType, "PunchRequest");
    // Nothing is stored in the plain fields; the single encrypted field carries the whole message.
    EXPECT_TRUE(stored->values.empty());
    ASSERT_EQ(stored->encryptedValues.size(), 1u);
    const Bytes* payload = cloud::fieldAs<Bytes>(stored->encryptedValues, "payload");
    ASSERT_NE(payload, nullptr);
    // Encoding a fresh request() works as the expected value because the clock has not moved since
    // the send.
    EXPECT_EQ(*payload, *json::encode(request()));

    auto answered = cloud.fetch({"answer-6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", signalZoneID()});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->recordType, "PunchAnswer");
    // Names are case-sensitive: the lower-case spelling is another record, and it does not exist.
    EXPECT_EQ(
        cloud.fetch({"punch-6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", signalZoneID()}).error().code,
        ErrorCode::unknownItem);
}

// A send saves first and makes the zone only when the save reports it missing, then saves again.
// Pongs and answers reply to something already in the zone, so for them a missing zone is simply
// an error.
TEST_F(Signals, OnlyRequestsAndPingsMakeTheMissingZone) {
    struct Case {
        const char* name;
        std::function<void(Box&, SaveCompletion)> send;
        std::optional<Operation> failing;  // this call fails once, with a network error
        std::optional<ErrorCode> error;
        bool zoneMade;
    };
    // The last row shows the order: had the zone been made before the save, it would exist after
    // the failure. It also rules out a blind retry, since a second save would have met the missing
    // zone and created it.
    const Case cases[] = {
        {"ping",
         [](Box& t, auto done) { sendPing(t.cloud.client, t.ping(), t.cloud.main(), done); },
         {},
         {},
         true},
        {"request",
         [](Box& t, auto done) {
             sendPunchRequest(t.cloud.client, t.request(), t.cloud.main(), done);
         },
         {},
         {},
         true},
        {"pong",
         [](Box& t, auto done) { sendPong(t.cloud.server, t.pong(), t.cloud.main(), done); },
         {},
         ErrorCode::zoneNotFound,
         false},
        {"answer",
         [](Box& t, auto done) {
             sendAnswer(t.cloud.server, t.answer(), signalZoneID(), t.cloud.main(), done);
         },
         {},
         ErrorCode::zoneNotFound,
         false},
        {"zone creation fails",
         [](Box& t, auto done) { sendPing(t.cloud.client, t.ping(), t.cloud.main(), done); },
         Operation::modifyZones, ErrorCode::networkUnavailable, false},
        {"other save error is not retried",
         [](Box& t, auto done) { sendPing(t.cloud.client, t.ping(), t.cloud.main(), done); },
         Operation::modifyRecords, ErrorCode::networkUnavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box t;
        // Armed before the send and used up by one call of that operation.
        if (c.failing) t.cloud.failNext(*c.failing, ErrorCode::networkUnavailable);
        auto sent = t.send([&](auto done) { c.send(t, done); });
        if (c.error) {
            // An unexpected success turns into ErrorCode{}, which equals neither of the errors in
            // the table.
            EXPECT_EQ(sent ? ErrorCode{} : sent.error().code, *c.error);
        } else {
            EXPECT_TRUE(sent);
        }
        EXPECT_EQ(t.cloud.zoneExists("Signal"), c.zoneMade);
    }
}

// Both requests carry kId and so share a record name. The second save must overwrite without a
// conflict, and the port tells which of the two survived.
TEST_F(Signals, ASecondSaveReplacesTheRecord) {
    ASSERT_TRUE(
        send([&](auto done) { sendPunchRequest(cloud.client, request(1), cloud.main(), done); }));
    ASSERT_TRUE(
        send([&](auto done) { sendPunchRequest(cloud.client, request(2), cloud.main(), done); }));
    auto batch = read();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->requests.size(), 1u);
    EXPECT_EQ(batch->requests[0].second.candidates[0].port, 2);
}

// One record of each kind, read back `age` after the store dated it.
TEST_F(Signals, ReadSortsByTypeAndStoreAge) {
    // `ignored` means in none of the batch's three lists: left in the store and not reported.
    enum Where { requests, pings, stale, ignored };
    struct Case {
        const char* type;
        std::function<Bytes(Box&)> payload;  // none: no field
        Duration age;
        Where where;
    };
    // The payloads are made from the row's own Box, so that their dates come from the clock that
    // will age them.
    auto requestJson = [](Box& t) { return *json::encode(t.request()); };
    auto pingJson = [](Box& t) { return *json::encode(t.ping()); };
    auto junk = [](Box&) { return toBytes("{\"id\":"); };
    // Requests are fresh below 60 s and pings below 20 s, the limit itself being stale: 59 s is
    // kept, 60 s is not. Replies turn stale only past their limit: an answer of 120 s is left
    // alone, one of 120.1 s is stale. A request or ping that does not decode is stale at once,
    // while the payload of a reply plays no part. Unknown types are ignored even after an hour,
    // and type names are case-sensitive.
    const Case cases[] = {
        {"PunchRequest", requestJson, 59s, requests},
        {"PunchRequest", requestJson, 60s, stale},
        {"PunchRequest", junk, 0s, stale},
        {"PunchRequest", nullptr, 0s, stale},
        {"PunchRequest", pingJson, 0s, stale},
        {"PresencePing", pingJson, 19900ms, pings},
        {"PresencePing", pingJson, 20s, stale},
        {"PresencePing", junk, 0s, stale},
        {"PunchAnswer", junk, 120s, ignored},
        {"PunchAnswer", junk, 120100ms, stale},
        {"PresencePong", junk, 60s, ignored},
        {"PresencePong", junk, 60100ms, stale},
        {"MacEndpoint", junk, 3600s, ignored},
        {"punchrequest", requestJson, 0s, ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.age.count()));
        Box t;
        // Saved directly, not through the send functions, so that type and payload can disagree.
        // The name "x-1" has no known prefix: sorting goes by the record type.
        cloud::Record record(c.type, {"x-1", signalZoneID()});
        if (c.payload) record.encryptedValues["payload"] = c.payload(t);
        // Must come before the clock moves, since the record's age counts from this save.
        t.cloud.save(record);
        t.cloud.scheduler.advance(c.age);
        auto batch = t.read();
        ASSERT_TRUE(batch);
        // The three counts are checked for each row, so a record that landed in two lists would be
        // caught.
        EXPECT_EQ(batch->requests.size(), c.where == requests ? 1u : 0u);
        EXPECT_EQ(batch->pings.size(), c.where == pings ? 1u : 0u);
        EXPECT_EQ(batch->stale.size(), c.where == stale ? 1u : 0u);
        if (c.where == requests) {
            EXPECT_EQ(batch->requests[0].second.macFingerprint, kMac);
        }
    }
}

// A device whose wall clock is `offset` off the test's; its queues are the test's.
class SkewedScheduler final : public Scheduler, public Clock {
  public:
    // Keeps a reference, so the inner scheduler must outlive this one.
    SkewedScheduler(test::VirtualScheduler& inner, Seconds offset)
        : inner_(inner), offset_(offset) {}
    // The object is its own clock, so code that asks for the clock gets the shifted wall time too.
    const Clock& clock() const override { return *this; }
    // With shared queues, advancing the one virtual scheduler drives both devices and the store.
    Queue& mainQueue() override { return inner_.mainQueue(); }
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override {
        return inner_.makeSerialQueue(std::move(label));
    }
    // Only the wall clock is shifted: elapsed time runs the same on every device, so timeouts are
    // not affected.
    MonoTime monotonicNow() const override { return inner_.monotonicNow(); }
    ContinuousTime continuousNow() const override { return inner_.continuousNow(); }
    Date wallNow() const override { return inner_.wallNow() + offset_; }

  private:
    test::VirtualScheduler& inner_;
    Seconds offset_;
};

// The store dates records and reads on its own clock, as a shared server does: a device whose
// clock is off (within the signatures' window) still has its fresh ping or request answered,
// and a truly old one is still dropped, whatever the clock of the computer that reads.
TEST(SignalAges, AreMeasuredOnTheStoresClock) {
    struct Case {
        const char* what;
        Seconds writer;  // the writing device's clock against the store's
        bool ping;       // else a punch request
        Duration age;    // on the store's clock
        bool fresh;
    };
    // A ping written 60 s behind and read at 19 s seems 79 s old by its own date, and 109 s on the
    // reader's clock, yet the store counts 19 s and it is fresh. The last row is the reverse: a
    // date 80 s ahead would still lie 20 s in the future after 60 s, but the store calls the
    // request old.
    const Case cases[] = {
        {"ping, writer 25 s behind", -25s, true, 0s, true},
        {"ping, writer 60 s behind", -60s, true, 19s, true},
        {"request, writer 25 s behind", -25s, false, 0s, true},
        {"request, writer 60 s behind", -60s, false, 59s, true},
        {"ping, writer 60 s ahead", 60s, true, 0s, true},
        {"ping, writer 25 s behind, truly old", -25s, true, 20s, false},
        {"request, writer 60 s behind, truly old", -60s, false, 60s, false},
        {"request, writer 80 s ahead, truly old", 80s, false, 60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::VirtualScheduler service;
        service.setWallStart(Date{8e8});
        // The reader runs 30 s ahead in each row. Measured on its clock, even a ping just saved
        // would exceed the 20 s limit.
        SkewedScheduler phone(service, c.writer), computer(service, 30s);
        // The store is given the unshifted scheduler, which makes its clock the reference for the
        // ages in the table.
        auto store = cloud::makeMemoryStorage(std::nullopt, &service);
        // One key for both databases, so that what the phone encrypts the computer can decrypt.
        auto key = std::make_shared<cloud::StaticAccountKey>(Bytes(32, 0x42));
        auto writer = std::make_shared<cloud::CloudDatabase>(phone, store, key);
        auto reader = std::make_shared<cloud::CloudDatabase>(computer, store, key);
        // Advances in steps of 100 ms, 10 s at most, and stops as soon as the call is done. Small
        // steps matter: a ping read at 19 s has less than a second left before it turns stale.
        auto settle = [&](const std::function<bool()>& done) {
            for (int i = 0; i < 100 && !done(); ++i) service.advance(100ms);
        };

        bool sent = false;
        auto saved = [&](SaveResult r) {
            EXPECT_TRUE(r);
            sent = true;
        };
        if (c.ping) {
            // Dated by the phone's skewed clock, as a real device would do; the store adds its own
            // date when it saves.
            Ping p{kId, kMac, phone.wallNow(), {}};
            p.sign(Bytes(32, 0xA1));
            sendPing(writer, p, service.mainQueue(), saved);
        } else {
            Request r;
            r.id = kId;
            r.macFingerprint = kMac;
            r.candidates = {{"198.51.100.2", 40000}};
            r.createdAt = phone.wallNow();
            r.sign(Bytes(32, 0xA1));
            sendPunchRequest(writer, r, service.mainQueue(), saved);
        }
        settle([&] { return sent; });
        ASSERT_TRUE(sent);
        // Only after the save has landed, so that the age starts from the store's date.
        service.advance(c.age);

        std::optional<FetchResult> batch;
        fetchSignals(reader, signalZoneID(), std::nullopt, service.mainQueue(),
                     [&](FetchResult r) { batch.emplace(std::move(r)); });
        settle([&] { return batch.has_value(); });
        ASSERT_TRUE(batch && *batch);
        // A failed run or a failed read has already stopped the test above, so both levels can be
        // dereferenced here.
        const std::size_t found = c.ping ? (*batch)->pings.size() : (*batch)->requests.size();
        EXPECT_EQ(found, c.fresh ? 1u : 0u);
        EXPECT_EQ((*batch)->stale.size(), c.fresh ? 0u : 1u);
    }
}

TEST_F(Signals, ReadFollowsPagesAndFailsWhole) {
    // One record per page, so the two pings below need two pages.
    cloud.server = cloud.open({.defaultPageSize = 1});
    for (const QUuid& id : {kId, kOtherId}) {
        ASSERT_TRUE(send([&](auto done) { sendPing(cloud.client, ping(id), cloud.main(), done); }));
    }
    auto whole = read();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pings.size(), 2u);

    // From the token on, only what came since.
    ASSERT_TRUE(send([&](auto done) { sendPong(cloud.server, pong(), cloud.main(), done); }));
    // The pong is among the changes but is young and neither request nor ping, so the lists stay
    // empty. The two pings must not come back a second time.
    auto since = read(signalZoneID(), whole->token);
    ASSERT_TRUE(since);
    EXPECT_TRUE(since->pings.empty() && since->stale.empty());

    // The second page fails: nothing of the first comes back.
    cloud.slow.latency = 1s;
    // Started by hand instead of through read(), because the failure has to be armed between the
    // two pages.
    std::optional<FetchResult> failed;
    fetchSignals(cloud.server, signalZoneID(), std::nullopt, cloud.main(),
                 [&](FetchResult r) { failed.emplace(std::move(r)); });
    cloud.scheduler.advance(1s);  // the first page is in, the second asked for
    ASSERT_FALSE(failed);
    // Armed now rather than earlier, or it would have hit the first page.
    cloud.failNext(Operation::zoneChanges, ErrorCode::networkUnavailable);
    cloud.scheduler.advance(1s);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(codeOf(failed->error()), 3);

    // A page that outlasts 10 s ends the read there.
    cloud.slow.latency = 11s;
    auto late = read();
    ASSERT_FALSE(late);
    EXPECT_EQ(codeOf(late.error()), -1);
    // The reply would have taken 11 s; the deadline cuts the wait at 10 s.
    EXPECT_EQ(cloud.took, 10s);
}

// Reading has no side effect on the zone, unlike sending a ping or a request.
TEST_F(Signals, ReadReportsTheStoreErrorsAndMakesNoZone) {
    auto missing = read();
    ASSERT_FALSE(missing);
    EXPECT_EQ(codeOf(missing.error()), 26);
    EXPECT_FALSE(cloud.zoneExists("Signal"));

    ASSERT_TRUE(send([&](auto done) { sendPing(cloud.client, ping(), cloud.main(), done); }));
    // The failure is used up by one call, so a hidden second attempt would have succeeded. Getting
    // 21 shows that the read hands an expired token to its caller instead of starting over.
    cloud.failNext(Operation::zoneChanges, ErrorCode::changeTokenExpired);
    auto expired = read();
    ASSERT_FALSE(expired);
    EXPECT_EQ(codeOf(expired.error()), 21);

    cloud::ZoneID empty("Empty");
    // Saving through the test helper also brings the zone into being; the record's type is one
    // that reads ignore.
    cloud.save(cloud::Record("Other", {"r", empty}));
    auto nothing = read(empty);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->requests.empty() && nothing->pings.empty() && nothing->stale.empty());
    // A read that finds nothing still returns a token, from which the next one can continue.
    EXPECT_FALSE(nothing->token.data.empty());
}

// The clean-ups report completion without a result, so the small lambdas below turn that into the
// bool that run() waits for. cleanUp takes the request and its answer, cleanUpPresence the ping
// and its pong.
TEST_F(Signals, CleanUpsRemoveBothRecordsAndNeverFail) {
    ASSERT_TRUE(
        send([&](auto done) { sendPunchRequest(cloud.client, request(), cloud.main(), done); }));
    ASSERT_TRUE(send([&](auto done) {
        sendAnswer(cloud.server, answer(), signalZoneID(), cloud.main(), done);
    }));
    ASSERT_TRUE(send([&](auto done) { sendPing(cloud.client, ping(), cloud.main(), done); }));
    ASSERT_TRUE(send([&](auto done) { sendPong(cloud.server, pong(), cloud.main(), done); }));

    ASSERT_TRUE(cloud.run<bool>(
        [&](auto done) { cleanUp(cloud.client, kId, cloud.main(), [done] { done(true); }); }));
    ASSERT_TRUE(cloud.run<bool>([&](auto done) {
        cleanUpPresence(cloud.client, kId, cloud.main(), [done] { done(true); });
    }));
    for (const auto& id :
         {requestRecordID(kId), answerRecordID(kId), pingRecordID(kId), pongRecordID(kId)})
        EXPECT_EQ(cloud.fetch(id).error().code, ErrorCode::unknownItem) << id.recordName;

    // Again, with nothing left: still fine; a store that does not answer holds the presence
    // clean-up 8 s at most.
    ASSERT_TRUE(cloud.run<bool>(
        [&](auto done) { cleanUp(cloud.client, kId, cloud.main(), [done] { done(true); }); }));
    // Set only now: the steps before need a store that answers at once.
    cloud.slow.latency = 60s;
    ASSERT_TRUE(cloud.run<bool>([&](auto done) {
        cleanUpPresence(cloud.client, kId, cloud.main(), [done] { done(true); });
    }));
    EXPECT_EQ(cloud.took, 8s);
}

TEST_F(Signals, DeletionIsOneAtomicRequestWithPerRecordOutcomes) {
    ASSERT_TRUE(send([&](auto done) { sendPing(cloud.client, ping(), cloud.main(), done); }));
    // Of the two ids only the first was saved, yet the request succeeds and reports an outcome for
    // both: a record already gone does not undo the other deletion.
    auto deleted = cloud.run<Result<cloud::ModifyRecordsResult, cloud::Error>>([&](auto done) {
        deleteSignalRecords(cloud.server, {pingRecordID(kId), pingRecordID(kOtherId)}, cloud.main(),
                            done);
    });
    // The outer level says that the call completed, the inner one that the store accepted it.
    ASSERT_TRUE(deleted && *deleted);
    EXPECT_EQ((*deleted)->deleteResults.size(), 2u);
    EXPECT_TRUE((*deleted)->saveResults.empty());
    // A failure of the request as a whole comes back as the error, not as an outcome per record.
    cloud.failNext(Operation::modifyRecords, ErrorCode::networkUnavailable);
    auto failed = cloud.run<Result<cloud::ModifyRecordsResult, cloud::Error>>([&](auto done) {
        deleteSignalRecords(cloud.server, {pingRecordID(kId)}, cloud.main(), done);
    });
    ASSERT_TRUE(failed && !*failed);
}

// ---- waiting for the reply ----

struct Wait {
    const char* name;
    std::function<void(Box&)> before;  // what is in the store when the wait starts
    // Seconds on the wall clock. atLeast and atMost below count elapsed time instead, so the two
    // differ when a row moves the clock.
    double limit;
    Duration latency;
    bool cancelled;
    std::function<void(Box&)> midway;  // done 2 s into the wait
    // Expected:
    bool found;
    Duration atLeast, atMost;
    // Upper bound on the store calls made during the wait; it catches polling that is too eager.
    int fetchesAtMost;
};

// The wait polls the store for the one record named after the ping. A missing record, a missing
// zone and an unreadable payload all mean "not yet", and only the reply, the deadline or a
// cancellation ends it.
TEST_F(Signals, WaitingForAPongEndsOnTheReplyOrTheWallClockDeadline) {
    // Saves an unrelated record just to create the zone, so that the poll misses a record and not
    // the zone. Being static, it can be used by the lambdas below without a capture.
    static const auto zone = [](Box& t) {
        t.cloud.save(cloud::Record("Other", {"x", signalZoneID()}));
    };
    auto answered = [](Box& t) {
        zone(t);
        ASSERT_TRUE(
            t.send([&](auto done) { sendPong(t.cloud.server, t.pong(), t.cloud.main(), done); }));
    };
    // Inside a running task, so nothing is waited for here.
    auto answerNow = [](Box& t) {
        sendPong(t.cloud.server, t.pong(), t.cloud.main(), [](auto) {});
    };
    // Valid JSON of the wrong shape, stored under the very name that the wait looks up.
    auto junkPong = [](Box& t) {
        cloud::Record r("PresencePong", pongRecordID(kId));
        r.encryptedValues["payload"] = toBytes("[]");
        t.cloud.save(r);
    };
    auto otherPong = [](Box& t) {
        zone(t);
        ASSERT_TRUE(t.send(
            [&](auto done) { sendPong(t.cloud.server, t.pong(kOtherId), t.cloud.main(), done); }));
    };
    auto clockForward = [](Box& t) {
        t.cloud.scheduler.setWallStart(Date::fromSince1970(1'800'000'000 + 3600));
    };
    // The start moves back by 4 s, so a deadline 6 s ahead on the wall clock takes 6 + 4 = 10 s of
    // elapsed time to arrive.
    auto clockBack = [](Box& t) {
        t.cloud.scheduler.setWallStart(Date::fromSince1970(1'800'000'000 - 4));
    };
    // The first two rows have a pong waiting and must still return nothing without a single fetch:
    // a limit of zero and an earlier cancellation are checked before the store is asked. Upper
    // times exceed the limit to leave room for a pause or fetch under way when the deadline
    // passes, most of all in "store hangs". When the clock jumps an hour ahead at 2 s, the wait
    // ends at the next check instead of running its 6 s.
    const Wait waits[] = {
        {"no time at all", answered, 0, {}, false, {}, false, 0s, 0s, 0},
        {"cancelled before", answered, 6, {}, true, {}, false, 0s, 0s, 0},
        {"already there", answered, 6, {}, false, {}, true, 0s, 0s, 1},
        {"comes midway", zone, 6, {}, false, answerNow, true, 2s, 2800ms, 5},
        {"never decodes", junkPong, 6, {}, false, {}, false, 6s, 6700ms, 10},
        {"zone missing", {}, 6, {}, false, {}, false, 6s, 6700ms, 10},
        {"another ping's pong", otherPong, 6, {}, false, {}, false, 6s, 6700ms, 10},
        {"store hangs", answered, 6, 20s, false, {}, false, 6s, 9700ms, 3},
        {"wall clock jumps ahead", zone, 6, {}, false, clockForward, false, 2s, 2800ms, 5},
        {"wall clock goes back", zone, 6, {}, false, clockBack, false, 10s, 10700ms, 16},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        Box t;
        if (w.before) w.before(t);
        // Latency and counter are set after `before`, so that preparing the store is neither
        // slowed nor counted.
        t.cloud.slow.latency = w.latency;
        t.cloud.slow.posted = 0;
        Cancellation stop;
        if (w.cancelled) stop.cancel();
        // Queued ahead of the wait, because run() drives the scheduler and returns only when the
        // wait is over.
        if (w.midway) t.cloud.main().postAfter(2s, [&] { w.midway(t); });
        auto pong = t.cloud.run<std::optional<Pong>>([&](auto done) {
            awaitPong(t.cloud.scheduler, t.cloud.client, kId, w.limit, stop, t.cloud.main(), done);
        });
        // The outer optional says that the wait ended at all, the inner one whether it found a
        // pong.
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->has_value(), w.found);
        if (w.found) {
            EXPECT_EQ((*pong)->pingID, kId);
        }
        EXPECT_GE(t.cloud.took, w.atLeast);
        EXPECT_LE(t.cloud.took, w.atMost);
        EXPECT_LE(t.cloud.slow.posted, w.fetchesAtMost);
        // Where fetches are allowed at least one must happen, or a wait that did nothing could
        // pass as "not found".
        if (w.fetchesAtMost > 0) {
            EXPECT_GE(t.cloud.slow.posted, 1);
        }
    }
}

// Walks through the whole exchange: the client asks, the server reads and verifies, answers, and
// the client picks the answer up.
TEST_F(Signals, APunchExchangeGoesRoundTheMailbox) {
    ASSERT_TRUE(
        send([&](auto done) { sendPunchRequest(cloud.client, request(), cloud.main(), done); }));
    auto batch = read();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->requests.size(), 1u);
    // The record's id is kept because it names the zone the request came from, and the answer is
    // sent to that zone.
    const cloud::RecordID id = batch->requests[0].first;
    const Request& received = batch->requests[0].second;
    // Verified with the key that request() signed with, and against the current time, as the date
    // is part of the check.
    EXPECT_TRUE(received.verify(Bytes(32, 0xA1), cloud.scheduler.wallNow()));
    ASSERT_TRUE(send(
        [&](auto done) { sendAnswer(cloud.server, answer(), id.zoneID, cloud.main(), done); }));

    auto got = cloud.run<std::optional<Answer>>([&](auto done) {
        awaitAnswer(cloud.scheduler, cloud.client, kId, 16, Cancellation(), cloud.main(), done);
    });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->candidate, (Candidate{"203.0.113.9", 51920}));
    // The answer was already in the store, so the first fetch finds it and none of the 16 s is
    // spent.
    EXPECT_EQ(cloud.took, 0s);

    // The server's own answer is young: left alone, and not a request.
    auto again = read(signalZoneID(), batch->token);
    // The token predates the answer, so this read does meet it.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->requests.empty() && again->stale.empty());
}

}  // namespace
}  // namespace kv::traversal
