/*
 * Drives a real RemoteAccessManager through switching on, publishing, sleep, wake and disabling,
 * and checks over D-Bus which inhibitors exist at each stage. Suite setup points the system bus
 * address at the session bus and starts the mock; both must happen before a test opens the sleep
 * service. The helpers make blocking bus calls, while pumpUntil runs the event loop so that the
 * manager's queued work can go on between checks.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

#include "manager_fakes.h"
#include "platform/runtime/qt_scheduler.h"
#include "support/pump.h"

namespace kv::remote_access {
namespace {

using test::pumpUntil;
namespace HolePunch = traversal::HolePunch;

const QString kLogin = "org.freedesktop.login1";
const QString kLoginPath = "/org/freedesktop/login1";
const QString kManager = "org.freedesktop.login1.Manager";

// Waits up to 5 s for the reply. It goes over the session bus by name, which is the bus the
// manager reaches as its system one.
QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(kLogin, kLoginPath, interface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// What logind holds, as "what/mode/why".
QStringList inhibitors() {
    QStringList out;
    const auto reply = call(kManager, "ListInhibitors");
    if (reply.arguments().isEmpty()) return out;
    // The structures are unpacked by hand, so the extraction order has to follow logind's reply:
    // four strings, then two unsigned integers.
    const auto arg = reply.arguments().first().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> what >> who >> why >> mode >> uid >> pid;
        arg.endStructure();
        // The holder's name, uid and pid are left out, so the expected texts stay the same from
        // one run to the next.
        out << what + "/" + mode + "/" + why;
    }
    arg.endArray();
    return out;
}

// The slash makes the match exact: "sleep" finds "sleep/delay/..." but not a combined
// "sleep:idle/...".
bool holds(const QString& what) {
    for (const QString& i : inhibitors())
        if (i.startsWith(what + "/")) return true;
    return false;
}

// Only the signal is emitted, true before sleep and false after wake; nothing suspends the
// machine.
void prepareForSleep(bool going) {
    call("org.freedesktop.DBus.Mock", "EmitSignal",
         {kManager, "PrepareForSleep", "b", QVariantList{going}});
}

// logind from python-dbusmock on the test's private session bus, which stands in for the system
// bus; the manager on real Qt time against a scripted router and cloud.
class LogindTest : public ::testing::Test {
  protected:
    // The address is changed first because a connection to the system bus reads it when it is
    // opened.
    static void SetUpTestSuite() {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        logind = new QProcess;
        logind->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        logind->start("/usr/bin/python3", {"-m", "dbusmock", "--session", "--template", "logind"});
        logind->waitForStarted(5000);
        // A started process has not yet taken its bus name, so the name is waited for as well. A
        // timeout passes silently here and is reported by SetUp.
        pumpUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(kLogin).value();
        });
    }
    static void TearDownTestSuite() {
        logind->terminate();
        logind->waitForFinished(5000);
        delete logind;
    }
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kLogin).value())
            << "needs a session bus and python3-dbusmock";
    }

    // One mock serves the whole suite, hence static; the members below are made anew for each
    // test.
    static inline QProcess* logind = nullptr;
    QtScheduler scheduler;
    test::TempDir tmp;
    UserDefaults defaults{tmp / "defaults.json"};
    std::shared_ptr<test::FakeRouter> router = std::make_shared<test::FakeRouter>(scheduler);
    std::shared_ptr<test::FakeCloud> cloud = std::make_shared<test::FakeCloud>(scheduler);
};

TEST_F(LogindTest, KeepAwakeWhileOnAndTheOfflineCardGoesOutBeforeSleep) {
    const Candidate quic{"203.0.113.7", 51920};
    router->natPMPAddress = router->stunHost = "203.0.113.7";
    router->natPMPGrants = 45000;
    router->quicMapping = HolePunch::Mapping{quic, {quic}, true};
    defaults.setBool(RemoteAccessManager::kEnabledKey, true);
    RemoteAccessManager::ServerFunctions f;
    f.quic = [] { return RemoteAccessManager::QuicEndpoint{51920, Bytes(32, 1)}; };
    f.quicSocket = [] { return std::make_shared<test::FakeDatagramPort>(); };
    auto owned = std::make_unique<RemoteAccessManager>(
        RemoteAccessManager::Environment{scheduler, defaults, router, cloud,
                                         session::openLogindSystemSleep(), "Model-1",
                                         [](const std::string&) {}},
        IdentityPublic{Bytes(65, 4), Bytes(2592, 7)}, "Studio", std::move(f));
    RemoteAccessManager& manager = *owned;

    // Switching on, as the window does.
    manager.updateSleepActivity();
    // Comparing the whole list also proves that no sleep delay is held before start(). There is no
    // pumping, so the hold must be in place once updateSleepActivity() returns.
    EXPECT_EQ(inhibitors(), QStringList{"idle/block/Korvaline: accesso da fuori casa attivo"});
    manager.setKeepAwake(false);
    // An inhibitor lasts as long as its file descriptor is open, and the other process notices the
    // closing in its own time, so a release is polled for.
    EXPECT_TRUE(pumpUntil([] { return !holds("idle"); }));
    manager.setKeepAwake(true);
    EXPECT_TRUE(holds("idle"));
    manager.start();
    ASSERT_TRUE(pumpUntil([&] { return manager.publishedEndpoint().has_value(); }));
    EXPECT_TRUE(holds("sleep")) << inhibitors().join(", ").toStdString();

    // The offline card is handed to the cloud while sleep still waits for it.
    std::optional<bool> delayHeldWhenOffline;
    // FakeCloud calls this inside publish(), before it posts the completion, so the delay is
    // looked up while the publication is still under way.
    cloud->onPublish = [&](const RemoteEndpoint& card) {
        if (card.online == false) delayHeldWhenOffline = holds("sleep");
    };
    prepareForSleep(true);
    ASSERT_TRUE(pumpUntil([&] { return delayHeldWhenOffline.has_value(); }));
    EXPECT_TRUE(*delayHeldWhenOffline);
    EXPECT_TRUE(pumpUntil([] { return !holds("sleep"); })) << "let go once it went out";
    EXPECT_TRUE(holds("idle"));

    // Wake: the delay is held again and a pass publishes the card online.
    const auto before = cloud->published.size();
    // The count taken before the signal keeps the card published online before sleep from passing
    // for the one after wake.
    prepareForSleep(false);
    EXPECT_TRUE(pumpUntil([] { return holds("sleep"); }));
    EXPECT_TRUE(pumpUntil([&] {
        return cloud->published.size() > before && cloud->published.back().online == true;
    }));

    manager.disable();
    // Both the idle hold and the sleep delay have to go.
    EXPECT_TRUE(pumpUntil([] { return inhibitors().isEmpty(); }));
    EXPECT_TRUE(pumpUntil([&] { return !cloud->removed.empty(); }));
    // Its tasks wake, find it gone and finish.
    owned.reset();
    // The condition is never true, so this simply runs the event loop for 300 ms while the
    // scheduler, defaults and fakes those tasks may use still exist.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace kv::remote_access
