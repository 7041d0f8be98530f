/*
 * Exercises the D-Bus desktop session and the logind sleep code against mock services that run as
 * Python child processes. The suite starts the mocks on the session bus and points the system bus
 * at the same address; a test then changes or reads a mock through blocking calls and looks at
 * what the tested object makes of it. News from the bus reaches that object through the Qt event
 * loop, so changes are awaited by polling while events are processed. The mocks outlive a single
 * test, so tests reset what they switched on, restart the services, or compare with values read
 * beforehand.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <array>
#include <functional>
#include <vector>

#include "platform/session/desktop_session.h"
#include "platform/session/system_sleep.h"

namespace kv::session {
namespace {

// Signals and late replies reach the tested object when events are processed, so a plain sleep
// would wait in vain. The condition is tried once more after the five seconds, so a change brought
// in by the last round still counts.
bool eventually(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns as soon as nothing is pending; the pause keeps the loop from
        // spinning.
        QThread::msleep(5);
    }
    return condition();
}

// Failure comes back as an error message, not an exception, so the caller has to look at the type
// or the arguments. QDBus::Block runs no event loop while it waits: signals caused by the call are
// still undelivered when it returns.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

const QString kMock = "org.freedesktop.DBus.Mock";
const QString kFdo = "org.freedesktop.ScreenSaver";
const QString kFdoPath = "/org/freedesktop/ScreenSaver";
const QString kGnome = "org.gnome.ScreenSaver";
const QString kGnomePath = "/org/gnome/ScreenSaver";
const QString kLogin = "org.freedesktop.login1";
const QString kLoginSession = "org.freedesktop.login1.Session";
const QString kSessionPath = "/org/freedesktop/login1/session/c1";

// Fake logind and screen saver services from python-dbusmock on the test's private session bus,
// which also stands in for the system bus.
class Services {
  public:
    static Services& get() {
        static Services s;
        return s;
    }
    // Written at the end of start() and asserted before a test body runs.
    bool ok = false;

    // Can run again after stop(), which empties processes_ so that the count of three holds once
    // more. The third mock has no template and starts without methods, so they are added here once
    // its name is on the bus.
    void start() {
        launch({"--session", "--template", "logind"}, kLogin);
        launch({"--session", "--template", "gnome_screensaver"}, kGnome);
        launch({"--session", kFdo, kFdoPath, kFdo}, kFdo);
        // A row is the method name, input signature, output signature and the Python body the mock
        // runs. State lives in attributes of the mock object, and the getattr defaults cover a
        // read before the first write. Inhibits, Released and Activity exist to let the tests read
        // back what was recorded.
        const std::vector<std::array<QString, 4>> methods = {
            {"GetActive", "", "b", "ret = getattr(self, 'active', False)"},
            {"SetActive", "b", "",
             "self.active = args[0]; self.EmitSignal('org.freedesktop.ScreenSaver', "
             "'ActiveChanged', 'b', [args[0]])"},
            {"Inhibit", "ss", "u",
             "self.inhibits = getattr(self, 'inhibits', []) + [args[0] + '|' + args[1]]; "
             "ret = dbus.UInt32(17)"},
            {"UnInhibit", "u", "",
             "self.released = getattr(self, 'released', []) + [int(args[0])]"},
            {"SimulateUserActivity", "", "", "self.activity = getattr(self, 'activity', 0) + 1"},
            {"Inhibits", "", "as", "ret = getattr(self, 'inhibits', [])"},
            {"Released", "", "au", "ret = getattr(self, 'released', [])"},
            {"Activity", "", "i", "ret = getattr(self, 'activity', 0)"},
        };
        for (const auto& m : methods) {
            call(kFdo, kFdoPath, kMock, "AddMethod", {kFdo, m[0], m[1], m[2], m[3]});
        }
        // The id c1 also stands in kSessionPath and XDG_SESSION_ID, so the three have to change
        // together.
        const auto added = call(kLogin, "/org/freedesktop/login1", kMock, "AddSession",
                                {"c1", "seat0", 1000u, "tester", true});
        // A process is counted once Python has started, even if it quits soon after, for example
        // because the dbusmock module is absent. The reply to AddSession shows that the logind
        // mock really answers.
        ok = added.type() == QDBusMessage::ReplyMessage && processes_.size() == 3;
    }

    void stop() {
        for (auto* p : processes_) {
            p->terminate();
            p->waitForFinished(5000);
            delete p;
        }
        processes_.clear();
        // The bus can still list the name for a moment after the process has ended. Without this
        // wait, a following start() could take the old registration for the new mock's.
        eventually([] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kLogin).value();
        });
    }

  private:
    void launch(const QStringList& args, const QString& name) {
        auto* p = new QProcess;
        // Python errors show up in the test's own error output, where a failed start can be
        // diagnosed.
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start("/usr/bin/python3", QStringList{"-m", "dbusmock"} + args);
        // A process that did not start stays out of processes_, so the size check in start()
        // fails.
        if (!p->waitForStarted(5000)) {
            delete p;
            return;
        }
        processes_.push_back(p);
        // A running interpreter is not yet a service: it needs time to claim its name, and calls
        // sent earlier would find no owner.
        eventually([&] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
        });
    }
    // Owned here as raw pointers; stop() ends and deletes them.
    std::vector<QProcess*> processes_;
};

struct Inhibitor {
    QString what, who, why, mode;
};
std::vector<Inhibitor> inhibitors() {
    std::vector<Inhibitor> out;
    const auto reply =
        call(kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors");
    if (reply.arguments().isEmpty()) return out;
    const auto arg = reply.arguments().first().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Inhibitor i;
        // Not kept, but a D-Bus structure is read strictly in order, so both have to be taken out
        // before endStructure().
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
        arg.endStructure();
        out.push_back(i);
    }
    arg.endArray();
    return out;
}

// Gives "who|why" strings in the order the mock received them. The mock does not remove an entry
// on UnInhibit, so the list grows for as long as its process lives.
QStringList screenSaverInhibits() {
    return call(kFdo, kFdoPath, kFdo, "Inhibits").arguments().first().toStringList();
}

// Counts since the mock process started, so tests compare with an earlier reading.
int activity() { return call(kFdo, kFdoPath, kFdo, "Activity").arguments().first().toInt(); }

class DesktopSessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before the first use of the system bus in this process: logind lives on the test bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        qputenv("XDG_SESSION_ID", "c1");
        Services::get().start();
    }
    static void TearDownTestSuite() { Services::get().stop(); }

    // A fatal failure in SetUp keeps the test body from running, so absent mocks give this message
    // and not a row of confusing errors.
    void SetUp() override {
        ASSERT_TRUE(Services::get().ok) << "needs a session bus and python3-dbusmock";
    }
};

// Asked repeatedly while the answers of the background questions come in.
bool staysUnlocked(DesktopSession& session) {
    QElapsedTimer timer;
    timer.start();
    // A passing check takes the full half second: a wrong lock could appear with a late reply,
    // which a single look at the start would miss.
    while (timer.elapsed() < 500) {
        if (session.isLocked()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return !session.isLocked();
}

TEST_F(DesktopSessionTest, LockStateIsTheSessionsLockNotAnActiveScreenSaver) {
    auto session = openDBusDesktopSession();
    EXPECT_FALSE(session->isLocked());
    call(kLogin, kSessionPath, kLoginSession, "SetLockedHint", {true});
    EXPECT_TRUE(eventually([&] { return session->isLocked(); }));
    call(kLogin, kSessionPath, kLoginSession, "SetLockedHint", {false});
    EXPECT_TRUE(eventually([&] { return !session->isLocked(); }));

    // Screen savers that blank without locking: typing a password now would reach whatever
    // application has the focus.
    call(kFdo, kFdoPath, kFdo, "SetActive", {true});
    call(kGnome, kGnomePath, kGnome, "SetActive", {true});
    EXPECT_TRUE(staysUnlocked(*session));
    // A session created while both savers are already active takes another path than one that sees
    // them switch on, and must not read them as a lock either.
    EXPECT_FALSE(openDBusDesktopSession()->isLocked());

    // The same savers once the session is locked behind them.
    call(kLogin, kSessionPath, kLoginSession, "SetLockedHint", {true});
    EXPECT_TRUE(eventually([&] { return session->isLocked(); }));
    EXPECT_TRUE(openDBusDesktopSession()->isLocked()) << "the state at creation is read at once";
    // Everything is switched off again because the same mocks serve the tests that follow.
    call(kLogin, kSessionPath, kLoginSession, "SetLockedHint", {false});
    call(kFdo, kFdoPath, kFdo, "SetActive", {false});
    call(kGnome, kGnomePath, kGnome, "SetActive", {false});
    EXPECT_TRUE(eventually([&] { return !session->isLocked(); }));
}

TEST_F(DesktopSessionTest, IdleInhibitionHoldsLogindAndTheScreenSaverUntilReleased) {
    auto session = openDBusDesktopSession();
    // One request takes two holds, one at logind and one at the screen saver, both carrying this
    // reason.
    auto inhibition = session->inhibitIdle("a test holds the display");
    EXPECT_TRUE(inhibition->active());
    const auto held = inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "idle");
    EXPECT_EQ(held[0].who, "Korvaline");
    EXPECT_EQ(held[0].why, "a test holds the display");
    EXPECT_EQ(held[0].mode, "block");
    const auto taken = call(kFdo, kFdoPath, kFdo, "Inhibits").arguments().first().toStringList();
    // Comparing the whole list also needs that no earlier test took a hold from this mock process.
    EXPECT_EQ(taken, QStringList{"Korvaline|a test holds the display"});

    // Released with the cookie the service gave, even after the session object is gone.
    session.reset();
    inhibition.reset();
    // logind ends an inhibitor when its file descriptor closes, which another process has to
    // notice, hence the polling.
    EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));
    EXPECT_TRUE(eventually([] {
        const auto r = call(kFdo, kFdoPath, kFdo, "Released");
        // 17 is the cookie the mock's Inhibit hands out. An array of uint arrives as a
        // QDBusArgument, so it needs qdbus_cast where a string list converts directly.
        return !r.arguments().isEmpty() &&
               qdbus_cast<QList<uint>>(r.arguments().first()) == QList<uint>{17};
    }));
}

TEST_F(DesktopSessionTest, UserActivityReachesTheScreenSaver) {
    auto session = openDBusDesktopSession();
    const int before = activity();
    session->declareUserActivity();
    EXPECT_TRUE(eventually([&] { return activity() == before + 1; }));
}

TEST_F(DesktopSessionTest, ServicesThatGoAwayTakeTheirLockAndLeaveEverythingAnswering) {
    auto session = openDBusDesktopSession();
    call(kLogin, kSessionPath, kLoginSession, "SetLockedHint", {true});
    ASSERT_TRUE(eventually([&] { return session->isLocked(); }));
    // Takes down all three mocks. The lock was last reported as set, so the session has to drop
    // that state when its source disappears.
    Services::get().stop();
    EXPECT_TRUE(eventually([&] { return !session->isLocked(); }));

    auto fresh = openDBusDesktopSession();
    EXPECT_FALSE(fresh->isLocked());
    // With nobody to ask, the call still returns an object, which reports itself inactive.
    EXPECT_FALSE(fresh->inhibitIdle("nobody holds this")->active());
    fresh->declareUserActivity();
    // Later tests need the mocks back. The ASSERT above returns before stop(), so a failure there
    // leaves them running.
    Services::get().start();
}

TEST_F(DesktopSessionTest, SleepHoldsAreLogindInhibitorsAndSleepAndWakeReachTheHandler) {
    // The mock keeps old entries, so the check below is for no change, not for an empty list.
    const QStringList saverBefore = screenSaverInhibits();
    auto sleep = openLogindSystemSleep();
    std::vector<bool> seen;
    sleep->setSleepHandler([&](bool going) { seen.push_back(going); });
    {
        auto idle = sleep->preventIdleSleep("resta sveglio");
        auto delay = sleep->delaySleep("prima saluta");
        EXPECT_TRUE(idle->active());
        EXPECT_TRUE(delay->active());
        const auto held = inhibitors();
        // The indexes below rely on the list keeping the order in which the holds were taken: idle
        // first, then delay.
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0].what, "idle");
        EXPECT_EQ(held[0].mode, "block");
        EXPECT_EQ(held[0].why, "resta sveglio");
        EXPECT_EQ(held[1].what, "sleep");
        EXPECT_EQ(held[1].mode, "delay");
        EXPECT_EQ(held[1].who, "Korvaline");
        // Only logind is asked: the display may still sleep.
        EXPECT_EQ(screenSaverInhibits(), saverBefore);
    }
    // Leaving the block destroyed both holds, which is what releases them.
    EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));

    for (bool going : {true, false}) {
        // EmitSignal takes the signal's arguments as one list, so the single bool is wrapped in a
        // list of its own.
        call(kLogin, "/org/freedesktop/login1", kMock, "EmitSignal",
             {"org.freedesktop.login1.Manager", "PrepareForSleep", "b", QVariantList{going}});
    }
    EXPECT_TRUE(eventually([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kv::session
