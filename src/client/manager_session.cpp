// The live session: the control messages, welcome, heartbeat and latency, statistics and the
// connection reports.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::attachDecoder(const std::shared_ptr<PeerConnection>&) {}
void ConnectionManager::handle(const ControlMessage&) {}
void ConnectionManager::handleCursor(double, double, std::optional<std::int64_t>) {}
void ConnectionManager::startHeartbeat() {}
void ConnectionManager::stopSessionWatch() {}
std::optional<InterfaceType> ConnectionManager::interfaceType(
    const std::shared_ptr<PeerConnection>&) const {
    return {};
}
void ConnectionManager::applyWelcome(const ServerWelcome&) {}
void ConnectionManager::startStatistics() {}
void ConnectionManager::sendConnectionReports() {}
void ConnectionManager::resetSessionStatistics() {}
std::string ConnectionManager::cardTraceLine(const remote_access::RemoteEndpoint&) const {
    return {};
}

}  // namespace kv::client
