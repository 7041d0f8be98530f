#include "platform/keychain/keyring_gate.h"

#include <algorithm>

namespace kv {

bool KeyringGate::admit() {
    std::lock_guard lock(mutex_);
    if (failures_ == 0) return true;
    if (probing_ || clock_.continuousNow() < until_) return false;
    probing_ = true;
    return true;
}

void KeyringGate::report(Outcome outcome) {
    std::lock_guard lock(mutex_);
    probing_ = false;
    if (outcome == Outcome::worked) {
        failures_ = 0;
    } else if (outcome == Outcome::failed) {
        // 1 << 5 minutes is past the longest wait already; the shift stays small.
        const int doublings = std::min(failures_, 5);
        ++failures_;
        until_ = clock_.continuousNow() +
                 std::min<Duration>(kFirstWait * (1 << doublings), kLongestWait);
    }
    // An answer that proves nothing keeps the count: a keyring that lets us look but not store
    // still waits longer each time a store fails.
}

void KeyringGate::retryNow() {
    std::lock_guard lock(mutex_);
    until_ = clock_.continuousNow();
}

bool KeyringGate::refusing() const {
    std::lock_guard lock(mutex_);
    return failures_ > 0;
}

Result<std::optional<std::string>, KeychainError> GatedKeychain::read(
    std::string_view account) const {
    if (!gate_->admit()) return fail(KeychainError::unavailable);
    auto r = inner_.read(account);
    using O = KeyringGate::Outcome;
    if (r)
        gate_->report(*r ? O::worked : O::answered);
    else
        gate_->report(r.error() == KeychainError::unavailable ? O::failed : O::worked);
    return r;
}

bool GatedKeychain::save(std::string_view text, std::string_view account, bool synchronizable) {
    if (!gate_->admit()) return false;
    const bool saved = inner_.save(text, account, synchronizable);
    gate_->report(saved ? KeyringGate::Outcome::worked : KeyringGate::Outcome::failed);
    return saved;
}

bool GatedKeychain::remove(std::string_view account) {
    if (!gate_->admit()) return false;
    const bool removed = inner_.remove(account);
    gate_->report(removed ? KeyringGate::Outcome::answered : KeyringGate::Outcome::failed);
    return removed;
}

}  // namespace kv
