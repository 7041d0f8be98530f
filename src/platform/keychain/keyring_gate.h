#pragma once

#include <memory>
#include <mutex>

#include "platform/keychain/keychain.h"
#include "platform/runtime/clock.h"

namespace kv {

// A keyring that refused or failed a call is left alone for a while: each call to a locked or
// missing keyring may put its password prompt in front of the person, who just dismissed it. The
// wait grows with every failure in a row (1, 2, 4 ... minutes, at most 30) and ends early when
// the person asks for a new attempt. One gate serves every keychain of the same keyring daemon.
//
// Safe to use from any thread.
class KeyringGate {
  public:
    static constexpr Duration kFirstWait = std::chrono::minutes(1);
    static constexpr Duration kLongestWait = std::chrono::minutes(30);

    explicit KeyringGate(const Clock& clock) : clock_(clock) {}

    // True when a call may go to the keyring now. While a wait is over, only one call at a time
    // goes (the others are refused until it reports), so a refusing keyring prompts once.
    bool admit();
    // How an admitted call ended: `worked` when the keyring gave or took a secret, `failed` when
    // it refused or did not answer, `answered` when it answered without proving either (an item
    // that is not there, a removal of nothing).
    enum class Outcome { worked, answered, failed };
    void report(Outcome outcome);
    // The person asked for a new attempt: the next call goes to the keyring.
    void retryNow();
    // The keyring failed last time it was really used and has not worked since.
    bool refusing() const;

  private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    int failures_ = 0;
    ContinuousTime until_{};
    bool probing_ = false;
};

// A keychain whose calls pass the gate; a refused call fails as an unanswered keyring does.
class GatedKeychain final : public Keychain {
  public:
    GatedKeychain(Keychain& inner, std::shared_ptr<KeyringGate> gate)
        : inner_(inner), gate_(std::move(gate)) {}

    Result<std::optional<std::string>, KeychainError> read(std::string_view account) const override;
    bool save(std::string_view text, std::string_view account, bool synchronizable) override;
    bool remove(std::string_view account) override;

  private:
    Keychain& inner_;
    std::shared_ptr<KeyringGate> gate_;
};

}  // namespace kv
