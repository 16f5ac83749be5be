// Clock readings and medians shared by the benchmark programs.
#pragma once

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace flowscribe::bench {

// The monotonic clock in nanoseconds: the one clock every process of a benchmark shares.
inline std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps until the monotonic clock reads `when` nanoseconds.
inline void sleep_until_ns(std::int64_t when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(when % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The monotonic clock in microseconds.
inline double now_us() {
    return static_cast<double>(now_ns()) / 1e3;
}

// The monotonic clock in milliseconds.
inline double now_ms() {
    return now_us() / 1e3;
}

// The middle sample, the upper one of the two middles for an even count; `samples` not empty.
inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace flowscribe::bench
