// The queue list's shared map, its records and the per-process handle.
// Everything inside the map is an offset from its base or a handle of the
// message buffer (an offset from the buffer's start), never an address, so
// every process reaches it at whatever address it mapped it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "basekit.h"
#include "postbus.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the map's words are little-endian");

// Map header: 32-bit words at fixed offsets.
struct mmq__map_head {
    char magic[4];                 // "msgq"
    uint32_t size;                 // map bytes
    uint32_t key_length;
    uint32_t max_queue_counts;
    uint32_t counts;               // queues open
    uint32_t his_counts;           // queues ever opened
    uint32_t queue_off;            // 68 + lock map size
    uint32_t hash_off;             // queue_off + max_queue_counts * record size
    uint32_t bucket_count;         // max_queue_counts * 120 / 100 + 97
    uint32_t buf_off;              // >= hash_off + 4 * bucket_count, 8-aligned
    uint32_t free_queue;           // first free record, 0 when none
    uint32_t reserved;             // 0
    uint32_t float_counts;         // messages in the float list
    uint32_t float_first;          // handle of the first floating message
    uint32_t alloc_succs;
    uint32_t alloc_fails;
    uint32_t continue_alloc_fails;
};
static_assert(sizeof(mmq__map_head) == 68);

// The lock is reached by name from a map each handle owns (so no process
// depends on shared bytes to find it); the lock-map slot at 68 holds
// instead the record of the multi-step change in progress, which the
// audit after a dead holder completes or undoes.
enum mmq__op : uint32_t {
    mmq__op_none = 0,
    mmq__op_alloc = 1, // md: the block taken; undone by freeing it
    mmq__op_free = 2,  // md: completed
    mmq__op_save = 3,  // md, queue: the target; completed once unlinked
    mmq__op_pick = 4,  // md, queue: the source; undone (back to its head)
    mmq__op_drop = 5,  // md, queue: a message of a queue being closed; completed
    mmq__op_build = 6, // the map is being built: nobody has used it yet
};
struct mmq__step_rec {
    uint32_t op;
    uint32_t md;    // descriptor handle
    uint32_t queue; // record offset
    uint32_t zero;
};
constexpr uint32_t mmq__step_off = 68;

// Queue record; the event map (unused: events are reached by name) follows.
struct mmq__queue {
    uint32_t next;      // next record of the bucket chain or the free chain
    uint32_t id;        // 0 for the transfer queue and free records
    uint32_t index;     // position, fixed at build
    uint32_t msg_counts;
    uint32_t msg_first; // handle of the first message
};
static_assert(sizeof(mmq__queue) == 20);

// Message descriptor, 36 bytes in front of every message.
struct mmq__md {
    char magic[4];        // "mqdf" floating, "mqds" queued, 0 freed
    uint32_t next;        // handles: a circular doubly linked list
    uint32_t prev;
    uint32_t dsize;       // size asked for
    uint32_t owner_queue; // id asked at the last save
    char file[8];         // first 7 characters of the allocating file
    uint32_t line;
    uint32_t save_tick;   // while floating: the holder's tag (msg_queue_reclaim)
};
static_assert(sizeof(mmq__md) == 36);
constexpr uint32_t mmq__md_size = 36;

// The layout words, checked once and kept in the handle.
struct mmq__layout {
    uint32_t size = 0;
    uint32_t key_length = 0;
    uint32_t max_queue_counts = 0;
    uint32_t record_size = 0;
    uint32_t queue_off = 0;
    uint32_t hash_off = 0;
    uint32_t bucket_count = 0;
    uint32_t buf_off = 0;
    uint32_t queue_end() const { return queue_off + max_queue_counts * record_size; }
};

struct mmq_list {
    char magic[4]; // "mqlh" while valid
    uint32_t key_length = 0;
    std::string key;
    std::string names; // key + suffix: the region, lock and event names
    uint32_t map_size = 0;
    uint32_t max_queue_counts = 0;
    int32_t created = 0;
    uint32_t timeout = 1000;
    unsigned char *map = nullptr;
    mbuf *buf = nullptr;
    mmq__queue *transfer = nullptr;
    mlock_obj *lock = nullptr;
    std::unique_ptr<std::atomic<mevent_obj *>[]> events;
    uint32_t alloc = 0;
    uint32_t free = 0;
    uint32_t realloc = 0;
    int32_t overload = 0;
    uint32_t overload_size = 0;
    mlogf_file *log = nullptr;
    // Beyond the record of the handle: the checked layout and the map's
    // private storage.
    mmq__layout lay;
    bool shared = false;
    std::unique_ptr<uint64_t[]> private_map;
    // The tag this handle puts on the messages it holds (slot + 1 of its
    // slot mark on the region), 0 without one.
    uint32_t holder = 0;
};

inline mmq__map_head *mmq__head(const mmq_list *l) { return reinterpret_cast<mmq__map_head *>(l->map); }
inline mmq__step_rec *mmq__step_of(const mmq_list *l) {
    return reinterpret_cast<mmq__step_rec *>(l->map + mmq__step_off);
}

// Layout arithmetic, in 64 bits; false when it does not fit size.
uint32_t mmq__record_size(uint32_t key_length, bool shared);
bool mmq__layout_for(mmq__layout &lay, uint32_t size, uint32_t key_length, uint32_t max_queue_counts,
                     bool shared);
// The words of an existing map checked against its mapped size; true and
// lay filled when usable.
bool mmq__map_usable(const unsigned char *map, uint64_t mapped, uint32_t key_length, bool shared,
                     mmq__layout &lay);
// An existing map that is not usable, as a creator finds it.
enum class mmq__damage {
    unfinished, // a build cut short or refused: nobody can have used it
    provable,   // only words that can be worked out again are wrong
    unknown,    // anything else: left as it is
};
// With lay filled for provable: the layout worked out again from the
// map's size and queue count, proven by the message buffer's own sealed
// header at the offset it gives.
mmq__damage mmq__map_damage(const unsigned char *map, uint64_t mapped, uint32_t key_length, bool shared,
                            mmq__layout &lay);
// Writes the layout words of lay into the map (the audit then rebuilds
// the records' chains and the counts).
void mmq__map_restore_layout(unsigned char *map, const mmq__layout &lay);
// Builds a fresh map. 0, or -1 / -2 as its log lines say.
int32_t mmq__build_map(unsigned char *map, const char *key, uint32_t key_length, uint32_t size,
                       uint32_t max_queue_counts, bool shared);

// Validated pieces of a handle's map; null when the offset or handle does
// not name one.
mmq__queue *mmq__queue_at(const mmq_list *l, uint32_t off);
uint32_t mmq__queue_off(const mmq_list *l, const mmq__queue *q);
mmq__md *mmq__md_at(const mmq_list *l, uint32_t handle);
// User bytes of the block a descriptor starts, as the buffer reports them.
uint32_t mmq__block_size(const mmq_list *l, const mmq__md *md);
// Readable bytes of a message: dsize, cut at the end of its block.
uint32_t mmq__msg_avail(const mmq_list *l, const mmq__md *md);
// Descriptor of a caller's message address, with its handle; null when
// the address is not a message of this buffer.
mmq__md *mmq__md_of_msg(const mmq_list *l, const void *msg, uint32_t *handle);
// Steps a chain walk may take: more than the buffer can hold is a loop.
uint32_t mmq__walk_limit(const mmq_list *l);
uint32_t mmq__queue_walk_limit(const mmq_list *l);

mmq__queue *mmq__get_queue(const mmq_list *l, uint32_t id);
// Every list and bucket chain walked without a change (msg_queue_check):
// true, or false with the reason in why.
bool mmq__lists_sound(const mmq_list *l, char *why, size_t room);

// Pickers about to wait on a queue, in the second word of its record's
// event map (unused: events are reached by name). A picker counts itself
// before it looks at the queue a last time and sleeps; a save looks at
// the count after linking its message and sets the event only when it is
// not 0. A picker killed while counted leaves it high: every save then
// sets the event, as before the count, and no wake-up is ever lost.
inline std::atomic_ref<uint32_t> mmq__waiters(mmq__queue *q) {
    return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t *>(q + 1)[1]);
}

// A list's first-message field: pickers read a queue's without the lock.
inline void mmq__set_first(uint32_t *first, uint32_t handle) {
    std::atomic_ref<uint32_t>(*first).store(handle, std::memory_order_release);
}

// Circular lists of descriptors: 0, or -1 for a damaged link.
int32_t mmq__add_md_to_list(mmq_list *l, uint32_t *first, uint32_t *counts, mmq__md *md, uint32_t handle);
int32_t mmq__del_md_from_list(mmq_list *l, uint32_t *first, uint32_t *counts, mmq__md *md, uint32_t handle);

// The list lock: 0 when held (the map audited first when its last holder
// died), -1 otherwise.
int32_t mmq__lock_wait(mmq_list *l);
void mmq__lock_release(mmq_list *l);
// Audits and repairs the map after a holder died (the lock is held), or,
// with holder_died false, after a creator restored its layout words.
void mmq__audit(mmq_list *l, bool holder_died = true);

// This process's event of a queue, created under the list lock once.
mevent_obj *mmq__event_get(mmq_list *l, mmq__queue *q, bool locked);
int32_t mmq__event_set(mmq_list *l, mmq__queue *q, bool locked);

// Holders of floating messages (msg_queue_reclaim). A handle of a shared
// list keeps a slot mark on the region's file, which goes with its
// process however it ends; a floating message carries its holder's tag in
// the save-tick word (a queued one its save tick). The lock is held.
constexpr uint32_t mmq__holder_slots = 0x10000;
constexpr uint32_t mmq__holder_dead = 0xffffffffu; // the audit's: its holder died
void mmq__claim_holder(mmq_list *l);
// Frees the floating messages whose holder is dead: how many.
uint32_t mmq__reclaim(mmq_list *l);

// The step record of a multi-step change (the lock is held).
inline void mmq__step_begin(mmq_list *l, uint32_t op, uint32_t md, uint32_t queue);
inline void mmq__step_end(mmq_list *l);

// The overload size of mmq_query (internal).
int32_t mmq_list_set_overload(mmq_list *list, uint32_t overload_size);

// A point inside a multi-step change: keeps the compiler from moving
// stores across it and, in the crash-point test build, may kill the
// process there.
#ifdef POSTBUS_CRASH_POINTS
void mmq__crash_point(const char *name);
#else
inline void mmq__crash_point(const char *) {}
#endif
#define MMQ__STEP(name)                                         \
    do {                                                        \
        std::atomic_signal_fence(std::memory_order_seq_cst);    \
        mmq__crash_point(name);                                 \
    } while (0)

inline void mmq__step_begin(mmq_list *l, uint32_t op, uint32_t md, uint32_t queue) {
    mmq__step_rec *s = mmq__step_of(l);
    s->md = md;
    s->queue = queue;
    MMQ__STEP("step.args");
    s->op = op;
    MMQ__STEP("step.begin");
}

inline void mmq__step_end(mmq_list *l) {
    MMQ__STEP("step.done");
    mmq__step_rec *s = mmq__step_of(l);
    s->op = mmq__op_none;
    s->md = 0;
    s->queue = 0;
}
