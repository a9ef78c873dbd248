// Clocks: monotonic, UTC and the local zone's bias.
#include "sysglue_internal.h"

#include <cerrno>
#include <ctime>

namespace {

uint64_t mono_us() {
    // CLOCK_MONOTONIC is one clock for every processor and never goes back.
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

} // namespace

// Expects nsec below one second, so one carry is enough. From 10 s and 900000000 ns, 1250 ms gives
// 11 s and 1150000000 ns, which becomes 12 s and 150000000 ns.
void sysglue__deadline_from(int64_t sec, int32_t nsec, uint32_t ms, sysglue_deadline *out) {
    int64_t ns = static_cast<int64_t>(nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
    sec += ms / 1000;
    if (ns >= 1000000000) {
        sec += 1;
        ns -= 1000000000;
    }
    out->sec = sec;
    out->nsec = static_cast<int32_t>(ns);
    out->reserved = 0;
}

int32_t sysglue__time_deadline_after_ms(sysglue_deadline *deadline, uint32_t ms) {
    if (!deadline) {
        errno = EINVAL;
        return -1;
    }
    timespec now {};
    // The deadline is on the wall clock, so setting the system time shifts it.
    clock_gettime(CLOCK_REALTIME, &now);
    sysglue__deadline_from(static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec), ms,
                           deadline);
    return 0;
}

uint64_t sysglue__time_mono_s(void) { return mono_us() / 1000000u; }
uint64_t sysglue__time_mono_ms(void) { return mono_us() / 1000u; }
// Keeps the low 32 bits, which wrap about every 71.6 minutes.
uint32_t sysglue__time_mono_us(void) { return static_cast<uint32_t>(mono_us()); }

int32_t sysglue__time_zone_bias(void) {
    tzset();
    const time_t now = time(nullptr);
    tm local {};
    if (!localtime_r(&now, &local)) return 0;
    // tm_gmtoff counts seconds east of UTC, so the sign is turned: two hours east, 7200, gives
    // -120 minutes.
    return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

int32_t sysglue__time_of_day(sysglue_timeofday *out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    out->sec = static_cast<int64_t>(now.tv_sec);
    // Cut to whole milliseconds: 123456789 ns gives 123000.
    out->usec = static_cast<int32_t>(now.tv_nsec / 1000000) * 1000;
    out->reserved = 0;
    return 0;
}
