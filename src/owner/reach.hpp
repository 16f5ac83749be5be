// How far an owner lookup may go, by a deadline on the monotonic clock.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>

namespace flowscribe::owner {

// The monotonic clock, in nanoseconds, that a Reach's deadline is on.
inline std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How far a lookup may go. Always the steps of microseconds: the kernel's exact lookup and the
// holders the index remembers. With `searches`, the processes that may hold a socket the index
// does not know: the recent owners and the newest processes, one read of each one's
// descriptors (milliseconds for a process with thousands of them). And until `costly_until_ns`
// on monotonic_ns's clock, the steps that take milliseconds or more: the rest of the processes,
// the socket table, waiting for a server's accept; a step under way stops there. FULL allows
// everything however long it takes, QUICK no costly step, REMEMBERED no search either.
struct Reach {
    std::int64_t costly_until_ns{0};
    bool searches{true};

    static const Reach FULL;
    static const Reach QUICK;
    static const Reach REMEMBERED;
};
inline constexpr Reach Reach::FULL{INT64_MAX, true};
inline constexpr Reach Reach::QUICK{0, true};
inline constexpr Reach Reach::REMEMBERED{0, false};

// Whether `reach` allows costly steps now.
inline bool allows_costly_steps(const Reach& reach) {
    return reach.costly_until_ns == INT64_MAX ||
           (reach.costly_until_ns > 0 && monotonic_ns() < reach.costly_until_ns);
}

}  // namespace flowscribe::owner
