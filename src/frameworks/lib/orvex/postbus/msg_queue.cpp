// The queue list's public entries: creation, queues, messages, checks.
// Every change to the shared map happens under the list lock; the
// multi-step ones record themselves in the step record first so that the
// audit after a dead holder can finish or undo them (msg_queue_audit).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "msg_entry.h"
#include "msg_header.h"
#include "msg_live.h"
#include "msg_queue_log.h"
#include "msg_queue_map.h"
#include "msg_timer.h"
#include "sysglue.h"

namespace {

// Keeps message queues in one map, shared under a key or private to its handle. A message is
// allocated onto the float list, moved to a queue by a save, moved back by a pick, then freed or
// saved again; its magic, mqdf while floating and mqds while queued, decides which calls accept
// it. Creating builds or adopts the map and opens queue 0, which attaching expects and which takes
// saves for queues that are not open. Pickers wait outside the list lock, so they look again once
// they hold it.
const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue";

// A handle passes once take_layout has set its buffer, so one still being created or attached
// fails here and is left to mmq_list_destroy, which looks at the magic alone. The pointer is read
// through, so it must be null or point at readable memory.
bool list_ok(const mmq_list *l) { return l && memcmp(l->magic, "mqlh", 4) == 0 && l->map && l->buf; }

const char *text(const char *s) { return s ? s : ""; }

// Releases the list lock on every way out of a scope.
class lock_scope {
public:
    // A wait that fails leaves held_ false and the destructor then releases nothing, so a user
    // must ask held() before touching the map.
    explicit lock_scope(mmq_list *l) : l_(l), held_(mmq__lock_wait(l) == 0) {}
    ~lock_scope() { release(); }
    lock_scope(const lock_scope &) = delete;
    lock_scope &operator=(const lock_scope &) = delete;
    bool held() const { return held_; }
    // May be called early and again: held_ is cleared, so the destructor does not release a second
    // time. Entries use this to let go of the list before they log.
    void release() {
        if (held_) mmq__lock_release(l_);
        held_ = false;
    }

private:
    mmq_list *l_;
    bool held_;
};

// A create or attach left by an exception (no memory for a name): the
// lock released when it was taken and the half-made handle destroyed, so
// nothing stays held or named. Does nothing on the ordinary ways out.
class unwind_guard {
public:
    // The count of exceptions in flight is noted here and compared on the way out. A create called
    // while another exception unwinds starts at 1 and leaves at 1, which is an ordinary return; 2
    // means that this call itself threw.
    explicit unwind_guard(mmq_list *&l) : l_(l), depth_(std::uncaught_exceptions()) {}
    ~unwind_guard() {
        if (std::uncaught_exceptions() == depth_ || !l_) return;
        if (locked) mlock_release(l_->lock);
        mmq_list_destroy(l_);
    }
    unwind_guard(const unwind_guard &) = delete;
    unwind_guard &operator=(const unwind_guard &) = delete;
    // Must follow the real state of the lock: set after a successful wait and cleared right after
    // the release, or a later exception would release a lock that is not held.
    bool locked = false;

private:
    mmq_list *&l_;
    int depth_;
};

constexpr auto step_begin = mmq__step_begin;
constexpr auto step_end = mmq__step_end;

// The word returned holds the map offset of the first record in the chain, 0 when the chain is
// empty. With 8 buckets, id 21 falls in bucket 5 and shares it with id 13.
uint32_t *bucket_of(const mmq_list *l, uint32_t id) {
    return reinterpret_cast<uint32_t *>(l->map + l->lay.hash_off) + id % l->lay.bucket_count;
}

// Opens (or finds) a queue; the lock is held.
mmq__queue *open_locked(mmq_list *l, uint32_t id) {
    if (mmq__queue *q = mmq__get_queue(l, id)) return q;
    // A record is taken from the head of the free chain and pushed at the head of its bucket's
    // chain. If the free chain gives no record, null is returned before anything has changed.
    mmq__map_head *h = mmq__head(l);
    const uint32_t off = h->free_queue;
    mmq__queue *q = mmq__queue_at(l, off);
    if (!q) return nullptr;
    mmq__set_first(&q->msg_first, 0);
    q->msg_counts = 0;
    q->id = id; // open from here on: the audit rebuilds the chains from the ids
    MMQ__STEP("open.id");
    // The free chain and the bucket chain run through the same next field, so the free head has to
    // move on before next is overwritten below.
    h->free_queue = q->next;
    MMQ__STEP("open.unchained");
    uint32_t *bucket = bucket_of(l, id);
    q->next = *bucket;
    *bucket = off;
    MMQ__STEP("open.chained");
    // mmq_close takes counts down again but not his_counts, which therefore tells how many opens
    // took a record.
    h->counts += 1;
    h->his_counts += 1;
    return q;
}

// usable comes back true only for an existing region that passes the check. A new region, one made
// again and private memory all leave it false, which sends the creator on to build the map; the
// return value only tells whether there is memory to work on.
int32_t create_map(mmq_list *l, bool &usable) {
    usable = false;
    if (l->shared) {
        l->names = l->key + "_shm";
        int32_t created = 0;
        void *base = shm_create(l->names.c_str(), l->map_size, &created);
        if (!base) {
            MMQ__ERR(k_path, "mmq__create_map(mqlst[%p{%s}]) failed when mmq__shm_create(key[%s], size[%ld]).",
                     static_cast<void *>(l), l->key.c_str(), l->names.c_str(), long(l->map_size));
            return -1;
        }
        l->map = static_cast<unsigned char *>(base);
        l->created = created; // 2: made again over a region dead processes left
        const uint64_t mapped = shm_size(base);
        if (!created) {
            usable = mmq__map_usable(l->map, mapped, l->key_length, true, l->lay);
            // A region that exists is used at its real size.
            if (!usable) l->map_size = uint32_t(mapped < 0xffffffffu ? mapped : 0xffffffffu);
        }
        return 0;
    }
    // Allocated in 8-byte words for alignment and rounded up so the map fits: 65537 bytes give
    // (65537 + 7) / 8 = 8193 words, or 65544 bytes.
    l->private_map.reset(new (std::nothrow) uint64_t[(uint64_t(l->map_size) + 7) / 8]);
    if (!l->private_map) {
        MMQ__ERR(k_path, "mmq__create_map(mqlst[%p{%s}]) failed when malloc(%ld).", static_cast<void *>(l), "",
                 long(l->map_size));
        return -1;
    }
    l->map = reinterpret_cast<unsigned char *>(l->private_map.get());
    l->created = 1;
    return 0;
}

// Size and queue count are the map's (a second creator gets the first
// one's values); the event table is sized from them. False without memory.
bool take_layout(mmq_list *l) {
    l->map_size = l->lay.size;
    l->max_queue_counts = l->lay.max_queue_counts;
    // From here on list_ok accepts the handle, so the map must have been built or checked before
    // this function is called.
    l->buf = reinterpret_cast<mbuf *>(l->map + l->lay.buf_off);
    // One slot for each queue record. The slots are pointers of this process, so the table belongs
    // to the handle and not to the map.
    l->events.reset(new (std::nothrow) std::atomic<mevent_obj *>[l->max_queue_counts]);
    if (!l->events) return false;
    for (uint32_t i = 0; i < l->max_queue_counts; ++i) l->events[i].store(nullptr);
    return true;
}

// exchange empties a slot as it is read, so an event is destroyed once. A handle that failed
// before take_layout has no table and returns at once.
void destroy_events(mmq_list *l) {
    if (!l->events) return;
    for (uint32_t i = 0; i < l->lay.max_queue_counts; ++i)
        if (mevent_obj *e = l->events[i].exchange(nullptr)) mevent_destroy(e);
}

// A name goes with its last live user: the events only a killed process
// had, and the lock and events of a key whose holders were all killed,
// have nobody left to take them away.
void remove_unused_names(const std::string &key) {
    try {
        mevent_remove_unused_numbered((key + "_evt_").c_str());
        mlock_remove_unused((key + "_lock").c_str());
    } catch (const std::bad_alloc &) {
        // Only names are left behind; the next user of the key takes them.
    }
}

// The message of a caller's address, checked under the lock.
struct msg_ref {
    mmq__md *md = nullptr;
    uint32_t handle = 0;
};
msg_ref find_msg(const mmq_list *l, const void *msg) {
    msg_ref r;
    r.md = mmq__md_of_msg(l, msg, &r.handle);
    return r;
}

bool in_buffer(const mmq_list *l, const void *msg) {
    const auto at = reinterpret_cast<uintptr_t>(msg);
    // The low end leaves room for a whole descriptor in front of the address, which keeps the read
    // in magic_before inside the buffer. With buf_off 1000, a 36-byte descriptor and a map of
    // 65536 bytes, offsets 1036 to 65536 pass; the last one fits an empty message at the very end.
    const auto lo = reinterpret_cast<uintptr_t>(l->map) + l->lay.buf_off + mmq__md_size;
    const auto hi = reinterpret_cast<uintptr_t>(l->map) + l->lay.size;
    return at >= lo && at <= hi;
}

// The four bytes in front of a message's address where its descriptor's
// magic would be (any address inside the buffer, aligned or not).
uint32_t magic_before(const void *msg) {
    // Call this only for addresses that in_buffer accepted: it reads the descriptor's place
    // without asking whether a message is there.
    uint32_t m;
    memcpy(&m, static_cast<const unsigned char *>(msg) - mmq__md_size, 4);
    return m;
}

// Puts a message back at the head of a queue it was just taken from.
int32_t back_to_head(mmq_list *l, mmq__queue *q, mmq__md *md, uint32_t handle) {
    // First is pointed at the handle after the add, so this message is again the next one to be
    // picked. mmq_pick needs this when the float list refuses a message it has already taken off
    // the queue.
    if (mmq__add_md_to_list(l, &q->msg_first, &q->msg_counts, md, handle) != 0) return -1;
    mmq__set_first(&q->msg_first, handle);
    memcpy(md->magic, "mqds", 4);
    return 0;
}

// A queue's count of cancels, in the first word of its record's event map
// (unused: events are reached by name; the second counts waiters), so a
// cancel from any process counts. Records are 4-aligned and the map is at
// least 16 bytes.
uint32_t &cancel_word(mmq__queue *q) { return *reinterpret_cast<uint32_t *>(q + 1); }

using mono = std::chrono::steady_clock;

// Waits until the queue holds a message (true), or its deadline passes, a
// cancel made since cancels_seen comes, or the wait fails (false). A
// signal left by an earlier save or cancel only makes it look again.
bool wait_message(mmq_list *l, mmq__queue *q, uint32_t timeout, mono::time_point deadline,
                  uint32_t cancels_seen) {
    // These words are shared with other processes and read here without the list lock, hence the
    // atomic access. What is seen is only a hint, and mmq_pick must read msg_first again under the
    // lock.
    std::atomic_ref<uint32_t> first(q->msg_first);
    std::atomic_ref<uint32_t> cancels(cancel_word(q));
    mevent_obj *e = nullptr;
    while (first.load(std::memory_order_acquire) == 0) {
        uint32_t left = BASEKIT_WAIT_FOREVER;
        if (timeout != BASEKIT_WAIT_FOREVER) {
            const auto now = mono::now();
            // A timeout of 0 has its deadline already behind it, so an empty queue returns here
            // without asking for an event, and a queue with a message never enters the loop: a
            // plain poll.
            if (now >= deadline) return false;
            // Rounded up: never back before the deadline.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // With 2.3 ms left the wait is 3 ms, where 2 would wake early and go round again. The
            // cap keeps a finite wait from turning into the value for waiting forever.
            left = uint32_t(std::min<int64_t>(rest, BASEKIT_WAIT_FOREVER - 1));
        }
        if (!e) e = mmq__event_get(l, q, false);
        if (!e) {
            MMQ__ERR(k_path,
                     "mmq__event_wait(mqlst[%p{%s}], queue[%p{id[%08lx], index[%ld]}, timeout[%ld]]) failed when "
                     "mmq__event_create().",
                     static_cast<void *>(l), l->key.c_str(), static_cast<void *>(q), (unsigned long)q->id,
                     long(q->index), long(timeout));
            return false;
        }
        // Counted while it may sleep, so a save sets the event for it.
        std::atomic_ref<uint32_t> waiters = mmq__waiters(q);
        // Pairs with the fence in mmq_save: the picker adds itself and then looks at the queue,
        // the saver links the message and then looks at the count. At least one of them sees the
        // other, so a save that slips in between is not slept through.
        waiters.fetch_add(1, std::memory_order_seq_cst);
        // The start value -2 stands for no sleep at all. If the message seen here is gone again by
        // the next look, -2 is not taken for a failed wait and the loop goes round.
        int32_t waited = -2;
        if (first.load(std::memory_order_seq_cst) == 0) waited = mevent_wait(e, left);
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        // A message wins over a cancel or a failed wait that came at the same time. Results other
        // than -1 are not told apart: the loop goes round, and the deadline test at its top ends a
        // wait that ran out.
        if (first.load(std::memory_order_acquire) != 0) return true;
        if (waited == -1 || cancels.load(std::memory_order_acquire) != cancels_seen) return false;
    }
    return true;
}

} // namespace

// Sets the used size from which mmq_query reports overload; 0 turns the report off. The value is
// kept in this handle, so other handles of the same key are not affected.
int32_t mmq_list_set_overload(mmq_list *list, uint32_t overload_size) {
    if (!list_ok(list)) {
        MMQ__ERR(k_path, "mmq_list_set_overload(mqlst[%p{%s}], overload_size:%ld) failed with invalid param.",
                 static_cast<void *>(list), "", long(overload_size));
        return -1;
    }
    list->overload_size = overload_size;
    return int32_t(overload_size);
}

extern "C" {

POSTBUS_API mmq_list *mmq_list_create(const char *key, uint32_t map_size, uint32_t max_queue_counts) try {
    const size_t key_length = key ? strlen(key) : 0;
#define CREATE_ARGS text(key), long(map_size), long(max_queue_counts)
#define CREATE_FMT "mmq_list_create(key[%s], map_size[%ld], max_queue_counts[%ld])"
    // The map must have at least 65536 bytes. An empty or null key is accepted and makes a private
    // list, while mmq_list_attach refuses it.
    if (map_size < 0x10000 || max_queue_counts == 0 || key_length > MMQ_KEY_MAX) {
        MMQ__ERR(k_path, CREATE_FMT " invalid param.", CREATE_ARGS);
        return nullptr;
    }
    auto *l = new (std::nothrow) mmq_list;
    if (!l) {
        MMQ__ERR(k_path, CREATE_FMT " failed when malloc(%d) mmq_list.", CREATE_ARGS, 72);
        return nullptr;
    }
    unwind_guard unwind(l);
    memcpy(l->magic, "mqlh", 4);
    // The journal is optional: if its log cannot be made, the list is still created and mmq_save
    // writes no lines.
    if (const char *v = sysglue_obj.env_get("log_mq"); v && strtol(v, nullptr, 10) > 0) {
        l->log = mlogf_create(21, "../../../../../log_mq", 6, "log_mq", 0, 0, 0, 0, 0);
        if (!l->log) MMQ__ERR(k_path, CREATE_FMT " fail when mlogf_create", CREATE_ARGS);
    }
    l->map_size = map_size;
    l->max_queue_counts = max_queue_counts;
    l->key_length = uint32_t(key_length);
    l->shared = key_length > 0;
    if (l->shared) l->key.assign(key, key_length);

    // The lock comes first and is held through the check or the build of
    // the map, so two creators of one key end with one map.
    const std::string lock_name = l->shared ? l->key + "_lock" : std::string();
    l->lock = mlock_create(nullptr, l->shared ? lock_name.c_str() : nullptr);
    if (!l->lock) {
        MMQ__ERR(k_path, "mmq__lock_create(mqlst[%p{%s}]) failed when lock_create(%s).", static_cast<void *>(l),
                 l->key.c_str(), lock_name.c_str());
        MMQ__ERR(k_path, CREATE_FMT " failed when mmq__lock_create().", CREATE_ARGS);
        mmq_list_destroy(l);
        return nullptr;
    }
    // Below 0 the wait failed; 0 or above means the lock is held, and 1 is the case that calls for
    // an audit of an existing map further down.
    const int32_t waited = mlock_wait(l->lock, l->timeout);
    unwind.locked = waited >= 0;
    if (waited < 0) {
        MMQ__ERR(k_path, "mmq_open(mqlst[%p], queue_id[%ld]) failed when mmq__lock_wait().", static_cast<void *>(l),
                 0L);
        MMQ__ERR(k_path, CREATE_FMT " failed when mmq__lock_wait().", CREATE_ARGS);
        mmq_list_destroy(l);
        return nullptr;
    }
    // Null means all is well so far, a name goes into the error line near the end, and an empty
    // string is a failure already reported. The stages below run only while this is null, and
    // success and failure alike then reach the one release of the lock.
    const char *failed = nullptr;
    bool usable = false, restored = false;
    if (create_map(l, usable) != 0) {
        failed = "mmq__create_map";
    } else if (!usable && l->created == 2) {
        MMQ__WARN(k_path, CREATE_FMT " the map left by processes that all died was made again: the queues and "
                  "messages it held are lost.", CREATE_ARGS);
        l->created = 1;
    } else if (!usable && !l->created) {
        // Another process maps the region: a map it may be using is never
        // built again over its queues and messages.
        mmq__layout lay;
        // unfinished leaves usable false, so the build below runs; provable puts the layout back
        // and goes through the audit before use; unknown ends the create with the map untouched.
        switch (mmq__map_damage(l->map, shm_size(l->map), l->key_length, true, lay)) {
        case mmq__damage::unfinished:
            MMQ__WARN(k_path, CREATE_FMT " the map's build was cut short before anyone used it: built again.",
                      CREATE_ARGS);
            break;
        case mmq__damage::provable:
            mmq__map_restore_layout(l->map, lay);
            l->lay = lay;
            usable = restored = true;
            MMQ__WARN(k_path, CREATE_FMT " the map's layout words were damaged: restored from its size and "
                      "queue count.", CREATE_ARGS);
            break;
        case mmq__damage::unknown:
            MMQ__ERR(k_path, CREATE_FMT " failed with a damaged map that a live process holds: left as it is, "
                     "not built again.", CREATE_ARGS);
            failed = "mmq__create_map";
            break;
        }
    }
    if (!failed && !usable) {
        // An existing map got its layout from the check; a built one needs it worked out here,
        // from the same sizes the build was given. For a region whose build was cut short,
        // map_size is by now the region's real size and not the one asked for.
        if (mmq__build_map(l->map, key, l->key_length, l->map_size, l->max_queue_counts, l->shared) != 0 ||
            !mmq__layout_for(l->lay, l->map_size, l->key_length, l->max_queue_counts, l->shared))
            failed = "mmq__build_map";
    }
    if (!failed) {
        if (!take_layout(l)) {
            MMQ__ERR(k_path, CREATE_FMT " failed when malloc(%ld) mqlst->events", CREATE_ARGS,
                     long(uint64_t(l->max_queue_counts) * sizeof(void *)));
            failed = "";
        }
    }
    // usable is false for a map just built, so only one that was already there is audited. It is
    // tested again afterwards, because the audit may not have been able to mend it.
    if (!failed && usable && (waited == 1 || restored)) {
        mmq__audit(l, waited == 1);
        const uint64_t mapped = l->shared ? shm_size(l->map) : l->map_size;
        if (!mmq__map_usable(l->map, mapped, l->key_length, l->shared, l->lay)) {
            MMQ__ERR(k_path, CREATE_FMT " failed with a damaged map that a live process holds: the audit could "
                     "not make it usable.", CREATE_ARGS);
            failed = "mmq__create_map";
        }
    }
    if (!failed && l->shared) {
        // A process starting again after a kill takes back what it, or any
        // other holder that died, left floating; then marks its own slot.
        mmq__reclaim(l);
        mmq__claim_holder(l);
    }
    if (!failed) {
        // Opened under the same lock as the build, so a process that attaches and waits for that
        // lock finds queue 0 already there.
        l->transfer = open_locked(l, 0);
        if (!l->transfer) failed = "mmq_open(0) transfer_queue";
    }
    mlock_release(l->lock);
    unwind.locked = false;
    if (failed) {
        if (*failed && strcmp(failed, "mmq_open(0) transfer_queue") == 0)
            MMQ__ERR(k_path, CREATE_FMT " failed when mmq_open(0) transfer_queue.", CREATE_ARGS);
        else if (*failed)
            MMQ__ERR(k_path, CREATE_FMT " failed when %s().", CREATE_ARGS, failed);
        mmq_list_destroy(l);
        return nullptr;
    }
    // The handle is registered last, when it is complete; a failure here undoes the whole create
    // through the ordinary destroy.
    if (!msg__live_add(msg__live_kind::list, l)) {
        MMQ__ERR(k_path, CREATE_FMT " failed with out of memory.", CREATE_ARGS);
        mmq_list_destroy(l);
        return nullptr;
    }
#undef CREATE_ARGS
#undef CREATE_FMT
    return l;
} MSG__CATCH(nullptr)

POSTBUS_API mmq_list *mmq_list_attach(const char *key, int32_t *result) try {
    const size_t key_length = key ? strlen(key) : 0;
    int32_t r = 0;
    mmq_list *l = nullptr;
    // The common way out for failures: it destroys what has been made so far, hands the code to a
    // caller who asked for it and gives back null. It holds l by reference, so it serves before
    // and after the handle exists.
    auto refuse = [&](int32_t code) {
        if (l) mmq_list_destroy(l);
        if (result) *result = code;
        return nullptr;
    };
#define ATTACH_FMT "mmq_list_attach(key[%s])"
    if (key_length == 0 || key_length > MMQ_KEY_MAX) {
        MMQ__ERR(k_path, ATTACH_FMT " invalid param.", text(key));
        return refuse(MMQ_ATTACH_BAD_KEY);
    }
    l = new (std::nothrow) mmq_list;
    if (!l) {
        MMQ__ERR(k_path, ATTACH_FMT " failed when malloc(%d) mmq_list.", text(key), 72);
        return refuse(MMQ_ATTACH_NO_MEMORY);
    }
    unwind_guard unwind(l);
    memcpy(l->magic, "mqlh", 4);
    l->key_length = uint32_t(key_length);
    l->shared = true;
    l->key.assign(key, key_length);
    // The region first, opened only: without a live holder there is no
    // list, and nothing is made under the key (the lock name included).
    l->names = l->key + "_shm";
    l->map = static_cast<unsigned char *>(shm_create(l->names.c_str(), 0, nullptr));
    if (!l->map) {
        // Saved at once, since logging may change errno before the tests below have read it.
        const int err = errno;
        if (err == ENOMEM) {
            MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__shm_open(%s): no memory.", text(key), l->names.c_str());
            return refuse(MMQ_ATTACH_NO_MEMORY);
        }
        if (err == EACCES || err == EPERM) {
            MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__shm_open(%s): %s (another user's list).", text(key),
                     l->names.c_str(), strerror(err));
            return refuse(MMQ_ATTACH_DENIED);
        }
        if (err == ELOOP || err == EISDIR || err == ENOTSUP || err == EPROTO) {
            MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__shm_open(%s): %s (a name a list never makes).",
                     text(key), l->names.c_str(), strerror(err));
            return refuse(MMQ_ATTACH_PLANTED);
        }
        MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__shm_open(%s): no live list.", text(key), l->names.c_str());
        // Whatever its killed holders left goes too.
        if (err == ENOENT) remove_unused_names(l->key);
        return refuse(MMQ_ATTACH_NO_LIST);
    }
    const std::string lock_name = l->key + "_lock";
    l->lock = mlock_create(nullptr, lock_name.c_str());
    if (!l->lock) {
        const bool no_memory = errno == ENOMEM;
        MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__lock_create(%s).", text(key), lock_name.c_str());
        return refuse(no_memory ? MMQ_ATTACH_NO_MEMORY : MMQ_ATTACH_LOCK);
    }
    // Under the lock: a creator still building the map is waited for.
    const int32_t waited = mlock_wait(l->lock, l->timeout);
    unwind.locked = waited >= 0;
    if (waited < 0) {
        MMQ__ERR(k_path, ATTACH_FMT " failed when mmq__lock_wait().", text(key));
        return refuse(MMQ_ATTACH_LOCK);
    }
    // The region may have been opened while its creator was still filling it, so it is judged only
    // now, with the lock held. Attach neither builds a map nor restores a layout: one that fails
    // the check is reported as damaged.
    const bool usable = mmq__map_usable(l->map, shm_size(l->map), l->key_length, true, l->lay);
    if (!usable) {
        r = MMQ_ATTACH_DAMAGED;
    } else if (!take_layout(l)) {
        r = MMQ_ATTACH_NO_MEMORY;
    } else {
        // Comes before the queue lookup, so that a step left half done by a dead holder is settled
        // before the chains are walked.
        if (waited == 1) mmq__audit(l);
        mmq__claim_holder(l);
        // Looked up and not opened: create opens queue 0 before it releases the lock, so its
        // absence here is treated as damage.
        l->transfer = mmq__get_queue(l, 0);
        if (!l->transfer) r = MMQ_ATTACH_DAMAGED;
    }
    // The lock goes before refuse can destroy the handle that owns it.
    mlock_release(l->lock);
    unwind.locked = false;
    if (r != 0) {
        MMQ__ERR(k_path, ATTACH_FMT " failed with %s.", text(key),
                 r == MMQ_ATTACH_DAMAGED ? "a map that is not usable" : "no memory for mqlst->events");
        return refuse(r);
    }
#undef ATTACH_FMT
    if (!msg__live_add(msg__live_kind::list, l)) {
        MMQ__ERR(k_path, "mmq_list_attach(key[%s]) failed with out of memory.", text(key));
        return refuse(MMQ_ATTACH_NO_MEMORY);
    }
    if (result) *result = 0;
    return l;
} MSG__CATCH((result && (*result = MMQ_ATTACH_NO_MEMORY), nullptr))

POSTBUS_API int32_t mmq_list_destroy(mmq_list *list) try {
    // Checks the magic alone, because create and attach also pass half-made handles here. For the
    // same reason the buffer, lock, map and log are each tested before use.
    if (!list || memcmp(list->magic, "mqlh", 4) != 0) {
        MMQ__ERR(k_path, "mmq_list_destroy(mqlst[%p{%s}]) failed with invalid param.", static_cast<void *>(list), "");
        return -1;
    }
    mmq_list *l = list;
    msg__live_del(msg__live_kind::list, l);
    // Timers of this process that send into the handle go first.
    mtimer__stop_list(l);
    // Only a private list can call leftovers a leak: the buffer of a shared one may hold messages
    // that other processes still use.
    if (!l->shared && l->buf) {
        uint32_t used_counts = 0, used_size = 0;
        mbuf_query(l->buf, 3, 4, &used_counts);
        mbuf_query(l->buf, 1, 4, &used_size);
        if (l->alloc != l->free || used_counts != 0)
            MMQ__WARN(k_path,
                      "mmq_list_destroy(mqlst[%p{%s}])  message leak mqlist-statisic[{alloc[%ld], free[%ld], "
                      "realloc[%ld], float[%ld]}] buf-statistic[{used_counts[%ld], used_size[%ld]}]. ",
                      static_cast<void *>(l), "", long(l->alloc), long(l->free), long(l->realloc),
                      long(mmq__head(l)->float_counts), long(used_counts), long(used_size));
    }
    // The order counts: this handle's events and lock are closed first, then the region is let go,
    // and only then are unused names removed, since a name this handle still held would not be
    // unused.
    destroy_events(l);
    if (l->lock) mlock_destroy(l->lock);
    if (l->shared && l->map) shm_destroy(l->map);
    if (l->shared) remove_unused_names(l->key);
    if (l->log) mlogf_destroy(l->log);
    memset(l->magic, 0, 4);
    delete l;
    return 0;
} MSG__CATCH(-1)

POSTBUS_API mmq_queue *mmq_open(mmq_list *list, uint32_t queue_id) try {
    if (!list_ok(list)) {
        MMQ__ERR(k_path, "mmq_open(mqlst[%p], queue_id[%ld]) invalid param.", static_cast<void *>(list),
                 long(queue_id));
        return nullptr;
    }
    lock_scope lk(list);
    if (!lk.held()) {
        MMQ__ERR(k_path, "mmq_open(mqlst[%p], queue_id[%ld]) failed when mmq__lock_wait().", static_cast<void *>(list),
                 long(queue_id));
        return nullptr;
    }
    // Opening an id that is already open gives the same record. The result points into this
    // process's mapping, so it means nothing in another process. Null here means that no free
    // record could be taken.
    return reinterpret_cast<mmq_queue *>(open_locked(list, queue_id));
} MSG__CATCH(nullptr)

POSTBUS_API int32_t mmq_close(mmq_list *list, uint32_t queue_id) try {
    if (!list_ok(list)) {
        MMQ__ERR(k_path, "mmq_close(mqlst[%p], queue_id[%ld]) invalid param.", static_cast<void *>(list),
                 long(queue_id));
        return -1;
    }
    if (queue_id == 0) { // the transfer queue stays open: the handle points at it
        MMQ__ERR(k_path, "mmq_close(mqlst[%p], queue_id[%ld]) invalid param.", static_cast<void *>(list),
                 long(queue_id));
        return -3;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, "mmq_close(mqlst[%p], queue_id[%ld]) failed when mmq__lock_wait().", static_cast<void *>(l),
                 long(queue_id));
        return -2;
    }
    mmq__queue *q = mmq__get_queue(l, queue_id);
    if (!q) {
        MMQ__ERR(k_path, "mmq_close(mqlst[%p], queue_id[%ld]) failed when mmq__get_queue() queue exist.",
                 static_cast<void *>(l), long(queue_id));
        return -3;
    }
    // This process's event of the record stays until the handle goes: a
    // save or a pick in another thread may use it after the lock is
    // released, and the record's next queue has the same event.
    const uint32_t off = mmq__queue_off(l, q);
    // Takes the head message off until none is left, so msg_first is read anew on each turn. The
    // walk limit ends the loop if damaged links never come to 0.
    for (uint32_t n = 0; q->msg_first != 0 && n < mmq__walk_limit(l); ++n) {
        const uint32_t h = q->msg_first;
        mmq__md *md = mmq__md_at(l, h);
        step_begin(l, mmq__op_drop, h, off);
        if (!md || mmq__del_md_from_list(l, &q->msg_first, &q->msg_counts, md, h) != 0) {
            mmq__set_first(&q->msg_first, 0); // a damaged rest is left to the buffer's check
            q->msg_counts = 0;
            break;
        }
        // Clearing the magic before the block goes back keeps an old pointer to this message from
        // passing as a floating or queued one.
        memset(md->magic, 0, 4);
        MMQ__STEP("close.unlinked");
        l->free += 1;
        mbuf_free(l->buf, h);
        step_end(l);
    }
    // Also ends the step that a break out of the loop left open.
    step_end(l);
    q->id = 0; // free from here on
    MMQ__STEP("close.id");
    // link is the address of the word that holds the offset, first the bucket and then a record's
    // next, so head and middle are unlinked alike. In a chain 40, 80, 120 the record at 80 is
    // removed by writing 120 into the next of 40.
    uint32_t *link = bucket_of(l, queue_id);
    for (uint32_t n = 0; *link != 0 && n < mmq__queue_walk_limit(l); ++n) {
        if (*link == off) {
            *link = q->next;
            break;
        }
        mmq__queue *r = mmq__queue_at(l, *link);
        if (!r) break;
        link = &r->next;
    }
    MMQ__STEP("close.unchained");
    mmq__map_head *h = mmq__head(l);
    // next joins the free chain only after the bucket chain has let go of the record; done
    // earlier, the rest of the bucket's chain would be lost.
    q->next = h->free_queue;
    h->free_queue = off;
    if (h->counts) h->counts -= 1;
    return 0;
} MSG__CATCH(-1)

POSTBUS_API void *mmq_alloc(mmq_list *list, uint32_t size, const char *file, int32_t line) try {
#define ALLOC_FMT "mmq_alloc(mqlst[%p], size[%ld]), file[%s], line[%ld]"
#define ALLOC_ARGS static_cast<void *>(list), long(size), text(file), long(line)
    if (!list_ok(list)) {
        MMQ__ERR(k_path, ALLOC_FMT " invalid param.", ALLOC_ARGS);
        return nullptr;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, ALLOC_FMT " failed when mmq__lock_wait().", ALLOC_ARGS);
        return nullptr;
    }
    mmq__map_head *h = mmq__head(l);
    const char *failed = nullptr;
    bool buffer_full = false;
    uint32_t handle = 0;
    mmq__md *md = nullptr;
    // The step is opened before a block is taken, with a handle of 0 that is filled in once known.
    // A holder that dies in between leaves a record that an allocation was under way.
    step_begin(l, mmq__op_alloc, 0, 0);
    // size + 36 in 64 bits: a size near 4 GiB fails instead of wrapping.
    const uint64_t want = uint64_t(size) + mmq__md_size;
    // For a size of 0xffffffe0 the sum is 0x100000004, which is refused with -1; in 32 bits it
    // would have become 4 and a tiny block would have been given out.
    int32_t got = want > 0xffffffffu ? -1 : mbuf_alloc(l->buf, uint32_t(want), &handle);
    // Only -2 is worth a retry, and only if the reclaim took something back. A size refused above
    // has -1 and goes straight to the failure.
    if (got == -2) {
        // Full: messages of holders that died may be what fills it.
        step_end(l);
        const bool took = mmq__reclaim(l) > 0;
        step_begin(l, mmq__op_alloc, 0, 0);
        if (took) got = mbuf_alloc(l->buf, uint32_t(want), &handle);
    }
    if (got != 0 || !(md = mmq__md_at(l, handle))) {
        failed = "mmq__buf_alloc";
        buffer_full = true;
    } else {
        mmq__step_of(l)->md = handle;
        MMQ__STEP("alloc.taken");
        memset(md, 0, sizeof *md);
        memcpy(md->magic, "mqdf", 4);
        md->dsize = size;
        md->line = uint32_t(line);
        // While a message floats, this field holds its holder's mark and not a time: mmq_save puts
        // the tick there, and mmq_pick reads the tick out and puts the picker's mark back.
        md->save_tick = l->holder;
        if (file) strncpy(md->file, file, 7);
        // The block is not on a list yet, so when linking fails it must be given back here or it
        // would be lost.
        if (mmq__add_md_to_list(l, &h->float_first, &h->float_counts, md, handle) != 0) {
            mbuf_free(l->buf, handle);
            failed = "mmq__add_md_to_list";
        }
    }
    step_end(l);
    if (failed) {
        // These counters live in the map, so they change before the lock is let go; the log and
        // the dump then run without holding up other users.
        h->alloc_fails += 1;
        h->continue_alloc_fails += 1;
        lk.release();
        MMQ__ERR(k_path, ALLOC_FMT " failed when %s().", ALLOC_ARGS, failed);
        const char *dump = sysglue_obj.env_get("mmq_dump");
        const char *dump_file = sysglue_obj.env_get("mmq_dump_file");
        // A dump is made when both variables are set and the buffer gave no block, not when only
        // the linking failed.
        if (buffer_full && dump && dump_file) {
            char type[] = "--type", all[] = "all";
            char *argv[] = {type, all};
            mmq_dump(l, 2, argv, nullptr, dump_file, 0, 1000, 0x100000);
        }
        return nullptr;
    }
    h->alloc_succs += 1;
    h->continue_alloc_fails = 0;
    l->alloc += 1;
    // The caller gets the address 36 bytes behind the start of the descriptor; free, realloc and
    // save find the descriptor again from it.
    return reinterpret_cast<unsigned char *>(md) + mmq__md_size;
#undef ALLOC_FMT
#undef ALLOC_ARGS
} MSG__CATCH(nullptr)

POSTBUS_API int32_t mmq_realloc(mmq_list *list, void *msg, uint32_t size) try {
#define REALLOC_FMT "mmq_realloc(mqlst[%p], msg[%p], size[%ld])"
    if (!list_ok(list) || !msg || size == 0) {
        MMQ__ERR(k_path, REALLOC_FMT " invalid param.", static_cast<void *>(list), msg, long(size));
        return -1;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, REALLOC_FMT " failed when mmq__lock_wait().", static_cast<void *>(l), msg, long(size));
        return -1;
    }
    l->realloc += 1;
    const msg_ref m = find_msg(l, msg);
    // Only a floating message may change its size; a queued one has the magic mqds and is no
    // longer the saver's to touch.
    if (!m.md || memcmp(m.md->magic, "mqdf", 4) != 0) {
        const uint32_t magic = in_buffer(l, msg) ? magic_before(msg) : 0;
        MMQ__ERR(k_path, REALLOC_FMT " failed with invalid mq-data. magic[%08lx].", static_cast<void *>(l), msg,
                 long(size), (unsigned long)magic);
        return -1;
    }
    const uint64_t want = uint64_t(size) + mmq__md_size;
    // No new address comes back and m.md is used after the call, so the caller goes on with the
    // same pointer. dsize changes only on success, which leaves the old size standing after a
    // failure.
    const int32_t r = want > 0xffffffffu ? -2 : mbuf_realloc(l->buf, m.handle, uint32_t(want));
    if (r != 0) {
        MMQ__ERR(k_path, REALLOC_FMT " failed when mmq__buf_realloc().", static_cast<void *>(l), msg, long(size));
        return r;
    }
    m.md->dsize = size;
    return 0;
#undef REALLOC_FMT
} MSG__CATCH(-1)

POSTBUS_API int32_t mmq_free(mmq_list *list, void *msg) try {
    // The range is tested first because magic_before below reads in front of msg even when no
    // message is found there.
    if (!list_ok(list) || !msg || !in_buffer(list, msg)) {
        MMQ__ERR(k_path, "mmq_free(mqlst[%p], msg[%p]) invalid param.", static_cast<void *>(list), msg);
        return -1;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, "mmq_free(mqlst[%p], msg[%p]) failed when mmq__lock_wait().", static_cast<void *>(l), msg);
        return -1;
    }
    mmq__map_head *h = mmq__head(l);
    const msg_ref m = find_msg(l, msg);
    const void *md = static_cast<unsigned char *>(msg) - mmq__md_size;
    const uint32_t magic = magic_before(msg);
    const char *why = nullptr;
    // A queued message has the magic mqds and is refused: it is not on the float list, which is
    // the list the next step unlinks from.
    if (!m.md || memcmp(m.md->magic, "mqdf", 4) != 0) {
        why = "";
    } else {
        step_begin(l, mmq__op_free, m.handle, 0);
        if (mmq__del_md_from_list(l, &h->float_first, &h->float_counts, m.md, m.handle) != 0)
            why = "when mmq__del_md_from_list()";
    }
    if (why) {
        step_end(l);
        MMQ__ERR(k_path, "mmq_free(mqlst[%p], msg[%p]) failed with invalid md[%p{handle[%08lx], magic[%4.4s]}]%s.",
                 static_cast<void *>(l), msg, md, (unsigned long)m.handle, reinterpret_cast<const char *>(&magic), why);
        return -2;
    }
    m.md->file[0] = 0;
    m.md->line = 0;
    // Wiped between the unlink and the return of the block, so the address stops passing as a
    // floating message before its memory can be given out again.
    memset(m.md->magic, 0, 4);
    MMQ__STEP("free.unlinked");
    l->free += 1;
    const int32_t r = mbuf_free(l->buf, m.handle);
    step_end(l);
    // The message is already off the float list and its magic is gone, so the caller must not use
    // msg again even when this reports a failure.
    if (r != 0) {
        lk.release();
        MMQ__ERR(k_path, "mmq_free(mqlst[%p], msg[%p]) failed when mmq__buf_free().", static_cast<void *>(l), msg);
    }
    return r;
} MSG__CATCH(-1)

POSTBUS_API int32_t mmq_save(mmq_list *list, uint32_t queue_id, void *msg, uint32_t flag) try {
#define SAVE_FMT "mmq_save(mqlst[%p], queue_id[%08lx], msg[%p], flag[%ld])"
#define SAVE_ARGS static_cast<void *>(list), (unsigned long)queue_id, msg, long(flag)
    if (!list_ok(list) || !msg) {
        MMQ__ERR(k_path, SAVE_FMT " invalid param.", SAVE_ARGS);
        return -1;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, SAVE_FMT " failed when mmq__lock_wait().", SAVE_ARGS);
        return -2;
    }
    mmq__map_head *h = mmq__head(l);
    mmq__queue *q = mmq__get_queue(l, queue_id);
    // A save to id 7 while no such queue is open lands in queue 0, unless MMQ_SAVE_NO_TRANSFER is
    // set. The 7 is kept in owner_queue below, so whoever picks the message learns where it was
    // meant to go.
    if (!q && !(flag & MMQ_SAVE_NO_TRANSFER)) q = l->transfer;
    const msg_ref m = q ? find_msg(l, msg) : msg_ref{};
    const char *failed = nullptr;
    if (!q)
        failed = "mmq__get_queue";
    else if (!m.md || memcmp(m.md->magic, "mqdf", 4) != 0)
        failed = "magic-check";
    if (!failed) {
        step_begin(l, mmq__op_save, m.handle, mmq__queue_off(l, q));
        m.md->owner_queue = queue_id;
        m.md->save_tick = mtime_tick();
        MMQ__STEP("save.stamped");
        // The message leaves one list before it joins the other. If the queue cannot take it, it
        // goes back to the float list and remains the caller's.
        if (mmq__del_md_from_list(l, &h->float_first, &h->float_counts, m.md, m.handle) != 0) {
            failed = "mmq__del_md_from_float_msg_list";
        } else if (mmq__add_md_to_list(l, &q->msg_first, &q->msg_counts, m.md, m.handle) != 0) {
            mmq__add_md_to_list(l, &h->float_first, &h->float_counts, m.md, m.handle);
            failed = "mmq__add_md_to_list";
        } else {
            // The magic changes once the message is in the queue; from here mmq_free and
            // mmq_realloc refuse it until a pick turns it back.
            memcpy(m.md->magic, "mqds", 4);
        }
        step_end(l);
    }
    if (failed) {
        if (m.md && memcmp(m.md->magic, "mqdf", 4) == 0) m.md->save_tick = l->holder; // still the caller's
        lk.release();
        MMQ__ERR(k_path, SAVE_FMT " failed when %s().", SAVE_ARGS, failed);
        return -3;
    }
    // The journal line is made while the message is still ours to read and
    // written once the lock is released.
    std::string journal;
    if (l->log) {
        msg__header_view v;
        msg__header_view_of(v, msg, mmq__msg_avail(l, m.md));
        char line[512];
        const int n = snprintf(line, sizeof line,
                               "%s, mmq_save(mqlst[%p], queue_id[%08lx], msg[%p], flag[%ld]), from:0x%x, "
                               "from_handle:0x%x, to:0x%x, to_handle:0x%x, type:%.*s %s:%ld\r\n",
                               mtime2s(0, 0), static_cast<void *>(l), (unsigned long)queue_id, msg, long(flag),
                               v.h()->from, v.h()->from_handle, v.h()->to, v.h()->to_handle, int(v.name_len),
                               v.name(), k_path, long(__LINE__));
        // snprintf gives the length it wanted, not the one it wrote: 600 for this 512-byte line
        // means that 511 characters are kept.
        if (n > 0) journal.assign(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    }
    // The event is set once the lock is released, so the woken picker
    // does not meet it still held, and only when a picker waits: the
    // fence orders the link above before the look at the count (a picker
    // counts itself before its last look at the queue).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int32_t set = 0;
    mevent_obj *e = nullptr;
    if (mmq__waiters(q).load(std::memory_order_seq_cst) != 0) {
        e = mmq__event_get(l, q, true);
        if (!e) set = mmq__event_set(l, q, true); // tries again, with its line
    }
    lk.release();
    // A signal that fails is only warned about: the message is in the queue already, and a save
    // reported as failed would lead the caller to free or send it again.
    if (e && mevent_set(e) != 0) set = -1;
    if (set != 0) MMQ__WARN(k_path, SAVE_FMT " failed when mmq__event_set().", SAVE_ARGS);
    if (!journal.empty()) mlogf(l->log, "%s", journal.c_str());
    return 0;
#undef SAVE_FMT
#undef SAVE_ARGS
} MSG__CATCH(-3)

POSTBUS_API void *mmq_pick(mmq_list *list, mmq_queue *queue, uint32_t timeout, uint32_t *size,
                           uint32_t *owner_queue_id, uint32_t *tick) try {
    auto *q = reinterpret_cast<mmq__queue *>(queue);
    // The offset check turns away a pointer that is no queue record of this map before cancel_word
    // reads through it.
    if (!list_ok(list) || !q || mmq__queue_off(list, q) == 0) {
        MMQ__ERR(k_path,
                 "mmq_pick(mqlst[%p], queue[%p{id[%08lx]}], timeout[%ld], size[%p], owner_queue_id[%p]) invalid param.",
                 static_cast<void *>(list), static_cast<void *>(queue), 0UL, long(timeout), static_cast<void *>(size),
                 static_cast<void *>(owner_queue_id));
        return nullptr;
    }
    mmq_list *l = list;
    // Only a cancel made from here on ends the wait early.
    const uint32_t cancels_seen = std::atomic_ref<uint32_t>(cancel_word(q)).load(std::memory_order_acquire);
    const mono::time_point deadline = mono::now() + std::chrono::milliseconds(timeout);
// Each round waits without the lock, takes it and looks again. The deadline and the cancel count
// were read once, above, so a round lost to another picker neither lengthens the timeout nor hides
// a cancel.
again:
    if (!wait_message(l, q, timeout, deadline, cancels_seen)) return nullptr;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path,
                 "mmq_pick(mqlst[%p], queue[%p{id[%08lx]}], timeout[%ld], size[%p], owner_queue_id[%p]) failed when "
                 "mmq__lock_wait().",
                 static_cast<void *>(l), static_cast<void *>(q), (unsigned long)q->id, long(timeout),
                 static_cast<void *>(size), static_cast<void *>(owner_queue_id));
        return nullptr;
    }
    // Another picker may have taken it since the unlocked look: wait on
    // for the time left (the lock goes with lk).
    const uint32_t handle = q->msg_first;
    if (handle == 0) goto again;
    mmq__map_head *h = mmq__head(l);
    mmq__md *md = mmq__md_at(l, handle);
    const char *failed = nullptr;
    // A head without the queued magic is left where it is and the pick fails, so damage is
    // reported and not handed to a receiver.
    if (!md || memcmp(md->magic, "mqds", 4) != 0) {
        failed = "magic-check";
    } else {
        step_begin(l, mmq__op_pick, handle, mmq__queue_off(l, q));
        // The reverse of the move in mmq_save. If the float list refuses the message, it goes back
        // to the head of the queue and keeps its turn.
        if (mmq__del_md_from_list(l, &q->msg_first, &q->msg_counts, md, handle) != 0) {
            failed = "mmq__del_md_from_list";
        } else if (mmq__add_md_to_list(l, &h->float_first, &h->float_counts, md, handle) != 0) {
            back_to_head(l, q, md, handle);
            failed = "mmq__add_md_to_list";
        } else {
            memcpy(md->magic, "mqdf", 4);
        }
        if (!failed) {
            // A size beyond its block would send the receiver past it.
            const uint32_t avail = mmq__msg_avail(l, md);
            if (md->dsize != avail) {
                MMQ__ERR(k_path, "mmq_pick(mqlst[%p], queue[%p{id[%08lx]}]) md[%p{dsize[%ld]}] beyond its block, cut to %ld.",
                         static_cast<void *>(l), static_cast<void *>(q), (unsigned long)q->id, static_cast<void *>(md),
                         long(md->dsize), long(avail));
                md->dsize = avail;
            }
            // The three results are optional. tick has to be copied out before save_tick is reused
            // for the holder's mark below.
            if (size) *size = md->dsize;
            if (owner_queue_id) *owner_queue_id = md->owner_queue;
            if (tick) *tick = md->save_tick;
            md->save_tick = l->holder;
        }
        step_end(l);
    }
    if (failed) {
        lk.release();
        MMQ__ERR(k_path, "mmq_pick(mqlst[%p], queue[%p{id[%08lx]}]) failed when %s().", static_cast<void *>(l),
                 static_cast<void *>(q), (unsigned long)q->id, failed);
        return nullptr;
    }
    // The message now floats and is the caller's, who has to free it or save it on.
    return reinterpret_cast<unsigned char *>(md) + mmq__md_size;
} MSG__CATCH(nullptr)

POSTBUS_API int32_t mmq_pick_cancel(mmq_list *list, mmq_queue *queue) try {
    auto *q = reinterpret_cast<mmq__queue *>(queue);
    if (!list_ok(list) || !q || mmq__queue_off(list, q) == 0) {
        MMQ__ERR(k_path, "mmq_pick_cancel(mqlst[%p], queue[%p{id[%08lx]}]) invalid param.", static_cast<void *>(list),
                 static_cast<void *>(queue), 0UL);
        return -1;
    }
    // Counted before the signal: the woken picker tells it from an old one.
    std::atomic_ref<uint32_t>(cancel_word(q)).fetch_add(1, std::memory_order_acq_rel);
    // With the count at 4 when a pick began, the line above makes it 5; the picker wakes, finds
    // the queue empty and 5 unequal to 4, and returns null. A cancel with nobody waiting does not
    // end the next pick, which starts from the new count.
    mmq__event_set(list, q, false);
    return 0;
} MSG__CATCH(-1)

POSTBUS_API int32_t mmq_queue_has_msg(mmq_list *list, mmq_queue *queue) try {
    auto *q = reinterpret_cast<mmq__queue *>(queue);
    if (!list_ok(list) || !q || mmq__queue_off(list, q) == 0) return 0;
    // A look without the lock, so the answer may be out of date at once and a pick may still come
    // back empty. Bad arguments also give 0, so 0 does not prove that the queue exists.
    return std::atomic_ref<uint32_t>(q->msg_first).load(std::memory_order_acquire) != 0 ? 1 : 0;
} MSG__CATCH(0)

POSTBUS_API int32_t mmq_check(mmq_list *list, const char *file, int32_t line) try {
#define CHECK_FMT "mmq_check(mqlst[%p], file[%s], line[%ld])"
    if (!list_ok(list)) {
        MMQ__ERR(k_path, CHECK_FMT " invalid param.", static_cast<void *>(list), text(file), long(line));
        return -1;
    }
    lock_scope lk(list);
    if (!lk.held()) {
        MMQ__ERR(k_path, CHECK_FMT " failed when mmq__lock_wait().", static_cast<void *>(list), text(file), long(line));
        return -2;
    }
    // The buffer is checked first because the lists run through descriptors inside it; when it is
    // broken, the walk over the lists is skipped.
    const int32_t r = mbuf_check(list->buf, file ? file : "", line);
    char why[160] = "";
    const bool lists = r == 0 && mmq__lists_sound(list, why, sizeof why);
    lk.release();
    if (r != 0) {
        MMQ__ERR(k_path, CHECK_FMT " message buffer is incorrect.", static_cast<void *>(list), text(file), long(line));
        return -3;
    }
    if (!lists) {
        MMQ__ERR(k_path, CHECK_FMT " lists are incorrect: %s.", static_cast<void *>(list), text(file), long(line), why);
        return -3;
    }
    return 0;
#undef CHECK_FMT
} MSG__CATCH(-1)

POSTBUS_API int32_t mmq_query(mmq_list *list, mmq_info *info) try {
    if (!list_ok(list) || !info) {
        MMQ__ERR(k_path, "mmq_query(mqlst[%p], info[%p]) invalid param.", static_cast<void *>(list),
                 static_cast<void *>(info));
        return -1;
    }
    mmq_list *l = list;
    lock_scope lk(l);
    if (!lk.held()) {
        MMQ__ERR(k_path, "mmq_query(mqlst[%p], info[%p]) failed when mmq__lock_wait().", static_cast<void *>(l),
                 static_cast<void *>(info));
        return -2;
    }
    const mmq__map_head *h = mmq__head(l);
    uint32_t used = 0;
    // If the used size cannot be read it counts as 0, so the query still succeeds and reports no
    // overload.
    if (mbuf_query(l->buf, 1, 4, &used) != 0) used = 0;
    // With a limit of 1000, a use of 1000 sets the flag and 999 does not; a limit of 0 keeps it at
    // 0. It is worked out at each query, so a new limit shows at the next one.
    l->overload = l->overload_size > 0 && used >= l->overload_size ? 1 : 0;
    info->key_length = l->key_length;
    // Points into the handle's own string, so it must not be used after the list is destroyed.
    info->key = l->key.c_str();
    info->map_size = l->map_size;
    info->max_queue_counts = l->max_queue_counts;
    info->counts = h->counts;
    info->his_counts = h->his_counts;
    info->float_msg_counts = h->float_counts;
    info->alloc_fails = h->alloc_fails;
    info->continue_alloc_fails = h->continue_alloc_fails;
    // These three count what went through this handle, whereas the queue and failure counts above
    // come from the map and cover its users together.
    info->alloc = l->alloc;
    info->free = l->free;
    info->realloc = l->realloc;
    info->overload = l->overload;
    return 0;
} MSG__CATCH(-1)

} // extern "C"
