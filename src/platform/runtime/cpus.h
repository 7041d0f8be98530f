#pragma once

#include <string>

namespace kv {

// The CPUs this process may really use: its affinity mask, narrowed by a cgroup CPU quota
// (cgroup v2 cpu.max, or v1 cfs_quota_us / cfs_period_us), at least 1. Thread pools are sized
// from it so that a 2-core limit (taskset, a container) holds.
int usableCpus();
// Same, from given affinity count and cgroup files' contents (tests).
int usableCpus(int affinityCount, const std::string& cpuMax, const std::string& cfsQuota,
               const std::string& cfsPeriod);

// Puts every thread of this process back on the process's original affinity mask. Libraries
// that pin their workers to a whole NUMA node (libx265 through libnuma) would otherwise escape
// a narrower mask. Does nothing when the process may use every CPU.
void restoreThreadAffinity();

// Whether this CPU runs AVX2 code; asked once. The code that has a vectorised path checks it
// before taking it.
bool cpuHasAvx2();

}  // namespace kv
