#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kv {

using Duration = std::chrono::nanoseconds;
using Seconds = std::chrono::duration<double>;

// Tags for time points that come only from a Clock, never from a static now().
struct MonotonicTag {
    using duration = Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicTag>;
    static constexpr bool is_steady = true;
};
struct ContinuousTag {
    using duration = Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousTag>;
    static constexpr bool is_steady = true;
};

// Stops while the machine sleeps.
using MonoTime = MonotonicTag::time_point;
// Keeps counting through sleep.
using ContinuousTime = ContinuousTag::time_point;

// A point in wall-clock time, held as seconds since 2001-01-01 00:00:00 UTC, which is also the
// form dates take in JSON; keeping the same double avoids rounding on a round trip.
struct Date {
    static constexpr double kReferenceSince1970 = 978307200.0;

    double sinceReference = 0;

    static Date fromSince1970(double seconds) { return {seconds - kReferenceSince1970}; }
    double since1970() const { return sinceReference + kReferenceSince1970; }

    Date operator+(Seconds d) const { return {sinceReference + d.count()}; }
    Date operator-(Seconds d) const { return {sinceReference - d.count()}; }
    Seconds operator-(Date o) const { return Seconds(sinceReference - o.sinceReference); }
    auto operator<=>(const Date&) const = default;
};

}  // namespace kv
