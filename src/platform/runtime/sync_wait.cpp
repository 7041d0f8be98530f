/*
 * Keeps the current queue's label per thread and, in checked builds, a process-wide graph of which
 * label has waited for which. Before a new wait is recorded, the graph is searched for a path back
 * from the target to the waiter; finding one aborts the program. Edges are never removed, so
 * conflicting waits are caught even when they happen at different times.
 */
#include "platform/runtime/sync_wait.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#if !defined(NDEBUG) || defined(KV_QUEUE_ORDER_CHECKS)
#define KV_CHECK_SYNC_WAITS 1
#else
#define KV_CHECK_SYNC_WAITS 0
#endif

namespace kv {
namespace {

thread_local std::string tCurrentQueueLabel;

#if KV_CHECK_SYNC_WAITS
std::mutex gWaitsMutex;
// waiter label -> the labels it has waited for.
std::map<std::string, std::set<std::string, std::less<>>, std::less<>> gWaits;

// Whether `from` waits for `to`, directly or through other queues. Caller holds gWaitsMutex.
bool waitsFor(std::string_view from, std::string_view to) {
    // Depth-first search; the views point into strings owned by the map or the caller, hence the
    // lock.
    std::vector<std::string_view> pending{from};
    std::set<std::string_view> seen;
    while (!pending.empty()) {
        const std::string_view at = pending.back();
        pending.pop_back();
        if (at == to) return true;
        if (!seen.insert(at).second) continue;
        auto it = gWaits.find(at);
        if (it == gWaits.end()) continue;
        for (const std::string& next : it->second) pending.push_back(next);
    }
    return false;
}
#endif

}  // namespace

void noteSyncWait(std::string_view waiter, std::string_view target) {
#if KV_CHECK_SYNC_WAITS
    if (waiter.empty() || waiter == target) return;
    std::lock_guard lock(gWaitsMutex);
    auto it = gWaits.find(waiter);
    if (it != gWaits.end() && it->second.contains(target)) return;
    // With A to B and B to C recorded, C waiting for A is refused because A already reaches C.
    if (waitsFor(target, waiter)) {
        std::fprintf(stderr,
                     "korvaline: %.*s waits synchronously for %.*s, which already waits for it; "
                     "see the allowed direction in docs/ARCHITECTURE.md\n",
                     static_cast<int>(waiter.size()), waiter.data(),
                     static_cast<int>(target.size()), target.data());
        std::abort();
    }
    // Added only after the check passes, which keeps the graph free of cycles.
    gWaits[std::string(waiter)].emplace(target);
#else
    (void)waiter;
    (void)target;
#endif
}

bool syncWaitsChecked() { return KV_CHECK_SYNC_WAITS != 0; }

const std::string& currentQueueLabel() { return tCurrentQueueLabel; }

void setCurrentQueueLabel(std::string label) { tCurrentQueueLabel = std::move(label); }

}  // namespace kv
