// Two processes making and removing the same named lock around every
// step of a shared count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sg_test.h"

namespace sg {

void churn_case(uint32_t n) {
    // Each step creates the lock and its last user removes the name again:
    // a process opening while another removes must not end up alone on a
    // file of its own.
    const std::string key = sg::unique_name("lock"), shm = sg::unique_name("shm");
    auto *b = static_cast<shared_block *>(T.shm_create(shm.c_str(), 4096, nullptr));
    ASSERT_NE(b, nullptr);
    const pid_t peer = sg::spawn_peer("churn", {key, shm, std::to_string(n)});
    ASSERT_GT(peer, 0);
    for (int i = 0; i < 5000 && !b->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b->go = 1;
    for (uint32_t i = 0; i < n; ++i) {
        sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(T.mlock_wait(l), 0);
        b->counter = b->counter + 1;
        ASSERT_EQ(T.mlock_release(l), 0);
        ASSERT_EQ(T.mlock_destroy(l), 0);
    }
    EXPECT_EQ(sg::wait_peer(peer), 0);
    EXPECT_EQ(b->counter, 2ull * n);
    EXPECT_EQ(T.shm_destroy(b), 0);
}

} // namespace sg
