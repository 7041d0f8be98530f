/*
 * Answers a D-Bus request for an invite by asking the bus for the caller's uid, comparing it with
 * this process's own, and only on a match running the callback given at construction.
 */
#include "server/local_invite_service.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

namespace kv {

LocalInviteService::LocalInviteService(std::function<bool()> create, QObject* parent)
    : QObject(parent), create_(std::move(create)) {}

bool LocalInviteService::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Exported before the name is claimed, so a client that sees the name can already reach the
    // object.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots)) return false;
    return bus.registerService(kService);
}

bool LocalInviteService::mayRequest(std::optional<unsigned> callerUid, unsigned ownUid) {
    return callerUid && *callerUid == ownUid;
}

void LocalInviteService::CreateInvite() {
    // A direct C++ call carries no D-Bus message or connection to read below.
    if (!calledFromDBus()) return;
    // Stays empty if the lookup fails, which mayRequest refuses.
    std::optional<unsigned> uid;
    if (auto* bus = connection().interface()) {
        QDBusReply<uint> reply = bus->serviceUid(message().service());
        if (reply.isValid()) uid = reply.value();
    }
    if (!mayRequest(uid, static_cast<unsigned>(::getuid()))) {
        sendErrorReply(QDBusError::AccessDenied,
                       "Solo l'utente di questa sessione può chiedere un invito.");
        return;
    }
    // Without an error reply, Qt sends an empty one, which the caller sees as success.
    if (create_ && !create_())
        sendErrorReply(QDBusError::Failed, "Impossibile scrivere l'invito (invite.txt).");
}

}  // namespace kv
