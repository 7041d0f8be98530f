// The directory and the signalling mailbox on a PostgreSQL server that two computers of one
// account share: each computer is a process with its own connection (scripts/with-postgres.sh).

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "directory_reader.h"
#include "platform/cloud/postgres_fixture.h"
#include "remote_access/remote_directory.h"
#include "support/virtual_scheduler.h"
#include "traversal/signal_records.h"

namespace kv::remote_access {
namespace {

using cloud::test::PgAccount;
using cloud::test::PgServer;
using Cards = std::optional<std::vector<RemoteEndpoint>>;

// Both computers need this same key: Computer passes it to its database, and the child process
// receives it with the connection details.
const Bytes kAccountKey(32, 0x5C);

// One computer of the account, on virtual time; its calls reach the server for real.
struct Computer {
    // Has to stay the first member. Members are built in declaration order, and open() already
    // uses the scheduler while database is being initialised; directory in turn needs the finished
    // database.
    test::VirtualScheduler scheduler;
    std::shared_ptr<cloud::CloudDatabase> database;
    RemoteDirectory directory;

    Computer(const std::string& conninfo, const std::string& password)
        : database(open(conninfo, password)), directory(database) {}

    std::shared_ptr<cloud::CloudDatabase> open(const std::string& conninfo,
                                               const std::string& password) {
        cloud::PostgresOptions o;
        o.password = password;
        // Points into this Computer's scheduler, so the storage keeps time with the virtual clock
        // that run() moves forward.
        o.clock = &scheduler.clock();
        o.wakeOnNotify = false;
        o.listenDatabase = cloud::test::PgServer::env("KV_PG_LISTEN_DB");
        return std::make_shared<cloud::CloudDatabase>(
            scheduler, cloud::makePostgresStorage(conninfo, o),
            std::make_shared<cloud::StaticAccountKey>(kAccountKey));
    }

    template <class R>
    R run(const std::function<void(std::function<void(R)>)>& start) {
        // Turns a callback into a return value: start receives the callback, and virtual time
        // advances in steps of 100 ms until a result arrives, for at most 1000 steps or 100
        // virtual seconds. R has to be named at the call, because it cannot be deduced from a
        // lambda.
        std::optional<R> out;
        start([&](R r) { out.emplace(std::move(r)); });
        for (int i = 0; i < 1000 && !out; ++i) scheduler.advance(std::chrono::milliseconds(100));
        EXPECT_TRUE(out);
        return std::move(*out);
    }
};

// The other computer: this binary, started by the test below (kept out of test discovery by its
// suite's name).
TEST(DirectoryPostgresChild, Fetch) { test::printDirectory(); }

// Reading in a separate process means that the cards can come only from the server and not from
// objects this test still holds. The test name passed here has to match the child test above.
std::vector<RemoteEndpoint> fetchFromAnotherComputer(const PgAccount& account) {
    return test::readDirectoryElsewhere({}, "DirectoryPostgresChild.Fetch",
                                        {account.conninfo, account.password, kAccountKey});
}

TEST(DirectoryPostgres, ACardPublishedByOneComputerIsReadByAnother) {
    // Without a server the test ends here and counts as passed, having checked nothing.
    if (!PgServer::available()) return;
    const PgAccount account = PgServer::createAccount();
    Computer studio(account.conninfo, account.password);
    Queue& main = studio.scheduler.mainQueue();
    using Outcome = Result<void, traversal::CloudTimedError>;

    // Filling in the optional parts too, such as the punch candidate, the certificate hash and the
    // key IDs, lets the comparison of whole cards below notice a field lost on the way.
    RemoteEndpoint card;
    card.macName = "Studio";
    card.fingerprint = Bytes(32, 0x3E);
    card.publicHost = "100.128.0.1";
    card.publicPort = 40123;
    card.vpnHosts = {"100.101.0.2"};
    card.updatedAt = studio.scheduler.wallNow();
    card.punch = traversal::HolePunch::Candidate{"100.128.0.1", 51920};
    card.quicCertificate = Bytes(32, 0xC1);
    card.online = true;
    card.authorizedKeyIDs = std::vector<Bytes>{Bytes(16, 9)};
    ASSERT_TRUE(
        studio.run<Outcome>([&](auto done) { studio.directory.publish(card, main, done); }));
    // The half second shows that the stored time keeps fractions.
    const Date beat = card.updatedAt + Seconds(5.5);
    ASSERT_TRUE(studio.run<Outcome>(
        [&](auto done) { studio.directory.beat(card.fingerprint, beat, main, done); }));

    // A beat may change only the time, so everything else must still equal the published card.
    RemoteEndpoint expected = card;
    expected.updatedAt = beat;
    EXPECT_EQ(fetchFromAnotherComputer(account), std::vector<RemoteEndpoint>{expected});

    using Removed = Result<void, cloud::Error>;
    // Removal finds the card by its fingerprint, the same value it was published with.
    ASSERT_TRUE(studio.run<Removed>(
        [&](auto done) { studio.directory.remove(card.fingerprint, main, done); }));
    EXPECT_TRUE(fetchFromAnotherComputer(account).empty());
}

TEST(DirectoryPostgres, APingTravelsBetweenTwoConnections) {
    if (!PgServer::available()) return;
    const PgAccount account = PgServer::createAccount();
    // The two computers have separate schedulers, so waiting on one does not move the other's
    // clock.
    Computer phone(account.conninfo, account.password);
    Computer studio(account.conninfo, account.password);
    namespace HP = traversal::HolePunch;

    HP::Ping ping{QUuid::createUuid(), Bytes(32, 0x3E), phone.scheduler.wallNow(), {}};
    // Signing comes after the fields are filled in, and the studio later verifies with the same
    // 32-byte key.
    ping.sign(Bytes(32, 0xA1));
    using Saved = Result<void, cloud::Error>;
    ASSERT_TRUE(phone.run<Saved>(
        [&](auto done) { HP::sendPing(phone.database, ping, phone.scheduler.mainQueue(), done); }));

    using Batch = Result<HP::SignalBatch, traversal::CloudTimedError>;
    auto batch = studio.run<Batch>([&](auto done) {
        HP::fetchSignals(studio.database, HP::signalZoneID(), std::nullopt,
                         studio.scheduler.mainQueue(), done);
    });
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->pings.size(), 1u);
    EXPECT_TRUE(batch->pings[0].second.verify(Bytes(32, 0xA1), studio.scheduler.wallNow()));
    // Carrying the ping's id is what lets the waiting phone match this answer to its question. The
    // true here is the screenLocked value checked at the end.
    HP::Pong pong{ping.id,     studio.scheduler.wallNow(), true, std::nullopt, std::nullopt,
                  std::nullopt};
    ASSERT_TRUE(studio.run<Saved>([&](auto done) {
        HP::sendPong(studio.database, pong, studio.scheduler.mainQueue(), done);
    }));

    // The answer is already on the server when the wait begins. The result type is itself
    // optional, so run() can tell a wait that ended without a pong from a callback that did not
    // come.
    auto got = phone.run<std::optional<HP::Pong>>([&](auto done) {
        HP::awaitPong(phone.scheduler, phone.database, ping.id, 6, {}, phone.scheduler.mainQueue(),
                      done);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->screenLocked, true);
}

}  // namespace
}  // namespace kv::remote_access
