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

// Follows the lock state as the services report it. Its slots take the D-Bus signals.
class LockStateWatcher : public QObject {
    Q_OBJECT
  public:
    LockStateWatcher(QDBusConnection system, QDBusConnection session)
        : system_(std::move(system)), session_(std::move(session)) {
        if (system_.isConnected()) {
            sessionPath_ = findSession(system_);
            if (!sessionPath_.isEmpty()) {
                system_.connect(kLogin, sessionPath_, kProperties, "PropertiesChanged", this,
                                SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
                lockedHint_ = boolReply(callNow(system_, lockedHintQuery())).value_or(false);
            }
        }
        if (session_.isConnected()) {
            session_.connect(kScreenSavers[0].service, kScreenSavers[0].path,
                             kScreenSavers[0].interface, "ActiveChanged", this,
                             SLOT(freedesktopActiveChanged(bool)));
            session_.connect(kScreenSavers[1].service, kScreenSavers[1].path,
                             kScreenSavers[1].interface, "ActiveChanged", this,
                             SLOT(gnomeActiveChanged(bool)));
            for (int i = 0; i < 2; ++i) {
                active_[i] = boolReply(callNow(session_, activeQuery(i))).value_or(false);
            }
        }
    }

    bool locked() const { return lockedHint_ || active_[0] || active_[1]; }

    // Asks every source again without waiting, in case a change signal went missing.
    void refresh() {
        if (!sessionPath_.isEmpty()) ask(system_, lockedHintQuery(), 2, &lockedHint_);
        if (session_.isConnected()) {
            for (int i = 0; i < 2; ++i) ask(session_, activeQuery(i), i, &active_[i]);
        }
    }

  public slots:
    void freedesktopActiveChanged(bool active) { active_[0] = active; }
    void gnomeActiveChanged(bool active) { active_[1] = active; }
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
    static QDBusMessage activeQuery(int i) {
        return methodCall(kScreenSavers[i].service, kScreenSavers[i].path,
                          kScreenSavers[i].interface, "GetActive");
    }

    void ask(QDBusConnection& bus, const QDBusMessage& m, int slot, bool* value) {
        if (asking_[slot]) return;
        asking_[slot] = true;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, kCallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, slot, value](QDBusPendingCallWatcher* w) {
                    asking_[slot] = false;
                    const QDBusMessage reply = w->reply();
                    if (auto v = boolReply(reply)) {
                        *value = *v;
                    } else if (serviceAbsent(reply)) {
                        *value = false;  // the service went away, and its lock with it
                    }
                    w->deleteLater();
                });
    }

    QDBusConnection system_;
    QDBusConnection session_;
    QString sessionPath_;
    bool lockedHint_ = false;
    bool active_[2] = {false, false};
    bool asking_[3] = {false, false, false};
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
        if (!watcher_) watcher_ = std::make_unique<LockStateWatcher>(system_, session_);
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
