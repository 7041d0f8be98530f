#pragma once

#include <map>
#include <string>

#include "platform/keychain/keychain.h"

namespace kv::test {

// A keychain in memory, for code whose tests need no real keyring. Saves can be made to fail.
class MemoryKeychain final : public Keychain {
public:
    struct Item {
        std::string text;
        bool synchronizable = false;
    };

    std::map<std::string, Item, std::less<>> items;
    bool failSaves = false;
    int saves = 0;
    // This many of the next reads answer `unavailable`, as a keychain that timed out would.
    mutable int failReads = 0;
    // Every call that reached the keychain, answered or not.
    mutable int calls = 0;

    Result<std::optional<std::string>, KeychainError> read(
        std::string_view account) const override {
        ++calls;
        if (failReads > 0) {
            --failReads;
            return fail(KeychainError::unavailable);
        }
        auto it = items.find(account);
        if (it == items.end()) return std::optional<std::string>();
        return std::optional(it->second.text);
    }
    bool save(std::string_view text, std::string_view account, bool synchronizable) override {
        ++calls;
        if (failSaves) return false;
        ++saves;
        items[std::string(account)] = {std::string(text), synchronizable};
        return true;
    }
    bool remove(std::string_view account) override {
        ++calls;
        if (auto it = items.find(account); it != items.end()) items.erase(it);
        return true;
    }
};

}  // namespace kv::test
