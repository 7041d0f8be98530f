// Access requests to a computer another device controls, and the cooldowns after a refusal.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::startAccessCooldown(const AccessRequest&) {}
void ConnectionManager::clearAccessCooldown(const AccessRequest&) {}
void ConnectionManager::scheduleCooldownNotification(const MacProfile&, Date) {}
QCoro::Task<> ConnectionManager::runWaitingPing(TaskContext) { co_return; }
std::optional<std::string> ConnectionManager::deviceTag() { return std::nullopt; }
std::optional<std::string> ConnectionManager::otherController(const std::optional<std::string>&,
                                                              const std::optional<std::string>&,
                                                              const std::optional<std::string>&) {
    return std::nullopt;
}
void ConnectionManager::beginAccessRequest(const MacProfile&) {}
Seconds ConnectionManager::accessCooldownWait(std::int64_t) { return Seconds(0); }

}  // namespace kv::client
