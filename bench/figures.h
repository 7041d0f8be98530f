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

// The ffmpeg command that writes `frames` pictures of a desktop-like 1080p HEVC stream at 30 fps
// to `path`: a still picture with a moving, animated window across it (a quarter of the rows).
inline std::string desktopLikeHevcCommand(int frames, const std::string& path) {
    return "ffmpeg -nostdin -v error -y -filter_complex "
           "\"smptehdbars=size=1920x1080:rate=30[bg];testsrc2=size=480x270:rate=30[fg];"
           "[bg][fg]overlay=x='mod(t*200,1440)':y=400\" -frames:v " +
           std::to_string(frames) +
           " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -b:v 20M -x265-params "
           "log-level=error:bframes=0:keyint=300 -f hevc '" +
           path + "'";
}

}  // namespace kv::bench
