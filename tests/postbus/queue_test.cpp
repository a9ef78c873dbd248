// The queue list in one process: creation and its refusals, queues,
// messages through their states, the checks on addresses and sizes
// handed in, counters, and a full buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "log_capture.h"
#include "msg_header.h"
#include "msg_queue_map.h"
#include "pb_test.h"
#include "peer_harness.h"

namespace {

using orvex_test::log_capture;

// Lets a unique_ptr end in mmq_list_destroy. The result is dropped here, so tests that check what
// destroy returns hold a raw pointer instead.
struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

// A null key keeps the list private to this process. The pointer is null when creation fails,
// hence the ASSERT after each call. The transfer queue takes one of the records, so the default of
// 8 leaves 7 for other ids.
list_ptr private_list(uint32_t size = 0x20000, uint32_t queues = 8) {
    return list_ptr(mmq_list_create(nullptr, size, queues));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result; a failed query
// therefore hands back zeroed counters.
mmq_info query(mmq_list *l) {
    mmq_info i{};
    EXPECT_EQ(mmq_query(l, &i), 0);
    return i;
}

// Goes through the refusals from the outside in: the entry's own parameter check, the build of the
// map, then the smallest size that works, tried with and without a key.
TEST(MmqCreate, RefusedSizes) {
    log_capture log;
    EXPECT_EQ(mmq_list_create(nullptr, 0xffff, 1), nullptr);
    EXPECT_TRUE(log.has({"err: mmq_list_create(key[], map_size[65535], max_queue_counts[1]) invalid param."}));
    EXPECT_EQ(mmq_list_create(nullptr, 0x10000, 0), nullptr);
    log.clear();
    // 0x10000 is 65536, enough for the first check but 4 bytes short of what the build needs, so
    // two lines are logged: one by the build and one by its caller.
    EXPECT_EQ(mmq_list_create(nullptr, 0x10000, 1), nullptr) << "the build needs 65540 bytes";
    EXPECT_TRUE(log.has({"mmq__build_map(", "invalid param."}));
    EXPECT_TRUE(log.has({"mmq_list_create(", "failed when mmq__build_map()."}));
    log.clear();
    // 2000 queues: room enough by the size rule, but their records and
    // hash table leave the buffer nothing.
    EXPECT_EQ(mmq_list_create(nullptr, 2000 * 480 / 100 + 0x10000, 2000), nullptr);
    EXPECT_TRUE(log.has({"msg buff-pos overflow(message data valid buffer at least 0x100)"}));
    // The smallest size the header names works, one byte less does not.
    for (uint32_t n : {1u, 16u, 200u}) {
        for (const char *key : {static_cast<const char *>(nullptr), "minimum"}) {
            SCOPED_TRACE(std::to_string(n) + (key ? " queues, shared" : " queues"));
            const std::string k = key ? orvex_test::unique_name(key) : std::string();
            // The refused attempt and the creation after it share one key, so anything the refusal
            // left behind would be met by the next call.
            EXPECT_EQ(mmq_list_create(key ? k.c_str() : nullptr, MMQ_MIN_MAP_SIZE(n) - 1, n), nullptr);
            mmq_list *l = mmq_list_create(key ? k.c_str() : nullptr, MMQ_MIN_MAP_SIZE(n), n);
            EXPECT_NE(l, nullptr);
            if (l) mmq_list_destroy(l);
        }
    }
    EXPECT_EQ(MMQ_MIN_MAP_SIZE(1), 65540u);
    log.clear();
    const std::string key = orvex_test::unique_name("refused");
    // The same 4 bytes short as above, but with a key, so that there are names to clean up.
    EXPECT_EQ(mmq_list_create(key.c_str(), 0x10000, 1), nullptr) << "a failed build leaves no region or lock";
    // Every name made from the key must be possible.
    const std::string long_key(MMQ_KEY_MAX + 1, 'k');
    // The size and queue count are good enough for a list, which leaves the key's length as the
    // reason for the refusal.
    EXPECT_EQ(mmq_list_create(long_key.c_str(), 0x20000, 4), nullptr);
    orvex_test::expect_no_names_left();
}

// Attaching opens only what a live holder has, and as it is.
TEST(MmqAttach, OpensOnlyALiveListAsItIs) {
    log_capture log;
    int32_t why = 0;
    const std::string long_key(MMQ_KEY_MAX + 1, 'k');
    for (const char *k : {static_cast<const char *>(nullptr), "", long_key.c_str()}) {
        EXPECT_EQ(mmq_list_attach(k, &why), nullptr);
        EXPECT_EQ(why, MMQ_ATTACH_BAD_KEY);
    }
    const std::string key = orvex_test::unique_name("attach");
    EXPECT_EQ(mmq_list_attach(key.c_str(), &why), nullptr);
    EXPECT_EQ(why, MMQ_ATTACH_NO_LIST);
    EXPECT_TRUE(log.has({"mmq_list_attach(key[" + key + "]) failed when mmq__shm_open("}));
    // Attaching to a key without a list must not create the region as a side effect, as a creating
    // open would.
    EXPECT_EQ(orvex_test::shm_entries(key), std::vector<std::string>{}) << "asking made a name";

    // Size and queue count differ from what other tests use, and the attaching call passes
    // neither, so the values seen below can only come from the map.
    list_ptr holder(mmq_list_create(key.c_str(), 0x30000, 6));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(mmq_open(holder.get(), 9));
    // Taken before the attach: queue 0 and queue 9 are open, and the attached handle must report
    // the same two counts.
    const mmq_info before = query(holder.get());
    list_ptr look(mmq_list_attach(key.c_str(), &why));
    ASSERT_TRUE(look);
    EXPECT_EQ(why, 0);
    const mmq_info seen = query(look.get());
    EXPECT_EQ(seen.map_size, 0x30000u);
    EXPECT_EQ(seen.max_queue_counts, 6u);
    EXPECT_EQ(seen.counts, before.counts);
    EXPECT_EQ(seen.his_counts, before.his_counts) << "attaching opened a queue";
    // A full handle: a message saved through it reaches the holder's queue.
    void *m = mmq_alloc(look.get(), 16, "look", 1);
    ASSERT_TRUE(m);
    // With this flag a save to an id that is not open fails instead of going to queue 0, so
    // success means that the new handle found queue 9.
    ASSERT_EQ(mmq_save(look.get(), 9, m, MMQ_SAVE_NO_TRANSFER), 0);
    EXPECT_EQ(mmq__get_queue(holder.get(), 9)->msg_counts, 1u);

    // A map whose words are not a list's is refused, not rebuilt.
    memcpy(holder->map, "nope", 4);
    // The map still has its live holder here, so the refusal comes from the overwritten word and
    // not from a list that is gone.
    EXPECT_EQ(mmq_list_attach(key.c_str(), &why), nullptr);
    EXPECT_EQ(why, MMQ_ATTACH_DAMAGED);
    EXPECT_EQ(memcmp(holder->map, "nope", 4), 0);
    // The word is put back before the handles go, so that both destroys work on a map that is a
    // list again.
    memcpy(holder->map, "msgq", 4);
    // Both handles must be gone before the names are checked; left to the end of the scope they
    // would be destroyed after the check.
    look.reset();
    holder.reset();
    orvex_test::expect_no_names_left();
}

// A later creator joins the existing map and its own numbers are ignored. One size asked is
// smaller than the map and one larger. The smaller, 0x10000, could not even build a list of one
// queue, which needs 65540 bytes, yet it is accepted because nothing is built.
TEST(MmqCreate, SecondCreatorTakesTheFirstMapsSizes) {
    const std::string key = orvex_test::unique_name("second");
    list_ptr a(mmq_list_create(key.c_str(), 0x20000, 8));
    ASSERT_TRUE(a);
    for (uint32_t size : {0x10000u, 0x40000u}) {
        list_ptr b(mmq_list_create(key.c_str(), size, 16));
        ASSERT_TRUE(b) << size;
        const mmq_info i = query(b.get());
        EXPECT_EQ(i.map_size, 0x20000u);
        EXPECT_EQ(i.max_queue_counts, 8u);
        EXPECT_EQ(i.counts, 1u) << "one transfer queue for both";
        void *m = mmq_alloc(b.get(), 64, __FILE__, __LINE__);
        ASSERT_TRUE(m);
        // Queue 5 is not open, so the message goes to transfer queue 0 and keeps 5 as its owner,
        // which the other handle reads below.
        ASSERT_EQ(mmq_save(b.get(), 5, m, 0), 0);
        mmq_queue *q0 = mmq_open(a.get(), 0);
        uint32_t owner = 0;
        void *got = mmq_pick(a.get(), q0, 0, nullptr, &owner, nullptr);
        ASSERT_TRUE(got) << "the message is in the first handle's map";
        EXPECT_EQ(owner, 5u);
        // Saved through one handle and freed through the other: the message belongs to the list,
        // not to the handle that allocated it.
        EXPECT_EQ(mmq_free(a.get(), got), 0);
    }
    a.reset();
    orvex_test::expect_no_names_left();
}

// Three records are all there is: queue 0, 10 and 11 fill them, so id 12 has to wait until one is
// closed.
TEST(MmqQueues, OpenFullReuseAndClose) {
    list_ptr l = private_list(0x20000, 3);
    ASSERT_TRUE(l);
    mmq_queue *a = mmq_open(l.get(), 10);
    mmq_queue *b = mmq_open(l.get(), 11);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mmq_open(l.get(), 10), a) << "an open id gives its record";
    EXPECT_EQ(mmq_open(l.get(), 12), nullptr) << "queue 0 takes the third record";
    // Closing frees the queue's messages and gives the record to the next id.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mmq_save(l.get(), 10, mmq_alloc(l.get(), 100, nullptr, 0), 0), 0);
    EXPECT_EQ(mmq_close(l.get(), 10), 0);
    // The queued messages are counted as freed, one for each save above, and do not go back to
    // floating.
    EXPECT_EQ(query(l.get()).float_msg_counts, 0u);
    EXPECT_EQ(query(l.get()).free, 3u);
    // The same address as queue 10 had, so a queue pointer kept across a close may come to mean
    // another id.
    EXPECT_EQ(mmq_open(l.get(), 12), a);
    EXPECT_EQ(mmq_close(l.get(), 10), -3);
    EXPECT_EQ(mmq_close(l.get(), 0), -3) << "the transfer queue is never closed";
    EXPECT_EQ(mmq_close(nullptr, 12), -1);
    const mmq_info i = query(l.get());
    // Open now are 0, 11 and 12. The history also counts the closed 10, while asking again for an
    // open id and the refused open of 12 added nothing.
    EXPECT_EQ(i.counts, 3u);
    EXPECT_EQ(i.his_counts, 4u);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
}

// Follows messages from allocation through a queue to the free, with refused calls in between that
// must leave both the message and the counters as they were.
TEST(MmqMessages, SaveOrderTransferAndFree) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), 7);
    mmq_queue *q0 = mmq_open(l.get(), 0);
    for (uint32_t s = 0; s < 5; ++s) {
        void *m = mmq_alloc(l.get(), 40 + s, __FILE__, __LINE__);
        ASSERT_TRUE(m);
        pb::fill(m, 40 + s, s);
        ASSERT_EQ(mmq_save(l.get(), 7, m, 0), 0);
        EXPECT_EQ(mmq_queue_has_msg(l.get(), q), 1);
        // Tried in the middle of the sequence: the drain below must still give seq 2 between 1 and
        // 3, so the refused free may not unlink it.
        if (s == 2) {
            EXPECT_EQ(mmq_free(l.get(), m), -2) << "a queued message is not freed";
        }
    }
    EXPECT_EQ(pb::drain(l.get(), q), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(mmq_queue_has_msg(l.get(), q), 0) << "drained";

    void *m = mmq_alloc(l.get(), 64, nullptr, 0);
    // Id 99 was not opened. The flag forbids the detour through queue 0, so this fails, and the
    // same save without the flag succeeds.
    EXPECT_EQ(mmq_save(l.get(), 99, m, MMQ_SAVE_NO_TRANSFER), -3);
    ASSERT_EQ(mmq_save(l.get(), 99, m, 0), 0) << "refused saves leave it floating";
    uint32_t size = 0, owner = 0, tick = 0;
    EXPECT_EQ(mmq_pick(l.get(), q, 0, nullptr, nullptr, nullptr), nullptr) << "timeout 0 on an empty queue";
    void *got = mmq_pick(l.get(), q0, 0, &size, &owner, &tick);
    EXPECT_EQ(got, m);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(owner, 99u) << "owner-queue is the id asked";
    EXPECT_EQ(mmq_free(l.get(), got), 0);
    // The address still lies within the list but no longer names a live message, which gives -2;
    // addresses outside the list give -1.
    EXPECT_EQ(mmq_free(l.get(), got), -2) << "freed twice";
    const mmq_info i = query(l.get());
    // Five messages from the loop and one after it. The two refused frees are not counted, or free
    // would be 8.
    EXPECT_EQ(i.alloc, 6u);
    EXPECT_EQ(i.free, 6u);
    EXPECT_EQ(i.float_msg_counts, 0u);
}

// A pick with a time-out ends with a message, a cancel made while it
// waits, or its deadline: never earlier because of signals left by saves
// nobody waited for or by a cancel before it.
TEST(MmqPick, ATimeOutHoldsWhateverSignalsCameBefore) {
    using clk = std::chrono::steady_clock;
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), 7);
    // Both messages are saved with nobody waiting and then taken with time-out 0, so the signals
    // of the two saves may still be pending when the timed picks start.
    for (int i = 0; i < 2; ++i) {
        void *m = mmq_alloc(l.get(), 64, __FILE__, __LINE__);
        ASSERT_TRUE(m);
        ASSERT_EQ(mmq_save(l.get(), 7, m, 0), 0);
    }
    for (int i = 0; i < 2; ++i) {
        void *m = mmq_pick(l.get(), q, 0, nullptr, nullptr, nullptr);
        ASSERT_TRUE(m);
        EXPECT_EQ(mmq_free(l.get(), m), 0);
    }
    ASSERT_EQ(mmq_pick_cancel(l.get(), q), 0); // before the pick: not for it
    // Two rounds, because a leftover signal might survive the first wait and cut short only the
    // second.
    for (int round = 0; round < 2; ++round) {
        const auto t0 = clk::now();
        EXPECT_EQ(mmq_pick(l.get(), q, 120, nullptr, nullptr, nullptr), nullptr);
        EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(120)) << "round " << round;
    }
    // A message saved while it waits ends it at once.
    std::atomic<void *> got{nullptr};
    // It does not matter whether the save below comes before or after this thread starts to wait:
    // either way the pick has to return the message.
    std::thread picker([&] { got = mmq_pick(l.get(), q, 30000, nullptr, nullptr, nullptr); });
    void *m = mmq_alloc(l.get(), 64, __FILE__, __LINE__);
    ASSERT_TRUE(m);
    ASSERT_EQ(mmq_save(l.get(), 7, m, 0), 0);
    picker.join();
    EXPECT_EQ(got.load(), m);
    EXPECT_EQ(mmq_free(l.get(), m), 0);
    // So does a cancel made while it waits (cancels until it has left).
    std::atomic<bool> done{false};
    const auto t0 = clk::now();
    // The time-out is twice the 30 seconds allowed below, so a waiter that ends by its deadline
    // fails the test instead of passing as cancelled.
    std::thread waiter([&] {
        got = mmq_pick(l.get(), q, 60000, nullptr, nullptr, nullptr);
        done = true;
    });
    // A single cancel could come before the waiter is waiting and would then not count for it, so
    // it is repeated every 5 ms, for about 30 seconds at most.
    for (int i = 0; i < 6000 && !done.load(); ++i) {
        EXPECT_EQ(mmq_pick_cancel(l.get(), q), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    // got still held the message of the picker above, so null here also shows that the waiter
    // stored its own result.
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(30)) << "the cancel did not end the wait";
}

// The queue stamps each save with the tick and the pick hands it out; a
// message saved on gets the tick of its latest save.
TEST(MmqPick, ReportsTheTickOfTheLatestSave) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), 7);
    void *m = mmq_alloc(l.get(), 64, __FILE__, __LINE__);
    ASSERT_TRUE(m);
    uint32_t last = 0;
    // The message is not freed between the rounds: the second save sends the one just picked
    // again, and its tick must replace the first.
    for (int round = 0; round < 2; ++round) {
        // A later tick than the previous save's.
        for (int i = 0; i < 30000 && mtime_tick() == last; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint32_t before = mtime_tick();
        ASSERT_EQ(mmq_save(l.get(), 7, m, 0), 0);
        const uint32_t after = mtime_tick();
        // Starts outside the accepted window, so a pick that leaves the tick unwritten fails the
        // comparison below.
        uint32_t tick = before - 1000;
        ASSERT_EQ(mmq_pick(l.get(), q, 0, nullptr, nullptr, &tick), m);
        // Unsigned differences keep the check right when the tick wraps. With before 100 and after
        // 102, tick 101 gives 1 <= 2, while tick 99 gives 4294967295 and fails.
        EXPECT_LE(tick - before, after - before) << "round " << round << ": tick " << tick << " not in [" << before
                                                 << ", " << after << "]";
        EXPECT_NE(tick, last);
        last = tick;
    }
    EXPECT_EQ(mmq_free(l.get(), m), 0);
}

// A floating message can change size in place as long as the space after it is free; once it is
// queued, each resize is refused and its size stays as it was.
TEST(MmqMessages, Realloc) {
    log_capture log;
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    void *a = mmq_alloc(l.get(), 64, nullptr, 0);
    ASSERT_TRUE(a);
    pb::fill(a, 64, 9);
    EXPECT_EQ(mmq_realloc(l.get(), a, 200), 0) << "grows into the free space after it";
    // Checked with 64, not 200: fill put the length and the CRC there for 64 bytes, and growing
    // does not rewrite them.
    EXPECT_EQ(pb::intact_seq(a, 64), 9) << "same address, same bytes";
    EXPECT_EQ(mmq_realloc(l.get(), a, 32), 0) << "shrinks in place";
    EXPECT_EQ(mmq_realloc(l.get(), a, 200), 0);
    ASSERT_EQ(mmq_save(l.get(), 0, a, 0), 0);
    EXPECT_EQ(mmq_realloc(l.get(), a, 100), -1);
    // The magic is printed as a little-endian number: 'm' 6d, 'q' 71, 'd' 64, 's' 73 read from the
    // last byte back give 7364716d.
    EXPECT_TRUE(log.has({"failed with invalid mq-data. magic[", "7364716d"})) << "the magic \"mqds\"";
    EXPECT_EQ(mmq_realloc(l.get(), a, 0), -1);
    EXPECT_EQ(mmq_realloc(l.get(), a, 0xfffffff0u), -1);
    uint32_t size = 0;
    void *got = mmq_pick(l.get(), mmq_open(l.get(), 0), 0, &size, nullptr, nullptr);
    // The size of the last resize that worked; the three refused ones changed nothing.
    EXPECT_EQ(size, 200u);
    // Six calls were made, three that worked and three refused. One of the refused ones is turned
    // away before the lock and so is not counted.
    EXPECT_EQ(query(l.get()).realloc, 5u) << "every resize that got the lock";
    EXPECT_EQ(mmq_free(l.get(), got), 0);
}

// Addresses and queue pointers that are not this list's are refused
// before anything is read through them.
TEST(MmqMessages, ForeignAddressesRefused) {
    list_ptr l = private_list();
    // A second list of the same shape gives addresses that are real messages and queues, only not
    // of the first list.
    list_ptr other = private_list();
    ASSERT_TRUE(l && other);
    void *m = mmq_alloc(l.get(), 64, nullptr, 0);
    void *foreign = mmq_alloc(other.get(), 64, nullptr, 0);
    ASSERT_TRUE(m && foreign);
    char stack[64];
    // Within the list's map but 8 bytes past the start of a message: free tells this apart with
    // -2, while save and realloc give the same result for all four addresses.
    auto *inside = static_cast<char *>(m) + 8;
    auto *end = reinterpret_cast<char *>(l->map) + l->lay.size;
    struct addr_case {
        void *msg;
        int32_t free_result;
    } cases[] = {{stack, -1}, {foreign, -1}, {end + 64, -1}, {inside, -2}};
    for (const addr_case &c : cases) {
        EXPECT_EQ(mmq_free(l.get(), c.msg), c.free_result);
        EXPECT_EQ(mmq_save(l.get(), 0, c.msg, 0), -3);
        EXPECT_EQ(mmq_realloc(l.get(), c.msg, 10), -1);
    }
    EXPECT_EQ(mmq_pick(l.get(), mmq_open(other.get(), 0), 0, nullptr, nullptr, nullptr), nullptr);
    // Inside the map, but 4 bytes into the record of queue 0. Being in range is not enough: the
    // pointer must be the start of a record.
    EXPECT_EQ(mmq_pick(l.get(), reinterpret_cast<mmq_queue *>(reinterpret_cast<char *>(l->transfer) + 4), 0,
                       nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(mmq_pick_cancel(l.get(), reinterpret_cast<mmq_queue *>(stack)), -1);
    // There is no error value here: a pointer that is not a queue of this list reads as a queue
    // without messages.
    EXPECT_EQ(mmq_queue_has_msg(l.get(), reinterpret_cast<mmq_queue *>(stack)), 0);
    EXPECT_EQ(mmq_queue_has_msg(nullptr, l->transfer ? reinterpret_cast<mmq_queue *>(l->transfer) : nullptr), 0);
    // Both real messages can still be freed, so none of the refused calls changed their state.
    EXPECT_EQ(mmq_free(l.get(), m), 0);
    EXPECT_EQ(mmq_free(other.get(), foreign), 0);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
}

// A descriptor whose size runs past its block (damage in shared memory)
// is cut to the block before a receiver reads it.
TEST(MmqMessages, SizeBeyondItsBlockIsCut) {
    log_capture log;
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    void *m = mmq_alloc(l.get(), 64, nullptr, 0);
    ASSERT_EQ(mmq_save(l.get(), 0, m, 0), 0);
    // The descriptor lies in the 36 bytes just before the message, so this writes the size that
    // the pick is about to read.
    reinterpret_cast<mmq__md *>(static_cast<char *>(m) - 36)->dsize = 0xfffff000u;
    uint32_t size = 0;
    ASSERT_EQ(mmq_pick(l.get(), mmq_open(l.get(), 0), 0, &size, nullptr, nullptr), m);
    // The cut goes to the size of the block, which may be a little more than the 64 bytes asked,
    // so a range is checked and not one number.
    EXPECT_GE(size, 64u);
    EXPECT_LT(size, 128u);
    EXPECT_TRUE(log.has({"beyond its block, cut to"}));
    EXPECT_EQ(mmq_free(l.get(), m), 0);
}

// Fills the buffer until an allocation fails, then checks the failure counters, the dump written
// because of it, and that one free is enough to allocate again.
TEST(MmqMessages, FullBufferCountersDumpAndRecovery) {
    const std::string dump_path = testing::TempDir() + orvex_test::unique_name("mmq_full_dump.txt");
    setenv("mmq_dump", "1", 1);
    setenv("mmq_dump_file", dump_path.c_str(), 1);
    list_ptr l = private_list(0x11000, 2);
    ASSERT_TRUE(l);
    std::vector<void *> held;
    for (;;) {
        void *m = mmq_alloc(l.get(), 1000, "fill.cpp", 1);
        if (!m) break;
        held.push_back(m);
        // Keeps the loop from running on if allocation did not fail: 100 messages of 1000 bytes
        // cannot fit into a map of 0x11000, or 69632, bytes.
        ASSERT_LT(held.size(), 100u);
    }
    // In 32 bits 0xffffffe0 + 36 wraps to 4, which would pass for a tiny request and might find
    // room even in the full list.
    EXPECT_EQ(mmq_alloc(l.get(), 0xffffffe0u, nullptr, 0), nullptr) << "size + 36 must not wrap";
    unsetenv("mmq_dump");
    unsetenv("mmq_dump_file");
    mmq_info i = query(l.get());
    // The two failures are the one that ended the loop and the oversized request. No allocation
    // succeeded between them, so the count of failures in a row is 2 as well.
    EXPECT_EQ(i.alloc_fails, 2u);
    EXPECT_EQ(i.continue_alloc_fails, 2u);
    EXPECT_EQ(i.float_msg_counts, held.size());
    std::ifstream f(dump_path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("mq.list["), std::string::npos) << "the dump of the full list was written";
    // The dump shows only the first 7 characters of the file name given to mmq_alloc.
    EXPECT_NE(text.str().find("file[fill.cp]"), std::string::npos);
    ASSERT_EQ(mmq_free(l.get(), held.back()), 0);
    // The freed address leaves the vector, or the loop at the end would free it twice.
    held.pop_back();
    void *again = mmq_alloc(l.get(), 1000, nullptr, 0);
    EXPECT_TRUE(again);
    // One success ends the run of failures and sets this counter back.
    EXPECT_EQ(query(l.get()).continue_alloc_fails, 0u);
    held.push_back(again);
    for (void *m : held) EXPECT_EQ(mmq_free(l.get(), m), 0);
    remove(dump_path.c_str());
}

TEST(MmqQuery, Overload) {
    list_ptr l = private_list();
    ASSERT_TRUE(l);
    EXPECT_EQ(query(l.get()).overload, 0) << "never set";
    void *m = mmq_alloc(l.get(), 4000, nullptr, 0);
    // Set after the allocation: the next query compares what is in use already with the new limit,
    // and the call returns the limit it was given.
    EXPECT_EQ(mmq_list_set_overload(l.get(), 4000), 4000);
    EXPECT_EQ(query(l.get()).overload, 1);
    EXPECT_EQ(mmq_free(l.get(), m), 0);
    // Overload follows the present use, so freeing the message clears it without another call.
    EXPECT_EQ(query(l.get()).overload, 0);
    EXPECT_EQ(mmq_query(l.get(), nullptr), -1);
    EXPECT_EQ(mmq_list_set_overload(nullptr, 1), -1);
}

// Destroying a private list with a message still floating succeeds and only warns. The line must
// give one allocation, no free and one floating message.
TEST(MmqDestroy, PrivateLeakWarned) {
    log_capture log;
    mmq_list *l = mmq_list_create(nullptr, 0x20000, 4);
    ASSERT_TRUE(l);
    ASSERT_TRUE(mmq_alloc(l, 10, nullptr, 0));
    EXPECT_EQ(mmq_list_destroy(l), 0);
    EXPECT_TRUE(log.has({"message leak mqlist-statisic[{alloc[1], free[0], realloc[0], float[1]}]"}));
    EXPECT_EQ(mmq_list_destroy(nullptr), -1);
}

// Each failure on a damaged list or a message in the wrong state prints
// the line that names it: the entry, its arguments and the step that
// failed, and for a damaged link the list's own line before it.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Builds the expected lines with printf formats, so that pointers come out just as in the log.
// Text beyond 511 characters is cut.
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// A list with a known state for one failure case: queue 3 holds a and then b, and f is the only
// floating message. The cases rely on this order and on the counts 2 and 1 when they build the
// expected lines.
struct lines_fixture {
    lines_fixture() : l(private_list()) {
        q = reinterpret_cast<mmq__queue *>(mmq_open(l.get(), 3));
        a = mmq_alloc(l.get(), 64, "lines", 1);
        b = mmq_alloc(l.get(), 64, "lines", 2);
        f = mmq_alloc(l.get(), 64, "lines", 3);
        EXPECT_EQ(mmq_save(l.get(), 3, a, 0), 0);
        EXPECT_EQ(mmq_save(l.get(), 3, b, 0), 0);
    }
    // Finds the descriptor of a message, so that a case can damage its links or magic; h, when
    // given, gets the handle that the log prints.
    mmq__md *md(void *m, uint32_t *h = nullptr) {
        uint32_t handle = 0;
        mmq__md *d = mmq__md_of_msg(l.get(), m, &handle);
        if (h) *h = handle;
        return d;
    }
    // The list as void *, which %p needs.
    void *L() const { return l.get(); }
    list_ptr l;
    mmq__queue *q = nullptr;
    void *a = nullptr, *b = nullptr, *f = nullptr;
};

TEST(MmqFailureLines, EachFailureSaysWhatFailed) {
    // Both end at the colon before the line number, so moving code within those sources does not
    // break the comparison.
    const std::string list_src = " src/frameworks/lib/orvex/postbus/msg_queue_list:";
    const std::string src = " src/frameworks/lib/orvex/postbus/msg_queue:";
    struct line_case {
        const char *name;
        // Damages the fixture, runs the entry, gives its result and the
        // lines it must print.
        std::function<int64_t(lines_fixture &, std::vector<std::string> &)> run;
        // Entries that return a pointer are turned into 0 for null and 1 for a message, to fit the
        // same column as the error codes.
        int64_t result;
    } cases[] = {
        {"pick over a dirty link",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             uint32_t ha = 0;
             mmq__md *da = x.md(x.a, &ha);
             // b no longer points back to a, so taking a out of the queue has to stop. The count
             // in the expected line is still 2: nothing was unlinked.
             x.md(x.b)->prev = 0x7ffffff8u;
             want = {fmt("err: mmq__del_md_from_list(mqlst[%p], msgs[%p{%ld}], msg_counts[%p{2}], md[%p], "
                         "md_handle[%08lx]) failed with invalid msg pointer(dirty msg).",
                         x.L(), static_cast<void *>(&x.q->msg_first), long(ha),
                         static_cast<void *>(&x.q->msg_counts), static_cast<void *>(da), (unsigned long)ha) +
                         list_src,
                     fmt("err: mmq_pick(mqlst[%p], queue[%p{id[00000003]}]) failed when mmq__del_md_from_list().",
                         x.L(), static_cast<void *>(x.q)) +
                         src};
             return int64_t(mmq_pick(x.l.get(), reinterpret_cast<mmq_queue *>(x.q), 0, nullptr, nullptr,
                                     nullptr) != nullptr);
         },
         0},
        {"alloc into a dirty float list",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             uint32_t hf = 0;
             // f is the first of the float list, and a new message is linked next to it, so its
             // bad link is met during the allocation.
             x.md(x.f, &hf)->prev = 0x7ffffff8u;
             mmq__map_head *h = mmq__head(x.l.get());
             // The line is cut at "md[" because the descriptor of the new message is not known
             // beforehand; its ending is the next string.
             want = {fmt("err: mmq__add_md_to_list(mqlst[%p], msgs[%p{%ld}], msg_counts[%p{1}], md[",
                         x.L(), static_cast<void *>(&h->float_first), long(hf),
                         static_cast<void *>(&h->float_counts)),
                     "failed with invalid msg pointer(dirty msg)." + list_src,
                     fmt("err: mmq_alloc(mqlst[%p], size[16]), file[lines], line[9] failed when "
                         "mmq__add_md_to_list().",
                         x.L()) +
                         src};
             return int64_t(mmq_alloc(x.l.get(), 16, "lines", 9) != nullptr);
         },
         0},
        {"save of a queued message",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             want = {fmt("err: mmq_save(mqlst[%p], queue_id[00000003], msg[%p], flag[0]) failed when magic-check().",
                         x.L(), x.a) +
                     src};
             return int64_t(mmq_save(x.l.get(), 3, x.a, 0));
         },
         -3},
        {"save to no queue",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             // 0000004d is 77, an id the fixture did not open, and the flag keeps queue 0 from
             // taking the message.
             want = {fmt("err: mmq_save(mqlst[%p], queue_id[0000004d], msg[%p], flag[1]) failed when "
                         "mmq__get_queue().",
                         x.L(), x.f) +
                     src};
             return int64_t(mmq_save(x.l.get(), 77, x.f, MMQ_SAVE_NO_TRANSFER));
         },
         -3},
        {"save out of a dirty float list",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             // The save must first take f out of the float list, and it fails there before queue 3
             // is touched.
             x.md(x.f)->next = 0x7ffffff8u;
             want = {"failed with invalid msg pointer(dirty msg)." + list_src,
                     fmt("err: mmq_save(mqlst[%p], queue_id[00000003], msg[%p], flag[0]) failed when "
                         "mmq__del_md_from_float_msg_list().",
                         x.L(), x.f) +
                         src};
             return int64_t(mmq_save(x.l.get(), 3, x.f, 0));
         },
         -3},
        {"pick of a message whose magic is gone",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             // The message is still linked into queue 3 and only its magic is wrong, so the pick
             // finds it and then refuses to hand it out.
             memcpy(x.md(x.a)->magic, "xxxx", 4);
             want = {fmt("err: mmq_pick(mqlst[%p], queue[%p{id[00000003]}]) failed when magic-check().", x.L(),
                         static_cast<void *>(x.q)) +
                     src};
             return int64_t(mmq_pick(x.l.get(), reinterpret_cast<mmq_queue *>(x.q), 0, nullptr, nullptr,
                                     nullptr) != nullptr);
         },
         0},
        {"free of a queued message",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             uint32_t ha = 0;
             mmq__md *da = x.md(x.a, &ha);
             // The magic printed tells the state: mqds for a queued message, as here, and mqdf for
             // a floating one, as in the next case.
             want = {fmt("err: mmq_free(mqlst[%p], msg[%p]) failed with invalid md[%p{handle[%08lx], magic[mqds]}].",
                         x.L(), x.a, static_cast<void *>(da), (unsigned long)ha) +
                     src};
             return int64_t(mmq_free(x.l.get(), x.a));
         },
         -2},
        {"free out of a dirty float list",
         [&](lines_fixture &x, std::vector<std::string> &want) {
             uint32_t hf = 0;
             mmq__md *df = x.md(x.f, &hf);
             // The magic is right for a free this time, so the call gets as far as the unlinking
             // and fails on the link.
             df->next = 0x7ffffff8u;
             want = {fmt("err: mmq_free(mqlst[%p], msg[%p]) failed with invalid md[%p{handle[%08lx], "
                         "magic[mqdf]}]when mmq__del_md_from_list().",
                         x.L(), x.f, static_cast<void *>(df), (unsigned long)hf) +
                     src};
             return int64_t(mmq_free(x.l.get(), x.f));
         },
         -2},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log; // before the fixture: its leak warning at the end stays here
        // A new list for each case, since the damage done by one would spoil the next.
        lines_fixture x;
        ASSERT_TRUE(x.l && x.q && x.a && x.b && x.f);
        // Drops whatever the setup logged, so that the lines compared come from the damaged call.
        log.clear();
        std::vector<std::string> want;
        EXPECT_EQ(c.run(x, want), c.result);
        const std::vector<std::string> got = log.lines();
        // Joined into one text, so a wanted piece may be found in any line; the order of the lines
        // is not checked.
        std::string all;
        for (const std::string &g : got) all += g;
        for (const std::string &w : want) EXPECT_NE(all.find(w), std::string::npos) << w << "\nin:\n" << all;
        // rfind from position 0 can only match at the start, which makes it a prefix test.
        for (const std::string &g : got) EXPECT_EQ(g.rfind("[", 0), 0u) << "a line starts with its time: " << g;
    }
}

// The journal that cannot be made is only reported: the list works.
TEST(MmqJournal, CreateFailureIsReportedOnly) {
    // The journal goes five directories up from the working directory, so from top/a/b/c/d/e it is
    // top/log_mq. A directory of that name makes creating the file fail.
    const std::string top = testing::TempDir() + orvex_test::unique_name("journal");
    const std::string deep = top + "/a/b/c/d/e";
    ASSERT_EQ(system(("mkdir -p " + deep + " " + top + "/log_mq").c_str()), 0); // a directory in its place
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(deep.c_str()), 0);
    setenv("log_mq", "1", 1);
    // Declared outside the block, so that the list is still there after the log capture ends and
    // can be used below.
    list_ptr l;
    {
        log_capture log;
        l.reset(mmq_list_create(nullptr, 0x20000, 4));
        EXPECT_TRUE(log.has({"err: mmq_list_create(key[], map_size[131072], max_queue_counts[4]) fail when "
                             "mlogf_create src/frameworks/lib/orvex/postbus/msg_queue:"}));
    }
    unsetenv("log_mq");
    // The working directory belongs to the whole process, so it is put back before any ASSERT on
    // the list could leave the test.
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(l);
    void *m = mmq_alloc(l.get(), 16, nullptr, 0);
    EXPECT_EQ(mmq_save(l.get(), 1, m, 0), 0);
    // Queue 1 is not open, so the message arrives in queue 0. Only the number of messages counts,
    // as the bytes were not written by fill.
    EXPECT_EQ(pb::drain(l.get(), mmq_open(l.get(), 0)).size(), 1u);
    system(("rm -rf " + top).c_str());
}

// "log_mq" above 0: each save writes one journal line, to
// "../../../../../log_mq" from the working directory.
TEST(MmqJournal, SaveLine) {
    const std::string top = testing::TempDir() + orvex_test::unique_name("journal");
    const std::string deep = top + "/a/b/c/d/e";
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(deep.c_str()), 0);
    setenv("log_mq", "1", 1);
    mmq_list *l = mmq_list_create(nullptr, 0x20000, 4);
    // The variable and the directory matter only while the list is created; the saves below are
    // still written to the journal after both are put back.
    unsetenv("log_mq");
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(l);
    auto *m = static_cast<msg_header *>(mmq_alloc(l, 64, nullptr, 0));
    // Zeroes the header first, so that the type text ends after "camera" in the journal line.
    memset(m, 0, 64);
    m->form = 52;
    m->from = 0x12;
    m->from_handle = 0x34;
    m->to = 0x56;
    m->to_handle = 0x78;
    memcpy(m->type, "camera", 6);
    ASSERT_EQ(mmq_save(l, 9, m, 0), 0);
    void *short_msg = mmq_alloc(l, 8, nullptr, 0); // shorter than a header
    // Non-zero bytes, so that header fields read from this message would show up in the line
    // instead of the zeros expected below.
    memset(short_msg, 0x7f, 8);
    ASSERT_EQ(mmq_save(l, 9, short_msg, 0), 0);
    mmq_queue *q0 = mmq_open(l, 0);
    // Both messages went to queue 0, as id 9 is not open; the journal still names the id that was
    // asked for.
    mmq_free(l, mmq_pick(l, q0, 0, nullptr, nullptr, nullptr));
    mmq_free(l, mmq_pick(l, q0, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(mmq_list_destroy(l), 0); // writes out what is queued
    std::ifstream f(top + "/log_mq");
    std::stringstream text;
    text << f.rdbuf();
    const std::string t = text.str();
    // The values come from the header set above, and flag[0] from the save. The piece ends before
    // the line number of the source.
    EXPECT_NE(t.find("], flag[0]), from:0x12, from_handle:0x34, to:0x56, to_handle:0x78, type:camera "
                     "src/frameworks/lib/orvex/postbus/msg_queue:"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(", mmq_save(mqlst[0x"), std::string::npos) << t;
    EXPECT_NE(t.find("queue_id[00000009]"), std::string::npos) << t;
    EXPECT_NE(t.find("from:0x0, from_handle:0x0, to:0x0, to_handle:0x0, type: src"), std::string::npos)
        << "a message shorter than a header is read no further than its size";
    system(("rm -rf " + top).c_str());
}

} // namespace
