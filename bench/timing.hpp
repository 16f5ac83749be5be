// Clock readings and medians shared by the benchmark programs.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace flowscribe::bench {

// The monotonic clock in microseconds.
inline double now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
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
