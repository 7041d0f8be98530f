#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>
#include <optional>

#include "platform/session/desktop_session.h"

namespace kv::session {

namespace {

constexpr const char* kApplication = "Korvaline";
constexpr int kCallTimeoutMs = 1000;

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct ScreenSaver {
    const char* service;
    const char* path;
    const char* interface;
};
// The freedesktop service (KDE, Xfce, GNOME's inhibit proxy) and GNOME Shell's own.
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

QDBusMessage methodCall(const char* service, const QString& path, const char* interface,
                        const char* method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(args);
    // A service that is not running is not started for this.
    m.setAutoStartService(false);
    return m;
}

QDBusMessage callNow(QDBusConnection& bus, const QDBusMessage& m) {
    return bus.call(m, QDBus::Block, kCallTimeoutMs);
}

std::optional<bool> boolReply(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    QVariant v = reply.arguments().first();
    if (v.canConvert<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    if (v.metaType().id() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

// With auto-start off the bus answers NameHasNoOwner for a name nobody holds; ServiceUnknown is
// what a failed activation gives.
bool serviceAbsent(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
            reply.errorName() == "org.freedesktop.DBus.Error.ServiceUnknown");
}

// The logind session of this process: $XDG_SESSION_ID, else the session of this process id,
// else logind's alias for the caller's session.
QString findSession(QDBusConnection& system) {
    const QByteArray id = qgetenv("XDG_SESSION_ID");
    QDBusMessage reply;
    if (!id.isEmpty()) {
        reply = callNow(system, methodCall(kLogin, kLoginPath, kLoginManager, "GetSession",
                                           {QString::fromUtf8(id)}));
    } else {
        reply = callNow(system, methodCall(kLogin, kLoginPath, kLoginManager, "GetSessionByPID",
                                           {static_cast<quint32>(getpid())}));
    }
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const auto path = reply.arguments().first().value<QDBusObjectPath>().path();
        if (!path.isEmpty()) return path;
    }
    if (serviceAbsent(reply)) return {};  // no logind on this machine
    return QStringLiteral("/org/freedesktop/login1/session/auto");
}

}  // namespace

// Follows logind's lock state for this session. A screen saver being active is not counted: one
// that only blanks leaves the desktop unlocked, and what is typed then reaches the focused
// application. The lockers in use (GNOME Shell, KDE, light-locker, Xfce, Cinnamon) report their
// lock as the session's LockedHint. Its slot takes the D-Bus signal.
class LockStateWatcher : public QObject {
    Q_OBJECT
  public:
    explicit LockStateWatcher(QDBusConnection system) : system_(std::move(system)) {
        if (!system_.isConnected()) return;
        sessionPath_ = findSession(system_);
        if (sessionPath_.isEmpty()) return;
        system_.connect(kLogin, sessionPath_, kProperties, "PropertiesChanged", this,
                        SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
        lockedHint_ = boolReply(callNow(system_, lockedHintQuery())).value_or(false);
    }

    bool locked() const { return lockedHint_; }

    // Asks again without waiting, in case a change signal went missing.
    void refresh() {
        if (sessionPath_.isEmpty() || asking_) return;
        asking_ = true;
        auto* watcher =
            new QDBusPendingCallWatcher(system_.asyncCall(lockedHintQuery(), kCallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* w) {
                    asking_ = false;
                    const QDBusMessage reply = w->reply();
                    if (auto v = boolReply(reply)) {
                        lockedHint_ = *v;
                    } else if (serviceAbsent(reply)) {
                        lockedHint_ = false;  // logind went away, and the lock it reported
                    }
                    w->deleteLater();
                });
    }

  public slots:
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                  const QStringList&) {
        if (interface != kLoginSession) return;
        auto it = changed.find(QStringLiteral("LockedHint"));
        if (it != changed.end() && it->metaType().id() == QMetaType::Bool)
            lockedHint_ = it->toBool();
    }

  private:
    QDBusMessage lockedHintQuery() const {
        return methodCall(kLogin, sessionPath_, kProperties, "Get",
                          {QString(kLoginSession), QStringLiteral("LockedHint")});
    }

    QDBusConnection system_;
    QString sessionPath_;
    bool lockedHint_ = false;
    bool asking_ = false;
};

namespace {

class DBusIdleInhibition final : public IdleInhibition {
  public:
    std::optional<QDBusUnixFileDescriptor> inhibitor;  // logind drops the inhibition when closed
    std::optional<QDBusConnection> session;
    std::optional<quint32> cookie;

    ~DBusIdleInhibition() override {
        if (cookie && session) {
            session->send(methodCall(kScreenSavers[0].service, kScreenSavers[0].path,
                                     kScreenSavers[0].interface, "UnInhibit", {*cookie}));
        }
    }

    bool active() const override { return inhibitor || cookie; }
};

class DBusDesktopSession final : public DesktopSession {
  public:
    std::unique_ptr<IdleInhibition> inhibitIdle(const std::string& reason) override {
        auto holds = std::make_unique<DBusIdleInhibition>();
        const QString why = QString::fromStdString(reason);
        if (system_.isConnected()) {
            const QDBusMessage reply =
                callNow(system_, methodCall(kLogin, kLoginPath, kLoginManager, "Inhibit",
                                            {QStringLiteral("idle"), QString(kApplication), why,
                                             QStringLiteral("block")}));
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
                if (fd.isValid()) holds->inhibitor = fd;
            }
        }
        if (session_.isConnected()) {
            const auto& s = kScreenSavers[0];
            const QDBusMessage reply =
                callNow(session_, methodCall(s.service, s.path, s.interface, "Inhibit",
                                             {QString(kApplication), why}));
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                bool ok = false;
                const quint32 cookie = reply.arguments().first().toUInt(&ok);
                if (ok) {
                    holds->cookie = cookie;
                    holds->session = session_;
                }
            }
        }
        return holds;
    }

    bool isLocked() override {
        // Built at the first question, so that a session nobody asks costs no bus round trips.
        if (!watcher_) watcher_ = std::make_unique<LockStateWatcher>(system_);
        const bool locked = watcher_->locked();
        watcher_->refresh();
        return locked;
    }

    void declareUserActivity() override {
        for (const auto& s : kScreenSavers) {
            if (session_.isConnected()) {
                session_.send(methodCall(s.service, s.path, s.interface, "SimulateUserActivity"));
            }
        }
    }

  private:
    QDBusConnection system_ = QDBusConnection::systemBus();
    QDBusConnection session_ = QDBusConnection::sessionBus();
    std::unique_ptr<LockStateWatcher> watcher_;
};

}  // namespace

std::unique_ptr<DesktopSession> openDBusDesktopSession() {
    return std::make_unique<DBusDesktopSession>();
}

}  // namespace kv::session

#include "dbus_desktop_session.moc"
