// The monotonic clock that the daemon's deadlines and its lateness are measured on.
#pragma once

#include <cstdint>
#include <ctime>

namespace flowscribe::clock {

// CLOCK_MONOTONIC in nanoseconds: never set back, and it does not count a suspended system.
inline std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace flowscribe::clock
