// Browsing through a real Avahi daemon: services published in namespace A are found through
// namespace B's daemon (whose bus DBUS_SYSTEM_BUS_ADDRESS names). Run by avahi_browse_test.sh,
// which makes the namespaces and tells this program their names.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/discovery/avahi_service_discovery.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/syslog/system_log.h"
#include "support/pump.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Sends the discovery code's log to the test's stderr. A string_view need not end in a null
// character, so each is printed with an explicit length.
struct StderrLog final : SystemLog {
    void write(LogLevel, std::string_view, std::string_view category,
               std::string_view message) override {
        std::fprintf(stderr, "[%.*s] %.*s\n", int(category.size()), category.data(),
                     int(message.size()), message.data());
    }
};

// An unset variable reads as empty, since a std::string must not be built from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A program in namespace A on A's bus, in a process group of its own so that stopping it takes
// whatever it started.
class PeerProcess {
  public:
    // Runs "ip netns exec A env DBUS_SYSTEM_BUS_ADDRESS=unix:path=BASE/A/bus command...". The
    // address has to be overridden because the inherited one names B's bus.
    explicit PeerProcess(const QStringList& command) {
        QStringList args{
            "netns", "exec", QString::fromStdString(env("KV_NS_A")), "env",
            QString::fromStdString("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env("KV_AVAHI_BASE") +
                                   "/" + env("KV_NS_A") + "/bus")};
        args += command;
        // Runs in the child before the program is executed. setsid makes the child leader of a new
        // process group whose id is its pid, which is what lets stop() signal the whole group
        // through the negated pid.
        process_.setChildProcessModifier([] { ::setsid(); });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start("ip", args);
        // Tells only that "ip" was launched, not that the command inside has announced anything,
        // so the tests go on to poll for the service itself.
        started_ = process_.waitForStarted();
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return started_; }
    // May be called more than once: after an explicit stop the destructor finds the process not
    // running and returns. A group that ignores SIGTERM for 10 seconds is killed.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(-static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(10'000)) {
            ::kill(-static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(5'000);
        }
    }

  private:
    QProcess process_;
    bool started_ = false;
};

// Each item of txt is one "key=value" argument for avahi-publish. The service is announced only
// while that program runs, so the caller must hold on to the returned pointer.
std::unique_ptr<PeerProcess> publish(const std::string& name, const std::string& type, int port,
                                     const std::vector<std::string>& txt) {
    QStringList command{"avahi-publish", "-s", QString::fromStdString(name),
                        QString::fromStdString(type), QString::number(port)};
    for (const auto& item : txt) command << QString::fromStdString(item);
    return std::make_unique<PeerProcess>(command);
}

// What a browse has delivered so far.
struct Seen {
    // Replaced as a whole by each delivery, so a service that has gone drops out, whereas states
    // keeps the full sequence.
    std::vector<BrowseResult> results;
    std::vector<ServiceBrowser::State> states;
    int deliveries = 0;

    // The pointer leads into results and is dead after the next delivery. Look the service up
    // again after pumping instead of keeping it.
    const BrowseResult* find(const std::string& name) const {
        auto it = std::find_if(results.begin(), results.end(),
                               [&](const BrowseResult& r) { return r.endpoint.name == name; });
        return it == results.end() ? nullptr : &*it;
    }
    // Empty until the browser first reports, which keeps "no word yet" apart from any real state.
    std::optional<ServiceBrowser::State> state() const {
        return states.empty() ? std::nullopt : std::optional(states.back());
    }
};

class AvahiBrowse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("KV_NS_A").empty()) << "run under avahi_browse_test.sh";
    }

    // Both callbacks write to seen by reference, so it must outlive the browser. The tests declare
    // Seen first, which destroys the browser before it.
    std::unique_ptr<ServiceBrowser> browse(const std::string& type, bool resolveTxt, Seen& seen) {
        auto browser = discovery.makeBrowser(type, resolveTxt);
        browser->start(
            [&seen](const auto& results) {
                seen.results = results;
                ++seen.deliveries;
            },
            [&seen](ServiceBrowser::State s) { seen.states.push_back(s); });
        return browser;
    }

    // Declared in this order because discovery is built from the scheduler's queue and clock and
    // from the log; members are destroyed in reverse, so it also goes before them.
    QtScheduler scheduler;
    StderrLog log;
    AvahiServiceDiscovery discovery{scheduler.mainQueue(), scheduler.clock(), log};
};

TEST_F(AvahiBrowse, CraftedTxtRecordsAreReadAsTheClientReadsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> txt;
        // No hosts key gives no advert at all, while an empty "hosts=" still gives one. Ports abc,
        // 70000 and -5 fall back to 51920, but +8080 reads as 8080. An empty busy also discards
        // its busyid.
        std::optional<LanAdvert> expected;
    } cases[] = {
        {"senza hosts", {"port=4000", "model=Desktop"}, std::nullopt},
        {"hosts con un vuoto",
         {"hosts=192.168.1.2,,fe80::1"},
         LanAdvert{{"192.168.1.2", "fe80::1"}, 51920}},
        {"porta abc", {"hosts=10.0.0.1", "port=abc"}, LanAdvert{{"10.0.0.1"}, 51920}},
        {"porta 70000", {"hosts=10.0.0.1", "port=70000"}, LanAdvert{{"10.0.0.1"}, 51920}},
        {"porta -5", {"hosts=10.0.0.1", "port=-5"}, LanAdvert{{"10.0.0.1"}, 51920}},
        {"porta +8080", {"hosts=10.0.0.1", "port=+8080"}, LanAdvert{{"10.0.0.1"}, 8080}},
        {"busy vuoto",
         {"hosts=", "port=51920", "model=Desktop", "busy=", "busyid=abc"},
         LanAdvert{{}, 51920, "Desktop"}},
        {"occupato",
         {"hosts=10.0.0.2", "busy=iPad di Anna", "busyid=t1"},
         LanAdvert{{"10.0.0.2"}, 51920, std::nullopt, "iPad di Anna", "t1"}},
    };
    // Keyed by name so that one peer can be stopped on its own later; the others stop when the map
    // is destroyed.
    std::map<std::string, std::unique_ptr<PeerProcess>> peers;
    // This is the port of the service itself, apart from any "port" in the TXT record. It rises by
    // one per case.
    int port = 4100;
    for (const auto& c : cases) {
        peers[c.name] = publish(c.name, "_korvaline._tcp", port++, c.txt);
        ASSERT_TRUE(peers[c.name]->started());
    }

    Seen seen;
    auto browser = browse("_korvaline._tcp", true, seen);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            // Waits for the records as well as the names, because a result may have no txt and the
            // loop below dereferences both without checking.
            return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
                auto* r = seen.find(c.name);
                return r && r->txt;
            });
        },
        20s))
        << "found " << seen.results.size();
    EXPECT_EQ(seen.state(), ServiceBrowser::State::ready);
    for (const auto& c : cases) {
        const auto* r = seen.find(c.name);
        EXPECT_EQ(r->endpoint.type, "_korvaline._tcp") << c.name;
        EXPECT_EQ(parseLanAdvert(*r->txt), c.expected) << c.name;
    }

    {
        SCOPED_TRACE("dialling resolves the endpoint afresh");
        // The outer optional tells whether the callback has run, the inner one whether it was
        // given a service.
        std::optional<std::optional<ResolvedService>> answer;
        discovery.resolve(seen.find("porta +8080")->endpoint,
                          [&](std::optional<ResolvedService> s) { answer = std::move(s); });
        ASSERT_TRUE(test::pumpUntil([&] { return answer.has_value(); }, 20s));
        ASSERT_TRUE(answer->has_value());
        // The service's own port: "porta +8080" is the sixth case, so 4100 + 5. The 8080 appears
        // only in the TXT record, which is handed over as published, plus sign included.
        EXPECT_EQ((*answer)->port, 4105);
        EXPECT_EQ((*answer)->addresses, std::vector<std::string>{"198.18.0.1"});
        EXPECT_EQ((*answer)->txt.at("port"), "+8080");
    }

    peers["occupato"]->stop();
    ASSERT_TRUE(test::pumpUntil([&] { return !seen.find("occupato"); }, 20s))
        << "a service whose publisher went is still listed";
    EXPECT_TRUE(seen.find("senza hosts"));

    {
        SCOPED_TRACE("an instance that is gone resolves to nothing");
        // Built by hand, since the browse no longer lists an endpoint to copy.
        const ServiceEndpoint gone{"occupato", "_korvaline._tcp", "local"};
        std::optional<std::optional<ResolvedService>> answer;
        discovery.resolve(gone, [&](std::optional<ResolvedService> s) { answer = std::move(s); });
        ASSERT_TRUE(test::pumpUntil([&] { return answer.has_value(); }, 30s));
        EXPECT_FALSE(answer->has_value());
    }
}

// The publisher does send a TXT record, so the missing txt comes from browsing with resolveTxt
// false.
TEST_F(AvahiBrowse, ScreenSharingServicesAreFoundWithoutTheirRecords) {
    auto vnc = publish("Schermo condiviso", "_rfb._tcp", 5900, {"hosts=10.0.0.9"});
    auto own = publish("Altro", "_korvaline._tcp", 4200, {"hosts=10.0.0.9"});
    Seen seen;
    auto browser = browse("_rfb._tcp", false, seen);
    ASSERT_TRUE(test::pumpUntil([&] { return seen.find("Schermo condiviso"); }, 20s));
    EXPECT_FALSE(seen.find("Schermo condiviso")->txt);
    EXPECT_FALSE(seen.find("Altro")) << "another type's service";
}

TEST_F(AvahiBrowse, ARecordThatChangesIsDeliveredAgain) {
    // The probe announces busy=prima, then busy=dopo a second later, as the server does when a
    // device takes control.
    PeerProcess probe({KV_ADVERTISE_PROBE, "Cambio", "4300", "8"});
    Seen seen;
    auto browser = browse("_korvaline._tcp", true, seen);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto* r = seen.find("Cambio");
            // The record may be unresolved or still hold "prima", and at() throws on a missing
            // key, so each step is checked before the next.
            return r && r->txt && r->txt->count("busy") && r->txt->at("busy") == "dopo";
        },
        20s));
}

// One browser must go from ready to denied and back to ready without being started again.
TEST_F(AvahiBrowse, ADaemonThatStopsDeniesUntilItRunsAgain) {
    auto peer = publish("Sempre", "_korvaline._tcp", 4400, {"hosts=10.0.0.3"});
    Seen seen;
    auto browser = browse("_korvaline._tcp", true, seen);
    ASSERT_TRUE(test::pumpUntil([&] { return seen.find("Sempre"); }, 20s));
    ASSERT_EQ(seen.state(), ServiceBrowser::State::ready);

    // A format string: the %s takes the action, giving for instance "SCRIPT daemon-stop BASE B".
    const std::string control =
        std::string(KV_AVAHI_SCRIPT) + " %s " + env("KV_AVAHI_BASE") + " " + env("KV_NS_B");
    auto daemon = [&](const char* what) {
        // The 32 spare bytes hold the action and the terminating null; the longest action,
        // "daemon-start", has 12 characters.
        std::vector<char> command(control.size() + 32);
        std::snprintf(command.data(), command.size(), control.c_str(), what);
        return std::system(command.data());
    };
    ASSERT_EQ(daemon("daemon-stop"), 0);
    // State and results arrive through separate callbacks, so wait until both show that the daemon
    // has gone.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return seen.state() == ServiceBrowser::State::denied && seen.results.empty(); },
        20s));

    {
        SCOPED_TRACE("a browse started while the daemon is away");
        // Has a Seen of its own, so that its first state cannot be confused with the one the older
        // browse reported.
        Seen late;
        auto lateBrowser = browse("_korvaline._tcp", true, late);
        ASSERT_TRUE(test::pumpUntil([&] { return late.state().has_value(); }));
        EXPECT_EQ(late.state(), ServiceBrowser::State::denied);
    }

    ASSERT_EQ(daemon("daemon-start"), 0);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return seen.state() == ServiceBrowser::State::ready && seen.find("Sempre"); }, 30s))
        << "the browse did not come back with the daemon";
}

TEST_F(AvahiBrowse, TheServerRoleIsFoundWithItsHostsAndPort) {
    // The whole program on a private desktop in namespace A.
    const std::string script =
        "mkdir -p \"$XDG_CONFIG_HOME/korvaline\" && "
        "printf '{\"macRole\":{\"string\":\"server\"}}' > "
        "\"$XDG_CONFIG_HOME/korvaline/defaults.json\" && "
        "exec \"$0\"";
    // The argument after the script becomes the shell's $0, so exec replaces the shell with the
    // program once the role has been written. XDG_CONFIG_HOME is expanded by that shell, in the
    // peer's environment and not in this one.
    PeerProcess server({"env", "KV_KEYRING=1", KV_WITH_DESKTOP, "sh", "-c",
                        QString::fromStdString(script), KV_KORVALINE_PATH});
    ASSERT_TRUE(server.started());
    Seen seen;
    auto browser = browse("_korvaline._tcp", true, seen);
    // Records of the other tests may linger in the daemon's cache; none of them has both hosts
    // and a model.
    std::optional<LanAdvert> advert;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& r : seen.results) {
                auto a = r.txt ? parseLanAdvert(*r.txt) : std::nullopt;
                if (a && a->model && !a->hosts.empty()) advert = a;
            }
            return advert.has_value();
        },
        90s))
        << "the server was not found";
    // Its addresses, then its host name.
    ASSERT_FALSE(advert->hosts.empty());
    EXPECT_EQ(advert->hosts.front(), "198.18.0.1");
    EXPECT_EQ(advert->port, 51920);
    EXPECT_FALSE(advert->busyName) << "nobody controls it";
}

}  // namespace
}  // namespace kv
