// Wall-clock text and monotonic clocks.
#include "basekit.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Turns epoch milliseconds, or the present time when time_ms is null, into local-time text, and
// reads a monotonic clock whose values suit measuring intervals but are not dates for the
// formatter.
extern "C" const char *mtime2s(const uint64_t *time_ms, char *buf) {
    static thread_local char tls[32];
    // A null buf selects per-thread storage that the next such call on this thread overwrites; a
    // given buf needs 32 bytes.
    char *out = buf ? buf : tls;
    uint64_t ms;
    if (time_ms) {
        ms = *time_ms;
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    time_t secs = static_cast<time_t>(ms / 1000u);
    tm parts{};
    localtime_r(&secs, &parts);
    char tmp[80];
    std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02d %02d:%02d:%02d.%03u", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(ms % 1000u));
    std::memcpy(out, tmp, 31);
    out[31] = '\0';
    return out;
}

extern "C" uint64_t mtime_us(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Wraps after 2^32 ms, about 49.7 days, so compare ticks by unsigned difference.
extern "C" uint32_t mtime_tick(void) {
    return static_cast<uint32_t>(mtime_us() / 1000u);
}
