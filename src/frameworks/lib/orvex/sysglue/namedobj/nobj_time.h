// Absolute CLOCK_MONOTONIC deadlines for timed waits.
#pragma once

#include <cstdint>
#include <ctime>

inline timespec namedobj__deadline(int64_t timeout_ms) {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
