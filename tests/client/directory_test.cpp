// The directory of the user's computers on the client, on virtual time against the account's
// database in memory: refreshes and their limits, the periodic reads, the cache file, and what
// profiles and pairings take from the cards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/fixture.h"
#include "platform/storage/storage.h"
#include "protocol/knock.h"
#include "support/slow_cloud.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using remote_access::RemoteEndpoint;
using test::Computer;
using Property = ConnectionManager::Property;
using Probe = ConnectionManager::PresenceProbe;
using Cards = std::map<Bytes, RemoteEndpoint>;

RemoteEndpoint cardOf(std::uint8_t computer, Date updatedAt) {
    RemoteEndpoint card;
    card.macName = "Studio";
    card.fingerprint = Bytes(32, computer);
    card.vpnHosts = {"100.64.0.2"};
    card.updatedAt = updatedAt;
    card.online = true;
    card.model = "Linux PC";
    return card;
}

std::vector<RemoteEndpoint> cacheOf(const Computer& c) {
    auto bytes = readWholeFile(c.directoryCache());
    if (!bytes) return {};
    auto cards = json::decode<std::vector<RemoteEndpoint>>(*bytes);
    EXPECT_TRUE(cards) << asString(*bytes);
    return cards ? *cards : std::vector<RemoteEndpoint>{};
}

struct stat statOf(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

bool writeText(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    return writeFileAtomically(file, asBytes(text)).ok();
}

MacProfile pinned(ConnectionManager& m, const std::string& name, std::uint8_t computer) {
    m.addProfile(name, "10.0.0.2");
    MacProfile p = m.profiles().back();
    p.pinnedFingerprint = Bytes(32, computer);
    m.saveProfile(p);
    return m.profiles().back();
}

std::optional<std::string> modelOf(const ConnectionManager& m, const std::string& name) {
    for (const MacProfile& p : m.profiles())
        if (p.name == name) return p.model;
    return std::nullopt;
}

TEST(Directory, ARefreshTakesTheCardsAndRewritesTheCacheOnlyWhenTheyChanged) {
    test::VirtualScheduler s;
    Computer c(s);
    auto run = [&] { s.runUntilIdle(); };
    auto m = c.start(false);
    int cardSignals = 0;
    QObject::connect(m.get(), &ConnectionManager::changed, [&](Property p) {
        if (p == Property::remoteEndpoints) ++cardSignals;
    });
    s.runUntilIdle();
    // The read at start found an empty directory: checked, nothing to write.
    EXPECT_EQ(m->remoteCheckedAt(), s.wallNow());
    EXPECT_FALSE(pathExists(c.directoryCache()));
    EXPECT_TRUE(std::filesystem::is_directory(c.dataHome()));

    pinned(*m, "Studio", 1);
    m->addProfile("Nuovo", "10.0.0.3");  // never paired: takes nothing from any card
    RemoteEndpoint a = cardOf(1, s.wallNow());
    RemoteEndpoint other = cardOf(2, s.wallNow());
    other.model = "Altro PC";
    ASSERT_TRUE(c.publish(a, run));
    ASSERT_TRUE(c.publish(other, run));
    s.advance(5s);
    EXPECT_EQ(m->remoteEndpoints(), (Cards{{a.fingerprint, a}, {other.fingerprint, other}}));
    EXPECT_EQ(cardSignals, 1);
    EXPECT_EQ(cacheOf(c), (std::vector<RemoteEndpoint>{a, other}));
    EXPECT_EQ(statOf(c.directoryCache()).st_mode & 0777, 0600u);
    EXPECT_EQ(modelOf(*m, "Studio"), "Linux PC");
    EXPECT_EQ(modelOf(*m, "Nuovo"), std::nullopt);

    // The same cards again: the file stays as it was, the stamps move on.
    const struct stat written = statOf(c.directoryCache());
    s.advance(5s);
    EXPECT_EQ(m->remoteCheckedAt(), s.wallNow());
    EXPECT_EQ(m->remoteFetchedAt(), s.wallNow());
    EXPECT_EQ(cardSignals, 1);
    EXPECT_EQ(statOf(c.directoryCache()).st_ino, written.st_ino);

    // A card published again without a model is a change, and clears no profile's model.
    a.model.reset();
    a.updatedAt = s.wallNow();
    ASSERT_TRUE(c.publish(a, run));
    s.advance(5s);
    EXPECT_EQ(m->remoteEndpoints().at(a.fingerprint), a);
    EXPECT_EQ(cardSignals, 2);
    EXPECT_NE(statOf(c.directoryCache()).st_ino, written.st_ino);
    EXPECT_EQ(modelOf(*m, "Studio"), "Linux PC");

    // A directory left empty empties the cards and the file. Computers remove their card
    // together with their heartbeat.
    const remote_access::RemoteDirectory directory(c.openCloud());
    for (const RemoteEndpoint& card : {a, other}) {
        std::optional<bool> beaten, removed;
        directory.beat(card.fingerprint, s.wallNow(), s.mainQueue(),
                       [&](auto r) { beaten = r.ok(); });
        s.runUntilIdle();
        directory.remove(card.fingerprint, s.mainQueue(), [&](auto r) { removed = r.ok(); });
        s.runUntilIdle();
        ASSERT_EQ(beaten, true);
        ASSERT_EQ(removed, true);
    }
    s.advance(5s);
    EXPECT_TRUE(m->remoteEndpoints().empty());
    EXPECT_EQ(asString(*readWholeFile(c.directoryCache())), "[]");
}

TEST(Directory, TheCacheIsReadAtStartAndAnUnreadableOneStartsEmptyAndIsReplaced) {
    test::VirtualScheduler s;
    Computer c(s);
    const Date t = s.wallNow();
    RemoteEndpoint older = cardOf(1, t);
    RemoteEndpoint newer = cardOf(1, t + 10s);
    RemoteEndpoint tie = newer;
    tie.macName = "Studio di sopra";
    const RemoteEndpoint second = cardOf(2, t);
    // Of one computer the later card wins; of two equally recent, the later in the file.
    const auto list = json::encode(std::vector<RemoteEndpoint>{newer, older, tie, second});
    ASSERT_TRUE(list && writeText(c.directoryCache(), asString(*list)));
    {
        auto m = c.start(false);
        EXPECT_EQ(m->remoteEndpoints(),
                  (Cards{{tie.fingerprint, tie}, {second.fingerprint, second}}));
        EXPECT_EQ(m->remoteFetchedAt(), kDistantPast);
    }

    for (const char* damaged : {"[{\"macName\": 1}]", "{\"not\": \"a list\"}", "[{"}) {
        SCOPED_TRACE(damaged);
        ASSERT_TRUE(writeText(c.directoryCache(), damaged));
        auto m = c.start(false);
        EXPECT_TRUE(m->remoteEndpoints().empty());
    }
    // Still damaged after a read of the empty directory (nothing changed); the first card
    // replaces it.
    auto m = c.start(false);
    s.runUntilIdle();
    EXPECT_EQ(asString(*readWholeFile(c.directoryCache())), "[{");
    ASSERT_TRUE(c.publish(second, [&] { s.runUntilIdle(); }));
    s.advance(5s);
    EXPECT_EQ(cacheOf(c), std::vector<RemoteEndpoint>{second});
}

TEST(Directory, ASecondRefreshWaitsForTheRunningFetchOnlyUpToItsOwnLimit) {
    test::VirtualScheduler s;
    test::SlowScheduler slow(s);
    slow.latency = 3s;  // every call to the database starts 3 s late
    Computer c(slow);
    auto run = [&] { s.advance(1s); };
    const RemoteEndpoint a = cardOf(1, s.wallNow());
    ASSERT_TRUE(c.publish(a, run));
    auto m = c.start(false);
    s.advance(3500ms);  // the read at start is over; the loop's first read comes at 5 s
    ASSERT_EQ(m->remoteEndpoints().size(), 1u);
    ASSERT_EQ(m->directoryFetches(), 1);

    const Duration t0 = s.elapsed();
    std::optional<Duration> first, second;
    m->refreshRemoteDirectory(8s, [&] { first = s.elapsed() - t0; });
    m->refreshRemoteDirectory(1s, [&] { second = s.elapsed() - t0; });
    s.advance(1s);
    EXPECT_EQ(second, 1s);
    EXPECT_FALSE(first);
    // The loop's read at 5 s finds the fetch still running and waits for it too.
    s.advance(3s);
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 3s);
    EXPECT_EQ(m->directoryFetches(), 2);
    EXPECT_EQ(m->directoryRefreshes(), 4);

    // A directory that answers later than the limit changes nothing, however long it takes.
    const Date checked = m->remoteCheckedAt();
    const Date fetched = m->remoteFetchedAt();
    const struct stat written = statOf(c.directoryCache());
    slow.latency = 5s;
    ASSERT_TRUE(c.publish(cardOf(2, s.wallNow()), run));
    s.advance(30s);
    EXPECT_GT(m->directoryFetches(), 3);
    EXPECT_EQ(m->remoteEndpoints(), (Cards{{a.fingerprint, a}}));
    EXPECT_EQ(m->remoteCheckedAt(), checked);
    EXPECT_EQ(m->remoteFetchedAt(), fetched);
    EXPECT_EQ(statOf(c.directoryCache()).st_ino, written.st_ino);
    slow.latency = 0s;
    s.advance(10s);
    EXPECT_EQ(m->remoteEndpoints().size(), 2u);
}

// A connect that first waits for a fresher card keeps the access request it drew: the code the
// user already sees is the one the computer will show.
TEST(Directory, AConnectWaitingForTheDirectoryKeepsTheCodeItDrew) {
    test::VirtualScheduler s;
    test::SlowScheduler slow(s);
    Computer c(slow);
    auto run = [&] { s.advance(1s); };
    ASSERT_TRUE(c.publish(cardOf(1, s.wallNow()), run));
    auto m = c.start(false);
    s.advance(1s);
    const MacProfile p = pinned(*m, "Studio", 1);
    ASSERT_EQ(m->remoteEndpoints().size(), 1u);
    slow.latency = 60s;  // the directory stops answering: the card grows stale
    s.advance(11s);
    m->setBusyReplies({{p.id, {"Bruno", s.wallNow()}}});

    m->connect();
    ASSERT_TRUE(m->accessRequest().has_value());
    const std::string code = m->accessRequest()->code;
    EXPECT_EQ(m->phase().kind, ConnectionManager::Phase::Kind::connecting);
    s.advance(3s);  // the refresh's limit with a card
    ASSERT_TRUE(m->accessRequest().has_value());
    EXPECT_EQ(m->accessRequest()->code, code);
}

TEST(Directory, TheLoopReadsEveryFiveSecondsEveryTwentyWhileTheComputerAnswersAndNeverInASession) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start(false);
    s.runUntilIdle();
    ASSERT_EQ(m->directoryFetches(), 1);  // the read at start
    s.advance(4900ms);
    EXPECT_EQ(m->directoryFetches(), 1);
    s.advance(100ms);
    EXPECT_EQ(m->directoryFetches(), 2);
    s.advance(5s);
    EXPECT_EQ(m->directoryFetches(), 3);

    // Pongs carry the card: the directory is read again once its last read is 20 s old.
    m->setProbe(Probe::answering(s.wallNow(), 0.2, false));
    s.advance(19s);
    EXPECT_EQ(m->directoryFetches(), 3);
    s.advance(1s);
    EXPECT_EQ(m->directoryFetches(), 4);
    m->setProbe(Probe::silent());
    s.advance(5s);
    EXPECT_EQ(m->directoryFetches(), 5);

    m->setPhase(ConnectionManager::Phase::connected());
    s.advance(60s);
    EXPECT_EQ(m->directoryFetches(), 5);
    m->setPhase(ConnectionManager::Phase::idle());
    s.advance(5s);
    EXPECT_EQ(m->directoryFetches(), 6);
}

TEST(Directory, ACardThatNoLongerListsThisDeviceUnpairsOnlyWhenNewerThanTheLastSession) {
    for (const double after : {61.0, 59.0}) {
        SCOPED_TRACE(after);
        test::VirtualScheduler s;
        Computer c(s);
        auto m = c.start(false);
        s.runUntilIdle();
        MacProfile p = pinned(*m, "Studio", 1);
        p.lastConnected = s.wallNow();
        m->saveProfile(p);
        const std::string account = "access-" + base64Encode(Bytes(32, 1));
        c.keychain.items[account] = {base64Encode(Bytes(32, 5))};
        RemoteEndpoint card = cardOf(1, *p.lastConnected + Seconds(after));
        card.authorizedKeyIDs = std::vector<Bytes>{Knock::keyID(Bytes(32, 6))};
        ASSERT_TRUE(c.publish(card, [&] { s.runUntilIdle(); }));
        s.advance(5s);
        ASSERT_TRUE(m->remoteEndpoints().contains(card.fingerprint));
        const bool forgotten = after > 60;
        EXPECT_EQ(m->profiles().back().pinnedFingerprint.has_value(), !forgotten);
        EXPECT_EQ(c.keychain.items.contains(account), !forgotten);
    }
}

}  // namespace
}  // namespace kv::client
