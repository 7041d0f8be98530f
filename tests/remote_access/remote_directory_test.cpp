/*
 * Exercises RemoteDirectory against a simulated cloud whose scheduler moves only when told to, so
 * deadlines of 8 s and 20 s are checked exactly and without waiting. One directory object plays
 * the computer that publishes cards, sends heartbeats and removes both; a second one plays the
 * device that fetches and subscribes. Cards and heartbeats live in separate zones, and a fetch
 * joins them by fingerprint to date each card. Failures are injected for the next call of a chosen
 * operation, and latency is set for the store, so both have to be arranged before the call under
 * test.
 */
#include <gtest/gtest.h>

#include "remote_access/remote_directory.h"
#include "support/shared_cloud.h"

namespace kv::remote_access {
namespace {

using namespace std::chrono_literals;
using cloud::ErrorCode;
using cloud::Operation;
using traversal::CloudTimedError;
using Cards = std::optional<std::vector<RemoteEndpoint>>;
using Outcome = Result<void, CloudTimedError>;

// Eight digits plus 56 sevens make 64, so 32 bytes. The leading 00 and the ff show that record
// names keep leading zeros and use lowercase hex.
const Bytes kStudio = fromHex("00ff10a0" + std::string(56, '7')).value();
const Bytes kLaptop(32, 0xAB);
const std::string kStudioName = "00ff10a0" + std::string(56, '7');

RemoteEndpoint card(const Bytes& fingerprint, const std::string& name, Date at,
                    std::optional<bool> online = true) {
    RemoteEndpoint e;
    e.macName = name;
    e.fingerprint = fingerprint;
    e.updatedAt = at;
    e.online = online;
    return e;
}

// Folds the three outcomes into one number so that tables can list them: 0 for success, the cloud
// error's number (3 for networkUnavailable), or -1 when the error is not a cloud error.
int codeOf(const Outcome& r) {
    if (r) return 0;
    const auto* c = std::get_if<cloud::Error>(&r.error());
    return c != nullptr ? c->number() : -1;  // -1: the deadline
}

// Server and client are built from the cloud's two handles, so the cloud must be declared first.
// It is kept apart from the fixture so that table tests can create a new one for each row, without
// zones, injected failures or latency left from the row before.
struct Box {
    test::SharedCloud cloud;
    RemoteDirectory server{cloud.server};
    RemoteDirectory client{cloud.client};
    Date now() { return cloud.scheduler.wallNow(); }

    Outcome publish(const RemoteEndpoint& e) {
        auto r = cloud.run<Outcome>([&](auto done) { server.publish(e, cloud.main(), done); });
        // No answer at all becomes an internalError, so a lost callback shows up as a failure
        // rather than as a success.
        return r ? std::move(*r)
                 : fail(CloudTimedError(cloud::makeError(ErrorCode::internalError)));
    }
    Outcome beat(const Bytes& fingerprint, Date at) {
        auto r = cloud.run<Outcome>(
            [&](auto done) { server.beat(fingerprint, at, cloud.main(), done); });
        return r ? std::move(*r)
                 : fail(CloudTimedError(cloud::makeError(ErrorCode::internalError)));
    }
    Cards fetch() {
        auto r = cloud.run<Cards>([&](auto done) { client.fetch(cloud.main(), done); });
        // Separates a callback that never came, which fails here, from a fetch that answered
        // nullopt, which is a legitimate result that tests compare.
        EXPECT_TRUE(r);
        return r ? std::move(*r) : std::nullopt;
    }
    Result<void, cloud::Error> remove(const Bytes& fingerprint) {
        auto r = cloud.run<Result<void, cloud::Error>>(
            [&](auto done) { server.remove(fingerprint, cloud.main(), done); });
        return r ? std::move(*r) : fail(cloud::makeError(ErrorCode::internalError));
    }
};

struct Directory : ::testing::Test, Box {};

TEST_F(Directory, PublishMakesTheZoneAndOverwritesOnlyThePayload) {
    EXPECT_EQ(RemoteDirectory::recordName(kStudio), kStudioName);
    const RemoteEndpoint first = card(kStudio, "Studio", now());
    ASSERT_TRUE(publish(first));

    // The zone is spelled out instead of taken from cardZoneID(), so a change of the stored name
    // breaks this test.
    const cloud::RecordID id(kStudioName, cloud::ZoneID("Remote"));
    auto stored = cloud.fetch(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recordType, "MacEndpoint");
    // The card must not appear among the plain values; the payload belongs in encryptedValues
    // only.
    EXPECT_TRUE(stored->values.empty());
    const Bytes* payload = cloud::fieldAs<Bytes>(stored->encryptedValues, "payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(RemoteEndpoint::fromJson(*payload).value(), first);

    // Someone else's field on the record stays; a read of the record that fails still ends in
    // the new payload on the same record.
    stored->encryptedValues["note"] = std::string("kept");
    cloud.save(*stored);
    RemoteEndpoint second = first;
    second.macName = "Studio di Anna";
    // With the read failing, publish cannot know about the note, yet the save must neither give up
    // nor wipe it.
    cloud.failNext(Operation::fetchRecord, ErrorCode::networkUnavailable);
    ASSERT_TRUE(publish(second));
    auto again = cloud.fetch(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(
        RemoteEndpoint::fromJson(*cloud::fieldAs<Bytes>(again->encryptedValues, "payload")).value(),
        second);
    EXPECT_NE(cloud::fieldAs<std::string>(again->encryptedValues, "note"), nullptr);
}

TEST_F(Directory, PublishReportsEveryFailure) {
    struct Case {
        const char* name;
        std::optional<Operation> failing;
        Duration latency;
        int code;
        Duration took;
    };
    // Injected errors come back at once, so those rows take 0 s. In the slow row, 7 s for each of
    // three calls reaches 21 s, and the deadline answers first at exactly 20 s.
    const Case cases[] = {
        {"zone not saved", Operation::modifyZones, {}, 3, 0s},
        {"record not saved", Operation::modifyRecords, {}, 3, 0s},
        {"the store is too slow", {}, 7s, -1, 20s},  // zone, read and save take 21 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box t;
        if (c.failing) t.cloud.failNext(*c.failing, ErrorCode::networkUnavailable);
        t.cloud.slow.latency = c.latency;
        EXPECT_EQ(codeOf(t.publish(card(kStudio, "Studio", t.now()))), c.code);
        EXPECT_EQ(t.cloud.took, c.took);
    }
    // A failed save leaves the zone made but no record.
    Box t;
    t.cloud.failNext(Operation::modifyRecords, ErrorCode::networkUnavailable);
    ASSERT_FALSE(t.publish(card(kStudio, "Studio", t.now())));
    EXPECT_TRUE(t.cloud.zoneExists("Remote"));
    // unknownItem means that the zone is there and only the record is missing.
    EXPECT_EQ(t.cloud.fetch({kStudioName, RemoteDirectory::cardZoneID()}).error().code,
              ErrorCode::unknownItem);
}

// A late beat normally gives up after 8 s, but once the zone turns out to be missing, making it
// and saving again may take longer. Here the repair gets 60 s of simulated time and must still
// report success.
TEST_F(Directory, BeatMakesAMissingZoneOnceAndFinishesThatRepairWithoutDeadline) {
    // The first save finds no zone after 1 s; from then on the store takes 30 s a call.
    const Date at = now();
    cloud.slow.latency = 1s;
    std::optional<Outcome> beaten;
    server.beat(kStudio, at, cloud.main(), [&](Outcome r) { beaten.emplace(std::move(r)); });
    cloud.scheduler.advance(1s);
    // Raised only after the first save has had its second; with 30 s from the start, that save
    // would hit the deadline and no repair would begin.
    cloud.slow.latency = 30s;
    cloud.scheduler.advance(60s);
    ASSERT_TRUE(beaten);
    EXPECT_TRUE(*beaten);

    cloud.slow.latency = {};
    auto stored = cloud.fetch({"beat-" + kStudioName, cloud::ZoneID("Heartbeat")});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recordType, "MacHeartbeat");
    const Date* stamped = cloud::fieldAs<Date>(stored->encryptedValues, "at");
    ASSERT_NE(stamped, nullptr);
    EXPECT_EQ(*stamped, at);
    EXPECT_TRUE(stored->values.empty());
}

TEST_F(Directory, BeatFailuresOtherThanAMissingZoneAreNotRetried) {
    struct Case {
        const char* name;
        std::optional<Operation> failing;
        Duration latency;
        int code;
        Duration took;
    };
    // The network error is not a missing zone, so no zone is made. A 9 s store misses the 8 s
    // deadline. In the last row the save does find the zone missing, but creating it fails, and
    // that error is what the caller gets.
    const Case cases[] = {
        {"network", Operation::modifyRecords, {}, 3, 0s},
        {"late", {}, 9s, -1, 8s},
        {"zone not made", Operation::modifyZones, {}, 3, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box t;
        if (c.failing) t.cloud.failNext(*c.failing, ErrorCode::networkUnavailable);
        t.cloud.slow.latency = c.latency;
        EXPECT_EQ(codeOf(t.beat(kStudio, t.now())), c.code);
        EXPECT_EQ(t.cloud.took, c.took);
        EXPECT_FALSE(t.cloud.zoneExists("Heartbeat"));
    }
}

TEST_F(Directory, FetchDatesEachCardByItsHeartbeatUnlessItWentOffline) {
    const Date ten = now();
    const Date fiveAfter = ten + Seconds(300);
    const Date minuteBefore = ten - Seconds(60);
    struct Case {
        const char* name;
        std::optional<bool> online;
        std::optional<Date> beat;
        Date expected;
    };
    // The later of card date and heartbeat wins, unless the card says offline: a beat 300 s later
    // moves the date to fiveAfter, one 60 s earlier leaves it at ten. A card without an online
    // field counts as online here.
    const Case cases[] = {
        {"online, later beat", true, fiveAfter, fiveAfter},
        {"older computer, later beat", std::nullopt, fiveAfter, fiveAfter},
        {"offline, later beat", false, fiveAfter, ten},
        {"earlier beat", true, minuteBefore, ten},
        {"no beat", true, std::nullopt, ten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box t;
        ASSERT_TRUE(t.publish(card(kStudio, "Studio", ten, c.online)));
        if (c.beat) {
            ASSERT_TRUE(t.beat(kStudio, *c.beat));
        }
        // Another computer's heartbeat never dates this card.
        ASSERT_TRUE(t.beat(kLaptop, ten + Seconds(900)));
        auto cards = t.fetch();
        ASSERT_TRUE(cards);
        ASSERT_EQ(cards->size(), 1u);
        EXPECT_EQ(cards->front().updatedAt, c.expected);
    }
}

TEST_F(Directory, FetchSkipsWhatDoesNotReadAndKeepsRecordOrder) {
    cloud.server = cloud.open({.defaultPageSize = 2});
    server = RemoteDirectory(cloud.server);
    EXPECT_EQ(fetch(), std::vector<RemoteEndpoint>{});  // no zone yet: empty, not failed

    ASSERT_TRUE(publish(card(kLaptop, "Portatile", now())));
    // Saves records directly, bypassing publish, to plant content that publish would not write.
    auto junk = [](std::string type, std::string name, std::optional<Bytes> payload) {
        cloud::Record r(std::move(type), {std::move(name), RemoteDirectory::cardZoneID()});
        if (payload) r.encryptedValues["payload"] = *payload;
        return r;
    };
    cloud.save(junk("MacEndpoint", "bad-json", toBytes("{\"macName\":")));
    cloud.save(junk("MacEndpoint", "no-payload", std::nullopt));
    // The payload is a valid card, so only the record type can keep it out.
    cloud.save(junk("PunchRequest", "punch-1", *card(kStudio, "Intruso", now()).toJson()));
    ASSERT_TRUE(publish(card(kStudio, "Studio", now())));

    auto cards = fetch();
    ASSERT_TRUE(cards);
    ASSERT_EQ(cards->size(), 2u);
    // The laptop's name begins with ab and the studio's with 00, so sorting by name would reverse
    // them; the order in which they were saved is what counts.
    EXPECT_EQ((*cards)[0].macName, "Portatile");
    EXPECT_EQ((*cards)[1].macName, "Studio");
}

TEST_F(Directory, FetchFailsOnlyWhenTheCardsCannotBeRead) {
    ASSERT_TRUE(publish(card(kStudio, "Studio", now())));
    ASSERT_TRUE(beat(kStudio, now() + Seconds(60)));

    // The heartbeat read goes first: its failure leaves the published date.
    cloud.failNext(Operation::zoneChanges, ErrorCode::networkUnavailable);
    auto unmerged = fetch();
    ASSERT_TRUE(unmerged && unmerged->size() == 1);
    EXPECT_EQ(unmerged->front().updatedAt, now());

    cloud.slow.latency = 9s;
    // A timeout must give nullopt, not an empty list, so a caller can tell "unreadable" from "no
    // cards".
    EXPECT_EQ(fetch(), std::nullopt);
    EXPECT_EQ(cloud.took, 8s);
}

TEST_F(Directory, RemoveDeletesBothRecordsAndIgnoresMissingOnes) {
    // Neither zone exists yet, and that still counts as removed.
    EXPECT_TRUE(remove(kStudio));  // never published

    ASSERT_TRUE(publish(card(kStudio, "Studio", now())));
    ASSERT_TRUE(beat(kStudio, now()));
    ASSERT_TRUE(publish(card(kLaptop, "Portatile", now())));
    ASSERT_TRUE(remove(kStudio));
    EXPECT_EQ(cloud.fetch({kStudioName, RemoteDirectory::cardZoneID()}).error().code,
              ErrorCode::unknownItem);
    EXPECT_EQ(cloud.fetch({"beat-" + kStudioName, RemoteDirectory::heartbeatZoneID()}).error().code,
              ErrorCode::unknownItem);
    auto left = fetch();
    ASSERT_TRUE(left && left->size() == 1);
    EXPECT_EQ(left->front().fingerprint, kLaptop);

    // Only missing records are forgiven; a network error must reach the caller.
    cloud.failNext(Operation::modifyRecords, ErrorCode::networkUnavailable);
    EXPECT_FALSE(remove(kLaptop));
}

TEST_F(Directory, SubscribeAsksForSilentNotificationsAndNeverFails) {
    cloud.failNext(Operation::modifySubscriptions, ErrorCode::notAuthenticated);
    // The completion carries no result, so the lambda turns it into the bool that run waits for.
    // This first attempt is refused and must complete all the same.
    ASSERT_TRUE(cloud.run<bool>(
        [&](auto done) { client.subscribe(cloud.main(), [done] { done(true); }); }));

    // The second attempt goes through, and exactly one subscription is expected afterwards.
    ASSERT_TRUE(cloud.run<bool>(
        [&](auto done) { client.subscribe(cloud.main(), [done] { done(true); }); }));
    auto subscriptions = cloud.run<Result<std::vector<cloud::Subscription>, cloud::Error>>(
        [&](auto done) { cloud.client->fetchAllSubscriptions(cloud.main(), done); });
    ASSERT_TRUE(subscriptions && *subscriptions && (*subscriptions)->size() == 1);
    const auto& s = (*subscriptions)->front();
    EXPECT_EQ(s.subscriptionID, "remote-presence-v1");
    EXPECT_EQ(s.kind, cloud::SubscriptionKind::zone);
    EXPECT_EQ(s.zoneID, RemoteDirectory::cardZoneID());
    cloud::NotificationInfo silent;
    silent.shouldSendContentAvailable = true;
    // Comparing the whole structure also rules out any other notification setting besides the
    // content-available flag.
    EXPECT_EQ(s.notificationInfo, silent);
}

}  // namespace
}  // namespace kv::remote_access
