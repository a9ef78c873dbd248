// Timers that arrive as messages: a basekit timer whose callback sends an
// "mtimer_time_out" message to the component's own queue.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "msg_entry.h"
#include "basekit.h"
#include "msg_timer.h"
#include "postbus.h"

PACK_RECORD_AS(pack_type_mtimer_time_out, "mtimer_time_out", MTIMER_TIME_OUT_MAGIC, sizeof(mtimer_time_out),
               PACK_FIELD(para1, uint32, offsetof(mtimer_time_out, para1), "para1"),
               PACK_FIELD(para2, uint32, offsetof(mtimer_time_out, para2), "para2"));

// A timer's record. Callers never see its address: mtimer_start returns
// the timer's name, a number never given twice in the process, so a stop
// of a fired or stopped timer can never match a newer one.
struct mtimer_rec {
    char tag[4]; // "timr" while live
    uint32_t id;
    trans_component *comp; // compared only; never read after the start
    int32_t mode;
    uint32_t handle;
    uint32_t para1;
    uint32_t para2;
    // Taken at the start, so neither the fire nor a stop reads the
    // component again.
    timer_ex_ctx *ctx;
    trans_table *tbl;
    mmq_list *list;
    uint32_t comp_id;
    uintptr_t name;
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

// Live timers by name. The fire path takes the same mutex, so a stop never
// reads a timer the callback freed, and only one side frees it.
std::mutex &reg_mutex() {
    static std::mutex m;
    return m;
}
// Never destroyed (a fire during exit still finds it), and made without
// the heap (an empty map takes none), so the stops that teardown paths
// run need no memory.
using registry_map = std::unordered_map<uintptr_t, mtimer_rec *>;
registry_map &registry() {
    alignas(registry_map) static unsigned char storage[sizeof(registry_map)];
    static registry_map *m = new (storage) registry_map();
    return *m;
}
uintptr_t last_name = 0; // under reg_mutex

mtimer *named(const mtimer_rec *t) { return reinterpret_cast<mtimer *>(t->name); }

void release(mtimer_rec *t) {
    std::memset(t->tag, 0, sizeof t->tag);
    std::free(t);
}

// Stops and frees a timer already taken out of the registry.
void halt(mtimer_rec *t) {
    MT_JOURNAL(timer_ex_ctx_log(t->ctx), "mtimer_stop( timer:%p ) enter", (void *)named(t));
    timer_ex_ctx_count(t->ctx, TIMER_EX_STOPPED, 1);
    timer_ex_stop(t->ctx, t->id);
    release(t);
}

// The context's destroy: its service fires no more, so the records of the
// timers started on it go; their names are unknown from now on.
void drop_ctx(timer_ex_ctx *ctx, void *) {
    std::lock_guard<std::mutex> g(reg_mutex());
    for (auto it = registry().begin(); it != registry().end();) {
        if (it->second->ctx == ctx) {
            release(it->second);
            it = registry().erase(it);
        } else {
            ++it;
        }
    }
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
    auto *t = static_cast<mtimer_rec *>(std::calloc(1, sizeof(mtimer_rec)));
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
    t->list = comp ? comp->list : nullptr;
    t->comp_id = comp ? comp->id : 0;
    uint32_t id = 0;
    mtimer *name = nullptr;
    try {
        // Held across the start so a quick fire finds it registered; once
        // released, a fired one-shot may already be freed.
        std::lock_guard<std::mutex> g(reg_mutex());
        t->name = ++last_name;
        name = named(t);
        // Registered before the service knows it: nothing after the start
        // can fail and leave it firing into a freed record.
        auto at = registry().emplace(t->name, t).first;
        if (ctx && timer_ex_ctx_on_destroy(ctx, drop_ctx, nullptr) == 0)
            id = timer_ex_start(ctx, ms, mode, fire, t);
        t->id = id;
        if (!id)
            registry().erase(at);
    } catch (const std::bad_alloc &) {
        id = 0;
    }
    if (!id) {
        timer_ex_ctx_count(ctx, TIMER_EX_START_FAILS, 1);
        MT_ERR(START_FMT " fail when timer_ex_start", START_ARGS);
        release(t);
        return nullptr;
    }
    timer_ex_ctx_count(ctx, TIMER_EX_STARTED, 1);
    MT_JOURNAL(log, START_FMT " return %p", START_ARGS, (void *)name);
    return name;
} MSG__CATCH(nullptr)

namespace {

int32_t fire(void *arg) {
    // Not freed before this returns: a stop or the context's destroy
    // waits for a running callback first.
    auto *t = static_cast<mtimer_rec *>(arg);
    std::unique_lock<std::mutex> g(reg_mutex());
    auto it = registry().find(t->name);
    if (it == registry().end() || it->second != t)
        return -1; // a stop took it; the stop frees it
    bool once = t->mode == TIMER_EX_ONCE;
    if (once)
        registry().erase(it);
    mmq_list *list = t->list;
    timer_ex_ctx *ctx = t->ctx;
    mlogf_file *log = timer_ex_ctx_log(ctx);
    mtimer *name = named(t);
    MT_JOURNAL(log, "mtimer_callback( timer:%p ) enter", (void *)name);
    if (auto hook = mtimer__fire_hook.load())
        hook(name);
    int32_t rc = -1;
    // Room for the record alone: a nearly full bus still takes it.
    void *msg = msg_create_pack(list, "mtimer_time_out", 15, MTIMER_TIME_OUT_MAGIC, sizeof(mtimer_time_out), kFile,
                                __LINE__);
    auto *data = msg ? static_cast<uint32_t *>(msg_calloc(msg, sizeof(mtimer_time_out))) : nullptr;
    if (!data) {
        MT_ERR("mtimer_callback( timer:%p ) fail when msg_calloc", (void *)name);
    } else {
        uint32_t p[2] = {t->para1, t->para2};
        std::memcpy(data, p, sizeof p);
        if (msg_send_pack(list, t->comp_id, 0, t->comp_id, t->handle, msg, nullptr, nullptr, nullptr, kFile,
                          __LINE__) == 0) {
            msg = nullptr;
            rc = 0;
        } else {
            MT_ERR("mtimer_callback( timer:%p ) fail when msg_send_pack", (void *)name);
        }
    }
    if (rc == 0) {
        timer_ex_ctx_count(ctx, TIMER_EX_SENT, 1);
        MT_JOURNAL(log, "mtimer_callback( timer:%p ) return", (void *)name);
    } else {
        timer_ex_ctx_count(ctx, TIMER_EX_SEND_FAILS, 1);
        if (msg)
            msg_destroy_pack(list, msg);
    }
    g.unlock();
    if (once)
        release(t);
    return rc;
}

} // namespace

extern "C" int32_t mtimer_stop(mtimer *timer) try {
    mtimer_rec *t = nullptr;
    {
        // Only the name is looked at: what it points to is never read.
        std::lock_guard<std::mutex> g(reg_mutex());
        auto it = registry().find(reinterpret_cast<uintptr_t>(timer));
        if (it == registry().end() || std::memcmp(it->second->tag, "timr", 4) != 0) {
            MT_ERR("mtimer_stop( timer:%p ) invalid timer", (void *)timer);
            return 0;
        }
        t = it->second;
        registry().erase(it);
    }
    // Out of the registry now: a fire that begins finds nothing to send.
    // timer_ex_stop waits for a callback already running, then it is ours.
    halt(t);
    return 0;
} MSG__CATCH(0)

namespace {

// Takes the live timers that match out of the registry one by one and
// stops and frees each, waiting for a callback of it that runs (outside
// the registry's lock, which that callback takes). A fire that begins
// afterwards finds nothing to send. Allocates nothing: teardown paths run
// it when memory is short.
template <class Match> uint32_t halt_all(Match match) {
    uint32_t n = 0;
    for (;;) {
        mtimer_rec *t = nullptr;
        {
            std::lock_guard<std::mutex> g(reg_mutex());
            for (auto it = registry().begin(); it != registry().end(); ++it) {
                if (match(it->second)) {
                    t = it->second;
                    registry().erase(it);
                    break;
                }
            }
        }
        if (!t) return n;
        halt(t);
        ++n;
    }
}

} // namespace

extern "C" uint32_t mtimer_stop_comp(trans_component *comp) try {
    return comp ? halt_all([comp](const mtimer_rec *t) { return t->comp == comp; }) : 0;
} MSG__CATCH(0)

uint32_t mtimer__stop_table(trans_table *tbl) {
    return tbl ? halt_all([tbl](const mtimer_rec *t) { return t->tbl == tbl; }) : 0;
}

uint32_t mtimer__stop_list(mmq_list *list) {
    return list ? halt_all([list](const mtimer_rec *t) { return t->list == list; }) : 0;
}
