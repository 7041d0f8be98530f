/*
 * Helpers that use only the WindowSystem interface, so they work with whichever implementation is
 * passed in.
 */
#include "platform/windows/window_system.h"

#include <algorithm>

namespace kv {

std::vector<WindowId> windowsOfProcess(WindowSystem& ws, std::int32_t pid) {
    std::vector<WindowId> out;
    std::vector<WindowId> all = ws.windows(WindowOrder::stacking);
    // The list runs bottom to top, so it is walked backwards: 5, 8, 9 comes out as 9, 8, 5.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (ws.processId(*it) == pid) out.push_back(*it);
    return out;
}

Rect primaryMonitorBounds(WindowSystem& ws) {
    const std::vector<Monitor> ms = ws.monitors();
    if (ms.empty()) return {};
    auto primary = std::find_if(ms.begin(), ms.end(), [](const Monitor& m) { return m.primary; });
    return (primary != ms.end() ? *primary : ms.front()).bounds;
}

}  // namespace kv
