// The timer service: one-shot and periodic timers, stops before, during and
// from inside a callback, harmless stops, ids, destroy with timers pending,
// and many threads at once (this binary also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "timer_ex_internal.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

constexpr auto k_limit = 20s; // every wait of these tests ends by then

// A context for one test.
struct ctx_guard {
    // The log is null, and a failed create leaves ctx null, which the destructor skips. A test
    // that declares the guard before its counters destroys the context after them, so by the end
    // of the test each timer must have fired, been stopped or be far from due.
    timer_ex_ctx *ctx = timer_ex_ctx_create("timer_test", nullptr);
    ~ctx_guard() {
        if (ctx) timer_ex_ctx_destroy(ctx);
    }
};

// Counts its fires and lets a test wait for a number of them.
struct counter {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu together with at. One lock covers both updates, so at holds one entry per fire
    // and at[0] is the time of the first.
    int fired = 0;
    std::vector<clk::time_point> at;
    // Notifies while mu is still held: a waiter has to take mu again before it returns, so a
    // counter on the waiter's stack cannot go away in the middle of notify_all.
    static int32_t cb(void *arg) {
        auto *c = static_cast<counter *>(arg);
        std::lock_guard<std::mutex> lk(c->mu);
        ++c->fired;
        c->at.push_back(clk::now());
        c->cv.notify_all();
        return 0;
    }
    // True once at least n fires were counted, possibly more, and false after k_limit. The
    // predicate is checked before sleeping, so fires from before the call count too.
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, k_limit, [&] { return fired >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lk(mu);
        return fired;
    }
};

// A callback that says it entered and waits to be let go.
struct gate {
    std::mutex mu;
    std::condition_variable cv;
    // These flags go from false to true once and are never reset, so a test needs a fresh gate for
    // each round.
    bool entered = false, open = false, finished = false;
    int calls = 0;
    static int32_t cb(void *arg) {
        auto *g = static_cast<gate *>(arg);
        std::unique_lock<std::mutex> lk(g->mu);
        ++g->calls;
        g->entered = true;
        g->cv.notify_all();
        // The wait is bounded so that a test which fails before let_go() cannot block the callback
        // for good. Its result is ignored: finished is set after a timeout as well.
        g->cv.wait_for(lk, k_limit, [g] { return g->open; });
        g->finished = true;
        return 0;
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, k_limit, [&] { return entered; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
    bool is_finished() {
        std::lock_guard<std::mutex> lk(mu);
        return finished;
    }
};

// Fires after every timer of c due before ms has had its turn: deadlines
// come up in order, so once it fired the earlier ones are decided.
void wait_past(timer_ex_ctx *c, uint32_t ms) {
    // The sentinel lives on this stack, so the function must not return normally before it has
    // fired. Its ms count from this call, not from the start of the timers under test. A failed
    // ASSERT here ends just this helper; the calling test runs on.
    counter sentinel;
    ASSERT_NE(timer_ex_start(c, ms, TIMER_EX_ONCE, counter::cb, &sentinel), 0u);
    ASSERT_TRUE(sentinel.wait_for(1));
}

} // namespace

TEST(BasekitTimer, AOneShotFiresOnceAndIsThenUnknown) {
    ctx_guard g;
    ASSERT_NE(g.ctx, nullptr);
    counter c;
    // Taken before the start call, so the time measured covers the whole delay. Taken afterwards,
    // a preempted thread could see less than 30 ms for a timer that kept its time.
    const auto t0 = clk::now();
    const uint32_t id = timer_ex_start(g.ctx, 30, TIMER_EX_ONCE, counter::cb, &c);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(c.wait_for(1));
    EXPECT_GE(c.at[0] - t0, 30ms); // never early
    // The sentinel is due at least 130 ms after t0. Had the timer wrongly repeated every 30 ms,
    // its fires at 60, 90 and 120 ms would be counted by then.
    wait_past(g.ctx, 100);
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(timer_ex_stop(g.ctx, id), 1); // fired already: nothing to stop
}

TEST(BasekitTimer, APeriodicTimerRepeatsAtItsPeriodUntilStopped) {
    ctx_guard g;
    counter c;
    const auto t0 = clk::now();
    // Modes 0 and 1 both repeat. Each round has its own counter, which dies at the end of the
    // round, so no callback may still use it once the stop has returned.
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        counter m;
        const uint32_t id = timer_ex_start(g.ctx, 15, mode, counter::cb, &m);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(m.wait_for(3));
        EXPECT_EQ(timer_ex_stop(g.ctx, id), 0);
    }
    const auto start = clk::now();
    const uint32_t id = timer_ex_start(g.ctx, 20, 1, counter::cb, &c);
    ASSERT_TRUE(c.wait_for(10));
    EXPECT_EQ(timer_ex_stop(g.ctx, id), 0);
    // Read after the stop, when at no longer grows. It can exceed 10, since more fires may come
    // between the wait and the stop, and the loop below checks those too.
    const int n = c.count();
    // Each fire at or after its own deadline: start + k periods, no drift
    // ahead, never early.
    for (int k = 0; k < n; ++k) EXPECT_GE(c.at[static_cast<size_t>(k)] - start, (k + 1) * 20ms) << k;
    wait_past(g.ctx, 100);
    EXPECT_EQ(c.count(), n); // stopped means stopped
    // Ten periods of 20 ms alone make up the 200 ms; the two rounds of three 15 ms periods and the
    // 100 ms sentinel come on top.
    EXPECT_GE(clk::now() - t0, 200ms);
}

TEST(BasekitTimer, AStopBeforeItsTimeSendsNothing) {
    ctx_guard g;
    counter c;
    const uint32_t once = timer_ex_start(g.ctx, 50, TIMER_EX_ONCE, counter::cb, &c);
    // Both timers share one counter, so a single count of 0 covers them. By the 150 ms sentinel a
    // missed stop would have shown as one fire or several.
    const uint32_t every = timer_ex_start(g.ctx, 50, 1, counter::cb, &c);
    ASSERT_TRUE(once && every);
    EXPECT_EQ(timer_ex_stop(g.ctx, once), 0);
    EXPECT_EQ(timer_ex_stop(g.ctx, every), 0);
    wait_past(g.ctx, 150);
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(timer_ex_stop(g.ctx, once), 1); // a second stop is harmless
}

TEST(BasekitTimer, AStopDuringItsCallbackWaitsForIt) {
    for (int32_t mode : {TIMER_EX_ONCE, 1}) {
        SCOPED_TRACE(mode);
        ctx_guard g;
        gate gt;
        const uint32_t id = timer_ex_start(g.ctx, 1, mode, gate::cb, &gt);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(gt.wait_entered());
        // The stop needs a thread of its own: it blocks until the callback ends, and the callback
        // ends when this thread calls let_go(). Reading is_finished() right after the stop, on
        // that same thread, records the state at the moment of return.
        auto stopping = std::async(std::launch::async, [&] {
            const int32_t r = timer_ex_stop(g.ctx, id);
            return std::make_pair(r, gt.is_finished());
        });
        // A stop that did not wait would be ready well within 50 ms, so a timeout is the expected
        // result here.
        EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout); // held up
        gt.let_go();
        ASSERT_EQ(stopping.wait_for(k_limit), std::future_status::ready);
        const auto [r, finished_first] = stopping.get();
        EXPECT_TRUE(finished_first); // returned only after the callback
        // A one-shot whose callback has begun is no longer there to stop, hence 1. A periodic
        // timer is still live during its callback, hence 0.
        EXPECT_EQ(r, mode == TIMER_EX_ONCE ? 1 : 0);
        // With a period of 1 ms, a timer that survived its stop would call the gate again long
        // before this 50 ms sentinel.
        wait_past(g.ctx, 50);
        EXPECT_EQ(gt.calls, 1);
    }
}

namespace {

// Its callback stops its own timer, where waiting for the running callback would mean waiting for
// itself, and then starts a one-shot on later. Once later has fired, the stop has returned and its
// result is stored.
struct self_stop {
    explicit self_stop(timer_ex_ctx *c) : ctx(c) {}
    timer_ex_ctx *ctx;
    // Written by the test after timer_ex_start() returns. The callback may run before that, so 0
    // means not known yet, which works because 0 is never a valid id.
    std::atomic<uint32_t> id{0};
    std::atomic<int> calls{0};
    // Starts at -100, which is none of the results these tests expect from a stop (0, 1 and -1),
    // so a stop that never returned cannot pass for one that did.
    std::atomic<int32_t> stop_result{-100};
    std::atomic<uint32_t> started{0};
    counter later;
    static int32_t cb(void *arg) {
        auto *s = static_cast<self_stop *>(arg);
        ++s->calls;
        // The spin on id ends by this time, so a start that failed to deliver an id shows up as a
        // wrong result and not as a hang.
        const auto until = clk::now() + k_limit;
        while (s->id == 0 && clk::now() < until) std::this_thread::yield();
        s->stop_result = timer_ex_stop(s->ctx, s->id);
        // Starting another timer from a callback works too.
        s->started = timer_ex_start(s->ctx, 1, TIMER_EX_ONCE, counter::cb, &s->later);
        return 0;
    }
};

} // namespace

TEST(BasekitTimer, AStopFromInsideItsCallbackReturns) {
    ctx_guard g;
    self_stop s{g.ctx};
    const uint32_t id = timer_ex_start(g.ctx, 5, 1, self_stop::cb, &s);
    ASSERT_NE(id, 0u);
    s.id = id;
    ASSERT_TRUE(s.later.wait_for(1));
    EXPECT_EQ(s.stop_result.load(), 0);
    EXPECT_NE(s.started.load(), 0u);
    // The timer's period is 5 ms, so if the stop from inside had not taken, calls would have
    // passed 1 before this sentinel.
    wait_past(g.ctx, 50);
    EXPECT_EQ(s.calls.load(), 1);
}

TEST(BasekitTimer, StopsOfUnknownIdsAndBadArgumentsAreHarmless) {
    ctx_guard g;
    // With a valid context, 0 is treated like any other unknown id and gives 1; the -1 further
    // down is for a null context.
    EXPECT_EQ(timer_ex_stop(g.ctx, 0), 1);
    EXPECT_EQ(timer_ex_stop(g.ctx, 12345), 1);
    orvex_test::log_capture cap;
    counter c;
    EXPECT_EQ(timer_ex_stop(nullptr, 1), -1);
    EXPECT_EQ(timer_ex_start(nullptr, 1, 2, counter::cb, &c), 0u);
    EXPECT_EQ(timer_ex_start(g.ctx, 1, 2, nullptr, &c), 0u);
    EXPECT_EQ(timer_ex_start(g.ctx, 0, 1, counter::cb, &c), 0u); // a period of 0
    EXPECT_EQ(timer_ex_ctx_destroy(nullptr), -1);
    EXPECT_TRUE(cap.has({"] err: timer_ex_stop(ctx[(nil)], id[1]) invalid param. src/frameworks/lib/orvex/basekit/timer_ex:"}));
    // Matched in fragments because the context and callback addresses between them change from run
    // to run.
    EXPECT_TRUE(cap.has({"] err: timer_ex_start(ctx[", "], ms[0], mode[1], cb[", "invalid param. "}));
    EXPECT_TRUE(cap.has({"] err: timer_ex_ctx_destroy(ctx[(nil)]) invalid param. "}));
    // The same 0 ms that is refused as a period is accepted for a one-shot, which then fires
    // without delay.
    const uint32_t zero = timer_ex_start(g.ctx, 0, TIMER_EX_ONCE, counter::cb, &c); // at once
    EXPECT_NE(zero, 0u);
    EXPECT_TRUE(c.wait_for(1));
}

TEST(BasekitTimer, IdsAreNeverZeroNorThoseOfLiveTimers) {
    ctx_guard g;
    counter c;
    std::set<uint32_t> live;
    // A minute is far beyond the length of the test, so all of these timers stay live and their
    // ids stay taken.
    for (int i = 0; i < 200; ++i) {
        const uint32_t id = timer_ex_start(g.ctx, 60000, 1, counter::cb, &c);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(live.insert(id).second) << id;
    }
    // Past the wrap of the 32-bit ids: 0 and the live ones are skipped.
    timer_ex__seed_ids(g.ctx, 0xFFFFFFF0u);
    const uint32_t low = *live.begin();
    // From 0xFFFFFFF0 at most 16 ids are left before the wrap, so 40 starts have to go on past 0
    // into the low numbers, where a live id must not be given out again.
    for (int i = 0; i < 40; ++i) {
        const uint32_t id = timer_ex_start(g.ctx, 60000, 1, counter::cb, &c);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(live.insert(id).second) << id;
    }
    // Still 0 after the wrap: the smallest of the early ids has kept naming its live timer.
    EXPECT_EQ(timer_ex_stop(g.ctx, low), 0);
    EXPECT_EQ(c.count(), 0);
}

TEST(BasekitTimer, DestroyStopsPendingTimersAndWaitsForARunningCallback) {
    timer_ex_ctx *ctx = timer_ex_ctx_create(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    counter pending;
    // The modes alternate between 1 and 2 and the delays differ by a millisecond, so destroy meets
    // a mix of pending timers, none of them near its time.
    for (int i = 0; i < 10; ++i) ASSERT_NE(timer_ex_start(ctx, 60000 + i, 1 + i % 2, counter::cb, &pending), 0u);
    gate gt;
    ASSERT_NE(timer_ex_start(ctx, 1, TIMER_EX_ONCE, gate::cb, &gt), 0u);
    ASSERT_TRUE(gt.wait_entered());
    // Destroy runs on its own thread because it has to wait for the gate that this thread opens.
    auto destroying = std::async(std::launch::async, [&] {
        const int32_t r = timer_ex_ctx_destroy(ctx);
        return std::make_pair(r, gt.is_finished());
    });
    EXPECT_EQ(destroying.wait_for(50ms), std::future_status::timeout);
    gt.let_go();
    ASSERT_EQ(destroying.wait_for(k_limit), std::future_status::ready);
    const auto [r, finished_first] = destroying.get();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(finished_first);
    EXPECT_EQ(pending.count(), 0);
}

namespace {

struct self_destroy {
    explicit self_destroy(timer_ex_ctx *c) : ctx(c) {}
    timer_ex_ctx *ctx;
    std::atomic<int32_t> result{-100};
    counter done;
    static int32_t cb(void *arg) {
        auto *s = static_cast<self_destroy *>(arg);
        // The result is stored before done is signalled, so the test can read it as soon as its
        // wait on done returns. The refused call leaves the context alive for the guard to destroy
        // later, outside any callback.
        s->result = timer_ex_ctx_destroy(s->ctx);
        return counter::cb(&s->done);
    }
};

} // namespace

TEST(BasekitTimer, DestroyFromItsOwnCallbackIsRefused) {
    ctx_guard g;
    self_destroy s{g.ctx};
    orvex_test::log_capture cap;
    ASSERT_NE(timer_ex_start(g.ctx, 1, TIMER_EX_ONCE, self_destroy::cb, &s), 0u);
    ASSERT_TRUE(s.done.wait_for(1));
    EXPECT_EQ(s.result.load(), -1);
    EXPECT_TRUE(cap.has({"] err: timer_ex_ctx_destroy(ctx[", "]) called from one of its own callbacks. "}));
}

TEST(BasekitTimer, TheContextCarriesItsLogAndFiveAtomicCounters) {
    auto *log = reinterpret_cast<mlogf_file *>(0x1000); // only handed back
    timer_ex_ctx *ctx = timer_ex_ctx_create("bus", log);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(timer_ex_ctx_log(ctx), log);
    EXPECT_EQ(timer_ex_ctx_log(nullptr), nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([ctx] {
            // Each of the 4 threads adds 1 + k to counter k 10000 times, so it must end at 40000 *
            // (1 + k). Updates lost between threads would leave it lower.
            for (int i = 0; i < 10000; ++i)
                for (int32_t k = TIMER_EX_STARTED; k <= TIMER_EX_SEND_FAILS; ++k) timer_ex_ctx_count(ctx, k, 1 + k);
        });
    for (auto &t : ts) t.join();
    // Adding 0 reads a counter without changing it.
    for (int32_t k = TIMER_EX_STARTED; k <= TIMER_EX_SEND_FAILS; ++k)
        EXPECT_EQ(timer_ex_ctx_count(ctx, k, 0), 40000u * static_cast<uint32_t>(1 + k)) << k;
    EXPECT_EQ(timer_ex_ctx_count(ctx, 5, 1), 0u);
    EXPECT_EQ(timer_ex_ctx_count(ctx, -1, 1), 0u);
    EXPECT_EQ(timer_ex_ctx_count(nullptr, 0, 1), 0u);
    EXPECT_EQ(timer_ex_ctx_destroy(ctx), 0);
}

TEST(BasekitTimer, EachOneShotEitherFiresOrIsStoppedWhateverTheRace) {
    // Four threads start short one-shots and stop every other one while
    // they come due: a stop that found the timer live (0) means it never
    // fires, one that found nothing (1) returns after its callback ran.
    ctx_guard g;
    std::atomic<int> fired{0};
    auto cb = [](void *arg) -> int32_t {
        ++*static_cast<std::atomic<int> *>(arg);
        return 0;
    };
    std::atomic<int> nothing_to_stop{0}, stopped_live{0}, unstopped{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            std::vector<uint32_t> ids;
            for (int i = 0; i < 300; ++i) {
                // Delays run through 0 to 3 ms, shifted by one for each thread, so the stop one
                // step later may come before, during or after the callback.
                const uint32_t id = timer_ex_start(g.ctx, static_cast<uint32_t>((i + t) % 4), TIMER_EX_ONCE, cb, &fired);
                ASSERT_NE(id, 0u);
                ids.push_back(id);
                if (i % 2) {
                    const int32_t r = timer_ex_stop(g.ctx, ids[static_cast<size_t>(i - 1)]);
                    (r == 0 ? stopped_live : nothing_to_stop)++;
                }
            }
            // Of its 300 timers a thread stops the 150 with an even index; the 150 with an odd
            // index are left to fire.
            unstopped += 150;
        });
    for (auto &th : ts) th.join();
    // The longest delay is 3 ms, so after 20 ms each timer has either fired or been stopped.
    wait_past(g.ctx, 20);
    // A stop that returned 1 stands for a timer that fired, as does each timer left alone. With 4
    // * 150 = 600 stops in all, the 1200 timers are split between fired and stopped_live.
    EXPECT_EQ(fired.load(), nothing_to_stop.load() + unstopped.load());
    EXPECT_EQ(stopped_live.load() + nothing_to_stop.load(), 600);
}

namespace {

// A periodic callback that notes the deadline it fires for and holds one
// chosen fire until let go.
struct phase_probe {
    timer_ex_ctx *ctx = nullptr;
    std::atomic<uint32_t> id{0};
    int hold_at = 0;
    gate held;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> dues;
    clk::time_point let_go_at{};
    static int32_t cb(void *arg) {
        auto *p = static_cast<phase_probe *>(arg);
        const uint32_t id = p->id.load();
        const int64_t due = id ? timer_ex__due_ns(p->ctx, id) : -1;
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->dues.push_back(due);
            n = static_cast<int>(p->dues.size());
            p->cv.notify_all();
        }
        if (n == p->hold_at) {
            gate::cb(&p->held);
            std::lock_guard<std::mutex> lk(p->mu);
            p->let_go_at = clk::now();
        }
        return 0;
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, k_limit, [&] { return dues.size() >= n; });
    }
};

} // namespace

// A late callback skips the deadlines it missed and keeps the phase: every
// deadline is the start's first plus whole periods, the one after the late
// callback after it returned.
TEST(BasekitTimer, APeriodicTimerKeepsItsPhaseAfterALateCallback) {
    ctx_guard g;
    phase_probe p;
    p.ctx = g.ctx;
    p.hold_at = 3;
    constexpr uint32_t period_ms = 20;
    const uint32_t id = timer_ex_start(g.ctx, period_ms, 1, phase_probe::cb, &p);
    ASSERT_NE(id, 0u);
    p.id = id;
    const int64_t first = timer_ex__due_ns(g.ctx, id); // before its first fire: 20 ms away
    ASSERT_GT(first, 0);
    ASSERT_TRUE(p.held.wait_entered());
    // Held over two and a half periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms * 5 / 2));
    p.held.let_go();
    ASSERT_TRUE(p.wait_for(5));
    EXPECT_EQ(timer_ex_stop(g.ctx, id), 0);
    std::vector<int64_t> dues;
    clk::time_point back;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        dues = p.dues;
        back = p.let_go_at;
    }
    const int64_t period = int64_t(period_ms) * 1000000;
    int64_t prev = 0;
    for (size_t k = 0; k < dues.size(); ++k) {
        if (dues[k] < 0) continue; // fired before the test knew the id
        EXPECT_EQ((dues[k] - first) % period, 0) << "deadline " << k << " off the grid";
        EXPECT_GT(dues[k], prev) << k;
        prev = dues[k];
    }
    ASSERT_GE(dues.size(), 4u);
    const int64_t after = dues[3];
    const int64_t returned = std::chrono::duration_cast<std::chrono::nanoseconds>(back.time_since_epoch()).count();
    EXPECT_GE(after - dues[2], 2 * period) << "the missed deadlines were made up";
    EXPECT_GT(after, returned) << "a deadline set in the past";
}

namespace {

struct destroy_note {
    std::vector<std::pair<timer_ex_ctx *, void *>> calls;
    bool live_when_called = true;
    static void cb(timer_ex_ctx *ctx, void *arg) {
        auto *n = static_cast<destroy_note *>(arg);
        n->calls.emplace_back(ctx, arg);
        // Still readable; no callback of it runs any more.
        n->live_when_called = n->live_when_called && timer_ex_ctx_count(ctx, TIMER_EX_STARTED, 0) == 7;
    }
};

} // namespace

// What a user registers for the destroy is called once per pair, after the
// last callback, with the context still readable.
TEST(BasekitTimer, DestroyCallsWhatWasRegisteredOnceEach) {
    timer_ex_ctx *ctx = timer_ex_ctx_create("hooks", nullptr);
    ASSERT_NE(ctx, nullptr);
    timer_ex_ctx_count(ctx, TIMER_EX_STARTED, 7);
    destroy_note a, b;
    EXPECT_EQ(timer_ex_ctx_on_destroy(ctx, destroy_note::cb, &a), 0);
    EXPECT_EQ(timer_ex_ctx_on_destroy(ctx, destroy_note::cb, &a), 0); // kept once
    EXPECT_EQ(timer_ex_ctx_on_destroy(ctx, destroy_note::cb, &b), 0);
    counter pending;
    ASSERT_NE(timer_ex_start(ctx, 60000, 1, counter::cb, &pending), 0u);
    {
        orvex_test::log_capture cap;
        EXPECT_EQ(timer_ex_ctx_on_destroy(ctx, nullptr, &a), -1);
        EXPECT_EQ(timer_ex_ctx_on_destroy(nullptr, destroy_note::cb, &a), -1);
        EXPECT_TRUE(cap.has({"err: timer_ex_ctx_on_destroy(ctx[", "invalid param. "}));
    }
    EXPECT_EQ(timer_ex_ctx_destroy(ctx), 0);
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].first, ctx);
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(a.live_when_called && b.live_when_called);
    EXPECT_EQ(pending.count(), 0);
}
