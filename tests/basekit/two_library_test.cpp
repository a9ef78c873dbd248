// One process naming the same keys through libbasekit.so and
// libsysglue.so: one object per key, whichever library holds a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "basekit.h"
#include "named_kit.h"
#include "peer_harness.h"
#include "sysglue.h"

using bk_cross::try_elsewhere;
using orvex_test::unique_name;

namespace {

const sysglue_table &T = sysglue_obj;

class BasekitTwoLibraries : public ::testing::Test {
protected:
    void TearDown() override { orvex_test::expect_no_names_left(); }
};

} // namespace

TEST_F(BasekitTwoLibraries, ALockHeldThroughOneIsHeldForTheOther) {
    const std::string key = unique_name("lock");
    mlock_obj *b = mlock_create(nullptr, key.c_str());
    sysglue_mlock *s = T.mlock_create(nullptr, key.c_str());
    ASSERT_TRUE(b && s);

    ASSERT_EQ(T.mlock_wait(s), 0);
    EXPECT_EQ(try_elsewhere(key, 50), -2);
    EXPECT_EQ(mlock_wait(b, 0), 0); // this thread holds it: recursive across both
    EXPECT_EQ(mlock_release(b), 0);
    EXPECT_EQ(T.mlock_release(s), 0);
    EXPECT_EQ(try_elsewhere(key, 0), 0);

    // Held through basekit: sysglue's handles coming and going (its last one
    // included) must not let go of it.
    ASSERT_EQ(mlock_wait(b, 0), 0);
    EXPECT_EQ(T.mlock_destroy(s), 0);
    for (int i = 0; i < 3; ++i) {
        sysglue_mlock *t = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(T.mlock_destroy(t), 0);
    }
    EXPECT_EQ(try_elsewhere(key, 0), -2);
    EXPECT_EQ(mlock_release(b), 0);
    EXPECT_EQ(try_elsewhere(key, 0), 0);
    EXPECT_EQ(mlock_destroy(b), 0);
}

TEST_F(BasekitTwoLibraries, AnEventSetThroughOneWakesAWaiterOnTheOther) {
    const std::string key = unique_name("evt");
    mevent_obj *b = mevent_create(nullptr, key.c_str());
    sysglue_mevent *s = T.mevent_create(nullptr, key.c_str());
    ASSERT_TRUE(b && s);
    std::atomic<int32_t> got{-100};
    std::thread w([&] { got = mevent_wait(b, 30000); });
    EXPECT_EQ(T.mevent_set(s), 0);
    w.join();
    EXPECT_EQ(got.load(), 0);

    std::thread v([&] { got = T.mevent_wait(s, nullptr, nullptr, 30000); });
    EXPECT_EQ(mevent_set(b), 0);
    v.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(mevent_wait(b, 0), -2); // each set consumed once
    EXPECT_EQ(mevent_destroy(b), 0);
    EXPECT_EQ(T.mevent_destroy(s), 0);
}

TEST_F(BasekitTwoLibraries, ARegionIsOneWhicheverLibraryMapsIt) {
    const std::string name = unique_name("shm");
    int32_t created = -1;
    auto *s = static_cast<unsigned char *>(T.shm_create(name.c_str(), 8192, &created));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(created, 1);
    auto *b = static_cast<unsigned char *>(shm_create(name.c_str(), 0, &created));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(shm_size(s), 8192u); // one table of regions in the process
    s[100] = 7;
    EXPECT_EQ(b[100], 7);
    b[8191] = 9;
    EXPECT_EQ(s[8191], 9);

    // The name stays while either library still maps the region.
    EXPECT_EQ(T.shm_destroy(s), 0);
    EXPECT_EQ(orvex_test::shm_entries(name).size(), 1u);
    auto *again = static_cast<unsigned char *>(shm_create(name.c_str(), 0, &created));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(again[100], 7);
    EXPECT_EQ(shm_destroy(again), 0);
    EXPECT_EQ(shm_destroy(b), 0);
    EXPECT_EQ(orvex_test::shm_entries(name), std::vector<std::string>{});
}
