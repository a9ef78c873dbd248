// Allocation through the set of clusters that may be free takes what a
// scan of every index entry takes, through alloc, free, erase, damaged
// entries and reopening; what the open puts in it, also with memory
// failing; and the set's own search against a plain one.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <set>
#include <vector>

#include "store_env.h"

using namespace segvault_test;

namespace {

TEST(FreeSet, NextMatchesAPlainSearch) {
    // Sizes around the word (64) and summary (4096) boundaries.
    for (uint32_t n : {3u, 64u, 65u, 4095u, 4096u, 4097u, 10000u}) {
        emu_dev dev(1 << 20);
        smss_dev_ctrl c = dev.ctrl();
        smss__stor_dev s{};
        s.ctrl = c;
        s.stor_info.total_cluster_num = n;
        ASSERT_TRUE(smss__free_set_reset(&s)) << n;
        std::mt19937 rng(n);
        std::set<uint32_t> want;
        for (int step = 0; step < 3000; ++step) {
            const uint32_t id = rng() % (n + 3); // ids past the end are ignored
            if (rng() % 3) {
                smss__free_set_mark(&s, id);
                if (id < n) want.insert(id);
            } else {
                smss__free_set_clear(&s, id);
                want.erase(id);
            }
            const uint32_t from = rng() % (n + 1);
            auto it = want.lower_bound(from);
            ASSERT_EQ(smss__free_set_next(&s, from), it == want.end() ? n : *it) << n << " from " << from;
        }
        smss__free_set_release(&s);
        EXPECT_EQ(dev.leak_report(), "");
    }
}

struct alloc_case {
    const char *what;
    uint32_t ci_cache;
    bool damage; // break random index entries before some reopens
};

class FreeSetAlloc : public ::testing::TestWithParam<alloc_case> {};

TEST_P(FreeSetAlloc, TakesWhatTheScanTakes) {
    const alloc_case &c = GetParam();
    const geometry g{512, 64 * 1024, 100};
    store_env env(g, 0, 0, c.ci_cache);
    ASSERT_EQ(env.format(), 0);
    std::mt19937 rng(7);
    std::vector<smss_cluster_hdl *> open;
    std::vector<uint32_t> taken;
    auto close_all = [&] {
        for (smss_cluster_hdl *h : open) ASSERT_EQ(smss_cluster_close(env.h(), h), 0);
        open.clear();
    };
    for (int step = 0; step < 600; ++step) {
        const uint32_t op = rng() % 10;
        if (op < 5) {
            uint8_t gen = 0;
            const uint32_t want = smss__cluster_first_free_scan(env.s(), &gen);
            smss_cluster_owner o{};
            o.id[0] = uint8_t(step);
            smss_cluster_hdl *h = smss_cluster_alloc(env.h(), &o, 'w');
            if (want >= g.N) {
                EXPECT_EQ(h, nullptr) << c.what << " step " << step;
                continue;
            }
            ASSERT_NE(h, nullptr) << c.what << " step " << step;
            smss_cluster_info i{};
            ASSERT_EQ(smss_cluster_info_get(env.h(), h, &i), 0);
            ASSERT_EQ(i.phy_id, want) << c.what << " step " << step;
            EXPECT_EQ(smss__worker_cluster(reinterpret_cast<smss__user *>(h))->segment_NO, smss__gen_next(gen));
            if (rng() % 2) {
                ASSERT_EQ(smss_cluster_close(env.h(), h), 0);
            } else {
                open.push_back(h);
            }
            taken.push_back(want);
        } else if (op < 8 && !taken.empty()) {
            close_all();
            const size_t at = rng() % taken.size();
            const uint32_t cid = taken[at];
            if (op == 7) {
                ASSERT_EQ(smss_cluster_erase(env.h(), cid), 0) << c.what;
            } else {
                ASSERT_EQ(smss_cluster_free(env.h(), cid), 0) << c.what;
                taken.erase(taken.begin() + long(at));
            }
        } else if (op == 8) {
            close_all();
            if (c.damage) {
                // A torn entry: the cluster's own records decide at the open.
                const uint32_t cid = 2 + rng() % (g.N - 2);
                env.dev().mem()[env.index_pos(cid) + rng() % 184] ^= 0x5A;
            }
            ASSERT_NE(env.reopen(), nullptr);
            ASSERT_EQ(env.info().state, 0) << c.what;
        }
    }
    close_all();
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeSetAlloc,
                         ::testing::Values(alloc_case{"uncached", 0, false}, alloc_case{"cached", 16, false},
                                           alloc_case{"damaged entries", 0, true},
                                           alloc_case{"damaged entries, cached", 16, true}),
                         [](const auto &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

} // namespace

namespace {

// Clusters 2 .. 2 + count - 1 taken and sealed, then the freed ones given back.
void take_and_free(store_env &env, uint8_t count, std::initializer_list<uint32_t> freed) {
    for (uint8_t i = 0; i < count; ++i) {
        smss_cluster_owner o = owner_of(i);
        smss_cluster_hdl *h = smss_cluster_alloc(env.h(), &o, 'w');
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(smss_cluster_close(env.h(), h), 0);
    }
    for (uint32_t cid : freed) ASSERT_EQ(smss_cluster_free(env.h(), cid), 0);
}

// An open with any one allocation failing (the walk's object, the free
// set, the window) counts every cluster as a full open does, and the next
// allocation still takes the scan's cluster; only the store object itself
// may fail the create.
TEST(OpenUnderLowMemory, EachFailedAllocationKeepsStatisticsAndOrder) {
    const geometry g{512, 64 * 1024, 40};
    for (uint32_t ci_cache : {0u, 8u}) {
        store_env env(g, 0, 0, ci_cache);
        ASSERT_EQ(env.format(), 0);
        // Taken, taken and freed again, and one entry torn so its records decide.
        ASSERT_NO_FATAL_FAILURE(take_and_free(env, 20, {3u, 9u, 10u}));
        env.close();
        env.dev().mem()[env.index_pos(5) + 30] ^= 0x5A;
        ASSERT_NE(env.reopen(), nullptr);
        const smss_stor_info want = env.info();
        ASSERT_EQ(want.free_cluster_num, g.N - 2 - 17);
        const uint64_t a0 = env.dev().alloc_count();
        env.close();
        ASSERT_NE(env.reopen(), nullptr);
        const uint64_t per_open = env.dev().alloc_count() - a0;
        env.close();
        for (uint64_t k = 1; k <= per_open; ++k) {
            env.dev().fail_malloc(k);
            if (!env.reopen()) continue; // the store object
            env.dev().clear_faults();
            const smss_stor_info got = env.info();
            EXPECT_EQ(got.state, 0u) << k;
            EXPECT_EQ(got.free_cluster_num, want.free_cluster_num) << "allocation " << k << ", window " << ci_cache;
            EXPECT_EQ(got.exception_cluster_num, want.exception_cluster_num) << k;
            uint8_t gen = 0;
            const uint32_t scan = smss__cluster_first_free_scan(env.s(), &gen);
            smss_cluster_owner o = owner_of(99);
            smss_cluster_hdl *h = smss_cluster_alloc(env.h(), &o, 'w');
            ASSERT_NE(h, nullptr) << k;
            smss_cluster_info i{};
            ASSERT_EQ(smss_cluster_info_get(env.h(), h, &i), 0);
            EXPECT_EQ(i.phy_id, scan) << k;
            ASSERT_EQ(smss_cluster_close(env.h(), h), 0);
            ASSERT_EQ(smss_cluster_free(env.h(), scan), 0);
            env.close();
        }
    }
}

// After an open the set holds every cluster allocation's own test might
// take, and none whose index entry says taken: broken entries included,
// so the first allocation does not probe them all.
TEST(FreeSetOpen, HoldsWhatAllocationMightTakeAndNoTakenEntry) {
    const geometry g{512, 64 * 1024, 40};
    for (uint32_t ci_cache : {0u, 8u}) {
        store_env env(g, 0, 0, ci_cache);
        ASSERT_EQ(env.format(), 0);
        ASSERT_NO_FATAL_FAILURE(take_and_free(env, 12, {4u}));
        env.close();
        // Entries that say broken, and one torn (its records decide).
        for (uint32_t cid : {6u, 7u}) {
            uint8_t *e = env.dev().mem().data() + env.index_pos(cid);
            smss__cluster_index_rec r;
            ASSERT_TRUE(smss__cluster_index_decode(e, SMSS__CINDEX_LEN, &r));
            r.state = SMSS_CLUSTER_BROKEN;
            smss__cluster_index_encode(e, g.S, r);
        }
        env.dev().mem()[env.index_pos(8) + 40] ^= 0x5A;
        ASSERT_NE(env.reopen(), nullptr);
        ASSERT_EQ(env.info().exception_cluster_num, 2u);
        for (uint32_t k = 2; k < g.N; ++k) {
            uint8_t gen = 0;
            const int32_t probe = smss__cluster_free_probe(env.s(), k, &gen);
            const bool marked = smss__free_set_next(env.s(), k) == k;
            if (probe != 0) {
                EXPECT_TRUE(marked) << "cluster " << k << ", window " << ci_cache;
            }
            if (k < 14 && k != 4 && k != 8) {
                EXPECT_FALSE(marked) << "taken cluster " << k << ", window " << ci_cache;
            }
        }
    }
}

} // namespace
