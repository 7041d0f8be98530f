// Connecting: the candidates, the attempts and the first transport to open, the timeout, the
// device identity and disconnecting.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::connect() {}
void ConnectionManager::startConnection() {}
void ConnectionManager::disconnect() {}
std::shared_ptr<const DeviceIdentity> ConnectionManager::deviceIdentity() { return {}; }
void ConnectionManager::armTimeout(int) {}
void ConnectionManager::cancelAttempts() {}
std::string ConnectionManager::deviceName() { return {}; }
std::optional<Bytes> ConnectionManager::accessKey(const Bytes&) const { return {}; }
void ConnectionManager::startAutomaticPath(const remote_access::RemoteEndpoint&, const Bytes&,
                                           const PeerConnection::ClientSecurity&, int) {}
bool ConnectionManager::startSecondPass(const std::string&) { return false; }
void ConnectionManager::connectVNC(const MacProfile&, const std::string&, std::uint16_t,
                                   const std::string&) {}

}  // namespace kv::client
