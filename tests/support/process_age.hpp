// Waiting until this process is surely older than a flow about to be looked up: the kernel
// counts start times in clock ticks, and a UDP socket's holder is named only once its start is
// seen to be before the flow.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "clock/monotonic_clock.hpp"
#include "owner/proc/process_start.hpp"
#include "owner/proc/socket_owner.hpp"

namespace flowscribe::test_support {

inline void wait_until_seen_started() {
    std::uint64_t ticks = 0;
    if (!owner::read_process_start(owner::PROC_ROOT, getpid(), ticks)) {
        return;
    }
    while (!owner::started_by(ticks, clock::boottime_ns())) {
        usleep(2000);
    }
}

}  // namespace flowscribe::test_support
