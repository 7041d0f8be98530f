/*
 * Tests the desktop notification centre against a fake service on the session bus. The fake owns
 * the well-known name over its own named connection and records the calls, while the centre under
 * test reaches it over D-Bus as it would a real service. Calls and replies travel through the Qt
 * event loop, so the tests post first and then wait with qWaitFor, which keeps that loop running.
 * The last test puts the security monitor in front of the centre and follows events through to the
 * service.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QTest>
#include <QVariantMap>
#include <chrono>
#include <vector>

#include "platform/notifications/dbus_notification_center.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "security/security_monitor.h"
#include "support/virtual_scheduler.h"

namespace kv {

// A notification service of our own on the private bus: it records what it is asked.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    // One recorded Notify call, without the icon and the actions, which the tests do not look at.
    struct Call {
        QString app;
        uint replaces;
        QString summary, body;
        QVariantMap hints;
        int timeout;
    };
    std::vector<Call> calls;
    std::vector<uint> closed;
    QStringList capabilities{"body"};
    // Starts above 0, because a replaces value of 0 means a new notification.
    uint next = 41;

  public slots:
    // The parameter types and their order form the D-Bus signature that callers must match, so the
    // two unnamed ones, icon and actions, have to stay.
    uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap& hints, int timeout) {
        calls.push_back({app, replaces, summary, body, hints, timeout});
        // As a real service does, a replacement keeps its identifier and a new notification gets
        // the next one: 41, then 42.
        return replaces ? replaces : next++;
    }
    void CloseNotification(uint id) { closed.push_back(id); }
    QStringList GetCapabilities() { return capabilities; }
    // The return value is the first D-Bus result, and the reference parameters become the further
    // ones, in this order.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = "kv";
        version = "1";
        specVersion = "1.2";
        return "fake";
    }
};

// Receives the badge signal.
class BadgeListener : public QObject {
    Q_OBJECT

  public:
    std::vector<QVariantMap> updates;
  public slots:
    // Must remain a slot with these argument types, since the connection is made by its signature
    // as text.
    void update(const QString&, const QVariantMap& properties) { updates.push_back(properties); }
};

namespace {

using namespace std::chrono_literals;

// Registering the fake is left to each test, so that one can begin with no service on the bus. The
// destructor body runs before the members go, so the fake is taken off the bus while it still
// exists.
class NotificationsTest : public ::testing::Test {
  protected:
    ~NotificationsTest() override {
        if (registered) {
            service.unregisterObject(DBusNotificationCenter::kPath);
            service.unregisterService(DBusNotificationCenter::kService);
        }
        // Connections are kept by name within the process. Dropping this one gives the next test a
        // fresh connection instead of the old one.
        QDBusConnection::disconnectFromBus("fake-notifications");
    }
    void registerFake() {
        ASSERT_TRUE(service.isConnected()) << "run under scripts/with-session-bus.sh";
        // The object is exported before the name is claimed, so whoever sees the name appear also
        // finds the object behind it.
        ASSERT_TRUE(service.registerObject(DBusNotificationCenter::kPath, &fake,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(DBusNotificationCenter::kService));
        // Reached when both registrations have succeeded, because a failed assertion returns
        // earlier. The destructor relies on this flag.
        registered = true;
    }
    bool waitForCalls(std::size_t n) {
        // Runs the event loop while it waits, which is also what delivers the calls to the fake.
        // It gives up after 5 seconds.
        return QTest::qWaitFor([&] { return fake.calls.size() >= n; }, 5000);
    }
    static int urgency(const FakeNotificationService::Call& c) {
        return c.hints.value("urgency").toInt();
    }

    QDBusConnection service =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
    FakeNotificationService fake;
    bool registered = false;
};

// Authorization follows the presence of a service: denied while nobody owns the name, granted once
// the fake does. The same centre is asked both times, so a first denial must not stick.
TEST_F(NotificationsTest, AllowedExactlyWhileAServiceAnswers) {
    DBusNotificationCenter center;
    std::optional<NotificationAuthorization> status;
    center.authorizationStatus([&](NotificationAuthorization a) { status = a; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.has_value(); }, 5000));
    EXPECT_EQ(*status, NotificationAuthorization::denied);

    registerFake();
    std::optional<bool> granted;
    center.requestAuthorization([&](bool g) { granted = g; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return granted.has_value(); }, 5000));
    EXPECT_TRUE(*granted);
}

TEST_F(NotificationsTest, NotifyCarriesTheAppUrgencyAndReplacement) {
    registerFake();
    DBusNotificationCenter center;
    center.post({"A", "Connessione bloccata", "Indirizzo <b>10.0.0.1</b> & co",
                 NotificationUrgency::critical, NotificationSound::alarm});
    center.post({"B", "Dispositivo connesso", "«iPad»", NotificationUrgency::normal,
                 NotificationSound::none});
    ASSERT_TRUE(waitForCalls(2));
    // Valid until the next Notify, since another push_back may move the vector's elements. It is
    // not used after the third post below.
    const auto& critical = fake.calls[0];
    EXPECT_EQ(critical.app, "Korvaline");
    EXPECT_EQ(critical.replaces, 0u);
    EXPECT_EQ(critical.summary, "Connessione bloccata");
    // This service reads no markup: the text goes as it is.
    EXPECT_EQ(critical.body, "Indirizzo <b>10.0.0.1</b> & co");
    // The notification specification defines the urgency hint as a byte, so the type is checked
    // besides the value. The helper's toInt would hide a wrong one.
    EXPECT_EQ(critical.hints.value("urgency").metaType(), QMetaType::fromType<uchar>());
    EXPECT_EQ(urgency(critical), 2);
    EXPECT_EQ(critical.hints.value("sound-name").toString(), "dialog-warning");
    // A timeout of -1 leaves the display time to the service.
    EXPECT_EQ(critical.timeout, -1);
    EXPECT_EQ(urgency(fake.calls[1]), 1);
    EXPECT_TRUE(fake.calls[1].hints.value("suppress-sound").toBool());
    EXPECT_EQ(fake.calls[1].body, "«iPad»");

    // The same identifier replaces the notification on screen; withdrawing closes it.
    center.post({"A", "Connessione bloccata", "di nuovo", NotificationUrgency::critical,
                 NotificationSound::alarm});
    ASSERT_TRUE(waitForCalls(3));
    // The first post of A was given 41 and B was given 42, so posting A again must name 41.
    EXPECT_EQ(fake.calls[2].replaces, 41u);
    center.withdraw("A");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.closed.empty(); }, 5000));
    EXPECT_EQ(fake.closed, std::vector<uint>{41});
}

TEST_F(NotificationsTest, BodyIsEscapedForAServiceThatReadsMarkup) {
    // Set before the fake appears on the bus, so the centre cannot read the plain list first.
    fake.capabilities = {"body", "body-markup"};
    registerFake();
    DBusNotificationCenter center;
    center.post({"A", "<i>t</i>", "<a href=\"x\">y</a> & z"});
    ASSERT_TRUE(waitForCalls(1));
    // The characters <, > and & are escaped, each one once, while the double quotes stay as they
    // are.
    EXPECT_EQ(fake.calls[0].body, "&lt;a href=\"x\"&gt;y&lt;/a&gt; &amp; z");
    EXPECT_EQ(fake.calls[0].summary, "<i>t</i>");  // the summary is never markup
}

// Needs no notification service: the badge is a signal sent on the bus, which the listener picks
// up on the test's own connection.
TEST_F(NotificationsTest, BadgeGoesOutAsALauncherEntryUpdate) {
    BadgeListener listener;
    // Empty service and path match any sender and any object, so just the interface and the signal
    // name select it.
    ASSERT_TRUE(service.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update",
                                &listener, SLOT(update(QString, QVariantMap))));
    DBusNotificationCenter center;
    center.setBadgeCount(3);
    center.setBadgeCount(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.updates.size() >= 2; }, 5000));
    EXPECT_EQ(listener.updates[0].value("count").toLongLong(), 3);
    EXPECT_TRUE(listener.updates[0].value("count-visible").toBool());
    // A count of 0 hides the badge.
    EXPECT_FALSE(listener.updates[1].value("count-visible").toBool());
    EXPECT_EQ(center.badgeCount(), 0);
}

// Follows six single events and one burst from the monitor to the service, and checks the urgency
// each arrives with.
TEST_F(NotificationsTest, SecurityEventsReachTheServiceCriticalWhenAlarming) {
    registerFake();
    DBusNotificationCenter center;
    test::VirtualScheduler scheduler;
    test::TempDir dir;
    test::RecordingLog log;
    SecurityMonitor monitor({scheduler, log, &center, nullptr, dir.path()});
    const SecurityEvent::Kind kinds[] = {
        SecurityEvent::Kind::accessGranted,   SecurityEvent::Kind::devicePaired,
        SecurityEvent::Kind::pairingRejected, SecurityEvent::Kind::authFailed,
        SecurityEvent::Kind::unauthenticated, SecurityEvent::Kind::blocked};
    for (auto kind : kinds) {
        monitor.record(kind, "10.0.0.9", "titolo", "testo");
        // Spaces the events 61 virtual seconds apart, so that each is notified by itself and they
        // do not merge into a burst.
        scheduler.advance(61s);
    }
    // And a burst summary.
    for (int i = 0; i < 3; ++i)
        monitor.record(SecurityEvent::Kind::accessGranted, "10.0.0.9", "t", "b");
    // The three events above share one virtual instant. Moving the clock lets the monitor issue
    // their summary.
    scheduler.advance(10s);

    // Six single notifications and one summary. The summary is at index 6, so none of the three
    // burst events was posted by itself ahead of it.
    ASSERT_TRUE(waitForCalls(7));
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(urgency(fake.calls[i]), kinds[i] >= SecurityEvent::Kind::pairingRejected ? 2 : 1)
            << i;
    // The summary is critical although the events in it are accessGranted, which alone has urgency
    // 1.
    EXPECT_EQ(urgency(fake.calls[6]), 2);
    EXPECT_EQ(fake.calls[6].summary, "⚠︎ Raffica di accessi su Computer");
    // No virtual time passes between the three events, yet the text gives the span as 1 s, not 0.
    EXPECT_EQ(fake.calls[6].body.toStdString(), "3 tentativi in 1 s da 1 indirizzi: 10.0.0.9 (3).");
    for (const auto& c : fake.calls) EXPECT_EQ(c.app, "Korvaline");
}

}  // namespace
}  // namespace kv

#include "notifications_test.moc"
