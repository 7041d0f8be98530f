#include "viewer/modifier_latch.h"

namespace kv::viewer {

ModifierLatch& ModifierLatch::shared() {
    static ModifierLatch latch;
    return latch;
}

void ModifierLatch::setActive(std::set<KeyModifier> active) {
    if (active == active_) return;
    active_ = std::move(active);
    if (onChange) onChange();
}

std::vector<KeyModifier> ModifierLatch::consume() {
    // std::set orders by the enumeration, which is command, option, control, shift.
    std::vector<KeyModifier> result(active_.begin(), active_.end());
    if (!active_.empty()) setActive({});
    return result;
}

}  // namespace kv::viewer
