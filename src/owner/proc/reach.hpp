// How far an owner lookup may go, by a deadline on the monotonic clock or the daemon's own CPU
// time.
#pragma once

#include <climits>
#include <cstdint>

#include "clock/monotonic_clock.hpp"

namespace flowscribe::owner {

// How far a lookup may go. The kernel's records of who started each flow are always taken (a
// fraction of a microsecond). With `lookups`, the steps of microseconds too: the kernel's exact
// socket lookup, the holders the index remembers, the rows of the UDP table read for the batch
// already. With `searches`, the processes that may hold a socket the index does not know, one
// read of each one's descriptors. Until `costly_until`, the steps that take milliseconds or
// more: searching processes, reading on in the UDP table; a step under way stops there. FULL
// allows everything however long it takes, REMEMBERED no search and no costly step, RECORDS
// nothing but the kernel's records.
struct Reach {
    clock::Deadline costly_until{0, false};
    bool searches{true};
    bool lookups{true};

    static const Reach FULL;
    static const Reach REMEMBERED;
    static const Reach RECORDS;
};
inline constexpr Reach Reach::FULL{{INT64_MAX, false}, true, true};
inline constexpr Reach Reach::REMEMBERED{{0, false}, false, true};
inline constexpr Reach Reach::RECORDS{{0, false}, false, false};

// Whether `reach` allows costly steps now.
inline bool allows_costly_steps(const Reach& reach) {
    return reach.costly_until.at_ns > 0 && !clock::deadline_passed(reach.costly_until);
}

}  // namespace flowscribe::owner
