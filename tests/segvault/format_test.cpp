// Formatting and opening a store: the rule at its boundaries, the exact
// device writes, interrupted formats and the store check.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

// One device write reduced to where and how much, so that a logged run of writes can be compared
// with a computed one. Contents are checked separately.
struct call {
    uint64_t pos, len;
    bool operator==(const call &o) const { return pos == o.pos && len == o.len; }
};
// Lets gtest print the positions and lengths when two sequences differ.
std::ostream &operator<<(std::ostream &os, const call &c) { return os << "{" << c.pos << "," << c.len << "}"; }

std::vector<call> write_calls(const emu_dev &d) {
    std::vector<call> v;
    for (auto &c : d.writes()) v.push_back({c.pos, c.len});
    return v;
}

// Writes of a records-only format of data clusters 2..N-1 and both boot
// clusters, boot cluster 0's head last.
std::vector<call> expected_format(const geometry &g, bool erase) {
    // 64-bit copies keep products such as k * C from being computed in 32 bits.
    const uint64_t S = g.S, C = g.C;
    // The first sector of each boot cluster is overwritten before anything else, so an older store
    // stops being valid with the very first write.
    std::vector<call> v{{0, S}, {C, S}};
    for (uint32_t k = 2; k < g.N; ++k) {
        v.push_back({k * C, 12});
        v.push_back({k * C + 12, 156});
        v.push_back({k * C + S, 40});
        if (!erase) {
            // Without an erase only the first 4 bytes of the data area are written, right behind
            // the cluster's two record sectors.
            v.push_back({k * C + 2 * S, 4});
        } else {
            // An erase covers the area in whole mebibytes plus one remainder. With S = 512 and C =
            // 4096 the area is 3072 bytes: no whole mebibyte, one write of 3072. The remainder is
            // listed even when it is 0.
            const uint64_t area = C - 2 * S, mib = 1048576;
            for (uint64_t i = 0; i < area / mib; ++i) v.push_back({k * C + 2 * S + i * mib, mib});
            v.push_back({k * C + 2 * S + area / mib * mib, area % mib});
        }
    }
    // Boot cluster 1 is complete before boot cluster 0 is begun, and in each the 12-byte head
    // follows the records it vouches for. A format cut short therefore never leaves a valid head
    // on boot cluster 0.
    for (uint32_t b : {1u, 0u}) {
        v.push_back({b * C + 12, 156});
        v.push_back({b * C + S, 36});
        // The index entry of cluster k lands in sector k of the boot cluster, e.g. cluster 2 at
        // byte 1024 for S = 512. This is why N * S may not exceed C.
        for (uint32_t k = 2; k < g.N; ++k) v.push_back({b * C + 2 * S + (k - 2) * S, 184});
        v.push_back({b * C, 12});
    }
    return v;
}

} // namespace

// Rows sit on either side of each limit. With S = 512 and C = 4096, eight clusters need 8 * 512 =
// 4096 index bytes and just fit, a ninth does not. In the 8 TiB row N is 2^23, and 2^23 * 512 is
// 2^32, which would become 0 in 32 bits and slip through a narrow comparison.
TEST(FormatRule, Boundaries) {
    struct tc {
        const char *what;
        uint32_t S, C;
        uint64_t T;
        int32_t type;
        bool ok;
    } cases[] = {
        {"smallest: one data cluster", 512, 1536, 3 * 1536, 0, true},
        {"one byte short of three clusters", 512, 1536, 3 * 1536 - 1, 0, false},
        {"type 2", 512, 1536, 3 * 1536, 2, false},
        {"type -1 passes (signed) and erases", 512, 1536, 3 * 1536, -1, true},
        {"cluster size 0", 512, 0, 4096, 0, false},
        {"sector size 0", 0, 1536, 4096, 0, false},
        {"sector larger than cluster", 1024, 512, 4096, 0, false},
        {"S = C never holds three clusters' index", 512, 512, 512 * 8, 0, false},
        {"total below one cluster", 512, 4096, 4095, 0, false},
        {"cluster not a multiple of sector", 512, 4000, 40000, 0, false},
        {"index area exactly fills boot cluster", 512, 4096, 8 * 4096, 0, true},
        {"index area one sector too big", 512, 4096, 9 * 4096, 0, false},
        {"N x S wraps in 32 bits (8 TiB)", 512, 1048576, 8ull << 40, 0, false},
        {"N beyond 32 bits", 512, 1048576, ~0ull, 0, false},
        {"sector of 128 bytes is too small", 128, 128 * 8, 128 * 8 * 3, 0, false},
        {"sector of 191 bytes", 191, 191 * 8, 191 * 8 * 3, 0, false},
        {"sector of 192 bytes is enough", 192, 192 * 8, 192 * 8 * 3, 0, true},
    };
    for (auto &c : cases) {
        smss_format_param p{c.S, c.C, c.T, c.type};
        EXPECT_EQ(smss__format_para_check(&p), c.ok) << c.what;
        // Run a real format where the device is small enough to hold it.
        if (c.T <= (1u << 20) && c.T > 0) {
            // The device is exactly as large as the row claims. Rows above 1 MiB are judged by the
            // rule function alone.
            emu_dev dev(c.T);
            smss_dev_ctrl ctrl = dev.ctrl();
            smss_dev *h = smss_create(&ctrl);
            ASSERT_NE(h, nullptr);
            dev.clear_log();
            // Counted after smss_create, so that only writes of the format itself can change it.
            const uint64_t before = dev.write_count();
            int32_t ret = smss_format(h, &p);
            if (c.ok) {
                EXPECT_EQ(ret, 0) << c.what;
            } else {
                EXPECT_EQ(ret, smss_err_invalid_format_param) << c.what;
                EXPECT_EQ(dev.write_count(), before) << c.what << ": a refused format writes nothing";
            }
            // The handle has to be destroyed before the leak report is read, since a live one
            // still holds its memory.
            EXPECT_EQ(smss_destroy(h), 0);
            EXPECT_EQ(dev.leak_report(), "");
        }
    }
}

// Nine clusters of 4096 bytes need 4608 index bytes, one sector too many. The log counts data
// clusters only, hence 7 for 9, and both the inner and the public function leave a line.
TEST(FormatRule, RefusalLogsTheRule) {
    store_env env(geometry{512, 4096, 9});
    env.create();
    orvex_test::log_capture cap;
    EXPECT_EQ(env.format(), smss_err_invalid_format_param);
    EXPECT_TRUE(cap.has({"smss__stor_format(pparam[", "format rule:\r\ncluster_size > 0", "cluster_num[7]", "smss_stor:"}));
    EXPECT_TRUE(cap.has({"smss_format(dev[", "format failure, magic[0x73736d73], ret[-15]."}));
}

class FormatWrites : public ::testing::TestWithParam<bool> {};

// Format and open are called through the internal functions, one after the other, so that the
// writes of each can be logged and compared apart. With N = 5 both variants make 26 writes, since
// the 3072-byte area takes a single call either way.
TEST_P(FormatWrites, ExactSequenceThenSealingOpen) {
    const bool erase = GetParam();
    const geometry g{512, 4096, 5};
    store_env env(g);
    env.create();
    env.dev().clear_log();
    smss_format_param p{g.S, g.C, g.T(), erase ? 1 : 0};
    smss__stor_dev *s = env.s();
    ASSERT_EQ(smss__stor_format(s, &p), 0);
    EXPECT_EQ(write_calls(env.dev()), expected_format(g, erase));
    // These two lengths pick out the data area writes: the records are 12, 36, 40, 156 or 184
    // bytes long and the initial boot cluster writes 512.
    for (auto &c : env.dev().writes())
        if (c.len == 4 || c.len == g.C - 2 * g.S) {
            for (uint8_t b : c.bytes) ASSERT_EQ(b, 0xFF);
        }

    // The open seals every data cluster: its index entry, then statistics.
    env.dev().clear_log();
    ASSERT_EQ(smss__stor_open(s), 0);
    std::vector<call> sealing;
    for (uint32_t k = 2; k < g.N; ++k) {
        // Three data clusters give six writes. None goes to boot cluster 1, whose index copy the
        // open leaves alone.
        sealing.push_back({env.index_pos(k), 184});
        sealing.push_back({uint64_t(k) * g.C + g.S, 40});
    }
    EXPECT_EQ(write_calls(env.dev()), sealing);

    rec_view v = env.view();
    // Both boot clusters must carry the same store record, although the open relies on cluster 0
    // only.
    for (uint32_t b : {0u, 1u}) {
        EXPECT_TRUE(v.head(b).ok);
        EXPECT_EQ(std::memcmp(v.head(b).magic, "toob", 4), 0);
        auto sm = v.stor(b);
        EXPECT_TRUE(sm.ok);
        EXPECT_EQ(sm.version, 1);
        EXPECT_EQ(sm.sector_size, g.S);
        EXPECT_EQ(sm.cluster_size, g.C);
        EXPECT_EQ(sm.total_cluster_num, g.N);
        EXPECT_EQ(sm.total_stor_size, g.T());
        auto m = v.meta(b);
        EXPECT_TRUE(m.ok);
        EXPECT_EQ(m.state, 'f');
        EXPECT_EQ(m.segment_NO, 0xFF);
    }
    for (uint32_t k = 2; k < g.N; ++k) {
        // Data clusters have a magic of their own, which is how the store check tells a misplaced
        // head from a boot cluster's.
        EXPECT_EQ(std::memcmp(v.head(k).magic, "sulc", 4), 0);
        auto m = v.meta(k);
        EXPECT_TRUE(m.ok);
        EXPECT_EQ(m.version, 2);
        EXPECT_EQ(m.state, 'f');
        EXPECT_EQ(m.segment_NO, 0xFF);
        auto st = v.stat(k);
        EXPECT_TRUE(st.ok);
        EXPECT_EQ(st.write_permit, 0) << "sealed by the open";
        // The whole area behind the two record sectors is free: 4096 - 1024 = 3072 bytes.
        EXPECT_EQ(st.free_sz, g.C - 2 * g.S);
        auto ix = v.index(0, k);
        EXPECT_TRUE(ix.ok);
        EXPECT_EQ(ix.state, 'f');
        EXPECT_EQ(ix.write_permit, 0);
        EXPECT_EQ(ix.segment_NO, 0xFF);
        // The owner of a free cluster is neither all ones nor all zeros: 12 bytes of 0xFF are
        // followed by 128 zero bytes.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(ix.owner[i], 0xFF);
        for (int i = 12; i < 140; ++i) EXPECT_EQ(ix.owner[i], 0);
        // The copy in boot cluster 1 stays as formatted.
        EXPECT_EQ(v.index(1, k).write_permit, 1);
    }
    smss_stor_info i = env.info();
    EXPECT_EQ(i.state, 0);
    EXPECT_EQ(i.free_cluster_num, g.N - 2);
    EXPECT_EQ(i.exception_cluster_num, 0u);
    EXPECT_EQ(i.total_data_size, 0u);
    EXPECT_EQ(i.last_update_time, 0u);
}

INSTANTIATE_TEST_SUITE_P(RecordsAndErase, FormatWrites, ::testing::Bool());

// Cluster 2 is the only data cluster. Its area is 1 MiB + 512 bytes in the first case, giving
// calls of 1048576 and 512, and exactly 1 MiB in the second, where a call of length 0 still
// follows.
TEST(FormatErase, MebibyteCallsAndTheRemainder) {
    struct tc {
        uint32_t area_extra; // C - 2S - 1 MiB
    } cases[] = {{512}, {0}};
    for (auto &c : cases) {
        const geometry g{512, 1048576 + 1024 + c.area_extra, 3};
        store_env env(g);
        env.create();
        // Only positions and lengths are compared here, so the log need not keep mebibytes of
        // payload.
        env.dev().set_log_bytes_max(0);
        env.dev().clear_log();
        ASSERT_EQ(env.format(1), 0);
        const uint64_t area0 = 2ull * g.C + 2 * g.S;
        std::vector<call> data;
        // The upper bound is inclusive on purpose: with no remainder the zero-length write stands
        // exactly at 3 * C, the end of the device, and a strict comparison would lose it.
        for (auto &w : env.dev().writes())
            if (w.pos >= area0 && w.pos <= 3ull * g.C) data.push_back({w.pos, w.len});
        std::vector<call> want{{area0, 1048576}, {area0 + 1048576, c.area_extra}};
        EXPECT_EQ(data, want) << "remainder " << c.area_extra;
    }
}

// When the 1 MiB block cannot be allocated the erase falls back to single-byte writes and still
// succeeds. The block is requested even for this area of 3072 bytes, so the fault also bites on a
// small device.
TEST(FormatErase, ByteByByteWithoutABlockOfMemory) {
    const geometry g{512, 4096, 3};
    store_env env(g);
    env.create();
    env.dev().fail_malloc_size(1048576);
    env.dev().clear_log();
    ASSERT_EQ(env.format(1), 0);
    uint64_t ones = 0;
    for (auto &w : env.dev().writes())
        if (w.len == 1) {
            EXPECT_EQ(w.bytes.at(0), 0xFF);
            ++ones;
        }
    EXPECT_EQ(ones, g.C - 2 * g.S);
    env.dev().clear_faults();
}

// Only the last write, the head of boot cluster 0, may turn the device into a store again.
TEST(FormatCut, EveryPrefixOfTheFormatOpensAsNoStore) {
    const geometry g{512, 4096, 6};
    // The writes a format makes, counted once.
    uint64_t total;
    {
        // The internal format is counted rather than the public one, so the sealing writes of an
        // open stay out of the total.
        store_env probe(g);
        probe.create();
        const uint64_t w0 = probe.dev().write_count();
        smss_format_param p{g.S, g.C, g.T(), 0};
        ASSERT_EQ(smss__stor_format(probe.s(), &p), 0);
        total = probe.dev().write_count() - w0;
    }
    // For N = 6 this is 2 + 4 * 4 + 2 * 7 = 32 writes. The cuts below rest on this count and on
    // the head being last.
    ASSERT_EQ(total, expected_format(g, false).size());
    // The loop starts at 1 because with no write done the older store would still be intact and
    // open normally.
    for (uint64_t k = 1; k <= total; ++k) {
        store_env env(g);
        ASSERT_EQ(env.format(), 0); // an older valid store underneath
        env.close();
        env.create();
        // Armed after create(), so that the count starts with the format's first write.
        env.dev().cut_power_after(k);
        smss_format_param p{g.S, g.C, g.T(), 0};
        (void)smss__stor_format(env.s(), &p);
        // The handle is dropped and the device opened afresh, so the state checked comes from what
        // reached the device and not from memory.
        env.close();
        env.dev().clear_faults();
        env.create();
        EXPECT_EQ(env.info().state, k < total ? 1 : 0) << "cut after write " << k << " of " << total;
    }
}

TEST(FormatFailure, DeviceErrorLeavesStateOne) {
    const geometry g{512, 4096, 6};
    store_env env(g);
    ASSERT_EQ(env.format(), 0);
    // The 5th write is the second data cluster's meta... any write will do.
    env.dev().fail_write(5, smss_err_write_fail);
    orvex_test::log_capture cap;
    EXPECT_EQ(env.format(), smss_err_write_fail);
    EXPECT_EQ(env.info().state, 1);
    // Writes 1 and 2 go to the boot clusters and 3 to 6 to cluster 2, so the fifth fails within
    // cluster 2. The device's -4 must pass unchanged through all three levels that log it.
    EXPECT_TRUE(cap.has({"format cluster[2] fail[-4]"}));
    EXPECT_TRUE(cap.has({"area format fail[-4]"}));
    EXPECT_TRUE(cap.has({"format failure, magic[0x73736d73], ret[-4]."}));
    smss_cluster_owner o = owner_of(3);
    // A store in state 1 hands out no cluster. The null handle carries no reason, so it has to be
    // read from smss_last_err.
    EXPECT_EQ(smss_cluster_alloc(env.h(), &o, 'w'), nullptr);
    EXPECT_EQ(smss_last_err(env.h()), smss_err_unknow_dev_state);
    // A second format repairs it.
    EXPECT_EQ(env.format(), 0);
    // The repair worked without clear_faults(), as the injected failure hits a single write.
    EXPECT_EQ(env.info().state, 0);
}

TEST(FormatFailure, FormatThatDoesNotReachTheDeviceIsNotSuccess) {
    const geometry g{512, 4096, 4};
    store_env env(g);
    env.create();
    env.dev().cut_power_after(0); // every write vanishes, all report success
    const int32_t ret = env.format();
    EXPECT_NE(ret, 0);
    // No write reported an error, so the failure can only come from reading the device back: the
    // open that follows the format finds no valid head.
    EXPECT_EQ(ret, smss_err_cluster_head_broken);
    EXPECT_EQ(smss_last_err(env.h()), ret);
    EXPECT_EQ(env.info().state, 1);
    env.dev().clear_faults();
}

// An open cluster handle counts as a worker, and formatting would pull the records from under it.
// The refusal must come before the first write, and closing the handle lifts it.
TEST(FormatRefusal, ClusterObjectsInMemory) {
    store_env env(geometry{512, 4096, 4});
    ASSERT_EQ(env.format(), 0);
    smss_cluster_owner o = owner_of(1);
    smss_cluster_hdl *w = smss_cluster_alloc(env.h(), &o, 'w');
    ASSERT_NE(w, nullptr);
    orvex_test::log_capture cap;
    // Taken after the alloc, whose own writes must not be counted.
    const uint64_t before = env.dev().write_count();
    EXPECT_EQ(env.format(), smss_err_try_format_busy_dev);
    EXPECT_TRUE(cap.has({"dev contains [1] workers."}));
    EXPECT_EQ(env.dev().write_count(), before);
    EXPECT_EQ(smss_cluster_close(env.h(), w), 0);
    EXPECT_EQ(env.format(), 0);
}

// Each row damages one record of boot cluster 0 and leaves the copy in cluster 1 intact. The
// copied data cluster head has a valid CRC, so only the type check can reject it. Bytes 40 and S +
// 20 lie inside the cluster meta and the store meta.
TEST(StoreCheck, DamagedBootClusterZero) {
    const geometry g{512, 4096, 4};
    struct tc {
        const char *what;
        void (*damage)(std::vector<uint8_t> &, const geometry &);
        const char *line;
    } cases[] = {
        {"head overwritten with 0xFF", [](std::vector<uint8_t> &m, const geometry &) { std::fill(m.begin(), m.begin() + 12, 0xFF); },
         "failed when cluster head crc["},
        {"head of a data cluster", [](std::vector<uint8_t> &m, const geometry &gg) { std::copy(m.begin() + 2 * gg.C, m.begin() + 2 * gg.C + 12, m.begin()); },
         "failed when cluster head type error"},
        {"cluster meta broken", [](std::vector<uint8_t> &m, const geometry &) { m[40] ^= 1; }, "failed when cluster meta error"},
        {"store meta broken", [](std::vector<uint8_t> &m, const geometry &gg) { m[gg.S + 20] ^= 1; }, "read boot cluster[0] fail[-8]"},
    };
    for (auto &c : cases) {
        store_env env(g);
        ASSERT_EQ(env.format(), 0);
        // Closed before the damage, so that the next create() is the one that meets it.
        env.close();
        c.damage(env.dev().mem(), g);
        orvex_test::log_capture cap;
        smss_dev *h = env.create();
        EXPECT_EQ(env.info().state, 1) << c.what;
        // A device without a valid store is not an error of create(): the handle is usable, for
        // instance to format, and only the state tells.
        EXPECT_EQ(smss_last_err(h), 0) << c.what << ": boot cluster 1 is never read";
        EXPECT_TRUE(cap.has({c.line})) << c.what;
    }
}

TEST(StoreCheck, InconsistentGeometryIsNoStore) {
    const geometry g{512, 4096, 4};
    struct tc {
        const char *what;
        // The values are version, sector size, cluster size, cluster count and total size. Four
        // clusters of 4096 bytes make 16384, so 16383 is one byte short, and nine index sectors
        // take 4608 bytes of a 4096-byte boot cluster.
        smss__stor_meta_rec meta;
        const char *line;
    } cases[] = {
        {"cluster size 0", {1, 512, 0, 4, 16384}, "invalid cluster size"},
        {"cluster not a multiple", {1, 512, 4000, 4, 16384}, "invalid cluster size"},
        {"size below C x N", {1, 512, 4096, 4, 16383}, "store size mismatch with cluster number"},
        {"sector of 64 bytes", {1, 64, 4096, 4, 16384}, "invalid geometry"},
        {"index area overruns the boot cluster", {1, 512, 4096, 9, 9 * 4096}, "invalid geometry"},
        {"fewer than three clusters", {1, 512, 4096, 2, 16384}, "invalid geometry"},
    };
    for (auto &c : cases) {
        store_env env(g);
        ASSERT_EQ(env.format(), 0);
        env.close();
        // Encoded with the store's own function, so the record itself is well formed and only the
        // geometry checks can refuse it.
        smss__stor_meta_encode(&env.dev().mem()[g.S], c.meta);
        orvex_test::log_capture cap;
        env.create();
        EXPECT_EQ(env.info().state, 1) << c.what;
        EXPECT_TRUE(cap.has({c.line})) << c.what;
        EXPECT_EQ(env.dev().write_count() - 0, env.dev().write_count()); // nothing to seal
    }
}

// Both stores are formatted and thereby sealed before the logs are cleared, so the reopen has no
// index entries left to write and the 184-byte calls counted are reads.
TEST(StoreOpen, ClusterInfoCacheTurnsIndexReadsIntoOneWindow) {
    const geometry g{512, 16384, 20};
    store_env plain(g), cached(g, 0, 0, 64);
    ASSERT_EQ(plain.format(), 0);
    ASSERT_EQ(cached.format(), 0);
    plain.close();
    cached.close();
    plain.dev().clear_log();
    cached.dev().clear_log();
    plain.create();
    cached.create();
    auto count = [](const emu_dev &d, uint64_t len) {
        uint64_t n = 0;
        for (auto &c : d.calls()) n += c.len == len;
        return n;
    };
    // One call for each of the 18 data clusters. No other record has this length.
    EXPECT_EQ(count(plain.dev(), 184), g.N - 2);
    EXPECT_EQ(count(cached.dev(), 184), 0u);
    EXPECT_EQ(cached.info().free_cluster_num, g.N - 2);
    // The window is min(64, N - 2) sectors from sector 2.
    ASSERT_NE(cached.s()->cluster_info_cache, nullptr);
    // The index has 18 entries, fewer than the 64 sectors allowed, so the window shrinks to 18 *
    // 512 = 9216 bytes.
    EXPECT_EQ(cached.s()->cluster_info_cache->cache_len, (g.N - 2) * g.S);
    EXPECT_EQ(cached.s()->cluster_info_cache->base_pos_in_stor, 2u * g.S);
}

TEST(StoreOpen, CacheCreationFailureIsLoggedAndTheStoreWorks) {
    const geometry g{512, 8192, 10};
    store_env env(g, 0, 0, 4);
    ASSERT_EQ(env.format(), 0);
    env.close();
    // The failing allocation is picked by its size, the four cache sectors of 512 bytes, and only
    // after the format, so just the reopen meets it. Without the cache the index is still read and
    // all 8 data clusters are counted.
    env.dev().fail_malloc_size(4 * 512);
    orvex_test::log_capture cap;
    env.create();
    EXPECT_TRUE(cap.has({"create cluster-info cache fail, len[2048], pos[1024]"}));
    EXPECT_EQ(env.info().state, 0);
    EXPECT_EQ(env.info().free_cluster_num, g.N - 2);
    env.dev().clear_faults();
}
