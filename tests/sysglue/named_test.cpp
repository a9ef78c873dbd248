// Named locks and events within one process: maps, recursion, ownership,
// auto-reset and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "namedobj.h"
#include "sg_test.h"

using sg::T;
using clk = std::chrono::steady_clock;

namespace {

// Exercises locks and events inside one process, with threads acting as the other users. Some
// tests hand create a map of their own and read it back through as_map, to follow its tag, size,
// user count and key as handles come and go. The others work through handles alone and check who
// may release, who is woken, and what a wait returns. Many cases run once with a named key and
// once with an empty one, as private objects must behave alike. Handles are destroyed within their
// test, because the fixture's TearDown looks for names left over.
class SysglueNamed : public ::testing::Test {
protected:
    void TearDown() override { sg::expect_no_names_left(); }
};

// Storage for a map supplied by the caller, aligned so that it can be read as a namedobj_map. With
// the 12 bytes before the key, 64 bytes hold a key of up to 51 characters and its terminator.
struct alignas(4) map_buf {
    unsigned char bytes[64];
};

const namedobj_map *as_map(const map_buf &m) { return reinterpret_cast<const namedobj_map *>(m.bytes); }

// Tells both that the last destroy cleared the map and that a refused create left it alone, so it
// looks at the whole buffer and not just at the header.
bool all_zero(const map_buf &m) {
    for (unsigned char b : m.bytes)
        if (b) return false;
    return true;
}

// The cast drops fractions of a millisecond, so the result is not above the time really passed and
// lower bounds checked with it are strict.
long ms_since(clk::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

} // namespace

// The size is 12 bytes of header plus the key and its terminator, rounded up to a multiple of
// four. A key of 3 gives 12 + 4 = 16, a key of 4 needs five bytes and gives 12 + 8 = 20, and 240
// gives 12 + 244 = 256.
TEST(SysglueMaps, SizeOfAMapRoundsTheKeyToWords) {
    struct {
        uint32_t key_length, size;
    } cases[] = {{0, 16}, {1, 16}, {3, 16}, {4, 20}, {7, 20}, {8, 24}, {240, 256}};
    for (auto &c : cases) {
        EXPECT_EQ(T.mlock_sizeof_obj_map(c.key_length), c.size) << c.key_length;
        EXPECT_EQ(T.mevent_sizeof_obj_map(c.key_length), c.size) << c.key_length;
    }
}

TEST_F(SysglueNamed, MapCountsUsersAndIsClearedByTheLast) {
    const std::string key = sg::unique_name("m");
    for (const char *tag : {"lock", "evnt"}) {
        SCOPED_TRACE(tag);
        const bool lock = tag[0] == 'l';
        // Both kinds pass through void pointers so that one body can run for locks and for events.
        auto create = [&](void *m, const char *k) -> void * {
            return lock ? static_cast<void *>(T.mlock_create(m, k)) : static_cast<void *>(T.mevent_create(m, k));
        };
        auto destroy = [&](void *h) {
            return lock ? T.mlock_destroy(static_cast<sysglue_mlock *>(h))
                        : T.mevent_destroy(static_cast<sysglue_mevent *>(h));
        };
        map_buf m{};
        void *a = create(m.bytes, key.c_str());
        void *b = create(m.bytes, key.c_str());
        ASSERT_TRUE(a && b);
        // The tag fills its four bytes without a terminator, hence memcmp and not a string
        // comparison.
        EXPECT_EQ(memcmp(as_map(m)->tag, tag, 4), 0);
        // The lock's size function serves for events too, as both give the same sizes.
        EXPECT_EQ(as_map(m)->size, T.mlock_sizeof_obj_map(static_cast<uint32_t>(key.size())));
        EXPECT_EQ(as_map(m)->ref_counts, 2);
        EXPECT_STREQ(as_map(m)->key, key.c_str());
        // Zero marks a map that belongs to the caller; the handle made without one further down
        // shows 1.
        EXPECT_EQ(reinterpret_cast<namedobj_handle *>(a)->here, 0);
        EXPECT_EQ(destroy(a), 0);
        EXPECT_EQ(as_map(m)->ref_counts, 1);
        EXPECT_EQ(destroy(b), 0);
        // The first destroy only lowered the count; the last one wipes the map, key included, so
        // the buffer can be used afresh.
        EXPECT_TRUE(all_zero(m));

        // A map holding another key is taken over and counts from 1.
        const std::string other = sg::unique_name("o");
        void *c = create(m.bytes, other.c_str());
        void *d = create(m.bytes, key.c_str());
        ASSERT_TRUE(c && d);
        EXPECT_STREQ(as_map(m)->key, key.c_str());
        EXPECT_EQ(as_map(m)->ref_counts, 1);
        EXPECT_EQ(destroy(d), 0);
        // The map was taken from this handle by the other key and has since been given up, yet
        // closing it must still succeed.
        EXPECT_EQ(destroy(c), 0);

        // Without a map, create makes its own.
        void *e = create(nullptr, key.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<namedobj_handle *>(e)->here, 1);
        EXPECT_EQ(destroy(e), 0);
    }
}

TEST_F(SysglueNamed, NullKeyJoinsTheMapsObject) {
    // A null key counts as equal to the key the map already holds.
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const unsigned pid = static_cast<unsigned>(getpid());
    // Three base-36 digits of the process id, lowest first: 1373 gives "521", since 1373 = 1 *
    // 1296 + 2 * 36 + 5. A key of three characters has the same 16-byte map size as an empty one.
    const char key[4] = {digits[pid % 36], digits[pid / 36 % 36], digits[pid / 1296 % 36], 0};
    map_buf m{};
    sysglue_mevent *named = T.mevent_create(m.bytes, key);
    sysglue_mevent *joined = T.mevent_create(m.bytes, nullptr);
    ASSERT_TRUE(named && joined);
    EXPECT_EQ(as_map(m)->ref_counts, 2);
    EXPECT_STREQ(as_map(m)->key, key);
    EXPECT_EQ(T.mevent_set(named), 0);
    // A zero time-out polls: the signal set through one handle has to be there already for the
    // other.
    EXPECT_EQ(T.mevent_wait(joined, nullptr, nullptr, 0), 0); // one object
    EXPECT_EQ(T.mevent_destroy(joined), 0);
    EXPECT_EQ(T.mevent_destroy(named), 0);
    EXPECT_TRUE(all_zero(m));
    // This key is built by hand and not by unique_name, so its leftovers are looked for by its own
    // ending.
    EXPECT_EQ(sg::shm_entries(std::string(".") + key), std::vector<std::string>{});
}

TEST_F(SysglueNamed, DamagedMapsAreRebuiltWithoutReadingPastThem) {
    // Maps come from shared memory: a key without its terminator or a
    // wrong size must not be trusted. Each map is exactly 16 bytes on the
    // heap, so a read past it shows under the address sanitizer.
    struct {
        uint32_t size;
        const char key[4];
    } cases[] = {{16, {'x', 'y', 'z', 'w'}}, {0xffffffff, {'a', 0, 0, 0}}, {3, {'a', 0, 0, 0}}};
    // The first map has the right size but four key bytes with no terminator, the second claims
    // far more than its 16 bytes, and the third claims less than its own header.
    for (auto &c : cases) {
        auto *m = static_cast<unsigned char *>(malloc(16));
        memcpy(m, "lock", 4);
        // The fields are laid down by offset: tag at 0, size at 4, user count at 8, key at 12.
        memcpy(m + 4, &c.size, 4);
        memset(m + 8, 0, 4);
        memcpy(m + 12, c.key, 4);
        // A null key would normally join the key in the map, so this call leads create to consider
        // the damaged one.
        sysglue_mlock *l = T.mlock_create(m, nullptr);
        ASSERT_NE(l, nullptr);
        const auto *map = reinterpret_cast<const namedobj_map *>(m);
        EXPECT_EQ(map->size, 16u); // taken over as a map for the empty key
        EXPECT_EQ(map->ref_counts, 1);
        EXPECT_EQ(m[12], 0);
        // The rebuilt map must also carry a lock that works, not just plausible fields.
        EXPECT_EQ(T.mlock_wait(l), 0);
        EXPECT_EQ(T.mlock_release(l), 0);
        EXPECT_EQ(T.mlock_destroy(l), 0);
        free(m);
    }
}

TEST_F(SysglueNamed, BadKeysAreRefusedBeforeTheMapIsTouched) {
    struct {
        std::string key;
        const char *why;
    } cases[] = {
        {"a/b", "Invalid argument"},
        {"../../etc/x", "Invalid argument"},
        {std::string(241, 'k'), "File name too long"},
    };
    for (auto &c : cases) {
        // A new zeroed map for each case makes any write visible. The key of 241 characters would
        // not even fit into these 64 bytes.
        map_buf m{};
        sg::stderr_capture cap;
        EXPECT_EQ(T.mlock_create(m.bytes, c.key.c_str()), nullptr);
        EXPECT_EQ(T.mevent_create(m.bytes, c.key.c_str()), nullptr);
        EXPECT_TRUE(all_zero(m));
        // Taken once after both calls, so the text holds the lock's message and the event's.
        const std::string out = cap.text();
        EXPECT_NE(out.find("err: mlock_create(obj_map[" ), std::string::npos);
        EXPECT_NE(out.find("failed when CreateMutex() with syserr[" + std::string(c.why) + "]. "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("failed when CreateEvent() with syserr[" + std::string(c.why) + "]. "),
                  std::string::npos);
    }
    // The longest key still works.
    sysglue_mlock *l = T.mlock_create(nullptr, (sg::run_tag() + std::string(240 - sg::run_tag().size(), 'k')).c_str());
    // The run's tag comes first and is padded to exactly 240 characters, one below the refused
    // length.
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(T.mlock_destroy(l), 0);
}

TEST_F(SysglueNamed, LockIsRecursiveAndOnlyItsHolderReleases) {
    for (const std::string &key : {sg::unique_name("r"), std::string()}) {
        SCOPED_TRACE(key.empty() ? "private" : "named");
        sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(T.mlock_wait(l), 0);
        EXPECT_EQ(T.mlock_wait(l), 0);
        // 99 is none of the expected results, so it would show that the thread stored nothing.
        int32_t other = 99;
        // Ownership goes by thread, so the attempt needs a thread of its own; joining it at once
        // makes the plain variable readable here.
        std::thread([&] { other = T.mlock_release(l); }).join();
        EXPECT_EQ(other, -1); // not its holder
        EXPECT_EQ(T.mlock_release(l), 0);
        EXPECT_EQ(T.mlock_release(l), 0);
        sg::stderr_capture cap;
        // Two waits were paid back by two releases, so this third one finds a lock that nobody
        // holds.
        EXPECT_EQ(T.mlock_release(l), -1);
        EXPECT_NE(cap.text().find("])  failed when ReleaseMutex() with syserr[Operation not permitted]. "),
                  std::string::npos)
            << cap.text();
        EXPECT_EQ(T.mlock_destroy(l), 0);
    }
}

TEST_F(SysglueNamed, AThreadEndingWithTheLockHandsItOn) {
    for (const std::string &key : {sg::unique_name("t"), std::string()}) {
        SCOPED_TRACE(key.empty() ? "private" : "named");
        sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(l, nullptr);
        // The join guarantees that the holder has ended before the next wait begins.
        std::thread([&] { ASSERT_EQ(T.mlock_wait(l), 0); }).join(); // ends holding it
        // 1 means acquired from a holder that ended without releasing. It is reported once: after
        // a normal release the next wait gives 0.
        EXPECT_EQ(T.mlock_wait(l), 1);
        EXPECT_EQ(T.mlock_release(l), 0);
        EXPECT_EQ(T.mlock_wait(l), 0);
        EXPECT_EQ(T.mlock_release(l), 0);
        EXPECT_EQ(T.mlock_destroy(l), 0);
    }
}

TEST_F(SysglueNamed, HandlesOfOneKeyExcludeEachOther) {
    const std::string key = sg::unique_name("x");
    constexpr int rounds = 20000;
    // Volatile does not make the increment atomic; the lock alone keeps the total at 40000.
    volatile long counter = 0;
    auto work = [&] {
        // Each thread opens its own handle, so the exclusion has to come from the key and not from
        // a shared handle.
        sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
        ASSERT_NE(l, nullptr);
        for (int i = 0; i < rounds; ++i) {
            ASSERT_EQ(T.mlock_wait(l), 0);
            counter = counter + 1;
            ASSERT_EQ(T.mlock_release(l), 0);
        }
        EXPECT_EQ(T.mlock_destroy(l), 0);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2L * rounds);
}

TEST_F(SysglueNamed, DestroyWhileHoldingLetsTheLockGo) {
    const std::string key = sg::unique_name("d");
    sysglue_mlock *l = T.mlock_create(nullptr, key.c_str());
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(T.mlock_wait(l), 0);
    ASSERT_EQ(T.mlock_wait(l), 0);
    // The lock is held two deep here, and this single destroy must undo both levels.
    EXPECT_EQ(T.mlock_destroy(l), 0);
    int32_t r = 99;
    // Another thread has to ask, because recursion would let this one in even if the lock were
    // still held.
    std::thread([&] {
        sysglue_mlock *again = T.mlock_create(nullptr, key.c_str());
        r = T.mlock_wait(again);
        T.mlock_release(again);
        T.mlock_destroy(again);
    }).join();
    // 0 and not 1: destroying a held lock counts as an orderly release, not as a holder's death.
    EXPECT_EQ(r, 0);
}

TEST_F(SysglueNamed, EventIsAutoResetAndTimesOutOnTime) {
    for (const std::string &key : {sg::unique_name("e"), std::string()}) {
        SCOPED_TRACE(key.empty() ? "private" : "named");
        sysglue_mevent *e = T.mevent_create(nullptr, key.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(T.mevent_set(e), 0);
        EXPECT_EQ(T.mevent_set(e), 0); // setting a set event changes nothing
        EXPECT_EQ(T.mevent_wait(e, nullptr, nullptr, 0), 0);
        // Two sets left a single signal, and the wait before this one consumed it.
        EXPECT_EQ(T.mevent_wait(e, nullptr, nullptr, 0), -1);
        for (uint32_t ms : {30u, 120u}) {
            const auto t0 = clk::now();
            EXPECT_EQ(T.mevent_wait(e, nullptr, nullptr, ms), -1);
            const long took = ms_since(t0);
            // Waking even one millisecond early is a failure, whereas being late is tolerated up
            // to a margin.
            EXPECT_GE(took, static_cast<long>(ms));
            EXPECT_LT(took, static_cast<long>(ms) + 500); // generous for loaded machines
        }
        EXPECT_EQ(T.mevent_destroy(e), 0);
    }
}

TEST_F(SysglueNamed, OneSetReleasesOneWaiter) {
    const std::string key = sg::unique_name("w");
    std::atomic<int> woken{0}, waiting{0};
    auto waiter = [&] {
        sysglue_mevent *e = T.mevent_create(nullptr, key.c_str());
        ASSERT_NE(e, nullptr);
        // Counted before the wait starts, so a count of 2 says only that both threads are about to
        // block; the sleep of 100 ms further down gives them time to do so.
        ++waiting;
        // The waiter that is not released leaves by this time-out and is not counted, which lets
        // the joins finish.
        if (T.mevent_wait(e, nullptr, nullptr, 700) == 0) ++woken;
        T.mevent_destroy(e);
    };
    sysglue_mevent *setter = T.mevent_create(nullptr, key.c_str());
    ASSERT_NE(setter, nullptr);
    std::thread a(waiter), b(waiter);
    while (waiting < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = clk::now();
    EXPECT_EQ(T.mevent_set(setter), 0);
    while (woken == 0 && ms_since(t0) < 500) std::this_thread::yield();
    EXPECT_EQ(woken, 1); // released at once, not at its time-out
    a.join();
    b.join();
    // Checked again after the joins, when a second waiter wrongly released would have been counted
    // too.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(T.mevent_destroy(setter), 0);
}

// A null key and an empty one each give a private object, even when both are used side by side.
TEST_F(SysglueNamed, PrivateObjectsAreNotShared) {
    sysglue_mevent *a = T.mevent_create(nullptr, nullptr);
    sysglue_mevent *b = T.mevent_create(nullptr, "");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(T.mevent_set(a), 0);
    // Asked while the other event is still set, so a shared object would answer 0 here.
    EXPECT_EQ(T.mevent_wait(b, nullptr, nullptr, 0), -1);
    EXPECT_EQ(T.mevent_wait(a, nullptr, nullptr, 0), 0);
    EXPECT_EQ(T.mevent_destroy(a), 0);
    EXPECT_EQ(T.mevent_destroy(b), 0);
}

TEST_F(SysglueNamed, TheCoreLibrarysEntriesReachTheSameObjects) {
    // namedobj is what the core services library builds on.
    const std::string key = sg::unique_name("k");
    namedobj_fail fail{};
    namedobj_handle *theirs = namedobj_mevent_create(nullptr, key.c_str(), &fail);
    sysglue_mevent *ours = T.mevent_create(nullptr, key.c_str());
    ASSERT_TRUE(theirs && ours);
    EXPECT_EQ(namedobj_mevent_set(theirs), 0);
    EXPECT_EQ(T.mevent_wait(ours, nullptr, nullptr, 1000), 0);
    EXPECT_EQ(T.mevent_set(ours), 0);
    EXPECT_EQ(namedobj_mevent_wait(theirs, 1000), 0);
    // At this level a time-out is -2, while the sysglue wait reports it as -1.
    EXPECT_EQ(namedobj_mevent_wait(theirs, 10), -2);
    EXPECT_EQ(namedobj_mevent_destroy(theirs), 0);
    EXPECT_EQ(T.mevent_destroy(ours), 0);

    namedobj_handle *lock = namedobj_mlock_create(nullptr, key.c_str(), &fail);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(namedobj_mlock_wait(lock, 100), 0);
    int32_t timed = 0;
    std::thread([&] {
        namedobj_handle *l2 = namedobj_mlock_create(nullptr, key.c_str(), nullptr);
        // The main thread keeps the lock until this thread is joined, so a wait without a limit
        // would block both for good.
        timed = namedobj_mlock_wait(l2, 50); // held by the main thread
        namedobj_mlock_destroy(l2);
    }).join();
    EXPECT_EQ(timed, -2);
    EXPECT_EQ(namedobj_mlock_release(lock), 0);
    EXPECT_EQ(namedobj_mlock_destroy(lock), 0);
}

TEST_F(SysglueNamed, BadHandlesAreRefused) {
    sg::stderr_capture cap;
    // Null handles are refused with -1, and the messages checked below print their fields as empty
    // or zero.
    EXPECT_EQ(T.mlock_destroy(nullptr), -1);
    EXPECT_EQ(T.mlock_wait(nullptr), -1);
    EXPECT_EQ(T.mlock_release(nullptr), -1);
    EXPECT_EQ(T.mevent_destroy(nullptr), -1);
    EXPECT_EQ(T.mevent_wait(nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(T.mevent_set(nullptr), -1);
    const std::string out = cap.text();
    EXPECT_NE(out.find("err: mlock_destroy(obj[(nil){map[(nil)], key[], ref_counts[0], here[0]}]) "
                       "invalid param. src/frameworks/lib/orvex/sysglue/sysglue_named:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("err: mevent_destroy(obj[(nil){map[(nil)], key[], here[0]}]) failed with "
                       "invalid param. "),
              std::string::npos);
    EXPECT_NE(out.find("err: mevent_set(obj[(nil){map[(nil)], key[], here[0]}]) failed with "
                       "syserr[Invalid argument]. "),
              std::string::npos);

    // A handle of the other kind is no lock, and the reverse.
    sysglue_mevent *e = T.mevent_create(nullptr, nullptr);
    sysglue_mlock *l = T.mlock_create(nullptr, nullptr);
    ASSERT_TRUE(e && l);
    // The casts satisfy the compiler, so the kind has to be recognised at run time from the handle
    // itself.
    EXPECT_EQ(T.mlock_wait(reinterpret_cast<sysglue_mlock *>(e)), -1);
    EXPECT_EQ(T.mlock_destroy(reinterpret_cast<sysglue_mlock *>(e)), -1);
    EXPECT_EQ(T.mevent_set(reinterpret_cast<sysglue_mevent *>(l)), -1);
    // The refused calls must have left both handles intact, so the matching destroys still
    // succeed.
    EXPECT_EQ(T.mevent_destroy(e), 0);
    EXPECT_EQ(T.mlock_destroy(l), 0);
}
