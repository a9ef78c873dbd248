// basekit's named locks, events and shared regions within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "basekit.h"
#include "log_capture.h"
#include "named_kit.h"
#include "peer_harness.h"

using bk_cross::try_elsewhere;
using orvex_test::unique_name;
using clk = std::chrono::steady_clock;

namespace {

// The check runs after each test on this fixture, so a test must destroy every handle it opens,
// including those opened in its threads.
class BasekitNamed : public ::testing::Test {
protected:
    void TearDown() override { orvex_test::expect_no_names_left(); }
};

// Caller-supplied storage for a lock or event map. As the tests below read it, a 4-byte tag comes
// first, the count of handles sits at byte 8 and a lock's key text starts at byte 12.
struct alignas(4) map_buf {
    unsigned char bytes[64];
    int32_t refs() const {
        int32_t r;
        memcpy(&r, bytes + 8, 4);
        return r;
    }
    bool zero() const {
        for (unsigned char b : bytes)
            if (b) return false;
        return true;
    }
};

// Whole milliseconds, rounded down; the callers also allow 10 ms less than the wait they asked
// for.
long ms_since(clk::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

} // namespace

// The expected size is 12 bytes, the key and its terminating zero, rounded up to a multiple of 4:
// a key of 3 gives 16, a key of 4 gives 17 and so 20, a key of 240 gives 253 and so 256.
TEST(BasekitMaps, SizeOfAMapRoundsTheKeyToWords) {
    const uint32_t cases[][2] = {{0, 16}, {3, 16}, {4, 20}, {7, 20}, {8, 24}, {240, 256}};
    for (auto &c : cases) {
        EXPECT_EQ(mlock_sizeof_obj_map(c[0]), c[1]) << c[0];
        EXPECT_EQ(mevent_sizeof_obj_map(c[0]), c[1]) << c[0];
    }
}

TEST_F(BasekitNamed, HandlesOnOneMapCountAndTheLastClearsIt) {
    const std::string key = unique_name("m");
    map_buf m{};
    mlock_obj *a = mlock_create(m.bytes, key.c_str());
    // A second create on a live map joins it and raises the count instead of setting it up anew.
    mlock_obj *b = mlock_create(m.bytes, key.c_str());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(memcmp(a, "lock", 4), 0);
    EXPECT_EQ(memcmp(m.bytes, "lock", 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(m.bytes + 12), key.c_str());
    EXPECT_EQ(m.refs(), 2);
    EXPECT_EQ(mlock_destroy(a), 0);
    EXPECT_EQ(m.refs(), 1);
    EXPECT_EQ(mlock_destroy(b), 0);
    // The last destroy wipes the map, tag and key included, and the same buffer can then serve an
    // event.
    EXPECT_TRUE(m.zero());

    mevent_obj *e = mevent_create(m.bytes, key.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e, "evnt", 4), 0);
    EXPECT_EQ(memcmp(m.bytes, "evnt", 4), 0);
    EXPECT_EQ(mevent_destroy(e), 0);
    EXPECT_TRUE(m.zero());
}

TEST_F(BasekitNamed, LockIsRecursiveOwnedAndTimesOut) {
    const std::string key = unique_name("l");
    mlock_obj *l = mlock_create(nullptr, key.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(mlock_wait(l, 0), 0);
    EXPECT_EQ(mlock_wait(l, BASEKIT_WAIT_FOREVER), 0); // recursive
    const auto t0 = clk::now();
    // The try needs a thread of its own, since this thread would get the recursive lock at once.
    EXPECT_EQ(try_elsewhere(key, 100), -2);
    EXPECT_GE(ms_since(t0), 90);
    int32_t foreign = 0;
    // A refused release must not lower the hold count either: this thread still has to release
    // twice below.
    std::thread([&] { foreign = mlock_release(l); }).join();
    EXPECT_EQ(foreign, -1); // not the holder
    EXPECT_EQ(mlock_release(l), 0);
    EXPECT_EQ(try_elsewhere(key, 0), -2); // still held once
    EXPECT_EQ(mlock_release(l), 0);
    EXPECT_EQ(try_elsewhere(key, 0), 0);
    EXPECT_EQ(mlock_release(l), -1);

    // A waiter without limit gets it as soon as it is released.
    ASSERT_EQ(mlock_wait(l, 0), 0);
    // -100 is none of the results expected of a wait, so it means the thread has no answer yet.
    std::atomic<int32_t> got{-100};
    std::thread w([&] {
        mlock_obj *l2 = mlock_create(nullptr, key.c_str());
        got = mlock_wait(l2, BASEKIT_WAIT_FOREVER);
        mlock_release(l2);
        mlock_destroy(l2);
    });
    // The pause gives the waiter time to block; if it starts late the next check still holds, as
    // the lock is not free yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), -100);
    // The release must come before the join, as the waiter has no time limit.
    EXPECT_EQ(mlock_release(l), 0);
    w.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(mlock_destroy(l), 0);
}

TEST_F(BasekitNamed, DestroyingTheLastHandleLetsGoOfAHeldLock) {
    // A thread that destroys its handle while holding must not leave the
    // object locked for ever (nor its robust list pointing at freed memory).
    const std::string key = unique_name("l");
    std::thread([&] {
        mlock_obj *l = mlock_create(nullptr, key.c_str());
        ASSERT_EQ(mlock_wait(l, 0), 0);
        EXPECT_EQ(mlock_destroy(l), 0);
    }).join();
    // The 1000 ms limit turns a lock left held into a failed check instead of a hang.
    EXPECT_EQ(try_elsewhere(key, 1000), 0);
}

TEST_F(BasekitNamed, EventIsAutoResetAndWaitsBounded) {
    const std::string key = unique_name("e");
    mevent_obj *a = mevent_create(nullptr, key.c_str());
    mevent_obj *b = mevent_create(nullptr, key.c_str());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mevent_wait(b, 0), -2);
    EXPECT_EQ(mevent_set(a), 0);
    EXPECT_EQ(mevent_set(a), 0); // sets do not add up
    EXPECT_EQ(mevent_wait(b, 0), 0);
    // The wait through b used up the one signal, so handle a of the same event finds nothing.
    EXPECT_EQ(mevent_wait(a, 0), -2);
    const auto t0 = clk::now();
    EXPECT_EQ(mevent_wait(a, 80), -2);
    EXPECT_GE(ms_since(t0), 70);

    std::atomic<int32_t> got{-100};
    std::thread w([&] { got = mevent_wait(b, BASEKIT_WAIT_FOREVER); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mevent_set(a), 0);
    w.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(mevent_destroy(a), 0);
    EXPECT_EQ(mevent_destroy(b), 0);
}

// A null key and an empty one both give an unnamed object, so nothing done through one handle may
// show in another.
TEST_F(BasekitNamed, UnnamedObjectsAreTheirHandlesOwn) {
    mevent_obj *a = mevent_create(nullptr, nullptr);
    mevent_obj *b = mevent_create(nullptr, "");
    mlock_obj *la = mlock_create(nullptr, nullptr);
    mlock_obj *lb = mlock_create(nullptr, "");
    ASSERT_TRUE(a && b && la && lb);
    EXPECT_EQ(mevent_set(a), 0);
    EXPECT_EQ(mevent_wait(b, 0), -2);
    EXPECT_EQ(mevent_wait(a, 0), 0);
    EXPECT_EQ(mlock_wait(la, 0), 0);
    int32_t other = 0;
    // Another thread has to try lb: this one holds la and, the lock being recursive, would succeed
    // even if both were one object. That thread also releases lb itself, as only the holder can.
    std::thread([&] {
        other = mlock_wait(lb, 0);
        mlock_release(lb);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(mlock_release(la), 0);
    for (mevent_obj *e : {a, b}) EXPECT_EQ(mevent_destroy(e), 0);
    for (mlock_obj *l : {la, lb}) EXPECT_EQ(mlock_destroy(l), 0);
}

TEST_F(BasekitNamed, BadHandlesAndKeysAreRefusedWithTheirLine) {
    orvex_test::log_capture cap;
    mevent_obj *e = mevent_create(nullptr, nullptr);
    mlock_obj *l = mlock_create(nullptr, nullptr);
    ASSERT_TRUE(e && l);
    // The calls run while the array is being filled, in the order written, so their log lines are
    // captured before the loop looks for them. A create returns a pointer, and null is turned into
    // -1 so that one check fits every row.
    struct {
        int32_t got;
        const char *line;
    } cases[] = {
        {mlock_wait(nullptr, 0), "err: mlock_wait(obj[(nil){map[(nil)], key[], ref_counts[0], here[0]}], ms[0]) invalid param. src/frameworks/lib/orvex/basekit/mlock:"},
        {mlock_release(nullptr), "err: mlock_release(obj[(nil){map[(nil)], key[], ref_counts[0], here[0]}])  failed when ReleaseMutex() with syserr[Invalid argument]. "},
        {mlock_destroy(nullptr), "err: mlock_destroy(obj[(nil){map[(nil)], key[], ref_counts[0], here[0]}]) invalid param. "},
        {mevent_wait(nullptr, 5), "err: mevent_wait(obj[(nil){map[(nil)], key[], here[0]}], ms[5]) failed with syserr[Invalid argument]. src/frameworks/lib/orvex/basekit/mevent:"},
        {mevent_set(nullptr), "err: mevent_set(obj[(nil){map[(nil)], key[], here[0]}]) failed with syserr[Invalid argument]. "},
        {mevent_destroy(nullptr), "err: mevent_destroy(obj[(nil){map[(nil)], key[], here[0]}]) failed with invalid param. "},
        // A handle of the other kind is refused by its magic.
        {mlock_wait(reinterpret_cast<mlock_obj *>(e), 0), "err: mlock_wait(obj["},
        {mevent_set(reinterpret_cast<mevent_obj *>(l)), "err: mevent_set(obj["},
        {mlock_create(nullptr, "a/b") ? 0 : -1, "err: mlock_create(obj_map[(nil)], key[a/b]) failed when CreateMutex() with syserr[Invalid argument]. src/frameworks/lib/orvex/basekit/mlock:"},
        {mevent_create(nullptr, std::string(241, 'k').c_str()) ? 0 : -1, "failed when CreateEvent() with syserr[File name too long]. "},
        {shm_destroy(nullptr), "err: destroy NULL sharememory pointer. src/frameworks/lib/orvex/basekit/shm:"},
        {shm_create("x/y", 64, nullptr) ? 0 : -1, "err: create file mapping[x/y] failed with syserr[Invalid argument]. "},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.got, -1) << c.line;
        EXPECT_TRUE(cap.has({c.line, "] err: ", "\r\n"})) << c.line;
    }
    const std::string first = cap.lines().at(0);
    EXPECT_EQ(first[0], '['); // the time comes first
    EXPECT_EQ(mevent_destroy(e), 0);
    EXPECT_EQ(mlock_destroy(l), 0);
}

TEST_F(BasekitNamed, RegionsAreZeroedSharedAndMappedAtTheirRealSize) {
    const std::string name = unique_name("s");
    // This is 12388 bytes, not a multiple of 4096, so a size rounded up to whole pages would fail
    // the checks.
    constexpr uint32_t size = 3 * 4096 + 100;
    int32_t created = -1;
    auto *a = static_cast<unsigned char *>(shm_create(name.c_str(), size, &created));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(shm_size(a), size);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(a[i], 0) << i;
    memset(a, 0xab, size);

    // Whatever size a later user asks, it gets the region as it is.
    for (uint32_t ask : {size, 10u, 0u, size * 4}) {
        SCOPED_TRACE(ask);
        auto *b = static_cast<unsigned char *>(shm_create(name.c_str(), ask, &created));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(shm_size(b), size);
        // Byte 12387 is reachable even when 10 or 0 was asked, and asking for 49552 does not
        // enlarge the region.
        EXPECT_EQ(b[size - 1], 0xab);
        // The low byte of ask is 100, 10, 0 and then 144, so each round writes a new value through
        // b that a must see.
        b[0] = static_cast<unsigned char>(ask);
        EXPECT_EQ(a[0], static_cast<unsigned char>(ask));
        EXPECT_EQ(shm_destroy(b), 0);
    }
    EXPECT_EQ(shm_destroy(a), 0);
    EXPECT_EQ(shm_destroy(a), -1); // unmapped already
    EXPECT_EQ(orvex_test::shm_entries(name), std::vector<std::string>{});

    // Size 0 opens, never creates.
    {
        orvex_test::log_capture cap;
        EXPECT_EQ(shm_create(name.c_str(), 0, &created), nullptr);
        EXPECT_TRUE(cap.has({"err: create file mapping[" + name + "] failed with syserr[No such file or directory]. "}));
    }
    EXPECT_EQ(orvex_test::shm_entries(name), std::vector<std::string>{});

    // A private region.
    auto *p = static_cast<unsigned char *>(shm_create(nullptr, 4096, &created));
    // Without a name there is no existing region to open, so created must be 1.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(shm_size(p), 4096u);
    EXPECT_EQ(shm_destroy(p), 0);
}
