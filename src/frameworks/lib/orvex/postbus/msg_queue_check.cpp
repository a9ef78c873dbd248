// The lists' part of mmq_check: a walk that only reads. Every list's
// first handle names a descriptor of its kind, each next link is answered
// by the previous link of the message it names, the walk comes back to the
// first within the buffer's bound, and the count is the list's; each
// bucket chain names queue records. A damaged float-list head, which makes
// every allocation fail, is found here: the buffer's own check cannot see it.
#include <cstdio>
#include <cstring>

#include "msg_queue_map.h"

namespace {

bool list_sound(const mmq_list *l, uint32_t first, uint32_t counts, const char *magic, const char *what,
                char *why, size_t room) {
    if (first == 0) {
        if (counts == 0) return true;
        snprintf(why, room, "%s holds %u messages but has no first one", what, counts);
        return false;
    }
    const uint32_t limit = mmq__walk_limit(l);
    uint32_t at = first, n = 0;
    do {
        const mmq__md *md = mmq__md_at(l, at);
        if (!md || memcmp(md->magic, magic, 4) != 0) {
            snprintf(why, room, "%s: handle %08x (message %u) is not a %.4s descriptor", what, at, n, magic);
            return false;
        }
        const mmq__md *next = mmq__md_at(l, md->next);
        if (!next || next->prev != at) {
            snprintf(why, room, "%s: the link after handle %08x is not answered back", what, at);
            return false;
        }
        at = md->next;
        if (++n > limit) {
            snprintf(why, room, "%s: its links do not come back to the first message", what);
            return false;
        }
    } while (at != first);
    if (n != counts) {
        snprintf(why, room, "%s holds %u messages, its count says %u", what, n, counts);
        return false;
    }
    return true;
}

} // namespace

bool mmq__lists_sound(const mmq_list *l, char *why, size_t room) {
    const mmq__map_head *h = mmq__head(l);
    if (!list_sound(l, h->float_first, h->float_counts, "mqdf", "the float list", why, room)) return false;
    const auto *table = reinterpret_cast<const uint32_t *>(l->map + l->lay.hash_off);
    for (uint32_t b = 0; b < l->lay.bucket_count; ++b) {
        uint32_t off = table[b];
        for (uint32_t n = 0; off != 0; ++n) {
            const mmq__queue *q = mmq__queue_at(l, off);
            if (!q || n >= mmq__queue_walk_limit(l) || q->id % l->lay.bucket_count != b) {
                snprintf(why, room, "the queue chain of bucket %u is damaged at offset %u", b, off);
                return false;
            }
            char what[48];
            snprintf(what, sizeof what, "queue %u", q->id);
            if (!list_sound(l, q->msg_first, q->msg_counts, "mqds", what, why, room)) return false;
            off = q->next;
        }
    }
    return true;
}
