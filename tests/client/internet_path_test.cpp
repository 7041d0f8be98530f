// The automatic Internet path on virtual time: STUN as the test scripts it, the punch request
// and its answer through the cloud's signalling records, QUIC attempts to a scripted computer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "client/fixture.h"
#include "client/signal_peer.h"
#include "platform/cloud/memory_storage.h"

namespace kv::client::test {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionManager::Phase::Kind;

// Drives a ConnectionManager against a scripted network, cloud peer and computer that share one
// virtual clock, so nothing moves until a case advances it. SetUp leaves a selected, pinned
// profile with its access key and a directory card. A case then scripts the STUN mapping, the
// peer's answer and the route to the computer, and only after that calls connect. From there it
// steps time until a phase, a message or a trace line shows up. The verdicts come from the trace,
// the list of dialled addresses and the failure text, so the Italian wording is part of what is
// checked.
const HP::Candidate kPunch{"203.0.113.4", 4000};
const HP::Candidate kAnswer{"203.0.113.4", 4100};
const std::string kAnswered = "203.0.113.4:4100 (QUIC)";
constexpr const char* kFailed = "Collegamento automatico non riuscito: ";

// The one address serves both as the mapping's first address and as its whole list, with the flag
// set. The port-changing mapping in natsAre lists two addresses and clears the flag.
HP::Mapping stable(const HP::Candidate& c) { return {c, {c}, true}; }

// Public: the cases' tables arrange the fixture.
class InternetPathTest : public testing::Test {
  public:
    // Also called by hand from WhyThePathFailed, once per case, so it has to work on a fixture
    // that was already used: it builds a new manager and sets the network's queue again.
    void SetUp() override {
        // Assigning a fresh ScriptedNetwork drops this queue, so a case that does so must run
        // SetUp again before it connects.
        computer.network.stunQueue = &sched.mainQueue();
        m = computer.start();
        sched.runUntilIdle();
        // A computer away: no service name, its home address refused.
        m->addProfile("Ufficio", "192.168.1.20");
        // This is a copy: the pinned fingerprint reaches the manager only through saveProfile, and
        // the selection then uses the same id.
        MacProfile p = m->profiles().back();
        p.pinnedFingerprint = mac.fingerprint();
        m->saveProfile(p);
        m->setSelectedID(p.id);
        mac.trusts = true;
        // Filed under the fingerprint the profile pins. The stable case verifies the punch request
        // with the same kAccessKey, so the two must stay equal.
        computer.keychain.items["access-" + base64Encode(mac.fingerprint())] = {
            base64Encode(kAccessKey)};
        remote_access::RemoteEndpoint card;
        card.macName = ScriptedMac::kName;
        card.fingerprint = mac.fingerprint();
        card.updatedAt = sched.wallNow();
        card.punch = kPunch;
        card.quicCertificate = Bytes(32, 4);
        // In the directory too: its refreshes while connecting would otherwise drop the card.
        ASSERT_TRUE(computer.publish(card, [&] { sched.advance(100ms); }));
        // Given to the manager directly as well, so the card is in place before connect without
        // waiting for a directory refresh.
        m->setRemoteEndpoints({{mac.fingerprint(), card}}, sched.wallNow());
        sched.runUntilIdle();
    }
    // Tests the condition before each step, so one that already holds costs no virtual time. On
    // success the clock stands at most 100 ms past the moment the condition came true, which is
    // why timing checks read the trace's own times and not the clock.
    bool runUntil(const std::function<bool()>& done, Duration limit = 60s) {
        for (Duration waited{}; waited <= limit; waited += 100ms) {
            if (done()) return true;
            sched.advance(100ms);
        }
        return done();
    }
    // Every STUN query sees the same public address for its port (a stable NAT), or two (one
    // that changes the port for each destination).
    void natsAre(bool stableNat) {
        // The public port follows the local one: local 50000 maps to 41000, and with a
        // port-changing NAT also to 42000. Punch ports lie between 49152 and 65000, so neither
        // subtraction can wrap.
        computer.network.stun = [stableNat](std::uint16_t port) -> std::optional<HP::Mapping> {
            HP::Candidate first{"198.51.100.7", static_cast<std::uint16_t>(port - 9000)};
            if (stableNat) return stable(first);
            HP::Candidate second{"198.51.100.7", static_cast<std::uint16_t>(port - 8000)};
            return HP::Mapping{first, {first, second}, false};
        };
    }
    // The trace lines containing `text`, with the seconds each was written at; once the attempt
    // failed, those of its kept record.
    std::vector<std::pair<double, std::string>> lines(const std::string& text) const {
        std::vector<std::string> trace = m->trace();
        // An empty live trace sends the search to the stored record, so cases can ask for lines in
        // the same way before and after a failure.
        if (trace.empty()) {
            const auto record =
                computer.defaults.string(ConnectionManager::kLastFailedConnectionKey);
            std::size_t start = 0;
            while (record && start < record->size()) {
                // The last line may have no newline: find then gives npos, and min cuts it to the
                // record's size. For "a\nb" the loop takes "a", moves to 2, takes "b", moves to 4
                // and stops.
                const std::size_t end = std::min(record->find('\n', start), record->size());
                trace.push_back(record->substr(start, end - start));
                start = end + 1;
            }
        }
        std::vector<std::pair<double, std::string>> found;
        for (const auto& line : trace) {
            if (line.find(text) == std::string::npos) continue;
            // Stays -1 when the line has no leading plus sign and number; a line starting "+7.0s"
            // gives 7.0.
            double at = -1;
            std::sscanf(line.c_str(), "+%lfs", &at);
            found.emplace_back(at, line);
        }
        return found;
    }
    std::string failure() const { return m->phase().message; }
    std::string dump() const {
        std::string all = "phase " + m->phase().message + "\n";
        for (const auto& line : m->trace()) all += line + "\n";
        if (auto j = computer.defaults.string(ConnectionManager::kLastFailedConnectionKey))
            all += *j;
        return all;
    }

    // Order matters here. The scheduler and storage come first because the members below are built
    // on them, and m comes last so that it is destroyed before the objects it works with. Computer
    // and peer share one storage, which is how request and answer reach each other.
    VirtualScheduler sched;
    std::shared_ptr<cloud::MemoryStorage> storage = cloud::makeMemoryStorage();
    Computer computer{sched, storage};
    SignalPeer peer{sched, storage};
    ScriptedMac mac{sched};
    std::unique_ptr<ConnectionManager> m;
};

TEST_F(InternetPathTest, StableNatsMeetOverPunchedQuic) {
    // The same public address whatever the local port, so the request built from several ports
    // must still list a single candidate.
    computer.network.stun = [](std::uint16_t) { return stable({"198.51.100.7", 40000}); };
    peer.answer() = kAnswer;
    computer.network.route(kAnswered, mac);
    m->connect();
    // The Hello arrives once a transport is open, but the phase turns to connected only after
    // welcome() further down.
    ASSERT_TRUE(runUntil([&] { return mac.count<msg::Hello>() == 1; })) << dump();

    const auto& ports = computer.network.stunPorts;
    ASSERT_FALSE(ports.empty());
    EXPECT_LE(ports.size(), 3u);
    for (auto port : ports) {
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65000);
    }
    ASSERT_EQ(peer.requests().size(), 1u);
    const HP::Request& request = peer.requests().front();
    EXPECT_TRUE(request.verify(kAccessKey, sched.wallNow()));
    EXPECT_EQ(request.macFingerprint, mac.fingerprint());
    EXPECT_EQ(request.candidates, (std::vector<HP::Candidate>{{"198.51.100.7", 40000}}))
        << "one public address, listed once";
    EXPECT_EQ(request.natStable, true);

    EXPECT_EQ(lines("giro 1: collegamento automatico verso 203.0.113.4:4000").size(), 1u);
    EXPECT_EQ(lines("STUN: " + std::to_string(ports.front()) + "→198.51.100.7:40000").size(), 1u);
    EXPECT_EQ(lines(" inviata tramite il cloud (NAT stabile)").size(), 1u);
    EXPECT_EQ(lines("risposta del computer: 203.0.113.4:4100 → QUIC da " +
                    std::to_string(ports.size()) + " porte")
                  .size(),
              1u);
    EXPECT_EQ(lines("trasporto aperto verso 203.0.113.4:4100 (QUIC)").size(), 1u);
    // Every port dialled the answered address; the published one was dialled first.
    EXPECT_EQ(computer.network.dialled.front(), "192.168.1.20:51920");
    // The cast matches the signed type std::count returns, which avoids comparing signed with
    // unsigned.
    EXPECT_EQ(
        std::count(computer.network.dialled.begin(), computer.network.dialled.end(), kAnswered),
        static_cast<long>(ports.size()));
    EXPECT_EQ(std::count(computer.network.dialled.begin(), computer.network.dialled.end(),
                         "203.0.113.4:4000 (QUIC)"),
              1);

    mac.welcome();
    sched.runUntilIdle();
    ASSERT_EQ(m->phase().kind, Kind::connected);
    // Asking by hand what the watchdog would ask: once a transport has opened the call is refused,
    // and the round stays 1.
    EXPECT_FALSE(m->startSecondPass("percorsi chiusi")) << "a transport opened";
    EXPECT_TRUE(lines("secondo giro").empty());
    EXPECT_EQ(m->punchRound(), 1);
}

TEST_F(InternetPathTest, AnsweredButSilentTheWatchdogStartsOneSecondPass) {
    natsAre(true);
    peer.answer() = kAnswer;
    // The route exists, but manualReady leaves it to the test to make it ready, and this test
    // never does. The dials therefore neither open nor close, and only the timers can end a pass.
    computer.network.route(kAnswered, mac, /*manualReady=*/true);
    m->connect();
    // Each pass sends its own request and gets its own answer, so a second answer line means pass
    // 2 is under way.
    ASSERT_TRUE(runUntil([&] { return lines("risposta del computer").size() == 2; }));
    EXPECT_FALSE(m->startSecondPass("percorsi chiusi")) << "pass 2 runs already";
    ASSERT_TRUE(runUntil([&] { return m->phase().kind == Kind::failed; }));

    const auto answers = lines("risposta del computer");
    const auto second = lines("secondo giro");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].second.find("nessun percorso QUIC aperto in 7 s: secondo giro"),
              std::string::npos);
    // Measured from the first answer, not from connect: an answer traced at 2.0 s puts the second
    // pass at 9.0 s.
    EXPECT_NEAR(second[0].first, answers[0].first + 7, 0.11);
    EXPECT_EQ(lines("giro 2: collegamento automatico verso").size(), 1u);
    // Pass 2 arms 14 s at its answer and no watchdog.
    const auto timedOut = lines("tempo scaduto dopo 14 s");
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_NEAR(timedOut[0].first, answers[1].first + 14, 0.11);
    EXPECT_EQ(failure(), std::string(kFailed) +
                             "il computer ha risposto, ma il collegamento diretto è stato "
                             "bloccato lungo la strada (router di casa o operatore).");
    EXPECT_EQ(m->punchRound(), 2);
    EXPECT_FALSE(m->startSecondPass("percorsi chiusi"));
}

TEST_F(InternetPathTest, WhyThePathFailed) {
    // One row per cause of failure. `text` is compared bare with punchFailure() and, behind the
    // common prefix, with the phase's message unless `shown` replaces that. Each `traced` entry
    // must occur at least once, while secondPasses is an exact count.
    struct Case {
        const char* name;
        std::function<void(InternetPathTest&)> arrange;
        std::string text;
        int secondPasses;
        std::vector<std::string> traced;
        // What the user reads, when the network's own text comes before the path's.
        std::optional<std::string> shown;
    };
    const std::string noAnswer =
        "il computer non ha risposto alla richiesta tramite il cloud: è acceso, sveglio e con "
        "Korvaline aperto come Server?";
    const std::string sameNetwork =
        "Sei nella rete del computer, ma non lo trovo in rete locale: controlla che il computer "
        "sia sullo stesso Wi‑Fi e che avahi-daemon sia avviato.";
    const std::vector<Case> cases = {
        {"no STUN answer",
         [](InternetPathTest&) {},
         "questa rete blocca la scoperta dell'indirizzo pubblico (STUN). Prova un'altra rete o "
         "Tailscale.",
         1,
         {"STUN: nessuna risposta", "primo giro interrotto: secondo giro"}},
        {"the computer never answers",
         [](InternetPathTest& t) { t.natsAre(true); },
         noAnswer,
         1,
         {"nessuna risposta dal computer in 16 s"}},
        {"port-changing NATs, every path closed",
         [](InternetPathTest& t) {
             // No route leads to the answered address, so the QUIC attempts close by themselves.
             // The second pass then starts with "percorsi chiusi" and not from the 7 s watchdog.
             t.natsAre(false);
             t.peer.answer() = kAnswer;
         },
         "il computer ha risposto, ma la rete mobile cambia porta a ogni collegamento (NAT "
         "simmetrico) e ha bloccato il collegamento diretto.",
         1,
         {"(NAT simmetrico)", "percorsi chiusi: secondo giro", "→198.51.100.7:"}},
        {"inside the computer's network",
         [](InternetPathTest& t) {
             // Only the host equals the card's punch address; the port is 1234 against 4000.
             // Sharing the public host is enough to place the device inside the computer's
             // network, and no second pass follows.
             t.computer.network.stun = [](std::uint16_t) { return stable({kPunch.host, 1234}); };
         },
         sameNetwork,
         0,
         {"stesso indirizzo pubblico del computer (203.0.113.4): sei nella sua rete, serve la "
          "rete locale"}},
        {"inside it, and no Avahi",
         [](InternetPathTest& t) {
             t.computer.network.stun = [](std::uint16_t) { return stable({kPunch.host, 1234}); };
             // The browser belongs to the manager SetUp has just started, so this has to run after
             // SetUp. The state change must be delivered before connect, hence runUntilIdle.
             t.computer.discovery.latest(ConnectionManager::kServiceType)
                 ->setState(ServiceBrowser::State::denied);
             t.sched.runUntilIdle();
             ASSERT_TRUE(t.m->localNetworkDenied());
         },
         "Sei nella rete del computer, ma Korvaline non può usare la rete locale: avahi-daemon "
         "manca o rifiuta le richieste. Installa e avvia avahi-daemon.",
         0,
         {},
         "Korvaline non può usare la rete locale: avahi-daemon manca o rifiuta le richieste, "
         "quindi non vede né raggiunge il computer di casa. Installa e avvia avahi-daemon."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old manager goes before its network is replaced. The peer's answer is cleared too,
        // or a case that expects silence would receive the previous row's answer.
        m.reset();
        computer.network = ScriptedNetwork{};
        peer.answer().reset();
        SetUp();
        c.arrange(*this);
        m->connect();
        ASSERT_TRUE(runUntil([&] { return m->phase().kind == Kind::failed; }));
        EXPECT_EQ(m->punchFailure(), c.text);
        EXPECT_EQ(failure(), c.shown.value_or(kFailed + c.text));
        EXPECT_EQ(lines("secondo giro").size(), static_cast<std::size_t>(c.secondPasses));
        for (const auto& line : c.traced) EXPECT_FALSE(lines(line).empty()) << line;
    }
}

TEST_F(InternetPathTest, ACancelledPassFinishesItsStepAndChangesNothingElse) {
    natsAre(true);
    computer.network.stunDelay = 1s;
    peer.answer() = kAnswer;
    computer.network.route(kAnswered, mac);
    m->connect();
    // Half of the 1 s STUN delay, so the cancel lands while the query is still pending.
    sched.advance(500ms);
    m->disconnect();
    sched.advance(20s);
    EXPECT_FALSE(lines("STUN: ").empty());
    EXPECT_EQ(lines(" inviata tramite il cloud").size(), 1u)
        << "a request built after a cancel is still sent";
    EXPECT_TRUE(lines("risposta del computer").empty());
    EXPECT_EQ(
        std::count(computer.network.dialled.begin(), computer.network.dialled.end(), kAnswered), 0);
    EXPECT_EQ(m->phase().kind, Kind::idle);
    EXPECT_FALSE(m->punchFailure());
    // The count is filled in later, so it is read only after runUntilIdle.
    auto left = peer.countRecords();
    sched.runUntilIdle();
    EXPECT_EQ(*left, 0u) << "and cleaned up";
}

TEST_F(InternetPathTest, ARequestTheCloudRefusesEndsThePass) {
    natsAre(true);
    // Injected after SetUp has published the card, so the failure hits the punch request. It is
    // used up by pass 1: pass 2 sends its request and fails only for want of an answer.
    storage->injectFailure(cloud::Operation::modifyRecords,
                           cloud::makeError(cloud::ErrorCode::networkFailure));
    m->connect();
    ASSERT_TRUE(runUntil([&] { return m->phase().kind == Kind::failed; }));
    const std::string why =
        cloud::makeError(cloud::ErrorCode::networkFailure).localizedDescription();
    EXPECT_EQ(lines("invio richiesta al cloud fallito: " + why).size(), 1u);
    EXPECT_EQ(lines("primo giro interrotto: secondo giro").size(), 1u);
    // Pass 2 got no answer.
    EXPECT_EQ(failure(), std::string(kFailed) +
                             "il computer non ha risposto alla richiesta tramite il cloud: è "
                             "acceso, sveglio e con Korvaline aperto come Server?");
}

TEST(PunchPortTest, DrawsAreUniformOverTheDynamicRange) {
    constexpr std::uint32_t kPorts = 15849;
    // 15849 is 65000 - 49152 + 1. The largest multiple of it that fits is 270992 * 15849 =
    // 4294952208, and the 15088 draws from there up are refused. Reducing them too would give the
    // lowest 15088 ports one draw more than the rest. The last accepted draw leaves remainder
    // 15848, which is port 65000.
    constexpr std::uint32_t kLimit = (UINT32_MAX / kPorts) * kPorts;
    const std::vector<std::pair<std::uint32_t, std::optional<std::uint16_t>>> draws = {
        {0, 49152},          {kPorts - 1, 65000},    {kPorts, 49152},
        {kLimit - 1, 65000}, {kLimit, std::nullopt}, {UINT32_MAX, std::nullopt},
    };
    for (const auto& [draw, port] : draws)
        EXPECT_EQ(ConnectionManager::punchPortFromDraw(draw), port) << draw;
    // Real random draws, so only the range can be checked here; the table above covers the
    // mapping.
    for (int i = 0; i < 1000; ++i) {
        const auto port = ConnectionManager::drawPunchPort();
        ASSERT_GE(port, 49152);
        ASSERT_LE(port, 65000);
    }
}

}  // namespace
}  // namespace kv::client::test
