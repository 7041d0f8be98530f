// Sessions with a computer's VNC service, driven through the model on virtual time: the model's
// real VNC client talks to in-memory servers, one per address it dials.

#include <gtest/gtest.h>

#include "client/fixture.h"
#include "protocol/memory_transport.h"
#include "security/security_event.h"
#include "viewer/frame_store.h"
#include "viewer/rfb_server_bytes.h"
#include "viewer/vnc_client.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using namespace kv::test::rfb;
using test::Computer;
using test::MemoryEnd;
using test::MemoryTransport;
using Phase = ConnectionManager::Phase;

// Every dial reaches a server end of its own, kept by the name the attempt has in the trace.
class VNCNetwork final : public AttemptFactory {
  public:
    std::vector<std::string> dialled;
    std::map<std::string, std::shared_ptr<MemoryEnd>> ends;
    bool manualReady = false;

    std::unique_ptr<net::StreamTransport> makeTransport(const AttemptTarget& target) override {
        dialled.push_back(target.description());
        auto end = std::make_shared<MemoryEnd>();
        end->setManualReady(manualReady);
        ends[target.description()] = end;
        return std::make_unique<MemoryTransport>(end);
    }
};

// A run of the client model on the computer `c`, dialling through `network`.
std::unique_ptr<ConnectionManager> startModel(test::VirtualScheduler& s, Computer& c,
                                              VNCNetwork& network) {
    return std::make_unique<ConnectionManager>(ConnectionManager::Services{
        s, c.defaults, c.keychain, c.notes, c.log, nullptr, &c.path, &c.discovery, &network,
        [](const std::string&) -> std::optional<NetworkInterface> {
            return NetworkInterface{"eth0", InterfaceType::wiredEthernet};
        }});
}

void announceVNC(test::VirtualScheduler& s, Computer& c, const std::string& name) {
    c.discovery.latest(ConnectionManager::kVNCServiceType)
        ->deliver({test::foundService(name, std::nullopt, "_rfb._tcp")});
    s.runUntilIdle();
}

struct Fixture {
    test::VirtualScheduler s;
    Computer c{s};
    VNCNetwork network;
    std::unique_ptr<ConnectionManager> m;
    MacProfile profile;

    explicit Fixture(std::vector<std::string> hosts = {"10.0.0.7"},
                     std::optional<std::string> password = "segreta") {
        m = startModel(s, c, network);
        m->settings().setAllowVNC(true);
        m->addProfile("Studio", hosts.empty() ? "" : hosts.front(), "anna");
        profile = m->profiles().back();
        profile.hosts = std::move(hosts);
        profile.vnc->port = 5901;
        profile.serviceName = "Studio VNC";
        m->saveProfile(profile);
        m->setSelectedID(profile.id);
        if (password) {
            EXPECT_TRUE(c.keychain.save(*password, "mac-" + uuidText(profile.id), false));
        }
        s.runUntilIdle();
    }
    ~Fixture() {
        m.reset();
        s.runUntilIdle();
    }
    void connect() {
        m->startConnection();
        s.runUntilIdle();
    }
    void serverSends(const std::string& end, Bytes bytes) {
        network.ends.at(end)->inject(std::move(bytes));
        s.runUntilIdle();
    }
};

TEST(VncSession, TriesTheAdvertisedServiceFirstThenEachHostAndBecomesTheSession) {
    Fixture f({"10.0.0.7", "studio.local"});
    announceVNC(f.s, f.c, "Studio VNC");
    f.network.manualReady = true;
    const auto generation = f.m->frames()->generation();
    std::vector<QPointF> cursors;
    f.m->setOnCursor([&](QPointF p) { cursors.push_back(p); });
    f.connect();

    EXPECT_EQ(f.network.dialled, (std::vector<std::string>{"Studio VNC._rfb._tcp", "10.0.0.7:5901",
                                                           "studio.local:5901"}));
    EXPECT_EQ(f.m->phase(), Phase::connecting());
    EXPECT_NE(f.m->frames()->generation(), generation);
    f.network.ends.at("10.0.0.7:5901")->report(net::TransportState::ready);
    f.s.runUntilIdle();
    f.serverSends("10.0.0.7:5901", handshakeNone(800, 600));
    EXPECT_EQ(f.m->phase(), Phase::connected());
    EXPECT_TRUE(f.m->isVNCSession());
    EXPECT_FALSE(f.m->viaVPN());
    EXPECT_FALSE(f.m->remoteAddress());

    // Pointer moves come back as the computer's cursor for the viewer to draw.
    f.m->vncClient()->send(input::MoveTo{0.25, 0.75});
    f.s.runUntilIdle();
    EXPECT_EQ(cursors, std::vector<QPointF>{QPointF(0.25, 0.75)});

    // The limit of the attempt no longer applies to the session.
    f.s.advance(20s);
    EXPECT_EQ(f.m->phase(), Phase::connected());

    // Leaving stops the client without a report of its close.
    auto end = f.network.ends.at("10.0.0.7:5901");
    f.m->disconnect();
    f.s.runUntilIdle();
    EXPECT_EQ(f.m->phase(), Phase::idle());
    EXPECT_FALSE(f.m->isVNCSession());
    EXPECT_FALSE(f.m->vncClient());
    EXPECT_GE(end->cancelCalls(), 1);
}

TEST(VncSession, WhatHappensBeforeAnyDial) {
    // A missing or empty password asks for it and leaves the phase alone; no place to dial
    // fails at once, with no limit left running.
    struct Case {
        const char* what;
        std::vector<std::string> hosts;
        std::optional<std::string> password;
        bool allowVNC;
        Phase phase;
        bool asksPassword;
    };
    const std::string unreachable = ConnectionManager::kVNCUnreachableText;
    const Case cases[] = {
        {"no password", {"10.0.0.7"}, std::nullopt, true, Phase::idle(), true},
        {"empty password", {"10.0.0.7"}, "", true, Phase::idle(), true},
        {"no candidate", {}, "segreta", true, Phase::failed(unreachable), false},
        {"VNC not allowed",
         {"10.0.0.7"},
         "segreta",
         false,
         Phase::failed("Condivisione schermo (VNC) è disattivata nelle Impostazioni: non è "
                       "cifrata end-to-end."),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.hosts, c.password);
        f.m->settings().setAllowVNC(c.allowVNC);
        f.connect();
        EXPECT_EQ(f.m->phase(), c.phase);
        EXPECT_EQ(f.m->passwordRequest().has_value(), c.asksPassword);
        if (c.asksPassword) {
            EXPECT_EQ(f.m->passwordRequest()->id, f.profile.id);
        }
        EXPECT_TRUE(f.network.dialled.empty());
        f.s.advance(20s);
        EXPECT_EQ(f.m->phase(), c.phase);
    }
}

TEST(VncSession, AServerThatNeverFinishesTheHandshakeFailsAfterFifteenSeconds) {
    // Whether or not the network shows the service, what failed is the computer's VNC service,
    // not Korvaline there.
    for (const bool advertised : {false, true}) {
        SCOPED_TRACE(advertised);
        Fixture f;
        if (advertised) announceVNC(f.s, f.c, "Studio VNC");
        f.connect();
        const std::string end = advertised ? "Studio VNC._rfb._tcp" : "10.0.0.7:5901";
        f.serverSends(end, version());
        f.s.advance(14900ms);
        EXPECT_EQ(f.m->phase(), Phase::connecting());
        f.s.advance(100ms);
        EXPECT_EQ(f.m->phase(),
                  Phase::failed("Condivisione schermo non raggiungibile. Attivala sul computer."));
        EXPECT_FALSE(f.m->vncClient());
        EXPECT_GE(f.network.ends.at(end)->cancelCalls(), 1);
    }
}

TEST(VncSession, AnEndedSessionLeavesNoPictureAndIsTheComputersOwn) {
    Fixture f;
    // A session with another computer came first.
    f.m->addProfile("ufficio", "10.0.0.8");
    const QUuid office = f.m->profiles().back().id;
    f.m->setConnectingProfileID(office);
    f.m->setSelectedID(f.profile.id);
    f.connect();
    f.serverSends("10.0.0.7:5901", cat({handshakeNone(4, 2), updateHeader(1),
                                        rectHeader(0, 0, 1, 1, 0), rawPixels({0x123456})}));
    ASSERT_TRUE(f.m->isVNCSession());
    ASSERT_TRUE(f.m->frames()->picture());
    // Named for the computer it shows.
    EXPECT_EQ(f.m->connectingProfileID(), f.profile.id);

    f.network.ends.at("10.0.0.7:5901")->injectEnd();
    f.s.runUntilIdle();
    const std::string ended = "Connessione con il computer interrotta.";
    EXPECT_EQ(f.m->phase(), Phase::failed(ended));
    // The window finds no picture to show over why the session ended.
    EXPECT_FALSE(f.m->frames()->picture());
    // The failure tells of this computer, not of one chosen after it.
    EXPECT_EQ(f.m->failureOf(f.profile.id), ended);
    EXPECT_EQ(f.m->failureOf(office), std::nullopt);
    f.m->setSelectedID(office);
    EXPECT_EQ(f.m->failureOf(f.profile.id), ended);
}

TEST(VncSession, EachWayASessionEnds) {
    struct Case {
        const char* what;
        bool establishedFirst;
        Bytes server;  // then the server hangs up
        std::string text;
        bool asksPassword;
    };
    const Case cases[] = {
        {"wrong password", false,
         cat({version(), securityTypes({2}), Bytes(16, 7), u32(1), u32(7), toBytes("rifiuto")}),
         "Credenziali errate: rifiuto", true},
        {"only types we do not speak", false, cat({version(), securityTypes({19})}),
         VNCError::unsupported("19").description(), false},
        {"hung up during the handshake", false, version(), VNCError::closed().description(), false},
        {"hung up during the session", true, {}, "Connessione con il computer interrotta.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.connect();
        if (c.establishedFirst) {
            f.serverSends("10.0.0.7:5901", handshakeNone(640, 480));
            ASSERT_TRUE(f.m->isVNCSession());
        }
        if (!c.server.empty()) f.serverSends("10.0.0.7:5901", c.server);
        f.network.ends.at("10.0.0.7:5901")->injectEnd();
        f.s.runUntilIdle();
        EXPECT_EQ(f.m->phase(), Phase::failed(c.text));
        EXPECT_FALSE(f.m->isVNCSession());
        EXPECT_FALSE(f.m->vncClient());
        EXPECT_EQ(f.m->passwordRequest().has_value(), c.asksPassword);
        // Nothing is left to change the phase afterwards.
        f.s.advance(20s);
        EXPECT_EQ(f.m->phase(), Phase::failed(c.text));
    }
}

TEST(VncSession, ReportsOfAReplacedClientChangeNothing) {
    Fixture f;
    f.connect();
    auto first = f.network.ends.at("10.0.0.7:5901");
    // The old client completes its handshake while the user has already moved on.
    first->inject(handshakeNone(640, 480));
    f.m->disconnect();
    f.network.manualReady = true;
    f.m->startConnection();
    f.s.runUntilIdle();
    EXPECT_EQ(f.m->phase(), Phase::connecting());
    EXPECT_FALSE(f.m->isVNCSession());
    auto second = f.network.ends.at("10.0.0.7:5901");
    ASSERT_NE(first, second);
    // And a stopped client never reports its close.
    first->injectEnd();
    f.s.runUntilIdle();
    EXPECT_EQ(f.m->phase(), Phase::connecting());
    second->report(net::TransportState::ready);
    f.s.runUntilIdle();
    f.serverSends("10.0.0.7:5901", handshakeNone(320, 200));
    EXPECT_TRUE(f.m->isVNCSession());
}

TEST(VncSession, AllowingVNCShowsTheServicesAlreadyFound) {
    test::VirtualScheduler s;
    Computer c(s);
    VNCNetwork network;
    auto m = startModel(s, c, network);
    announceVNC(s, c, "Schermo");
    EXPECT_TRUE(m->transientProfiles().empty());
    // No new announcement: the service found before the setting changed is shown at once.
    m->settings().setAllowVNC(true);
    ASSERT_EQ(m->transientProfiles().size(), 1u);
    const MacProfile& shown = m->transientProfiles()[0];
    EXPECT_EQ(shown.serviceName, "Schermo");
    EXPECT_EQ(shown.vnc, (MacProfile::VNCSettings{"", 5900}));
    EXPECT_EQ(m->selectedID(), shown.id);
    EXPECT_TRUE(m->profiles().empty());
}

// A run of the model, VNC allowed, that found the VNC service "Schermo" and has no profile for it.
struct FoundVNC {
    test::VirtualScheduler s;
    Computer c{s};
    VNCNetwork network;
    std::unique_ptr<ConnectionManager> m = startModel(s, c, network);
    QUuid id;

    FoundVNC() {
        m->settings().setAllowVNC(true);
        announceVNC(s, c, "Schermo");
        EXPECT_EQ(m->transientProfiles().size(), 1u);
        if (!m->transientProfiles().empty()) id = m->transientProfiles()[0].id;
    }
    ~FoundVNC() { stop(); }
    void connect() {
        m->startConnection();
        s.runUntilIdle();
    }
    void stop() {
        if (m) m->disconnect();
        m.reset();
        s.runUntilIdle();
    }
};

TEST(VncSession, AComputerFoundOnTheNetworkIsSavedWithTheAccountGivenForIt) {
    FoundVNC f;
    f.connect();
    ASSERT_TRUE(f.m->passwordRequest());

    // What the password sheet's "Connetti" hands over.
    EXPECT_TRUE(f.m->saveVNCCredentials(f.id, "anna", "segreta"));
    f.m->setPasswordRequest(std::nullopt);
    EXPECT_TRUE(f.m->transientProfiles().empty());
    ASSERT_EQ(f.m->profiles().size(), 1u);
    EXPECT_EQ(f.m->profiles()[0].id, f.id);
    EXPECT_EQ(f.m->profiles()[0].serviceName, "Schermo");
    EXPECT_EQ(f.m->profiles()[0].vnc, (MacProfile::VNCSettings{"anna", 5900}));

    // A server that offers only the account's security type gets the name that was typed, and
    // the user is not asked again.
    f.connect();
    ASSERT_EQ(f.network.dialled, std::vector<std::string>{"Schermo._rfb._tcp"});
    auto end = f.network.ends.at("Schermo._rfb._tcp");
    end->inject(cat({version(), securityTypes({30})}));
    f.s.runUntilIdle();
    EXPECT_EQ(toHex(end->sent()), toHex(cat({version(), Bytes{30}})));
    EXPECT_EQ(f.m->phase(), Phase::connecting());
    EXPECT_FALSE(f.m->passwordRequest());
    f.stop();

    // The next run knows the computer and finds its password: same identifier, one item.
    f.network.dialled.clear();
    f.m = startModel(f.s, f.c, f.network);
    announceVNC(f.s, f.c, "Schermo");
    EXPECT_TRUE(f.m->transientProfiles().empty());
    EXPECT_EQ(f.m->selectedID(), f.id);
    f.connect();
    EXPECT_FALSE(f.m->passwordRequest());
    EXPECT_EQ(f.network.dialled, std::vector<std::string>{"Schermo._rfb._tcp"});
    EXPECT_EQ(f.c.keychain.items.size(), 1u);
    EXPECT_TRUE(f.c.keychain.items.contains(ConnectionManager::vncPasswordAccount(f.id)));
}

TEST(VncSession, AComputerFoundOnTheNetworkIsSavedOnceReached) {
    FoundVNC f;
    ASSERT_TRUE(f.c.keychain.save("segreta", ConnectionManager::vncPasswordAccount(f.id), false));
    f.connect();
    f.network.ends.at("Schermo._rfb._tcp")->inject(handshakeNone(640, 480));
    f.s.runUntilIdle();
    ASSERT_EQ(f.m->phase(), Phase::connected());
    EXPECT_TRUE(f.m->transientProfiles().empty());
    ASSERT_EQ(f.m->profiles().size(), 1u);
    EXPECT_EQ(f.m->profiles()[0].id, f.id);
}

}  // namespace
}  // namespace kv::client
