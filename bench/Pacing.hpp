#pragma once

// What the benchmarks that drive the real program at a fixed pace share: a
// stop that runs the destructors (which end the daemon and the stand-in and
// remove the temporary folder), and a monotonic clock to pace requests by.

#include <time.h>

#include <csignal>
#include <cstdint>

namespace bexil::bench {

// Set by SIGINT or SIGTERM: the run ends early, through its destructors.
inline volatile std::sig_atomic_t stopRequested = 0;
inline void requestStop(int) { stopRequested = 1; }

inline std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline void sleepUntil(std::int64_t nanos) {
    timespec until{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

}  // namespace bexil::bench
