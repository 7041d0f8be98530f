/*
 * Drives a RemoteAccessManager through its cloud side: it reads pings and punch requests, answers
 * them, opens ports through the router and republishes its card once the path is back. Tests queue
 * batches or failures in the fakes, start the manager's coroutines through run(), then check what
 * the fakes recorded and the exact Italian log lines. Time is virtual and shared by manager and
 * fakes, so rate limits and retry delays are reached by advancing the scheduler. Many counts
 * depend on those advances, so an extra run() in a test shifts its timing.
 */
#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "protocol/knock.h"

namespace kv::remote_access {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeRouter;
using test::key;
using test::kQuicPublic;
namespace HolePunch = traversal::HolePunch;

// Fixed so that the log lines can be spelled out: they show its first eight hex digits in upper
// case, 6F1C2A3B. Requests made without it get a random id and therefore count as new ones.
const QUuid kRequestID("{6f1c2a3b-0000-4000-8000-000000000001}");

// A computer with remote access on, its QUIC listener up and the punched path ready.
class SignallingTest : public ::testing::Test {
  public:
    // The clock, the enabled flag and the router's answers are set before the manager is built at
    // the end. The callbacks capture this and read the members when called, so a test that later
    // resets quic or fills inviteKeys changes what the live manager sees.
    SignallingTest() {
        s.setWallStart(Date{800000000});
        defaults.setBool(RemoteAccessManager::kEnabledKey, true);
        router->natPMPAddress = router->stunHost = "203.0.113.7";
        router->natPMPGrants = 45000;
        router->quicMapping = HolePunch::Mapping{kQuicPublic, {kQuicPublic}, true};
        RemoteAccessManager::ServerFunctions f;
        f.quic = [this] { return quic; };
        f.accessKeys = [this] { return accessKeys; };
        f.extraKeys = [this] { return inviteKeys; };
        f.report = [this](const std::string& t, const std::string& d, bool failed) {
            reports.push_back(t + " | " + d + (failed ? " | failed" : ""));
        };
        f.controller = [] { return std::optional<std::string>("iPad di Anna"); };
        f.controllerTag = [] { return std::optional<std::string>("a1b2c3d4e5f6"); };
        f.screenLocked = [] { return true; };
        // The socket disappears together with the endpoint, so resetting quic alone switches off
        // both callbacks.
        f.quicSocket = [this] { return quic ? socket : nullptr; };
        manager = std::make_unique<RemoteAccessManager>(
            RemoteAccessManager::Environment{s, defaults, router, cloud, nullptr, "Model-1",
                                             [this](const std::string& l) { lines.push_back(l); }},
            identity, "Studio", std::move(f));
    }
    // The manager goes first, then an hour of virtual time lets whatever is still scheduled run
    // out while the fakes and members it may touch are alive.
    ~SignallingTest() override {
        manager.reset();
        s.advance(1h);
    }

    // The age is what the log reports as the cloud's delay, 250 ms by default. Without forComputer
    // the ping is addressed to this computer's own fingerprint; another value makes it a record
    // meant for someone else.
    HolePunch::Ping ping(const Bytes& signingKey, Seconds age = 250ms,
                         std::optional<Bytes> forComputer = std::nullopt) {
        HolePunch::Ping p{QUuid::createUuid(),
                          forComputer.value_or(identity.fingerprint()),
                          s.wallNow() - age,
                          {}};
        p.sign(signingKey);
        return p;
    }
    // Dated two seconds back, hence "età=2 s" in the expected lines. natStable has three states,
    // logged as true, false or "?" when absent, and only false leads to the wide punch.
    HolePunch::Request request(const Bytes& signingKey, std::vector<Candidate> candidates,
                               std::optional<bool> natStable = true,
                               QUuid id = QUuid::createUuid()) {
        HolePunch::Request r{
            id,       identity.fingerprint(), std::move(candidates), s.wallNow() - Seconds(2), {},
            natStable};
        r.sign(signingKey);
        return r;
    }
    // A QCoro task starts running when it is called, so by now it has reached its first
    // suspension; the advance carries it on. Holding the task by value keeps it alive meanwhile.
    // Each call costs 100 ms of virtual time, which the rate-limit tests count on.
    void run(QCoro::Task<> task) {
        (void)task;
        s.advance(100ms);
    }

    // Declared first, so it is destroyed last: the router, the cloud and the manager are all built
    // on it. The manager is the last member for the same reason, since its callbacks read the ones
    // above.
    test::VirtualScheduler s;
    test::TempDir tmp;
    UserDefaults defaults{tmp / "defaults.json"};
    std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(s);
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>(s);
    std::shared_ptr<net::DatagramPort> socket = std::make_shared<test::FakeDatagramPort>();
    IdentityPublic identity{Bytes(65, 4), Bytes(2592, 7)};
    std::vector<std::string> lines;
    std::vector<std::string> reports;
    std::vector<Bytes> accessKeys = {key(1)};
    // Reaches the manager through extraKeys. A ping signed with one of these is answered, but a
    // refusal line leaves them out of its count of known keys.
    std::vector<Bytes> inviteKeys;
    std::optional<RemoteAccessManager::QuicEndpoint> quic =
        RemoteAccessManager::QuicEndpoint{51920, Bytes(32, 0xAB)};
    std::unique_ptr<RemoteAccessManager> manager;
};

TEST_F(SignallingTest, TheLoopReadsSignalEveryPassAndRemoteEveryFourthAndRetriesThePunchPath) {
    // Without a mapping the manager starts with no punched path, so no card that supports punching
    // can go out until a retry succeeds.
    router->quicMapping.reset();
    manager->startSignaling();
    // Five passes fit in these 6.1 s. The first and the fifth read Remote after Signal, the three
    // between read Signal alone, which gives the seven fetches below.
    s.advance(6100ms);
    std::vector<std::string> zones;
    for (const auto& f : cloud->fetches) zones.push_back(f.first);
    EXPECT_EQ(zones, (std::vector<std::string>{"Signal", "Remote", "Signal", "Signal", "Signal",
                                               "Signal", "Remote"}));
    // Each zone reads on from its own token.
    EXPECT_FALSE(cloud->fetches[0].second);
    // The tokens show which read they came from: byte 1 from the first fetch, a Signal one, and
    // byte 2 from the second, a Remote one. Sharing one token between zones would put the wrong
    // byte here.
    EXPECT_EQ(cloud->fetches[2].second, cloud::ChangeToken{Bytes{1}});
    EXPECT_EQ(cloud->fetches[6].second, cloud::ChangeToken{Bytes{2}});

    // The path is tried again only after 20 s, and then brings the card back.
    EXPECT_EQ(router->quicMappings, 0);
    // 6.1 + 13 = 19.1 s since the start, just short of the retry. The mapping is put back before
    // the next 3 s, so the attempt that falls within them finds a path.
    s.advance(13s);
    EXPECT_EQ(router->quicMappings, 0);
    router->quicMapping = HolePunch::Mapping{kQuicPublic, {kQuicPublic}, true};
    s.advance(3s);
    EXPECT_GE(router->quicMappings, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "percorso automatico di nuovo disponibile: scheda ripubblicata"),
              1);
    ASSERT_EQ(cloud->published.size(), 1u);
    EXPECT_TRUE(cloud->published[0].supportsPunch());
    EXPECT_TRUE(manager->heartbeatRunning());
}

// Each code goes through three polls: one that succeeds and leaves a token, one that fails, and
// one whose request shows whether the token survived. A missing zone is silent, since nothing may
// have been written there yet; an expired token must be dropped or later reads would keep
// presenting it.
TEST_F(SignallingTest, FetchFailuresByCode) {
    struct Case {
        cloud::ErrorCode code;
        bool logged;
        bool tokenKept;
    };
    for (const Case& c : {Case{cloud::ErrorCode::zoneNotFound, false, true},
                          Case{cloud::ErrorCode::changeTokenExpired, true, false},
                          Case{cloud::ErrorCode::networkFailure, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        lines.clear();
        run(manager->pollSignals(RemoteCloud::signalZone()));
        cloud->fetchFailures.push_back(CloudFailure::from(cloud::makeError(c.code)));
        run(manager->pollSignals(RemoteCloud::signalZone()));
        // The count covers the successful poll as well, so a quiet read must log nothing.
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(lines[0], "lettura richieste dal cloud fallita: " +
                                    cloud::makeError(c.code).localizedDescription());
        }
        run(manager->pollSignals(RemoteCloud::signalZone()));
        EXPECT_EQ(cloud->fetches.back().second.has_value(), c.tokenKept);
    }
}

TEST_F(SignallingTest, AReadAnswersPingsFirstAndLeavesOtherComputersRecords) {
    const cloud::RecordID mine("ping-A", RemoteCloud::signalZone());
    const cloud::RecordID theirs("ping-B", RemoteCloud::signalZone());
    const cloud::RecordID stale("pong-C", RemoteCloud::signalZone());
    const cloud::RecordID req("punch-D", RemoteCloud::signalZone());
    SignalBatch batch;
    // The second ping carries another fingerprint. It must be neither answered nor deleted,
    // because the computer it is meant for still has to read it from the shared zone.
    batch.pings = {{mine, ping(key(1))}, {theirs, ping(key(1), 250ms, Bytes(32, 9))}};
    batch.requests = {{req, request(key(1), {{"198.51.100.9", 40000}})}};
    batch.stale = {stale};
    cloud->batches["Signal"].push_back(batch);
    run(manager->pollSignals(RemoteCloud::signalZone()));
    // The order is part of the check: stale records go first, then the answered ping, then the
    // punch request. The ping's line is also the first in the log, so a request in the same batch
    // doesn't delay the pong.
    EXPECT_EQ(cloud->deleted, (std::vector<cloud::RecordID>{stale, mine, req}));
    ASSERT_EQ(cloud->pongs.size(), 1u);
    const HolePunch::Pong& pong = cloud->pongs[0];
    EXPECT_EQ(pong.pingID, batch.pings[0].second.id);
    EXPECT_EQ(pong.screenLocked, true);
    EXPECT_EQ(pong.controller, "iPad di Anna");
    EXPECT_EQ(pong.controllerTag, "a1b2c3d4e5f6");
    EXPECT_FALSE(pong.endpoint) << "no card published";
    EXPECT_EQ(lines.at(0), "ping da un dispositivo abbinato: risposto (ritardo del cloud 250 ms)");
    ASSERT_EQ(cloud->answers.size(), 1u);
}

TEST_F(SignallingTest, PongsAreRateLimitedAndTheirLinesSpaced) {
    // The calls start at 0, 100, 200 and 300 ms, all within one second, so the fourth gets no
    // pong. After the further 1 s below the same key is answered again.
    for (int i = 0; i < 4; ++i) run(manager->answerPing(ping(key(1))));
    EXPECT_EQ(cloud->pongs.size(), 3u) << "three a second per key";
    s.advance(1s);
    run(manager->answerPing(ping(key(1))));
    EXPECT_EQ(cloud->pongs.size(), 4u);
    run(manager->answerPing(ping(key(2))));
    EXPECT_EQ(cloud->pongs.size(), 4u) << "unknown key: silence";
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    s.advance(58s);  // 59.7 s after the first line
    run(manager->answerPing(ping(key(1))));
    EXPECT_EQ(lines.size(), 1u);
    // The earlier ping was answered without a line because a minute had not passed. Two more
    // seconds bring the gap to about 61.7 s, and the line returns.
    s.advance(2s);
    run(manager->answerPing(ping(key(1))));
    EXPECT_EQ(lines.size(), 2u);

    // The failure line appears about two seconds after a success line, so it is not held back by
    // the one-minute spacing of successes.
    cloud->pongFailures.push_back(CloudFailure{cloud::ErrorCode::networkFailure, "e", "Rete giù."});
    s.advance(2s);
    run(manager->answerPing(ping(key(1))));
    EXPECT_EQ(lines.back(), "risposta al ping non riuscita: Rete giù.");
    inviteKeys = {key(3)};
    run(manager->answerPing(ping(key(3))));
    // Four pongs up to the unknown key, two from the pings around the minute mark, the failed one,
    // which the fake records too, and this one make eight.
    EXPECT_EQ(cloud->pongs.size(), 8u) << "an invite's key is known too";
}

TEST_F(SignallingTest, PunchRequestsAsATable) {
    const std::string id8 = "6F1C2A3B";
    // One row of the table. make builds the request after the clock has moved, before changes the
    // fixture once the manager exists, lines holds the expected start of the log, and punches
    // counts calls to the router, not ports.
    struct Case {
        const char* name;
        std::function<HolePunch::Request(SignallingTest&)> make;
        std::function<void(SignallingTest&)> before;
        std::vector<std::string> lines;
        std::size_t punches;
    };
    const Case cases[] = {
        {"accepted",
         [](SignallingTest& t) {
             // The private address is logged but not targeted. The public one is tried at offsets
             // -3 to +3, ports 39997 to 40003, so 7 ports with 3 packets each make 21.
             return t.request(key(1), {{"198.51.100.9", 40000}, {"192.168.0.5", 40000}}, true,
                              kRequestID);
         },
         {},
         {"richiesta " + id8 + " da 198.51.100.9:40000, 192.168.0.5:40000 natStabile=true età=2 s",
          "  \u2192 varco aperto su 7 porte (21 pacchetti), risposta inviata: computer "
          "203.0.113.7:51920"},
         1},
        {"symmetric NAT widens",
         [](SignallingTest& t) {
             // An unstable NAT may use a different port for this peer, so a second, wider punch
             // follows the answer: 762 more ports with 4 packets each, 3048 in all.
             return t.request(key(1), {{"198.51.100.9", 40000}}, false, kRequestID);
         },
         {},
         {"richiesta " + id8 + " da 198.51.100.9:40000 natStabile=false età=2 s",
          "  \u2192 varco aperto su 7 porte (21 pacchetti), risposta inviata: computer "
          "203.0.113.7:51920",
          "  \u2192 NAT simmetrico: varco esteso a 762 porte (3048 pacchetti)"},
         2},
        {"only local candidates",
         [](SignallingTest& t) {
             // An absent natStable prints as "?". With the private candidate dropped no target is
             // left, so the request is ignored although its signature is good.
             return t.request(key(1), {{"192.168.0.5", 40000}}, std::nullopt, kRequestID);
         },
         {},
         {"richiesta " + id8 + " da 192.168.0.5:40000 natStabile=? età=2 s",
          "  \u2192 ignorata (limite, indirizzo privato o QUIC spento)"},
         0},
        {"no host's public address is a target",
         [](SignallingTest& t) {
             // Unspecified, multicast, broadcast, loopback and link-local addresses, and a host
             // name that is no address literal. The log still lists them all, but none may receive
             // packets.
             return t.request(key(1),
                              {{"0.0.0.0", 40000},
                               {"224.0.0.1", 40000},
                               {"255.255.255.255", 40000},
                               {"127.0.0.1", 40000},
                               {"fe80::1", 40000},
                               {"relay.example", 40000}},
                              true, kRequestID);
         },
         {},
         {"richiesta " + id8 +
              " da 0.0.0.0:40000, 224.0.0.1:40000, 255.255.255.255:40000, 127.0.0.1:40000, "
              "fe80::1:40000, relay.example:40000 natStabile=true età=2 s",
          "  \u2192 ignorata (limite, indirizzo privato o QUIC spento)"},
         0},
        {"the public one among them",
         [](SignallingTest& t) {
             return t.request(key(1), {{"0.0.0.0", 40000}, {"198.51.100.9", 40000}}, true,
                              kRequestID);
         },
         {},
         {"richiesta " + id8 + " da 0.0.0.0:40000, 198.51.100.9:40000 natStabile=true età=2 s",
          "  \u2192 varco aperto su 7 porte (21 pacchetti), risposta inviata: computer "
          "203.0.113.7:51920"},
         1},
        // Unverified: a few candidates, their hosts cut short and escaped, and a count.
        {"a megabyte of candidates is logged in brief",
         [](SignallingTest& t) {
             // The host begins with 8 characters, four of them control characters, and 37 letters
             // follow in the log, so 45 are kept before escaping. Escapes keep a request from
             // breaking the log line or steering a terminal. Of the 21 candidates six are printed,
             // which leaves "+15".
             std::vector<Candidate> many = {
                 {"\x1b]0;x\x07\r\n" + std::string(1024 * 1024, 'a'), 1}};
             for (std::uint16_t port = 40000; port < 40020; ++port)
                 many.push_back({"198.51.100.9", port});
             return t.request(key(5), std::move(many), true, kRequestID);
         },
         {},
         {"richiesta " + id8 + " da \\u{1B}]0;x\\u{07}\\r\\n" + std::string(37, 'a') +
              "\u2026:1, 198.51.100.9:40000, 198.51.100.9:40001, 198.51.100.9:40002, "
              "198.51.100.9:40003, 198.51.100.9:40004, \u2026 (+15) natStabile=true età=2 s",
          "  \u2192 rifiutata: firma non valida o scaduta (chiavi note: 1)"},
         0},
        {"QUIC off",
         [](SignallingTest& t) {
             return t.request(key(1), {{"198.51.100.9", 40000}}, true, kRequestID);
         },
         [](SignallingTest& t) { t.quic.reset(); },
         {"richiesta " + id8 + " da 198.51.100.9:40000 natStabile=true età=2 s",
          "  \u2192 ignorata (limite, indirizzo privato o QUIC spento)"},
         0},
        {"a refusal counts the trusted keys only",
         [](SignallingTest& t) {
             // Signed with a key in neither list. The invite key added by before is known to the
             // manager, yet the count stays at 1, the size of accessKeys.
             return t.request(key(5), {{"198.51.100.9", 40000}}, true, kRequestID);
         },
         [](SignallingTest& t) { t.inviteKeys = {key(6)}; },
         {"richiesta " + id8 + " da 198.51.100.9:40000 natStabile=true età=2 s",
          "  \u2192 rifiutata: firma non valida o scaduta (chiavi note: 1)"},
         0},
        {"an absurd date is shown pinned",
         [](SignallingTest& t) {
             auto r = t.request(key(1), {{"198.51.100.9", 40000}}, true, kRequestID);
             // The age comes to about 1e300 s, far beyond a 64-bit integer, and converting such a
             // double directly is undefined in C++. The expected text is the largest 64-bit value
             // instead.
             r.createdAt = Date{-1e300};
             return r;
         },
         {},
         {"richiesta " + id8 + " da 198.51.100.9:40000 natStabile=true età=9223372036854775807 s",
          "  \u2192 rifiutata: firma non valida o scaduta (chiavi note: 1)"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        router->punches.clear();
        cloud->answers.clear();
        // The previous row's manager is destroyed and its leftovers run out before the members
        // change, so nothing of it lands in this row's records.
        manager.reset();
        s.advance(1h);
        SignallingTest* self = this;
        quic = RemoteAccessManager::QuicEndpoint{51920, Bytes(32, 0xAB)};
        inviteKeys.clear();
        // A fresh manager: the handled-request table is its own.
        RemoteAccessManager::ServerFunctions f;
        f.quic = [self] { return self->quic; };
        f.accessKeys = [self] { return self->accessKeys; };
        f.extraKeys = [self] { return self->inviteKeys; };
        f.report = [self](const std::string& t, const std::string&, bool) {
            self->reports.push_back(t);
        };
        f.quicSocket = [self] { return self->quic ? self->socket : nullptr; };
        manager = std::make_unique<RemoteAccessManager>(
            RemoteAccessManager::Environment{
                s, defaults, router, cloud, nullptr, "Model-1",
                [self](const std::string& l) { self->lines.push_back(l); }},
            identity, "Studio", std::move(f));
        // Runs after the manager is built, which works because the callbacks look at the members
        // on each call. The request comes after the hour's advance too, or its age would not be 2
        // s.
        if (c.before) c.before(*this);
        const auto req = c.make(*this);
        run(manager->handlePunchRequest(req, RemoteCloud::remoteZone()));
        // A new candidate also republishes the card; its lines follow.
        EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                           lines.begin() + std::min(lines.size(), c.lines.size())),
                  c.lines);
        // A punch entry pairs the target list with the packets sent to each target. One entry is
        // the narrow punch, two mean that the wide one followed.
        EXPECT_EQ(router->punches.size(), c.punches);
        for (const auto& punch : router->punches)
            for (const Candidate& target : punch.first)
                EXPECT_EQ(target.host, "198.51.100.9") << "only the public candidate";
        if (c.punches) {
            ASSERT_EQ(cloud->answers.size(), 1u);
            EXPECT_EQ(cloud->answers[0].first.requestID, kRequestID);
            EXPECT_EQ(cloud->answers[0].first.candidate, kQuicPublic);
            EXPECT_EQ(cloud->answers[0].second, RemoteCloud::remoteZone())
                << "the zone it came from";
            EXPECT_TRUE(manager->lastPunch());
            EXPECT_EQ(manager->punchCandidate(), kQuicPublic);
        }
        if (c.punches == 2) {
            // The wide punch never repeats an address of the first.
            for (const Candidate& wide : router->punches[1].first)
                EXPECT_TRUE(wide.port < 39997 || wide.port > 40003);
            EXPECT_EQ(router->punches[1].second, 4);
        }
        // Read again: handled once.
        lines.clear();
        // The same id a second time must leave no trace in the log, and that holds for refused and
        // ignored requests as much as for accepted ones.
        run(manager->handlePunchRequest(req, RemoteCloud::remoteZone()));
        EXPECT_TRUE(lines.empty());
    }
}

// A symmetric NAT's wide punch sprays thousands of ports for seconds; the device's second pass
// asks again meanwhile and gives up on an answer after 16 s.
TEST_F(SignallingTest, AWidePunchDoesNotHoldUpTheNextRequest) {
    router->punchesTakeTheirTime = true;
    std::vector<Candidate> six;
    for (std::uint16_t port = 11000; port <= 61000; port += 10000)
        six.push_back({"198.51.100.9", port});
    const cloud::RecordID first("punch-1", RemoteCloud::signalZone());
    const cloud::RecordID second("punch-2", RemoteCloud::signalZone());
    SignalBatch batch;
    // The ids are random, so the second request is a new one rather than a repeat that would be
    // skipped.
    batch.requests = {{first, request(key(1), six, false)}, {second, request(key(1), six, false)}};
    cloud->batches["Signal"].push_back(batch);
    run(manager->pollSignals(RemoteCloud::signalZone()));
    s.advance(2s);
    EXPECT_EQ(cloud->answers.size(), 2u);
    // Both requests have their narrow and wide punch under way after about 2 s. Index 1 is the
    // first request's wide punch; were it awaited before reading on, the second request's entries
    // would be missing here.
    ASSERT_EQ(router->punches.size(), 4u);
    const auto wide = router->punches[1].first.size();
    EXPECT_GT(wide, 4000u);
    // The line about the wide punch is counted only after this advance, which gives both slow
    // punches time to finish.
    s.advance(15s);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "  \u2192 NAT simmetrico: varco esteso a " + std::to_string(wide) +
                             " porte (" + std::to_string(4 * wide) + " pacchetti)"),
              2);
}

TEST_F(SignallingTest, RefusalsAlertOncePerKeyAndPunchesAreLimitedToTwelveAMinute) {
    // Key 7 asks twice and key 8 once: three refusal lines, but two alerts, because the user is
    // told once per key while the log keeps all of them.
    for (int i = 0; i < 2; ++i)
        run(manager->handlePunchRequest(request(key(7), {{"198.51.100.9", 40000}}),
                                        RemoteCloud::signalZone()));
    run(manager->handlePunchRequest(request(key(8), {{"198.51.100.9", 40000}}),
                                    RemoteCloud::signalZone()));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0],
              "Richiesta da un dispositivo non autorizzato | Un dispositivo revocato o non "
              "abbinato ha chiesto di collegarsi a Studio da Internet: ignorato. Se è il tuo, "
              "abbinalo di nuovo dal Wi\u2011Fi di casa. | failed");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("rifiutata") != l.npos; }),
              3);

    lines.clear();
    // Each request has a fresh id, so the limit stops the thirteenth and not the check for
    // repeats. The three refusals above used up none of the twelve.
    for (int i = 0; i < 13; ++i)
        run(manager->handlePunchRequest(request(key(1), {{"198.51.100.9", 40000}}),
                                        RemoteCloud::signalZone()));
    EXPECT_EQ(router->punches.size(), 12u);
    EXPECT_EQ(lines.back(), "  \u2192 ignorata (limite, indirizzo privato o QUIC spento)");
    // A minute later the first punches no longer count against the limit, so one more goes through
    // and the total becomes 13.
    s.advance(60s);
    run(manager->handlePunchRequest(request(key(1), {{"198.51.100.9", 40000}}),
                                    RemoteCloud::signalZone()));
    EXPECT_EQ(router->punches.size(), 13u);

    // A failed answer still counts as a punch.
    cloud->answerFailures.push_back(
        CloudFailure{cloud::ErrorCode::networkFailure, "e", "Rete giù."});
    run(manager->handlePunchRequest(request(key(1), {{"198.51.100.9", 40000}}),
                                    RemoteCloud::signalZone()));
    EXPECT_EQ(lines.back(), "  \u2192 risposta nel cloud fallita: Rete giù.");
}

TEST(PunchTargets, OffsetsStayInsideTheUserPorts) {
    // Offsets that leave the range 1024 to 65535 are dropped, not wrapped or clamped. Around 1025
    // they would reach 1022 and 1023, around 65534 they would reach 65536 and 65537, so five of
    // seven ports remain in both cases.
    auto ports = [](std::uint16_t port) {
        std::vector<int> out;
        for (const Candidate& c : RemoteAccessManager::punchTargets(-3, 3, {{"x", port}}))
            out.push_back(c.port);
        return out;
    };
    EXPECT_EQ(ports(1025), (std::vector<int>{1024, 1025, 1026, 1027, 1028}));
    EXPECT_EQ(ports(65534), (std::vector<int>{65531, 65532, 65533, 65534, 65535}));
    // Targets come grouped by candidate, offsets rising within each: 1999, 2000, 2001 for the
    // first, then 2999 onwards for the second.
    const auto two = RemoteAccessManager::punchTargets(-1, 1, {{"a", 2000}, {"b", 3000}});
    ASSERT_EQ(two.size(), 6u);
    EXPECT_EQ(two[2], (Candidate{"a", 2001}));
    EXPECT_EQ(two[3], (Candidate{"b", 2999}));
}

}  // namespace
}  // namespace kv::remote_access
