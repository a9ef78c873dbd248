/*
 * Checks the basekit functions against fixed results and edge cases: checksums, base64 text,
 * argument lookup, counted strings, time and logging. Most cases call a function directly and
 * compare its return value and output buffer. The logging case instead reads its lines back
 * through a log_capture and also changes levels by name prefix, a setting that outlasts the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"

namespace {

TEST(Crc32, CheckValueAndContinuation) {
    const char *s = "123456789";
    EXPECT_EQ(mcrc_32(0, s, 9), 0xCBF43926u);
    // Splits the text at each point, both ends included, to show that an earlier result can be
    // passed in as the start of the next call.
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
        // Has to stop the test on a mismatch, because len is used as a size and an input length
        // below.
        ASSERT_EQ(len, static_cast<int32_t>(std::strlen(c.text))) << c.plain;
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
    // Four bytes need two groups of four characters, so 7 is one too few.
    EXPECT_EQ(basex_encode(b, 4, text, 7, 0, 1), -2);
    EXPECT_EQ(basex_encode(b, 4, text, 8, 0, 1), 8); // exact fit, no terminator needed
    EXPECT_EQ(basex_encode(b, 4, text, 8, 0, 2), -1);
    uint8_t out[4];
    EXPECT_EQ(basex_decode("AQIDBA==", 8, out, 3, 1), -2);
    EXPECT_EQ(basex_decode("AQIDBA==", 8, out, 4, 1), 4);
    // In turn: an incomplete group, a character outside the alphabet, too much padding, data after
    // padding, leftover bits that are not zero (R is 17, binary 010001), and padding first.
    const char *bad[] = {"AQI", "AQ*D", "A===", "AQ=D", "AR==", "=AAA"};
    for (const char *t : bad)
        EXPECT_LT(basex_decode(t, static_cast<uint32_t>(std::strlen(t)), out, sizeof out, 1), 0) << t;
}

TEST(Margs, CountsAndValues) {
    const char *args[] = {"--help", "--type", "seg", "--filter=abc", "--help", "--last"};
    char **argv = const_cast<char **>(args);
    EXPECT_EQ(margs_get_counts(6, argv, "--help"), 2);
    EXPECT_EQ(margs_get_counts(6, argv, "--nope"), 0);
    EXPECT_STREQ(margs_get_opt(6, argv, "--type"), "seg");
    EXPECT_STREQ(margs_get_opt(6, argv, "--filter"), "abc");
    // An option at the end has no following value, and the next check shows that a mere prefix of
    // an option does not match.
    EXPECT_EQ(margs_get_opt(6, argv, "--last"), nullptr);
    EXPECT_EQ(margs_get_opt(6, argv, "--typ"), nullptr);
    EXPECT_EQ(margs_get_opt(0, nullptr, "--type"), nullptr);
}

TEST(LenStr, DupReplacesAndClears) {
    len_str s{0, nullptr};
    ASSERT_EQ(len_str_dup(&s, 3, "abcdef"), 0);
    EXPECT_EQ(s.len, 3u);
    EXPECT_STREQ(s.data, "abc");
    // Zero length with null data still yields an empty string, whereas clearing leaves a null
    // pointer.
    ASSERT_EQ(len_str_dup(&s, 0, nullptr), 0);
    EXPECT_STREQ(s.data, "");
    len_str_clear(&s);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    EXPECT_EQ(len_str_dup(nullptr, 1, "a"), -1);
}

TEST(Time, TextAndClocks) {
    uint64_t ms = 1234;
    char buf[32];
    const char *t = mtime2s(&ms, buf);
    EXPECT_EQ(t, buf);
    EXPECT_EQ(std::strlen(t), 23u);
    // The text ends in the milliseconds: 1234 leaves 234 after the whole second.
    EXPECT_EQ(std::string(t + 20), "234");
    EXPECT_NE(mtime2s(nullptr, nullptr), nullptr);
    uint64_t a = mtime_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(mtime_us(), a);
}

TEST(Logging, LevelsSinkAndThreads) {
    orvex_test::log_capture cap;
    int32_t level = 6;
    ASSERT_EQ(printf_ex_init("lib.orvex.test.a", &level), 0);
    EXPECT_EQ(level, 6);
    // The prefix reaches the variable registered above and changes it in place. A name registered
    // afterwards takes the same level, so later drops from 6 to 1.
    printf_ex_set_level("lib.orvex.test.", 1);
    EXPECT_EQ(level, 1);
    int32_t later = 6;
    printf_ex_init("lib.orvex.test.b", &later);
    EXPECT_EQ(later, 1);
    printf_ex_set_level("lib.orvex.test.", 6);

    std::string long_text(2000, 'x');
    // The 13 is nine characters of "[t] err: " plus a space, the 7, and the two line-end
    // characters.
    EXPECT_EQ(printf_ex("[%s] err: %s %d\r\n", "t", long_text.c_str(), 7), 2000 + 13);
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k)
        ts.emplace_back([k] {
            for (int i = 0; i < 100; ++i) printf_ex("line %d %d\n", k, i);
        });
    // The threads must have finished before the lines are counted: one long line plus 4 * 100
    // makes 401.
    for (auto &t : ts) t.join();
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines[0].size(), 2013u);
    EXPECT_TRUE(cap.has({"line 3 99"}));
}

} // namespace
