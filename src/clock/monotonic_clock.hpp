// The clocks that the daemon's deadlines and its lateness are measured on.
#pragma once

#include <cstdint>
#include <ctime>

namespace flowscribe::clock {

// The time of `id` in nanoseconds.
inline std::int64_t clock_ns(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// CLOCK_MONOTONIC in nanoseconds: never set back, and it does not count a suspended system.
inline std::int64_t monotonic_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

// CLOCK_BOOTTIME in nanoseconds: the monotonic clock with the time suspended counted, the clock
// the kernel gives processes' start times on.
inline std::int64_t boottime_ns() {
    return clock_ns(CLOCK_BOOTTIME);
}

}  // namespace flowscribe::clock
