// A peer allocating in a shared region is killed at an arbitrary moment,
// most likely inside an entry: the region it leaves is accepted or
// reported by mbuf_check, and every entry keeps answering over it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "peer_harness.h"

namespace {

// The start of the shared region; the allocator's region follows it.
struct churn_block {
    volatile uint32_t ready;
    volatile uint32_t stop;
    volatile uint64_t ops;
    volatile uint64_t peer_base;
};
constexpr uint32_t k_head = 64;
constexpr uint32_t k_region = 1u << 20;
constexpr int k_rounds = 16;

// Allocate, resize and free at random for ever, writing each block's
// bytes: SHM SEED. Exits only when told to (or killed).
int churn(char **a) {
    auto *b = static_cast<churn_block *>(shm_create(a[0], 0, nullptr));
    if (!b) return 1;
    b->peer_base = reinterpret_cast<uintptr_t>(b);
    auto *buf = reinterpret_cast<mbuf *>(reinterpret_cast<unsigned char *>(b) + k_head);
    std::mt19937 rng(static_cast<uint32_t>(strtoul(a[1], nullptr, 10)));
    std::vector<uint32_t> mine;
    b->ready = 1;
    while (!b->stop) {
        const uint32_t op = mine.empty() ? 0 : rng() % 3;
        if (op == 0) {
            uint32_t h = 0, size = 1 + rng() % 3000;
            if (mbuf_alloc(buf, size, &h) == 0) {
                memset(mbuf_get_pointer(buf, h), 0x77, size < 16 ? size : 16);
                mine.push_back(h);
            }
        } else {
            const size_t i = rng() % mine.size();
            if (op == 1) {
                (void)mbuf_realloc(buf, mine[i], 1 + rng() % 3000);
            } else {
                if (mbuf_free(buf, mine[i]) != 0) return 2;
                mine[i] = mine.back();
                mine.pop_back();
            }
        }
        b->ops = b->ops + 1;
    }
    return shm_destroy(b) == 0 ? 0 : 3;
}
ORVEX_PEER_ROLE("mbuf_churn", 2, churn)

bool wait_for(const volatile uint64_t &v, uint64_t at_least) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (v < at_least)
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::yield();
    return true;
}

TEST(MbufPeer, KilledInTheMiddleOfAllocationsLeavesACheckableRegion) {
    orvex_test::log_capture logs; // the peer's and our refusals
    const std::string name = orvex_test::unique_name("mbuf");
    int32_t created = -1;
    auto *b = static_cast<churn_block *>(shm_create(name.c_str(), k_head + k_region, &created));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(created, 1);
    auto *buf = mbuf_init(reinterpret_cast<unsigned char *>(b) + k_head, k_region);
    ASSERT_NE(buf, nullptr);
    std::vector<uint32_t> ours(8);
    for (uint32_t &h : ours) ASSERT_EQ(mbuf_alloc(buf, 100, &h), 0);

    std::mt19937 rng(static_cast<uint32_t>(getpid()));
    uint32_t damaged = 0;
    for (int round = 0; round < k_rounds; ++round) {
        b->ready = 0;
        b->ops = 0;
        orvex_test::peer_process peer("mbuf_churn", {name, std::to_string(round)});
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(wait_for(b->ops, 2000 + rng() % 20000)) << "the peer did not get going";
        EXPECT_NE(b->peer_base, reinterpret_cast<uintptr_t>(b));
        ASSERT_EQ(kill(peer.pid(), SIGKILL), 0);
        EXPECT_EQ(peer.wait(), 128 + SIGKILL);

        const int32_t checked = mbuf_check(buf, __FILE__, __LINE__);
        ASSERT_TRUE(checked == 0 || checked == -3) << checked;
        damaged += checked != 0;
        // Our own blocks still answer, and so does every entry.
        for (uint32_t h : ours) (void)mbuf_get_pointer(buf, h);
        uint32_t used = 0;
        EXPECT_EQ(mbuf_query(buf, 3, 4, &used), 0);
        for (uint32_t size : {50u, 5000u}) {
            uint32_t h = 0;
            const int32_t r = mbuf_alloc(buf, size, &h);
            EXPECT_TRUE(r == 0 || r == -2 || r == -3) << r;
        }
        if (checked != 0) {
            // A damaged region is formatted again, as its owner would do.
            buf = mbuf_init(reinterpret_cast<unsigned char *>(b) + k_head, k_region);
            ASSERT_NE(buf, nullptr);
            for (uint32_t &h : ours) ASSERT_EQ(mbuf_alloc(buf, 100, &h), 0);
        }
    }
    // A peer that is stopped instead of killed leaves a sound region.
    {
        b->ops = 0;
        b->stop = 0;
        orvex_test::peer_process peer("mbuf_churn", {name, "99"});
        ASSERT_TRUE(wait_for(b->ops, 5000));
        b->stop = 1;
        EXPECT_EQ(peer.wait(), 0);
        EXPECT_EQ(mbuf_check(buf, __FILE__, __LINE__), 0);
    }
    std::printf("peer killed %d times, %u left a region mbuf_check reported\n", k_rounds, damaged);
    EXPECT_EQ(shm_destroy(b), 0);
    orvex_test::expect_no_names_left();
}

} // namespace
