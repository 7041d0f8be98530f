#pragma once

// Lets another process of the same user ask for a pairing invite: a call of CreateInvite on the
// session bus (service "it.korvaline.mac", object "/it/korvaline/Server"). The code is not in the
// reply: it goes to "invite.txt" in the storage directory, readable by this user only.

#include <QDBusContext>
#include <QObject>
#include <functional>
#include <optional>

namespace kv {

class LocalInviteService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "it.korvaline.mac.Server")

  public:
    static constexpr const char* kService = "it.korvaline.mac";
    static constexpr const char* kPath = "/it/korvaline/Server";
    static constexpr const char* kInterface = "it.korvaline.mac.Server";

    // `create` runs on the main thread for every accepted request; false tells the caller that no
    // invite could be written.
    explicit LocalInviteService(std::function<bool()> create, QObject* parent = nullptr);

    // Registers the object and the service name on the session bus; false when there is no bus
    // or the name is taken.
    bool registerOnSessionBus();

    // Only a caller running as this process's user may ask; an unknown uid may not.
    static bool mayRequest(std::optional<unsigned> callerUid, unsigned ownUid);

  public slots:
    Q_SCRIPTABLE void CreateInvite();

  private:
    std::function<bool()> create_;
};

}  // namespace kv
