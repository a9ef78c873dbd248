// Device images whose records carry valid check sums over hostile values:
// the store answers with codes, never a crash, a leak or a hang.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "store_env.h"

using namespace segvault_test;

namespace {

const geometry kGeo{512, 8192, 6};

// Re-seal a record of the given CRC tail length after changing it.
void reseal(uint8_t *p, uint32_t tail) {
    uLong c = crc32(0L, p, 8);
    c = crc32(c, p + 12, tail);
    p[8] = uint8_t(c >> 24), p[9] = uint8_t(c >> 16), p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
}

// Returns whether the geometry was rewritten: the store meta, or the boot
// meta whose size word says where the store meta lies.
bool scramble(std::vector<uint8_t> &m, std::mt19937 &rng) {
    auto byte = [&] { return uint8_t(rng()); };
    const uint32_t S = kGeo.S, C = kGeo.C;
    const int what = int(rng() % 5);
    const uint32_t k = 2 + rng() % (kGeo.N - 2);
    uint8_t *p;
    uint32_t len, tail;
    switch (what) {
    case 0: p = &m[S], len = 36, tail = 24; break;                            // store meta
    case 1: p = &m[2 * S + (k - 2) * S], len = 184, tail = 172; break;        // index entry
    case 2: p = &m[uint64_t(k) * C + 12], len = 156, tail = 144; break;       // cluster meta
    case 3: p = &m[uint64_t(k) * C + S], len = 40, tail = 28; break;          // statistics
    default: p = &m[12], len = 156, tail = 144; break;                        // boot meta
    }
    const int flips = 1 + int(rng() % 6);
    for (int i = 0; i < flips; ++i) p[12 + rng() % (len - 12)] = byte();
    if (rng() % 4 == 0) p[4 + rng() % 4] = byte(); // the size word too
    if (what == 1 && rng() % 2) p[25] = uint8_t(1 + rng() % 2), tail = p[25] == 1 ? 44 : 172;
    if (what == 2 && rng() % 2) p[12] = uint8_t(1 + rng() % 2), tail = p[12] == 1 ? 16 : 144;
    reseal(p, tail);
    return what == 0 || what == 4;
}

int32_t count_busy(void *d, smss_cluster_info *) {
    ++*static_cast<int *>(d);
    return 0;
}

} // namespace

TEST(Hostile, ResealedRecordsNeverCrashOrLeak) {
    std::mt19937 rng(20261222);
    // Thousands of error lines would only slow the run down.
    printf_ex_set_level("lib.orvex.segvault", 0);
    for (int round = 0; round < 300; ++round) {
        store_env env(kGeo, round % 3, round % 2 ? 4 : 0, round % 4 ? 0 : 3);
        ASSERT_EQ(env.format(), 0);
        smss_cluster_owner o = owner_of(uint8_t(round));
        smss_cluster_hdl *w = smss_cluster_alloc(env.h(), &o, 'w');
        if (w) smss_cluster_close(env.h(), w);
        env.close();
        const int n = 1 + int(rng() % 4);
        bool geometry = false;
        for (int i = 0; i < n; ++i) geometry |= scramble(env.dev().mem(), rng);

        if (geometry) env.allow_out_of_bounds();
        smss_dev *h = env.create();
        ASSERT_NE(h, nullptr);
        smss_stor_info info = env.info();
        if (info.state == 0) {
            smss_cluster_info list[8];
            uint32_t num = 0;
            (void)smss_cluster_list(h, 0, 8, list, &num);
            EXPECT_LE(num, kGeo.N - 2);
            int busy = 0;
            (void)smss_cluster_iterate(h, count_busy, &busy);
            for (uint32_t k = 2; k < kGeo.N; ++k) {
                smss_cluster_hdl *r = smss_cluster_open(h, k, 'r');
                if (r) {
                    smss_cluster_info ci;
                    EXPECT_EQ(smss_cluster_info_get(h, r, &ci), 0);
                    EXPECT_EQ(smss_cluster_close(h, r), 0);
                }
            }
            smss_cluster_hdl *a = smss_cluster_alloc(h, &o, 'w');
            if (a) (void)smss_cluster_close(h, a);
            (void)smss_cluster_erase(h, 2 + rng() % (kGeo.N - 2));
            (void)smss_cluster_free(h, 2 + rng() % (kGeo.N - 2));
        }
        env.close();
        EXPECT_EQ(env.dev().leak_report(), "") << "round " << round;
        // A store meta with a valid check sum is the only word on the
        // geometry: one describing a larger device leads accesses past
        // the end, which the device refuses. Anything else stays inside.
        if (!geometry) {
            EXPECT_EQ(env.dev().out_of_bounds(), 0u) << "round " << round;
        }
    }
    printf_ex_set_level("lib.orvex.segvault", 6);
}
