// Streams, applications and input of the live session.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::startStream(StreamMode, std::optional<RemoteApp>) {}
void ConnectionManager::stopStream() {}
std::vector<RemoteApp> ConnectionManager::runningApps() const { return {}; }
std::vector<RemoteApp> ConnectionManager::closedApps() const { return {}; }
void ConnectionManager::requestApps() {}
void ConnectionManager::launchApp(const RemoteApp&) {}
void ConnectionManager::send(const InputEvent&) {}
void ConnectionManager::setPreferredViewport(std::optional<QSizeF>) {}

}  // namespace kv::client
