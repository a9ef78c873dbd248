// The circular descriptor lists, the list lock and the queue events.
//
// Every change to a list is ordered so that walking the next links from
// its first message gives either the list before the change or the list
// after it, whatever instruction a kill stops at: the audit rebuilds the
// previous links and the counts from that walk.
#include <cstdio>
#include <cstring>

#include "msg_queue_log.h"
#include "msg_queue_map.h"

namespace {

const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue_list";

int32_t dirty(const char *fn, mmq_list *l, const uint32_t *first, const uint32_t *counts, const mmq__md *md,
              uint32_t handle) {
    MMQ__ERR(k_path,
             "%s(mqlst[%p], msgs[%p{%ld}], msg_counts[%p{%ld}], md[%p], md_handle[%08lx]) failed with invalid msg "
             "pointer(dirty msg).",
             fn, static_cast<void *>(l), static_cast<const void *>(first), long(*first),
             static_cast<const void *>(counts), long(*counts), static_cast<const void *>(md), (unsigned long)handle);
    return -1;
}

} // namespace

int32_t mmq__add_md_to_list(mmq_list *l, uint32_t *first, uint32_t *counts, mmq__md *md, uint32_t handle) {
    if (*first == 0) {
        md->next = handle;
        md->prev = handle;
        MMQ__STEP("list.add.self");
        mmq__set_first(first, handle); // in
        MMQ__STEP("list.add.first");
        *counts = 1;
        return 0;
    }
    mmq__md *head = mmq__md_at(l, *first);
    mmq__md *tail = head ? mmq__md_at(l, head->prev) : nullptr;
    if (!head || !tail || tail->next != *first) return dirty("mmq__add_md_to_list", l, first, counts, md, handle);
    md->next = *first;
    md->prev = head->prev;
    MMQ__STEP("list.add.links");
    tail->next = handle; // in
    MMQ__STEP("list.add.tail");
    head->prev = handle;
    MMQ__STEP("list.add.head");
    *counts += 1;
    return 0;
}

int32_t mmq__del_md_from_list(mmq_list *l, uint32_t *first, uint32_t *counts, mmq__md *md, uint32_t handle) {
    mmq__md *next = mmq__md_at(l, md->next);
    mmq__md *prev = mmq__md_at(l, md->prev);
    const bool alone = md->next == handle;
    if (!next || !prev || next->prev != handle || prev->next != handle || (alone && *first != handle) ||
        *first == 0)
        return dirty("mmq__del_md_from_list", l, first, counts, md, handle);
    if (alone) {
        mmq__set_first(first, 0); // out
        MMQ__STEP("list.del.only");
        *counts = 0;
        return 0;
    }
    // The first message leaves through its tail's link before the first
    // field moves on, so a walk never loses the rest of the list.
    prev->next = md->next; // out, unless it was the first
    MMQ__STEP("list.del.prev");
    next->prev = md->prev;
    MMQ__STEP("list.del.next");
    if (*first == handle) mmq__set_first(first, md->next); // out
    MMQ__STEP("list.del.first");
    if (*counts) *counts -= 1;
    return 0;
}

int32_t mmq__lock_wait(mmq_list *l) {
    const int32_t r = mlock_wait(l->lock, l->timeout);
    if (r == 1) {
        mmq__audit(l);
        return 0;
    }
    return r == 0 ? 0 : -1;
}

void mmq__lock_release(mmq_list *l) { mlock_release(l->lock); }

namespace {

// Called with the list lock held: the name is built without the heap,
// so no exception can leave the lock taken (a key is at most MMQ_KEY_MAX).
mevent_obj *event_create(mmq_list *l, mmq__queue *q) {
    char name[MMQ_KEY_MAX + 32] = "";
    if (l->shared) snprintf(name, sizeof name, "%s_evt_%lu", l->key.c_str(), (unsigned long)q->index);
    mevent_obj *e = mevent_create(nullptr, l->shared ? name : nullptr);
    if (!e)
        MMQ__ERR(k_path,
                 "mmq__event_create(mqlst[%p{%s}], queue[%p{id[%08lx], index[%ld]}]) failed when event_create(%s).",
                 static_cast<void *>(l), l->key.c_str(), static_cast<void *>(q), (unsigned long)q->id, long(q->index),
                 name);
    return e;
}

} // namespace

mevent_obj *mmq__event_get(mmq_list *l, mmq__queue *q, bool locked) {
    // The record's index picks the table entry: the table is sized from
    // the map's queue count and the record was checked to lie in the map.
    const uint32_t off = mmq__queue_off(l, q);
    if (off == 0) return nullptr;
    const uint32_t index = (off - l->lay.queue_off) / l->lay.record_size;
    std::atomic<mevent_obj *> &slot = l->events[index];
    if (mevent_obj *e = slot.load(std::memory_order_acquire)) return e;
    if (!locked && mmq__lock_wait(l) != 0) return nullptr;
    mevent_obj *e = slot.load(std::memory_order_acquire);
    if (!e) {
        e = event_create(l, q);
        if (e) slot.store(e, std::memory_order_release);
    }
    if (!locked) mmq__lock_release(l);
    return e;
}

int32_t mmq__event_set(mmq_list *l, mmq__queue *q, bool locked) {
    mevent_obj *e = mmq__event_get(l, q, locked);
    if (!e) {
        MMQ__ERR(k_path,
                 "mmq__event_set(mqlst[%p{%s}], queue[%p{id[%08lx], index[%ld]}]) failed when mmq__event_create().",
                 static_cast<void *>(l), l->key.c_str(), static_cast<void *>(q), (unsigned long)q->id, long(q->index));
        return -1;
    }
    return mevent_set(e) == 0 ? 0 : -1;
}
