// Processes making and removing the same named lock around every step of
// a shared count, with other pairs doing the same beside them as load.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sg_test.h"

namespace sg {

namespace {

// One key churned by two processes, counting in a region of its own.
struct churn_pair {
    std::string key = sg::unique_name("lock"), shm = sg::unique_name("shm");
    shared_block *b = static_cast<shared_block *>(T.shm_create(shm.c_str(), 4096, nullptr));
    std::vector<std::unique_ptr<orvex_test::peer_process>> peers; // killed if the test ends first

    ~churn_pair() {
        peers.clear();
        if (b) T.shm_destroy(b);
    }
    void spawn(uint32_t n) {
        peers.push_back(std::make_unique<orvex_test::peer_process>(
            "churn", std::vector<std::string>{key, shm, std::to_string(n)}));
    }
};

} // namespace

void churn_case(uint32_t n, uint32_t other_pairs) {
    // Each step creates the lock and its last user removes the name again:
    // a process opening while another removes must neither end up alone on
    // a file of its own nor give up.
    std::vector<std::unique_ptr<churn_pair>> pairs;
    for (uint32_t i = 0; i <= other_pairs; ++i) {
        pairs.push_back(std::make_unique<churn_pair>());
        ASSERT_NE(pairs.back()->b, nullptr);
        // The first pair is this process and one peer; the others two peers.
        for (uint32_t k = i == 0 ? 1 : 0; k < 2; ++k) {
            pairs.back()->spawn(n);
            ASSERT_TRUE(pairs.back()->peers.back()->started());
        }
    }
    shared_block *mine = pairs[0]->b;
    const std::string key = pairs[0]->key;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto &p : pairs)
        while (!p->b->ready && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto &p : pairs) p->b->go = 1;
    for (uint32_t i = 0; i < n; ++i) {
        sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(l, nullptr) << "step " << i;
        ASSERT_EQ(T.mlock_wait(l), 0);
        mine->counter = mine->counter + 1;
        ASSERT_EQ(T.mlock_release(l), 0);
        ASSERT_EQ(T.mlock_destroy(l), 0);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        for (auto &peer : pairs[i]->peers) EXPECT_EQ(peer->wait(300000), 0) << "pair " << i;
        EXPECT_EQ(pairs[i]->b->counter, 2ull * n) << "pair " << i;
    }
}

} // namespace sg
