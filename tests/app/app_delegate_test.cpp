// The delegate on virtual time with a scripted desktop, router and cloud: the server start-up and
// every way the program quits.

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>

#include "app/app_delegate.h"
#include "remote_access/manager_fakes.h"
#include "server/korvaline_server.h"
#include "server/preferences.h"
#include "session_fakes.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The scripted cloud, except that an offline card can be held unanswered: a cloud that hangs.
class HoldingCloud final : public remote_access::RemoteCloud {
  public:
    explicit HoldingCloud(test::FakeCloud& inner) : inner_(inner) {}
    // Set by a test once the server is up. It affects only cards published as offline; every other
    // call goes straight to the inner fake, even while this is true.
    bool holdOffline = false;
    // Completions of held cards, oldest first. Each must be run once at most, so whoever answers
    // them mid-test also clears the list; the fixture's destructor answers what remains.
    std::vector<remote_access::CloudDone> held;

    void publish(const remote_access::RemoteEndpoint& card,
                 remote_access::CloudDone done) override {
        if (holdOffline && card.online == false) {
            // The inner fake never sees a held card, so it is recorded here by hand:
            // publishedOffline() and counts of published cards then treat it as sent, though its
            // completion is still pending.
            inner_.published.push_back(card);
            held.push_back(std::move(done));
            return;
        }
        inner_.publish(card, std::move(done));
    }
    void beat(const Bytes& f, Date at, remote_access::CloudDone done) override {
        inner_.beat(f, at, std::move(done));
    }
    void remove(const Bytes& f, remote_access::CloudDone done) override {
        inner_.remove(f, std::move(done));
    }
    void fetchSignals(
        const cloud::ZoneID& zone, std::optional<cloud::ChangeToken> token,
        std::function<void(Result<remote_access::SignalBatch, remote_access::CloudFailure>)> done)
        override {
        inner_.fetchSignals(zone, std::move(token), std::move(done));
    }
    void deleteSignalRecords(std::vector<cloud::RecordID> ids,
                             remote_access::CloudDone done) override {
        inner_.deleteSignalRecords(std::move(ids), std::move(done));
    }
    void sendPong(const traversal::HolePunch::Pong& pong, remote_access::CloudDone done) override {
        inner_.sendPong(pong, std::move(done));
    }
    void sendAnswer(const traversal::HolePunch::Answer& answer, const cloud::ZoneID& zone,
                    remote_access::CloudDone done) override {
        inner_.sendAnswer(answer, zone, std::move(done));
    }

  private:
    test::FakeCloud& inner_;
};

// Runs the delegate against fakes that share one virtual clock, so no test waits in real time.
// Quitting, relaunching and onboarding only bump counters: the test process lives on and can check
// how often each was asked for.
class AppDelegateTest : public testing::Test {
  protected:
    AppDelegateTest()
        : desktop(sched),
          defaults(tmp.path() / "defaults.json"),
          launchAtLogin(tmp.path() / "autostart.desktop"),
          router(std::make_shared<test::FakeRouter>(sched)),
          holding(std::make_shared<HoldingCloud>(cloud)) {
        sched.setWallStart(Date::fromSince1970(1'750'000'000));
        router->natPMPAddress = router->stunHost = "203.0.113.7";
        router->natPMPGrants = 45000;
        EXPECT_TRUE(defaults.setString("macRole", "server"));
    }
    ~AppDelegateTest() override {
        // Whatever the cloud still holds is answered before the models go.
        for (auto& done : holding->held) done(std::nullopt);
        // The delegate goes while every fake it refers to still exists; the second that follows
        // lets work already queued on the scheduler run before the members are destroyed.
        delegate.reset();
        sched.advance(1s);
    }

    // Builds the delegate without launching it. The server is made by a callback that captures the
    // fixture, and it gets `holding` rather than `cloud`, so each of its cloud calls passes
    // through the wrapper.
    void makeDelegate() {
        AppDelegate::Environment env{sched, defaults, launchAtLogin, log, {}, {}, {}};
        env.directory = tmp.path() / "data";
        env.makeServer = [this](Preferences& prefs) {
            return std::make_unique<KorvalineServer>(KorvalineServer::Environment{
                sched,
                prefs,
                desktop.host,
                log,
                SecurityMonitor::Services{sched, log, nullptr, nullptr, tmp.path() / "data"},
                nullptr,
                {},
                KorvalineServer::Environment::Remote{defaults, router, holding, nullptr},
                tmp.path() / "data",
                0,
                "Mac di Marco",
                "Linux PC"});
        };
        env.showOnboarding = [this] { ++onboardings; };
        env.quit = [this] { ++quits; };
        env.spawnRelaunch = [this] { ++relaunches; };
        delegate = std::make_unique<AppDelegate>(std::move(env));
    }

    // Starts the server role with remote access as stored, and lets its first pass publish.
    void startServer(bool remoteAccess) {
        // Stored before the launch, so the server finds the setting on its first pass; the 100 ms
        // afterwards are virtual and count in sched.elapsed().
        ASSERT_TRUE(defaults.setBool("remoteAccess", remoteAccess));
        makeDelegate();
        delegate->launch();
        sched.advance(100ms);
        if (remoteAccess) {
            ASSERT_FALSE(cloud.published.empty()) << "the first pass published";
        }
    }

    // Counts requests with a zero second value, the lifetime by which NAT-PMP deletes a mapping.
    // The list grows over the whole test, so a test with several cases clears it between them.
    std::size_t mappingRemovals() const {
        return static_cast<std::size_t>(std::count_if(router->natPMPMaps.begin(),
                                                      router->natPMPMaps.end(),
                                                      [](const auto& m) { return m.second == 0; }));
    }
    // Looks at the last card only: an online card published after the offline one makes this
    // false, as does an empty list.
    bool publishedOffline() const {
        return !cloud.published.empty() && cloud.published.back().online == false;
    }

    // The order of the members matters. The scheduler precedes the fakes built on it, `cloud`
    // precedes the wrapper that keeps a reference to it, and the delegate comes last so that it is
    // destroyed first.
    test::TempDir tmp;
    test::VirtualScheduler sched;
    test::NullLog log;
    test::FakeDesktop desktop;
    UserDefaults defaults;
    LaunchAtLogin launchAtLogin;
    std::shared_ptr<test::FakeRouter> router;
    test::FakeCloud cloud{sched};
    std::shared_ptr<HoldingCloud> holding;
    std::unique_ptr<AppDelegate> delegate;
    int onboardings = 0;
    int quits = 0;
    int relaunches = 0;
};

TEST_F(AppDelegateTest, QuitWithRemoteAccessOnWaitsForTheMappingAndTheOfflineCard) {
    startServer(true);
    ASSERT_TRUE(delegate->server().remoteAccess()->mapping()) << "the first pass mapped the port";
    ASSERT_EQ(mappingRemovals(), 0u);

    delegate->terminate();
    // terminate() has returned but no virtual time has passed, so a quit counted here would mean
    // the clean-up was not awaited.
    EXPECT_EQ(quits, 0) << "nothing ends before the mapping is gone";
    sched.runUntilIdle();
    EXPECT_EQ(mappingRemovals(), 1u);
    EXPECT_TRUE(publishedOffline());
    EXPECT_EQ(quits, 1);
    // The 100 ms spent in startServer() are included, which leaves under 900 ms for the removal
    // and the card together.
    EXPECT_LT(sched.elapsed(), 1s) << "no wait for the limit once both are done";

    // The limit's timer was cancelled with it: nothing more at 3 s.
    sched.advance(5s);
    EXPECT_EQ(quits, 1);
}

TEST_F(AppDelegateTest, AHangingRemovalIsCutAtThreeSecondsAndASecondQuitStartsNothing) {
    startServer(true);
    holding->holdOffline = true;
    const Duration start = sched.elapsed();

    delegate->terminate();
    sched.advance(1s);
    ASSERT_EQ(holding->held.size(), 1u) << "the offline card is on its way";
    EXPECT_EQ(mappingRemovals(), 1u);

    // Esci again, a signal: the quit under way is the only one.
    delegate->terminate();
    delegate->relaunchApp();
    sched.advance(1s);
    EXPECT_EQ(mappingRemovals(), 1u);
    EXPECT_EQ(holding->held.size(), 1u);
    EXPECT_EQ(quits, 0);

    // Stops 1 ms short of the limit, counted from the first terminate(). With start at 100 ms and
    // a 3 s limit, 2.1 s have elapsed, so this advances 999 ms to 3.099 s. The second quit request
    // must not have moved the deadline.
    sched.advance(start + AppDelegate::kQuitLimit - sched.elapsed() - 1ms);
    EXPECT_EQ(quits, 0);
    sched.advance(1ms);
    EXPECT_EQ(quits, 1) << "cut at the limit";

    // The late answer changes nothing.
    for (auto& done : holding->held) done(std::nullopt);
    // Emptied so that the destructor does not run the same completions again.
    holding->held.clear();
    sched.advance(5s);
    EXPECT_EQ(quits, 1);
}

TEST_F(AppDelegateTest, QuitEndsAtOnceWithRemoteAccessOffOrAfterSwitchingToClient) {
    struct Case {
        const char* name;
        bool remoteAccess;
        // Written after the server has launched: the decision must follow the role stored when
        // quitting, not the one the process started with.
        const char* storedAtQuit;
    };
    for (const Case& c :
         {Case{"remote access off", false, "server"}, Case{"switched to client", true, "client"},
          Case{"role cleared", true, "nessuno"}}) {
        SCOPED_TRACE(c.name);
        // One fixture serves all cases, so counters and the stored role are set afresh; published
        // cards pile up and are compared by count instead.
        quits = 0;
        router->natPMPMaps.clear();
        ASSERT_TRUE(defaults.setString("macRole", "server"));
        startServer(c.remoteAccess);
        ASSERT_TRUE(defaults.setString("macRole", c.storedAtQuit));
        const std::size_t published = cloud.published.size();

        // The callback would deliver a postponed answer. With an immediate reply it must never
        // run, including during the 4 s below, which also outlast the quit limit.
        EXPECT_EQ(delegate->shouldTerminate([] { ADD_FAILURE() << "no later reply"; }),
                  AppDelegate::Reply::terminateNow);
        delegate->terminate();
        EXPECT_EQ(quits, 1);
        sched.advance(4s);
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(mappingRemovals(), 0u) << "a client-bound process leaves the mapping alone";
        EXPECT_EQ(cloud.published.size(), published);
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, RelaunchStartsTheNextCopyThenQuitsThroughTheSamePath) {
    startServer(false);
    ASSERT_TRUE(delegate->saveRole(MacRole::client));
    EXPECT_EQ(defaults.string("macRole"), "client");
    EXPECT_EQ(relaunches, 1);
    // No time is advanced: with remote access off there is nothing to wait for, so saveRole()
    // itself gets as far as quitting.
    EXPECT_EQ(quits, 1);
}

TEST_F(AppDelegateTest,
       ServerStartShowsOnboardingOnceWhenAPermissionIsMissingAndRefreshesEveryThreeSeconds) {
    struct Case {
        bool screen, access;
        int onboardings;
        // Defaults to true, so only the last case, with both other permissions granted, tests it
        // alone.
        bool posting = true;  // XTEST
    };
    for (const Case& c : {Case{true, true, 0}, Case{false, true, 1}, Case{true, false, 1},
                          Case{false, false, 1}, Case{true, true, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.screen << c.access << c.posting);
        desktop.permissions.screen = c.screen;
        desktop.permissions.access = c.access;
        desktop.permissions.posting = c.posting;
        desktop.permissions.refreshes = 0;
        onboardings = 0;
        startServer(false);
        EXPECT_EQ(onboardings, c.onboardings);
        const int atStart = desktop.permissions.refreshes;
        EXPECT_GE(atStart, 1) << "read at start";
        // Reaches 2.9 s after launch, just before the first periodic refresh.
        sched.advance(2800ms);
        EXPECT_EQ(desktop.permissions.refreshes, atStart);
        // Reaches 9.0 s after launch, so the refreshes at 3, 6 and 9 s make three.
        sched.advance(100ms + 6s);
        EXPECT_EQ(desktop.permissions.refreshes, atStart + 3) << "and every 3 s after";
        EXPECT_EQ(onboardings, c.onboardings) << "offered once per launch";
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, WithoutARoleNothingStartsAndClosingThePickerQuits) {
    // Differs from the valid role only in its capital S: the match is case-sensitive, and an
    // unknown value counts as no role.
    ASSERT_TRUE(defaults.setString("macRole", "Server"));
    makeDelegate();
    delegate->launch();
    sched.advance(10s);
    EXPECT_FALSE(delegate->hasServer());
    EXPECT_FALSE(delegate->hasClient());
    EXPECT_FALSE(delegate->hasSecurity());
    EXPECT_EQ(desktop.permissions.refreshes, 0);
    EXPECT_TRUE(delegate->quitsAfterLastWindowClosed());
    // The same delegate now answers differently without a new launch, so the stored role is read
    // on each call.
    ASSERT_TRUE(defaults.setString("macRole", "server"));
    EXPECT_FALSE(delegate->quitsAfterLastWindowClosed());
}

}  // namespace
}  // namespace kv
