/*
 * Each notification becomes a Notify call whose reply carries the id the service gave it, and that
 * id is what later replaces or closes it. The first post asks the service for its capabilities and
 * queues until the answer, after which send() does the work. While a Notify with an identifier is
 * unanswered, newer posts and withdrawals for it are parked in inFlight_, and answered() carries
 * out the last one. The ids_ map and the order_ queue hold the same identifiers and must change
 * together.
 */
#include "platform/notifications/dbus_notification_center.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>
#include <algorithm>

namespace kv {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QDBusMessage methodCall(const char* method) {
    return QDBusMessage::createMethodCall(DBusNotificationCenter::kService,
                                          DBusNotificationCenter::kPath,
                                          DBusNotificationCenter::kInterface, method);
}

// Calls `onReply` with the reply (or the error) on this thread once the call ends; nothing when
// the owner is gone by then.
template <class F>
void whenAnswered(QObject* owner, const QDBusPendingCall& call, F onReply) {
    // Being a child of the owner, the watcher dies with it, so lambdas that capture the owner's
    // `this` can't run late.
    auto* watcher = new QDBusPendingCallWatcher(call, owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [watcher, onReply = std::move(onReply)]() mutable {
                         // The watcher is still emitting its signal here, so it is deleted from
                         // the event loop rather than directly.
                         watcher->deleteLater();
                         onReply(watcher->reply());
                     });
}

}  // namespace

// One pass over the input, so the ampersands of inserted entities are not escaped again: "a<b"
// becomes "a&lt;b". Quotes pass unchanged.
std::string escapeNotificationMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

DBusNotificationCenter::DBusNotificationCenter(QDBusConnection connection, QObject* parent)
    : QObject(parent), bus_(std::move(connection)) {}

void DBusNotificationCenter::post(const LocalNotification& notification) {
    if (capabilities_ == Capabilities::known) {
        send(notification);
        return;
    }
    // Queued before the state check, so posts made during the question go out in their order,
    // after the one that caused it.
    waiting_.push_back(notification);
    if (capabilities_ == Capabilities::asking) return;
    capabilities_ = Capabilities::asking;
    whenAnswered(
        this, bus_.asyncCall(methodCall("GetCapabilities")), [this](const QDBusMessage& r) {
            bool answered = r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty();
            // A service that did not answer is asked again at the next notification.
            capabilities_ = answered ? Capabilities::known : Capabilities::unknown;
            bodyMarkup_ = answered && r.arguments().front().toStringList().contains("body-markup");
            // The waiting notifications are sent even when the question failed. A moved-from
            // vector has no promised content, hence the clear().
            auto waiting = std::move(waiting_);
            waiting_.clear();
            for (const auto& n : waiting) send(n);
        });
}

void DBusNotificationCenter::send(const LocalNotification& n) {
    if (!n.identifier.empty()) {
        // The id to replace is still unknown, so just the newest version is kept. With A in
        // flight, posting B and then C under the same identifier drops B and sends C after A's
        // reply. A post also cancels an earlier parked withdrawal.
        if (auto it = inFlight_.find(n.identifier); it != inFlight_.end()) {
            it->second.replacement = n;
            it->second.withdraw = false;
            return;
        }
        inFlight_.emplace(n.identifier, InFlight{});
    }
    QVariantMap hints;
    // The notification specification wants urgency as a single byte, and uchar keeps that D-Bus
    // type; a plain int would travel as another type.
    hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(n.urgency)));
    hints.insert("desktop-entry", QString(kDesktopEntry));
    switch (n.sound) {
        case NotificationSound::none:
            hints.insert("suppress-sound", true);
            break;
        case NotificationSound::standard:
            hints.insert("sound-name", "message-new-instant");
            break;
        case NotificationSound::alarm:
            hints.insert("sound-name", "dialog-warning");
            break;
    }
    // Zero asks the service for a new notification. An empty identifier also ends up here, since
    // remember() never stores one.
    unsigned replaces = 0;
    if (auto it = ids_.find(n.identifier); it != ids_.end()) replaces = it->second;

    QDBusMessage call = methodCall("Notify");
    // The order and types are fixed by the Notify signature: application, id to replace, icon,
    // summary, body, actions, hints, timeout. A timeout of -1 leaves the duration to the service.
    call << QString(kAppName) << replaces << QString() << qs(n.title)
         << qs(bodyMarkup_ ? escapeNotificationMarkup(n.body) : n.body) << QStringList() << hints
         << static_cast<int>(-1);
    whenAnswered(this, bus_.asyncCall(call),
                 [this, identifier = n.identifier](const QDBusMessage& r) {
                     // A failed call still reaches answered(), with no id; otherwise the in-flight
                     // entry would stay and hold back later posts with this identifier.
                     std::optional<unsigned> id;
                     if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty())
                         id = r.arguments().front().toUInt();
                     answered(identifier, id);
                 });
}

void DBusNotificationCenter::answered(const std::string& identifier, std::optional<unsigned> id) {
    if (identifier.empty()) return;
    // The entry is taken out first, because withdraw() and send() would otherwise find it and park
    // the request again. The id is stored before either runs, so that they act on the notification
    // just shown. Without an id, a parked replacement is still sent.
    InFlight waiting;
    if (auto it = inFlight_.find(identifier); it != inFlight_.end()) {
        waiting = std::move(it->second);
        inFlight_.erase(it);
    }
    if (id) remember(identifier, *id);
    if (waiting.withdraw)
        withdraw(identifier);
    else if (waiting.replacement)
        send(*waiting.replacement);
}

void DBusNotificationCenter::remember(const std::string& identifier, unsigned id) {
    if (identifier.empty()) return;
    // Just a new identifier joins the queue, so each appears there once and a replacement does not
    // renew its age. The 257th identifier pushes out the first; a later post under that one opens
    // a new notification.
    if (ids_.insert_or_assign(identifier, id).second) order_.push_back(identifier);
    while (order_.size() > kRememberedIdentifiers) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

void DBusNotificationCenter::withdraw(const std::string& identifier) {
    // No id to close yet: the withdrawal waits for the reply and discards a parked replacement, so
    // the last request wins.
    if (auto pending = inFlight_.find(identifier); pending != inFlight_.end()) {
        pending->second.replacement.reset();
        pending->second.withdraw = true;
        return;
    }
    auto it = ids_.find(identifier);
    if (it == ids_.end()) return;
    QDBusMessage call = methodCall("CloseNotification");
    call << it->second;
    bus_.asyncCall(call);
    ids_.erase(it);
    // The dereferenceable result of find() relies on order_ holding each key of ids_.
    order_.erase(std::find(order_.begin(), order_.end(), identifier));
}

void DBusNotificationCenter::authorizationStatus(
    std::function<void(NotificationAuthorization)> done) {
    // Just the kind of reply counts, not its content; an error or timeout reads as denied. If this
    // object is destroyed first, `done` is not called.
    whenAnswered(this, bus_.asyncCall(methodCall("GetServerInformation")),
                 [done = std::move(done)](const QDBusMessage& reply) {
                     done(reply.type() == QDBusMessage::ReplyMessage
                              ? NotificationAuthorization::authorized
                              : NotificationAuthorization::denied);
                 });
}

void DBusNotificationCenter::requestAuthorization(std::function<void(bool granted)> done) {
    authorizationStatus([done = std::move(done)](NotificationAuthorization a) {
        done(a == NotificationAuthorization::authorized);
    });
}

void DBusNotificationCenter::setBadgeCount(std::int64_t count) {
    badge_ = count;
    QDBusMessage signal = QDBusMessage::createSignal("/it/korvaline/LauncherEntry",
                                                     "com.canonical.Unity.LauncherEntry", "Update");
    QVariantMap properties;
    // The cast picks the 64-bit type QtDBus can marshal, which need not be the same C++ type as
    // std::int64_t. Zero and negative counts hide the badge.
    properties.insert("count", QVariant::fromValue(static_cast<qint64>(count)));
    properties.insert("count-visible", count > 0);
    signal << QString("application://%1.desktop").arg(kDesktopEntry) << properties;
    bus_.send(signal);
}

}  // namespace kv
