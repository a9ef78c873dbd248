// Two and more processes on one key: shared queues and messages at
// different map addresses, creators racing, wake-ups and cancels across
// processes, the random model on both sides, and processes that die.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "model.h"
#include "msg_queue_map.h"
#include "pb_test.h"
#include "peer_harness.h"

namespace {

// Ties mmq_list_destroy to unique_ptr, so an ASSERT that returns early from a test still gives its
// list up. unique_ptr doesn't call the deleter for a null pointer, so a failed create needs no
// special case.
struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

// Maps the list of this key with 0x40000 bytes (256 KiB) and 16 queues. The result is null when
// the create fails, so callers assert it before use.
list_ptr shared_list(const std::string &key) { return list_ptr(mmq_list_create(key.c_str(), 0x40000, 16)); }

// Waits for the peer's word in queue 1001.
bool peer_ready(mmq_list *l) {
    // Takes exactly one message, so each call answers to one peer's word. False means that nothing
    // came within 20 s.
    mmq_queue *q = mmq_open(l, 1001);
    void *m = pb::pick_within(l, q, 20000);
    // Freed here because a picked message floats until it is freed, and some callers compare the
    // floating count with an exact number afterwards.
    if (m) mmq_free(l, m);
    return m != nullptr;
}

TEST(MmqCrossProcess, QueuesAndMessagesShared) {
    const std::string key = orvex_test::unique_name("echo");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    mmq_queue *back = mmq_open(l.get(), 2);
    // The peer takes from queue 1 and answers in queue 2, 20 times. Its first message in queue 2
    // is not an echo but a greeting that carries its own map address.
    const pid_t peer = orvex_test::spawn_peer("echo", {key, "1", "2", "20"});
    uint32_t size = 0;
    void *hello = pb::pick_within(l.get(), back, 20000, &size);
    ASSERT_TRUE(hello);
    uint64_t peer_base = 0;
    memcpy(&peer_base, hello, 8);
    // The bases must differ for the test to mean anything: with equal ones, a raw pointer kept in
    // the shared map would work in both processes by luck.
    EXPECT_NE(peer_base, reinterpret_cast<uintptr_t>(l->map)) << "the peer mapped the list elsewhere";
    mmq_free(l.get(), hello);
    std::vector<void *> sent;
    for (uint32_t s = 0; s < 20; ++s) {
        // Sizes run from 50 to 183 bytes (50 + 19 * 7) in steps of 7, so messages differ in length
        // and most lengths are not a multiple of eight.
        void *m = mmq_alloc(l.get(), 50 + s * 7, "echo", 1);
        ASSERT_TRUE(m);
        pb::fill(m, 50 + s * 7, s);
        // Kept only to compare addresses later. Once saved, the message belongs to the queue and
        // then to the peer, so this side must not touch its bytes until it is picked again.
        sent.push_back(m);
        ASSERT_EQ(mmq_save(l.get(), 1, m, 1), 0);
    }
    for (uint32_t s = 0; s < 20; ++s) {
        void *m = pb::pick_within(l.get(), back, 20000, &size);
        ASSERT_TRUE(m);
        EXPECT_EQ(m, sent[s]) << "the same bytes came back, not a copy";
        EXPECT_EQ(pb::intact_seq(m, size), s);
        mmq_free(l.get(), m);
    }
    EXPECT_EQ(orvex_test::wait_peer(peer, 30000), 0);
    // The order matters here and in the other tests: the peer has exited, then this process drops
    // its list, and only then can the check expect no shared names of the test to remain.
    l.reset();
    orvex_test::expect_no_names_left();
}

TEST(MmqCrossProcess, FourCreatorsOneMap) {
    const std::string key = orvex_test::unique_name("race");
    std::vector<pid_t> peers;
    // The peers are started without waiting for them, so their creates and the one below overlap.
    // If two of them built separate maps, a message would be missing from queue 1000 below.
    for (uint32_t id = 1; id <= 4; ++id) peers.push_back(orvex_test::spawn_peer("creator", {key, std::to_string(id)}));
    list_ptr l = shared_list(key); // a fifth, at the same time
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), 1000);
    std::set<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        uint32_t size = 0;
        void *m = pb::pick_within(l.get(), q, 20000, &size);
        ASSERT_TRUE(m) << "a creator's message did not arrive in the one map";
        ids.insert(pb::intact_seq(m, size));
        mmq_free(l.get(), m);
    }
    // Four picks giving four different ids also proves that no creator's message came twice.
    EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4}));
    mmq_info i{};
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    EXPECT_EQ(i.counts, 6u) << "transfer queue, four creators' queues, 1000";
    // Done only after the queue count was read: a creator that has its message may leave, and the
    // count of 6 need not hold from then on. A save that succeeds also shows that this process
    // reaches the queue the creator opened.
    for (uint32_t id = 1; id <= 4; ++id) {
        void *m = mmq_alloc(l.get(), 16, nullptr, 0);
        ASSERT_EQ(mmq_save(l.get(), id, m, 1), 0);
    }
    for (pid_t p : peers) EXPECT_EQ(orvex_test::wait_peer(p, 30000), 0);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

TEST(MmqCrossProcess, SaveWakesAndCancelWakesThePeer) {
    const std::string key = orvex_test::unique_name("wake");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    // A fresh queue for each, so that no earlier save leaves its event set.
    struct wake_case {
        bool save;
        uint32_t id;
        // Exit status expected of the waiter: 0 when it picked a message, 10 when its pick was
        // cancelled.
        int status;
    } cases[] = {{true, 5, 0}, {false, 6, 10}};
    for (const wake_case &c : cases) {
        const pid_t peer = orvex_test::spawn_peer("waiter", {key, std::to_string(c.id), "60000"});
        // The word shows only that the peer has started, not that it sleeps in its pick already. A
        // save may come early, as the message stays queued, but a single cancel could come too
        // soon, hence the loop below.
        ASSERT_TRUE(peer_ready(l.get()));
        mmq_queue *q = mmq_open(l.get(), c.id);
        if (c.save) {
            void *m = mmq_alloc(l.get(), 64, nullptr, 0);
            pb::fill(m, 64, 1);
            ASSERT_EQ(mmq_save(l.get(), c.id, m, 1), 0);
        } else {
            // The peer may not be waiting yet: cancel until it has left
            // (its own time-out, 60 s, is far beyond this loop).
            int st = 0;
            pid_t done = 0;
            // Up to 4000 rounds of 5 ms, about 20 s. waitpid with WNOHANG gives 0 while the peer
            // runs and its pid once it has ended; an error gives -1, which also ends the loop and
            // fails the assertion after it.
            for (int i = 0; i < 4000 && done == 0; ++i) {
                EXPECT_EQ(mmq_pick_cancel(l.get(), q), 0);
                usleep(5000);
                done = waitpid(peer, &st, WNOHANG);
            }
            ASSERT_EQ(done, peer) << "the cancel did not wake the peer";
            EXPECT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), c.status);
            // waitpid has already collected this peer, so the wait_peer below must be skipped:
            // there is no child left to wait for.
            continue;
        }
        EXPECT_EQ(orvex_test::wait_peer(peer, 30000), c.status);
    }
    l.reset();
    orvex_test::expect_no_names_left();
}

// One message in flight, each side sleeping on its queue in turn: a save
// that looks at the waiter count just before a picker counts itself must
// still find it awake or wake it (a lost wake-up stalls a round 20 s).
TEST(MmqCrossProcess, PingPongNeverLosesAWakeUp) {
    const std::string key = orvex_test::unique_name("pingpong");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    mmq_queue *back = mmq_open(l.get(), 2);
    constexpr uint32_t k_rounds = 3000;
    const pid_t peer = orvex_test::spawn_peer("echo", {key, "1", "2", std::to_string(k_rounds)});
    void *hello = pb::pick_within(l.get(), back, 20000);
    ASSERT_TRUE(hello);
    mmq_free(l.get(), hello);
    // The only message of the test. Each save hands it over and each pick assigns m again, so m is
    // this side's to write only between a pick and the next save.
    void *m = mmq_alloc(l.get(), 64, "ping", 1);
    ASSERT_TRUE(m);
    for (uint32_t r = 0; r < k_rounds; ++r) {
        // The round number is written anew each time, so an echo left from an earlier round would
        // fail the comparison below.
        pb::fill(m, 64, r);
        ASSERT_EQ(mmq_save(l.get(), 1, m, 1), 0);
        uint32_t size = 0;
        m = pb::pick_within(l.get(), back, 20000, &size);
        ASSERT_TRUE(m) << "round " << r;
        ASSERT_EQ(pb::intact_seq(m, size), r);
    }
    mmq_free(l.get(), m);
    EXPECT_EQ(orvex_test::wait_peer(peer, 30000), 0);
    // Every picker that counted itself must have taken itself off again, on both sides. The cast
    // reaches the queue's internal record, where the waiter count lives.
    EXPECT_EQ(mmq__waiters(reinterpret_cast<mmq__queue *>(back)).load(), 0u);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

TEST(MmqCrossProcess, RandomSequenceAgainstTheModelOnBothSides) {
    const std::string key = orvex_test::unique_name("model");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    // Both inboxes exist before either side sends.
    ASSERT_TRUE(mmq_open(l.get(), 100) && mmq_open(l.get(), 200));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        // The peer gets the same 3000 steps but the two inbox ids the other way round, 200 and 100
        // against 100 and 200 here. Its seed is seven times this side's (7, 14, 21), so the two
        // sides run different sequences.
        const pid_t peer = orvex_test::spawn_peer("model", {key, std::to_string(seed * 7), "3000", "200", "100"});
        const pb::model_side me{seed, 3000, 100, 200, true};
        // model_run returns an empty text on success, so on a mismatch the assertion prints what
        // it found.
        EXPECT_EQ(pb::model_run(l.get(), me), "") << "seed " << seed;
        EXPECT_EQ(orvex_test::wait_peer(peer, 60000), 0) << "seed " << seed;
        // Queues 101 to 103 are closed between seeds so that the next run does not meet them still
        // open. The inboxes 100 and 200 stay, because both must exist before either side sends.
        mmq_close(l.get(), 101);
        mmq_close(l.get(), 102);
        mmq_close(l.get(), 103);
    }
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

TEST(MmqDeadPeer, SavedMessagesArriveOnceTheRestAreTakenBack) {
    const std::string key = orvex_test::unique_name("alloc10");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    mmq_queue *q = mmq_open(l.get(), 1);
    const pid_t peer = orvex_test::spawn_peer("alloc10", {key});
    ASSERT_TRUE(peer_ready(l.get()));
    // SIGKILL cannot be caught, so the peer runs no cleanup: what it queued and what it still held
    // stay in the map just as they were.
    kill(peer, SIGKILL);
    EXPECT_EQ(orvex_test::wait_peer(peer, 10000), 128 + SIGKILL);
    // Only the even numbers were saved. They outlive their sender, while the odd ones remain
    // floating and make up the 5 counted below.
    EXPECT_EQ(pb::drain(l.get(), q), (std::vector<int64_t>{0, 2, 4, 6, 8}));
    mmq_info i{};
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    EXPECT_EQ(i.float_msg_counts, 5u) << "nothing took the dead process's floating messages back yet";
    {
        orvex_test::log_capture logs;
        EXPECT_EQ(mmq_reclaim(l.get()), 5);
        EXPECT_TRUE(logs.has({"warn: mmq__reclaim(", "took back 5 floating messages (", "whose holders died.",
                              "postbus/msg_queue_reclaim:"}));
    }
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    EXPECT_EQ(i.float_msg_counts, 0u);
    // A second pass finds nothing, so messages taken back are no longer counted as a dead
    // process's.
    EXPECT_EQ(mmq_reclaim(l.get()), 0);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

// A map a live process holds is never built again: a second creator
// that finds a word of it damaged restores what follows from the map's
// size and queue count (proven by the message buffer's sealed header),
// or gets no list and a line, the map left byte for byte as it was.
TEST(MmqDamagedMap, ALiveMapIsRestoredOrLeftNeverBuiltAgain) {
    struct damage_case {
        const char *name;
        uint32_t offset;
        uint32_t value;
        const char *queues; // asked by the second creator
        // False for the map size and the queue count, since the other layout words are worked out
        // from these two, and for the magic. Asking for 64 queues still restores, because the
        // map's own count of 16 is used and not the one asked for.
        bool restored;
    } cases[] = {
        {"bucket count zero", 32, 0, "16", true},
        {"bucket count zero, another queue count asked", 32, 0, "64", true},
        {"hash table offset", 28, 12345, "16", true},
        {"free queue record out of the area", 40, 0xfffffff0u, "16", true},
        {"open queues above the queue count", 16, 99, "16", true},
        {"queue count zero", 12, 0, "16", false},
        {"map size beyond the region", 4, 0x7fffffffu, "16", false},
        {"magic", 0, 0, "16", false},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = orvex_test::unique_name("damaged");
        list_ptr l = shared_list(key);
        ASSERT_TRUE(l);
        mmq_queue *q5 = mmq_open(l.get(), 5);
        for (uint32_t seq = 0; seq < 3; ++seq) {
            void *m = mmq_alloc(l.get(), 64, "holder", 1);
            pb::fill(m, 64, seq);
            ASSERT_EQ(mmq_save(l.get(), 5, m, 1), 0);
        }
        // Overwrites one 32-bit word of the live map in place, while this process holds the list
        // and three messages wait in queue 5.
        memcpy(l->map + c.offset, &c.value, 4);
        // Taken after the damage, so "left as it was" includes the damaged word. The length comes
        // from this process's list handle and not from the map, whose size word reads 0x7fffffff
        // in one of the cases.
        const std::vector<unsigned char> before(l->map, l->map + l->lay.size);
        std::string lines;
        int rc = -1;
        {
            orvex_test::stderr_capture cap;
            // The peer runs and ends inside the capture's scope, so the lines its create writes to
            // stderr are in the text read after the wait.
            orvex_test::peer_process p("create_check", {key, c.queues});
            rc = p.wait(20000);
            lines = cap.text();
        }
        if (c.restored) {
            EXPECT_EQ(rc, 0) << lines;
            EXPECT_NE(lines.find("the map's layout words were damaged: restored from its size and queue count"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("mmq__audit("), std::string::npos) << lines;
            // The holder's next save reaches queue 5, not the transfer queue.
            void *m = mmq_alloc(l.get(), 64, "holder", 1);
            pb::fill(m, 64, 3);
            ASSERT_EQ(mmq_save(l.get(), 5, m, 1), 0);
            // 0 to 2 were queued before the damage and 3 after the repair: the old messages are
            // kept, in order, and the holder's handle still works.
            EXPECT_EQ(pb::drain(l.get(), q5), (std::vector<int64_t>{0, 1, 2, 3}));
            EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
        } else {
            // The peer's exit status of 20 stands for a create that gave no list.
            EXPECT_EQ(rc, 20) << lines;
            EXPECT_NE(lines.find("failed with a damaged map that a live process holds: left as it is, not built "
                                 "again."),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("failed when mmq__create_map()."), std::string::npos) << lines;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), l->map)) << "the map was changed";
        }
        l.reset();
    }
    orvex_test::expect_no_names_left();
}

// With no live holder the region is made again, and the creator says what
// was lost.
TEST(MmqDamagedMap, AMapAllItsHoldersLeftByDyingIsMadeAgainWithALine) {
    const std::string key = orvex_test::unique_name("orphan");
    const std::string side_name = orvex_test::unique_name("side");
    auto *side = static_cast<pb::side_block *>(shm_create(side_name.c_str(), 4096, nullptr));
    ASSERT_TRUE(side);
    // This process must not open the list before the peer is dead: its own mapping would count as
    // a live holder, and the map would be kept instead of made again.
    orvex_test::peer_process p("fill_wait", {key, side_name});
    // Polls a flag in the side region for about 20 s (20000 times 1 ms), so the kill comes only
    // after the peer has reported itself ready.
    for (int i = 0; i < 20000 && !side->ready; ++i) usleep(1000);
    ASSERT_TRUE(side->ready);
    kill(p.pid(), SIGKILL);
    EXPECT_EQ(p.wait(10000), 128 + SIGKILL);
    std::string lines;
    list_ptr l;
    {
        orvex_test::stderr_capture cap;
        l = shared_list(key);
        lines = cap.text();
    }
    ASSERT_TRUE(l);
    EXPECT_NE(lines.find("the map left by processes that all died was made again: the queues and messages it held "
                         "are lost."),
              std::string::npos)
        << lines;
    // The internal record is read for its message count: 0 shows that the queue is a new one,
    // without what the dead peer had put there.
    const auto *q1 = reinterpret_cast<const mmq__queue *>(mmq_open(l.get(), 1));
    ASSERT_TRUE(q1);
    EXPECT_EQ(q1->msg_counts, 0u);
    l.reset();
    // A region made fresh says nothing.
    {
        orvex_test::stderr_capture cap;
        // The list was destroyed cleanly just before, so this create starts from nothing and has
        // no loss to report. Without this check, a line printed at every create would pass the
        // test above.
        l = shared_list(key);
        lines = cap.text();
    }
    EXPECT_EQ(lines.find("made again"), std::string::npos) << lines;
    l.reset();
    shm_destroy(side);
    orvex_test::expect_no_names_left();
}

// A component in a crash loop: each start leaves 20 KB floating and is
// killed, 30 times on a 256 KiB bus. Each new start takes back what the
// dead ones left; the messages of this process and of a live peer are
// never touched.
TEST(MmqDeadPeer, ACrashLoopNeverFillsTheBusAndLiveHoldersKeepTheirMessages) {
    const std::string key = orvex_test::unique_name("loop");
    const std::string side_name = orvex_test::unique_name("side");
    auto *side = static_cast<pb::side_block *>(shm_create(side_name.c_str(), 4096, nullptr));
    ASSERT_TRUE(side);
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    mmq_queue *q1 = mmq_open(l.get(), 1), *ready = mmq_open(l.get(), 1001);
    std::vector<void *> mine;
    for (uint32_t i = 0; i < 4; ++i) {
        // Four messages allocated but never saved, so they float throughout the loop just like
        // those of the dead children. Only their living holder tells them apart.
        mine.push_back(mmq_alloc(l.get(), 300, "mine", 1));
        ASSERT_TRUE(mine.back());
        pb::fill(mine.back(), 300, 500 + i);
    }
    orvex_test::peer_process live("hold_float", {key, side_name});
    for (int i = 0; i < 20000 && !side->ready; ++i) usleep(1000);
    ASSERT_TRUE(side->ready);
    // 30 rounds of 20 KB come to 600 KB, more than twice the bus. If nothing were taken back, the
    // children would run out of room after about a dozen rounds.
    constexpr uint32_t k_rounds = 30;
    for (uint32_t r = 0; r < k_rounds; ++r) {
        orvex_test::peer_process child("crash_loop_child", {key, std::to_string(r)});
        void *hello = pb::pick_within(l.get(), ready, 20000);
        // The text after the assertion is evaluated only when it fails, so the child is waited for
        // here just in that case, to show its exit status.
        ASSERT_TRUE(hello) << "round " << r << ": the child could not start (exit " << child.wait(10000) << ")";
        mmq_free(l.get(), hello);
        kill(child.pid(), SIGKILL);
        ASSERT_EQ(child.wait(10000), 128 + SIGKILL) << "round " << r;
    }
    // 20 and not 600: each new child took back what the one before it had left, so only the last
    // child's messages remain for this call.
    EXPECT_EQ(mmq_reclaim(l.get()), 20) << "the last child's messages";
    mmq_info i{};
    ASSERT_EQ(mmq_query(l.get(), &i), 0);
    EXPECT_EQ(i.float_msg_counts, 4u + 3u) << "this process's and the live peer's";
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(pb::intact_seq(mine[k], 300), 500 + k);
        EXPECT_EQ(mmq_free(l.get(), mine[k]), 0);
    }
    // Lets the live peer go on and finish. Its exit status of 0 is its own verdict on the three
    // messages it held through all the rounds.
    side->go = 1;
    EXPECT_EQ(live.wait(20000), 0) << "the live peer's messages were touched";
    // Each child queued its round number before it died, so queue 1 must hold 0 to 29 in order,
    // each once.
    std::vector<int64_t> want(k_rounds);
    for (uint32_t r = 0; r < k_rounds; ++r) want[r] = r;
    EXPECT_EQ(pb::drain(l.get(), q1), want);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    shm_destroy(side);
    orvex_test::expect_no_names_left();
}

// The events a killed peer alone had go with the last process that ends
// cleanly, as does everything else of the key.
TEST(MmqDeadPeer, AKilledPeersEventsGoWithTheLastCleanExit) {
    const std::string key = orvex_test::unique_name("evts");
    const std::string side_name = orvex_test::unique_name("side");
    auto *side = static_cast<pb::side_block *>(shm_create(side_name.c_str(), 4096, nullptr));
    ASSERT_TRUE(side);
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    orvex_test::peer_process p("fill_wait", {key, side_name}); // its wait makes queue 2's event
    for (int i = 0; i < 20000 && !side->ready; ++i) usleep(1000);
    ASSERT_TRUE(side->ready);
    kill(p.pid(), SIGKILL);
    EXPECT_EQ(p.wait(10000), 128 + SIGKILL);
    // Makes sure that the killed peer did leave event names behind; otherwise the final check
    // would pass without having tested anything.
    EXPECT_FALSE(orvex_test::shm_entries(key + "_evt_").empty());
    // This process is now the last user of the key, so this destroy must also remove the events
    // that it never opened itself.
    l.reset();
    shm_destroy(side);
    orvex_test::expect_no_names_left();
}

TEST(MmqDeadPeer, PickerKilledWhileWaiting) {
    const std::string key = orvex_test::unique_name("picker");
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    const pid_t peer = orvex_test::spawn_peer("waiter", {key, "6", "60000"});
    ASSERT_TRUE(peer_ready(l.get()));
    mmq_queue *q = mmq_open(l.get(), 6);
    std::atomic_ref<uint32_t> waiters = mmq__waiters(reinterpret_cast<mmq__queue *>(q));
    // The peer's word comes before its pick, so the waiter count is watched for up to 20 s until
    // it shows the peer counted. Killed earlier, it would leave no stale count to test.
    for (int i = 0; i < 4000 && waiters.load() == 0; ++i) usleep(5000);
    ASSERT_EQ(waiters.load(), 1u) << "the peer never waited";
    kill(peer, SIGKILL);
    EXPECT_EQ(orvex_test::wait_peer(peer, 10000), 128 + SIGKILL);
    // It died counted: the count stays high, so saves go on setting the
    // event, and a picker of this process is woken as before.
    EXPECT_EQ(waiters.load(), 1u);
    void *got = nullptr;
    // The thread writes got through the reference, so got may be read only after the join below.
    std::thread picker([&] { got = mmq_pick(l.get(), q, 30000, nullptr, nullptr, nullptr); });
    // 2 is the dead peer's count plus this thread's. Saving before that could let the picker find
    // the message at once, without needing to be woken.
    for (int i = 0; i < 4000 && waiters.load() < 2; ++i) usleep(5000);
    void *m = mmq_alloc(l.get(), 64, nullptr, 0);
    pb::fill(m, 64, 2);
    ASSERT_EQ(mmq_save(l.get(), 6, m, 1), 0);
    picker.join();
    EXPECT_EQ(got, m);
    if (got) mmq_free(l.get(), got);
    // The live picker took its own count off and the dead one's stays, so the count is 1 again,
    // not 0.
    EXPECT_EQ(waiters.load(), 1u);
    // Now nobody waits although the count says 1: the save sets the event for no one, and the
    // message must still be there once for the next pick.
    m = mmq_alloc(l.get(), 64, nullptr, 0);
    pb::fill(m, 64, 3);
    ASSERT_EQ(mmq_save(l.get(), 6, m, 1), 0);
    EXPECT_EQ(pb::drain(l.get(), q), (std::vector<int64_t>{3}));
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

TEST(MmqDeadPeer, StuckHolderFailsOperationsUntilItLetsGo) {
    const std::string key = orvex_test::unique_name("stuck");
    const std::string side_name = orvex_test::unique_name("side");
    auto *side = static_cast<pb::side_block *>(shm_create(side_name.c_str(), 4096, nullptr));
    ASSERT_TRUE(side);
    list_ptr l = shared_list(key);
    ASSERT_TRUE(l);
    // Allocated before the peer takes the lock, as an allocation fails while it is held. The save
    // below needs a valid message, so that the lock is its only reason to fail.
    void *m = mmq_alloc(l.get(), 64, nullptr, 0);
    ASSERT_TRUE(m);
    const pid_t peer = orvex_test::spawn_peer("hold_lock", {key, side_name});
    for (int i = 0; i < 2000 && !side->ready; ++i) usleep(10000);
    ASSERT_TRUE(side->ready);
    {
        orvex_test::log_capture logs;
        // While the lock is held, an operation gives up after a bounded wait and reports it: alloc
        // by null, dump by 0 bytes written, the others by -2. The file and line passed here,
        // "stuck" and 3, are looked for in the log below.
        EXPECT_EQ(mmq_alloc(l.get(), 64, "stuck", 3), nullptr);
        EXPECT_EQ(mmq_save(l.get(), 0, m, 0), -2);
        EXPECT_EQ(mmq_close(l.get(), 9), -2);
        EXPECT_EQ(mmq_check(l.get(), "stuck.cpp", 4), -2);
        mmq_info i{};
        EXPECT_EQ(mmq_query(l.get(), &i), -2);
        char buf[256];
        EXPECT_EQ(mmq_dump(l.get(), 0, nullptr, buf, nullptr, 0, 0, sizeof buf), 0);
        const std::string src = "src/frameworks/lib/orvex/postbus/msg_queue:";
        for (const char *entry : {"mmq_alloc(mqlst[", "mmq_save(mqlst[", "mmq_close(mqlst[", "mmq_check(mqlst[",
                                  "mmq_query(mqlst["})
            EXPECT_TRUE(logs.has({std::string("err: ") + entry, "failed when mmq__lock_wait().", src})) << entry;
        EXPECT_TRUE(logs.has({"size[64]), file[stuck], line[3] failed when mmq__lock_wait()."}));
        EXPECT_TRUE(logs.has({"file[stuck.cpp], line[4]) failed when mmq__lock_wait()."}));
        EXPECT_TRUE(logs.has({"err: mmq_dump(mqlst[", ") lock failed."}));
    }
    side->release = 1;
    // Waits until the peer has gone, so the lock is free for the calls that follow.
    EXPECT_EQ(orvex_test::wait_peer(peer, 30000), 0);
    // The failed save left the message with this process, so the same pointer can be saved again.
    // Draining exactly one message shows that the failed attempt had queued nothing.
    EXPECT_EQ(mmq_save(l.get(), 0, m, 0), 0);
    EXPECT_EQ(pb::drain(l.get(), mmq_open(l.get(), 0)).size(), 1u);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    shm_destroy(side);
    orvex_test::expect_no_names_left();
}

} // namespace
