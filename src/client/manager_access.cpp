// Access requests to a computer another device controls, and the cooldown after a refusal with
// its stored end and its reminder.

#include <array>
#include <cstdio>

#include "client/connection_manager.h"
#include "platform/crypto/crypto.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runtime/text.h"
#include "security/security_event.h"

namespace kv::client {

namespace {

constexpr std::array<std::int64_t, 5> kCooldownWaits{120, 300, 600, 1800, 3600};
constexpr Duration kWaitingPingInterval = std::chrono::seconds(2);
constexpr Seconds kMinimumReminderDelay{1};

std::string cooldownKey(const QUuid& id) {
    return ConnectionManager::kCooldownPrefix + uuidText(id);
}

std::string reminderID(const QUuid& id) {
    return ConnectionManager::kCooldownNotificationPrefix + uuidText(id);
}

}  // namespace

Seconds ConnectionManager::accessCooldownWait(std::int64_t denials) {
    const std::int64_t index = std::clamp<std::int64_t>(denials, 1, kCooldownWaits.size()) - 1;
    return Seconds(static_cast<double>(kCooldownWaits[static_cast<std::size_t>(index)]));
}

std::optional<std::string> ConnectionManager::accessCodeFromDraw(std::uint32_t draw) {
    // 2^32 is no multiple of a million: the draws past the last whole million would favour the
    // low codes, so they are drawn again.
    constexpr std::uint32_t kCodes = 1'000'000;
    constexpr std::uint32_t kLimit = (UINT32_MAX / kCodes) * kCodes;
    if (draw >= kLimit) return std::nullopt;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", draw % kCodes);
    return std::string(code);
}

std::string ConnectionManager::makeAccessCode() {
    for (;;) {
        const Bytes r = crypto::randomBytes(4);
        const std::uint32_t draw = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                   (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
        if (auto code = accessCodeFromDraw(draw)) return *code;
    }
}

std::optional<Date> ConnectionManager::storedCooldownEnd(const QUuid& id) const {
    const std::string key = cooldownKey(id);
    if (auto seconds = services_.defaults.doubleValue(key)) return Date::fromSince1970(*seconds);
    if (auto whole = services_.defaults.integer(key))
        return Date::fromSince1970(static_cast<double>(*whole));
    return std::nullopt;
}

void ConnectionManager::startAccessCooldown(const AccessRequest& request) {
    const MacProfile* profile = savedProfile(request.profileID);
    if (!profile) return;
    const Date until = now() + accessCooldownWait(lastDenialCount_);
    if (!services_.defaults.setDouble(cooldownKey(profile->id), until.since1970()))
        logger_.error("attesa d'accesso non salvata: vale fino alla chiusura del programma");
    assign(cooldownSignal_, cooldownSignal_ + 1, Property::cooldownSignal);
    scheduleCooldownNotification(*profile, until);
}

void ConnectionManager::clearAccessCooldown(const AccessRequest& request) {
    const MacProfile* profile = savedProfile(request.profileID);
    if (!profile) return;
    if (!services_.defaults.remove(cooldownKey(profile->id)))
        logger_.error("attesa d'accesso non rimossa");
    pendingNotifications_.cancel(reminderID(profile->id));
    assign(cooldownSignal_, cooldownSignal_ + 1, Property::cooldownSignal);
}

void ConnectionManager::scheduleCooldownNotification(const MacProfile& profile, Date until) {
    LocalNotification n;
    n.identifier = reminderID(profile.id);
    n.title = "Connessione di nuovo possibile";
    n.body = "Puoi chiedere di nuovo l'accesso a " + inGuillemets(profile.name) + ".";
    n.sound = NotificationSound::standard;
    // Time-sensitive: the desktop shows it even when it holds other notifications back.
    n.urgency = NotificationUrgency::critical;
    pendingNotifications_.schedule(n, std::max(until, now() + kMinimumReminderDelay));
}

void ConnectionManager::rearmCooldownNotifications() {
    // Reminders wait in this process only: a cooldown still running when the program starts
    // gets its reminder again.
    const Date at = now();
    for (const MacProfile& profile : profiles_) {
        const auto until = storedCooldownEnd(profile.id);
        if (until && *until > at) scheduleCooldownNotification(profile, *until);
    }
}

QCoro::Task<> ConnectionManager::runWaitingPing(TaskContext t) {
    for (;;) {
        auto pause = t.sleep(kWaitingPingInterval);
        co_await pause;
        ConnectionManager* m = t.manager();
        if (!m || !m->accessRequest_ || !m->accessRequest_->waiting || !m->peer_) co_return;
        // The computer's answer feeds the latency like a heartbeat's; an encoding failure only
        // skips this pass.
        (void)m->peer_->sendControl(msg::Ping{m->now().since1970()});
    }
}

std::optional<std::string> ConnectionManager::deviceTag() {
    const auto identity = deviceIdentity();
    if (!identity) return std::nullopt;
    const Bytes fingerprint = identity->publicKey().fingerprint();
    return toHex(ByteView(fingerprint).first(6));
}

std::optional<std::string> ConnectionManager::otherController(
    const std::optional<std::string>& name, const std::optional<std::string>& tag,
    const std::optional<std::string>& ownTag) {
    if (!name || name->empty()) return std::nullopt;
    if (tag && ownTag && *tag == *ownTag) return std::nullopt;
    return name;
}

void ConnectionManager::beginAccessRequest(const MacProfile& profile, bool keepDrawn) {
    const auto until = storedCooldownEnd(profile.id);
    // A request left from an earlier attempt never travels with this one.
    if ((until && *until > now()) || !busyController(profile)) {
        assign(accessRequest_, std::optional<AccessRequest>(), Property::accessRequest);
        return;
    }
    if (keepDrawn && accessRequest_ && accessRequest_->profileID == profile.id) return;
    assign(accessRequest_,
           std::optional<AccessRequest>(AccessRequest{profile.id, makeAccessCode(), now(), false}),
           Property::accessRequest);
}

}  // namespace kv::client
