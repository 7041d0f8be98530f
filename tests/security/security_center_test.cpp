/*
 * Tests how SecurityCenter turns records in a shared cloud zone into a list, desktop alerts and a
 * badge. The first group runs on an in-memory store and virtual time: a second database on the
 * same store plays another device, and run() must be called before a result is read. The second
 * group uses a SQLite file, real time and a Qt event loop, and starts this same binary again as
 * uploader or reader. There the parent has to be subscribed before the uploader writes, so that
 * the new records raise alerts.
 */
#include "security/security_center.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>

#include "platform/cloud/memory_storage.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "security/security_monitor.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using Kind = SecurityEvent::Kind;
using namespace std::chrono_literals;

// Stands for a computer with no cloud account: asking for the key fails, so a database built on it
// can't do any work for the center.
struct NoAccount final : cloud::AccountKeyProvider {
    Result<Bytes, Failure> accountKey() override { return kv::fail(Failure::noAccount); }
};

class CenterTest : public ::testing::Test {
  protected:
    CenterTest() { make(); }

    // The old center is destroyed before the new one is built, so two never listen on the same
    // database. Defaults and store stay, which makes a second call act like a restart of the
    // program.
    void make() {
        center.reset();
        center = std::make_unique<SecurityCenter>(
            SecurityCenter::Services{scheduler, defaults, notes, db});
    }
    void run() { scheduler.advance(1s); }
    // Fails the test if the callback has not come within one second of virtual time, and so also
    // checks that activation reports back when it has nothing to do.
    void activate(bool mayAsk = false) {
        bool done = false;
        center->activate(mayAsk, [&] { done = true; });
        run();
        EXPECT_TRUE(done);
    }
    // Another device of the account writes into the same store.
    void upload(const std::vector<SecurityEvent>& events, std::vector<cloud::Record> extra = {}) {
        // A separate database object over the same store and key. The zone is saved first because
        // the records need it; both requests are queued and finish during run().
        auto other = otherDatabase();
        bool saved = false;
        other->modifyRecordZones({securityZoneID()}, {}, scheduler.mainQueue(), [](auto) {});
        for (const auto& e : events) extra.push_back(e.makeRecord());
        other->modifyRecords(std::move(extra), {}, cloud::SavePolicy::allKeys, true,
                             scheduler.mainQueue(), [&](auto r) { saved = r.ok(); });
        run();
        ASSERT_TRUE(saved);
    }
    std::shared_ptr<cloud::CloudDatabase> otherDatabase() {
        return std::make_shared<cloud::CloudDatabase>(
            scheduler, store, std::make_shared<cloud::StaticAccountKey>(key));
    }
    // A failed fetch leaves the list empty as well.
    std::vector<cloud::Subscription> subscriptions() {
        std::vector<cloud::Subscription> out;
        db->fetchAllSubscriptions(scheduler.mainQueue(), [&](auto r) {
            if (r) out = *r;
        });
        run();
        return out;
    }
    // Reads the zone from its beginning and takes success as proof that it is there; the records
    // themselves are not looked at.
    bool zoneExists() {
        bool exists = false;
        db->recordZoneChanges(securityZoneID(), std::nullopt, {}, scheduler.mainQueue(),
                              [&](auto r) { exists = r.ok(); });
        run();
        return exists;
    }
    static SecurityEvent at(double date, std::string title = "t") {
        return SecurityEvent::make(Kind::authFailed, Date{date}, "Studio", std::move(title), "b");
    }

    test::VirtualScheduler scheduler;
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    test::FakeNotifications notes{scheduler.mainQueue()};
    Bytes key = Bytes(32, 9);
    std::shared_ptr<cloud::MemoryStorage> store = cloud::makeMemoryStorage();
    // otherDatabase() uses scheduler, store and key, so this member has to stay below them.
    std::shared_ptr<cloud::CloudDatabase> db = otherDatabase();
    std::unique_ptr<SecurityCenter> center;
};

TEST_F(CenterTest, UndecidedPermissionWithoutLeaveTouchesNothing) {
    EXPECT_EQ(center->status(), "Non configurato");
    // With the permission undecided and no leave to ask, activation stops before it creates a
    // zone, a subscription or a prompt. With leave it asks once and goes on.
    notes.authorization = NotificationAuthorization::notDetermined;
    activate(false);
    EXPECT_EQ(center->status(), "Si attiveranno alla prima connessione.");
    EXPECT_FALSE(zoneExists());
    EXPECT_TRUE(subscriptions().empty());
    EXPECT_EQ(notes.requests, 0);

    activate(true);  // with leave, the answer decides
    EXPECT_EQ(notes.requests, 1);
    EXPECT_EQ(center->status(), "Attive");
}

TEST_F(CenterTest, ActivationSubscribesAndListsTheZoneNewestFirst) {
    // These two are dated 50 and 60, later than the three ordinary events, so they would head the
    // list if they were let in. One has dashes for its texts, the other a kind that this program
    // doesn't know.
    cloud::Record placeholder =
        SecurityEvent::make(Kind::accessGranted, Date{50}, "-", "-", "-").makeRecord();
    cloud::Record strange = at(60).makeRecord();
    strange.values["kind"] = std::string("Blocked");
    upload({at(10, "a"), at(30, "c"), at(20, "b")}, {placeholder, strange});

    // Loading starts and ends inside activate(), so only the signal can catch it being true.
    bool loadingSeen = false;
    QObject::connect(center.get(), &SecurityCenter::isLoadingChanged,
                     [&] { loadingSeen |= center->isLoading(); });
    activate();
    EXPECT_EQ(center->status(), "Attive");
    EXPECT_TRUE(loadingSeen);
    EXPECT_FALSE(center->isLoading());
    std::vector<std::string> titles;
    for (const auto& e : center->events()) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(subscriptions(), std::vector<cloud::Subscription>{SecurityCenter::subscription()});

    // Refused notifications do not stop the alerts from being set up.
    notes.authorization = NotificationAuthorization::denied;
    notes.grants = false;
    // Activating again with the same subscription in place must leave one, not two.
    activate();
    EXPECT_EQ(center->status(), "Attive (notifiche disattivate nelle impostazioni del desktop)");
    EXPECT_EQ(subscriptions().size(), 1u);
}

TEST_F(CenterTest, KeepsTheNewest200OfALargeZone) {
    std::vector<SecurityEvent> many;
    // 7919 and 250 share no factor, so i * 7919 % 250 takes each value from 0 to 249 once, out of
    // order: 0, 169, 88 and so on. The dates are 1000 to 1249, and the newest 200 run from 1249
    // down to 1050.
    for (int i = 0; i < 250; ++i) many.push_back(at(1000 + ((i * 7919) % 250)));
    upload(many);
    activate();
    ASSERT_EQ(center->events().size(), 200u);
    EXPECT_EQ(center->events().front().date.sinceReference, 1249);
    EXPECT_EQ(center->events().back().date.sinceReference, 1050);
    EXPECT_TRUE(std::is_sorted(center->events().begin(), center->events().end(),
                               [](const auto& a, const auto& b) { return a.date > b.date; }));
}

TEST_F(CenterTest, WithoutAnAccountNothingIsRequested) {
    // The center keeps the database it was built with, so it must be rebuilt after the swap.
    db = std::make_shared<cloud::CloudDatabase>(scheduler, store, std::make_shared<NoAccount>());
    make();
    activate();
    EXPECT_EQ(center->status(), "Accedi al cloud per ricevere gli avvisi.");
    EXPECT_TRUE(center->events().empty());
    // Looking for the zone needs a database that has a key, or the check would fail for want of an
    // account and prove nothing.
    db = otherDatabase();
    EXPECT_FALSE(zoneExists());
}

TEST_F(CenterTest, AFailedRefreshKeepsTheList) {
    upload({at(1), at(2)});
    activate();
    ASSERT_EQ(center->events().size(), 2u);
    // Injected after the list is filled, so it hits the refresh: the error shows in the status
    // while the two events remain.
    store->injectFailure(cloud::Operation::zoneChanges,
                         cloud::makeError(cloud::ErrorCode::networkFailure));
    center->refresh();
    run();
    EXPECT_EQ(center->events().size(), 2u);
    EXPECT_EQ(center->status(),
              "Errore del cloud: " +
                  cloud::makeError(cloud::ErrorCode::networkFailure).localizedDescription());
    EXPECT_FALSE(center->isLoading());
}

TEST_F(CenterTest, AnUnknownRecordTypeIsTaughtWithAPlaceholder) {
    // The injected failure meets the first attempt to subscribe. The center then saves a
    // placeholder record, which makes the type known, and the second attempt succeeds.
    store->injectFailure(cloud::Operation::modifySubscriptions,
                         cloud::makeError(cloud::ErrorCode::unknownItem));
    upload({at(5)});
    activate();
    EXPECT_EQ(center->status(), "Attive");
    EXPECT_EQ(subscriptions().size(), 1u);
    ASSERT_EQ(center->events().size(), 1u);
    // The placeholder was saved and deleted again.
    std::size_t deletions = 0;
    // A deleted record stays visible as a deletion to a reader that starts without a token. A
    // failed read yields 99, which can't pass for the expected 1.
    db->recordZoneChanges(securityZoneID(), std::nullopt, {}, scheduler.mainQueue(),
                          [&](auto r) { deletions = r ? r->deletions.size() : 99; });
    run();
    EXPECT_EQ(deletions, 1u);

    // Any help from a placeholder is limited to the unknown type; this code goes straight to the
    // status.
    store->injectFailure(cloud::Operation::modifySubscriptions,
                         cloud::makeError(cloud::ErrorCode::quotaExceeded));
    activate();
    EXPECT_TRUE(center->status().starts_with("Errore del cloud: "));
}

TEST_F(CenterTest, EnabledIsStoredAndAppliedOnEveryAssignment) {
    EXPECT_TRUE(center->enabled());
    int changes = 0;
    QObject::connect(center.get(), &SecurityCenter::enabledChanged, [&] { ++changes; });
    activate();
    ASSERT_EQ(subscriptions().size(), 1u);

    // Switching off removes the subscription from the cloud and stores the choice, so the center
    // built below starts disabled.
    center->setEnabled(false);
    run();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(center->status(), "Disattivate");
    EXPECT_TRUE(subscriptions().empty());
    EXPECT_EQ(defaults.boolValue("securityAlerts"), false);
    activate();  // nothing while off
    EXPECT_EQ(center->status(), "Disattivate");

    make();
    EXPECT_FALSE(center->enabled());
    center->setEnabled(true);
    run();
    EXPECT_EQ(center->status(), "Attive");
    center->setEnabled(false);
    run();
    center->setEnabled(true);  // the current value again: a full activation
    // Two activations are started with no run() between them, so they overlap; a single
    // subscription must come out of it.
    center->setEnabled(true);
    run();
    EXPECT_EQ(center->status(), "Attive");
    EXPECT_EQ(subscriptions().size(), 1u);
    EXPECT_EQ(defaults.boolValue("securityAlerts"), true);
}

TEST_F(CenterTest, NewRecordsOfAnyDeviceRaiseAnAlertAndTheBadge) {
    activate();
    // Uploaded after activation, through the other database. The subscription makes them arrive as
    // alerts, one for each record, and the badge counts them.
    upload({at(1, "Raffica"), at(2, "Blocco")});
    scheduler.advance(2s);
    ASSERT_EQ(notes.posted.size(), 2u);
    EXPECT_EQ(notes.posted[0].title, "Raffica");
    EXPECT_EQ(notes.posted[0].body, "b");
    EXPECT_EQ(notes.badge, 2);
    EXPECT_TRUE(center->events().empty());  // the list waits for a refresh

    // Connected only now, so the changes of the activation aren't counted. The four signals have
    // the same signature, which lets one loop go through them.
    int changes = 0;
    for (auto signal : {&SecurityCenter::eventsChanged, &SecurityCenter::statusChanged,
                        &SecurityCenter::isLoadingChanged, &SecurityCenter::enabledChanged})
        QObject::connect(center.get(), signal, [&] { ++changes; });
    center->markSeen();
    EXPECT_EQ(notes.badge, 0);
    EXPECT_EQ(changes, 0);
}

// ---- several processes sharing one store ----

// The other processes of the test below: this same binary, started with a role (kept out of test
// discovery by its suite's name).
TEST(SecurityCrossProcessChild, Run) {
    const char* role = std::getenv("KV_SECURITY_ROLE");
    ASSERT_TRUE(role)
        << "run by CrossProcess.OneDeviceUploadsAnotherListsAndAnotherStoreSeesNothing";
    // runChild() sets all three variables together, so with a role present the store and key are
    // there too.
    const std::string store = std::getenv("KV_SECURITY_STORE");
    auto key = fromHex(std::getenv("KV_SECURITY_KEY"));
    ASSERT_TRUE(key);
    QtScheduler scheduler;
    auto db =
        std::make_shared<cloud::CloudDatabase>(scheduler, cloud::makeSqliteStorage(store),
                                               std::make_shared<cloud::StaticAccountKey>(*key));
    test::TempDir dir;
    QEventLoop loop;
    // Ends the wait with code 1 after 20 s, so a child that gets stuck fails its assertion instead
    // of hanging.
    QTimer::singleShot(20'000, &loop, [&] { loop.exit(1); });

    if (std::string(role) == "uploader") {
        test::RecordingLog log;
        SecurityMonitor monitor({scheduler, log, nullptr, db, dir.path()});
        monitor.setMacName("Studio");
        monitor.record(Kind::authFailed, "198.51.100.7", "Tentativo di accesso bloccato",
                       "Verifica crittografica fallita.");
        monitor.record(Kind::devicePaired, std::nullopt, "Nuovo dispositivo autorizzato", "«iPad»");
        // Done once both records are in the store; one read at a time, so that none is left
        // in flight at the end.
        std::function<void()> poll = [&] {
            // No token is passed, so each read returns the whole zone and the size is the total so
            // far, not what was added since the last read.
            db->recordZoneChanges(securityZoneID(), std::nullopt, {}, scheduler.mainQueue(),
                                  [&](Result<cloud::ZoneChanges, cloud::Error> r) {
                                      if (r && r->modifications.size() == 2)
                                          loop.exit(0);
                                      else
                                          QTimer::singleShot(50, poll);
                                  });
        };
        poll();
        ASSERT_EQ(loop.exec(), 0) << monitor.cloudStatus();
        // The monitor's own completions follow the commit.
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
        EXPECT_TRUE(monitor.cloudStatus().starts_with("Attivo")) << monitor.cloudStatus();
    } else {
        UserDefaults defaults(dir / "defaults.json");
        test::FakeNotifications notes(scheduler.mainQueue());
        SecurityCenter center({scheduler, defaults, notes, db});
        center.activate(false, [&] { loop.exit(0); });
        ASSERT_EQ(loop.exec(), 0);
        // The parent searches for these two lines in the output, so their wording and line ends
        // must match what it looks for.
        std::cout << "STATUS " << center.status() << "\nEVENTS " << center.events().size() << "\n";
    }
}

class CrossProcess : public ::testing::Test {
  protected:
    // Runs this binary as one of the roles above; its standard output.
    std::string runChild(const std::string& role, const std::filesystem::path& storePath,
                         const Bytes& accountKey) {
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("KV_SECURITY_ROLE", QString::fromStdString(role));
        env.insert("KV_SECURITY_STORE", QString::fromStdString(storePath.string()));
        env.insert("KV_SECURITY_KEY", QString::fromStdString(toHex(accountKey)));
        child.setProcessEnvironment(env);
        // Error output goes straight to the parent's own, where it helps to explain a failure;
        // standard output is kept for the return value.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=SecurityCrossProcessChild.Run", "--gtest_brief=1"});
        EXPECT_TRUE(child.waitForStarted(10'000));
        // The parent's own event loop keeps turning while the child works.
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
        // A child that has already finished would not emit the signal again, so waiting then would
        // last the full minute. That minute exceeds the child's own 20 s, so a stuck child
        // normally ends by itself first.
        if (child.state() != QProcess::NotRunning) loop.exec();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << role;
        return child.readAllStandardOutput().toStdString();
    }
    // Checks the condition every 20 ms and returns when it holds or the limit is over. Running out
    // of time is no failure here, so callers must check the outcome themselves.
    void spin(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        tick.start(20);
        QTimer::singleShot(limit.count(), &loop, &QEventLoop::quit);
        if (!done()) loop.exec();
    }

    test::TempDir dir;
    QtScheduler scheduler;
};

TEST_F(CrossProcess, OneDeviceUploadsAnotherListsAndAnotherStoreSeesNothing) {
    const auto storePath = dir / "iCloud.it.korvaline.remote.sqlite";
    const Bytes key(32, 0x42);
    auto db = std::make_shared<cloud::CloudDatabase>(
        scheduler, cloud::makeSqliteStorage(storePath.string()),
        std::make_shared<cloud::StaticAccountKey>(key));
    UserDefaults defaults(dir / "defaults.json");
    test::FakeNotifications notes(scheduler.mainQueue());
    SecurityCenter center({scheduler, defaults, notes, db});
    bool activated = false;
    // Has to be complete before the uploader starts: the zone is empty at this point, and the
    // subscription is what reports the two records later.
    center.activate(false, [&] { activated = true; });
    spin(10s, [&] { return activated; });
    ASSERT_TRUE(activated);
    ASSERT_EQ(center.status(), "Attive");
    EXPECT_TRUE(center.events().empty());

    runChild("uploader", storePath, key);
    spin(10s, [&] { return notes.posted.size() >= 2; });
    ASSERT_EQ(notes.posted.size(), 2u);
    std::set<std::string> titles;
    // Compared as a set because the two alerts may arrive in either order.
    for (const auto& n : notes.posted) titles.insert(n.title);
    EXPECT_EQ(titles, (std::set<std::string>{"Tentativo di accesso bloccato",
                                             "Nuovo dispositivo autorizzato"}));
    EXPECT_EQ(notes.badge, 2);

    bool refreshed = false;
    // Alerts don't fill the list, so the events are fetched explicitly before they are examined.
    center.refresh([&] { refreshed = true; });
    spin(10s, [&] { return refreshed; });
    ASSERT_EQ(center.events().size(), 2u);
    for (const auto& e : center.events()) {
        EXPECT_EQ(e.macName, "Studio");
        if (e.kind == Kind::authFailed)
            EXPECT_EQ(e.sources, std::vector<std::string>{"198.51.100.7"});
        else
            EXPECT_EQ(e.kind, Kind::devicePaired);
    }

    // The store of another account (another user's file, another key) holds none of it.
    std::string out =
        runChild("reader", dir / "other" / "iCloud.it.korvaline.remote.sqlite", Bytes(32, 0x17));
    EXPECT_NE(out.find("STATUS Attive\n"), std::string::npos) << out;
    EXPECT_NE(out.find("EVENTS 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kv
