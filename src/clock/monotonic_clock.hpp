// The clocks that the daemon's deadlines and its lateness are measured on.
#pragma once

#include <climits>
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

// CLOCK_THREAD_CPUTIME_ID in nanoseconds: the time the calling thread has run.
inline std::int64_t thread_cpu_ns() {
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

// A moment by which work stops: on the monotonic clock, or on the daemon's own CPU time, which
// does not run on while another task has the CPU. INT64_MAX never comes.
struct Deadline {
    std::int64_t at_ns{INT64_MAX};
    bool cpu_time{false};
};

// Whether `deadline` has come.
inline bool deadline_passed(const Deadline& deadline) {
    return deadline.at_ns != INT64_MAX &&
           (deadline.cpu_time ? thread_cpu_ns() : monotonic_ns()) >= deadline.at_ns;
}

// CLOCK_BOOTTIME in nanoseconds: the monotonic clock with the time suspended counted, the clock
// the kernel gives processes' start times on.
inline std::int64_t boottime_ns() {
    return clock_ns(CLOCK_BOOTTIME);
}

}  // namespace flowscribe::clock
