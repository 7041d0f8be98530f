#pragma once

// What the benchmarks share to take and print their figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// A ratio of ours to a reference is only fair when both did the same work under the same load:
// every benchmark measures them A B A B ... in one run, at least kMinRounds rounds, and prints
// each ratio's median with its least and greatest round.
inline constexpr int kMinRounds = 3;

// Runs `rounds` rounds (kMinRounds at the least) of ours, then the reference; each is given the
// round's number. Returns the number of rounds run.
inline int alternate(int rounds, const std::function<void(int)>& ours,
                     const std::function<void(int)>& reference) {
    rounds = std::max(rounds, kMinRounds);
    for (int r = 0; r < rounds; ++r) {
        ours(r);
        reference(r);
    }
    return rounds;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

// Of a figure's value in each round.
inline Spread spread(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {*std::min_element(v.begin(), v.end()), median(v),
            *std::max_element(v.begin(), v.end())};
}

// ours[i] / reference[i] for every round both have.
inline std::vector<double> ratios(const std::vector<double>& ours,
                                  const std::vector<double>& reference) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i)
        out.push_back(reference[i] != 0 ? ours[i] / reference[i] : 0.0);
    return out;
}

// "  ratio <name>: <median> (min <min>, max <max> over <n> rounds)<note>", a ratio taken in each
// round; `note` is for a goal, such as " (goal <= 1.15)".
inline void printRatio(const std::string& name, const std::vector<double>& perRound,
                       const std::string& note = "") {
    const Spread s = spread(perRound);
    std::printf("  ratio %s: %.3f (min %.3f, max %.3f over %zu rounds)%s\n", name.c_str(), s.median,
                s.min, s.max, perRound.size(), note.c_str());
}
inline void printRatio(const std::string& name, const std::vector<double>& ours,
                       const std::vector<double>& reference, const std::string& note = "") {
    printRatio(name, ratios(ours, reference), note);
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
