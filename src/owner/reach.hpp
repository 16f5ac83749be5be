// How far an owner lookup may go, by a deadline on the monotonic clock.
#pragma once

#include <climits>
#include <cstdint>

#include "clock/monotonic_clock.hpp"

namespace flowscribe::owner {

// How far a lookup may go. Always the steps of microseconds: the kernel's exact lookup, the
// holders the index remembers and the answers of a socket table already read for the batch.
// With `searches`, the processes that may hold a socket the index does not know: the recent
// owners and the newest processes, one read of each one's descriptors (milliseconds for a
// process with thousands of them). And until `costly_until_ns` on the monotonic clock, the
// steps that take milliseconds or more: the rest of the processes, reading a socket table,
// waiting for a server's accept; a step under way stops there. FULL allows everything however
// long it takes, REMEMBERED neither a search nor a costly step.
struct Reach {
    std::int64_t costly_until_ns{0};
    bool searches{true};

    static const Reach FULL;
    static const Reach REMEMBERED;
};
inline constexpr Reach Reach::FULL{INT64_MAX, true};
inline constexpr Reach Reach::REMEMBERED{0, false};

// Whether `reach` allows costly steps now.
inline bool allows_costly_steps(const Reach& reach) {
    return reach.costly_until_ns == INT64_MAX ||
           (reach.costly_until_ns > 0 && clock::monotonic_ns() < reach.costly_until_ns);
}

}  // namespace flowscribe::owner
