#pragma once

#include <functional>
#include <set>
#include <vector>

#include "protocol/messages/input_event.h"

namespace kv::viewer {

// Modifier keys latched for the next click: the connection controller consumes them with each
// click or button press it sends and holds them on the computer around it. Main thread.
class ModifierLatch {
  public:
    static ModifierLatch& shared();

    const std::set<KeyModifier>& active() const { return active_; }
    void setActive(std::set<KeyModifier> active);
    // The latched modifiers in the order command, option, control, shift; the latch is empty
    // afterwards.
    std::vector<KeyModifier> consume();

    std::function<void()> onChange;

  private:
    std::set<KeyModifier> active_;
};

}  // namespace kv::viewer
