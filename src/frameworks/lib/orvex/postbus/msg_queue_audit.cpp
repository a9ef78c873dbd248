// The audit after a process died holding the list lock. Each multi-step
// change is ordered so that the queue records' ids and every list's next
// links, walked from its first message, give the map before or after the
// change; the step record says which message was moving, and from or to
// which queue. The audit rebuilds the chains and counts from those, then
// finishes or undoes the step: a message being saved reaches its queue,
// one being picked goes back to the head of its queue, one being
// allocated or freed is freed. Messages that floated in the dead process
// are then taken back (msg_queue_reclaim).
#include <cstring>
#include <unordered_map>
#include <vector>

#include "msg_queue_log.h"
#include "msg_queue_map.h"

namespace {

const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue_audit";

constexpr uint32_t k_float = 0xffffffffu; // list key of the float list

struct audit {
    mmq_list *l;
    std::unordered_map<uint32_t, uint32_t> where; // handle -> queue offset or k_float
    uint32_t fixed = 0;
};

bool is_msg_magic(const mmq__md *md) {
    return memcmp(md->magic, "mqdf", 4) == 0 || memcmp(md->magic, "mqds", 4) == 0;
}

// Walks a list from its first message by next links: it ends at the first
// again, at a damaged link or at a message already seen. The walk's order
// becomes the list, previous links and count included.
void relink(audit &a, uint32_t *first, uint32_t *counts, uint32_t key) {
    std::vector<uint32_t> seen;
    uint32_t h = *first;
    const uint32_t limit = mmq__walk_limit(a.l);
    while (h != 0 && seen.size() < limit) {
        if (a.where.count(h)) break;
        mmq__md *md = mmq__md_at(a.l, h);
        if (!md || !is_msg_magic(md)) break;
        a.where[h] = key;
        seen.push_back(h);
        h = md->next;
        if (h == *first) break;
    }
    const uint32_t n = uint32_t(seen.size());
    for (uint32_t i = 0; i < n; ++i) {
        mmq__md *md = mmq__md_at(a.l, seen[i]);
        const uint32_t next = seen[(i + 1) % n], prev = seen[(i + n - 1) % n];
        if (md->next != next || md->prev != prev) ++a.fixed;
        md->next = next;
        md->prev = prev;
        memcpy(md->magic, key == k_float ? "mqdf" : "mqds", 4);
    }
    if (*first != (n ? seen[0] : 0) || *counts != n) ++a.fixed;
    mmq__set_first(first, n ? seen[0] : 0);
    *counts = n;
}

// Queue records: open when their id is not 0, or for the transfer queue,
// which is always record 0 (the creator that builds a map opens it first).
void rebuild_records(audit &a) {
    mmq_list *l = a.l;
    const mmq__layout &y = l->lay;
    mmq__map_head *h = mmq__head(l);
    auto *table = reinterpret_cast<uint32_t *>(l->map + y.hash_off);
    memset(table, 0, 4 * size_t(y.bucket_count));
    uint32_t open = 0, free_first = 0;
    uint32_t *free_link = &free_first;
    for (uint32_t i = 0; i < y.max_queue_counts; ++i) {
        const uint32_t off = y.queue_off + i * y.record_size;
        auto *q = reinterpret_cast<mmq__queue *>(l->map + off);
        q->index = i;
        if (q->id != 0 || i == 0) {
            uint32_t *bucket = table + q->id % y.bucket_count;
            q->next = *bucket;
            *bucket = off;
            ++open;
        } else {
            mmq__set_first(&q->msg_first, 0);
            q->msg_counts = 0;
            q->next = 0;
            *free_link = off;
            free_link = &q->next;
        }
    }
    h->free_queue = free_first;
    if (h->counts != open) ++a.fixed;
    h->counts = open;
    if (h->his_counts < open) h->his_counts = open;
}

void relink_queues(audit &a) {
    mmq_list *l = a.l;
    for (uint32_t i = 0; i < l->lay.max_queue_counts; ++i) {
        const uint32_t off = l->lay.queue_off + i * l->lay.record_size;
        auto *q = reinterpret_cast<mmq__queue *>(l->map + off);
        if (q->id != 0 || i == 0) relink(a, &q->msg_first, &q->msg_counts, off);
    }
    mmq__map_head *h = mmq__head(l);
    relink(a, &h->float_first, &h->float_counts, k_float);
}

// Takes a message out of the list the walk found it in.
void unlink(audit &a, uint32_t handle, mmq__md *md) {
    auto it = a.where.find(handle);
    if (it == a.where.end()) return;
    mmq_list *l = a.l;
    mmq__map_head *h = mmq__head(l);
    if (it->second == k_float) {
        mmq__del_md_from_list(l, &h->float_first, &h->float_counts, md, handle);
    } else if (mmq__queue *q = mmq__queue_at(l, it->second)) {
        mmq__del_md_from_list(l, &q->msg_first, &q->msg_counts, md, handle);
    }
    a.where.erase(it);
}

// Puts a message into a queue (at its head when asked) or, without one,
// into the float list, out of the list the walk found it in.
void place(audit &a, uint32_t handle, mmq__md *md, mmq__queue *q, bool head) {
    unlink(a, handle, md);
    mmq__map_head *h = mmq__head(a.l);
    uint32_t *first = q ? &q->msg_first : &h->float_first;
    uint32_t *counts = q ? &q->msg_counts : &h->float_counts;
    if (mmq__add_md_to_list(a.l, first, counts, md, handle) == 0) {
        if (head) mmq__set_first(first, handle);
        memcpy(md->magic, q ? "mqds" : "mqdf", 4);
        // Floating without a queue, it was the dead holder's.
        if (!q) md->save_tick = mmq__holder_dead;
    }
    ++a.fixed;
}

void finish_step(audit &a) {
    mmq_list *l = a.l;
    mmq__step_rec *s = mmq__step_of(l);
    const uint32_t handle = s->md;
    mmq__md *md = handle ? mmq__md_at(l, handle) : nullptr;
    mmq__queue *q = mmq__queue_at(l, s->queue);
    if (q && q->id == 0 && q != l->transfer && mmq__queue_off(l, q) != l->lay.queue_off) q = nullptr; // closed
    const auto found = md ? a.where.find(handle) : a.where.end();
    const bool listed = found != a.where.end();
    switch (s->op) {
    case mmq__op_alloc: // never returned: give it back
    case mmq__op_free:  // asked for: finish it
    case mmq__op_drop:
        if (md) {
            unlink(a, handle, md);
            memset(md->magic, 0, 4);
            mbuf_free(l->buf, handle);
            ++a.fixed;
        }
        break;
    case mmq__op_save: // the sender let it go: it reaches its queue
        if (md && q && !(listed && found->second == s->queue))
            place(a, handle, md, q, false);
        else if (md && !listed)
            place(a, handle, md, nullptr, false);
        break;
    case mmq__op_pick: // the picker never had it: back to the head
        if (md && q) {
            if (!(listed && found->second == s->queue && q->msg_first == handle)) place(a, handle, md, q, true);
        } else if (md && !listed) {
            place(a, handle, md, nullptr, false);
        }
        break;
    default:
        break;
    }
    s->op = mmq__op_none;
    s->md = 0;
    s->queue = 0;
    s->zero = 0;
}

} // namespace

void mmq__audit(mmq_list *l, bool holder_died) {
    audit a{l, {}, 0};
    rebuild_records(a);
    relink_queues(a);
    finish_step(a);
    // A holder killed inside the allocator leaves its bookkeeping torn; the
    // blocks the lists still reference keep their handles.
    const int32_t repaired = mbuf_repair(l->buf, k_path, __LINE__);
    const int32_t checked = repaired ? repaired : mbuf_check(l->buf, k_path, __LINE__);
    if (checked == 0) mmq__reclaim(l);
    const mmq__map_head *h = mmq__head(l);
    MMQ__WARN(k_path,
              "mmq__audit(mqlst[%p{%s}]) %s: %ld repairs, %ld queues, %ld floating messages, buffer check %ld.",
              static_cast<void *>(l), l->key.c_str(),
              holder_died ? "the last holder of the list lock died" : "the map's layout words were damaged",
              long(a.fixed), long(h->counts), long(h->float_counts), long(checked));
    // Pickers of every queue that holds messages look again.
    for (uint32_t i = 0; i < l->lay.max_queue_counts; ++i) {
        auto *q = reinterpret_cast<mmq__queue *>(l->map + l->lay.queue_off + i * l->lay.record_size);
        if (q->msg_first != 0) mmq__event_set(l, q, true);
    }
}
