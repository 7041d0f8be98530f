#pragma once

#include "platform/runtime/time.h"

namespace kv {

// Every clock read of the system goes through a Clock, so that tests can run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonicNow() const = 0;
    virtual ContinuousTime continuousNow() const = 0;
    virtual Date wallNow() const = 0;
};

// CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_REALTIME.
class SystemClock final : public Clock {
public:
    MonoTime monotonicNow() const override;
    ContinuousTime continuousNow() const override;
    Date wallNow() const override;
    static const SystemClock& shared();
};

}  // namespace kv
