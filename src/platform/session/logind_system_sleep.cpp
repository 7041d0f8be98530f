/*
 * Takes sleep inhibitors from logind over the system bus and passes on its sleep signal. Both
 * kinds of hold come from one blocking Inhibit call; the descriptor in its reply moves into the
 * returned hold, which from then on does not need the object that made it. The signal is
 * subscribed to at construction and goes to whichever handler is set when it arrives.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <optional>

#include "platform/session/system_sleep.h"

namespace kv::session {

namespace {

constexpr const char* kApplication = "Korvaline";
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// logind ends an inhibitor when the last copy of its descriptor closes.
class LogindHold final : public SleepHold {
  public:
    std::optional<QDBusUnixFileDescriptor> descriptor;
    bool active() const override { return descriptor.has_value(); }
};

}  // namespace

// Its slot takes logind's PrepareForSleep signal.
class LogindSystemSleep final : public QObject, public SystemSleep {
    Q_OBJECT
  public:
    LogindSystemSleep() {
        if (system_.isConnected())
            system_.connect(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", this,
                            SLOT(prepareForSleep(bool)));
    }

    std::unique_ptr<SleepHold> preventIdleSleep(const std::string& reason) override {
        return inhibit("idle", reason, "block");
    }
    std::unique_ptr<SleepHold> delaySleep(const std::string& reason) override {
        return inhibit("sleep", reason, "delay");
    }
    void setSleepHandler(std::function<void(bool)> handler) override {
        handler_ = std::move(handler);
    }

  public slots:
    void prepareForSleep(bool goingToSleep) {
        // Calling an empty std::function throws, so a signal that comes while no handler is set is
        // dropped here.
        if (handler_) handler_(goingToSleep);
    }

  private:
    std::unique_ptr<SleepHold> inhibit(const char* what, const std::string& reason,
                                       const char* mode) {
        // Callers get a hold on every path, not a null pointer: without a bus, on an error reply
        // or after the timeout it comes back empty and active() is false.
        auto hold = std::make_unique<LogindHold>();
        if (!system_.isConnected()) return hold;
        auto m = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, "Inhibit");
        m.setArguments({QString::fromLatin1(what), QString(kApplication),
                        QString::fromStdString(reason), QString::fromLatin1(mode)});
        m.setAutoStartService(false);
        const QDBusMessage reply = system_.call(m, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
            // Copies of the Qt descriptor share one open file, so the inhibitor stays in force
            // after the reply is destroyed.
            if (fd.isValid()) hold->descriptor = fd;
        }
        return hold;
    }

    QDBusConnection system_ = QDBusConnection::systemBus();
    std::function<void(bool)> handler_;
};

std::unique_ptr<SystemSleep> openLogindSystemSleep() {
    return std::make_unique<LogindSystemSleep>();
}

}  // namespace kv::session

#include "logind_system_sleep.moc"
