// Timer messages through dispatch: handled by their object on the
// component's own thread, repeated, freed when the object is gone; and a
// component torn down while its timers are pending or firing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "msg_timer.h"
#include "postbus.h"
#include "trans_kit.h"

namespace {

using orvex_test::log_capture;
using namespace std::chrono_literals;

struct time_out_call {
    std::thread::id thread;
    trans_obj *obj;
    uint32_t para1, para2;
};

// What the handlers saw, shared with the test thread.
struct seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<time_out_call> calls;
    trans_obj *created = nullptr;

    void add(const time_out_call &c) {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(c);
        cv.notify_all();
    }
    void set_created(trans_obj *o) {
        std::lock_guard<std::mutex> lk(mu);
        created = o;
        cv.notify_all();
    }
    bool wait_calls(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 30s, [&] { return calls.size() >= n; });
    }
    std::vector<time_out_call> snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return calls;
    }
};

seen *g_seen;
// Run by the time-out handler after it recorded the call (dispatch thread).
std::function<void(size_t calls_so_far)> g_after_time_out;

int on_time_out(trans_obj *o) {
    mtimer_time_out p{};
    auto *h = static_cast<msg_header *>(o->msg);
    std::memcpy(&p, static_cast<const char *>(o->msg) + (h->form & MSG_FORM_SIZE_MASK), sizeof p);
    size_t n = 0;
    if (g_seen) {
        g_seen->add({std::this_thread::get_id(), o, p.para1, p.para2});
        n = g_seen->snapshot().size();
    }
    trans_release_msg(o, o->msg);
    if (g_after_time_out) g_after_time_out(n);
    return 0;
}

// The transaction kit's application with the time-out event registered on
// its session class, a timer context, and optionally a dispatch thread.
struct timer_app : tk::app {
    std::thread dispatcher;
    std::thread::id dispatch_id;
    std::atomic<bool> quit{false};

    explicit timer_app(uint32_t id = 5) : tk::app(id) {
        const pack_def *d[] = {&pack_type_mtimer_time_out};
        kindreg_reg_types(reg, 1, d);
        kindreg_reg_event(sess, &pack_type_mtimer_time_out, on_time_out);
        comp.timer_ctx = timer_ex_ctx_create("tmd", nullptr);
    }
    void run() {
        dispatcher = std::thread([this] {
            while (!quit.load()) trans_dispatch(&comp, tbl, 20);
        });
        dispatch_id = dispatcher.get_id();
    }
    void halt() {
        if (!dispatcher.joinable()) return;
        quit = true;
        mmq_pick_cancel(list, comp.queue);
        dispatcher.join();
    }
    // The teardown order postbus.h gives.
    ~timer_app() {
        halt();
        trans_destroy_table(tbl);
        tbl = nullptr;
        if (list) mmq_close(list, comp.id);
        timer_ex_ctx_destroy(comp.timer_ctx);
        g_seen = nullptr;
        g_after_time_out = nullptr;
    }
    uint32_t count(int32_t c) { return timer_ex_ctx_count(comp.timer_ctx, c, 0); }
    uint32_t queued() {
        uint32_t n = 0;
        while (void *m = mmq_pick(list, comp.queue, 0, nullptr, nullptr, nullptr)) {
            mmq_free(list, m);
            ++n;
        }
        return n;
    }
};

bool wait_until(const std::function<bool()> &done) {
    for (int i = 0; i < 30000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(TimerDispatch, OneShotReachesItsObjectOnTheDispatchThread) {
    timer_app a;
    seen s;
    g_seen = &s;
    std::atomic<mtimer *> timer{nullptr};
    tk::action = [&](int which, trans_obj *o) {
        if (which == tk::SESS_CREATE) {
            s.set_created(o);
            timer = mtimer_start(o->comp, 5, TIMER_EX_ONCE, o->handle, 0xA1, 0xB2);
        }
        return which;
    };
    a.run();
    ASSERT_NE(a.send("t_open", tk::magic_of("t_open"), 0), nullptr);
    ASSERT_TRUE(s.wait_calls(1));
    a.halt();
    ASSERT_NE(timer.load(), nullptr);
    std::vector<time_out_call> calls = s.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, a.dispatch_id);
    EXPECT_EQ(calls[0].obj, s.created);
    EXPECT_EQ(calls[0].para1, 0xA1u);
    EXPECT_EQ(calls[0].para2, 0xB2u);
    EXPECT_EQ(a.queued(), 0u) << "one message only";
    // The callback counts its send once the send has returned, which may
    // be after the dispatch thread handled the message.
    EXPECT_TRUE(wait_until([&] { return a.count(TIMER_EX_SENT) >= 1; }));
    EXPECT_EQ(a.count(TIMER_EX_SENT), 1u);
    log_capture cap;
    EXPECT_EQ(mtimer_stop(timer.load()), 0);
    EXPECT_TRUE(cap.has({"invalid timer"})) << "freed after it fired";
}

// A periodic timer keeps waking its object until its handler stops it;
// every message sent is delivered once, none after the stop.
TEST(TimerDispatch, PeriodicRepeatsUntilItsHandlerStopsIt) {
    timer_app a;
    seen s;
    g_seen = &s;
    std::atomic<mtimer *> timer{nullptr};
    std::atomic<bool> stopped{false};
    tk::action = [&](int which, trans_obj *o) {
        if (which == tk::SESS_CREATE) timer = mtimer_start(o->comp, 2, 1, o->handle, 7, 8);
        return which;
    };
    g_after_time_out = [&](size_t n) {
        if (n == 5) {
            mtimer_stop(timer.load());
            stopped = true;
        }
    };
    a.run();
    ASSERT_NE(a.send("t_open", tk::magic_of("t_open"), 0), nullptr);
    ASSERT_TRUE(s.wait_calls(5));
    ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
    // Messages already queued at the stop are still delivered.
    const uint32_t sent = a.count(TIMER_EX_SENT);
    EXPECT_TRUE(wait_until([&] { return s.snapshot().size() >= sent; }));
    a.halt();
    std::vector<time_out_call> calls = s.snapshot();
    EXPECT_EQ(calls.size(), sent);
    EXPECT_EQ(a.count(TIMER_EX_SENT), sent) << "sent after the stop";
    EXPECT_EQ(a.count(TIMER_EX_STOPPED), 1u);
    for (const auto &c : calls) {
        EXPECT_EQ(c.thread, a.dispatch_id);
        EXPECT_EQ(c.para1, 7u);
        EXPECT_EQ(c.para2, 8u);
    }
    EXPECT_EQ(a.queued(), 0u);
}

// The object went away before its timer fired: the dispatcher frees the
// message as addressed to an unknown object, once.
TEST(TimerDispatch, MessageForADestroyedObjectIsFreedAsUnknown) {
    timer_app a;
    seen s;
    g_seen = &s;
    ASSERT_NE(a.send("t_open", tk::magic_of("t_open"), 0), nullptr);
    ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
    trans_obj *o = tk::calls.back().obj;
    const uint32_t handle = o->handle;
    ASSERT_EQ(trans_destroy_obj(o, 0), 0);
    mmq_info before{};
    ASSERT_EQ(mmq_query(a.list, &before), 0);

    log_capture cap;
    ASSERT_NE(mtimer_start(&a.comp, 1, TIMER_EX_ONCE, handle, 3, 4), nullptr);
    ASSERT_TRUE(wait_until([&] { return a.count(TIMER_EX_SENT) == 1; }));
    EXPECT_EQ(trans_dispatch(&a.comp, a.tbl, 30000), -3);
    EXPECT_TRUE(cap.has({"unknwn trans-obj for msg[", "type[mtimer_time_out]", "postbus/msg_transaction"}));
    EXPECT_TRUE(s.snapshot().empty());

    mmq_info after{};
    ASSERT_EQ(mmq_query(a.list, &after), 0);
    EXPECT_EQ(after.alloc - before.alloc, 1u) << "the timer message";
    EXPECT_EQ(after.free - before.free, 1u) << "freed once";
    EXPECT_EQ(after.float_msg_counts, 0u);
    EXPECT_EQ(mmq_check(a.list, __FILE__, __LINE__), 0);
    EXPECT_EQ(a.queued(), 0u);
}

// ---- teardown ----

// Destroying the table stops every timer of its component, pending or
// periodic; a timer of another component is left running.
TEST(TimerTeardown, TableDestroyStopsPendingTimers) {
    timer_app a;
    timer_app b(6);
    std::vector<mtimer *> mine;
    for (int i = 0; i < 25; ++i) {
        const uint32_t ms = i < 5 ? 0 : 600000;
        const int32_t mode = i < 15 ? TIMER_EX_ONCE : 1;
        mine.push_back(mtimer_start(&a.comp, ms, mode, 100 + i, i, 0));
        ASSERT_NE(mine.back(), nullptr);
    }
    mtimer *b_long = mtimer_start(&b.comp, 600000, TIMER_EX_ONCE, 1, 1, 1);
    mtimer *b_tick = mtimer_start(&b.comp, 2, 1, 2, 2, 2);
    ASSERT_NE(b_long, nullptr);
    ASSERT_NE(b_tick, nullptr);

    ASSERT_EQ(trans_destroy_table(a.tbl), 0);
    a.tbl = nullptr;
    // Fired (the 0 ms ones that were quick) or stopped, each exactly once.
    const uint32_t sent = a.count(TIMER_EX_SENT);
    EXPECT_EQ(a.count(TIMER_EX_STOPPED) + sent, 25u);
    EXPECT_GE(a.count(TIMER_EX_STOPPED), 20u);
    EXPECT_EQ(mtimer_stop_comp(&a.comp), 0u) << "none left";
    EXPECT_EQ(a.queued(), sent);
    EXPECT_EQ(mmq_pick(a.list, a.comp.queue, 50, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(a.count(TIMER_EX_SENT), sent);

    // b's timers live on.
    EXPECT_EQ(b.count(TIMER_EX_STOPPED), 0u);
    for (int i = 0; i < 2; ++i) {
        void *m = mmq_pick(b.list, b.comp.queue, 30000, nullptr, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        mmq_free(b.list, m);
    }
    EXPECT_EQ(mtimer_stop(b_long), 0);
    EXPECT_EQ(mtimer_stop(b_tick), 0);
    EXPECT_EQ(b.count(TIMER_EX_STOPPED), 2u);
}

// Holds one fire of one timer inside the callback until released.
struct fire_gate {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<mtimer *> target{nullptr};
    bool entered = false, open = false;
};
std::atomic<fire_gate *> g_gate{nullptr};

void gate_hook(mtimer *t) {
    fire_gate *g = g_gate.load();
    if (!g || t != g->target.load()) return;
    std::unique_lock<std::mutex> lk(g->mu);
    if (g->entered) return;
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
}

// A callback in the middle of sending when the component goes away: the
// destroy waits for it, and nothing is sent after it returned.
TEST(TimerTeardown, DestroyWaitsForARunningCallback) {
    fire_gate gate;
    timer_app a;
    timer_app b(6);
    mtimer *other = mtimer_start(&b.comp, 600000, TIMER_EX_ONCE, 1, 1, 1);
    ASSERT_NE(other, nullptr);
    // Not under gate.mu: the hook takes it inside the timer registry.
    g_gate = &gate;
    mtimer__fire_hook = gate_hook;
    gate.target = mtimer_start(&a.comp, 3, 1, 9, 1, 2);
    ASSERT_NE(gate.target.load(), nullptr);
    {
        std::unique_lock<std::mutex> lk(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lk, 30s, [&] { return gate.entered; }));
    }
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        trans_destroy_table(a.tbl);
        done = true;
    });
    // A destroy that did not wait would be seen done here.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    {
        std::lock_guard<std::mutex> lk(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    }
    destroyer.join();
    a.tbl = nullptr;
    mtimer__fire_hook = nullptr;
    g_gate = nullptr;
    EXPECT_EQ(a.count(TIMER_EX_STOPPED), 1u);
    const uint32_t sent = a.count(TIMER_EX_SENT);
    EXPECT_GE(sent, 1u) << "the held fire completed its send";
    EXPECT_EQ(a.queued(), sent);
    EXPECT_EQ(mmq_pick(a.list, a.comp.queue, 50, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(b.count(TIMER_EX_STOPPED), 0u);
    EXPECT_EQ(mtimer_stop(other), 0);
    EXPECT_EQ(b.count(TIMER_EX_STOPPED), 1u);
}

// Components torn down at random moments while their timers fire: the
// sanitizers see any callback that touches a freed list or timer.
TEST(TimerTeardown, DestroyWhileFiring) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 60; ++round) {
        timer_app a;
        for (int i = 0; i < 16; ++i)
        {
            const bool once = rng() % 2;
            const uint32_t ms = once ? rng() % 3 : 1 + rng() % 2;
            ASSERT_NE(mtimer_start(&a.comp, ms, once ? TIMER_EX_ONCE : 1, i + 1, i, round), nullptr);
        }
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_EQ(trans_destroy_table(a.tbl), 0);
        a.tbl = nullptr;
        const uint32_t sent = a.count(TIMER_EX_SENT);
        EXPECT_EQ(mtimer_stop_comp(&a.comp), 0u);
        EXPECT_EQ(a.queued(), sent) << "round " << round;
        EXPECT_EQ(a.count(TIMER_EX_SEND_FAILS), 0u);
        // Once the table is gone the list may go before the timer context:
        // a timer still firing would write to freed memory.
        mmq_close(a.list, a.comp.id);
        mmq_list_destroy(a.list);
        a.list = nullptr;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Every order of a component's teardown steps, with timers pending that
// its table started, that it started without the table, one periodic and
// one stopped already: nothing reads a freed context, list or timer (the
// sanitizers see it), and a name used after its context went is only
// reported. A list gone before the table takes the held messages with it.
TEST(TimerTeardown, EveryOrderOfTheStepsIsSafe) {
    enum step { table, stop_comp, close, ctx, list };
    std::vector<int> order = {table, stop_comp, close, ctx, list};
    int orders = 0;
    do {
        ++orders;
        std::string name;
        for (int s : order) name += "TSCXL"[s];
        SCOPED_TRACE(name);
        log_capture cap;
        std::vector<mtimer *> names;
        {
            timer_app a;
            tk::action = [&](int which, trans_obj *o) {
                if (which == tk::SESS_CREATE) {
                    names.push_back(mtimer_start(o->comp, 1, 1, o->handle, 1, 1));
                    names.push_back(mtimer_start(o->comp, 600000, TIMER_EX_ONCE, o->handle, 2, 2));
                }
                return which;
            };
            ASSERT_NE(a.send("t_open", tk::magic_of("t_open"), 0), nullptr);
            ASSERT_EQ(a.dispatch(), tk::SESS_CREATE);
            a.comp.tbl = nullptr; // started without the table
            names.push_back(mtimer_start(&a.comp, 1, 1, 9, 3, 3));
            names.push_back(mtimer_start(&a.comp, 600000, TIMER_EX_ONCE, 9, 4, 4));
            mtimer *gone = mtimer_start(&a.comp, 600000, TIMER_EX_ONCE, 9, 5, 5);
            ASSERT_EQ(mtimer_stop(gone), 0);
            names.push_back(gone);
            a.comp.tbl = a.tbl;
            for (mtimer *t : names) ASSERT_NE(t, nullptr);
            bool ctx_gone = false;
            for (int s : order) {
                switch (s) {
                case table:
                    trans_destroy_table(a.tbl);
                    a.tbl = a.comp.tbl = nullptr;
                    break;
                case stop_comp: mtimer_stop_comp(&a.comp); break;
                case close:
                    if (a.list) mmq_close(a.list, a.comp.id);
                    break;
                case ctx:
                    EXPECT_EQ(timer_ex_ctx_destroy(a.comp.timer_ctx), 0);
                    a.comp.timer_ctx = nullptr;
                    ctx_gone = true;
                    {
                        // Its timers went with it.
                        cap.clear();
                        EXPECT_EQ(mtimer_stop(names[3]), 0);
                        EXPECT_TRUE(cap.has({"invalid timer"}));
                    }
                    break;
                case list:
                    // comp.list keeps the gone address: the table must not use it.
                    mmq_list_destroy(a.list);
                    a.list = nullptr;
                    break;
                }
            }
            ASSERT_TRUE(ctx_gone);
            // Whatever the order, each name is now unknown.
            cap.clear();
            for (mtimer *t : names) EXPECT_EQ(mtimer_stop(t), 0);
            EXPECT_EQ(mtimer_stop_comp(&a.comp), 0u);
            size_t invalid = 0;
            for (const std::string &l : cap.lines()) invalid += l.find("invalid timer") != std::string::npos;
            EXPECT_EQ(invalid, names.size());
            a.comp.queue = nullptr;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

// A name outlives its timer without ever naming another: stops of fired
// and of stopped timers, whose records a newer timer may have reused,
// leave the newer timers running.
TEST(TimerNames, AStaleNameNeverStopsANewerTimer) {
    timer_app a;
    log_capture cap;
    std::vector<mtimer *> fired;
    for (uint32_t i = 0; i < 32; ++i) {
        fired.push_back(mtimer_start(&a.comp, 1, TIMER_EX_ONCE, i, i, 0));
        ASSERT_NE(fired.back(), nullptr);
    }
    ASSERT_TRUE(wait_until([&] { return a.count(TIMER_EX_SENT) == 32; }));
    mtimer *stopped = mtimer_start(&a.comp, 600000, TIMER_EX_ONCE, 99, 0, 0);
    ASSERT_EQ(mtimer_stop(stopped), 0);
    std::vector<mtimer *> fresh;
    for (uint32_t i = 0; i < 33; ++i) {
        fresh.push_back(mtimer_start(&a.comp, 600000, TIMER_EX_ONCE, 100 + i, i, 0));
        ASSERT_NE(fresh.back(), nullptr);
    }
    const uint32_t stops = a.count(TIMER_EX_STOPPED);
    cap.clear();
    for (mtimer *t : fired) EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_EQ(mtimer_stop(stopped), 0);
    EXPECT_EQ(a.count(TIMER_EX_STOPPED), stops) << "a stale name stopped a newer timer";
    size_t invalid = 0;
    for (const std::string &l : cap.lines()) invalid += l.find("invalid timer") != std::string::npos;
    EXPECT_EQ(invalid, 33u);
    // Each newer one is still live: its own stop takes it.
    for (mtimer *t : fresh) EXPECT_EQ(mtimer_stop(t), 0);
    EXPECT_EQ(a.count(TIMER_EX_STOPPED), stops + 33);
    EXPECT_EQ(a.queued(), 32u);
}

} // namespace
