// Both clocks a stream_clock is fed. The wall clock is read between two
// reads of the monotonic one and paired with their middle; a pair taken
// apart by a preemption (more than 1 ms between them) is read again, so a
// loaded machine does not look like a wall clock that moved.
#pragma once

#include <time.h>

#include "stream_clock.h"

namespace orvex_rec {

inline uint64_t clock_us(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

inline uint64_t mono_us() { return clock_us(CLOCK_MONOTONIC); }

inline clock_reading read_clocks() {
    clock_reading r{};
    for (int tries = 0; tries < 4; ++tries) {
        const uint64_t m0 = clock_us(CLOCK_MONOTONIC);
        const uint64_t w = clock_us(CLOCK_REALTIME);
        const uint64_t m1 = clock_us(CLOCK_MONOTONIC);
        r = {w / 1000u, m0 + (m1 - m0) / 2};
        if (m1 - m0 <= 1000) break;
    }
    return r;
}

} // namespace orvex_rec
