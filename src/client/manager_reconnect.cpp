// A lost session: the interruption and its reconnection in the background.

#include "client/connection_manager.h"

namespace kv::client {

std::string SessionInterruption::description(Cause) { return {}; }
std::string SessionInterruption::description(Route) { return {}; }

void ConnectionManager::beginInterruption(SessionInterruption::Cause) {}
std::optional<SessionInterruption::Cause> ConnectionManager::networkCause() const { return {}; }
void ConnectionManager::connectionClosed(std::optional<PeerError>) {}
void ConnectionManager::reconnectFailed(std::string) {}
void ConnectionManager::resumeSucceeded() {}
void ConnectionManager::stopInterruption(std::string, bool) {}
void ConnectionManager::cancelResume() {}
SessionInterruption::Route ConnectionManager::currentRoute() const { return {}; }
std::optional<std::string> ConnectionManager::unreachableReason() const { return {}; }
void ConnectionManager::scheduleResume(Duration) {}
void ConnectionManager::attemptResume() {}

}  // namespace kv::client
