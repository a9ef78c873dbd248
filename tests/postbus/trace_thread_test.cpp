// trace_sprintf from several threads: in rounds of fewer than 100 calls in
// all, no two calls may share a buffer, so every thread finds all its texts
// of the round intact when the round ends.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "postbus.h"

namespace {

TEST(TraceSprintfThreads, NoBufferSharedWithinHundredCalls) {
    constexpr int k_threads = 4;
    constexpr int k_per_round = 24; // 4 x 24 = 96 calls per round
    constexpr int k_rounds = 300;
    std::barrier sync(k_threads);
    std::vector<int> faults(k_threads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < k_threads; ++t) {
        ts.emplace_back([&, t] {
            const char *mine[k_per_round];
            char want[64];
            for (int r = 0; r < k_rounds; ++r) {
                for (int i = 0; i < k_per_round; ++i) mine[i] = trace_sprintf("t%d r%d i%d", t, r, i);
                sync.arrive_and_wait(); // every call of the round made
                for (int i = 0; i < k_per_round; ++i) {
                    std::snprintf(want, sizeof want, "t%d r%d i%d", t, r, i);
                    if (std::string(mine[i]) != want) faults[t]++;
                }
                sync.arrive_and_wait(); // every check made before the ring moves on
            }
        });
    }
    for (auto &th : ts) th.join();
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

} // namespace
