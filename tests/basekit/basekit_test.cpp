/*
 * Checks basekit's small helpers against fixed answers: a checksum, base64 both ways, option
 * lookup, a resizable string, time text and clocks, and the log printer. Fixed inputs are compared
 * with known results, while clock readings are bracketed between two system clock reads because
 * their values cannot be known beforehand. Two tests change state of the whole process: the time
 * zone, put back by a scope guard, and the log levels, raised again before lines are counted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"

namespace {

TEST(Crc32, CheckValueAndContinuation) {
    const char *s = "123456789";
    EXPECT_EQ(mcrc_32(0, s, 9), 0xCBF43926u);
    // Feeding the first result in as the next seed must equal one pass; cuts 0 and 9 make one
    // piece empty, which has to leave the seed unchanged.
    for (uint32_t cut = 0; cut <= 9; ++cut)
        EXPECT_EQ(mcrc_32(mcrc_32(0, s, cut), s + cut, 9 - cut), 0xCBF43926u) << cut;
    EXPECT_EQ(mcrc_32(0x1234u, nullptr, 0), 0x1234u);
}

struct b64_case {
    const char *plain;
    const char *text;
};

TEST(Base64, Rfc4648Vectors) {
    const b64_case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        char text[32];
        uint32_t n = static_cast<uint32_t>(std::strlen(c.plain));
        int32_t len = basex_encode(reinterpret_cast<const uint8_t *>(c.plain), n, text, sizeof text, 0, 1);
        ASSERT_EQ(len, static_cast<int32_t>(std::strlen(c.text))) << c.plain;
        // The string is built from the returned length, so the test doesn't rely on a terminator.
        EXPECT_EQ(std::string(text, static_cast<size_t>(len)), c.text);
        uint8_t back[32];
        int32_t m = basex_decode(c.text, static_cast<uint32_t>(len), back, sizeof back, 1);
        ASSERT_EQ(m, static_cast<int32_t>(n));
        EXPECT_EQ(std::memcmp(back, c.plain, n), 0);
    }
}

TEST(Base64, CapacityAndBadText) {
    const uint8_t b[4] = {1, 2, 3, 4};
    char text[8];
    // Four bytes fill two groups of three, the second padded, so the text takes 8 characters and 7
    // are refused with -2.
    EXPECT_EQ(basex_encode(b, 4, text, 7, 0, 1), -2);
    EXPECT_EQ(basex_encode(b, 4, text, 8, 0, 1), 8); // exact fit, no terminator needed
    EXPECT_EQ(basex_encode(b, 4, text, 8, 0, 2), -1);
    uint8_t out[4];
    EXPECT_EQ(basex_decode("AQIDBA==", 8, out, 3, 1), -2);
    EXPECT_EQ(basex_decode("AQIDBA==", 8, out, 4, 1), 4);
    // In order: a length that is no multiple of four, a character outside the alphabet, too much
    // padding, data after padding, leftover bits that aren't zero (R is 17, binary 010001, and its
    // low four bits belong to no byte), and leading padding.
    const char *bad[] = {"AQI", "AQ*D", "A===", "AQ=D", "AR==", "=AAA"};
    for (const char *t : bad)
        EXPECT_LT(basex_decode(t, static_cast<uint32_t>(std::strlen(t)), out, sizeof out, 1), 0) << t;
}

TEST(Margs, CountsAndValues) {
    // A value is either the next argument or the text after '='. "--last" has nothing after it and
    // "--typ" is only a prefix of an option, so both give null.
    const char *args[] = {"--help", "--type", "seg", "--filter=abc", "--help", "--last"};
    char **argv = const_cast<char **>(args);
    EXPECT_EQ(margs_get_counts(6, argv, "--help"), 2);
    EXPECT_EQ(margs_get_counts(6, argv, "--nope"), 0);
    EXPECT_STREQ(margs_get_opt(6, argv, "--type"), "seg");
    EXPECT_STREQ(margs_get_opt(6, argv, "--filter"), "abc");
    EXPECT_EQ(margs_get_opt(6, argv, "--last"), nullptr);
    EXPECT_EQ(margs_get_opt(6, argv, "--typ"), nullptr);
    EXPECT_EQ(margs_get_opt(0, nullptr, "--type"), nullptr);
}

TEST(LenStr, DupReplacesAndClears) {
    len_str s{0, nullptr};
    ASSERT_EQ(len_str_dup(&s, 3, "abcdef"), 0);
    EXPECT_EQ(s.len, 3u);
    EXPECT_STREQ(s.data, "abc");
    ASSERT_EQ(len_str_dup(&s, 0, nullptr), 0);
    EXPECT_STREQ(s.data, "");
    len_str_clear(&s);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    EXPECT_EQ(len_str_dup(nullptr, 1, "a"), -1);
}

// Sets TZ for one scope (POSIX zone strings need no zone files).
struct zone {
    // A copy, because setenv may invalidate the pointer getenv returned.
    std::string old;
    bool had;
    explicit zone(const char *tz) {
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST(Time, TextHasEveryDateFieldInTheLocalZone) {
    struct row {
        const char *tz;
        uint64_t ms;
        const char *text;
    };
    // POSIX zone offsets count westward: JST-9 is nine hours ahead of UTC, so 23:59:59.999 on 29
    // February becomes 08:59:59.999 on 1 March.
    const row rows[] = {
        {"UTC0", 0, "1970-01-01 00:00:00.000"},
        {"UTC0", 951868799999ull, "2000-02-29 23:59:59.999"},
        {"UTC0", 1000000000001ull, "2001-09-09 01:46:40.001"},
        {"UTC0", 1699175287006ull, "2023-11-05 09:08:07.006"},
        {"UTC0", 1735648496789ull, "2024-12-31 12:34:56.789"},
        {"UTC0", 2147483648000ull, "2038-01-19 03:14:08.000"}, // past a 32-bit time_t
        {"JST-9", 951868799999ull, "2000-03-01 08:59:59.999"},
        {"JST-9", 1735648496789ull, "2024-12-31 21:34:56.789"},
        {"EST5", 0, "1969-12-31 19:00:00.000"},
        {"EST5", 1699175287006ull, "2023-11-05 04:08:07.006"},
    };
    for (const row &r : rows) {
        zone z(r.tz);
        char buf[32];
        // Filler without a zero byte makes a missing terminator show up in the comparison.
        std::memset(buf, '~', sizeof buf);
        EXPECT_EQ(mtime2s(&r.ms, buf), buf);
        EXPECT_STREQ(buf, r.text) << r.tz << " " << r.ms;
        // Without a buffer: the thread's own, the same text.
        EXPECT_STREQ(mtime2s(&r.ms, nullptr), r.text);
    }
    // Now: the text of the wall clock read around the call.
    zone z("UTC0");
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const std::string now = mtime2s(nullptr, nullptr);
    clock_gettime(CLOCK_REALTIME, &after);
    auto text_of = [](const timespec &ts) {
        const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
        char b[32];
        return std::string(mtime2s(&ms, b));
    };
    // Comparing as strings follows time order because the fields have fixed widths and run from
    // year to millisecond.
    EXPECT_GE(now, text_of(before));
    EXPECT_LE(now, text_of(after));
    // Each thread has its own buffer.
    const char *mine = mtime2s(nullptr, nullptr);
    const char *theirs = nullptr;
    std::thread([&] { theirs = mtime2s(nullptr, nullptr); }).join();
    EXPECT_NE(mine, theirs);
}

// The tick is the monotonic clock in milliseconds, cut to 32 bits.
TEST(Time, TickFollowsTheMonotonicClock) {
    auto mono_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    };
    const uint64_t start = mono_ms();
    uint32_t first = mtime_tick(), changes = 0, last = first;
    // Until the tick has moved a few times (bounded: 2 s).
    while (changes < 5 && mono_ms() - start < 2000) {
        const uint64_t a = mono_ms();
        const uint64_t us_a = mtime_us();
        const uint32_t t = mtime_tick();
        const uint64_t us_b = mtime_us();
        const uint64_t b = mono_ms();
        // Unsigned differences survive the 32-bit wrap: with a = 4294967295, b = 4294967298 and t
        // = 1, the check is 2 <= 3. A tick earlier than a would wrap to a huge number and fail.
        ASSERT_LE(uint32_t(t - uint32_t(a)), uint32_t(b - a)) << "tick " << t << " outside [" << a << ", " << b << "]";
        ASSERT_LE(uint32_t(t - uint32_t(us_a / 1000u)), uint32_t(us_b / 1000u - us_a / 1000u));
        if (t != last) ++changes;
        last = t;
    }
    EXPECT_EQ(changes, 5u);
    EXPECT_LE(uint32_t(last - first), uint32_t(mono_ms() - start));
    const uint64_t a = mtime_us();
    while (mtime_us() == a) {
    }
    EXPECT_GT(mtime_us(), a);
}

TEST(Logging, LevelsSinkAndThreads) {
    orvex_test::log_capture cap;
    int32_t level = 6;
    ASSERT_EQ(printf_ex_init("lib.orvex.test.a", &level), 0);
    EXPECT_EQ(level, 6);
    printf_ex_set_level("lib.orvex.test.", 1);
    EXPECT_EQ(level, 1);
    // Registered after the level was set, yet it must start at 1: the prefix setting also applies
    // to later names.
    int32_t later = 6;
    printf_ex_init("lib.orvex.test.b", &later);
    EXPECT_EQ(later, 1);
    printf_ex_set_level("lib.orvex.test.", 6);

    std::string long_text(2000, 'x');
    // The 13 are "[t] err: " (9), " 7" (2) and the line ending (2).
    EXPECT_EQ(printf_ex("[%s] err: %s %d\r\n", "t", long_text.c_str(), 7), 2000 + 13);
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k)
        ts.emplace_back([k] {
            for (int i = 0; i < 100; ++i) printf_ex("line %d %d\n", k, i);
        });
    for (auto &t : ts) t.join();
    auto lines = cap.lines();
    // One long line plus four threads of 100; joining first ensures that all have been printed.
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines[0].size(), 2013u);
    EXPECT_TRUE(cap.has({"line 3 99"}));
}

} // namespace
