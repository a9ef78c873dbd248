// The test kit itself: later power-loss and fault tests rely on it.
#include <gtest/gtest.h>

#include "emu_dev.h"
#include "rec_decode.h"
#include "smss_internal.h"

using namespace segvault_test;

TEST(Kit, DeviceLogsAndRefusesOutOfBounds) {
    emu_dev d(100, 0x00);
    smss_dev_ctrl c = d.ctrl();
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(c.dev_write(&c, 10, 8, b), 0);
    uint8_t r[8] = {};
    EXPECT_EQ(c.dev_read(&c, 10, 8, r), 8u);
    EXPECT_EQ(std::memcmp(r, b, 8), 0);
    // Bytes 95 to 102 would pass the end at 100. The write is refused as a whole, even for the
    // five bytes that fit.
    EXPECT_EQ(c.dev_write(&c, 95, 8, b), smss_err_write_fail);
    EXPECT_EQ(c.dev_read(&c, 100, 1, r), 0u);
    // The position plus 2 wraps round to 1, so a bounds check that simply added the two would let
    // this read through.
    EXPECT_EQ(c.dev_read(&c, ~0ull, 2, r), 0u);
    EXPECT_EQ(d.out_of_bounds(), 3u);
    // Refused calls are logged as well: two good ones and three refused.
    ASSERT_EQ(d.calls().size(), 5u);
    EXPECT_EQ(d.calls()[0].op, 'w');
    EXPECT_EQ(d.calls()[0].bytes, std::vector<uint8_t>(b, b + 8));
    EXPECT_EQ(d.calls()[1].op, 'r');
    EXPECT_EQ(d.mem()[95], 0) << "a refused write changes nothing";
}

TEST(Kit, Faults) {
    emu_dev d(64, 0x00);
    smss_dev_ctrl c = d.ctrl();
    uint8_t b[8];
    std::memset(b, 0xAB, 8);
    // Counts from here: the second write fails with -77 and changes nothing, and the fault is then
    // used up, so the same write succeeds next time.
    d.fail_write(2, -77);
    EXPECT_EQ(c.dev_write(&c, 0, 1, b), 0);
    EXPECT_EQ(c.dev_write(&c, 1, 1, b), -77);
    EXPECT_EQ(d.mem()[1], 0);
    EXPECT_EQ(c.dev_write(&c, 1, 1, b), 0);

    // Only 3 of the 8 bytes arrive, at 8, 9 and 10, yet the write reports success, as a torn write
    // would.
    d.tear_write(1, 3);
    EXPECT_EQ(c.dev_write(&c, 8, 8, b), 0);
    EXPECT_EQ(d.mem()[10], 0xAB);
    EXPECT_EQ(d.mem()[11], 0);

    // One more write gets through. Later ones return 0 but leave the memory alone, so only the
    // image and power_cut() tell of the loss.
    d.cut_power_after(1);
    EXPECT_EQ(c.dev_write(&c, 20, 1, b), 0);
    EXPECT_EQ(c.dev_write(&c, 21, 1, b), 0) << "dropped silently";
    EXPECT_TRUE(d.power_cut());
    EXPECT_EQ(d.mem()[20], 0xAB);
    EXPECT_EQ(d.mem()[21], 0);
    d.clear_faults();

    uint8_t r[4];
    d.fail_read(1, 2);
    EXPECT_EQ(c.dev_read(&c, 0, 4, r), 2u);
    EXPECT_EQ(c.dev_read(&c, 0, 4, r), 4u);
    // Unlike fail_read, which hits one read, this lasts from the second read on until
    // clear_faults().
    d.fail_reads_from(2, 0);
    EXPECT_EQ(c.dev_read(&c, 0, 4, r), 4u);
    EXPECT_EQ(c.dev_read(&c, 0, 4, r), 0u);
    EXPECT_EQ(c.dev_read(&c, 0, 4, r), 0u);
    d.clear_faults();
}

TEST(Kit, AllocatorBooks) {
    emu_dev d(16);
    smss_dev_ctrl c = d.ctrl();
    void *a = c.dev_malloc(&c, 10), *b = c.dev_malloc(&c, 20);
    EXPECT_EQ(d.live_blocks(), 2u);
    EXPECT_EQ(d.live_bytes(), 30u);
    c.dev_free(&c, a);
    c.dev_free(&c, a);
    EXPECT_EQ(d.double_frees(), 1u);
    int x;
    // A stack address never came from dev_malloc, so it counts as a bad free and not as a double
    // one.
    c.dev_free(&c, &x);
    EXPECT_EQ(d.bad_frees(), 1u);
    EXPECT_NE(d.leak_report().find("1 block(s) leaked"), std::string::npos);
    c.dev_free(&c, b);
    d.fail_malloc(1);
    EXPECT_EQ(c.dev_malloc(&c, 4), nullptr);
    // This fault goes by size and not by turn: 33 bytes fail while 32 still succeed.
    d.fail_malloc_size(33);
    EXPECT_EQ(c.dev_malloc(&c, 33), nullptr);
    void *e = c.dev_malloc(&c, 32);
    EXPECT_NE(e, nullptr);
    c.dev_free(&c, e);
    d.clear_faults();
    EXPECT_EQ(d.live_blocks(), 0u);
}

TEST(Kit, DecoderAgreesWithTheByteTables) {
    // A cluster index entry built by hand, read back by the decoder.
    std::vector<uint8_t> e(184, 0);
    e[0] = 0x66, e[1] = 0x6E, e[2] = 0x69, e[3] = 0x63;
    e[6] = 0x02; // size word 512
    e[24] = 'b', e[25] = 2, e[26] = 9, e[27] = 2, e[28] = 1;
    e[35] = 100;
    e[36] = 0x12, e[41] = 0x34; // first time 0x120000000034
    e[51] = 3;
    for (int i = 0; i < 12; ++i) e[12 + i] = uint8_t(i);
    // The sum leaves out its own field at 8 to 11: first bytes 0 to 7, then the 172 bytes from 12
    // to the end at 184.
    uint32_t crc = mcrc_32(mcrc_32(0, e.data(), 8), e.data() + 12, 172);
    e[8] = uint8_t(crc >> 24), e[9] = uint8_t(crc >> 16), e[10] = uint8_t(crc >> 8), e[11] = uint8_t(crc);
    rec_cluster_index r = decode_cluster_index(e.data());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.state, 'b');
    EXPECT_EQ(r.segment_NO, 9);
    EXPECT_EQ(r.flags, 2);
    EXPECT_EQ(r.write_permit, 1);
    EXPECT_EQ(r.free_sz, 100u);
    EXPECT_EQ(r.first_seg_time, 0x120000000034ull);
    EXPECT_EQ(r.seg_cnt, 3u);
    EXPECT_EQ(r.owner[11], 11);
    // Byte 100 lies in the summed range, so a single flipped bit must turn ok false.
    e[100] ^= 1;
    EXPECT_FALSE(decode_cluster_index(e.data()).ok);
}
