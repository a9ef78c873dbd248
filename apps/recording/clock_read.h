// Both clocks a stream_clock is fed, read as close together as two calls go.
#pragma once

#include <time.h>

#include "stream_clock.h"

namespace orvex_rec {

inline clock_reading read_clocks() {
    timespec w{}, m{};
    clock_gettime(CLOCK_MONOTONIC, &m);
    clock_gettime(CLOCK_REALTIME, &w);
    return {static_cast<uint64_t>(w.tv_sec) * 1000u + static_cast<uint64_t>(w.tv_nsec) / 1000000u,
            static_cast<uint64_t>(m.tv_sec) * 1000000u + static_cast<uint64_t>(m.tv_nsec) / 1000u};
}

} // namespace orvex_rec
