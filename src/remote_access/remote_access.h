#pragma once

// What the server's sessions and advertisement tell remote access: the published card follows the
// trusted keys and the controlling device. Main thread only.

namespace kv {

class RemoteAccess {
  public:
    virtual ~RemoteAccess() = default;
    // Republishes the card with the key identifiers of the trusted devices; nothing while remote
    // access is off or no card is published.
    virtual void updateAuthorizedKeys() = 0;
    // Republishes the card when the controlling device, its tag or the pause changed.
    virtual void updateController() = 0;
};

// For a server that runs without remote access (tests): nothing is published.
class NoRemoteAccess final : public RemoteAccess {
  public:
    void updateAuthorizedKeys() override {}
    void updateController() override {}
};

}  // namespace kv
