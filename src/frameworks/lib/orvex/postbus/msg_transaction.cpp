// The transaction table of one component: objects found by handle, their
// wrap-safe time-out list, held messages, dispatch of one message to its
// handler, and time-outs.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "msg_entry.h"
#include "basekit.h"
#include "kindreg.h"
#include "msg_header.h"
#include "msg_live.h"
#include "msg_timer.h"
#include "msg_trace.h"
#include "msg_transaction.h"
#include "postbus.h"

namespace {

// Threshold read by log_on: a line appears when its level is at most this value, so 6 lets both
// errors (1) and warnings (2) through.
int32_t trans_log_level = 6;
constexpr const char *kFile = "src/frameworks/lib/orvex/postbus/msg_transaction";
// Milliseconds, and added directly to ticks when a deadline is set, so the tick given to
// trans_on_tick must count in milliseconds too. 180000 is three minutes.
constexpr uint32_t kDefaultTimeout = 180000;
// The cap that trans_ctl_class and trans_ctl_obj apply, 30 minutes. It must stay far below half
// the 32-bit range, or due could no longer tell a future deadline from a past one.
constexpr uint32_t kMaxTimeout = 1800000;
// Slots added to the additional array at a time; hold_msg also uses it as the modulus that tells
// when the array is full.
constexpr uint32_t kGrow = 16;
// Releases of one class gathered before release_obj folds them into the averages.
constexpr uint32_t kWindow = 256;

// One hook for every table in the process. When it is null or returns false, the two wrappers
// below go to the C allocator, so their results are freed with plain free.
trans__alloc_fail_fn alloc_fail = nullptr;
void *tr_calloc(size_t size) { return alloc_fail && alloc_fail(size) ? nullptr : calloc(1, size); }
void *tr_realloc(void *p, size_t size) { return alloc_fail && alloc_fail(size) ? nullptr : realloc(p, size); }

// Hands the level's address to the log library on the first call. Tables may run on different
// threads, hence call_once.
bool log_on(int32_t need) {
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.postbus.msg_transaction", &trans_log_level); });
    return trans_log_level >= need;
}

} // namespace

// The arguments are evaluated only when the level is enabled, so they must not carry side effects
// the code relies on.
#define TR_LOG(need, kind, fmt, ...)                                                               \
    do {                                                                                           \
        if (log_on(need))                                                                          \
            printf_ex("[%s] " kind ": " fmt " %s:%d\r\n", mtime2s(0, 0) __VA_OPT__(, ) __VA_ARGS__, \
                      kFile, __LINE__);                                                            \
    } while (0)
#define TR_ERR(fmt, ...) TR_LOG(1, "err", fmt __VA_OPT__(, ) __VA_ARGS__)
#define TR_WARN(fmt, ...) TR_LOG(2, "warn", fmt __VA_OPT__(, ) __VA_ARGS__)

struct trans_table {
    uint32_t unused;
    // Borrowed from the caller of trans_bind_classes and read at each dispatch, so the registry
    // must outlive the binding.
    const kindreg_table *classes;
    // Owned array indexed by the class's link.index; objects keep pointers into it, which is why
    // it cannot be replaced while objects live.
    trans_class_cb *cbs;
    // Highest class index plus one, not the number of classes: indexes without a class leave
    // zeroed slots.
    uint32_t cb_count;
    uint32_t default_timeout;
    trans_on_transfer_fn on_transfer;
    uint32_t objs_made;
    // Number of linked objects; it blocks rebinding and bounds the rounds of trans_on_tick.
    uint32_t tl_len;
    // Object with the earliest deadline. The list is a circle, so tl_first->prev is the latest one
    // and no tail pointer is needed.
    trans_obj *tl_first;
    // Finds objects by handle, chained through their own hash_link field.
    mhash_table objs;
    // The time last given to trans_on_tick, 0 until then. Deadlines are computed from it, not from
    // a clock.
    uint32_t tick;
    uint32_t handle_counter;
    // Set by trans_ctl_table and cleared at the first damage found, so a damaged list is not
    // reported again for each message.
    uint32_t dirty_check;
    // Set to 1 when the damage showed up after a handler ran, which separates it from damage that
    // was there before.
    uint32_t dirty_after;
    const char *dirty_class;
    const char *dirty_def;
};

namespace {

// t is at or after d within half the range.
bool due(uint32_t t, uint32_t d) { return static_cast<uint32_t>(t - d) <= 0x80000000u; }
// Strict order that survives the wrap of the tick: 5 is after 0xFFFFFFFB because the unsigned
// difference is 10, while the reverse difference, 0xFFFFFFF6, is above half the range.
bool after(uint32_t a, uint32_t b) { return a != b && due(a, b); }

const char *cls_name(const trans_obj *o) {
    return o && o->clscb && o->clscb->cls && o->clscb->cls->name.data ? o->clscb->cls->name.data : "";
}
const char *cb_name(const trans_class_cb *cb) {
    return cb && cb->cls && cb->cls->name.data ? cb->cls->name.data : "";
}
const char *comp_name(const trans_component *c) { return c && c->name ? c->name : ""; }
const char *comp_tag(const trans_component *c) { return c ? c->tag : "    "; }

// Pairs with OBJ_ARGS: pointer, tag, component name, class name and handle, in that order. The tag
// has four characters and no terminator, so the precision in %4.4s keeps printf from reading past
// it.
#define OBJ_FMT "trans[%p{[%4.4s]%s.%s:%08lx}]"
// Accepts a null object, since the invalid-parameter lines print one. The argument is expanded
// several times, so pass a plain variable.
#define OBJ_ARGS(o)                                                                                \
    static_cast<const void *>(o), comp_tag((o) ? (o)->comp : nullptr),                             \
        comp_name((o) ? (o)->comp : nullptr), cls_name(o), static_cast<unsigned long>((o) ? (o)->handle : 0)
#define COMP_FMT "[%p{[%4.4s]%s:%08lx}]"
#define COMP_ARGS(c)                                                                               \
    static_cast<const void *>(c), comp_tag(c), comp_name(c), static_cast<unsigned long>((c) ? (c)->id : 0)

struct msg_text {
    char s[400];
};
// Returns the text by value, so no buffer is shared between threads. Callers must take it before
// they free the message, because it is made from the message's own header.
msg_text msg_print(const void *msg, uint32_t avail) {
    msg_text t;
    msg__header_print(t.s, sizeof t.s, msg, avail);
    return t;
}

uint32_t event_count(const trans_class_cb *cb) { return cb->cls->events.count; }

// Rounds up to a multiple of 8, so 13 gives 16 and 16 stays 16. This keeps the second tag and the
// pointer slots after it aligned.
size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
// Where the second tag word stands: after the header and the user data.
size_t tag2_offset(const trans_class_cb *cb) { return round8(sizeof(trans_obj) + cb->cls->user_data_size); }
// Reads the class through o->clscb to find the offset, so clscb must be checked for null first.
uint32_t *tag2_of(trans_obj *o) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(o) + tag2_offset(o->clscb));
}

// A list destroyed before the table took its map with it: nothing to free.
void free_msg(const trans_component *comp, void *msg) {
    if (msg && comp && msg__live(msg__live_kind::list, comp->list)) msg_destroy_pack(comp->list, msg);
}

// ---- the time-out list ----

void tl_unlink(trans_table *t, trans_obj *o) {
    // A null next means the object is in no list; a lone member points to itself instead. This
    // makes unlinking twice harmless.
    if (!o->next) return;
    if (o->next == o) {
        t->tl_first = nullptr;
    } else {
        o->prev->next = o->next;
        o->next->prev = o->prev;
        if (t->tl_first == o) t->tl_first = o->next;
    }
    // Restores the not-linked mark that the test at the top relies on.
    o->next = o->prev = nullptr;
    t->tl_len--;
}

void link_before(trans_obj *at, trans_obj *o) {
    o->next = at;
    o->prev = at->prev;
    at->prev->next = o;
    at->prev = o;
}

// Places o by its deadline, or moves it there when it is already linked. With deadlines 100, 200
// and 300, a new 200 goes in front of the old 200; a new 100 becomes the first.
void tl_insert(trans_table *t, trans_obj *o) {
    tl_unlink(t, o);
    t->tl_len++;
    trans_obj *first = t->tl_first;
    if (!first) {
        o->next = o->prev = o;
        t->tl_first = o;
        return;
    }
    // Objects that share one time-out get growing deadlines, so trying the end first spares them
    // the walk.
    trans_obj *last = first->prev;
    if (after(o->deadline, last->deadline)) {
        link_before(first, o); // before the first of a circle = at the end
        return;
    }
    if (after(o->deadline, first->deadline)) {
        // Here the deadline lies after the first and not after the last, so the walk stops inside
        // the circle.
        trans_obj *m = first->next;
        while (m != first && after(o->deadline, m->deadline)) m = m->next;
        link_before(m, o);
        return;
    }
    link_before(first, o);
    t->tl_first = o;
}

// ---- objects ----

trans_obj *find_obj(trans_table *t, uint32_t handle) {
    return static_cast<trans_obj *>(mhash_get(&t->objs, &handle));
}

// The next handle: never 0 (opens a transaction) nor one still alive.
uint32_t next_handle(trans_table *t) {
    // The counter may wrap: from 0xFFFFFFFF it steps to 0, which is skipped, then to 1, and on to
    // 2 if an object with handle 1 is still alive.
    for (;;) {
        uint32_t h = ++t->handle_counter;
        if (h != 0 && !find_obj(t, h)) return h;
    }
}

// Makes one zeroed block holding the header, user data, padding, second tag in 8 bytes, then one
// pointer slot per class event. A single free thus releases everything but the additional array.
// On success the object is in both the map and the time-out list; on failure it is in neither.
trans_obj *create_obj(trans_class_cb *cb) {
    trans_table *t = cb->tbl;
    size_t size = tag2_offset(cb) + 8 + sizeof(void *) * event_count(cb);
    auto *o = static_cast<trans_obj *>(tr_calloc(size));
    if (!o) {
        TR_ERR("trans__create_obj(clscb[%p{%s}]) failed when calloc(%ld).", static_cast<void *>(cb), cb_name(cb),
               static_cast<long>(size));
        return nullptr;
    }
    o->tag = TRANS_TAG;
    o->create_tick = o->last_tick = t->tick;
    o->clscb = cb;
    // Marks the next trace_countdown objects of the class. The mark makes o->flags non-zero, which
    // is what leads trans_dispatch to start a trace log.
    if (cb->trace_countdown) {
        o->flags |= TRANS_OBJ_FLAG_COUNTDOWN;
        cb->trace_countdown--;
    }
    *tag2_of(o) = TRANS_TAG;
    o->holding = reinterpret_cast<void **>(reinterpret_cast<char *>(o) + tag2_offset(cb) + 8);
    // Set before mhash_add, which reads the key from this field.
    o->handle = next_handle(t);
    if (mhash_add(&t->objs, o) != 0) {
        TR_ERR("trans__create_obj(clscb[%p{%s}]) failed when hash_ex_add().", static_cast<void *>(cb), cb_name(cb));
        free(o);
        return nullptr;
    }
    o->deadline = o->last_tick + cb->timeout_ms;
    tl_insert(t, o);
    t->objs_made++;
    cb->live++;
    return o;
}

// Final step of every destruction: updates the class statistics, closes the trace, frees the held
// messages, then takes the object out of the map and the list. It does not call on_destroy, so
// callers that owe the handler that call make it first.
void release_obj(trans_obj *o) {
    trans_class_cb *cb = o->clscb;
    trans_table *t = cb->tbl;
    cb->live--;
    cb->released++;
    cb->held_msgs += o->held;
    if (o->reason != 0) cb->released_nonzero++;
    // Life runs up to last_tick, the last delivery or kept time-out, not up to the release.
    // Unsigned subtraction survives the wrap: created at 0xFFFFFFF0 and last used at 0x10 gives
    // 32.
    cb->window_sum += static_cast<uint32_t>(o->last_tick - o->create_tick);
    if (++cb->window_count >= kWindow) {
        // released already counts this window. With 512 released, an old average of 100 and a
        // window sum of 76800, window_avg is 300 and avg_life is (256 * 100 + 76800) / 512 = 200.
        cb->window_avg = static_cast<double>(cb->window_sum) / kWindow;
        cb->avg_life = ((static_cast<double>(cb->released) - kWindow) * cb->avg_life +
                        static_cast<double>(cb->window_sum)) /
                       cb->released;
        cb->window_sum = 0;
        cb->window_count = 0;
    }
    // Comes first because the trace is given the object, which must still be whole.
    if (o->trace) trans_trace_stop(o);
    // held counts both arrays, so the difference is the number of used slots in holding.
    uint32_t in_holding = o->held - o->additional_count;
    for (uint32_t i = 0; i < in_holding; i++) free_msg(o->comp, o->holding[i]);
    for (uint32_t i = o->additional_count; i > 0; i--) free_msg(o->comp, o->additional[i - 1]);
    free(o->additional);
    mhash_del(&t->objs, o);
    tl_unlink(t, o);
    free(o);
}

// Checks the tag at each end of the object. An overrun of the user data that changes the second
// tag makes the object invalid, and so does a destruction in progress, which clears the first. The
// clscb test must stand before tag2_of.
bool obj_valid(trans_obj *o) { return o && o->tag == TRANS_TAG && o->clscb && *tag2_of(o) == TRANS_TAG; }

// Holds a delivered message; false (message freed) when the array cannot grow.
bool hold_msg(trans_obj *o, void *msg, size_t *want) {
    // Messages go to the per-event slots first and spill into additional once those are full.
    // trans_release_msg keeps this rule by refilling holding from additional.
    uint32_t n = event_count(o->clscb);
    uint32_t in_holding = o->held - o->additional_count;
    if (in_holding < n) {
        o->holding[in_holding] = msg;
    } else {
        // The count is at a multiple of 16, so the next message may need room: at 16 the array is
        // sized for 32. After releases the same count can come up again, and the realloc then asks
        // for a size it already has.
        if (o->additional_count % kGrow == 0) {
            size_t bytes = sizeof(void *) * (o->additional_count + kGrow);
            void **grown = static_cast<void **>(tr_realloc(o->additional, bytes));
            // The old array stays valid and owned by the object, and held is unchanged. The caller
            // frees msg.
            if (!grown) {
                *want = bytes;
                return false;
            }
            memset(grown + o->additional_count, 0, sizeof(void *) * kGrow);
            o->additional = grown;
        }
        o->additional[o->additional_count++] = msg;
    }
    o->held++;
    return true;
}

} // namespace

void trans__set_handle_counter(trans_table *t, uint32_t value) { t->handle_counter = value; }
void trans__set_alloc_fail(trans__alloc_fail_fn fn) { alloc_fail = fn; }

extern "C" {

trans_table *trans_create_table(void) try {
    auto *t = static_cast<trans_table *>(tr_calloc(sizeof(trans_table)));
    if (!t) {
        TR_ERR("trans_create_table(%s) failed when malloc(%ld) %s", "void", static_cast<long>(sizeof(trans_table)),
               "trans-table");
        return nullptr;
    }
    // Copied into each control block by trans_bind_classes.
    t->default_timeout = kDefaultTimeout;
    if (mhash_init(&t->objs, nullptr, 0, 1023, nullptr, nullptr, offsetof(trans_obj, hash_link),
                   offsetof(trans_obj, handle), nullptr, nullptr) != 0) {
        TR_ERR("trans_create_table(%s) failed when hash_ex_init(%s).", "void", "objs_tbl");
        free(t);
        return nullptr;
    }
    return t;
} MSG__CATCH(nullptr)

int32_t trans_destroy_table(trans_table *t) try {
    if (!t) return 0;
    // Handlers may destroy other objects: always take the current first.
    while (trans_obj *o = t->tl_first) {
        // A damaged object is released without its on_destroy, since its user data cannot be
        // relied on. Without a clscb neither its size nor its class is known, so it is just
        // unlinked to let the loop advance.
        if (!obj_valid(o)) {
            TR_ERR("trans_destroy_obj(" OBJ_FMT ", reason[%ld]) invalid param.", OBJ_ARGS(o), -1L);
            if (o->clscb) {
                release_obj(o);
            } else {
                tl_unlink(t, o);
            }
            continue;
        }
        trans_destroy_obj(o, -1);
    }
    // After on_destroy, which may stop or start timers of its own.
    mtimer__stop_table(t);
    mhash_uninit(&t->objs);
    free(t->cbs);
    free(t);
    return 0;
} MSG__CATCH(-1)

int32_t trans_bind_classes(trans_table *t, const kindreg_table *classes) try {
    // Refused while objects live, because their clscb points into the array freed below.
    if (!t || !classes || (t->cbs && t->tl_len)) return -1;
    uint32_t count = classes->classes.count;
    // Indexes may have gaps, and the default class may stand outside the list. With 3 classes at
    // indexes 1, 2 and 5 the maximum is 5 and six slots are made.
    uint32_t max_index = count;
    const kindreg *c = classes->classes.list;
    for (uint32_t i = 0; c && i < count; i++, c = c->link.next)
        if (c->link.index > max_index) max_index = c->link.index;
    if (classes->classes.default_class && classes->classes.default_class->link.index > max_index)
        max_index = classes->classes.default_class->link.index;
    size_t bytes = sizeof(trans_class_cb) * (static_cast<size_t>(max_index) + 1);
    auto *cbs = static_cast<trans_class_cb *>(tr_calloc(bytes));
    if (!cbs) {
        TR_ERR("trans_on_tick(tbl[%p]) fail when calloc", static_cast<void *>(t));
        return -1;
    }
    auto fill = [&](const kindreg *k) {
        trans_class_cb &cb = cbs[k->link.index];
        cb.tbl = t;
        cb.cls = k;
        cb.timeout_ms = t->default_timeout;
    };
    c = classes->classes.list;
    for (uint32_t i = 0; c && i < count; i++, c = c->link.next) fill(c);
    if (classes->classes.default_class) fill(classes->classes.default_class);
    // The old array goes once the new one is complete, so a failed allocation leaves the earlier
    // binding in force. Settings and statistics start afresh, and pointers from trans_get_class_cb
    // die here.
    free(t->cbs);
    t->cbs = cbs;
    t->cb_count = max_index + 1;
    t->classes = classes;
    return 0;
} MSG__CATCH(-1)

int32_t trans_set_on_transfer(trans_table *t, trans_on_transfer_fn cb) try {
    if (t) t->on_transfer = cb;
    return 0;
} MSG__CATCH(-1)

int32_t trans_ctl_table(trans_table *t, const char *method, const char *params) try {
    if (!t || !method || !params) {
        TR_ERR("trans_ctl_table(tbl[%p], method[%s], params[%s]) failed with invalid param.", static_cast<void *>(t),
               method ? method : "", params ? params : "");
        return -1;
    }
    if (strcmp(method, "mmq.demage.check.full") != 0) {
        TR_ERR("trans_ctl_table(tbl[%p], method[%s], params[%s]) unknown method.", static_cast<void *>(t), method,
               params);
        return -2;
    }
    // Any text other than "on" turns the check off.
    t->dirty_check = strcmp(params, "on") == 0 ? 1 : 0;
    return 0;
} MSG__CATCH(-1)

trans_class_cb *trans_get_class_cb(trans_table *t, const kindreg *cls) try {
    // Index 0 counts as not registered, and an index past the array belongs to a class added after
    // binding.
    if (!t || !cls || !t->cbs || cls->link.index == 0 || cls->link.index >= t->cb_count) return nullptr;
    trans_class_cb *cb = &t->cbs[cls->link.index];
    // The slot may be empty or belong to a class of another registry with the same index, so the
    // class itself is compared.
    return cb->cls == cls ? cb : nullptr;
} MSG__CATCH(nullptr)

int32_t trans_ctl_class(trans_class_cb *cb, int32_t type, uint32_t value) try {
    if (!cb || !cb->cls) {
        TR_ERR("trans_ctl_class(clscb[%p{%s}], type[%ld], value[%ld]) invalid param.", static_cast<void *>(cb),
               cb_name(cb), static_cast<long>(type), static_cast<long>(value));
        return -1;
    }
    if (type == 1) {
        // Applies to deadlines set from now on; an object already waiting keeps its own until its
        // next message or a kept time-out.
        if (value) cb->timeout_ms = value < kMaxTimeout ? value : kMaxTimeout;
        return 0;
    }
    if (type == 2) {
        cb->trace_countdown = value;
        return 0;
    }
    TR_ERR("trans_ctl_class(clscb[%p{%s}], type[%ld], value[%ld]) unknown type.", static_cast<void *>(cb),
           cb_name(cb), static_cast<long>(type), static_cast<long>(value));
    return -1;
} MSG__CATCH(-1)

int32_t trans_ctl_obj(trans_obj *o, int32_t type, uint32_t value) try {
    if (!obj_valid(o)) {
        TR_ERR("trans_ctl_obj(obj[%p], type[%ld], value[%lx]) invalid param.", static_cast<void *>(o),
               static_cast<long>(type), static_cast<unsigned long>(value));
        return -1;
    }
    if (type != 1) {
        TR_ERR("trans_ctl_obj(obj[%p], type[%ld], value[%lx]) unknown type.", static_cast<void *>(o),
               static_cast<long>(type), static_cast<unsigned long>(value));
        return -1;
    }
    if (value) {
        trans_table *t = o->clscb->tbl;
        // At tick 1000, 5000 gives deadline 6000 and 2000000 is cut to give 1801000. The next
        // message delivered to the object replaces this with the class's time-out.
        o->deadline = t->tick + (value < kMaxTimeout ? value : kMaxTimeout);
        tl_insert(t, o);
    }
    return 0;
} MSG__CATCH(-1)

int32_t trans_release_msg(trans_obj *o, void *msg) try {
    // Also while on_destroy runs (tag cleared): handlers may release then.
    if (!o || !msg || !o->clscb || *tag2_of(o) != TRANS_TAG) {
        msg_text mt = msg_print(msg, 0); // an unknown pointer: not read
        TR_ERR("trans_dispatch([%p{[%4.4s]%s.%s:%08lx}], %s) invalid param. ", OBJ_ARGS(o), mt.s);
        return -1;
    }
    // Searches from the newest message back. The array is closed up so the remaining messages keep
    // their order.
    for (uint32_t i = o->additional_count; i > 0; i--) {
        if (o->additional[i - 1] != msg) continue;
        memmove(&o->additional[i - 1], &o->additional[i], sizeof(void *) * (o->additional_count - i));
        o->additional[--o->additional_count] = nullptr;
        o->held--;
        // The handler may be releasing its current message; the object must not go on pointing at
        // freed memory.
        if (o->msg == msg) o->msg = nullptr;
        free_msg(o->comp, msg);
        return 0;
    }
    uint32_t in_holding = o->held - o->additional_count;
    for (uint32_t i = in_holding; i > 0; i--) {
        if (o->holding[i - 1] != msg) continue;
        memmove(&o->holding[i - 1], &o->holding[i], sizeof(void *) * (in_holding - i));
        o->holding[in_holding - 1] = nullptr;
        // Moves the oldest spilled message into the freed slot, so additional is in use only while
        // holding is full. hold_msg and release_obj compute their slot counts from that rule.
        if (o->additional_count) {
            o->holding[in_holding - 1] = o->additional[0];
            memmove(&o->additional[0], &o->additional[1], sizeof(void *) * (o->additional_count - 1));
            o->additional[--o->additional_count] = nullptr;
        }
        o->held--;
        if (o->msg == msg) o->msg = nullptr;
        free_msg(o->comp, msg);
        return 0;
    }
    return 0;
} MSG__CATCH(-1)

int32_t trans_destroy_obj(trans_obj *o, int32_t reason) try {
    if (!obj_valid(o)) {
        TR_ERR("trans_destroy_obj(" OBJ_FMT ", reason[%ld]) invalid param.", OBJ_ARGS(o), static_cast<long>(reason));
        return -1;
    }
    o->destroy_calls++;
    // Cleared before the call-back, so a nested trans_destroy_obj on this object is refused
    // instead of freeing it twice. The second tag stays, which lets trans_release_msg work
    // meanwhile.
    o->tag = 0;
    o->reason = reason;
    kindreg_on_event on_destroy = o->clscb->cls->on_destroy;
    // A failure is logged but does not stop the release.
    if (on_destroy && on_destroy(o) != 0)
        TR_ERR("trans_destroy_obj(" OBJ_FMT ", reason[%ld]) failed when call-back.", OBJ_ARGS(o),
               static_cast<long>(reason));
    release_obj(o);
    return 0;
} MSG__CATCH(-1)

int32_t trans_on_tick(trans_table *t, uint32_t tick) try {
    if (!t) return 0;
    t->tick = tick;
    // Bounded: an object kept (result 5) with time-out 0 is due again at once.
    for (uint32_t rounds = t->tl_len; rounds > 0; rounds--) {
        trans_obj *o = t->tl_first;
        // The first object has the earliest deadline, so when it is not due, none behind it is.
        if (!o || !due(tick, o->deadline)) return 0;
        TR_WARN("trans_on_tick(tbl[%p], tick[%ld]) meet timeout " OBJ_FMT ", create_tick:%ld, tick:%ld, "
                "timeout_tick:%ld",
                static_cast<void *>(t), static_cast<long>(tick), OBJ_ARGS(o), static_cast<long>(o->create_tick),
                static_cast<long>(tick), static_cast<long>(o->deadline));
        o->destroy_calls++;
        o->reason = -2;
        o->tag = 0; // being destroyed: trans_destroy_obj from the handler refuses it
        // Saved now, because o may be gone after the call-back and must not be read before the map
        // confirms it.
        uint32_t handle = o->handle;
        kindreg_on_event on_destroy = o->clscb->cls->on_destroy;
        int32_t r = on_destroy ? on_destroy(o) : 0;
        if (find_obj(t, handle) != o) return r; // gone through other means
        // Revives the object with a full class time-out and goes on to the next due one. A kept
        // object thus does not end the call, whereas a released one does.
        if (r == TRANS_KEEP) {
            o->tag = TRANS_TAG;
            o->reason = 0;
            o->last_tick = tick;
            o->deadline = tick + o->clscb->timeout_ms;
            tl_insert(t, o);
            continue;
        }
        if (r < 0) TR_ERR("trans_on_tick(tbl[%p], tick[%ld]) failed when call-back.", static_cast<void *>(t),
                          static_cast<long>(tick));
        release_obj(o);
        return r;
    }
    return 0;
} MSG__CATCH(-1)

namespace {

void set_lstr(trans_lstr &l, const char *text, uint32_t len) {
    l.text = text;
    l.len = len;
}

#define DSP_FMT "trans_dispatch(" COMP_FMT ", tbl[%p], timeout[%ld]) "
#define DSP_ARGS COMP_ARGS(comp), static_cast<void *>(t), static_cast<long>(timeout)

} // namespace

int32_t trans_dispatch(trans_component *comp, trans_table *t, uint32_t timeout) try {
    if (!comp || !t || !t->classes || !t->cbs) {
        TR_ERR(DSP_FMT "invalid param. ", DSP_ARGS);
        return -1;
    }
    // Set before the wait, so the component record shows that the thread is waiting for a message.
    set_lstr(comp->activity, "$mmq_pick$", 10);
    uint32_t size = 0, owner = 0, save_tick = 0;
    void *msg = mmq_pick(comp->list, comp->queue, timeout, &size, &owner, &save_tick);
    if (!msg) return 0;
    auto *h = static_cast<msg_header *>(msg);
    // The header is read only when the block can hold one. A form of 0x34 means binary and a
    // 52-byte header; JSON text, big-endian senders and sizes beyond the block are refused below.
    uint32_t hsize = size >= MSG_HEADER_MIN ? (h->form & MSG_FORM_SIZE_MASK) : 0;
    if (size < MSG_HEADER_MIN || (h->form & MSG_FORM_VER_MASK) != 0 || (h->form & MSG_FORM_BIG_ENDIAN) != 0 ||
        h->size > size || hsize < MSG_HEADER_MIN || hsize > h->size) {
        msg_text mt = msg_print(msg, size);
        TR_ERR(DSP_FMT "failed with invalid %s.", DSP_ARGS, mt.s);
        free_msg(comp, msg);
        return -2;
    }
    uint32_t name_len = msg__header_name_len(msg, hsize);
    // Points into the message, so it is dead once the message is freed.
    const char *name = h->type;
    // The message was not saved for this component's own queue, or its receiver id has the top bit
    // set. Only component 0 may pass it on; otherwise it is freed, and the result is 0 either way.
    if (static_cast<int32_t>(h->to) < 0 || owner != comp->id) {
        if (comp->id == 0 && t->on_transfer) {
            set_lstr(comp->activity, "$on_transfer$", 13);
            set_lstr(comp->type_name, name, name_len);
            void *m = msg;
            const int r = t->on_transfer(comp, &m);
            // The name lay in the message, which is freed or no longer ours.
            set_lstr(comp->type_name, "", 0);
            if (r != 0 && m) {
                msg_text mt = msg_print(m, size);
                TR_WARN(DSP_FMT "failed with on_transfer %s.", DSP_ARGS, mt.s);
            }
            // Uses m, not msg: the call-back clears it to take the message over, and free_msg
            // ignores null.
            free_msg(comp, m);
        } else {
            msg_text mt = msg_print(msg, size);
            TR_WARN(DSP_FMT "missing on_transfer call-back for %s.", DSP_ARGS, mt.s);
            free_msg(comp, msg);
        }
        return 0;
    }
    // The sender's low four bits count only when bit 3 is set: 0x1C gives 0xC, 0x14 gives 0.
    uint32_t trace = (h->flags & 8u) ? (h->flags & 0xfu) : 0;
    if (comp->trace) trace |= comp->trace->flags;

    const kindreg_table *reg = t->classes;
    trans_class_cb *cb = nullptr;
    trans_obj *o = nullptr;
    kindreg_ctx ctx{};
    kindreg_on_event handler = nullptr;
    // Handle 0 opens a transaction: the message type selects the class, and an unknown type falls
    // to the default class if there is one. The object itself is made further down.
    if (h->to_handle == 0) {
        const kindreg *cls = nullptr;
        if (kindreg_get_event(reg, nullptr, name_len, name, 1, &ctx) == 0) {
            cls = ctx.cls;
        } else {
            cls = reg->classes.default_class;
            ctx = kindreg_ctx{};
        }
        cb = trans_get_class_cb(t, cls);
        if (!cb) {
            msg_text mt = msg_print(msg, size);
            TR_ERR(DSP_FMT "unknown trans-class for %s.", DSP_ARGS, mt.s);
        } else {
            handler = cls->on_create;
        }
    } else {
        o = find_obj(t, h->to_handle);
        if (!o || !obj_valid(o)) {
            o = nullptr;
            msg_text mt = msg_print(msg, size);
            TR_ERR(DSP_FMT "unknwn trans-obj for %s.", DSP_ARGS, mt.s);
        } else {
            cb = o->clscb;
            if ((o->flags & TRANS_OBJ_FLAG_TRACE) && o->trace) trans_trace_msg(o, msg, kFile, __LINE__);
            // The default class has no table of events to search, so on_create receives its later
            // messages as well.
            if (cb->cls == reg->classes.default_class) {
                handler = cb->cls->on_create;
            } else if (kindreg_get_event(reg, cb->cls, name_len, name, 1, &ctx) == 0 && ctx.handler) {
                handler = ctx.handler;
            } else {
                msg_text mt = msg_print(msg, size);
                TR_ERR(DSP_FMT "unknown on-action for " OBJ_FMT ".%s.", DSP_ARGS, OBJ_ARGS(o), mt.s);
                free_msg(comp, msg);
                return -3;
            }
        }
    }
    if (!cb || !handler) {
        trace__dispatch_failure(comp, msg, size, "failed when prepare trans-obj for", kFile, __LINE__);
        msg_text mt = msg_print(msg, size);
        TR_ERR(DSP_FMT "failed when prepare trans-obj for %s.", DSP_ARGS, mt.s);
        free_msg(comp, msg);
        return -3;
    }

    // The type and the decode come first, so a bad message leaves no object.
    const pack_def *def = ctx.def;
    // Empty for the default class, whose messages find their definition by type name.
    if (!def) {
        const kindreg_type_def *td = kindreg_get_type_def(reg, name_len, name);
        def = td ? td->def : nullptr;
    }
    char *data = static_cast<char *>(msg) + hsize;
    uint32_t data_len = h->size - hsize;
    // The sender's address of the data, read before it is overwritten below. pack_decode takes it
    // in halves: 0x7F0012345678 is passed as 0x12345678 and 0x7F00.
    uint64_t base = msg__header_data_addr(h);
    if (!def || h->magic != def->magic ||
        pack_decode(def, data, data_len, 0, (h->flags & MSG_FLAG_BIT64) ? 1 : 0, static_cast<uint32_t>(base),
                    static_cast<uint32_t>(base >> 32)) != 0) {
        msg_text mt = msg_print(msg, size);
        TR_ERR(DSP_FMT "invalid " OBJ_FMT ".%s with def[%p{%s:%08x}]).", DSP_ARGS, OBJ_ARGS(o), mt.s,
               static_cast<const void *>(def), def && def->name.data ? def->name.data : "",
               def ? def->magic : 0u);
        free_msg(comp, msg);
        return -4;
    }
    // The decoded pointers now refer to this process's copy, so the header must name the same
    // base.
    msg__header_set_data_addr(h, reinterpret_cast<uintptr_t>(data));

    const bool fresh = !o;
    if (fresh) {
        o = create_obj(cb);
        if (!o) {
            trace__dispatch_failure(comp, msg, size, "failed when prepare trans-obj for", kFile, __LINE__);
            msg_text mt = msg_print(msg, size);
            TR_ERR(DSP_FMT "create trans-obj[%s] failed for %s.", DSP_ARGS, cb_name(cb), mt.s);
            TR_ERR(DSP_FMT "failed when prepare trans-obj for %s.", DSP_ARGS, mt.s);
            free_msg(comp, msg);
            return -3;
        }
        // Replies go to this id and handle. comp must be set before any release, because free_msg
        // finds the list through it.
        o->peer_id = h->from;
        o->peer_handle = h->from_handle;
        o->comp = comp;
        o->flags |= trace;
        // The creating message is one of the transaction's messages too.
        if (o->flags && trans_trace_start(o) == 0 && (o->flags & TRANS_OBJ_FLAG_TRACE))
            trans_trace_msg(o, msg, kFile, __LINE__);
    }

    // Each delivery restarts the class's time-out and moves the object in the list, replacing a
    // deadline set through trans_ctl_obj.
    o->delivered++;
    o->last_tick = t->tick;
    o->deadline = t->tick + cb->timeout_ms;
    tl_insert(t, o);
    size_t want = 0;
    // From here the object owns the message and frees it on release, unless the handler releases
    // it earlier.
    if (!hold_msg(o, msg, &want)) {
        msg_text mt = msg_print(msg, size);
        TR_ERR(DSP_FMT "failed with " OBJ_FMT ".%s when malloc(%ld) addtional_msg[%ld].", DSP_ARGS, OBJ_ARGS(o),
               mt.s, static_cast<long>(want), static_cast<long>(o->additional_count));
        free_msg(comp, msg);
        if (fresh) release_obj(o); // made for this message; its on_create never ran
        return -5;
    }
    o->msg = msg;
    o->def = def;
    o->save_tick = save_tick;

    // Taken from the class and the definition before the handler runs, so the names stay usable
    // after it destroys the object or frees the message.
    const kindreg *cls = cb->cls;
    const char *cname = cls->name.data ? cls->name.data : "";
    const char *dname = def->name.data ? def->name.data : "";
    // Checking on both sides of the handler tells whether the handler's run or something earlier
    // damaged the list.
    if (t->dirty_check) {
        t->dirty_class = cname;
        if (mmq_check(comp->list, kFile, __LINE__) != 0) {
            t->dirty_check = 0;
            t->dirty_def = dname;
            TR_ERR(DSP_FMT "message queue data be dirty before on-trans[%s], msg-def[%p{%s:%08x}].", DSP_ARGS,
                   cname, static_cast<const void *>(def), dname, def->magic);
        }
    }
    set_lstr(comp->activity, cname, cls->name.len);
    set_lstr(comp->type_name, dname, def->name.len);
    // A copy, so the component record still shows these bytes after the handler frees the message.
    // The guard keeps the read inside the data area.
    if (data_len > 7) memcpy(comp->data8, data, 8);

    int32_t r = handler(o); // may destroy o: not touched afterwards

    // t is read again here, so a handler may destroy its object but not the table.
    if (t->dirty_check && mmq_check(comp->list, kFile, __LINE__) != 0) {
        t->dirty_after = 1;
        t->dirty_check = 0;
        t->dirty_def = dname;
        TR_ERR(DSP_FMT "message queue data be dirty after on-trans[%s], msg-def[%p{%s:%08x}].", DSP_ARGS, cname,
               static_cast<const void *>(def), dname, def->magic);
    }
    return r;
} MSG__CATCH(-5)

} // extern "C"
