// How far an owner lookup may go, by a deadline on the monotonic clock.
#pragma once

#include <time.h>

#include <climits>
#include <cstdint>

namespace flowscribe::owner {

// The monotonic clock, in nanoseconds, that a Reach's deadline is on.
inline std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How far a lookup may go: the steps of microseconds always (the kernel's exact lookup, the
// index, the recent owners and the newest processes), and the steps that take milliseconds (the
// rest of the processes, the socket table, waiting for a server's accept) until
// `costly_until_ns` on monotonic_ns's clock; a step under way stops there. QUICK allows none of
// the costly steps, FULL all of them, however long they take.
struct Reach {
    std::int64_t costly_until_ns{0};

    static const Reach QUICK;
    static const Reach FULL;
};
inline constexpr Reach Reach::QUICK{0};
inline constexpr Reach Reach::FULL{INT64_MAX};

// Whether `reach` allows costly steps now.
inline bool allows_costly_steps(const Reach& reach) {
    return reach.costly_until_ns == Reach::FULL.costly_until_ns ||
           monotonic_ns() < reach.costly_until_ns;
}

}  // namespace flowscribe::owner
