// The device window cache over the emulated device.
#include <gtest/gtest.h>

#include <numeric>

#include "store_env.h"

using namespace segvault_test;

namespace {

// A bare store object over a device of E bytes holding 0, 1, 2, ... (mod 251).
class Window : public ::testing::Test {
protected:
    // The fill pattern repeats every 251 bytes, a period that matches none of the window lengths
    // used here, so bytes taken from a wrong offset show up. Position 300, for example, holds 300
    // - 251 = 49.
    static constexpr uint64_t E = 1000;
    // The store object is zeroed and gets only the device's ctrl and its size, since the tests
    // call the cache functions directly and open no store. A cache function that came to depend on
    // another field would see zero here.
    Window() : dev(E) {
        for (uint64_t i = 0; i < E; ++i) dev.mem()[i] = uint8_t(i % 251);
        std::memset(&s, 0, sizeof s);
        s.ctrl = dev.ctrl();
        s.stor_info.total_stor_size = E;
    }
    // Doubles as the check that a window's memory is given back, also on the paths where creation
    // fails, so a test has to destroy each window it was given.
    ~Window() override { EXPECT_EQ(dev.leak_report(), ""); }
    uint64_t reads() const { return dev.read_count(); }
    // The expected bytes are computed from the position and not read from dev.mem(), so a range
    // that a test has overwritten cannot be compared this way.
    std::vector<uint8_t> want(uint64_t pos, uint32_t n) {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t((pos + i) % 251);
        return v;
    }
    emu_dev dev;
    smss__stor_dev s;
};

// A window that would pass the end is moved down, not shortened: 980 + 64 is 1044, so the base
// becomes 1000 - 64 = 936. Only a length above E is cut. The destroy call returns an error because
// the window is read-only, yet the fixture still expects its memory back.
TEST_F(Window, CreateClampsAtTheDeviceEnd) {
    struct tc {
        uint64_t len, pos, base, cache_len;
    } cases[] = {
        {64, 100, 100, 64},   // as asked
        {64, 980, 936, 64},   // moved down to end at E
        {64, 936, 936, 64},   // ends exactly at E
        {5000, 10, 0, 1000},  // longer than the device: capped
    };
    for (auto &c : cases) {
        smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RO, c.len, c.pos);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->base_pos_in_stor, c.base);
        EXPECT_EQ(w->cache_len, c.cache_len);
        EXPECT_EQ(w->data_len, c.cache_len);
        EXPECT_EQ(w->cursor, 0u);
        EXPECT_EQ(smss__cache_destroy(&s, w), smss_err_illegal_oper);
    }
}

TEST_F(Window, ShortFirstReadIsNoWindow) {
    dev.fail_read(1, 10);
    EXPECT_EQ(smss__cache_create(&s, SMSS__CACHE_RO, 64, 0), nullptr);
    // The allocation before the buffer has succeeded by then and has to be undone, which the leak
    // check at the end of the test confirms.
    dev.fail_malloc(2); // the buffer
    EXPECT_EQ(smss__cache_create(&s, SMSS__CACHE_RO, 64, 0), nullptr);
    EXPECT_EQ(smss__cache_create(&s, SMSS__CACHE_RO, 0, 0), nullptr);
}

// The rows run in order on one window, so each starts from the base and cursor the row above left;
// inserting or moving a row changes the expectations below it. A target inside the window only
// moves the cursor. One up to a window length below the base moves the base down by 100, as 380
// does from 400 to 300. Other misses load at the target, held back so that the window ends by E.
TEST_F(Window, SeekHitsReloadsAndLimits) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RO, 100, 400);
    ASSERT_NE(w, nullptr);
    struct tc {
        const char *what;
        uint64_t off;
        int32_t whence;
        int32_t ret;
        uint64_t base;
        uint32_t cursor;
        uint64_t new_reads;
    } cases[] = {
        {"inside", 450, 0, 0, 400, 50, 0},
        {"relative inside", 10, 1, 0, 400, 60, 0},
        {"other whence does nothing", 0, 2, 0, 400, 60, 0},
        {"just below: window ends above the target", 380, 0, 0, 300, 80, 1},
        {"far above: window starts at the target", 700, 0, 0, 700, 0, 1},
        {"next window up: at the target", 800, 0, 0, 800, 0, 1},
        {"near the end: window ends at E", 950, 0, 0, 900, 50, 1},
        {"the end itself", 1000, 0, 0, 900, 100, 0},
        {"beyond the end", 1001, 0, smss_err_exceed_end, 900, 100, 0},
        {"relative back into the window", uint64_t(-50), 1, 0, 900, 50, 0},
        {"just below zero base", 850, 0, 0, 800, 50, 1},
        {"below a low base clamps at 0", 20, 0, 0, 20, 0, 1},
    };
    for (auto &c : cases) {
        // Counting device reads per row tells a hit from a reload that happens to end at the same
        // base.
        const uint64_t r0 = reads();
        EXPECT_EQ(smss__cache_seek(&s, w, c.off, c.whence), c.ret) << c.what;
        EXPECT_EQ(w->base_pos_in_stor, c.base) << c.what;
        EXPECT_EQ(w->cursor, c.cursor) << c.what;
        EXPECT_EQ(reads() - r0, c.new_reads) << c.what;
        EXPECT_LE(w->cursor, w->data_len) << c.what;
    }
    // Below a base lower than L: the new base is 0.
    ASSERT_EQ(smss__cache_seek(&s, w, 60, 0), 0);
    // The table left the base at 20, so 60 was a hit and 10 lies below the window. Stepping down
    // by 100 from 20 would pass below zero, hence base 0 and cursor 10.
    ASSERT_EQ(smss__cache_seek(&s, w, 10, 0), 0);
    EXPECT_EQ(w->base_pos_in_stor, 0u);
    EXPECT_EQ(w->cursor, 10u);
    smss__cache_destroy(&s, w);
}

TEST_F(Window, ReadsCrossWindowsAndStopAtTheEnd) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RO, 64, 0);
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> out(200);
    ASSERT_EQ(smss__cache_seek(&s, w, 30, 0), 0);
    // The first window gives only the 34 bytes from 30 to 63, so the call has to reload several
    // times. The return value is a byte count, and at 990 it is 10 of the 50 asked, not an error.
    EXPECT_EQ(smss__cache_read(&s, w, 200, out.data()), 200u);
    EXPECT_EQ(out, want(30, 200));
    ASSERT_EQ(smss__cache_seek(&s, w, 990, 0), 0);
    EXPECT_EQ(smss__cache_read(&s, w, 50, out.data()), 10u);
    out.resize(10);
    EXPECT_EQ(out, want(990, 10));
    smss__cache_destroy(&s, w);
}

TEST_F(Window, ShortReloadNeverLetsTheCursorPassTheData) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RO, 100, 0);
    ASSERT_NE(w, nullptr);
    dev.fail_read(1, 10); // the next reload gets 10 bytes only
    // A short reload still counts as success as long as it brings some bytes; data_len then tells
    // how much of the window is valid, while cache_len keeps the full length.
    ASSERT_EQ(smss__cache_seek(&s, w, 500, 0), 0);
    EXPECT_EQ(w->data_len, 10u);
    // Inside [B + data_len, B + L): not covered, so it is read at the target.
    ASSERT_EQ(smss__cache_seek(&s, w, 530, 0), 0);
    EXPECT_EQ(w->base_pos_in_stor, 530u);
    EXPECT_EQ(w->data_len, 100u);
    std::vector<uint8_t> out(4);
    EXPECT_EQ(smss__cache_read(&s, w, 4, out.data()), 4u);
    EXPECT_EQ(out, want(530, 4));
    // A reload that brings nothing fails and leaves an empty window.
    dev.fail_read(1, 0);
    EXPECT_EQ(smss__cache_seek(&s, w, 900, 0), smss_err_read_fail);
    EXPECT_EQ(w->data_len, 0u);
    EXPECT_EQ(w->cursor, 0u);
    // With the window empty, these four bytes can only come from a new device read, so a failed
    // seek does not make the window unusable.
    EXPECT_EQ(smss__cache_read(&s, w, 4, out.data()), 4u); // reloads and recovers
    smss__cache_destroy(&s, w);
}

// Flush and destroy report the same error as the write, so the unchanged write count is what
// proves that the device was left alone.
TEST_F(Window, ReadOnlyRefusesWrites) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RO, 64, 0);
    ASSERT_NE(w, nullptr);
    uint8_t b[4] = {1, 2, 3, 4};
    const uint64_t w0 = dev.write_count();
    EXPECT_EQ(smss__cache_write(&s, w, 4, b), smss_err_illegal_oper);
    EXPECT_EQ(smss__cache_flush(&s, w), smss_err_illegal_oper);
    EXPECT_EQ(smss__cache_destroy(&s, w), smss_err_illegal_oper);
    EXPECT_EQ(dev.write_count(), w0);
}

// The window tracks a single pending range, and a write that merely touches it is not merged. Here
// 110..117 goes out when 118..125 arrives, and the second range waits for the flush. The counts of
// device writes pin down each of these moments.
TEST_F(Window, WriteBackTiming) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RW, 64, 100);
    ASSERT_NE(w, nullptr);
    uint8_t a[8], b[8];
    std::memset(a, 0xAA, 8);
    std::memset(b, 0xBB, 8);
    dev.clear_log();
    ASSERT_EQ(smss__cache_seek(&s, w, 110, 0), 0);
    ASSERT_EQ(smss__cache_write(&s, w, 8, a), 0);
    EXPECT_TRUE(dev.writes().empty()) << "held in the window";
    EXPECT_EQ(dev.mem()[110], 110 % 251);
    ASSERT_EQ(smss__cache_write(&s, w, 8, b), 0); // adjacent: the first range goes out now
    ASSERT_EQ(dev.writes().size(), 1u);
    EXPECT_EQ(dev.writes()[0].pos, 110u);
    EXPECT_EQ(dev.writes()[0].len, 8u);
    EXPECT_EQ(dev.mem()[110], 0xAA);
    EXPECT_EQ(dev.mem()[118], 118 % 251);
    // Reading through the window sees the pending bytes.
    uint8_t back[16];
    ASSERT_EQ(smss__cache_seek(&s, w, 110, 0), 0);
    ASSERT_EQ(smss__cache_read(&s, w, 16, back), 16u);
    // Index 15 is position 125, which at this point exists only in the window and not yet on the
    // device.
    EXPECT_EQ(back[15], 0xBB);
    EXPECT_EQ(smss__cache_flush(&s, w), 0);
    ASSERT_EQ(dev.writes().size(), 2u);
    EXPECT_EQ(dev.writes()[1].pos, 118u);
    EXPECT_EQ(dev.mem()[125], 0xBB);
    EXPECT_EQ(smss__cache_flush(&s, w), 0);
    EXPECT_EQ(dev.writes().size(), 2u) << "a clean window writes nothing";

    // A reload writes back first; destroy writes back what is left.
    ASSERT_EQ(smss__cache_write(&s, w, 8, a), 0);
    ASSERT_EQ(smss__cache_seek(&s, w, 600, 0), 0);
    EXPECT_EQ(dev.writes().size(), 3u);
    ASSERT_EQ(smss__cache_write(&s, w, 8, b), 0);
    EXPECT_EQ(smss__cache_destroy(&s, w), 0);
    EXPECT_EQ(dev.writes().size(), 4u);
    EXPECT_EQ(dev.mem()[607], 0xBB);
}

// Only 12 of the 80 bytes fit between position 20 and the end of the first window, so the write
// has to move the window on, writing back as it goes. Positions 19 and 100, the neighbours of the
// range, must keep their pattern values.
TEST_F(Window, WriteAcrossTheWindowEnd) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RW, 32, 0);
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> src(80);
    std::iota(src.begin(), src.end(), uint8_t(100));
    ASSERT_EQ(smss__cache_seek(&s, w, 20, 0), 0);
    ASSERT_EQ(smss__cache_write(&s, w, 80, src.data()), 0);
    ASSERT_EQ(smss__cache_flush(&s, w), 0);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), dev.mem().begin() + 20));
    EXPECT_EQ(dev.mem()[19], 19);
    EXPECT_EQ(dev.mem()[100], 100);
    smss__cache_destroy(&s, w);
}

// Each fail_write arms one failure for the next write. The flush and the seek both fail and leave
// waiting_flush and the base as they were, and destroy then succeeds in writing the same four
// bytes.
TEST_F(Window, FailedWriteBackKeepsTheBytesPending) {
    smss__pcache *w = smss__cache_create(&s, SMSS__CACHE_RW, 64, 0);
    ASSERT_NE(w, nullptr);
    uint8_t a[4] = {9, 9, 9, 9};
    ASSERT_EQ(smss__cache_write(&s, w, 4, a), 0);
    dev.fail_write(1, smss_err_write_fail);
    EXPECT_EQ(smss__cache_flush(&s, w), smss_err_write_fail);
    EXPECT_EQ(w->waiting_flush, 1);
    dev.fail_write(1, smss_err_write_fail);
    EXPECT_EQ(smss__cache_seek(&s, w, 500, 0), smss_err_write_fail) << "no reload over pending bytes";
    EXPECT_EQ(w->base_pos_in_stor, 0u);
    EXPECT_EQ(smss__cache_destroy(&s, w), 0);
    EXPECT_EQ(dev.mem()[0], 9);
}

} // namespace
