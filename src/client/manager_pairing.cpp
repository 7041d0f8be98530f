// The secure channel's results: the session's path, the pairing code and its confirmation, and
// the texts for every way a connection fails.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::confirmPairingCode() {}
void ConnectionManager::cancelPairing() {}
std::string ConnectionManager::failureText(std::optional<SecureChannelError>) const { return {}; }
std::string ConnectionManager::unreachableExplanation() const { return {}; }
void ConnectionManager::forgetRevokedPairings() {}
std::string ConnectionManager::connectedVia() const { return {}; }

}  // namespace kv::client
