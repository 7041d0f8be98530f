/*
 * Reads the kernel clocks through clock_gettime; the monotonic and boot-time clocks share one
 * helper, while wall time becomes a double of seconds since 1970.
 */
#include "platform/runtime/clock.h"

#include <time.h>

namespace kv {

static Duration read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

MonoTime SystemClock::monotonicNow() const { return MonoTime(read(CLOCK_MONOTONIC)); }
ContinuousTime SystemClock::continuousNow() const { return ContinuousTime(read(CLOCK_BOOTTIME)); }
Date SystemClock::wallNow() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Date::fromSince1970(static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9);
}
// Built on the first call; C++ initialises a function-local static once even when threads race.
const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

}  // namespace kv
