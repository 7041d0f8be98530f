/*
 * Keeps one-time invites in a map under an ID derived from their key. An invite leaves the map
 * when it is consumed or when a prune finds it past its deadline. Creating one logs it, signals
 * the change and starts a chain of delayed tasks that ends in a prune. Reading the keys and
 * consuming check the deadline themselves, so a late prune does not prolong an invite.
 */
#include "server/pairing_invites.h"

#include <QDateTime>
#include <QLocale>

#include "platform/runtime/text.h"
#include "platform/storage/storage.h"
#include "protocol/knock.h"
#include "server/invite_code.h"

namespace kv {

namespace {

// The timer waits on the monotonic clock, which stops while the machine sleeps; waking up at
// least this often bounds how late the prune can be after a sleep.
constexpr Duration kPruneCheckInterval = std::chrono::seconds(60);

std::string timeOfDay(Date date) {
    const auto local =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.since1970() * 1000)).toLocalTime();
    return QLocale::system().toString(local.time(), QLocale::ShortFormat).toStdString();
}

}  // namespace

PairingInvites::PairingInvites(Scheduler& scheduler) : scheduler_(scheduler) {}

PairingInvites::~PairingInvites() = default;

// The comparison is strict: an invite is already dead at the very instant of its deadline.
bool PairingInvites::isLive(const Invite& invite) const {
    return invite.deadline > scheduler_.clock().continuousNow();
}

PairingInvites::Created PairingInvites::create(const std::string& createdBy, ByteView salt) {
    prune();
    const Clock& clock = scheduler_.clock();
    std::string code = InviteCode::generate();
    Bytes key = InviteCode::deriveKey(code, salt);
    const Date expires = clock.wallNow() + kLifetime;
    const ContinuousTime deadline =
        clock.continuousNow() + std::chrono::duration_cast<Duration>(kLifetime);
    // The ID must be computed before the next line moves the key's bytes into the map.
    Bytes keyID = Knock::keyID(key);
    active_[keyID] = Invite{std::move(key), expires, createdBy, deadline};

    appendLog(
        "invito creato da " + inGuillemets(createdBy) + ", valido fino alle " + timeOfDay(expires),
        "remote-access.log", clock);
    if (onChange) onChange();
    schedulePrune(clock.continuousNow() + std::chrono::duration_cast<Duration>(kPruneDelay));
    return {std::move(code), expires, std::move(keyID)};
}

// Waits in steps of at most 60 s, each task posting the next until the deadline is reached. A new
// invite's 601 s become ten waits of 60 s and one of 1 s, when the timers fire on time.
void PairingInvites::schedulePrune(ContinuousTime deadline) {
    const Duration remaining = deadline - scheduler_.clock().continuousNow();
    std::weak_ptr<PairingInvites*> weak = self_;
    scheduler_.mainQueue().postAfter(std::min(remaining, kPruneCheckInterval), [weak, deadline] {
        auto self = weak.lock();
        if (!self) return;
        PairingInvites& invites = **self;
        if (invites.scheduler_.clock().continuousNow() < deadline)
            invites.schedulePrune(deadline);
        else
            invites.prune();
    });
}

void PairingInvites::prune() {
    const std::size_t before = active_.size();
    // However many invites expire together, onChange runs once; when none did, it stays silent.
    std::erase_if(active_, [&](const auto& entry) { return !isLive(entry.second); });
    if (active_.size() != before && onChange) onChange();
}

std::vector<Bytes> PairingInvites::activeKeys() const {
    std::vector<Bytes> keys;
    for (const auto& [id, invite] : active_)
        if (isLive(invite)) keys.push_back(invite.key);
    return keys;
}

std::optional<std::string> PairingInvites::consume(ByteView keyID) {
    auto it = active_.find(Bytes(keyID.begin(), keyID.end()));
    if (it == active_.end()) return std::nullopt;
    // Taken out and erased before the expiry check, so an expired invite is used up too and
    // onChange runs for it. An unknown ID changes nothing.
    Invite invite = std::move(it->second);
    active_.erase(it);
    if (onChange) onChange();
    if (!isLive(invite)) return std::nullopt;
    return std::move(invite.createdBy);
}

}  // namespace kv
