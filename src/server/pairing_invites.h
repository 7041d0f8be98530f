#pragma once

// The active one-time pairing invites of the server. An invite's key opens the door for a knock
// while the invite is active, and the first consume() ends it whatever the outcome. Invites live
// only in memory and for 600 s. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"

namespace kv {

class PairingInvites {
  public:
    static constexpr Seconds kLifetime{600};
    // One second after the lifetime, so the invite has surely expired when the task prunes.
    static constexpr Seconds kPruneDelay{601};

    struct Invite {
        Bytes key;     // 32 bytes
        Date expires;  // wall time, for people
        std::string createdBy;
        // The same moment on the continuous clock, which decides: it keeps counting through
        // sleep and does not jump when the wall clock is set.
        ContinuousTime deadline;
    };
    struct Created {
        std::string code;
        Date expires;
        Bytes keyID;  // for consume()
    };

    explicit PairingInvites(Scheduler& scheduler);
    ~PairingInvites();
    PairingInvites(const PairingInvites&) = delete;
    PairingInvites& operator=(const PairingInvites&) = delete;

    // Called whenever the set of invites changes.
    std::function<void()> onChange;

    // salt: this Mac's fingerprint.
    Created create(const std::string& createdBy, ByteView salt);
    void prune();
    // Keys of the invites that have not expired, removed or not.
    std::vector<Bytes> activeKeys() const;
    // Ends the invite; its creator when it had not expired yet.
    std::optional<std::string> consume(ByteView keyID);

    const std::map<Bytes, Invite>& active() const { return active_; }

  private:
    bool isLive(const Invite& invite) const;
    void schedulePrune(ContinuousTime deadline);

    Scheduler& scheduler_;
    std::map<Bytes, Invite> active_;  // key ID -> invite
    // Pending prune tasks hold only a weak reference to this, so they do nothing once it is gone.
    Lifetime<PairingInvites> self_{this};
};

}  // namespace kv
