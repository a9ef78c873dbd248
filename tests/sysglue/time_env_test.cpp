// Clocks, the environment, error texts, threads and the host address.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "sg_test.h"
#include "sysglue_internal.h"

using sg::T;

TEST(SysglueTime, DeadlineAddsMillisecondsWithCarry) {
    // In the first row 1500 ms splits into 1 s and 500000000 ns. The nanoseconds add up to
    // 1200000000, so one more second is carried: 43200 + 1 + 1 = 43202, with 200000000 left. The
    // row with 500 + 500 ms lands exactly on the carry, where nsec must become 0 and not
    // 1000000000.
    struct {
        int64_t sec;
        int32_t nsec;
        uint32_t ms;
        int64_t want_sec;
        int32_t want_nsec;
    } cases[] = {
        {43200, 700000000, 1500, 43202, 200000000}, // 12:00:00.700 + 1.5 s
        {100, 0, 0, 100, 0},
        {100, 999999999, 1, 101, 999999},
        {100, 0, 999, 100, 999000000},
        {100, 500000000, 500, 101, 0},
        {2147483647, 0, 1000, 2147483648LL, 0}, // past 2038: no wrap
        {0, 0, UINT32_MAX, 4294967, 295000000},
    };
    for (auto &c : cases) {
        // Starting at -1 makes a field that the call leaves unwritten fail, reserved included.
        sysglue_deadline d{-1, -1, -1};
        sysglue__deadline_from(c.sec, c.nsec, c.ms, &d);
        EXPECT_EQ(d.sec, c.want_sec) << c.sec << "+" << c.ms;
        EXPECT_EQ(d.nsec, c.want_nsec) << c.sec << "+" << c.ms;
        EXPECT_EQ(d.reserved, 0);
    }
}

TEST(SysglueTime, WallClockSlots) {
    static_assert(sizeof(sysglue_deadline::sec) == 8 && sizeof(sysglue_timeofday::sec) == 8);
    const time_t before = time(nullptr);
    sysglue_timeofday t{};
    sysglue_deadline d{};
    ASSERT_EQ(T.time_of_day(&t), 0);
    ASSERT_EQ(T.time_deadline_after_ms(&d, 2500), 0);
    EXPECT_GE(t.sec, before);
    EXPECT_LE(t.sec, before + 2);
    EXPECT_EQ(t.usec % 1000, 0); // millisecond resolution
    EXPECT_LT(t.usec, 1000000);
    EXPECT_GE(d.sec, before + 2);
    // The clock may already be almost a second past before, so 2.5 s more gives before + 3 at the
    // latest; the rest is slack for a slow run.
    EXPECT_LE(d.sec, before + 5);
    EXPECT_LT(d.nsec, 1000000000);
    EXPECT_EQ(T.time_of_day(nullptr), -1);
    EXPECT_EQ(T.time_deadline_after_ms(nullptr, 1), -1);
}

TEST(SysglueTime, ZoneBias) {
    const char *old = getenv("TZ");
    // Copied because the setenv calls below may overwrite or release the string that getenv
    // returned.
    const std::string saved = old ? old : "";
    // The bias is in minutes and positive west of Greenwich, the sign POSIX uses in TZ: EST5 gives
    // 5 * 60 = 300, IST-5:30 gives -(5 * 60 + 30) = -330.
    struct {
        const char *tz;
        int32_t bias;
    } cases[] = {{"UTC0", 0}, {"EST5", 300}, {"IST-5:30", -330}, {"XYZ+11", 660}};
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        // No tzset comes before this call, so the slot itself has to notice that TZ changed.
        EXPECT_EQ(T.time_zone_bias(), c.bias) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Brings the C library's own zone state back in line with the restored variable for later
    // tests.
    tzset();
}

TEST(SysglueTime, MonotonicNeverDecreasesAcrossProcessors) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    uint64_t last_ms = T.time_mono_ms();
    uint64_t last_s = T.time_mono_s();
    // Further rounds go from the last processor back to the first, so a clock that lags on either
    // side of a switch is caught.
    for (int round = 0; round < 3; ++round) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // Pins the calling thread, so the next two readings are taken on this processor.
            sched_setaffinity(0, sizeof one, &one);
            const uint64_t ms = T.time_mono_ms();
            const uint64_t s = T.time_mono_s();
            EXPECT_GE(ms, last_ms) << "cpu " << cpu;
            EXPECT_GE(s, last_s);
            last_ms = ms;
            last_s = s;
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    const uint64_t ms = T.time_mono_ms();
    // Read after ms, so it is the later of the two. It wraps every 2^32 microseconds, about 71.6
    // minutes, which the unsigned 32-bit subtraction below absorbs: 500 - 4294967000 comes out as
    // 796.
    const uint32_t us = T.time_mono_us();
    EXPECT_LE(ms / 1000 - T.time_mono_s(), 1u);
    // The microseconds are the low 32 bits of the same clock.
    EXPECT_LE(static_cast<uint32_t>(us - static_cast<uint32_t>(ms * 1000)), 1000000u);
}

TEST(SysglueErrors, TextOfTheLastErrorPerThread) {
    errno = ENOENT;
    EXPECT_STREQ(T.syserr_text(), "No such file or directory");
    // The caller can still act on errno after asking for its text.
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_STREQ(T.syserr_text(), "No Error");
    errno = EACCES;
    const char *mine = T.syserr_text();
    const char *theirs = nullptr;
    std::thread([&] {
        errno = EPIPE;
        theirs = T.syserr_text();
        EXPECT_STREQ(theirs, "Broken pipe");
    }).join();
    // Only the addresses are compared here; the other text was checked inside its thread, as it
    // need not outlive it.
    EXPECT_NE(mine, theirs);
    // The other thread's call must not have overwritten this thread's text.
    EXPECT_STREQ(mine, "Permission denied");
}

TEST(SysglueEnv, PutCopiesAndEmptyValueRemoves) {
    for (auto put : {T.env_put, T.env_put2}) {
        char text[] = "SYSGLUE_T_VAR=one";
        ASSERT_EQ(put(text), 0);
        // Offset 14 is the first byte after "SYSGLUE_T_VAR=". Had the slot kept the caller's
        // array, as putenv does, the variable would now read "two".
        memcpy(text + 14, "two", 3); // the environment holds its own copy
        EXPECT_STREQ(T.env_get("SYSGLUE_T_VAR"), "one");
        EXPECT_EQ(put("SYSGLUE_T_VAR="), 0);
        EXPECT_EQ(T.env_get("SYSGLUE_T_VAR"), nullptr);
        for (const char *bad : {static_cast<const char *>(nullptr), "=x", "noequals", ""})
            EXPECT_EQ(put(bad), -1) << (bad ? bad : "(null)");
    }
    EXPECT_EQ(T.env_get(nullptr), nullptr);
    EXPECT_EQ(T.env_get("SYSGLUE_T_SURELY_UNSET"), nullptr);
}

namespace {
// Zero means the entry has not run yet; no thread has that id.
std::atomic<uint32_t> seen_tid{0};
void *seen_arg = nullptr;
int32_t thread_entry(void *arg) {
    // Must come before the store to seen_tid: that store publishes this plain pointer to the test,
    // which reads it only after seeing the id change.
    seen_arg = arg;
    seen_tid.store(static_cast<uint32_t>(gettid()));
    seen_tid.notify_all();
    return 0;
}
} // namespace

TEST(SysglueThread, RunsEntryDetachedAndReturnsItsId) {
    int marker = 0;
    seen_tid = 0;
    const uint32_t id = T.mthread_create(nullptr, nullptr, nullptr, thread_entry, &marker, 3);
    ASSERT_NE(id, 0u);
    // A detached thread cannot be joined, so this wait is what orders the checks after the entry.
    // It returns at once if the id is already there.
    seen_tid.wait(0);
    EXPECT_EQ(seen_tid.load(), id);
    EXPECT_EQ(seen_arg, &marker);
    EXPECT_NE(id, static_cast<uint32_t>(gettid()));

    sg::stderr_capture cap;
    EXPECT_EQ(T.mthread_create(nullptr, nullptr, nullptr, nullptr, nullptr, 7), 0u);
    EXPECT_NE(cap.text().find("err:mthread_create(cb[(nil)], priority:7) failed with invalid "
                              "param. src/frameworks/lib/orvex/sysglue/sysglue_thread:"),
              std::string::npos)
        << cap.text();
}

TEST(SysglueNet, LocalAddressWritesFourBytesAtMost) {
    EXPECT_EQ(T.net_get_local_addr(nullptr), -1);
    uint8_t buf[16];
    // The pattern shows any write past the fourth byte, whether the call succeeds or fails.
    memset(buf, 0xee, sizeof buf);
    const int32_t r = T.net_get_local_addr(buf);
    for (size_t i = 4; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xee) << i;
    char host[256] = {};
    // One byte less than the zeroed array, so a truncated name still ends in a zero.
    gethostname(host, sizeof host - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    // The same lookup done independently decides what to expect, so the test also holds on a
    // machine whose own name has no IPv4 address.
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        ASSERT_EQ(r, 0);
        const auto *in = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
        EXPECT_EQ(memcmp(buf, &in->sin_addr, 4), 0);
        freeaddrinfo(res);
    } else {
        EXPECT_EQ(r, -1);
    }
}
