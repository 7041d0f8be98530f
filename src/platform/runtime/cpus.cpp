/*
 * Works out how many CPUs to use from the affinity mask and any cgroup quota, and can put threads
 * back on that mask. Both jobs share one saved mask, read from the calling thread the first time
 * either is called, so that call must come before a library changes that thread's affinity. The
 * CPU count is then kept for the life of the process.
 */
#include "platform/runtime/cpus.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kv {

namespace {

// A file that cannot be opened yields an empty string, which the quota parsing takes as no limit.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask the process started with, taken once: later calls may run on a thread whose mask a
// library has widened.
const cpu_set_t* processMask() {
    static cpu_set_t mask;
    static bool valid = [] {
        CPU_ZERO(&mask);
        return sched_getaffinity(0, sizeof mask, &mask) == 0;
    }();
    return valid ? &mask : nullptr;
}

}  // namespace

int usableCpus(int affinityCount, const std::string& cpuMax, const std::string& cfsQuota,
               const std::string& cfsPeriod) {
    int cpus = std::max(1, affinityCount);
    double quota = 0;
    {
        std::istringstream in(cpuMax);  // "max 100000" or "200000 100000"
        std::string q;
        double period = 0;
        // "200000 100000" gives 2.0; "max" or empty text leaves quota at 0, so the v1 values are
        // tried next.
        if (in >> q >> period && q != "max" && period > 0) quota = std::atof(q.c_str()) / period;
    }
    if (quota <= 0) {
        const double q = std::atof(cfsQuota.c_str());
        const double p = std::atof(cfsPeriod.c_str());
        if (q > 0 && p > 0) quota = q / p;
    }
    // Rounded up, so 150000 over 100000 allows 2 CPUs, but never more than the affinity count.
    if (quota > 0) cpus = std::min(cpus, std::max(1, static_cast<int>(std::ceil(quota))));
    return cpus;
}

int usableCpus() {
    static const int cpus = [] {
        const cpu_set_t* mask = processMask();
        const int affinity =
            mask ? CPU_COUNT(mask) : static_cast<int>(std::thread::hardware_concurrency());
        return usableCpus(affinity, readFile("/sys/fs/cgroup/cpu.max"),
                          readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                          readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
    }();
    return cpus;
}

void restoreThreadAffinity() {
    const cpu_set_t* mask = processMask();
    if (!mask) return;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0 && CPU_COUNT(mask) >= online) return;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        // The "." and ".." entries parse as 0, which sched_setaffinity would take as the calling
        // thread.
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0) sched_setaffinity(tid, sizeof *mask, mask);
    }
    closedir(dir);
}

bool cpuHasAvx2() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace kv
