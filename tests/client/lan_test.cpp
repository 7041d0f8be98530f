// The client model on a real local network: services published in namespace A are found through
// namespace B's Avahi daemon (DBUS_SYSTEM_BUS_ADDRESS). Run by lan_test.sh.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>

#include "client/fixture.h"
#include "platform/discovery/avahi_service_discovery.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"

namespace kv::client {
namespace {

using Controller = ConnectionManager::Controller;
using LanHost = ConnectionManager::LanHost;

// Checks what a ConnectionManager makes of real Avahi adverts as they appear, vanish and lose
// their daemon. Published keeps one advert alive for as long as the object lives, daemonB stops
// and starts the browsing side's daemon, and until runs the event loop while results arrive. The
// first test compares TXT records with the hosts and controllers read from them, then checks that
// discovery leaves stored data alone. The second follows the denied state through a daemon
// restart. An unset environment variable reads as an empty string, which the tests use to refuse
// to run outside their script.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// avahi-publish in namespace A, in a process group of its own.
class Published {
  public:
    Published(const std::string& name, const std::string& type, int port,
              const std::vector<std::string>& txt) {
        // The inner `env` sets the bus address for avahi-publish alone, so the advert goes to
        // namespace A's daemon while this process keeps its own bus address.
        QStringList args{
            "netns",
            "exec",
            QString::fromStdString(env("KV_NS_A")),
            "env",
            QString::fromStdString("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env("KV_AVAHI_BASE") +
                                   "/" + env("KV_NS_A") + "/bus"),
            "avahi-publish",
            "-s",
            QString::fromStdString(name),
            QString::fromStdString(type),
            QString::number(port)};
        for (const auto& item : txt) args << QString::fromStdString(item);
        // Runs in the child before the program starts. The child becomes leader of a new group
        // whose id is its own pid, so stop() can signal the whole group through the negative pid.
        process_.setChildProcessModifier([] { ::setsid(); });
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start("ip", args);
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~Published() { stop(); }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    // Can be called twice: the destructor does nothing after an explicit stop. The early return
    // also matters because processId() is 0 once the process has ended, and kill with 0 would
    // signal the test's own process group.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(-static_cast<pid_t>(process_.processId()), SIGTERM);
        process_.waitForFinished(10'000);
    }

  private:
    QProcess process_;
};

// Runs the namespace script's daemon control for namespace B.
void daemonB(const char* what) {
    const std::string command = "sh " + env("KV_AVAHI_SCRIPT") + " " + what + " " +
                                env("KV_AVAHI_BASE") + " " + env("KV_NS_B");
    // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool until(const std::function<bool()>& done) {
    return test::pumpUntil(done, std::chrono::seconds(30));
}

TEST(ManagerOnTheLocalNetwork, AdvertsAreReadAsToldAndChangeNothingStored) {
    ASSERT_FALSE(env("KV_NS_A").empty()) << "run under lan_test.sh";
    QtScheduler scheduler;
    test::Computer c(scheduler);
    test::RecordingLog log;
    AvahiServiceDiscovery avahi(scheduler.mainQueue(), scheduler.clock(), log);
    // Uses the test computer's stores but the real Avahi discovery, which is declared earlier so
    // that it outlives the manager.
    auto m = std::make_unique<ConnectionManager>(ConnectionManager::Services{
        scheduler, c.defaults, c.keychain, c.notes, c.log,
        std::make_shared<cloud::CloudDatabase>(
            scheduler, c.storage, std::make_shared<cloud::StaticAccountKey>(Bytes(32, 9))),
        nullptr, &avahi});
    // The first pull and any push must be over before the file is read, or their writes would pass
    // for changes made by discovery.
    ASSERT_TRUE(until([&] { return m->pullEnded() && !m->pushBusy(); }));
    const std::string storedBefore = test::readText(c.defaults.file());

    struct Case {
        const char* name;
        std::vector<std::string> txt;
        std::optional<LanHost> host;
        std::optional<Controller> controller;
    } cases[] = {
        {"NoHosts", {"port=1", "busy=Anna"}, std::nullopt, std::nullopt},
        {"TwoHosts",
         {"hosts=192.168.1.2,,fe80::1"},
         LanHost{{"192.168.1.2", "fe80::1"}, 51920},
         std::nullopt},
        {"PortAbc", {"hosts=a", "port=abc"}, LanHost{{"a"}, 51920}, std::nullopt},
        {"Port70000", {"hosts=a", "port=70000"}, LanHost{{"a"}, 51920}, std::nullopt},
        {"PortMinus", {"hosts=a", "port=-5"}, LanHost{{"a"}, 51920}, std::nullopt},
        {"PortPlus", {"hosts=a", "port=+8080"}, LanHost{{"a"}, 8080}, std::nullopt},
        {"FreeBusyId",
         {"hosts=a", "busy=", "busyid=0a0b0c0d0e0f"},
         LanHost{{"a"}, 51920},
         std::nullopt},
        {"Busy",
         {"hosts=a", "busy=iPad di Anna", "busyid=0a0b0c0d0e0f"},
         LanHost{{"a"}, 51920},
         Controller{"iPad di Anna", "0a0b0c0d0e0f"}},
    };
    std::vector<std::unique_ptr<Published>> published;
    // All are advertised on port 4000, which no expected host carries: the port comes from the TXT
    // record and not from the service itself.
    for (const Case& k : cases)
        published.push_back(std::make_unique<Published>(k.name, "_korvaline._tcp", 4000, k.txt));
    // Names, hosts and controllers are separate maps, so all three are awaited: eight names, seven
    // hosts because NoHosts has none, and one controller.
    ASSERT_TRUE(until([&] {
        return m->discoveredNames().size() == std::size(cases) &&
               m->lanHosts().size() == std::size(cases) - 1 && !m->lanControllers().empty();
    }));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(m->discoveredNames().contains(k.name));
        auto host = m->lanHosts().find(k.name);
        EXPECT_EQ(host == m->lanHosts().end() ? std::nullopt : std::optional(host->second), k.host);
        auto controller = m->lanControllers().find(k.name);
        EXPECT_EQ(controller == m->lanControllers().end() ? std::nullopt
                                                          : std::optional(controller->second),
                  k.controller);
    }
    // Even the advert without hosts gets a transient profile, and none becomes a saved one.
    EXPECT_EQ(m->transientProfiles().size(), std::size(cases));
    EXPECT_TRUE(m->profiles().empty());

    // A computer that stops advertising is gone from what the network shows.
    published.back()->stop();
    // "Busy" is the last row and the only one with a controller, so its departure must empty the
    // controller map as well.
    ASSERT_TRUE(until([&] { return !m->discoveredNames().contains("Busy"); }));
    EXPECT_TRUE(m->lanControllers().empty());

    // VNC services make profiles only while VNC is allowed.
    Published screen("Schermo", "_rfb._tcp", 5900, {});
    // Waiting for the endpoint first gives the next check its meaning: the service is known, yet
    // no profile carries VNC.
    ASSERT_TRUE(until([&] { return m->vncEndpoints().contains("Schermo"); }));
    for (const MacProfile& p : m->transientProfiles()) EXPECT_FALSE(p.vnc.has_value()) << p.name;
    m->settings().setAllowVNC(true);
    // Read after the setting is written, so that whatever differs later could only come from
    // discovery.
    const std::string storedWithVNC = test::readText(c.defaults.file());
    Published other("Vecchio", "_rfb._tcp", 5901, {});
    // Two, because allowing VNC also brings in "Schermo", found while it was still forbidden,
    // along with the newly published "Vecchio".
    ASSERT_TRUE(until([&] {
        int vnc = 0;
        for (const MacProfile& p : m->transientProfiles()) vnc += p.vnc.has_value();
        return vnc == 2;
    }));

    // None of it reached the settings or the synced record.
    EXPECT_EQ(test::readText(c.defaults.file()), storedWithVNC);
    EXPECT_NE(storedBefore, storedWithVNC);  // only the setting itself was written
    // A second manager on the same stores shows what was really kept: after its own pull it must
    // still have no profiles.
    m.reset();
    auto again = c.start(false);
    ASSERT_TRUE(until([&] { return again->pullEnded() && !again->pushBusy(); }));
    EXPECT_TRUE(again->profiles().empty());
}

TEST(ManagerOnTheLocalNetwork, ADaemonThatStopsDeniesTheLocalNetworkUntilItIsBack) {
    ASSERT_FALSE(env("KV_NS_A").empty()) << "run under lan_test.sh";
    QtScheduler scheduler;
    test::Computer c(scheduler);
    test::RecordingLog log;
    AvahiServiceDiscovery avahi(scheduler.mainQueue(), scheduler.clock(), log);
    ConnectionManager m(ConnectionManager::Services{scheduler, c.defaults, c.keychain, c.notes,
                                                    c.log, nullptr, nullptr, &avahi});
    // This advert lives in namespace A and keeps running while B's daemon is down, so "Studio"
    // must be found again without being published anew.
    Published studio("Studio", "_korvaline._tcp", 4000, {"hosts=198.18.0.1"});
    ASSERT_TRUE(until([&] { return m.discoveredNames().contains("Studio"); }));
    EXPECT_FALSE(m.localNetworkDenied());
    daemonB("daemon-stop");
    ASSERT_TRUE(until([&] { return m.localNetworkDenied(); }));
    daemonB("daemon-start");
    ASSERT_TRUE(until([&] { return !m.localNetworkDenied(); }));
    ASSERT_TRUE(until([&] { return m.discoveredNames().contains("Studio"); }));
}

}  // namespace
}  // namespace kv::client
