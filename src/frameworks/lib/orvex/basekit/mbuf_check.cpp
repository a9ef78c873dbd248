// The block allocator's full consistency walk: the blocks in address
// order, then every free list against them.
#include <algorithm>
#include <cinttypes>
#include <new>
#include <vector>

#include "basekit.h"
#include "bk_log.h"
#include "mbuf_block.h"

using namespace mbuf__;

namespace {

// Verifies a region without changing it, in two passes whose order matters. The first steps from
// block to block in address order, checks headers, tallies counts and collects the offsets of free
// blocks; the second follows the class lists and ticks those offsets off. The first mismatch ends
// the walk with a reason and a position, which mbuf__walk hands to its caller and mbuf_check turns
// into a log line.
basekit__log_src g_log{"lib.orvex.basekit.mbuf_check", BASEKIT__SRC("mbuf_check")};

int32_t damaged(const char **reason, uint32_t *at, const char *why, uint32_t where) {
    *reason = why;
    *at = where;
    return -3;
}

// Walks one free list; each member must be a free block of class c met in
// the address walk (free_at, sorted) and not seen before.
int32_t walk_list(mbuf *b, bin c, const std::vector<uint32_t> &free_at, std::vector<bool> &seen,
                  uint32_t &listed, const char **reason, uint32_t *at) {
    uint32_t prev = 0;
    for (uint32_t cur = head_of(b, c); cur;) {
        // The count runs across all lists, not just this one, so a cycle ends: with 3 free blocks,
        // the fourth entry met is refused.
        if (listed++ >= free_at.size()) return damaged(reason, at, "free lists longer than the free blocks", cur);
        block x;
        if (!read_free(b, cur, x) || !(bin_of(x.size) == c) || x.prev != prev)
            return damaged(reason, at, "bad free list link", cur);
        // A header can check out at its place and still lie inside another block, so cur must also
        // be a start the address walk met. The binary search relies on that walk appending offsets
        // in ascending order.
        auto it = std::lower_bound(free_at.begin(), free_at.end(), cur);
        if (it == free_at.end() || *it != cur) return damaged(reason, at, "free list entry outside the blocks", cur);
        auto i = static_cast<size_t>(it - free_at.begin());
        if (seen[i]) return damaged(reason, at, "free block listed twice", cur);
        seen[i] = true;
        prev = cur;
        cur = x.next;
    }
    return 0;
}

int32_t walk(mbuf *b, mbuf__counts &n, const char **reason, uint32_t *at) {
    n = {};
    if (!head_ok(b)) return damaged(reason, at, "bad header", 0);
    std::vector<uint32_t> free_at;
    const uint32_t end = end_of(b);
    bool prev_free = false;
    for (uint32_t pos = k_mbuf__first; pos < end;) {
        block x;
        if (!read_block(b, pos, x)) return damaged(reason, at, "bad block header", pos);
        // prev_free starts false, so the first block must have the flag clear.
        if (((x.flags & k_prev_free) != 0) != prev_free) return damaged(reason, at, "wrong free-before flag", pos);
        ++n.blocks;
        if (x.used()) {
            ++n.used_blocks;
            n.used_bytes += x.size;
        } else {
            if (prev_free) return damaged(reason, at, "two free blocks side by side", pos);
            if (word(b, pos + x.size - 4) != x.size) return damaged(reason, at, "bad free block end", pos);
            ++n.free_blocks;
            n.largest_free = std::max(n.largest_free, x.size);
            free_at.push_back(pos);
        }
        prev_free = !x.used();
        // A block that passed read_block has at least 24 bytes and ends within the region, so pos
        // advances and the cast loses nothing. A leftover under 24 bytes fails as a bad header on
        // the next turn.
        pos = static_cast<uint32_t>(x.end());
    }
    std::vector<bool> seen(free_at.size(), false);
    uint32_t listed = 0;
    for (uint32_t fl = 0; fl < k_mbuf__fl_count; ++fl) {
        const uint32_t row = b->sl_map[fl];
        // A row of 0x0005 needs its fl_map bit set and non-zero heads at sl 0 and 2 only. The
        // position reported here is the row number, not an offset.
        if (((b->fl_map >> fl) & 1u) != (row != 0) || (row >> k_mbuf__sl_count))
            return damaged(reason, at, "bad class bitmap", fl);
        for (uint32_t sl = 0; sl < k_mbuf__sl_count; ++sl) {
            if (((row >> sl) & 1u) != (b->heads[fl][sl] != 0)) return damaged(reason, at, "bad class bitmap", fl);
            if (int32_t r = walk_list(b, {fl, sl}, free_at, seen, listed, reason, at)) return r;
        }
    }
    if (b->fl_map >> k_mbuf__fl_count) return damaged(reason, at, "bad class bitmap", b->fl_map);
    // The listed entries are distinct, known free blocks by now, so equal counts mean that none
    // was left off.
    if (listed != free_at.size()) return damaged(reason, at, "free block missing from the free lists", 0);
    if (b->used_bytes != n.used_bytes || b->used_blocks != n.used_blocks)
        return damaged(reason, at, "used counters differ from the blocks", b->used_blocks);
    return 0;
}

} // namespace

// buf must not be null, but the other pointers may be: the walk writes to locals in their place.
// After a failure, counts holds only what was tallied up to that point.
int32_t mbuf__walk(mbuf *buf, mbuf__counts *counts, const char **reason, uint32_t *at) {
    mbuf__counts local;
    const char *why = "";
    uint32_t where = 0;
    int32_t r;
    try {
        r = walk(buf, counts ? *counts : local, &why, &where);
    } catch (const std::bad_alloc &) {
        why = "no memory for the walk";
        r = -1;
    }
    if (reason) *reason = why;
    if (at) *at = where;
    return r;
}

extern "C" int32_t mbuf_check(mbuf *buf, const char *file, int32_t line) try {
    // This text reaches the log only for a null buf, as mbuf__walk overwrites it otherwise.
    const char *why = "invalid param";
    uint32_t where = 0;
    const int32_t r = buf ? mbuf__walk(buf, nullptr, &why, &where) : -1;
    if (r != 0)
        BASEKIT__ERR(g_log,
                     "[%s] err: mbuf_check(buf[%p], file[%s], line[%" PRId32 "]) failed with %s at[%08" PRIx32
                     "]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(buf), file ? file : "", line, why, where);
    return r;
} BASEKIT__CATCH(-1)
