// Timers that arrive as messages: a basekit timer whose callback sends an
// "mtimer_time_out" message to the component's own queue.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "msg_entry.h"
#include "basekit.h"
#include "msg_timer.h"
#include "postbus.h"

PACK_RECORD_AS(pack_type_mtimer_time_out, "mtimer_time_out", MTIMER_TIME_OUT_MAGIC, sizeof(mtimer_time_out),
               PACK_FIELD(para1, uint32, offsetof(mtimer_time_out, para1), "para1"),
               PACK_FIELD(para2, uint32, offsetof(mtimer_time_out, para2), "para2"));

struct mtimer {
    char tag[4]; // "timr" while live
    uint32_t id;
    trans_component *comp;
    int32_t mode;
    uint32_t handle;
    uint32_t para1;
    uint32_t para2;
    // Taken at the start, so stopping never reads the component again.
    timer_ex_ctx *ctx;
    trans_table *tbl;
};

std::atomic<void (*)(mtimer *timer)> mtimer__fire_hook{nullptr};

namespace {

int32_t mtimer_log_level = 6;
constexpr const char *kFile = "src/frameworks/lib/orvex/postbus/msg_timer";

bool log_on(int32_t need) {
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.postbus.msg_timer", &mtimer_log_level); });
    return printf_ex_level(&mtimer_log_level) >= need;
}

#define MT_ERR(fmt, ...)                                                                           \
    do {                                                                                           \
        if (log_on(1))                                                                             \
            printf_ex("[%s] err: " fmt " %s:%d\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__,      \
                      kFile, __LINE__);                                                            \
    } while (0)
#define MT_JOURNAL(log, fmt, ...)                                                                  \
    do {                                                                                           \
        if (log)                                                                                   \
            mlogf(log, "%s, " fmt "\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__);               \
    } while (0)

// Live timers. The fire path takes the same mutex, so a stop never reads a
// timer the callback freed, and only one side frees it.
std::mutex &reg_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<mtimer *> &registry() {
    static auto *s = new std::unordered_set<mtimer *>();
    return *s;
}

void release(mtimer *t) {
    std::memset(t->tag, 0, sizeof t->tag);
    std::free(t);
}

// Stops and frees a timer already taken out of the registry.
void halt(mtimer *t) {
    MT_JOURNAL(timer_ex_ctx_log(t->ctx), "mtimer_stop( timer:%p ) enter", (void *)t);
    timer_ex_ctx_count(t->ctx, TIMER_EX_STOPPED, 1);
    timer_ex_stop(t->ctx, t->id);
    release(t);
}

int32_t fire(void *arg);

} // namespace

#define START_FMT "mtimer_start( comp:%p, ms:%ld, mode:%ld, handle:0x%x, para1:0x%x, para2:0x%x )"
#define START_ARGS (void *)comp, (long)ms, (long)mode, handle, para1, para2

extern "C" mtimer *mtimer_start(trans_component *comp, uint32_t ms, int32_t mode, uint32_t handle,
                                uint32_t para1, uint32_t para2) try {
    timer_ex_ctx *ctx = comp ? comp->timer_ctx : nullptr;
    mlogf_file *log = ctx ? timer_ex_ctx_log(ctx) : nullptr;
    MT_JOURNAL(log, START_FMT " enter", START_ARGS);
    auto *t = static_cast<mtimer *>(std::calloc(1, sizeof(mtimer)));
    if (!t) {
        timer_ex_ctx_count(ctx, TIMER_EX_START_FAILS, 1);
        MT_ERR(START_FMT " fail when calloc", START_ARGS);
        return nullptr;
    }
    std::memcpy(t->tag, "timr", 4);
    t->comp = comp;
    t->mode = mode;
    t->handle = handle;
    t->para1 = para1;
    t->para2 = para2;
    t->ctx = ctx;
    t->tbl = comp ? comp->tbl : nullptr;
    uint32_t id = 0;
    bool registered = false;
    {
        // Held across the start so a quick fire finds it registered; once
        // released, a fired one-shot may already be freed.
        std::lock_guard<std::mutex> g(reg_mutex());
        id = ctx ? timer_ex_start(ctx, ms, mode, fire, t) : 0;
        t->id = id;
        if (id) {
            try {
                registry().insert(t);
                registered = true;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    if (id && !registered) {
        // No memory to register it: stopped again (outside the registry's
        // lock, which a fire waiting to be stopped takes; unregistered, it
        // sends nothing).
        timer_ex_stop(ctx, id);
        id = 0;
    }
    if (!id) {
        timer_ex_ctx_count(ctx, TIMER_EX_START_FAILS, 1);
        MT_ERR(START_FMT " fail when timer_ex_start", START_ARGS);
        release(t);
        return nullptr;
    }
    timer_ex_ctx_count(ctx, TIMER_EX_STARTED, 1);
    MT_JOURNAL(log, START_FMT " return %p", START_ARGS, (void *)t);
    return t;
} MSG__CATCH(nullptr)

namespace {

int32_t fire(void *arg) {
    auto *t = static_cast<mtimer *>(arg);
    std::unique_lock<std::mutex> g(reg_mutex());
    auto it = registry().find(t);
    if (it == registry().end())
        return -1; // a stop took it; the stop frees it
    bool once = t->mode == TIMER_EX_ONCE;
    if (once)
        registry().erase(it);
    trans_component *comp = t->comp;
    timer_ex_ctx *ctx = t->ctx;
    mlogf_file *log = timer_ex_ctx_log(ctx);
    MT_JOURNAL(log, "mtimer_callback( timer:%p ) enter", (void *)t);
    if (auto hook = mtimer__fire_hook.load())
        hook(t);
    int32_t rc = -1;
    void *msg = msg_create_pack(comp->list, "mtimer_time_out", 15, MTIMER_TIME_OUT_MAGIC, 0xFFAF, kFile,
                                __LINE__);
    auto *data = msg ? static_cast<uint32_t *>(msg_calloc(msg, 8)) : nullptr;
    if (!data) {
        MT_ERR("mtimer_callback( timer:%p ) fail when msg_calloc", (void *)t);
    } else {
        uint32_t p[2] = {t->para1, t->para2};
        std::memcpy(data, p, sizeof p);
        if (msg_send_pack(comp->list, comp->id, 0, comp->id, t->handle, msg, nullptr, nullptr, nullptr, kFile,
                          __LINE__) == 0) {
            msg = nullptr;
            rc = 0;
        } else {
            MT_ERR("mtimer_callback( timer:%p ) fail when msg_send_pack", (void *)t);
        }
    }
    if (rc == 0) {
        timer_ex_ctx_count(ctx, TIMER_EX_SENT, 1);
        MT_JOURNAL(log, "mtimer_callback( timer:%p ) return", (void *)t);
    } else {
        timer_ex_ctx_count(ctx, TIMER_EX_SEND_FAILS, 1);
        if (msg)
            msg_destroy_pack(comp->list, msg);
    }
    g.unlock();
    if (once)
        release(t);
    return rc;
}

} // namespace

extern "C" int32_t mtimer_stop(mtimer *timer) try {
    {
        std::lock_guard<std::mutex> g(reg_mutex());
        auto it = registry().find(timer);
        if (it == registry().end() || std::memcmp(timer->tag, "timr", 4) != 0) {
            MT_ERR("mtimer_stop( timer:%p ) invalid timer", (void *)timer);
            return 0;
        }
        registry().erase(it);
    }
    // Out of the registry now: a fire that begins finds nothing to send.
    // timer_ex_stop waits for a callback already running, then it is ours.
    halt(timer);
    return 0;
} MSG__CATCH(0)

namespace {

// Takes every live timer that matches out of the registry, then stops and
// frees each, waiting for a callback of it that runs. A fire that begins
// afterwards finds nothing to send.
template <class Match> uint32_t halt_all(Match match) {
    std::vector<mtimer *> mine;
    {
        std::lock_guard<std::mutex> g(reg_mutex());
        for (auto it = registry().begin(); it != registry().end();) {
            if (match(*it)) {
                mine.push_back(*it);
                it = registry().erase(it);
            } else {
                ++it;
            }
        }
    }
    for (mtimer *t : mine) halt(t);
    return static_cast<uint32_t>(mine.size());
}

} // namespace

extern "C" uint32_t mtimer_stop_comp(trans_component *comp) try {
    return comp ? halt_all([comp](const mtimer *t) { return t->comp == comp; }) : 0;
} MSG__CATCH(0)

uint32_t mtimer__stop_table(trans_table *tbl) {
    return tbl ? halt_all([tbl](const mtimer *t) { return t->tbl == tbl; }) : 0;
}
