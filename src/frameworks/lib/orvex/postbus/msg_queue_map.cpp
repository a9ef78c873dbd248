// The map's layout: its arithmetic (in 64 bits, so no product of sizes can
// wrap), the check of an existing map, building a fresh one, and the
// validated ways from offsets and handles to records and descriptors.
#include <cstring>

#include "msg_queue_log.h"
#include "msg_queue_map.h"

namespace {

const char k_path[] = "src/frameworks/lib/orvex/postbus/msg_queue_map";

// Equals sizeof(mmq__map_head), which the header asserts; the lock-map slot starts here.
constexpr uint32_t k_head_size = 68;
// Fewest bytes the message buffer must be left with.
constexpr uint32_t k_min_buffer = 0x100;

// A key of 10 gives 15 rounded down to 12, plus 16, so 28. Even an empty key gives 20, which
// leaves room for the 16-byte step record kept in this slot.
uint32_t lock_map_size(uint32_t key_length) {
    return uint32_t(((uint64_t(key_length) + 5) & ~uint64_t(3)) + 16);
}

} // namespace

// A key of 10 takes 20 + 24 + 16 = 60 bytes when shared; a private record is 36 whatever the key.
// Both are multiples of 4, which keeps the records' words aligned.
uint32_t mmq__record_size(uint32_t key_length, bool shared) {
    // Sized for the longest event name, key + "_evt_4294967295".
    return 20 + (shared ? uint32_t(((uint64_t(key_length) + 15) & ~uint64_t(3)) + 16) : 16);
}

// Example: a shared map with a key of 10 and 100 queues has queue_off 68 + 28 = 96, hash_off 96 +
// 6000 = 6096, 217 buckets, and buf_off 6096 + 868 = 6964, rounded up to 6968. On false the
// offsets in lay stay 0.
bool mmq__layout_for(mmq__layout &lay, uint32_t size, uint32_t key_length, uint32_t max_queue_counts,
                     bool shared) {
    lay = {};
    lay.size = size;
    lay.key_length = key_length;
    lay.max_queue_counts = max_queue_counts;
    lay.record_size = mmq__record_size(key_length, shared);
    const uint64_t queue_off = k_head_size + uint64_t(lock_map_size(key_length));
    const uint64_t hash_off = queue_off + uint64_t(max_queue_counts) * lay.record_size;
    const uint64_t buckets = uint64_t(max_queue_counts) * 120 / 100 + 97;
    // The buffer starts 8-aligned: the allocator's blocks are.
    const uint64_t buf_off = (hash_off + 4 * buckets + 7) & ~uint64_t(7);
    // Past this test all four values are below size, so the casts to 32 bits lose nothing.
    if (buf_off + k_min_buffer >= size) return false;
    lay.queue_off = uint32_t(queue_off);
    lay.hash_off = uint32_t(hash_off);
    lay.bucket_count = uint32_t(buckets);
    lay.buf_off = uint32_t(buf_off);
    return true;
}

// Nothing in the header is used before it is checked, and lay is written only after the last
// check, so a refused map leaves it as it was.
bool mmq__map_usable(const unsigned char *map, uint64_t mapped, uint32_t key_length, bool shared,
                     mmq__layout &lay) {
    mmq__map_head h;
    if (mapped < sizeof h) return false;
    // Works on a copy, so the values checked are the ones that reach lay even if the map's words
    // change meanwhile.
    memcpy(&h, map, sizeof h);
    if (memcmp(h.magic, "msgq", 4) != 0 || h.key_length != key_length) return false;
    if (h.size > mapped || h.max_queue_counts == 0 || h.max_queue_counts < h.counts) return false;
    const uint32_t record_size = mmq__record_size(key_length, shared);
    if (h.queue_off >= h.size || h.queue_off < k_head_size + uint64_t(lock_map_size(key_length))) return false;
    const uint64_t end = h.queue_off + uint64_t(h.max_queue_counts) * record_size;
    // 0 means no free record. Any other value must be the exact start of a record, not just lie
    // among them.
    if (h.free_queue != 0 &&
        (h.free_queue < h.queue_off || h.free_queue >= end || (h.free_queue - h.queue_off) % record_size))
        return false;
    // Lookups take an id modulo bucket_count, so 0 would divide by zero. Records must end before
    // the table; with the table's end checked below, queue_end() cannot wrap in 32 bits.
    if (h.bucket_count == 0 || h.hash_off < end) return false;
    const uint64_t hash_end = h.hash_off + 4 * uint64_t(h.bucket_count);
    if (hash_end >= h.size || h.buf_off < hash_end || h.buf_off % 8 || uint64_t(h.buf_off) + k_min_buffer > h.size)
        return false;
    // The size the buffer reports for itself must also fit in what the map has left after buf_off.
    uint64_t buf_size = 0;
    auto *buf = reinterpret_cast<mbuf *>(const_cast<unsigned char *>(map) + h.buf_off);
    if (mbuf_query(buf, 2, 8, &buf_size) != 0 || buf_size > h.size - h.buf_off) return false;
    lay.size = h.size;
    lay.key_length = key_length;
    lay.max_queue_counts = h.max_queue_counts;
    lay.record_size = record_size;
    lay.queue_off = h.queue_off;
    lay.hash_off = h.hash_off;
    lay.bucket_count = h.bucket_count;
    lay.buf_off = h.buf_off;
    return true;
}

mmq__damage mmq__map_damage(const unsigned char *map, uint64_t mapped, uint32_t key_length, bool shared,
                            mmq__layout &lay) {
    mmq__map_head h;
    mmq__step_rec s;
    if (mapped < mmq__step_off + sizeof s) return mmq__damage::unknown;
    memcpy(&h, map, sizeof h);
    memcpy(&s, map + mmq__step_off, sizeof s);
    if (memcmp(h.magic, "msgq", 4) != 0) {
        if (s.op == mmq__op_build) return mmq__damage::unfinished;
        // A region made zero-filled whose creator never began the build.
        for (uint64_t i = 0; i < mapped; ++i)
            if (map[i]) return mmq__damage::unknown;
        return mmq__damage::unfinished;
    }
    if (h.size > mapped || !mmq__layout_for(lay, h.size, key_length, h.max_queue_counts, shared))
        return mmq__damage::unknown;
    // The buffer's header is sealed over its own size: finding it at the
    // offset worked out, with the size the build gave it, proves the map's
    // size and queue count, from which every other layout word follows.
    uint64_t buf_size = 0;
    auto *buf = reinterpret_cast<mbuf *>(const_cast<unsigned char *>(map) + lay.buf_off);
    if (mbuf_query(buf, 2, 8, &buf_size) != 0 || buf_size != uint64_t(h.size) - lay.buf_off)
        return mmq__damage::unknown;
    return mmq__damage::provable;
}

void mmq__map_restore_layout(unsigned char *map, const mmq__layout &lay) {
    auto *h = reinterpret_cast<mmq__map_head *>(map);
    h->key_length = lay.key_length;
    h->queue_off = lay.queue_off;
    h->hash_off = lay.hash_off;
    h->bucket_count = lay.bucket_count;
    h->buf_off = lay.buf_off;
    if (h->counts > lay.max_queue_counts) h->counts = lay.max_queue_counts;
    const uint64_t end = uint64_t(lay.queue_end());
    if (h->free_queue != 0 && (h->free_queue < lay.queue_off || h->free_queue >= end ||
                               (h->free_queue - lay.queue_off) % lay.record_size))
        h->free_queue = 0;
}

int32_t mmq__build_map(unsigned char *map, const char *key, uint32_t key_length, uint32_t size,
                       uint32_t max_queue_counts, bool shared) {
    if (!map || max_queue_counts == 0 || size < uint64_t(max_queue_counts) * 480 / 100 + 0x10000) {
        MMQ__ERR(k_path, "mmq__build_map(map[%p], key[%s], size[%ld], max_queue_counts[%ld]) invalid param.",
                 static_cast<void *>(map), key ? key : "", long(size), long(max_queue_counts));
        return -1;
    }
    mmq__layout lay;
    if (!mmq__layout_for(lay, size, key_length, max_queue_counts, shared)) {
        MMQ__ERR(k_path,
                 "mmq__build_map(map[%p], key[%s], size[%ld], max_queue_counts[%ld]) failed with msg buff-pos "
                 "overflow(message data valid buffer at least 0x100).",
                 static_cast<void *>(map), key ? key : "", long(size), long(max_queue_counts));
        return -2;
    }
    // The magic goes in last and the step record says a build is on: a
    // build cut short leaves a map the next creator knows nobody used, and
    // builds again.
    memset(map, 0, size);
    reinterpret_cast<mmq__step_rec *>(map + mmq__step_off)->op = mmq__op_build;
    MMQ__STEP("build.cleared");
    auto *h = reinterpret_cast<mmq__map_head *>(map);
    h->size = size;
    h->key_length = key_length;
    h->max_queue_counts = max_queue_counts;
    h->queue_off = lay.queue_off;
    h->hash_off = lay.hash_off;
    h->bucket_count = lay.bucket_count;
    h->buf_off = lay.buf_off;
    for (uint32_t i = 0; i < max_queue_counts; ++i) {
        auto *q = reinterpret_cast<mmq__queue *>(map + lay.queue_off + uint64_t(i) * lay.record_size);
        q->index = i;
        q->next = i + 1 < max_queue_counts ? lay.queue_off + (i + 1) * lay.record_size : 0;
    }
    h->free_queue = lay.queue_off;
    if (!mbuf_init(map + lay.buf_off, size - lay.buf_off)) {
        MMQ__ERR(k_path,
                 "mmq__build_map(map[%p], key[%s], size[%ld], max_queue_counts[%ld]) failed when buf_init(buf[%p], "
                 "size[%ld]).",
                 static_cast<void *>(map), key ? key : "", long(size), long(max_queue_counts),
                 static_cast<void *>(map + lay.buf_off), long(size - lay.buf_off));
        return -1;
    }
    MMQ__STEP("build.buffer");
    memcpy(h->magic, "msgq", 4);
    MMQ__STEP("build.magic");
    reinterpret_cast<mmq__step_rec *>(map + mmq__step_off)->op = mmq__op_none;
    return 0;
}

mmq__queue *mmq__queue_at(const mmq_list *l, uint32_t off) {
    const mmq__layout &y = l->lay;
    // The lower bound is tested before the subtraction, which would wrap otherwise. With records
    // of 60 bytes from 96, offset 156 is record 1 and 157 is refused.
    if (off < y.queue_off || off >= y.queue_end() || (off - y.queue_off) % y.record_size) return nullptr;
    return reinterpret_cast<mmq__queue *>(l->map + off);
}

// 0 can stand for failure because the map header lies there, never a record. Addresses are
// compared as integers, since q may point outside the map.
uint32_t mmq__queue_off(const mmq_list *l, const mmq__queue *q) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(l->map), at = reinterpret_cast<uintptr_t>(q);
    if (at < base || at - base > l->lay.size) return 0;
    const uint32_t off = uint32_t(at - base);
    return mmq__queue_at(l, off) ? off : 0;
}

mmq__md *mmq__md_at(const mmq_list *l, uint32_t handle) {
    if (handle == 0) return nullptr;
    auto *p = static_cast<unsigned char *>(mbuf_get_pointer(l->buf, handle));
    const unsigned char *buf_start = l->map + l->lay.buf_off, *end = l->map + l->lay.size;
    // The whole descriptor must lie between the buffer's start and the map's end; p > end is
    // tested first so that the difference is not negative.
    if (!p || p < buf_start || p > end || size_t(end - p) < mmq__md_size) return nullptr;
    // The block itself must hold a descriptor too, or its fields would belong to a neighbour.
    if (mbuf_get_size(l->buf, handle) < mmq__md_size) return nullptr;
    return reinterpret_cast<mmq__md *>(p);
}

uint32_t mmq__block_size(const mmq_list *l, const mmq__md *md) {
    const uint32_t handle = mbuf_get_handle(l->buf, md);
    return handle ? mbuf_get_size(l->buf, handle) : 0;
}

// A block of 100 bytes has room for 64 after the descriptor: a dsize of 80 gives 64, a dsize of 50
// stays 50. A block the buffer does not know gives 0.
uint32_t mmq__msg_avail(const mmq_list *l, const mmq__md *md) {
    const uint32_t block = mmq__block_size(l, md);
    const uint32_t room = block > mmq__md_size ? block - mmq__md_size : 0;
    return md->dsize < room ? md->dsize : room;
}

mmq__md *mmq__md_of_msg(const mmq_list *l, const void *msg, uint32_t *handle) {
    const auto at = reinterpret_cast<uintptr_t>(msg);
    const auto lo = reinterpret_cast<uintptr_t>(l->map) + l->lay.buf_off;
    const auto hi = reinterpret_cast<uintptr_t>(l->map) + l->lay.size;
    // The lower bound makes room for a descriptor, so stepping back 36 bytes stays inside the
    // buffer.
    if (at < lo + mmq__md_size || at > hi) return nullptr;
    auto *md = reinterpret_cast<mmq__md *>(at - mmq__md_size);
    const uint32_t h = mbuf_get_handle(l->buf, md);
    // The handle must lead back to the same address. The caller's handle is left unwritten on
    // failure.
    if (h == 0 || mmq__md_at(l, h) != md) return nullptr;
    *handle = h;
    return md;
}

// Counts at least 44 bytes for a message, so a buffer of 44000 bytes allows 1001 steps.
uint32_t mmq__walk_limit(const mmq_list *l) { return (l->lay.size - l->lay.buf_off) / (mmq__md_size + 8) + 1; }
// One step more than there are records, so a chain holding all of them is still walked to its end.
uint32_t mmq__queue_walk_limit(const mmq_list *l) { return l->lay.max_queue_counts + 1; }

// The id picks its bucket by remainder: with 217 buckets, id 500 is looked for in bucket 66. Null
// means the id is not in the chain, or that a bad offset cut the walk short.
mmq__queue *mmq__get_queue(const mmq_list *l, uint32_t id) {
    const auto *table = reinterpret_cast<const uint32_t *>(l->map + l->lay.hash_off);
    uint32_t off = table[id % l->lay.bucket_count];
    for (uint32_t n = 0; off != 0 && n < mmq__queue_walk_limit(l); ++n) {
        mmq__queue *q = mmq__queue_at(l, off);
        if (!q) return nullptr;
        if (q->id == id) return q;
        off = q->next;
    }
    return nullptr;
}
