// Locking a cluster: what smss_cluster_lock writes, what it refuses, and
// that the flag outlives the handle, a reopen and a recovery.
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

const geometry kGeo{512, 8192, 8}; // data clusters 2..7

class Lock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env.format(), 0); }
    smss_dev *h() { return env.h(); }
    smss_cluster_hdl *alloc(uint8_t seed) {
        smss_cluster_owner o = owner_of(seed);
        return smss_cluster_alloc(h(), &o, 'w');
    }
    int32_t seg(smss_cluster_hdl *w, uint32_t len, uint64_t t) {
        std::vector<uint8_t> b(len, uint8_t(t));
        smss_seg_desc d{};
        d.data_len = len;
        d.start_time = t;
        d.end_time = t + 10;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        d.data_type = 1;
        return smss_segment_write(h(), w, &d, b.data());
    }
    // The cluster's flags as the store reports them after loading it.
    uint8_t flags_of(uint32_t cid) {
        smss_cluster_info all[8];
        uint32_t n = 0;
        EXPECT_EQ(smss_cluster_list(h(), cid, 1, all, &n), 0);
        return n == 1 && all[0].phy_id == cid ? all[0].flags : 0xEE;
    }
    uint64_t writes() { return env.dev().write_count(); }
    // Cluster 2 as a new handle finds it on a copy of image (a process
    // killed with the image as it was), and whether it frees it.
    smss_cluster_info opened_after_crash(const std::vector<uint8_t> &image, int32_t *free_result = nullptr) {
        emu_dev dev2(kGeo.T());
        dev2.mem() = image;
        smss_dev_ctrl c2 = dev2.ctrl();
        smss_dev *h2 = smss_create(&c2);
        smss_cluster_info got[4]{};
        uint32_t n = 0;
        EXPECT_EQ(smss_cluster_list(h2, 2, 1, got, &n), 0);
        EXPECT_EQ(n, 1u);
        if (free_result) *free_result = smss_cluster_free(h2, 2);
        smss_destroy(h2);
        return got[0];
    }
    store_env env{kGeo};
};

TEST_F(Lock, SealedClusterLockedOnTheDeviceUntilUnlocked) {
    smss_cluster_hdl *w = alloc(1);
    ASSERT_EQ(seg(w, 700, 100), 0);
    ASSERT_EQ(smss_cluster_close(h(), w), 0);

    ASSERT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    rec_view v = env.view();
    EXPECT_EQ(v.index(0, 2).flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(v.stat(2).flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(v.index(0, 2).write_permit, 0) << "still sealed";
    EXPECT_EQ(v.index(0, 2).seg_cnt, 1u);
    EXPECT_EQ(env.s()->clusters.counts, 0u) << "no object left behind";

    // Asked again: nothing to write.
    uint64_t w0 = writes();
    EXPECT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    EXPECT_EQ(writes(), w0);

    EXPECT_EQ(smss_cluster_free(h(), 2), smss_err_cluster_locked);
    EXPECT_EQ(smss_cluster_erase(h(), 2), smss_err_cluster_locked);
    env.reopen();
    EXPECT_EQ(flags_of(2), SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(smss_cluster_free(h(), 2), smss_err_cluster_locked);

    ASSERT_EQ(smss_cluster_lock(h(), 2, 0), 0);
    EXPECT_EQ(env.view().index(0, 2).flags, 0);
    EXPECT_EQ(env.view().stat(2).flags, 0);
    env.reopen();
    EXPECT_EQ(flags_of(2), 0);
    EXPECT_EQ(smss_cluster_free(h(), 2), 0);
}

TEST_F(Lock, OtherFlagBitsAreKept) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(2)), 0);
    smss__cluster *p = smss__stor_cluster_get(env.s(), 2);
    ASSERT_NE(p, nullptr);
    p->dsc.flags = 0x40;
    p->waiting_flush = 1;
    ASSERT_EQ(smss__cluster_try_close(env.s(), p), 0);
    ASSERT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    EXPECT_EQ(env.view().index(0, 2).flags, 0x42);
    ASSERT_EQ(smss_cluster_lock(h(), 2, 0), 0);
    EXPECT_EQ(env.view().index(0, 2).flags, 0x40);
}

// The cluster being written: locked, it takes more segments and is sealed
// locked; a writer that never closed leaves it locked after recovery.
TEST_F(Lock, ClusterBeingWrittenStaysWritableAndLocked) {
    smss_cluster_hdl *w = alloc(3);
    ASSERT_EQ(seg(w, 300, 100), 0);
    ASSERT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    EXPECT_EQ(env.view().stat(2).flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(env.view().stat(2).seg_cnt, 1u) << "the writer's segment went out with it";
    smss_cluster_info i{};
    ASSERT_EQ(smss_cluster_info_get(h(), w, &i), 0);
    EXPECT_EQ(i.flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(i.write_permit, 1);
    ASSERT_EQ(seg(w, 400, 200), 0);
    EXPECT_EQ(smss_cluster_free(h(), 2), smss_err_cluster_busy);

    // Killed while writing.
    int32_t freed = 0;
    const smss_cluster_info got = opened_after_crash(env.dev().mem(), &freed);
    EXPECT_EQ(got.flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(got.write_permit, 0) << "sealed by the open";
    EXPECT_EQ(got.seg_cnt, 2u);
    EXPECT_EQ(freed, smss_err_cluster_locked);

    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    EXPECT_EQ(env.view().index(0, 2).flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(env.view().index(0, 2).write_permit, 0);
}

// The statistics of a locked cluster being written torn (a cut during one
// of its flushes): the lock comes back from its index entry.
TEST_F(Lock, TornStatisticsOfALockedWriterKeepTheLock) {
    smss_cluster_hdl *w = alloc(4);
    ASSERT_EQ(seg(w, 300, 100), 0);
    ASSERT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    ASSERT_EQ(seg(w, 500, 200), 0);
    std::vector<uint8_t> image = env.dev().mem();
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    image[uint64_t(2) * kGeo.C + kGeo.S + 20] ^= 0xFF; // the statistics' CRC no longer matches
    const smss_cluster_info got = opened_after_crash(image);
    EXPECT_EQ(got.flags, SMSS_CLUSTER_FLAG_LOCKED);
    EXPECT_EQ(got.seg_cnt, 2u);
}

// A cut between a lock's index entry and its statistics leaves the
// statistics behind; a later reopen for writing cut or torn at any of its
// writes must still leave the cluster locked.
TEST_F(Lock, StatisticsLeftBehindByACutLockDoNotUnlockAReopenedCluster) {
    smss_cluster_hdl *w = alloc(8);
    ASSERT_EQ(seg(w, 300, 100), 0);
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
    env.dev().cut_power_after(1); // the lock's index entry lands, its statistics do not
    EXPECT_EQ(smss_cluster_lock(h(), 2, 1), 0);
    env.close();
    env.dev().clear_faults();
    ASSERT_EQ(env.view().index(0, 2).flags, SMSS_CLUSTER_FLAG_LOCKED);
    ASSERT_EQ(env.view().stat(2).flags, 0) << "the cut left the statistics behind";
    const std::vector<uint8_t> image = env.dev().mem();
    // Torn after 12 bytes, a record keeps its new check sum over its old
    // fields: the reopen's index entry is then no entry at all.
    for (uint64_t k = 1; k <= 4; ++k)
        for (uint64_t tear : {0u, 1u, 12u, 30u}) {
            emu_dev d(kGeo.T());
            d.set_logging(false);
            d.mem() = image;
            smss_dev_ctrl c = d.ctrl();
            smss_dev *hd = smss_create(&c);
            d.cut_power_after(k);
            if (tear) d.tear_write(k, tear);
            if (smss_cluster_hdl *w2 = smss_cluster_open(hd, 2, 'w')) (void)w2; // the process dies here
            std::vector<uint8_t> cut = d.mem();
            smss_destroy(hd); // its writes are dropped: the power is off
            d.clear_faults();
            EXPECT_EQ(opened_after_crash(cut).flags, SMSS_CLUSTER_FLAG_LOCKED) << "cut after write " << k << " tear " << tear;
        }
}

TEST_F(Lock, Refusals) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(5)), 0);
    struct refusal {
        const char *what;
        uint32_t cid;
        int32_t code;
        const char *line;
    };
    const refusal cases[] = {
        {"boot cluster", 1, smss_err_invalid_cluster_id, "Invalid cid[1]"},
        {"past the end", kGeo.N, smss_err_invalid_cluster_id, "Invalid cid[8]"},
        {"free cluster", 3, smss_err_cluster_is_idle, "cluster[3] in state[f] cannot be locked"},
    };
    for (const refusal &c : cases) {
        orvex_test::log_capture cap;
        const uint64_t w0 = writes();
        EXPECT_EQ(smss_cluster_lock(h(), c.cid, 1), c.code) << c.what;
        EXPECT_TRUE(cap.has({c.line})) << c.what;
        EXPECT_EQ(writes(), w0) << c.what;
    }
    // A free cluster locked would pass its lock to the next allocation.
    smss_cluster_hdl *w = alloc(6);
    smss_cluster_info i{};
    ASSERT_EQ(smss_cluster_info_get(h(), w, &i), 0);
    EXPECT_EQ(i.phy_id, 3u);
    EXPECT_EQ(i.flags, 0);
    ASSERT_EQ(smss_cluster_close(h(), w), 0);
}

// A device that fails the change: the code comes back and the cluster is
// as it was, in memory and on the device.
TEST_F(Lock, FailedWriteLeavesTheFlagAsItWas) {
    ASSERT_EQ(smss_cluster_close(h(), alloc(7)), 0);
    env.dev().fail_write(1, -66);
    EXPECT_EQ(smss_cluster_lock(h(), 2, 1), -66);
    env.dev().clear_faults();
    EXPECT_EQ(env.view().index(0, 2).flags, 0);
    EXPECT_EQ(flags_of(2), 0);
    EXPECT_EQ(smss_cluster_free(h(), 2), 0);
}

} // namespace
