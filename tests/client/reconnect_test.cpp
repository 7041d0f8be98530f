// A lost session on virtual time: how the interruption names its cause and route, when the
// reconnection gives up, and what a new network does to it.

#include <gtest/gtest.h>

#include "client/fixture.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::advert;
using test::Computer;
using Interruption = SessionInterruption;
using Cause = Interruption::Cause;
using Route = Interruption::Route;
using Phase = ConnectionManager::Phase;

const NetworkInterface eth0{"eth0", InterfaceType::wiredEthernet};
const NetworkInterface wlan0{"wlan0", InterfaceType::wifi};
const NetworkInterface awdl0{"awdl0", InterfaceType::wifi};
const NetworkInterface wwan0{"wwan0", InterfaceType::cellular};
const NetworkInterface tun0{"tun0", InterfaceType::other};

const std::string kAwayText =
    "Sei fuori casa e il computer non ha l'accesso remoto attivo. Sul computer: menubar › "
    "«Accesso da fuori casa…» › Attiva (in alternativa usa una VPN).";

// A computer of the user, "Studio", selected; pinned unless asked otherwise.
struct Client {
    explicit Client(bool pinned = true) {
        m->addProfile("Studio", "studio.local");
        MacProfile p = m->profiles().at(0);
        p.serviceName = "Studio";
        if (pinned) p.pinnedFingerprint = Bytes(32, 7);
        m->saveProfile(p);
    }
    void report(std::initializer_list<NetworkInterface> interfaces) {
        c.path.report(test::pathOf(interfaces));
        s.runUntilIdle();
    }
    void advertise() {
        c.discovery.latest("_korvaline._tcp")->deliver({advert("Studio", {{{"hosts", "a"}}})});
        s.runUntilIdle();
    }

    test::VirtualScheduler s;
    Computer c{s};
    std::unique_ptr<ConnectionManager> m = c.start();
};

TEST(ReconnectRoute, TheRouteAndWhyTheComputerCannotBeReachedFollowTheNetwork) {
    struct Case {
        const char* name;
        std::initializer_list<NetworkInterface> path;
        bool advertised;
        bool pinned;
        Route route;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"seen on the local network", {eth0}, true, true, Route::localNetwork, std::nullopt},
        {"seen over peer-to-peer Wi-Fi only", {awdl0}, true, true, Route::peerToPeer, std::nullopt},
        {"home network, not seen", {eth0}, false, true, Route::localNetwork, std::nullopt},
        {"peer-to-peer interfaces, not seen", {awdl0}, false, true, Route::internet, std::nullopt},
        {"VPN away without a card", {tun0, wwan0}, false, true, Route::vpn, std::nullopt},
        {"cellular only", {wwan0}, false, true, Route::cellular, kAwayText},
        {"cellular only, never paired", {wwan0}, false, false, Route::cellular, kAwayText},
        {"no network", {}, false, true, Route::internet, kAwayText},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client client(k.pinned);
        client.report(k.path);
        if (k.advertised) client.advertise();
        EXPECT_EQ(client.m->currentRoute(), k.route);
        EXPECT_EQ(client.m->unreachableReason(), k.reason);
    }

    Client none;
    const QUuid id = none.m->profiles().at(0).id;
    none.m->removeProfile(id);
    ASSERT_FALSE(none.m->selectedID());
    EXPECT_EQ(none.m->unreachableReason(), "Nessun computer selezionato.");
}

TEST(ReconnectNetwork, AwayWithoutRemoteAccessNothingIsTriedUntilTheNetworkChanges) {
    Client client;
    auto& m = *client.m;
    client.report({wwan0});
    m.setPhase(Phase::connected());
    m.beginInterruption(Cause::closed);
    const Interruption unreachable{Cause::closed, Interruption::Unreachable{kAwayText}, 0,
                                   std::nullopt};
    EXPECT_EQ(m.interruption(), unreachable);
    EXPECT_EQ(m.phase(), Phase::connected());
    // A second report of the same loss changes nothing.
    m.beginInterruption(Cause::macSilent);
    m.connectionClosed(std::nullopt);
    client.s.advance(60s);
    EXPECT_EQ(m.interruption(), unreachable);
    EXPECT_FALSE(m.resuming());

    // Losing every network waits for one; the next one is tried a second after it comes.
    client.report({});
    EXPECT_EQ(m.interruption()->stage, Interruption::Stage{Interruption::WaitingForNetwork{}});
    client.s.advance(60s);
    EXPECT_EQ(m.interruption()->attempts, 0);
    client.report({eth0});
    client.advertise();
    EXPECT_EQ(m.interruption()->stage,
              Interruption::Stage{Interruption::Reconnecting{Route::localNetwork}});
    client.s.advance(999ms);
    EXPECT_EQ(m.interruption()->attempts, 0);
    EXPECT_FALSE(m.resuming());
    client.s.advance(1ms);
    EXPECT_EQ(m.interruption()->attempts, 1);
    EXPECT_EQ(m.interruption()->cause, Cause::closed);
}

}  // namespace
}  // namespace kv::client
