// Recovery and the payload check a write-through device's segments carry:
// a torn joined write ends the chain, a check left in the room by an
// earlier allocation never binds to a later meta record written without
// one, and segments written either way read back the same.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "seg_env.h"

namespace segvault_test {
namespace {

constexpr uint32_t k_lens[] = {700, 4000, 1, 2500, 513};

void through(seg_env &e, bool on) {
    ASSERT_EQ(smss_dev_writev_set(e.h(), on ? &emu_dev::cb_writev : nullptr, on ? SMSS_DEV_WRITE_THROUGH : 0u), 0);
}

// Reads every segment of cid back and compares it with payload(len, seed i).
void expect_segments(seg_env &e, uint32_t cid, uint32_t n, uint32_t seed0) {
    smss_cluster_hdl *r = e.open(cid, 'r');
    ASSERT_NE(r, nullptr);
    smss_cluster_info ci = e.info(r);
    EXPECT_EQ(ci.seg_cnt, n);
    std::vector<uint8_t> back(8192);
    for (uint32_t i = 0; i < n && i < ci.seg_cnt; ++i) {
        uint32_t got = 0;
        ASSERT_EQ(smss_segment_direct_read(e.h(), r, i, uint32_t(back.size()), back.data(), &got), 0) << i;
        auto want = seg_env::payload(k_lens[i % 5], seed0 + i);
        ASSERT_EQ(got, want.size()) << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), back.begin())) << "segment " << i;
    }
    EXPECT_EQ(e.close(r), 0);
}

TEST(PayloadCheck, ATornJoinedWriteEndsTheChain) {
    seg_env e({512, 65536, 6}, 8);
    through(e, true);
    smss_cluster_hdl *w = e.alloc();
    ASSERT_NE(w, nullptr);
    const uint32_t cid = seg_env::pwc(w)->dsc.phy_id;
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(e.whole(w, k_lens[i], 100 * i, 100 * i + 50, 10 + i), 0);
    // The fourth write keeps its meta record and check, not its payload.
    e.dev().tear_write(1, 512 + 10);
    ASSERT_EQ(e.whole(w, k_lens[3], 300, 350, 13), 0);
    orvex_test::log_capture log;
    e.power_cycle();
    EXPECT_TRUE(log.has({"smss__cluster_seg_meta_check(", "sid[3] payload differs from its check sum"}));
    expect_segments(e, cid, 3, 10);
}

TEST(PayloadCheck, AnEarlierChecksBytesNeverBindToALaterRecord) {
    seg_env e({512, 65536, 6}, 8);
    through(e, true);
    smss_cluster_hdl *w = e.alloc();
    ASSERT_NE(w, nullptr);
    const uint32_t cid = seg_env::pwc(w)->dsc.phy_id;
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(e.whole(w, k_lens[i], 100 * i, 100 * i + 50, 20 + i), 0);
    ASSERT_EQ(e.close(w), 0);
    ASSERT_EQ(smss_cluster_free(e.h(), cid), 0);
    // The same places again, written without checks: the old ones stay in
    // the room behind records of another generation and other payloads.
    through(e, false);
    w = e.alloc();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(seg_env::pwc(w)->dsc.phy_id, cid);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(e.whole(w, k_lens[i], 1000 + 100 * i, 1050 + 100 * i, 40 + i), 0);
    orvex_test::log_capture log;
    e.power_cycle();
    EXPECT_FALSE(log.has({"payload differs from its check sum"}));
    expect_segments(e, cid, 5, 40);
}

// A cut before the writer's first flush: both kinds of records are walked.
TEST(PayloadCheck, RecoveryReadsSegmentsWrittenEitherWay) {
    for (bool on : {false, true}) {
        seg_env e({1024, 65536, 6}, 16);
        through(e, on);
        smss_cluster_hdl *w = e.alloc();
        ASSERT_NE(w, nullptr);
        const uint32_t cid = seg_env::pwc(w)->dsc.phy_id;
        for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(e.whole(w, k_lens[i], 100 * i, 100 * i + 50, 60 + i), 0);
        e.power_cycle();
        expect_segments(e, cid, 5, 60);
    }
}

} // namespace
} // namespace segvault_test
