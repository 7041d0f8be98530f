#pragma once

// What the benchmarks share to take and print their figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace kv::bench {

// Seconds on the monotonic clock.
inline double seconds() {
    return std::chrono::duration_cast<Seconds>(
               SystemClock::shared().monotonicNow().time_since_epoch())
        .count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The three load averages: the machine may be shared, so every figure comes with the load it ran
// at.
inline std::string loadAverage() {
    char buf[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    std::size_t spaces = 0, i = 0;
    for (; i < s.size() && spaces < 3; ++i)
        if (s[i] == ' ') ++spaces;
    return s.substr(0, i ? i - 1 : 0);
}

}  // namespace kv::bench
