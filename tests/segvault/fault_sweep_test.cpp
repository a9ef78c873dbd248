// Every write of a run of cluster operations failed in turn, or the power
// cut after it: no crash, no leak, and the store reopens consistent.
#include <gtest/gtest.h>

#include "store_env.h"

using namespace segvault_test;

namespace {

const geometry kGeo{512, 8192, 6}; // data clusters 2..5

// alloc a, alloc b, close a, erase a, free b, close b, alloc c, destroy.
// Results are not checked here: any of them may fail.
void scenario(store_env &env) {
    smss_dev *h = env.h();
    smss_cluster_owner o1 = owner_of(1), o2 = owner_of(2), o3 = owner_of(3);
    smss_cluster_hdl *a = smss_cluster_alloc(h, &o1, 'w');
    smss_cluster_hdl *b = smss_cluster_alloc(h, &o2, 'w');
    if (a) (void)smss_cluster_close(h, a);
    (void)smss_cluster_erase(h, 2);
    if (b) (void)smss_cluster_close(h, b);
    (void)smss_cluster_free(h, 3);
    (void)smss_cluster_alloc(h, &o3, 'w');
    env.close();
}

// What a fresh open must find: every data cluster readable and sealed, and
// the free count equal to the free entries on the device.
void check_consistent(store_env &env, const std::string &what) {
    env.create();
    smss_stor_info i = env.info();
    ASSERT_EQ(i.state, 0) << what;
    rec_view v = env.view();
    uint32_t free_n = 0;
    for (uint32_t k = 2; k < kGeo.N; ++k) {
        auto ix = v.index(0, k);
        EXPECT_TRUE(ix.ok) << what << " cid " << k;
        EXPECT_EQ(ix.write_permit, 0) << what << " cid " << k;
        EXPECT_TRUE(ix.state == 'f' || ix.state == 'b') << what << " cid " << k;
        free_n += ix.state == 'f';
    }
    EXPECT_EQ(i.free_cluster_num, free_n) << what;
    EXPECT_EQ(i.exception_cluster_num, 0u) << what;
    // The store still works: allocate what is free.
    smss_cluster_owner o = owner_of(9);
    for (uint32_t n = 0; n < free_n; ++n) {
        smss_cluster_hdl *w = smss_cluster_alloc(env.h(), &o, 'w');
        ASSERT_NE(w, nullptr) << what;
        EXPECT_EQ(smss_cluster_close(env.h(), w), 0) << what;
    }
    env.close();
}

uint64_t scenario_writes(uint32_t ci_cache) {
    store_env env(kGeo, 0, 0, ci_cache);
    EXPECT_EQ(env.format(), 0);
    const uint64_t w0 = env.dev().write_count();
    scenario(env);
    return env.dev().write_count() - w0;
}

// Without and with the cluster-info cache (whose write-backs move writes).
class FaultSweep : public ::testing::TestWithParam<uint32_t> {};

} // namespace

TEST_P(FaultSweep, EveryWriteFails) {
    const uint64_t total = scenario_writes(GetParam());
    ASSERT_GT(total, 10u);
    for (uint64_t k = 1; k <= total; ++k) {
        store_env env(kGeo, 0, 0, GetParam());
        ASSERT_EQ(env.format(), 0);
        env.dev().fail_write(k, smss_err_write_fail);
        scenario(env);
        EXPECT_EQ(env.dev().leak_report(), "") << "write " << k;
        env.dev().clear_faults();
        check_consistent(env, "failed write " + std::to_string(k));
    }
}

TEST_P(FaultSweep, PowerCutAfterEveryWrite) {
    const uint64_t total = scenario_writes(GetParam());
    for (uint64_t k = 0; k <= total; ++k) {
        store_env env(kGeo, 0, 0, GetParam());
        ASSERT_EQ(env.format(), 0);
        env.dev().cut_power_after(k);
        scenario(env);
        env.dev().clear_faults();
        check_consistent(env, "cut after write " + std::to_string(k));
    }
}

TEST_P(FaultSweep, EveryAllocationFails) {
    uint64_t total;
    {
        store_env env(kGeo, 0, 0, GetParam());
        ASSERT_EQ(env.format(), 0);
        const uint64_t a0 = env.dev().alloc_count();
        scenario(env);
        total = env.dev().alloc_count() - a0;
    }
    for (uint64_t k = 1; k <= total; ++k) {
        store_env env(kGeo, 0, 0, GetParam());
        ASSERT_EQ(env.format(), 0);
        env.dev().fail_malloc(k);
        scenario(env);
        EXPECT_EQ(env.dev().leak_report(), "") << "allocation " << k;
        env.dev().clear_faults();
        check_consistent(env, "failed allocation " + std::to_string(k));
    }
}

INSTANTIATE_TEST_SUITE_P(ClusterInfoCache, FaultSweep, ::testing::Values(0u, 4u));
