// Write-behind (SMSS_DEV_GATHER): a writer's whole segments reach the
// device as one write per run, before anything else touches the device;
// the store reads them back at any time; a failed run write is reported
// and tried again; without memory for a buffer, or for a segment larger
// than one, segments go out as without the flag.
#include <gtest/gtest.h>

#include <vector>

#include "seg_env.h"

namespace segvault_test {
namespace {

constexpr seg_geom kGeo{512, 4u << 20, 4};

struct gather_env : seg_env {
    explicit gather_env(uint32_t seg_cache = 64) : seg_env(kGeo, seg_cache, 8) {
        EXPECT_EQ(smss_dev_writev_set(h(), &emu_dev::cb_writev, SMSS_DEV_GATHER), 0);
    }
    // Writes in the data area of cluster cid (not its records or index).
    std::vector<dev_call> data_writes(uint32_t cid) {
        std::vector<dev_call> out;
        const uint64_t from = uint64_t(cid) * kGeo.C + 2 * kGeo.S, to = uint64_t(cid + 1) * kGeo.C - 44 * 64;
        for (const dev_call &c : dev().writes())
            if (c.pos >= from && c.pos < to) out.push_back(c);
        return out;
    }
    void expect_segments(uint32_t cid, uint32_t n, uint32_t len) {
        smss_cluster_hdl *r = open(cid, 'r');
        ASSERT_NE(r, nullptr);
        std::vector<uint8_t> buf(len);
        for (uint32_t i = 0; i < n; ++i) {
            smss_seg_info si{};
            ASSERT_EQ(smss_segment_direct_seek(h(), r, i, &si), 0) << i;
            uint32_t got = 0;
            ASSERT_EQ(smss_segment_read(h(), r, len, buf.data(), &got), 0);
            ASSERT_EQ(got, len);
            EXPECT_EQ(buf, payload(len, i)) << i;
        }
        EXPECT_EQ(close(r), 0);
    }
};

TEST(Gather, ARunGoesOutAsOneWriteAtTheFlush) {
    gather_env e;
    smss_cluster_hdl *w = e.alloc();
    ASSERT_NE(w, nullptr);
    const uint32_t cid = e.info(w).phy_id;
    e.clear_log();
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(e.whole(w, 3000, i * 40, i * 40 + 40, i), 0);
    EXPECT_TRUE(e.dev().writes().empty()) << "gathered, nothing written yet";
    ASSERT_EQ(smss_cluster_flush(e.h(), w), 0);
    auto runs = e.data_writes(cid);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pos, uint64_t(cid) * kGeo.C + 2 * kGeo.S);
    EXPECT_EQ(runs[0].len, 20u * (512 + 3072));
    // The run precedes the index entries and the records that count it.
    const auto all = e.dev().writes();
    EXPECT_EQ(all.front().pos, runs[0].pos);
    // Each segment carries its payload check, so a torn run is told.
    const uint8_t *m = e.dev().mem().data() + runs[0].pos;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m + 192), 4), "mgpc");
    ASSERT_EQ(e.close(w), 0);
    e.expect_segments(cid, 20, 3000);
    EXPECT_EQ(e.dev().live_blocks(), 3u) << "the writer's buffer went with it";
}

TEST(Gather, AReaderSeesGatheredSegmentsAndRunsSplitAtTheirSize) {
    gather_env e;
    smss_cluster_hdl *w = e.alloc();
    const uint32_t cid = e.info(w).phy_id;
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(e.whole(w, 1000, i * 40, i * 40 + 40, i), 0);
    e.expect_segments(cid, 5, 1000); // the reader's first read puts them out
    e.clear_log();
    // 300 KB segments: three fit a 1 MiB buffer, the fourth starts the next.
    for (uint32_t i = 5; i < 9; ++i) ASSERT_EQ(e.whole(w, 300000, i * 40, i * 40 + 40, i), 0);
    ASSERT_EQ(e.data_writes(cid).size(), 1u);
    EXPECT_EQ(e.data_writes(cid)[0].len, 3u * (512 + 300032));
    // Larger than a buffer: out alone, after the gathered one.
    ASSERT_EQ(e.whole(w, (1u << 20) + 10, 9 * 40, 9 * 40 + 40, 9), 0);
    ASSERT_EQ(e.data_writes(cid).size(), 3u);
    EXPECT_EQ(e.data_writes(cid)[2].len, 512u + (1u << 20) + 512);
    ASSERT_EQ(e.close(w), 0);
    smss_cluster_hdl *r = e.open(cid, 'r');
    std::vector<uint8_t> buf((1u << 20) + 10);
    for (uint32_t i = 5; i < 10; ++i) {
        smss_seg_info si{};
        ASSERT_EQ(smss_segment_direct_seek(e.h(), r, i, &si), 0);
        uint32_t got = 0;
        ASSERT_EQ(smss_segment_read(e.h(), r, si.data_len, buf.data(), &got), 0);
        buf.resize(got);
        EXPECT_EQ(buf, seg_env::payload(si.data_len, i)) << i;
        buf.resize((1u << 20) + 10);
    }
    EXPECT_EQ(e.close(r), 0);
}

TEST(Gather, AFailedRunIsReportedAndWrittenLater) {
    gather_env e;
    smss_cluster_hdl *w = e.alloc();
    const uint32_t cid = e.info(w).phy_id;
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(e.whole(w, 2000, i * 40, i * 40 + 40, i), 0);
    e.dev().fail_write(1, smss_err_write_fail);
    EXPECT_EQ(smss_cluster_flush(e.h(), w), smss_err_write_fail);
    EXPECT_EQ(smss_cluster_flush(e.h(), w), 0);
    ASSERT_EQ(e.close(w), 0);
    e.expect_segments(cid, 4, 2000);
}

TEST(Gather, WithoutMemoryForABufferSegmentsGoOutOneByOne) {
    gather_env e;
    smss_cluster_hdl *w = e.alloc();
    const uint32_t cid = e.info(w).phy_id;
    e.dev().fail_malloc_size((1u << 20) + 4096);
    e.clear_log();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(e.whole(w, 2000, i * 40, i * 40 + 40, i), 0);
    EXPECT_EQ(e.data_writes(cid).size(), 3u);
    e.dev().clear_faults();
    ASSERT_EQ(e.close(w), 0);
    e.expect_segments(cid, 3, 2000);
}

} // namespace
} // namespace segvault_test
