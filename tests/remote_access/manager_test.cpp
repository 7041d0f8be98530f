/*
 * Runs RemoteAccessManager on a virtual clock against a fake router, cloud and sleep service, from
 * its stored settings through a check pass to the published card and the loops that keep it fresh.
 * The fixture owns the fakes and make() builds a manager on them; pass() then starts one check and
 * moves the clock far enough for it to end. Tests change the fakes or the fixture's fields in
 * between and judge the outcome by step states, recorded requests and log lines. Step texts are
 * compared in full, so rewording one in the manager means changing it here too. Time moves only
 * through the scheduler, so the place of an advance() decides which operations are still under
 * way.
 */
#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "protocol/knock.h"

namespace kv::remote_access {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// RemoteAccessManager and outside the unnamed one below. It is declared ahead of the tests so that
// their comparisons can see it.
void PrintTo(const RemoteAccessManager::StepState& state, std::ostream* out);
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeRouter;
using test::FakeSleep;
using test::key;
using test::kQuicPublic;
namespace HolePunch = traversal::HolePunch;
using Step = RemoteAccessManager::Step;
using State = RemoteAccessManager::StepState;

// The enum's numeric value is the index, so the names must stand in the order in which Kind
// declares its values. A new kind needs its name added at the same place.
const char* kindName(State::Kind k) {
    static const char* names[] = {"ok", "warning", "failed", "pending", "running"};
    return names[static_cast<int>(k)];
}

// The callbacks handed to the manager read the fixture's fields at the moment they are called. A
// test can therefore change the controller, the keys or the QUIC endpoint after make() and the
// next call sees the new value.
class ManagerTest : public ::testing::Test {
  protected:
    ManagerTest() {
        // A known external port makes the step texts exact.
        defaults->setInteger(RemoteAccessManager::kExternalPortKey, 45000);
        // Stored before make(), because the manager reads its settings when it is created. A test
        // that wants the defaults of a fresh installation has to replace the whole store.
        defaults->setBool(RemoteAccessManager::kEnabledKey, true);
    }
    // The order matters: the manager goes first, while the scheduler and the fakes still exist,
    // and only then does time run on for tasks that were waiting.
    ~ManagerTest() override {
        manager.reset();
        // Suspended tasks find the manager gone and finish.
        s.advance(1h);
    }

    // Builds a manager on whatever the fixture holds now, so fakes and stored settings have to be
    // prepared before the call. The assignment destroys an earlier manager only after the new one
    // exists; tests that need it gone first reset it themselves.
    RemoteAccessManager& make() {
        RemoteAccessManager::ServerFunctions f;
        f.internalPort = [] { return std::uint16_t{51920}; };
        f.quic = [this] { return quic; };
        f.accessKeys = [this] { return accessKeys; };
        f.extraKeys = [this] { return inviteKeys; };
        f.report = [this](const std::string& t, const std::string& d, bool failed) {
            reports.push_back(t + " | " + d + (failed ? " | failed" : ""));
        };
        f.controller = [this] { return controller; };
        f.controllerTag = [this] { return controllerTag; };
        // The count lets a test prove that the pause is not even asked for while there is no
        // controller.
        f.controllerPaused = [this] {
            ++pausedAsked;
            return paused;
        };
        f.screenLocked = [this] { return locked; };
        // Tied to the endpoint, so that quic.reset() takes away the endpoint and its socket
        // together and the manager never sees one without the other.
        f.quicSocket = [this] { return quic ? socket : nullptr; };
        manager = std::make_unique<RemoteAccessManager>(
            RemoteAccessManager::Environment{s, *defaults, router, cloud, sleep, "Model-1",
                                             [this](const std::string& l) { lines.push_back(l); }},
            identity, "Studio", std::move(f));
        return *manager;
    }

    // The network of a computer whose router opens ports by NAT-PMP and keeps the QUIC port.
    void homeRouter() {
        // The router's own address and the one STUN reports are the same, which is what tells a
        // direct connection from a second NAT further out. The grant of 45000 equals the stored
        // external port, so the port asked for is the port obtained.
        router->natPMPAddress = "203.0.113.7";
        router->stunHost = "203.0.113.7";
        router->natPMPGrants = 45000;
        router->quicMapping = HolePunch::Mapping{kQuicPublic, {kQuicPublic}, true};
    }

    // Runs one check to its end. Without force the steps go back to pending first; with force the
    // earlier states stay until the pass replaces them. The 100 ms stay far below the heartbeat's
    // five seconds, so a first pass adds just its own beat to the counts.
    void pass(bool force = false) {
        manager->refresh(force);
        // The scripted operations answer at once.
        s.advance(100ms);
        // A fatal assertion in a helper leaves only the helper: the test goes on after a failure
        // here, with the failure already recorded.
        ASSERT_FALSE(manager->running());
    }

    // Members are built in this order and destroyed in reverse. The router and the cloud are
    // constructed on the scheduler, so it must come before them.
    test::VirtualScheduler s;
    // Must precede the defaults, whose file lies in this directory.
    test::TempDir tmp;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(tmp / "defaults.json");
    std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(s);
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>(s);
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    std::shared_ptr<net::DatagramPort> socket = std::make_shared<test::FakeDatagramPort>();
    IdentityPublic identity{Bytes(65, 4), Bytes(2592, 7)};
    std::vector<std::string> lines;
    std::vector<std::string> reports;
    // A single key, so that the card's list of key identifiers can be compared with exactly one
    // computed value.
    std::vector<Bytes> accessKeys = {key(1)};
    std::vector<Bytes> inviteKeys;
    std::optional<std::string> controller;
    std::optional<std::string> controllerTag;
    bool paused = false;
    int pausedAsked = 0;
    bool locked = false;
    std::optional<RemoteAccessManager::QuicEndpoint> quic =
        RemoteAccessManager::QuicEndpoint{51920, Bytes(32, 0xAB)};
    // Last, because it is built on the members above and has to be destroyed before them.
    std::unique_ptr<RemoteAccessManager> manager;
};

// ---- settings ----

TEST_F(ManagerTest, SettingsAtCreationAndTheExternalPortChosenOnce) {
    struct Case {
        const char* name;
        std::function<void(UserDefaults&)> stored;
        bool keepAwake;
        std::optional<std::uint16_t> port;  // none: freshly drawn
    };
    // The rejected values would slip through a careless conversion: 70000 cut to 16 bits is 4464,
    // below the range of a drawn port. The text "45000" would lie inside that range, and is caught
    // only by reading the stored value back as an integer.
    const Case cases[] = {
        {"empty", [](UserDefaults&) {}, true, std::nullopt},
        {"keep-awake not a Boolean",
         [](UserDefaults& d) { d.setString(RemoteAccessManager::kKeepAwakeKey, "no"); }, true,
         std::nullopt},
        {"keep-awake off",
         [](UserDefaults& d) { d.setBool(RemoteAccessManager::kKeepAwakeKey, false); }, false,
         std::nullopt},
        {"stored port",
         [](UserDefaults& d) { d.setInteger(RemoteAccessManager::kExternalPortKey, 40123); }, true,
         40123},
        {"port out of range",
         [](UserDefaults& d) { d.setInteger(RemoteAccessManager::kExternalPortKey, 70000); }, true,
         std::nullopt},
        {"port not an integer",
         [](UserDefaults& d) { d.setString(RemoteAccessManager::kExternalPortKey, "45000"); }, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A new store drops the enabled flag and the fixed port set by the fixture's constructor,
        // which is why the manager comes up disabled here.
        defaults = std::make_unique<UserDefaults>(dir / "d.json");
        c.stored(*defaults);
        auto& m = make();
        EXPECT_FALSE(m.enabled());
        EXPECT_EQ(m.keepAwake(), c.keepAwake);
        EXPECT_FALSE(m.manualForwardDone());
        if (c.port) {
            EXPECT_EQ(m.externalPort(), *c.port);
        } else {
            EXPECT_GE(m.externalPort(), 40000);
            EXPECT_LT(m.externalPort(), 61000);
            // The drawn port has to be stored at once. Otherwise the next launch would draw
            // another and a forwarding set by hand on the router would point to the wrong one.
            EXPECT_EQ(defaults->integer(RemoteAccessManager::kExternalPortKey), m.externalPort());
            // Kept across launches.
            const std::uint16_t drawn = m.externalPort();
            // The manager was built on the current store, so it goes before that store is
            // replaced.
            manager.reset();
            UserDefaults reread(dir / "d.json");
            defaults = std::make_unique<UserDefaults>(dir / "d.json");
            EXPECT_EQ(make().externalPort(), drawn);
        }
        manager.reset();
    }
}

TEST_F(ManagerTest, KeepAwakeIsHeldExactlyWhileEnabledAndWantedAndEverySetterStores) {
    auto& m = make();
    ASSERT_TRUE(m.enabled());
    // Called twice to show that the hold is not stacked: with two holds, the single release
    // further down would leave the computer awake.
    m.updateSleepActivity();
    m.updateSleepActivity();
    EXPECT_EQ(sleep->idleHolds, 1);
    EXPECT_EQ(sleep->idleReason, "Korvaline: accesso da fuori casa attivo");

    int changes = 0;
    QObject::connect(&m, &RemoteAccessManager::keepAwakeChanged, [&] { ++changes; });
    // With the key gone, the next setter call can prove that it writes even when the value in
    // memory does not change.
    defaults->remove(RemoteAccessManager::kKeepAwakeKey);
    m.setKeepAwake(true);  // unchanged: stored, no signal
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(defaults->boolValue(RemoteAccessManager::kKeepAwakeKey), true);
    m.setKeepAwake(false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(sleep->idleHolds, 0);

    m.setEnabled(false);
    // Wanting to stay awake is not enough; the hold also needs remote access to be on. The wish is
    // kept but takes no hold here.
    m.setKeepAwake(true);
    EXPECT_EQ(sleep->idleHolds, 0) << "nothing while off";
    EXPECT_EQ(defaults->boolValue(RemoteAccessManager::kEnabledKey), false);
    m.setManualForwardDone(true);
    EXPECT_EQ(defaults->boolValue(RemoteAccessManager::kManualForwardKey), true);
}

TEST_F(ManagerTest, StepNamesAndReachability) {
    EXPECT_EQ(RemoteAccessManager::stepFromRaw("publicAddress"), Step::publicAddress);
    // The match is exact, so a capital letter is enough to give no step at all.
    EXPECT_EQ(RemoteAccessManager::stepFromRaw("Router"), std::nullopt);
    homeRouter();
    // No forwarded port, no punching and no VPN leave the card without a path, so publication
    // stops at a warning and the computer counts as unreachable.
    router->natPMPGrants.reset();
    router->quicMapping.reset();
    auto& m = make();
    EXPECT_FALSE(m.isReachableFromOutside());
    pass();
    EXPECT_EQ(m.stepState(Step::publish).kind, State::Kind::warning);
    EXPECT_FALSE(m.isReachableFromOutside()) << "no way in";
    router->quicMapping = HolePunch::Mapping{kQuicPublic, {kQuicPublic}, true};
    // The router still grants no port. The punched path by itself turns the publish step to ok,
    // which is what makes the computer reachable.
    pass();
    EXPECT_EQ(m.stepState(Step::publish).kind, State::Kind::ok);
    EXPECT_TRUE(m.isReachableFromOutside()) << "punching alone";
}

// ---- the check pass ----

struct PassCase {
    // A row gives the network, the two settings and the expected outcome. Rows are filled by
    // position, so the order of the fields matters, and only trailing ones can be left to their
    // defaults. The router step has no field because the test derives its text from the fake.
    const char* name;
    std::function<void(FakeRouter&)> network;
    bool manualForward = false;
    bool quicOn = true;
    State publicAddress, punch, port, vpn, publish;
    // False where no path was found: the pass must then send no card, and the comparisons on the
    // card are skipped.
    bool published = true;
    // The address and port expected on the card, not those shown in the steps. They are set only
    // when a forwarded port is usable; a row reached by punching or VPN alone leaves both empty.
    std::optional<std::string> publicHost;
    std::optional<std::uint16_t> publicPort;
    // Extra checks for one row, run after the common ones and before the manager is switched off,
    // so that the mapping and the other results are still there.
    std::function<void(FakeRouter&, RemoteAccessManager&)> also = {};
};

const std::string kPunchOk =
    "Attivo: il router conserva la porta (203.0.113.7:51920). Nessuna configurazione necessaria.";
const std::string kPublished = "Pubblicato: i tuoi dispositivi lo trovano da soli.";
const std::string kVpnNotNeeded = "Non necessaria: accesso diretto attivo.";
const std::string kNoVpn =
    "Nessuna VPN attiva sul computer. Tailscale è la soluzione più semplice se l'accesso diretto "
    "non è possibile.";

void stableQuic(FakeRouter& r) {
    r.quicMapping = HolePunch::Mapping{kQuicPublic, {kQuicPublic}, true};
}

// The rows show how the steps lean on one another. An opened port or a working punch makes the VPN
// unnecessary; a punch makes a missing port harmless; and publication needs at least one of port,
// punch or VPN. With none of them, as when the router refuses and QUIC is off, the card is held
// back and the user is pointed to a manual forwarding.
const PassCase kPasses[] = {
    {"NAT-PMP opens the port",
     [](FakeRouter& r) {
         r.natPMPAddress = r.stunHost = "203.0.113.7";
         r.natPMPGrants = 45000;
         stableQuic(r);
     },
     false, true, State::ok("IP pubblico 203.0.113.7"), State::ok(kPunchOk),
     State::ok("Aperta automaticamente (NAT-PMP): porta 45000 \u2192 computer:51920"),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, "203.0.113.7", 45000},
    {"NAT-PMP grants another port",
     [](FakeRouter& r) {
         r.natPMPAddress = r.stunHost = "203.0.113.7";
         // Not the 45000 that is stored: the router may answer with a port of its own choice, and
         // both the step text and the card must carry the granted 45555, the only one that leads
         // to the computer.
         r.natPMPGrants = 45555;
         stableQuic(r);
     },
     false, true, State::ok("IP pubblico 203.0.113.7"), State::ok(kPunchOk),
     State::ok("Aperta automaticamente (NAT-PMP): porta 45555 \u2192 computer:51920"),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, "203.0.113.7", 45555},
    {"UPnP only, found once",
     [](FakeRouter& r) {
         // No NAT-PMP address is set, so both the public address and the forwarding have to come
         // by way of UPnP.
         r.igdPresent = r.upnpAddsMapping = true;
         r.upnpAddress = r.stunHost = "203.0.113.7";
         stableQuic(r);
     },
     false, true, State::ok("IP pubblico 203.0.113.7"), State::ok(kPunchOk),
     State::ok("Aperta automaticamente (UPnP): porta 45000 \u2192 computer:51920"),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, "203.0.113.7", 45000,
     [](FakeRouter& r, RemoteAccessManager& m) {
         // The address step and the port step both need the UPnP service. One discovery means the
         // second step reuses what the first one found.
         EXPECT_EQ(r.discoveries, 1);
         ASSERT_EQ(r.addPortMappings.size(), 1u);
         // Compared as a sequence, so the arguments must go out in this order as well as with
         // these values. The external port 45000 and the internal 51920 differ, which would show
         // them being swapped.
         const std::vector<std::pair<std::string, std::string>> expected = {
             {"NewRemoteHost", ""},
             {"NewExternalPort", "45000"},
             {"NewProtocol", "TCP"},
             {"NewInternalPort", "51920"},
             {"NewInternalClient", "192.168.1.20"},
             {"NewEnabled", "1"},
             {"NewPortMappingDescription", "Korvaline"},
             {"NewLeaseDuration", "3600"}};
         EXPECT_EQ(r.addPortMappings[0], expected);
         EXPECT_EQ(m.mapping()->method, RemoteNet::Mapping::Method::upnp);
     }},
    {"UPnP address fails, the service is kept and no local address means no request",
     [](FakeRouter& r) {
         r.igdPresent = r.upnpAddsMapping = true;
         // The UPnP address is left unset while the service is present, so the public address can
         // only come from STUN.
         r.stunHost = "203.0.113.7";
         // A forwarding needs the computer's local address as its target. Without one the manager
         // must not send a request, although the service is known.
         r.local.reset();
         stableQuic(r);
     },
     false, true, State::ok("IP pubblico 203.0.113.7"), State::ok(kPunchOk),
     State::ok("Non necessaria: il collegamento automatico attraversa il router da solo."),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, std::nullopt, std::nullopt,
     [](FakeRouter& r, RemoteAccessManager& m) {
         EXPECT_TRUE(m.igd());
         EXPECT_EQ(r.discoveries, 1);
         EXPECT_TRUE(r.addPortMappings.empty());
         // The punch already carries the connection, so the missing port must not lead to
         // instructions for a manual forwarding.
         EXPECT_FALSE(m.needsManualForward());
     }},
    {"router refuses, nothing else",
     [](FakeRouter& r) { r.natPMPAddress = r.stunHost = "203.0.113.7"; }, false, false,
     State::ok("IP pubblico 203.0.113.7"),
     State::failed("Il canale QUIC del computer non è attivo (porta UDP 51920 occupata?)."),
     State::warning("Il router non consente l'apertura automatica: apri la porta a mano "
                    "(istruzioni qui sotto)."),
     State::warning(kNoVpn),
     State::warning("In attesa di un percorso (collegamento automatico, porta aperta o VPN)."),
     false, std::nullopt, std::nullopt,
     [](FakeRouter&, RemoteAccessManager& m) { EXPECT_TRUE(m.needsManualForward()); }},
    {"manual forward confirmed",
     [](FakeRouter& r) {
         r.natPMPAddress = r.stunHost = "203.0.113.7";
         // The check of the external port succeeds, hence the "verificata" wording. The router
         // grants nothing here, so the card's port is the stored 45000 that the user forwarded by
         // hand.
         r.portReachable = true;
     },
     true, false, State::ok("IP pubblico 203.0.113.7"),
     State::failed("Il canale QUIC del computer non è attivo (porta UDP 51920 occupata?)."),
     State::ok("Porta 45000 aperta (verificata)."), State::ok(kVpnNotNeeded), State::ok(kPublished),
     true, "203.0.113.7", 45000},
    {"manual forward the check from inside cannot reach",
     [](FakeRouter& r) {
         // The port check is not made to succeed here. That must not count against the user's
         // confirmation, since many routers do not let a computer reach its own public address
         // from inside: the step stays ok with another text and the card still carries the port.
         r.natPMPAddress = r.stunHost = "203.0.113.7";
         stableQuic(r);
     },
     true, true, State::ok("IP pubblico 203.0.113.7"), State::ok(kPunchOk),
     State::ok("Porta 45000 impostata a mano. Verifica finale da un telefono su rete cellulare."),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, "203.0.113.7", 45000},
    {"router behind carrier NAT, punching carries it",
     [](FakeRouter& r) {
         r.natPMPAddress = "100.64.0.9";
         r.stunHost = "203.0.113.7";
         stableQuic(r);
     },
     false, true,
     State::warning("Il router è dietro un altro NAT (100.64.0.9): l'accesso diretto non è "
                    "possibile. Usa una VPN come Tailscale."),
     State::ok(kPunchOk), State::ok("Non necessaria: collegamento automatico attivo."),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true, std::nullopt, std::nullopt,
     [](FakeRouter& r, RemoteAccessManager& m) {
         EXPECT_TRUE(r.natPMPMaps.empty()) << "no port step";
         EXPECT_EQ(m.publicIP(), "203.0.113.7");
     }},
    {"double NAT without STUN on the QUIC port",
     [](FakeRouter& r) {
         r.natPMPAddress = "100.128.0.1";
         r.stunHost = "198.19.0.1";
     },
     false, true,
     State::warning("Doppio NAT o CGNAT dell'operatore (router 100.128.0.1, Internet "
                    "198.19.0.1): usa una VPN come Tailscale."),
     State::failed("Impossibile raggiungere i server STUN: Internet non disponibile?"),
     State::warning("Saltato: con questo tipo di rete serve la VPN."), State::warning(kNoVpn),
     State::warning("In attesa di un percorso (collegamento automatico, porta aperta o VPN)."),
     false},
    {"nothing answers, a VPN and a carrier address carry it",
     [](FakeRouter& r) {
         r.addresses = {"192.168.1.20", "100.101.0.2", "100.70.0.3", "10.8.0.2"};
         r.tunnelAddresses = {"100.101.0.2"};
     },
     false, true,
     State::failed("Impossibile determinare l'IP pubblico (Internet non raggiungibile?)."),
     State::failed("Impossibile raggiungere i server STUN: Internet non disponibile?"),
     State::warning("Saltato: con questo tipo di rete serve la VPN."),
     State::ok("VPN attiva: 100.101.0.2, 100.70.0.3"), State::ok(kPublished), true},
    {"symmetric NAT still punches",
     [](FakeRouter& r) {
         r.natPMPAddress = r.stunHost = "203.0.113.7";
         // Two destinations saw two different external endpoints, so the port seen by one says
         // little about the next. That lowers the punch to a warning but not to a failure: it
         // still counts as a path and the card goes out.
         r.quicMapping =
             HolePunch::Mapping{kQuicPublic, {kQuicPublic, {"203.0.113.7", 6000}}, false};
     },
     false, true, State::ok("IP pubblico 203.0.113.7"),
     State::warning("Il router cambia porta per ogni destinazione (NAT simmetrico): il "
                    "collegamento automatico potrebbe non riuscire. Attiva UPnP nell'app del "
                    "router o usa Tailscale."),
     State::ok("Non necessaria: il collegamento automatico attraversa il router da solo."),
     State::ok(kVpnNotNeeded), State::ok(kPublished), true},
};

TEST_F(ManagerTest, CheckPassesAsATable) {
    for (const PassCase& c : kPasses) {
        SCOPED_TRACE(c.name);
        // New fakes before make(), so that requests and cards counted for one row do not include
        // those of the row before.
        router = std::make_shared<FakeRouter>(s);
        cloud = std::make_shared<FakeCloud>(s);
        c.network(*router);
        if (!c.quicOn) quic.reset();
        defaults->setBool(RemoteAccessManager::kManualForwardKey, c.manualForward);
        // The round before ended with disable(), so the setting is put back before the new manager
        // reads it.
        defaults->setBool(RemoteAccessManager::kEnabledKey, true);
        lines.clear();
        auto& m = make();
        pass();
        // The row without a local address expects a dash in its place.
        EXPECT_EQ(m.stepState(Step::router),
                  State::ok("Router 192.168.1.1 · computer " + router->local.value_or("\u2014")));
        EXPECT_EQ(m.stepState(Step::publicAddress), c.publicAddress);
        EXPECT_EQ(m.stepState(Step::punch), c.punch);
        EXPECT_EQ(m.stepState(Step::port), c.port);
        EXPECT_EQ(m.stepState(Step::vpn), c.vpn);
        EXPECT_EQ(m.stepState(Step::publish), c.publish);
        // Fatal on purpose, because the first card is read right below.
        ASSERT_EQ(cloud->published.size(), c.published ? 1u : 0u);
        if (c.published) {
            const RemoteEndpoint& card = cloud->published[0];
            EXPECT_EQ(card.publicHost, c.publicHost);
            EXPECT_EQ(card.publicPort, c.publicPort);
            EXPECT_EQ(card.vpnHosts, m.vpnHosts());
            EXPECT_EQ(card.macName, "Studio");
            EXPECT_EQ(card.fingerprint, identity.fingerprint());
            EXPECT_EQ(card.online, true);
            EXPECT_EQ(card.model, "Model-1");
            EXPECT_EQ(card.authorizedKeyIDs, std::vector<Bytes>{Knock::keyID(key(1))});
            EXPECT_EQ(card.supportsPunch(), m.punchReady());
            // The log names the punch candidate by host and port, or a question mark when the card
            // has none, as in the row that is reached by VPN alone.
            const std::string candidate =
                card.punch ? card.punch->host + ":" + std::to_string(card.punch->port) : "?";
            EXPECT_EQ(lines.at(0), "scheda pubblicata nel tuo cloud: automatico=" +
                                       std::string(card.supportsPunch() ? "true" : "false") +
                                       ", computer " + candidate);
            // This is the beat of the pass itself; the heartbeat loop sends its first only after
            // five seconds.
            EXPECT_EQ(cloud->beats.size(), 1u);
            EXPECT_TRUE(m.heartbeatRunning());
            // Listening for connection requests makes sense only when a punch can answer them, so
            // the VPN row beats without listening.
            EXPECT_EQ(m.signalingRunning(), m.punchReady());
        }
        if (c.also) c.also(*router, m);
        // The order lets the row end completely: two seconds for the removals, then the manager
        // goes, then an hour for tasks still waiting on it. Anything left over would run during
        // the next row, on the same scheduler.
        m.disable();
        s.advance(2s);
        manager.reset();
        s.advance(1h);
        // A row with QUIC off cleared it, and the rows that follow expect it on.
        quic = RemoteAccessManager::QuicEndpoint{51920, Bytes(32, 0xAB)};
    }
}

TEST_F(ManagerTest, NoGatewayEndsThePassAndAForcedPassKeepsTheOtherSteps) {
    homeRouter();
    auto& m = make();
    pass();
    const auto before = m.steps();
    router->gateway.reset();
    // The pass stops at the missing gateway, before the other steps are reached. Being forced, it
    // has not cleared them, so they still show the result of the good pass.
    pass(true);
    EXPECT_EQ(m.stepState(Step::router),
              State::failed("Nessun router: il computer non è collegato a una rete."));
    for (Step st : {Step::publicAddress, Step::punch, Step::port, Step::vpn, Step::publish})
        EXPECT_EQ(m.stepState(st), before.at(st));
    EXPECT_EQ(m.gateway(), "192.168.1.1") << "kept";
    // The same failure without force: the other steps were cleared at the start and never reached,
    // so they stay pending.
    pass(false);
    for (Step st : {Step::publicAddress, Step::punch, Step::port, Step::vpn, Step::publish})
        EXPECT_EQ(m.stepState(st), State::pending());
}

// The second refresh comes while the first is suspended and has to be dropped, not queued: one
// forwarding request and one card after a second, where two passes would have made two requests.
TEST_F(ManagerTest, ASecondPassWhileOneRunsDoesNothing) {
    homeRouter();
    auto& m = make();
    m.refresh(false);
    EXPECT_TRUE(m.running());
    m.refresh(false);
    s.advance(1s);
    EXPECT_EQ(router->natPMPMaps.size(), 1u);
    EXPECT_EQ(cloud->published.size(), 1u);
}

// The program quits while the router has not answered, and the router's call goes with it:
// the check ends instead of staying suspended (LeakSanitizer finds it at the exit otherwise).
TEST_F(ManagerTest, AQuitInTheMiddleOfACheckEndsIt) {
    homeRouter();
    router->holdAddress = true;
    auto& m = make();
    m.refresh(false);
    s.advance(1s);
    ASSERT_TRUE(router->heldAddress) << "the check waits on the router";
    manager.reset();
    // Taken after the manager is gone, so that a line written by a check that goes on without it
    // would show.
    const auto logged = lines;
    // The held call is dropped without an answer, as at the end of the program; the tests that
    // release it answer it instead.
    router->heldAddress = nullptr;
    s.advance(1h);
    EXPECT_EQ(lines, logged);
}

TEST_F(ManagerTest, AnUnchangedCardIsConfirmedByABeatAndAFailedOneIsPublishedAgain) {
    homeRouter();
    auto& m = make();
    pass();
    ASSERT_EQ(cloud->published.size(), 1u);
    const auto firstPublished = m.lastPublished();
    // Makes the second card differ from the first in its time alone, while staying short of the
    // five seconds at which the loop would add a beat and disturb the count.
    s.advance(2s);  // before the first heartbeat
    lines.clear();
    pass(true);
    EXPECT_EQ(cloud->published.size(), 1u) << "only updatedAt differs";
    EXPECT_TRUE(lines.empty());
    // One beat from the first pass and one from the second.
    EXPECT_EQ(cloud->beats.size(), 2u);
    // The beat counts as a confirmation, so the time of the last publication moves on although no
    // new card was sent.
    EXPECT_GT(*m.lastPublished(), *firstPublished);

    // A new controller changes the card; the cloud refuses it.
    cloud->publishFailures.push_back(
        CloudFailure{cloud::ErrorCode::networkFailure, "errore 4", "La rete non risponde."});
    controller = "iPad di Anna";
    m.updateController();  // sets the card aside even though it fails
    s.advance(100ms);
    // The fake records refused attempts too, so the count from here on runs 2 for the refused
    // update, 3 for the refused pass, 4 for the pass that succeeds, and stays at 4 once the card
    // is confirmed.
    ASSERT_EQ(cloud->published.size(), 2u);
    cloud->publishFailures.push_back(
        CloudFailure{cloud::ErrorCode::networkFailure, "errore 4", "La rete non risponde."});
    pass(true);
    EXPECT_EQ(cloud->published.size(), 3u) << "an unconfirmed card is published by the pass";
    // The failure's last text goes to the user in the step, while its short one goes to the log
    // line.
    EXPECT_EQ(m.stepState(Step::publish), State::failed("Cloud: La rete non risponde."));
    EXPECT_EQ(lines.back(), "pubblicazione della scheda nel cloud fallita: errore 4");
    pass(true);
    EXPECT_EQ(cloud->published.size(), 4u);
    EXPECT_EQ(cloud->published.back().controller, "iPad di Anna");
    EXPECT_EQ(m.stepState(Step::publish), State::ok(kPublished));
    pass(true);
    EXPECT_EQ(cloud->published.size(), 4u) << "confirmed now";
}

TEST_F(ManagerTest, APassFindingRemoteAccessOffPublishesNothing) {
    homeRouter();
    auto& m = make();
    m.refresh(false);
    // Switched off before the clock moves, so the pass is still under way and has to notice by
    // itself that its result is no longer wanted.
    m.disable();
    s.advance(2s);
    EXPECT_TRUE(cloud->published.empty());
    EXPECT_FALSE(m.heartbeatRunning());
    EXPECT_FALSE(m.signalingRunning());
}

// Switched off while something of a pass or of the heartbeat is on its way: nothing of it stays
// in the directory or in the window, and switching on again publishes the card afresh.
TEST_F(ManagerTest, SwitchingOffWhileAWriteIsOnItsWayLeavesNothingAndOnAgainPublishes) {
    struct Case {
        const char* name;
        // Makes one operation hang. The cases take the points of a pass in turn, since the manager
        // has to check again after each wait whether it is still on.
        std::function<void(FakeRouter&, FakeCloud&)> hold;
        bool cardOutFirst = false;  // the heartbeat loop's beat, once a pass published
    };
    const Case cases[] = {
        {"the router's address", [](FakeRouter& r, FakeCloud&) { r.holdAddress = true; }},
        {"the router's forwarding", [](FakeRouter& r, FakeCloud&) { r.holdMap = true; }},
        {"the publication", [](FakeRouter&, FakeCloud& c) { c.holdPublications = 1; }},
        {"the pass's beat", [](FakeRouter&, FakeCloud& c) { c.holdBeats = 1; }},
        {"the heartbeat loop's beat", [](FakeRouter&, FakeCloud& c) { c.holdBeats = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        router = std::make_shared<FakeRouter>(s);
        cloud = std::make_shared<FakeCloud>(s);
        homeRouter();
        defaults->setBool(RemoteAccessManager::kEnabledKey, true);
        auto& m = make();
        if (c.cardOutFirst) {
            m.start();
            s.advance(1s);
            ASSERT_TRUE(cloud->storedCard);
            c.hold(*router, *cloud);
            // The loop's first beat falls about five seconds after the start. The hold is set one
            // second in, so this one is caught and not the beat of the pass.
            s.advance(5s);
        } else {
            c.hold(*router, *cloud);
            m.start();
            s.advance(1s);
        }
        // Without something held, the rest would pass without testing anything.
        ASSERT_TRUE(router->heldAddress || router->heldMap || cloud->heldCount() == 1)
            << "nothing on its way";
        m.disable();
        // The worst order is forced here: the card and the beat are removed first, and the late
        // write lands on a directory that is already empty. Removing once, when switched off,
        // would not be enough.
        s.advance(1s);  // the removals are done before what was on its way arrives
        router->releaseAddress();
        cloud->releaseWrites();
        s.advance(30s);
        EXPECT_FALSE(cloud->storedCard);
        EXPECT_FALSE(cloud->storedBeat);
        // The second number is the lifetime asked for, and in NAT-PMP zero deletes a forwarding.
        // The guard is for the case held at the address, which may never have asked for one.
        if (!router->natPMPMaps.empty()) {
            EXPECT_EQ(router->natPMPMaps.back().second, 0u) << "a forwarding left open";
        }
        EXPECT_FALSE(m.publishedEndpoint());
        EXPECT_FALSE(m.running());
        for (Step st : RemoteAccessManager::kAllSteps) EXPECT_EQ(m.stepState(st), State::pending());
        EXPECT_FALSE(m.heartbeatRunning());
        EXPECT_FALSE(m.signalingRunning());

        // On again, as the window does it.
        m.setEnabled(true);
        m.start();
        // Long enough for a new pass and for the loop's first beat at five seconds.
        s.advance(6s);
        ASSERT_TRUE(cloud->storedCard);
        EXPECT_EQ(cloud->storedCard->online, true);
        EXPECT_TRUE(cloud->storedBeat);
        EXPECT_EQ(m.stepState(Step::publish), State::ok(kPublished));
        m.disable();
        s.advance(2s);
        manager.reset();
        s.advance(1h);
    }
}

// Off and on again before the first pass's card reached the cloud: the new pass runs at once, and
// the old card, landing last, is published over by the next pass.
TEST_F(ManagerTest, OffAndOnAgainWhileTheCardIsOnItsWay) {
    homeRouter();
    auto& m = make();
    // Only the next publication is held, so the first pass's card hangs while the second pass's
    // goes through.
    cloud->holdPublications = 1;
    m.start();
    s.advance(1s);
    m.disable();
    m.setEnabled(true);
    m.start();
    s.advance(1s);
    EXPECT_EQ(m.stepState(Step::publish), State::ok(kPublished));
    ASSERT_TRUE(cloud->storedCard);
    EXPECT_EQ(*cloud->storedCard, *m.publishedEndpoint());
    s.advance(1s);
    cloud->releaseWrites();  // the old card lands last
    s.advance(1s);
    ASSERT_TRUE(cloud->storedCard);
    // Covers the next maintenance pass. If that pass took its card for unchanged it would send
    // only a beat, and the old card would stay in the directory.
    s.advance(600s);
    ASSERT_TRUE(cloud->storedCard);
    EXPECT_EQ(*cloud->storedCard, *m.publishedEndpoint());
}

// ---- lifecycle ----

TEST_F(ManagerTest, HeartbeatEveryFiveSecondsWithSpacedFailureLines) {
    homeRouter();
    make();
    pass();
    lines.clear();
    const std::size_t beats = cloud->beats.size();
    s.advance(5s);
    EXPECT_EQ(cloud->beats.size(), beats + 1);
    const CloudFailure down{cloud::ErrorCode::networkUnavailable, "errore 3", "Rete assente."};
    // One beat every five seconds makes 70 failures in the 350 seconds that follow. Only two of
    // them may be logged, the first and one reminder, so that a long outage does not fill the log.
    for (int i = 0; i < 70; ++i) cloud->beatFailures.push_back(down);
    s.advance(350s);
    EXPECT_EQ(lines, (std::vector<std::string>{"battito nel cloud non riuscito: errore 3",
                                               "battito nel cloud non riuscito: errore 3"}));
    cloud->beatFailures.clear();
    s.advance(5s);
    EXPECT_EQ(lines.back(), "battito nel cloud di nuovo regolare");
    // The recovery in between starts the spacing anew, so this failure is logged although the last
    // one was logged not long before.
    cloud->beatFailures.push_back(down);
    s.advance(5s);
    EXPECT_EQ(lines.back(), "battito nel cloud non riuscito: errore 3") << "logged at once";
}

TEST_F(ManagerTest, DisableRemovesEverythingAndLoopsEnd) {
    homeRouter();
    auto& m = make();
    m.updateSleepActivity();
    m.start();
    s.advance(2s);
    ASSERT_TRUE(m.mapping());
    ASSERT_EQ(sleep->delayHolds, 1);
    m.disable();
    // These four checks come before the clock moves: the holds and the punch state must be gone by
    // the time disable() returns, while the removals on the router and in the cloud are given two
    // seconds.
    EXPECT_EQ(sleep->idleHolds, 0);
    EXPECT_EQ(sleep->delayHolds, 0);
    EXPECT_FALSE(m.punchReady());
    EXPECT_FALSE(m.punchCandidate());
    s.advance(2s);
    EXPECT_EQ(router->natPMPMaps.back(), (std::pair<std::uint16_t, std::uint32_t>{45000, 0}));
    EXPECT_EQ(cloud->removed, std::vector<Bytes>{identity.fingerprint()});
    for (Step st : RemoteAccessManager::kAllSteps) EXPECT_EQ(m.stepState(st), State::pending());
    EXPECT_FALSE(m.mapping());
    EXPECT_FALSE(m.lastPublished());
    const auto beats = cloud->beats.size();
    const auto fetches = cloud->fetches.size();
    // Half an hour covers many heartbeats, fetches and maintenance passes, so a loop that was
    // merely paused would show up in the counts.
    s.advance(30min);
    EXPECT_EQ(cloud->beats.size(), beats);
    EXPECT_EQ(cloud->fetches.size(), fetches);
    EXPECT_FALSE(m.signalingRunning());
    EXPECT_FALSE(m.heartbeatRunning());
}

// With no NAT-PMP address the forwarding is made by UPnP, so it has to be deleted by UPnP as well,
// by its external port. A NAT-PMP request would not reach it.
TEST_F(ManagerTest, UpnpAndManualMappingsAreRemovedByTheirOwnMeans) {
    router->igdPresent = router->upnpAddsMapping = true;
    router->upnpAddress = router->stunHost = "203.0.113.7";
    auto& m = make();
    pass();
    ASSERT_EQ(m.mapping()->method, RemoteNet::Mapping::Method::upnp);
    m.disable();
    s.advance(2s);
    EXPECT_EQ(router->upnpDeletes, std::vector<std::uint16_t>{45000});
}

TEST_F(ManagerTest, SignalingStartsOnceAndAnEndingLoopLeavesANewOneAlone) {
    auto& m = make();
    // Two calls, one log line: the second finds a loop running and leaves it. No pass has found a
    // punch candidate yet, hence the question mark in the line.
    m.startSignaling();
    m.startSignaling();
    EXPECT_EQ(lines,
              std::vector<std::string>{"in ascolto delle richieste di collegamento (computer ?)"});
    s.advance(100ms);
    m.disable();
    m.setEnabled(true);
    m.startSignaling();  // before the cancelled loop reached the head of its pass
    s.advance(10s);
    EXPECT_EQ(lines.size(), 2u);
    // The old loop ends after the new one has started. It must not mark signaling as stopped on
    // its way out, or the state would deny a loop that is still reading.
    EXPECT_TRUE(m.signalingRunning());
    const auto fetches = cloud->fetches.size();
    s.advance(3s);
    EXPECT_GT(cloud->fetches.size(), fetches) << "the new loop reads on";
}

TEST_F(ManagerTest, MaintenanceRestartedRunsOnePassAndKeepsOneLoop) {
    homeRouter();
    auto& m = make();
    m.startMaintenance();
    m.startMaintenance();  // the first loop, cancelled, still checks once
    s.advance(1s);
    // Both loops ask for a check, but a pass already running turns the second one away, so the
    // router gets one request.
    EXPECT_EQ(router->natPMPMaps.size(), 1u);
    s.advance(600s);
    EXPECT_EQ(router->natPMPMaps.size(), 2u);
}

TEST_F(ManagerTest, SleepPublishesOfflineBeforeLettingGoAndWakeRechecksAtMostThrice) {
    homeRouter();
    auto& m = make();
    m.start();
    s.advance(2s);
    ASSERT_TRUE(m.publishedEndpoint());
    ASSERT_EQ(sleep->delayHolds, 1);
    lines.clear();
    const auto published = cloud->published.size();

    // The delay hold goes only once the offline card went out.
    sleep->handler(true);
    // Checked right after the handler returns. Stored first, the offline state is what the
    // heartbeat and later comparisons see, even while the write is still under way.
    EXPECT_EQ(m.publishedEndpoint()->online, false) << "stored before it is published";
    ASSERT_EQ(cloud->published.size(), published + 1);
    EXPECT_EQ(cloud->published.back().online, false);
    // The card has been handed over but not confirmed. Releasing the hold now would let the
    // computer sleep before the write is done.
    EXPECT_EQ(sleep->delayHolds, 1);
    s.runUntilIdle();
    EXPECT_EQ(sleep->delayHolds, 0);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "il computer va in stop: non raggiungibile da fuori casa fino al "
                         "risveglio"});
    const auto beats = cloud->beats.size();
    s.advance(20s);
    EXPECT_EQ(cloud->beats.size(), beats) << "no beats for an offline card";

    // Wake with the path back at once: one pass.
    s.sleep(1h);
    sleep->handler(false);
    // Taken again as soon as the computer wakes, so that the next sleep can also be held back for
    // its offline card.
    EXPECT_EQ(sleep->delayHolds, 1);
    const auto maps = router->natPMPMaps.size();
    s.advance(60s);
    EXPECT_EQ(router->natPMPMaps.size(), maps + 1);
    EXPECT_EQ(cloud->published.back().online, true);

    // Wake without a punched path: three passes, 6 and 20 s apart.
    router->quicMapping.reset();
    // With no punched path the check is repeated at about 0, 6 and 26 seconds, which fits into the
    // 60 that follow. Added to the single pass of the first wake this makes four more requests
    // than before.
    sleep->handler(false);
    s.advance(60s);
    EXPECT_EQ(router->natPMPMaps.size(), maps + 4);
    // One line for each of the two wakes, not one for each of the four passes.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "risveglio del computer: verifico il percorso"), 2);

    // Off: neither handler does anything.
    m.disable();
    s.advance(2s);
    lines.clear();
    sleep->handler(true);
    sleep->handler(false);
    s.advance(60s);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ManagerTest, ControllerAndKeyUpdatesRepublishOnlyWhatChanged) {
    homeRouter();
    auto& m = make();
    // Neither update may create a card: before a pass has published one there is nothing to
    // update, and no path is known.
    m.updateAuthorizedKeys();
    m.updateController();
    s.runUntilIdle();
    EXPECT_TRUE(cloud->published.empty()) << "no card yet";
    pass();
    const auto base = cloud->published.size();

    m.updateController();
    EXPECT_EQ(cloud->published.size(), base) << "same controller";
    EXPECT_EQ(pausedAsked, 0) << "no controller, no pause to ask for";
    controller = "iPad";
    controllerTag = "a1b2c3d4e5f6";
    m.updateController();
    s.runUntilIdle();
    ASSERT_EQ(cloud->published.size(), base + 1);
    EXPECT_EQ(cloud->published.back().controllerPaused, false);
    // The controller stays the same and only its pause changes, which is enough to send the card
    // again.
    paused = true;
    m.updateController();
    s.runUntilIdle();
    ASSERT_EQ(cloud->published.size(), base + 2);
    EXPECT_EQ(cloud->published.back().controllerPaused, true);
    EXPECT_GT(cloud->published.back().updatedAt, Date{});

    m.updateAuthorizedKeys();
    s.runUntilIdle();
    EXPECT_EQ(cloud->published.size(), base + 3) << "republished even unchanged";
    // Taking away the last key must still go out, with an empty list; skipping it would leave the
    // old key on the published card.
    accessKeys.clear();
    m.updateAuthorizedKeys();
    s.runUntilIdle();
    EXPECT_EQ(cloud->published.back().authorizedKeyIDs, std::vector<Bytes>{});
}

// The heartbeat only beats: a card that did not go out waits for the next pass, and the beats
// keep the card the directory holds fresh meanwhile.
TEST_F(ManagerTest, AFailedBackgroundPublicationLeavesTheHeartbeatBeating) {
    homeRouter();
    auto& m = make();
    pass();
    const auto base = cloud->published.size();
    const auto beats = cloud->beats.size();
    cloud->publishFailures.push_back(CloudFailure{cloud::ErrorCode::networkFailure, "e", "e"});
    m.updateAuthorizedKeys();
    // The refused attempt is counted as one publication, and one beat falls into these five
    // seconds.
    s.advance(5s);
    EXPECT_EQ(cloud->published.size(), base + 1);
    EXPECT_EQ(cloud->beats.size(), beats + 1);
    // Two more beats and still no new attempt: the loop does not retry the card.
    s.advance(10s);
    EXPECT_EQ(cloud->published.size(), base + 1);
    EXPECT_EQ(cloud->beats.size(), beats + 3);
    pass(true);
    EXPECT_EQ(cloud->published.size(), base + 2) << "the pass publishes it again";
}

}  // namespace
}  // namespace kv::remote_access

namespace kv::remote_access {
void PrintTo(const RemoteAccessManager::StepState& state, std::ostream* out) {
    *out << kindName(state.kind) << "(\"" << state.text << "\")";
}
}  // namespace kv::remote_access
