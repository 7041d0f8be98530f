#include "host/display_wake.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <functional>

#include "platform/capture/display_server.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class FakeDisplay final : public capture::DisplayServer {
  public:
    int active = 1;
    int wakes = 0;
    int idleResets = 0;
    std::vector<capture::DisplayInfo> displays() override { return {}; }
    std::optional<capture::Point> pointerPosition() override { return std::nullopt; }
    std::optional<capture::CursorImage> cursorImage() override { return std::nullopt; }
    std::vector<capture::WindowInfo> windows() override { return {}; }
    std::optional<capture::Rect> windowFrame(std::uint32_t) override { return std::nullopt; }
    void wakeDisplays() override { ++wakes; }
    void resetIdleTimer() override { ++idleResets; }
    int activeDisplayCount() override { return active; }
};

bool eventually(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return condition();
}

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
const QString kSessionPath = "/org/freedesktop/login1/session/c1";

// Fake logind and screen saver services from python-dbusmock on the test's private session bus,
// which also stands in for the system bus.
class Services {
  public:
    static Services& get() {
        static Services s;
        return s;
    }
    bool ok = false;

    void start() {
        launch({"--session", "--template", "logind"}, kLogin);
        launch({"--session", "--template", "gnome_screensaver"}, kGnome);
        launch({"--session", kFdo, kFdoPath, kFdo}, kFdo);
        const std::vector<std::array<QString, 4>> methods = {
            {"GetActive", "", "b", "ret = getattr(self, 'active', False)"},
            {"SetActive", "b", "",
             "self.active = args[0]; self.EmitSignal('org.freedesktop.ScreenSaver', "
             "'ActiveChanged', 'b', [args[0]])"},
            {"SetActiveQuietly", "b", "", "self.active = args[0]"},
            {"Inhibit", "ss", "u",
             "self.inhibits = getattr(self, 'inhibits', []) + [args[1]]; ret = dbus.UInt32(17)"},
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
        const auto added = call(kLogin, "/org/freedesktop/login1", kMock, "AddSession",
                                {"c1", "seat0", 1000u, "tester", true});
        ok = added.type() == QDBusMessage::ReplyMessage && processes_.size() == 3;
    }

    void stop() {
        for (auto* p : processes_) {
            p->terminate();
            p->waitForFinished(5000);
            delete p;
        }
        processes_.clear();
        eventually([] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kLogin).value();
        });
    }

  private:
    void launch(const QStringList& args, const QString& name) {
        auto* p = new QProcess;
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start("/usr/bin/python3", QStringList{"-m", "dbusmock"} + args);
        if (!p->waitForStarted(5000)) {
            delete p;
            return;
        }
        processes_.push_back(p);
        eventually([&] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
        });
    }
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
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
        arg.endStructure();
        out.push_back(i);
    }
    arg.endArray();
    return out;
}

class DisplayWakeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before the first use of the system bus in this process: logind lives on the test bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        qputenv("XDG_SESSION_ID", "c1");
        Services::get().start();
    }
    static void TearDownTestSuite() { Services::get().stop(); }

    void SetUp() override {
        ASSERT_TRUE(Services::get().ok) << "needs a session bus and python3-dbusmock";
    }

    test::VirtualScheduler scheduler;
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
};

TEST_F(DisplayWakeTest, LockStateFollowsLogindAndBothScreenSavers) {
    DisplayWake wake(scheduler.mainQueue(), display);
    EXPECT_FALSE(wake.isScreenLocked());
    struct Step {
        QString service, path, interface, method;
    };
    const Step steps[] = {
        {kLogin, kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint"},
        {kFdo, kFdoPath, kFdo, "SetActive"},
        {kGnome, kGnomePath, kGnome, "SetActive"},
        // A change that comes without a signal is still found by the next questions.
        {kFdo, kFdoPath, kFdo, "SetActiveQuietly"},
    };
    for (const auto& s : steps) {
        call(s.service, s.path, s.interface, s.method, {true});
        EXPECT_TRUE(eventually([&] { return wake.isScreenLocked(); })) << s.method.toStdString();
        call(s.service, s.path, s.interface, s.method, {false});
        EXPECT_TRUE(eventually([&] { return !wake.isScreenLocked(); })) << s.method.toStdString();
    }
    // The state at creation is read at once.
    call(kLogin, kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint", {true});
    EXPECT_TRUE(DisplayWake(scheduler.mainQueue(), display).isScreenLocked());
    call(kLogin, kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint", {false});
}

TEST_F(DisplayWakeTest, KeepOnHoldsTheInhibitionsUntilReleased) {
    DisplayWake wake(scheduler.mainQueue(), display);
    auto keep = wake.keepOn();
    EXPECT_TRUE(keep->active());
    const auto held = inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "idle");
    EXPECT_EQ(held[0].who, "Korvaline");
    EXPECT_EQ(held[0].why, "Korvaline: schermo in uso da remoto");
    EXPECT_EQ(held[0].mode, "block");
    const auto reasons = call(kFdo, kFdoPath, kFdo, "Inhibits").arguments().first().toStringList();
    EXPECT_EQ(reasons, QStringList{"Korvaline: schermo in uso da remoto"});
    // The X server's idle timer is reset now and every 30 s while held.
    EXPECT_EQ(display->idleResets, 1);
    scheduler.advance(61s);
    EXPECT_EQ(display->idleResets, 3);

    keep.reset();
    EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));
    EXPECT_TRUE(eventually([] {
        const auto r = call(kFdo, kFdoPath, kFdo, "Released");
        return !r.arguments().isEmpty() &&
               qdbus_cast<QList<uint>>(r.arguments().first()) == QList<uint>{17};
    }));
    scheduler.advance(120s);
    EXPECT_EQ(display->idleResets, 3);
}

TEST_F(DisplayWakeTest, WakeDeclaresActivityAndWaitsOnlyWhileNoDisplayIsOn) {
    DisplayWake wake(scheduler.mainQueue(), display);
    const int activityBefore = call(kFdo, kFdoPath, kFdo, "Activity").arguments().first().toInt();
    bool done = false;
    auto task = wake.wake([&] { done = true; });
    EXPECT_FALSE(done) << "done runs from the queue, not inside wake()";
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(scheduler.elapsed(), Duration::zero());
    EXPECT_EQ(display->wakes, 1);
    EXPECT_TRUE(eventually([&] {
        return call(kFdo, kFdoPath, kFdo, "Activity").arguments().first().toInt() ==
               activityBefore + 1;
    }));

    // No display lights up: twelve checks a quarter of a second apart.
    display->active = 0;
    done = false;
    task = wake.wake([&] { done = true; });
    scheduler.advance(2900ms);
    EXPECT_FALSE(done);
    scheduler.advance(100ms);
    EXPECT_TRUE(done);

    // A display that comes on ends the wait early.
    done = false;
    task = wake.wake([&] { done = true; });
    scheduler.advance(600ms);
    display->active = 1;
    scheduler.advance(250ms);
    EXPECT_TRUE(done);

    // Cancelled: the remaining checks run without waiting.
    display->active = 0;
    done = false;
    const Duration start = scheduler.elapsed();
    task = wake.wake([&] { done = true; });
    scheduler.advance(500ms);
    task->cancel();
    task->cancel();
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(scheduler.elapsed() - start, 500ms);
}

TEST_F(DisplayWakeTest, WithoutServicesOrDisplayEverythingStillAnswers) {
    Services::get().stop();
    DisplayWake wake(scheduler.mainQueue(), nullptr);
    EXPECT_FALSE(wake.isScreenLocked());
    auto keep = wake.keepOn();
    EXPECT_FALSE(keep->active());
    keep.reset();
    bool done = false;
    auto task = wake.wake([&] { done = true; });
    scheduler.advance(3s);
    EXPECT_TRUE(done);

    // The real X server (Xvfb has no display power management): one display, on.
    auto x = capture::openX11DisplayServer();
    ASSERT_TRUE(x);
    DisplayWake withX(scheduler.mainQueue(), *x);
    EXPECT_TRUE(withX.keepOn()->active());
    done = false;
    task = withX.wake([&] { done = true; });
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    Services::get().start();
}

}  // namespace
}  // namespace kv
