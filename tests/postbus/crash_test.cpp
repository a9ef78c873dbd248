// Processes killed inside the list lock: at every named step of every
// operation that changes the map (the crash-point build), and at random
// moments under traffic. The survivor's next operation repairs the map;
// every message that was queued arrives exactly once with its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

#include "basekit.h"
#include "pb_test.h"
#include "peer_harness.h"

namespace {

// True once pid sleeps in a futex (its queue's event), within ms: a picker
// still on its way there would find a half-saved message and run the
// audit itself, before the creator the test is about.
bool blocked_in_futex(pid_t pid, int ms) {
    for (int i = 0; i < ms; ++i) {
        long nr = -1;
        std::ifstream("/proc/" + std::to_string(pid) + "/syscall") >> nr;
        if (nr == SYS_futex) return true;
        usleep(1000);
    }
    return false;
}

struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

const char *const k_points[] = {
    "list.add.self", "list.add.first", "list.add.links", "list.add.tail", "list.add.head",
    "list.del.only", "list.del.prev",  "list.del.next",  "list.del.first", "step.args",
    "step.begin",    "step.done",      "alloc.taken",    "free.unlinked", "save.stamped",
    "close.unlinked", "close.id",      "close.unchained", "open.id",      "open.unchained",
    "open.chained",
};

struct side_region {
    std::string name;
    pb::side_block *b;
    explicit side_region(const std::string &n)
        : name(n), b(static_cast<pb::side_block *>(shm_create(n.c_str(), 4096, nullptr))) {}
    ~side_region() { shm_destroy(b); }
};

// One run of the script killed at the n-th pass of point. True when the
// point was reached (the peer was killed there).
bool run_killed_at(const char *point, uint32_t n) {
    const std::string key = orvex_test::unique_name("crash");
    side_region side(orvex_test::unique_name("side"));
    list_ptr l(mmq_list_create(key.c_str(), 0x40000, 16));
    EXPECT_TRUE(l && side.b);
    if (!l || !side.b) return false;
    mmq_queue *s = mmq_open(l.get(), 1), *p = mmq_open(l.get(), 2), *q0 = mmq_open(l.get(), 0);
    for (uint32_t seq = 1000; seq < 1004; ++seq) {
        void *m = mmq_alloc(l.get(), 80, nullptr, 0);
        pb::fill(m, 80, seq);
        EXPECT_EQ(mmq_save(l.get(), 2, m, 1), 0);
    }
    const pid_t peer =
        orvex_test::spawn_peer("crash_script", {key, side.name, std::string(point) + ":" + std::to_string(n)});
    const int status = orvex_test::wait_peer(peer, 30000);
    const std::string where = std::string(point) + ":" + std::to_string(n);
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << where << " status " << status;

    mmq_info info{};
    EXPECT_EQ(mmq_query(l.get(), &info), 0) << where << ": the next operation gets the lock";
    // This process floats nothing: whatever floats was the dead peer's.
    EXPECT_EQ(info.float_msg_counts, 0u) << where << ": the dead holder's messages were not taken back";
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0) << where;
    const std::vector<int64_t> in_s = pb::drain(l.get(), s), in_p = pb::drain(l.get(), p),
                               in_0 = pb::drain(l.get(), q0);
    std::map<int64_t, int> seen;
    for (const auto *v : {&in_s, &in_p, &in_0})
        for (int64_t seq : *v) seen[seq] += 1;
    EXPECT_EQ(seen.count(-1), 0u) << where << ": a damaged message";
    for (auto &[seq, times] : seen) EXPECT_EQ(times, 1) << where << ": seq " << seq << " delivered twice";
    for (uint32_t seq : {1u, 2u, 6u}) {
        if (side.b->acked[seq]) {
            EXPECT_EQ(std::count(in_s.begin(), in_s.end(), seq), 1) << where << " seq " << seq;
        }
    }
    if (side.b->acked[4]) {
        EXPECT_EQ(in_0, std::vector<int64_t>{4}) << where;
    }
    // Queue 1 gets 1, 2, the message forwarded from queue 2, then 6.
    std::vector<int64_t> order = in_s;
    for (int64_t &seq : order) seq = seq >= 1000 ? 3 : seq == 6 ? 4 : seq;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << where << ": order kept";
    EXPECT_TRUE(std::is_sorted(in_p.begin(), in_p.end())) << where << ": a pick undone goes back to the head";
    for (uint32_t k = 0; k < 4; ++k) {
        const int64_t seq = 1000 + k;
        const bool left = std::count(in_p.begin(), in_p.end(), seq) == 1;
        if (!side.b->picked[k]) {
            EXPECT_TRUE(left) << where << ": seq " << seq << " was never picked";
        }
        if (side.b->acked[8 + k]) {
            EXPECT_EQ(std::count(in_s.begin(), in_s.end(), seq), 1) << where;
        }
    }
    l.reset();
    return status == 128 + SIGKILL;
}

TEST(MmqCrash, KilledAtEveryStep) {
    uint32_t kills = 0;
    for (const char *point : k_points) {
        uint32_t n = 1;
        while (n < 60 && run_killed_at(point, n)) ++n;
        EXPECT_GT(n, 1u) << point << " was never reached";
        kills += n - 1;
    }
    EXPECT_GT(kills, 50u);
    orvex_test::expect_no_names_left();
}

// A list that works: a message there and back, the buffer sound.
void expect_round_trip(mmq_list *l, const std::string &where) {
    mmq_queue *q = mmq_open(l, 1);
    void *m = mmq_alloc(l, 64, "trip", 1);
    ASSERT_TRUE(q && m) << where;
    pb::fill(m, 64, 42);
    ASSERT_EQ(mmq_save(l, 1, m, 1), 0) << where;
    EXPECT_EQ(pb::drain(l, q), std::vector<int64_t>{42}) << where;
    EXPECT_EQ(mmq_check(l, __FILE__, __LINE__), 0) << where;
}

// A creator killed while it builds the map: the next creator builds it
// again, whether the region went with the dead creator or another process
// (here the test) kept it mapped, and says why.
TEST(MmqCrash, CreatorKilledDuringTheBuild) {
    struct build_case {
        const char *point;
        bool kept; // the test maps the region through the kill
        const char *line;
    } cases[] = {
        {"build.cleared", false, "the map left by processes that all died was made again"},
        {"build.buffer", false, "the map left by processes that all died was made again"},
        {"build.magic", false, "the map left by processes that all died was made again"},
        {"build.cleared", true, "the map's build was cut short before anyone used it: built again."},
        {"build.buffer", true, "the map's build was cut short before anyone used it: built again."},
        // Complete but for its step record: taken as it is (the lock went
        // with its only user, so nobody reports a death).
        {"build.magic", true, nullptr},
    };
    for (const build_case &c : cases) {
        const std::string where = std::string(c.point) + (c.kept ? ", region kept" : "");
        SCOPED_TRACE(where);
        const std::string key = orvex_test::unique_name("build");
        void *kept = c.kept ? shm_create((key + "_shm").c_str(), 0x40000, nullptr) : nullptr;
        ASSERT_EQ(kept != nullptr, c.kept);
        EXPECT_EQ(orvex_test::wait_peer(orvex_test::spawn_peer("build_killed", {key, c.point}), 30000),
                  128 + SIGKILL);
        std::string lines;
        list_ptr l;
        {
            orvex_test::stderr_capture cap;
            l.reset(mmq_list_create(key.c_str(), 0x40000, 16));
            lines = cap.text();
        }
        ASSERT_TRUE(l) << lines;
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines, "");
        }
        expect_round_trip(l.get(), where);
        l.reset();
        if (kept) shm_destroy(kept);
    }
    orvex_test::expect_no_names_left();
}

// A holder killed inside a save leaves the lock to a new creator: its
// audit completes the save and wakes the peer waiting on that queue.
TEST(MmqCrash, ACreatorAfterADeadHolderRepairsAndWakesPickers) {
    for (const char *point : {"save.stamped", "list.del.only", "list.add.first:2"}) {
        SCOPED_TRACE(point);
        const std::string key = orvex_test::unique_name("wake");
        list_ptr l(mmq_list_create(key.c_str(), 0x40000, 16));
        ASSERT_TRUE(l);
        mmq_queue *ready = mmq_open(l.get(), 1001);
        orvex_test::peer_process waiter("waiter", {key, "9", "60000"});
        void *hello = pb::pick_within(l.get(), ready, 20000);
        ASSERT_TRUE(hello);
        mmq_free(l.get(), hello);
        ASSERT_TRUE(blocked_in_futex(waiter.pid(), 20000));
        EXPECT_EQ(orvex_test::wait_peer(orvex_test::spawn_peer("save_killed", {key, "9", point}), 30000),
                  128 + SIGKILL);
        // Nothing of this process takes the lock before the new creator.
        std::string lines;
        list_ptr second;
        {
            orvex_test::stderr_capture cap;
            second.reset(mmq_list_create(key.c_str(), 0x40000, 16));
            lines = cap.text();
        }
        ASSERT_TRUE(second);
        EXPECT_NE(lines.find("the last holder of the list lock died"), std::string::npos) << lines;
        EXPECT_EQ(waiter.wait(10000), 0) << "the waiting picker was not woken with the saved message";
        EXPECT_EQ(mmq_check(second.get(), __FILE__, __LINE__), 0);
        second.reset();
        l.reset();
    }
    orvex_test::expect_no_names_left();
}

// 50 rounds of a sender killed at a random moment while this process
// takes its messages.
TEST(MmqCrash, RandomKillsUnderTraffic) {
    std::mt19937 rng(20);
    for (int round = 0; round < 50; ++round) {
        const std::string key = orvex_test::unique_name("traffic");
        side_region side(orvex_test::unique_name("side"));
        list_ptr l(mmq_list_create(key.c_str(), 0x40000, 16));
        ASSERT_TRUE(l && side.b);
        mmq_queue *s = mmq_open(l.get(), 1);
        const pid_t peer = orvex_test::spawn_peer("traffic", {key, side.name});
        for (int i = 0; i < 20000 && !side.b->ready; ++i) usleep(1000); // 20 s for a start under load
        ASSERT_TRUE(side.b->ready);
        std::vector<int64_t> got;
        const uint32_t picks = rng() % 3000;
        for (uint32_t i = 0; i < picks; ++i) {
            uint32_t size = 0;
            if (void *m = mmq_pick(l.get(), s, 5, &size, nullptr, nullptr)) {
                got.push_back(pb::intact_seq(m, size));
                mmq_free(l.get(), m);
            }
        }
        kill(peer, SIGKILL);
        EXPECT_EQ(orvex_test::wait_peer(peer, 10000), 128 + SIGKILL);
        const uint32_t acked = side.b->acked_saves;
        const std::vector<int64_t> rest = pb::drain(l.get(), s);
        got.insert(got.end(), rest.begin(), rest.end());
        // The survivor's audit (its first pick after the kill) repairs the
        // lists and the block allocator, even after a kill inside the latter.
        ASSERT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0) << "round " << round;
        // 0, 1, ... in order, none twice, every acknowledged one there; at
        // most one more (a save cut short after it was queued).
        ASSERT_GE(got.size(), acked) << "round " << round;
        ASSERT_LE(got.size(), size_t(acked) + 1) << "round " << round;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int64_t(i)) << "round " << round;
    }
    orvex_test::expect_no_names_left();
}

} // namespace
