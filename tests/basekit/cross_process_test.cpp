// Two processes, each naming the objects through basekit and sysglue: the
// test and this binary started again as its peer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "basekit.h"
#include "named_kit.h"
#include "log_capture.h"
#include "peer_harness.h"
#include "sysglue.h"

using bk_cross::block;
using orvex_test::peer_process;
using orvex_test::unique_name;

namespace {

// Calls through T go by way of sysglue's table, the plain ones straight to basekit. The tests use
// both on one key, so the two routes have to reach the same object.
const sysglue_table &T = sysglue_obj;

class BasekitCross : public ::testing::Test {
protected:
    // Runs after each test body, also when an ASSERT ended it early, so the check for leftover
    // names covers a test cut short too.
    void TearDown() override { orvex_test::expect_no_names_left(); }
};

// Polls with 1 ms sleeps, so it gives up after 20000 rounds, at least 20 seconds. The last read
// decides, so a peer that gets ready during the final sleep still counts.
bool wait_ready(const block *b) {
    for (int i = 0; i < 20000 && !b->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return b->ready != 0;
}

// Reads the int at byte 8 of the lock map, which the counter test expects to be 2 while both
// processes use the lock and 1 once the peer has gone.
int32_t map_refs(const block *b) {
    int32_t r;
    memcpy(&r, const_cast<const unsigned char *>(b->lock_map) + 8, 4);
    return r;
}

} // namespace

TEST_F(BasekitCross, CounterUnderTheLockIsExactWhicheverLibraryTakesIt) {
    const std::string key = unique_name("lock"), shm = unique_name("shm");
    constexpr uint32_t n = 20000;
    int32_t created = -1;
    auto *b = static_cast<block *>(shm_create(shm.c_str(), sizeof(block), &created));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(created, 1);
    mlock_obj *l = mlock_create(b->lock_map, key.c_str());
    ASSERT_NE(l, nullptr);
    peer_process peer("count", {key, shm, std::to_string(n)});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(wait_ready(b));
    // Read before go is set, since a peer already let loose could finish and leave the map first.
    EXPECT_EQ(map_refs(b), 2); // the peer joined the map in the region
    EXPECT_NE(b->peer_base, reinterpret_cast<uintptr_t>(b)); // mapped elsewhere there
    b->go = 1;
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(mlock_wait(l, 30000), 0);
        // A separate load and store, not an atomic add: if the lock let both sides in at once, an
        // increment could be lost and the total would fall short of 2 * 20000 = 40000.
        b->counter = b->counter + 1;
        ASSERT_EQ(mlock_release(l), 0);
    }
    // The peer must have exited before the counter and the count in the map are read, or both
    // could still change.
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(b->counter, 2ull * n);
    EXPECT_EQ(map_refs(b), 1);
    EXPECT_EQ(mlock_destroy(l), 0);
    for (unsigned char c : b->lock_map) ASSERT_EQ(c, 0); // the last user cleared it
    EXPECT_EQ(shm_destroy(b), 0);
}

TEST_F(BasekitCross, AHolderKilledWithTheLockHandsItOnWithResultOne) {
    const std::string key = unique_name("lock"), shm = unique_name("shm");
    auto *b = static_cast<block *>(shm_create(shm.c_str(), sizeof(block), nullptr));
    mlock_obj *l = mlock_create(nullptr, key.c_str());
    ASSERT_TRUE(b && l);
    peer_process peer("hold_until_killed", {key, shm});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(wait_ready(b));
    EXPECT_EQ(mlock_wait(l, 0), -2); // held there
    orvex_test::log_capture cap;
    ASSERT_EQ(kill(peer.pid(), SIGKILL), 0);
    // kill() may return before the peer is gone, so this wait has a real timeout. Result 1 instead
    // of 0 tells the new owner that the last one died holding the lock.
    EXPECT_EQ(mlock_wait(l, 30000), 1);
    EXPECT_EQ(peer.wait(), 128 + SIGKILL);
    EXPECT_TRUE(cap.has({"] warn: mlock_wait(obj[", "key[" + key + "]",
                         "took the lock from a holder that died",
                         "src/frameworks/lib/orvex/basekit/mlock:"}));
    EXPECT_EQ(mlock_release(l), 0);
    EXPECT_EQ(mlock_release(l), -1); // held once, whatever the dead one's depth
    // Healthy again, through either library.
    EXPECT_EQ(mlock_wait(l, 0), 0);
    EXPECT_EQ(mlock_release(l), 0);
    sysglue_mlock *s = T.mlock_create(nullptr, key.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(T.mlock_wait(s), 0);
    EXPECT_EQ(T.mlock_release(s), 0);
    EXPECT_EQ(T.mlock_destroy(s), 0);
    EXPECT_EQ(mlock_destroy(l), 0);
    EXPECT_EQ(shm_destroy(b), 0);
}

TEST_F(BasekitCross, AnEventSetHereThroughSysglueWakesTheWaiterThereOnce) {
    const std::string key = unique_name("evt"), ready_key = unique_name("rdy");
    sysglue_mevent *e = T.mevent_create(nullptr, key.c_str());
    mevent_obj *ready = mevent_create(nullptr, ready_key.c_str());
    ASSERT_TRUE(e && ready);
    peer_process peer("wait_event", {key, ready_key});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(mevent_wait(ready, 30000), 0);
    EXPECT_EQ(T.mevent_set(e), 0);
    EXPECT_EQ(peer.wait(), 0);
    // A zero timeout only looks: -1 shows that the single set was used up by the peer's wait and
    // did not stay signalled.
    EXPECT_EQ(T.mevent_wait(e, nullptr, nullptr, 0), -1); // consumed there
    EXPECT_EQ(mevent_destroy(ready), 0);
    EXPECT_EQ(T.mevent_destroy(e), 0);
}

TEST_F(BasekitCross, ARegionIsTakenThereAtItsRealSizeWhateverIsAsked) {
    const std::string name = unique_name("shm");
    constexpr uint32_t size = 10000;
    int32_t created = -1;
    auto *p = static_cast<unsigned char *>(shm_create(name.c_str(), size, &created));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(created, 1);
    memset(p, 0x42, size);
    // The byte the next peer has to find: 0x42 from the memset for the first one, then the 0x5a
    // its predecessor left.
    unsigned char want = 0x42;
    // Asks for the real 10000 bytes, for 0 and for 20000; the peer gets the real size as well, to
    // compare with what it was given.
    for (uint32_t ask : {size, 0u, 2 * size}) {
        SCOPED_TRACE(ask);
        peer_process peer("shm_check", {name, std::to_string(size), std::to_string(ask),
                                        std::to_string(want)});
        ASSERT_TRUE(peer.started());
        EXPECT_EQ(peer.wait(), 0);
        EXPECT_EQ(p[0], 0x5a); // the peer's bytes
        EXPECT_EQ(p[size - 1], 0x5a);
        want = 0x5a;
    }
    EXPECT_EQ(shm_destroy(p), 0);
}
