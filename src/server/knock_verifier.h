#pragma once

// Decides whether a knock from the Internet opens the door: its key must be one of the current
// access keys (trusted devices and active invites), it must be fresh (issued within 90 s of now,
// either way), not a replay, and its MAC must be right.
//
// verify() runs on the queues of connections being admitted, setKeys() on the main thread.
// verify() expects the caller to hold lock() for the whole call, so that forgetting old nonces,
// the replay check and remembering the nonce are one step.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/clock.h"
#include "protocol/knock.h"

namespace kv {

class KnockVerifier {
  public:
    static constexpr double kMaxSkewSeconds = 90;
    // Covers the whole ±90 s window around any issue time, so a replay can never pass.
    static constexpr double kRememberSeconds = 180;

    explicit KnockVerifier(const Clock& clock) : clock_(clock) {}
    KnockVerifier(const KnockVerifier&) = delete;
    KnockVerifier& operator=(const KnockVerifier&) = delete;

    // Replaces the key table; the first of several keys with the same key ID wins. Takes the lock.
    void setKeys(const std::vector<Bytes>& keys);

    std::mutex& lock() { return lock_; }
    // The knock's key ID when it is accepted, absent when refused (all refusals look alike).
    // The caller holds lock().
    std::optional<Bytes> verify(const Knock::Parsed& knock);
    // verify() under lock().
    std::optional<Bytes> verifyLocked(const Knock::Parsed& knock) {
        std::lock_guard guard(lock_);
        return verify(knock);
    }

    // For tests: how many nonces are remembered. The caller holds lock().
    std::size_t seenCount() const { return seen_.size(); }

  private:
    const Clock& clock_;
    std::mutex lock_;
    std::map<Bytes, Bytes> keys_;  // key ID -> access key
    std::map<Bytes, Date> seen_;   // nonce -> remembered until
};

}  // namespace kv
