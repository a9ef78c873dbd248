// The timer service: one thread per context, a min-heap of deadlines on the
// monotonic clock, callbacks run without the context's lock.
#include "bk_log.h"
#include "timer_ex_internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

basekit__log_src g_log{"lib.orvex.basekit.timer_ex", BASEKIT__SRC("timer_ex")};

using clk = std::chrono::steady_clock;

struct timer {
    uint32_t ms;
    int32_t mode;
    timer_ex_cb cb;
    void *arg;
    clk::time_point due;
    uint64_t gen; // matches the heap entry that is current for it
};

struct heap_entry {
    clk::time_point due;
    uint64_t seq; // equal deadlines fire in start order
    uint32_t id;
    uint64_t gen;
    bool operator>(const heap_entry &o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

constexpr int counter_count = 5;

} // namespace

struct timer_ex_ctx {
    char magic[4] = {'t', 'm', 'e', 'x'};
    std::string name;
    mlogf_file *log = nullptr;
    std::atomic<uint32_t> counts[counter_count] = {};

    std::mutex mu;
    std::condition_variable wake;  // the service thread: new earliest deadline or stop
    std::condition_variable idle;  // stoppers: the running callback returned
    std::map<uint32_t, timer> live;
    std::priority_queue<heap_entry, std::vector<heap_entry>, std::greater<heap_entry>> heap;
    uint32_t last_id = 0;
    uint64_t seq = 0;
    uint32_t running = 0; // id whose callback runs now, 0 for none
    bool stop = false;
    std::thread thread;
    std::vector<std::pair<timer_ex_destroy_cb, void *>> on_destroy;
};

namespace {

bool valid(const timer_ex_ctx *c) { return c && memcmp(c->magic, "tmex", 4) == 0; }

bool on_service_thread(const timer_ex_ctx *c) { return std::this_thread::get_id() == c->thread.get_id(); }

void push(timer_ex_ctx *c, uint32_t id, timer &t) {
    t.gen = ++c->seq;
    c->heap.push({t.due, t.gen, id, t.gen});
}

// The next id: never 0, never one of a live timer.
uint32_t next_id(timer_ex_ctx *c) {
    for (;;) {
        if (++c->last_id == 0 || c->last_id == c->running) continue;
        if (c->live.find(c->last_id) == c->live.end()) return c->last_id;
    }
}

void service(timer_ex_ctx *c) {
    std::unique_lock<std::mutex> lk(c->mu);
    while (!c->stop) {
        if (c->heap.empty()) {
            c->wake.wait(lk);
            continue;
        }
        const heap_entry top = c->heap.top();
        auto it = c->live.find(top.id);
        if (it == c->live.end() || it->second.gen != top.gen) {
            c->heap.pop(); // stopped, or started again under a new entry
            continue;
        }
        if (clk::now() < top.due) {
            c->wake.wait_until(lk, top.due);
            continue;
        }
        c->heap.pop();
        timer t = it->second;
        const bool once = t.mode == TIMER_EX_ONCE;
        if (once) c->live.erase(it); // fired: a stop from now on finds nothing
        c->running = top.id;
        lk.unlock();
        t.cb(t.arg);
        lk.lock();
        c->running = 0;
        c->idle.notify_all();
        if (!once) {
            auto again = c->live.find(top.id);
            if (again != c->live.end() && again->second.gen == top.gen) {
                // The next deadline of the grid the start laid, after now:
                // a late callback skips what it missed, keeps the phase
                // and never makes the missed ones up in a burst.
                timer &p = again->second;
                const clk::duration period = std::chrono::milliseconds(p.ms);
                p.due = top.due + period;
                const auto now = clk::now();
                if (p.due <= now) p.due += ((now - p.due) / period + 1) * period;
                push(c, top.id, p);
            }
        }
    }
}

} // namespace

void timer_ex__seed_ids(timer_ex_ctx *ctx, uint32_t last) {
    std::lock_guard<std::mutex> lk(ctx->mu);
    ctx->last_id = last;
}

int64_t timer_ex__due_ns(timer_ex_ctx *ctx, uint32_t id) {
    std::lock_guard<std::mutex> lk(ctx->mu);
    auto it = ctx->live.find(id);
    if (it == ctx->live.end()) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(it->second.due.time_since_epoch()).count();
}

extern "C" timer_ex_ctx *timer_ex_ctx_create(const char *name, mlogf_file *log) try {
    timer_ex_ctx *c = nullptr;
    try {
        c = new timer_ex_ctx;
        c->name = name ? name : "";
        c->log = log;
        c->thread = std::thread(service, c);
    } catch (const std::exception &) {
        delete c;
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_ctx_create(name[%s], log[%p]) failed when starting its thread. %s:%d\r\n",
                     BASEKIT__NOW(), name ? name : "", static_cast<void *>(log));
        return nullptr;
    }
    char short_name[16] = "timer_ex"; // the kernel keeps 15 characters
    if (name && *name) snprintf(short_name, sizeof short_name, "%s", name);
    pthread_setname_np(c->thread.native_handle(), short_name);
    return c;
} BASEKIT__CATCH(nullptr)

extern "C" int32_t timer_ex_ctx_destroy(timer_ex_ctx *ctx) try {
    if (!valid(ctx) || on_service_thread(ctx)) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_ctx_destroy(ctx[%p]) %s. %s:%d\r\n", BASEKIT__NOW(),
                     static_cast<void *>(ctx),
                     valid(ctx) ? "called from one of its own callbacks" : "invalid param");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        ctx->stop = true;
        ctx->live.clear();
    }
    ctx->wake.notify_one();
    ctx->thread.join(); // after a running callback returned
    // No callback runs or will: the users drop their records of timers
    // started here while the context can still be read.
    std::vector<std::pair<timer_ex_destroy_cb, void *>> hooks;
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        hooks.swap(ctx->on_destroy);
    }
    for (const auto &h : hooks) h.first(ctx, h.second);
    memcpy(ctx->magic, "TMEX", 4);
    delete ctx;
    return 0;
} BASEKIT__CATCH(-1)

extern "C" int32_t timer_ex_ctx_on_destroy(timer_ex_ctx *ctx, timer_ex_destroy_cb cb, void *arg) {
    if (!valid(ctx) || !cb) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_ctx_on_destroy(ctx[%p], cb[%p], arg[%p]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(ctx), reinterpret_cast<void *>(cb), arg);
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lk(ctx->mu);
        for (const auto &h : ctx->on_destroy)
            if (h.first == cb && h.second == arg) return 0;
        ctx->on_destroy.emplace_back(cb, arg);
        return 0;
    } catch (const std::bad_alloc &) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_ctx_on_destroy(ctx[%p], cb[%p], arg[%p]) failed when malloc. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(ctx), reinterpret_cast<void *>(cb), arg);
        return -1;
    }
}

extern "C" mlogf_file *timer_ex_ctx_log(timer_ex_ctx *ctx) { return valid(ctx) ? ctx->log : nullptr; }

extern "C" uint32_t timer_ex_ctx_count(timer_ex_ctx *ctx, int32_t counter, uint32_t add) {
    if (!valid(ctx) || counter < 0 || counter >= counter_count) return 0;
    return ctx->counts[counter].fetch_add(add, std::memory_order_relaxed) + add;
}

extern "C" uint32_t timer_ex_start(timer_ex_ctx *ctx, uint32_t ms, int32_t mode, timer_ex_cb cb,
                                   void *arg) try {
    if (!valid(ctx) || !cb || (ms == 0 && mode != TIMER_EX_ONCE)) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_start(ctx[%p], ms[%lu], mode[%ld], cb[%p], arg[%p]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(ctx), static_cast<unsigned long>(ms),
                     static_cast<long>(mode), reinterpret_cast<void *>(cb), arg);
        return 0;
    }
    try {
        std::lock_guard<std::mutex> lk(ctx->mu);
        if (ctx->stop) return 0;
        const uint32_t id = next_id(ctx);
        timer &t = ctx->live[id];
        t = {ms, mode, cb, arg, clk::now() + std::chrono::milliseconds(ms), 0};
        push(ctx, id, t);
        if (ctx->heap.top().id == id) ctx->wake.notify_one();
        return id;
    } catch (const std::bad_alloc &) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_start(ctx[%p], ms[%lu], mode[%ld], cb[%p], arg[%p]) failed when malloc. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(ctx), static_cast<unsigned long>(ms),
                     static_cast<long>(mode), reinterpret_cast<void *>(cb), arg);
        return 0;
    }
} BASEKIT__CATCH(0)

extern "C" int32_t timer_ex_stop(timer_ex_ctx *ctx, uint32_t id) try {
    if (!valid(ctx)) {
        BASEKIT__ERR(g_log, "[%s] err: timer_ex_stop(ctx[%p], id[%lu]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(ctx), static_cast<unsigned long>(id));
        return -1;
    }
    std::unique_lock<std::mutex> lk(ctx->mu);
    const bool was_live = ctx->live.erase(id) > 0; // its heap entry is skipped when it comes up
    // A callback of this id running on the service thread: wait for it,
    // unless this is that callback.
    if (id && !on_service_thread(ctx))
        ctx->idle.wait(lk, [ctx, id] { return ctx->running != id; });
    return was_live ? 0 : 1;
} BASEKIT__CATCH(-1)
