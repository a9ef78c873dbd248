// Timers that arrive as messages on the component's own queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "msg_timer.h"
#include "postbus.h"

namespace {
using orvex_test::log_capture;

constexpr uint32_t kDataOffset = (15u & ~3u) + 48u; // header of "mtimer_time_out"

struct comp_env {
    mmq_list *list = nullptr;
    trans_component comp{};
    explicit comp_env(uint32_t map_size = 0x80000, uint32_t id = 5, mlogf_file *log = nullptr) {
        list = mmq_list_create(nullptr, map_size, 8);
        std::memcpy(comp.tag, "test", 4);
        comp.name = "tm";
        comp.id = id;
        comp.list = list;
        comp.queue = mmq_open(list, id);
        comp.timer_ctx = timer_ex_ctx_create("tm", log);
    }
    ~comp_env() {
        mtimer_stop_comp(&comp);
        timer_ex_ctx_destroy(comp.timer_ctx);
        mmq_list_destroy(list);
    }
    // The next message of the component's queue, waiting up to ms.
    msg_header *pick(uint32_t ms) {
        uint32_t size = 0, owner = 0, tick = 0;
        return static_cast<msg_header *>(mmq_pick(list, comp.queue, ms, &size, &owner, &tick));
    }
    uint32_t count(int32_t c) { return timer_ex_ctx_count(comp.timer_ctx, c, 0); }
    // Allocates until not even the smallest message fits.
    std::vector<void *> fill() {
        std::vector<void *> held;
        for (uint32_t size : {0x1000u, 0x100u, 8u})
            while (void *b = mmq_alloc(list, size, __FILE__, __LINE__)) held.push_back(b);
        return held;
    }
    bool wait_count(int32_t c, uint32_t n) {
        for (int i = 0; i < 30000 && count(c) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count(c) == n;
    }
};

void expect_time_out(const msg_header *m, uint32_t handle, uint32_t p1, uint32_t p2) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, MTIMER_TIME_OUT_MAGIC);
    EXPECT_EQ(std::string(m->type, 15), "mtimer_time_out");
    EXPECT_EQ(m->from, 5u);
    EXPECT_EQ(m->to, 5u);
    EXPECT_EQ(m->from_handle, 0u);
    EXPECT_EQ(m->to_handle, handle);
    uint32_t p[2];
    std::memcpy(p, reinterpret_cast<const char *>(m) + kDataOffset, 8);
    EXPECT_EQ(p[0], p1);
    EXPECT_EQ(p[1], p2);
}

TEST(MsgTimer, OneShotSendsOneMessageAndIsFreed) {
    comp_env e;
    log_capture cap;
    mtimer *t = mtimer_start(&e.comp, 5, TIMER_EX_ONCE, 0x1234, 0xAA, 0xBB);
    ASSERT_NE(t, nullptr);
    msg_header *m = e.pick(30000);
    expect_time_out(m, 0x1234, 0xAA, 0xBB);
    if (m) mmq_free(e.list, m);
    EXPECT_EQ(e.count(TIMER_EX_STARTED), 1u);
    // The sent count is added after the save; wait for it, bounded.
    for (int i = 0; i < 30000 && e.count(TIMER_EX_SENT) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(e.count(TIMER_EX_SENT), 1u);
    EXPECT_EQ(e.pick(100), nullptr);
    // Stopping it now must only report it (it was freed after it fired).
    EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_TRUE(cap.has({"err: mtimer_stop( timer:", "invalid timer", "postbus/msg_timer"}));
    EXPECT_EQ(e.count(TIMER_EX_STOPPED), 0u);
}

TEST(MsgTimer, DefIsShipped) {
    EXPECT_EQ(pack_type_mtimer_time_out.magic, MTIMER_TIME_OUT_MAGIC);
    EXPECT_EQ(pack_type_mtimer_time_out.size, 8u);
}

TEST(MsgTimer, PeriodicRepeatsUntilStopped) {
    comp_env e;
    mtimer *t = mtimer_start(&e.comp, 2, 1, 7, 1, 2);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 3; ++i) {
        msg_header *m = e.pick(30000);
        expect_time_out(m, 7, 1, 2);
        if (m) mmq_free(e.list, m);
    }
    EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_EQ(e.count(TIMER_EX_STOPPED), 1u);
    // After stop returned no further message is made.
    uint32_t sent = e.count(TIMER_EX_SENT);
    while (msg_header *m = e.pick(0)) mmq_free(e.list, m);
    EXPECT_EQ(e.pick(50), nullptr);
    EXPECT_EQ(e.count(TIMER_EX_SENT), sent);
}

TEST(MsgTimer, StopBeforeFiringSendsNothing) {
    comp_env e;
    mtimer *t = mtimer_start(&e.comp, 600000, TIMER_EX_ONCE, 1, 2, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_EQ(e.pick(50), nullptr);
    EXPECT_EQ(e.count(TIMER_EX_STOPPED), 1u);
    EXPECT_EQ(e.count(TIMER_EX_SENT), 0u);
}

TEST(MsgTimer, ForeignAndNullPointersAreReported) {
    log_capture cap;
    char junk[64];
    std::memcpy(junk, "timr", 4); // even with the tag: not one of ours
    EXPECT_EQ(mtimer_stop(reinterpret_cast<mtimer *>(junk)), 0);
    EXPECT_EQ(mtimer_stop(nullptr), 0);
    EXPECT_TRUE(cap.has({"invalid timer"}));
}

TEST(MsgTimer, StartWithoutContextFails) {
    log_capture cap;
    trans_component c{};
    EXPECT_EQ(mtimer_start(&c, 1, TIMER_EX_ONCE, 1, 1, 1), nullptr);
    EXPECT_EQ(mtimer_start(nullptr, 1, TIMER_EX_ONCE, 1, 1, 1), nullptr);
    EXPECT_TRUE(cap.has({"mtimer_start( comp:", "fail when timer_ex_start"}));
    comp_env e;
    EXPECT_EQ(mtimer_start(&e.comp, 0, 1, 1, 1, 1), nullptr); // periodic with 0 ms
    EXPECT_EQ(e.count(TIMER_EX_START_FAILS), 1u);
}

TEST(MsgTimer, FullListCountsFailedMessage) {
    comp_env e;
    ASSERT_NE(e.list, nullptr);
    log_capture cap;
    std::vector<void *> held = e.fill();
    ASSERT_FALSE(held.empty());
    ASSERT_NE(mtimer_start(&e.comp, 1, TIMER_EX_ONCE, 9, 1, 1), nullptr);
    for (int i = 0; i < 30000 && e.count(TIMER_EX_SEND_FAILS) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(e.count(TIMER_EX_SEND_FAILS), 1u);
    EXPECT_EQ(e.count(TIMER_EX_SENT), 0u);
    EXPECT_TRUE(cap.has({"mtimer_callback( timer:", "fail when msg_calloc"}));
    for (void *b : held) mmq_free(e.list, b);
    EXPECT_EQ(e.pick(50), nullptr);
}

// A timer message takes the room of its 8-byte record: it arrives on a
// full bus with a few KiB, or a few hundred bytes, left.
TEST(MsgTimer, MessageFitsWhereItsRecordFits) {
    for (uint32_t left : {0x8000u, 0x1000u, 0x100u}) {
        SCOPED_TRACE(testing::Message() << "bytes left " << left);
        comp_env e(0x100000);
        ASSERT_NE(e.list, nullptr);
        void *hole = mmq_alloc(e.list, left, __FILE__, __LINE__);
        std::vector<void *> held = e.fill();
        ASSERT_NE(hole, nullptr);
        mmq_free(e.list, hole);
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_NE(mtimer_start(&e.comp, 1, TIMER_EX_ONCE, 0x50 + i, i, 0), nullptr);
            for (int w = 0; w < 30000 && e.count(TIMER_EX_SENT) + e.count(TIMER_EX_SEND_FAILS) <= i; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(e.count(TIMER_EX_SEND_FAILS), 0u);
            msg_header *m = e.pick(30000);
            expect_time_out(m, 0x50 + i, i, 0);
            if (m) {
                EXPECT_EQ(m->size, kDataOffset + ((8 + 4) & ~3u)); // as made: nothing to shrink
                mmq_free(e.list, m);
            }
        }
        EXPECT_EQ(e.count(TIMER_EX_SENT), 3u);
        for (void *b : held) mmq_free(e.list, b);
    }
}

// Stops racing fires: each timer freed once (ASan sees a double free or a
// use after free), and no message for a timer whose stop took it before
// its fire could begin (the stop that did not report "invalid timer").
TEST(MsgTimer, StopRacingFire) {
    comp_env e(0x400000);
    log_capture cap;
    std::mt19937 rng(12345);
    constexpr int kRounds = 2000;
    std::set<uint32_t> handles, won;
    uint32_t stops = 0;
    for (int i = 0; i < kRounds; ++i) {
        uint32_t ms = rng() % 3;
        mtimer *t = mtimer_start(&e.comp, ms, TIMER_EX_ONCE, 1000 + i, i, 0);
        ASSERT_NE(t, nullptr);
        if (rng() % 4) std::this_thread::yield();
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        if (rng() % 2) {
            // Fires log nothing here, so a new line is this stop's report.
            const size_t lines = cap.count();
            mtimer_stop(t);
            if (cap.count() == lines) won.insert(1000 + i);
            ++stops;
        }
        if (i % 64 == 0)
            while (msg_header *m = e.pick(0)) {
                EXPECT_TRUE(handles.insert(m->to_handle).second) << "two messages for one timer";
                mmq_free(e.list, m);
            }
    }
    // Every timer either fired once or was stopped (counted once).
    uint32_t sent = 0;
    for (int i = 0; i < 300000; ++i) {
        sent = e.count(TIMER_EX_SENT);
        if (sent + e.count(TIMER_EX_STOPPED) >= uint32_t(kRounds)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(e.count(TIMER_EX_SEND_FAILS), 0u);
    EXPECT_LE(e.count(TIMER_EX_STOPPED), stops);
    // Fired or stopped, never both and never neither.
    EXPECT_EQ(sent + e.count(TIMER_EX_STOPPED), uint32_t(kRounds));
    while (msg_header *m = e.pick(0)) {
        EXPECT_TRUE(handles.insert(m->to_handle).second) << "two messages for one timer";
        mmq_free(e.list, m);
    }
    EXPECT_EQ(handles.size(), sent);
    EXPECT_EQ(won.size(), e.count(TIMER_EX_STOPPED));
    for (uint32_t h : won) EXPECT_EQ(handles.count(h), 0u) << "a message for stopped timer " << h;
}

// A stop that returns before a fire began leaves no message: with long
// delays every stop wins.
TEST(MsgTimer, StoppedTimersNeverSend) {
    comp_env e(0x400000);
    std::vector<mtimer *> ts;
    for (int i = 0; i < 500; ++i) ts.push_back(mtimer_start(&e.comp, 60000 + i, i % 2 ? 1 : TIMER_EX_ONCE, i, i, i));
    for (mtimer *t : ts) EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_EQ(e.count(TIMER_EX_STOPPED), 500u);
    EXPECT_EQ(e.pick(50), nullptr);
    EXPECT_EQ(e.count(TIMER_EX_SENT), 0u);
}

// A fresh directory, removed with everything in it.
struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        char t[] = "/tmp/orvtimerXXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

std::string ptr(const void *p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
}

// The journal's lines, each checked for its time prefix and returned
// without it.
std::vector<std::string> journal_texts(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}, )");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << all.substr(at);
            break;
        }
        std::string line = all.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            out.push_back(line.substr(m.length(0)));
        } else {
            ADD_FAILURE() << "no time prefix: " << line;
        }
        at = end + 2;
    }
    return out;
}

// The timer context's journal and its five counters over the main cases:
// a one-shot that fires, one stopped before it fires, a refused start and
// a fire that finds the list full.
TEST(MsgTimerJournal, LinesAndCounters) {
    temp_dir tmp;
    const auto file = tmp.path / "timers.log";
    mlogf_file *log = mlogf_create(0, file.c_str(), 0, "timers", 0, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    std::vector<std::string> want;
    std::string fired_enter, fired_return;
    {
        comp_env e(0x80000, 5, log);
        const std::string comp = ptr(&e.comp);
        auto start_text = [&](const char *args) { return "mtimer_start( comp:" + comp + ", " + args + " )"; };

        mtimer *fired = mtimer_start(&e.comp, 1, TIMER_EX_ONCE, 0x10, 0x1, 0x2);
        ASSERT_NE(fired, nullptr);
        msg_header *m = e.pick(30000);
        ASSERT_NE(m, nullptr);
        mmq_free(e.list, m);
        ASSERT_TRUE(e.wait_count(TIMER_EX_SENT, 1));
        const char *a1 = "ms:1, mode:2, handle:0x10, para1:0x1, para2:0x2";
        fired_enter = "mtimer_callback( timer:" + ptr(fired) + " ) enter";
        fired_return = "mtimer_callback( timer:" + ptr(fired) + " ) return";
        want.insert(want.end(), {start_text(a1) + " enter", start_text(a1) + " return " + ptr(fired), fired_enter,
                                 fired_return});
        EXPECT_EQ(e.count(TIMER_EX_STARTED), 1u);

        mtimer *stopped = mtimer_start(&e.comp, 600000, TIMER_EX_ONCE, 0x20, 0x3, 0x4);
        ASSERT_NE(stopped, nullptr);
        EXPECT_EQ(mtimer_stop(stopped), 0);
        const char *a2 = "ms:600000, mode:2, handle:0x20, para1:0x3, para2:0x4";
        want.insert(want.end(), {start_text(a2) + " enter", start_text(a2) + " return " + ptr(stopped),
                                 "mtimer_stop( timer:" + ptr(stopped) + " ) enter"});
        EXPECT_EQ(e.count(TIMER_EX_STOPPED), 1u);

        EXPECT_EQ(mtimer_start(&e.comp, 0, 1, 0x30, 0x5, 0x6), nullptr); // periodic with 0 ms
        want.push_back(start_text("ms:0, mode:1, handle:0x30, para1:0x5, para2:0x6") + " enter");
        EXPECT_EQ(e.count(TIMER_EX_START_FAILS), 1u);

        std::vector<void *> held = e.fill();
        mtimer *starved = mtimer_start(&e.comp, 1, TIMER_EX_ONCE, 0x40, 0x7, 0x8);
        ASSERT_NE(starved, nullptr);
        ASSERT_TRUE(e.wait_count(TIMER_EX_SEND_FAILS, 1));
        for (void *b : held) mmq_free(e.list, b);
        const char *a4 = "ms:1, mode:2, handle:0x40, para1:0x7, para2:0x8";
        want.insert(want.end(), {start_text(a4) + " enter", start_text(a4) + " return " + ptr(starved),
                                 "mtimer_callback( timer:" + ptr(starved) + " ) enter"});

        EXPECT_EQ(e.count(TIMER_EX_STARTED), 3u);
        EXPECT_EQ(e.count(TIMER_EX_STOPPED), 1u);
        EXPECT_EQ(e.count(TIMER_EX_SENT), 1u);
        EXPECT_EQ(e.count(TIMER_EX_START_FAILS), 1u);
        EXPECT_EQ(e.count(TIMER_EX_SEND_FAILS), 1u);
    }
    mlogf_destroy(log);
    std::vector<std::string> got = journal_texts(file);
    // A quick fire may write its lines before its start's return line.
    auto at = [&](const std::string &t) { return std::find(got.begin(), got.end(), t) - got.begin(); };
    EXPECT_LT(at(fired_enter), at(fired_return));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

} // namespace

// A component going away with timers pending: all stopped and freed, and
// none of them sends afterwards.
TEST(MsgTimerComp, StopCompWithTimersPending) {
    comp_env e;
    comp_env other(0x80000, 6);
    mtimer *keep = mtimer_start(&other.comp, 600000, TIMER_EX_ONCE, 1, 1, 1);
    ASSERT_NE(keep, nullptr);
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(mtimer_start(&e.comp, i % 5 ? 600000 : 1, i % 2 ? 1 : TIMER_EX_ONCE, i, i, i), nullptr);
    uint32_t n = mtimer_stop_comp(&e.comp);
    EXPECT_LE(n, 50u);
    EXPECT_GE(n, 40u); // the long ones at least
    uint32_t sent = e.count(TIMER_EX_SENT);
    while (msg_header *m = e.pick(0)) mmq_free(e.list, m);
    EXPECT_EQ(e.pick(50), nullptr);
    EXPECT_EQ(e.count(TIMER_EX_SENT), sent);
    EXPECT_EQ(mtimer_stop_comp(&e.comp), 0u);
    // Another component's timer is left alone.
    EXPECT_EQ(other.count(TIMER_EX_STOPPED), 0u);
    EXPECT_EQ(mtimer_stop(keep), 0);
    EXPECT_EQ(other.count(TIMER_EX_STOPPED), 1u);
}
