// Two processes: the test and this binary started again as its peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>

#include "sg_test.h"

using sg::shared_block;
using sg::T;

namespace {


// Runs the sysglue locks, events and shared memory between two live processes. Apart from the
// churn case, which sg::churn_case carries out, each test makes unique names, starts a peer role
// with those names as arguments, and judges the peer by its exit code, with shared bytes or later
// calls on the same names as further evidence. Where order matters, the ready and go flags of a
// shared_block, or a second event, bring both sides to the right point first. Handles made here
// have to be destroyed before a test ends, since TearDown looks for names left over.
class SysglueCross : public ::testing::Test {
protected:
    void TearDown() override { sg::expect_no_names_left(); }
};

} // namespace

TEST_F(SysglueCross, CounterUnderTheNamedLockIsExact) {
    const std::string key = sg::unique_name("lock"), shm = sg::unique_name("shm");
    constexpr uint32_t n = 100000;
    int32_t created = -1;
    auto *b = static_cast<shared_block *>(T.shm_create(shm.c_str(), 4096, &created));
    ASSERT_NE(b, nullptr);
    // The region has to exist before the peer starts: the count role exits with 1 unless it finds
    // created equal to 0.
    ASSERT_EQ(created, 1);
    sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
    ASSERT_NE(l, nullptr);
    const pid_t peer = sg::spawn_peer("count", {key, shm, std::to_string(n)});
    ASSERT_GT(peer, 0);
    // Start together, so that the two really contend.
    for (int i = 0; i < 5000 && !b->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set even if ready did not come within the 5000 sleeps. The peer's spin on go is bounded as
    // well, so neither side waits here for ever.
    b->go = 1;
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(T.mlock_wait(l), 0);
        b->counter = b->counter + 1;
        ASSERT_EQ(T.mlock_release(l), 0);
    }
    EXPECT_EQ(sg::wait_peer(peer), 0);
    // The increment is a separate load and store, so two processes inside at once would lose steps
    // and end below 200000.
    EXPECT_EQ(b->counter, 2ull * n);
    EXPECT_NE(b->peer_base, reinterpret_cast<uintptr_t>(b)); // mapped elsewhere there
    EXPECT_EQ(T.mlock_destroy(l), 0);
    EXPECT_EQ(T.shm_destroy(b), 0);
}

TEST_F(SysglueCross, LocksMadeAndRemovedConcurrentlyStayOneObject) { sg::churn_case(2000); }

TEST_F(SysglueCross, APeerDyingWithTheLockHandsItOnAtTheNextWait) {
    const std::string key = sg::unique_name("lock"), shm = sg::unique_name("shm");
    auto *b = static_cast<shared_block *>(T.shm_create(shm.c_str(), 4096, nullptr));
    sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
    ASSERT_TRUE(b && l);
    const pid_t peer = sg::spawn_peer("die_holding", {key, shm});
    ASSERT_GT(peer, 0);
    for (int i = 0; i < 1000 && !b->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without this check the wait below could run before the peer holds the lock and return 0
    // instead of 1.
    ASSERT_EQ(b->ready, 1u);
    // Blocks until the holder dies, then acquires and says so.
    EXPECT_EQ(T.mlock_wait(l), 1);
    EXPECT_EQ(sg::wait_peer(peer), 0);
    EXPECT_EQ(T.mlock_release(l), 0);
    EXPECT_EQ(T.mlock_release(l), -1); // held once, whatever the dead one's depth
    EXPECT_EQ(T.mlock_wait(l), 0);      // healthy again
    EXPECT_EQ(T.mlock_release(l), 0);
    EXPECT_EQ(T.mlock_destroy(l), 0);
    EXPECT_EQ(T.shm_destroy(b), 0);
}

TEST_F(SysglueCross, ALockLeftByDeadProcessesIsRebuilt) {
    const std::string key = sg::unique_name("lock");
    const pid_t peer = sg::spawn_peer("die_alone", {key});
    ASSERT_GT(peer, 0);
    // Reaping the peer first means that no live process uses the name when it is opened again.
    ASSERT_EQ(sg::wait_peer(peer), 0);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/orvex.lock." + key).c_str(), &st), 0); // left behind
    sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(T.mlock_wait(l), 0); // a fresh lock, not the dead one's
    EXPECT_EQ(T.mlock_release(l), 0);
    EXPECT_EQ(T.mlock_destroy(l), 0);
}

TEST_F(SysglueCross, AnEventSetHereWakesTheWaiterThereOnce) {
    const std::string key = sg::unique_name("evt"), ready_key = sg::unique_name("rdy");
    sysglue_mevent *e = T.mevent_create(nullptr, key.c_str());
    sysglue_mevent *ready = T.mevent_create(nullptr, ready_key.c_str());
    ASSERT_TRUE(e && ready);
    const pid_t peer = sg::spawn_peer("wait_event", {key, ready_key});
    ASSERT_GT(peer, 0);
    // The peer sets this after opening its own handle on the other key, so the set below cannot
    // come before that handle exists.
    ASSERT_EQ(T.mevent_wait(ready, nullptr, nullptr, 10000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it block
    EXPECT_EQ(T.mevent_set(e), 0);
    EXPECT_EQ(sg::wait_peer(peer), 0);
    EXPECT_EQ(T.mevent_wait(e, nullptr, nullptr, 0), -1); // consumed there
    EXPECT_EQ(T.mevent_destroy(ready), 0);
    EXPECT_EQ(T.mevent_destroy(e), 0);
}

TEST_F(SysglueCross, SharedMemoryReopenedThereAndRefusedLarger) {
    const std::string name = sg::unique_name("shm");
    constexpr uint32_t size = 10000;
    int32_t created = -1;
    auto *p = static_cast<unsigned char *>(T.shm_create(name.c_str(), size, &created));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(created, 1);
    memset(p, 0x42, size);
    // The role parses decimal, so 0x42 travels as "66". It exits with 0 after finding that value
    // in all 10000 bytes and overwriting them with 0x5a.
    pid_t peer = sg::spawn_peer("shm_check", {name, std::to_string(size), std::to_string(0x42)});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(sg::wait_peer(peer), 0);
    EXPECT_EQ(p[0], 0x5a); // the peer's bytes
    EXPECT_EQ(p[size - 1], 0x5a);
    // A peer asking for more than exists is refused.
    peer = sg::spawn_peer("shm_check", {name, std::to_string(2 * size), std::to_string(0x5a)});
    ASSERT_GT(peer, 0);
    // Exit code 1 is the role's answer to a null region: it asked for 20000 bytes where 10000
    // exist.
    EXPECT_EQ(sg::wait_peer(peer), 1);
    EXPECT_EQ(T.shm_destroy(p), 0);
}

TEST_F(SysglueCross, SharedMemoryLeftByDeadProcessesIsRebuilt) {
    const std::string name = sg::unique_name("shm");
    const pid_t peer = sg::spawn_peer("shm_leave", {name, "4096", "7"});
    ASSERT_GT(peer, 0);
    ASSERT_EQ(sg::wait_peer(peer), 0);
    int32_t created = -1;
    auto *p = static_cast<unsigned char *>(T.shm_create(name.c_str(), 4096, &created));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(created, 1);
    // A byte of 7 would be the dead peer's filling showing through.
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(T.shm_destroy(p), 0);
}

TEST_F(SysglueCross, NoRoomForTheRegionFailsAtCreation) {
    const std::string name = sg::unique_name("shm");
    // The peer lowers its own file size limit, hard limit included, which would otherwise hold for
    // the later tests of this process.
    const pid_t peer = sg::spawn_peer("shm_no_room", {name, "/dev/shm/orvex.shm." + name});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(sg::wait_peer(peer), 0);
}
