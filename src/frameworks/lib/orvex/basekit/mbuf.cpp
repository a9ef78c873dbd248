// Block allocator inside one caller-given region: two-level segregated
// free lists (constant-time alloc and free) with boundary tags (free
// neighbours merged at once). Each entry reads and checks every block it
// will write before it writes any, so a damaged region is reported and
// left as it was.
#include <cinttypes>
#include <cstring>

#include "basekit.h"
#include "bk_log.h"
#include "mbuf_block.h"

using namespace mbuf__;

namespace {

// Hands out blocks of a caller's region as handles, which are byte offsets from the region's start
// to the user bytes. Blocks lie end to end from k_mbuf__first to end_of; free ones are also linked
// into size classes, with fl_map and sl_map marking the non-empty classes. mbuf_init must format
// the region before the other calls, which check its header first. Allocation unlinks a block and
// may push back the remainder, freeing merges neighbours and pushes the result, and resizing works
// in place only. No lock is taken here, so callers must serialize changes to one region.
basekit__log_src g_log{"lib.orvex.basekit.mbuf", BASEKIT__SRC("mbuf")};

// fmt must be a string literal, since it is pasted between others, and at least one argument must
// follow it because the comma before __VA_ARGS__ is fixed.
#define MBUF__ERR(fmt, ...) BASEKIT__ERR(g_log, "[%s] err: " fmt " %s:%d\r\n", BASEKIT__NOW(), __VA_ARGS__)

constexpr const char *k_damaged = "region damaged";

// Block size for size user bytes, 0 when it cannot fit a 32-bit region.
uint64_t block_size_for(uint32_t size) {
    // Adds the block head and rounds up to a multiple of 8: a sum of 13 becomes 16, and 16 stays
    // 16. The 64-bit sum keeps a size near the 32-bit maximum from wrapping to a small block.
    uint64_t s = (uint64_t{size} + k_mbuf__block_head + 7) & ~uint64_t{7};
    return s < k_mbuf__min_block ? k_mbuf__min_block : s;
}

// The allocated block of a handle: -1 when handle names none.
int32_t used_block(mbuf *b, uint32_t handle, block &x) {
    // The lower bound also keeps the subtraction of the block head below from wrapping; handle 0
    // fails here.
    if (handle < k_mbuf__first + k_mbuf__block_head || (handle & 7u)) return -1;
    return read_used(b, handle - k_mbuf__block_head, x) ? 0 : -1;
}

// The block right after x, when there is one: `present` false at the end.
bool read_after(mbuf *b, const block &x, block &n, bool &present) {
    // Reaching the end of the region is a success with present false; a false result means the
    // next block did not read as valid.
    present = x.end() < end_of(b);
    return !present || read_block(b, static_cast<uint32_t>(x.end()), n);
}

// Clamps at 0 instead of wrapping, so a counter in the region that is already too low does not
// turn into a huge one.
void sub_used(mbuf *b, uint32_t bytes, uint32_t blocks) {
    b->used_bytes = b->used_bytes >= bytes ? b->used_bytes - bytes : 0;
    b->used_blocks = b->used_blocks >= blocks ? b->used_blocks - blocks : 0;
}

// Gives the tail of x from offset `keep` back, merged with the free block
// after it. Checks first; 0 or -3.
int32_t give_back_tail(mbuf *b, const block &x, uint32_t keep) {
    // The caller makes sure that the tail is at least k_mbuf__min_block, as it becomes a block of
    // its own.
    block n{}, after{};
    bool has_n = false, has_after = false;
    if (!read_after(b, x, n, has_n)) return -3;
    uint32_t tail = x.size - keep;
    if (has_n && !n.used()) {
        if (!can_unlink(b, n) || !read_after(b, n, after, has_after)) return -3;
        tail += n.size;
    } else {
        // With no free block to merge, the block right after x is the one that will now follow a
        // free block.
        after = n;
        has_after = has_n;
    }
    const uint32_t r = x.at + keep;
    if (!can_push(b, bin_of(tail))) return -3;
    if (has_n && !n.used()) {
        unlink(b, n.at, n.size);
        clear_head(b, n.at);
    }
    // x keeps its flags, as neither its use nor the block before it changes. The tail gets 0
    // because it follows x, which is in use.
    write_head(b, x.at, keep, x.flags);
    write_free(b, r, tail, 0);
    if (has_after) set_prev_free(b, after, true);
    push(b, r, tail);
    sub_used(b, x.size - keep, 0);
    return 0;
}

// The class to take a block of want bytes from: the first non-empty class
// whose every block is large enough, else want's own class when its first
// block is. 0 with c set, -2 none, -3 bitmaps or that first block damaged.
int32_t pick_class(mbuf *b, uint64_t want, bin &c) {
    bin r;
    if (bin_for_request(want, r)) {
        // Bits past the last class are garbage: never an index.
        constexpr uint32_t k_row_bits = (1u << k_mbuf__sl_count) - 1;
        // Keeps the classes of this row from r.sl upwards: with r.sl 3, bits 0 to 2 are dropped.
        uint32_t row = b->sl_map[r.fl] & k_row_bits & (~0u << r.sl);
        if (!row) {
            // Nothing in this row fits, so any class of a higher row will do. The bound on r.fl +
            // 1 keeps the shift within the row count.
            const uint32_t rows = r.fl + 1 < k_mbuf__fl_count ? b->fl_map & (~0u << (r.fl + 1)) : 0;
            if (rows) {
                r.fl = static_cast<uint32_t>(std::countr_zero(rows));
                // A row marked in fl_map must have a class marked in sl_map; an empty one means
                // the two maps disagree.
                if (r.fl >= k_mbuf__fl_count || !(row = b->sl_map[r.fl] & k_row_bits)) return -3;
            }
        }
        if (row) {
            // The lowest set bit is the smallest class that fits, which spares the larger blocks.
            c = {r.fl, static_cast<uint32_t>(std::countr_zero(row))};
            return 0;
        }
    }
    const bin own = bin_of(static_cast<uint32_t>(want));
    block x;
    // Only the first block of want's own class is tried, to keep the time constant. A fitting
    // block further down that list is not found, so -2 can be returned although one exists.
    if (const uint32_t h = head_of(b, own)) {
        if (!read_free(b, h, x)) return -3;
        if (x.size >= want) {
            c = own;
            return 0;
        }
    }
    return -2;
}

} // namespace

extern "C" mbuf *mbuf_init(void *area, uint32_t size) {
    if (!area || (reinterpret_cast<uintptr_t>(area) & 7u) || size < k_min_region) {
        MBUF__ERR("mbuf_init(area[%p], size[%" PRIu32 "]) invalid param: needs an 8-byte aligned area "
                  "of at least %" PRIu32 " bytes.",
                  area, size, k_min_region);
        return nullptr;
    }
    auto *b = static_cast<mbuf *>(area);
    std::memset(b, 0, sizeof *b);
    std::memcpy(b->magic, "mbuf", 4);
    b->version = k_version;
    b->size = size;
    b->first = k_mbuf__first;
    // The seal is taken once magic, version, size and first are in place. The usage counters
    // change later without it being renewed.
    b->seal = seal_of(b);
    // The region starts as one free block over all the space after the header, with no flags since
    // no block precedes it.
    const uint32_t all = end_of(b) - k_mbuf__first;
    write_free(b, k_mbuf__first, all, 0);
    push(b, k_mbuf__first, all);
    return b;
}

extern "C" int32_t mbuf_alloc(mbuf *buf, uint32_t size, uint32_t *handle) {
    if (!buf || !handle || size == 0) {
        MBUF__ERR("mbuf_alloc(buf[%p], size[%" PRIu32 "], handle[%p]) invalid param.",
                  static_cast<void *>(buf), size, static_cast<void *>(handle));
        return -1;
    }
    if (!head_ok(buf)) {
        MBUF__ERR("mbuf_alloc(buf[%p], size[%" PRIu32 "]) failed with %s: header.", static_cast<void *>(buf),
                  size, k_damaged);
        return -3;
    }
    const uint64_t want = block_size_for(size);
    bin c;
    // The comparison comes before pick_class narrows want to 32 bits: size 0xFFFFFFFF gives a want
    // beyond 32 bits and ends here as -2.
    const int32_t found = want > end_of(buf) - k_mbuf__first ? -2 : pick_class(buf, want, c);
    if (found == -2) {
        MBUF__ERR("mbuf_alloc(buf[%p], size[%" PRIu32 "]) no room: no free block of %" PRIu64 " bytes.",
                  static_cast<void *>(buf), size, want);
        return -2;
    }
    block x{}, n{};
    bool has_n = false;
    // A -3 from pick_class ends here too. The block is read again and must belong to the class it
    // was listed under, which catches one filed in the wrong list.
    if (found != 0 || !read_free(buf, head_of(buf, c), x) || !(bin_of(x.size) == c) || x.size < want ||
        !can_unlink(buf, x)) {
        MBUF__ERR("mbuf_alloc(buf[%p], size[%" PRIu32 "]) failed with %s: free lists.", static_cast<void *>(buf),
                  size, k_damaged);
        return -3;
    }
    const uint32_t take = static_cast<uint32_t>(want);
    const uint32_t rest = x.size - take;
    // A remainder too small to be a block stays with the allocation, and used_bytes then counts
    // the whole of x.
    const bool split = rest >= k_mbuf__min_block;
    // Only a block taken whole changes its successor (which stops following a free block).
    if ((!split && !read_after(buf, x, n, has_n)) ||
        (split && !(bin_of(rest) == c) && !can_push(buf, bin_of(rest)))) {
        MBUF__ERR("mbuf_alloc(buf[%p], size[%" PRIu32 "]) failed with %s next to block[%08" PRIx32 "].",
                  static_cast<void *>(buf), size, k_damaged, x.at);
        return -3;
    }
    unlink(buf, x.at, x.size);
    if (split) {
        // The block after rest followed a free block before and still does, so its flag needs no
        // change.
        write_head(buf, x.at, take, x.flags | k_used);
        write_free(buf, x.at + take, rest, 0);
        push(buf, x.at + take, rest);
    } else {
        write_head(buf, x.at, x.size, x.flags | k_used);
        if (has_n) set_prev_free(buf, n, false);
    }
    buf->used_bytes += split ? take : x.size;
    buf->used_blocks += 1;
    *handle = x.at + k_mbuf__block_head;
    return 0;
}

extern "C" int32_t mbuf_realloc(mbuf *buf, uint32_t handle, uint32_t size) {
    block x{};
    // head_ok comes before used_block, so no block is read through a damaged header. A damaged
    // header gives -3 even when size is 0; the other refusals give -1.
    if (!buf || size == 0 || !head_ok(buf) || used_block(buf, handle, x) != 0) {
        MBUF__ERR("mbuf_realloc(buf[%p], handle[%08" PRIx32 "], size[%" PRIu32 "]) invalid param%s.",
                  static_cast<void *>(buf), handle, size,
                  buf && !head_ok(buf) ? " (header damaged)" : size ? " (no such block)" : "");
        return buf && !head_ok(buf) ? -3 : -1;
    }
    const uint64_t want = block_size_for(size);
    if (want <= x.size) {
        // A surplus too small for a block of its own stays in x, and the call succeeds without
        // writing anything.
        if (x.size - want < k_mbuf__min_block) return 0;
        if (give_back_tail(buf, x, static_cast<uint32_t>(want)) == 0) return 0;
        MBUF__ERR("mbuf_realloc(buf[%p], handle[%08" PRIx32 "], size[%" PRIu32 "]) failed with %s "
                  "after the block.",
                  static_cast<void *>(buf), handle, size, k_damaged);
        return -3;
    }
    block n{}, after{};
    bool has_n = false, has_after = false;
    if (!read_after(buf, x, n, has_n)) {
        MBUF__ERR("mbuf_realloc(buf[%p], handle[%08" PRIx32 "], size[%" PRIu32 "]) failed with %s: "
                  "next block.",
                  static_cast<void *>(buf), handle, size, k_damaged);
        return -3;
    }
    // The block is never moved: when the next one is absent, in use or too small, -2 leaves it
    // unchanged and the handle stays valid. The sum is taken in 64 bits so that it cannot wrap.
    if (!has_n || n.used() || uint64_t{x.size} + n.size < want) {
        MBUF__ERR("mbuf_realloc(buf[%p], handle[%08" PRIx32 "], size[%" PRIu32 "]) no room to grow in place.",
                  static_cast<void *>(buf), handle, size);
        return -2;
    }
    const uint32_t total = x.size + n.size;
    const uint32_t take = static_cast<uint32_t>(want);
    const uint32_t rest = total - take;
    const bool split = rest >= k_mbuf__min_block;
    // The rest goes first in its class even when that is n's own: when n
    // is not first there, the class's first block is one nothing has read.
    if (!can_unlink(buf, n) || !read_after(buf, n, after, has_after) || (split && !can_push(buf, bin_of(rest)))) {
        MBUF__ERR("mbuf_realloc(buf[%p], handle[%08" PRIx32 "], size[%" PRIu32 "]) failed with %s: "
                  "free block[%08" PRIx32 "].",
                  static_cast<void *>(buf), handle, size, k_damaged, n.at);
        return -3;
    }
    // n leaves its list while its links are still intact, and its head is cleared because it will
    // lie inside the grown block or the rest.
    unlink(buf, n.at, n.size);
    clear_head(buf, n.at);
    if (split) {
        write_head(buf, x.at, take, x.flags);
        write_free(buf, x.at + take, rest, 0);
        push(buf, x.at + take, rest);
    } else {
        write_head(buf, x.at, total, x.flags);
        // after followed the free n and now follows x, which is in use. In the split case it still
        // follows a free block.
        if (has_after) set_prev_free(buf, after, false);
    }
    // Only the growth is added: with x of 48, n of 96 and want 64, rest is 80 and a split adds 16.
    // used_blocks stays, as it is still one block.
    buf->used_bytes += (split ? take : total) - x.size;
    return 0;
}

extern "C" int32_t mbuf_free(mbuf *buf, uint32_t handle) {
    block x{};
    const bool sound = buf && head_ok(buf);
    if (!sound || used_block(buf, handle, x) != 0) {
        MBUF__ERR("mbuf_free(buf[%p], handle[%08" PRIx32 "]) %s.", static_cast<void *>(buf), handle,
                  !buf ? "invalid param" : !sound ? "failed with region damaged: header" : "invalid handle");
        return buf && !sound ? -3 : -1;
    }
    block p{}, n{}, after{};
    bool has_n = false, has_after = false;
    const bool merge_p = x.flags & k_prev_free;
    bool ok = true;
    if (merge_p) {
        // The 4 bytes before x hold the size of the free block in front of it: with x at 200 and
        // 48 there, p is read at 152 and must itself say 48. The check against x.at keeps the
        // subtraction from wrapping.
        const uint32_t psize = x.at >= k_mbuf__first + k_mbuf__min_block ? word(buf, x.at - 4) : 0;
        ok = psize <= x.at && read_free(buf, x.at - psize, p) && p.size == psize && can_unlink(buf, p);
    }
    ok = ok && read_after(buf, x, n, has_n);
    const bool merge_n = ok && has_n && !n.used();
    // Taking in n moves the flag change on to the block after it, so that one has to be read as
    // well.
    if (merge_n) ok = can_unlink(buf, n) && read_after(buf, n, after, has_after);
    else {
        after = n;
        has_after = has_n;
    }
    const uint32_t at = merge_p ? p.at : x.at;
    const uint32_t size = x.size + (merge_p ? p.size : 0) + (merge_n ? n.size : 0);
    if (!ok || !can_push(buf, bin_of(size))) {
        MBUF__ERR("mbuf_free(buf[%p], handle[%08" PRIx32 "]) failed with %s next to the block.",
                  static_cast<void *>(buf), handle, k_damaged);
        return -3;
    }
    if (merge_p) {
        unlink(buf, p.at, p.size);
        // x's head ends up inside the merged block and is cleared, so that the old handle does not
        // find it there. Without this merge write_free puts the new head in its place.
        clear_head(buf, x.at);
    }
    if (merge_n) {
        unlink(buf, n.at, n.size);
        clear_head(buf, n.at);
    }
    // The merged block starts where p did and so keeps p's flags.
    write_free(buf, at, size, merge_p ? p.flags : 0);
    if (has_after) set_prev_free(buf, after, true);
    push(buf, at, size);
    // Only x's own size is subtracted, since p and n were free and not counted.
    sub_used(buf, x.size, 1);
    return 0;
}

extern "C" uint32_t mbuf_get_handle(mbuf *buf, const void *pointer) {
    if (!pointer) return 0;
    block x{};
    const auto base = reinterpret_cast<uintptr_t>(buf);
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    // The order matters: p < base is ruled out before the subtraction, and an offset below end_of
    // fits the 32-bit cast.
    if (!buf || !head_ok(buf) || p < base || p - base >= end_of(buf) ||
        used_block(buf, static_cast<uint32_t>(p - base), x) != 0) {
        MBUF__ERR("mbuf_get_handle(buf[%p], pointer[%p]) no allocated block there.", static_cast<void *>(buf),
                  pointer);
        return 0;
    }
    return static_cast<uint32_t>(p - base);
}

// The allocated block of a non-zero handle, or a log line naming the entry.
static bool block_of_handle(const char *fn, mbuf *buf, uint32_t handle, block &x) {
    if (buf && head_ok(buf) && used_block(buf, handle, x) == 0) return true;
    MBUF__ERR("%s(buf[%p], handle[%08" PRIx32 "]) no allocated block there.", fn, static_cast<void *>(buf), handle);
    return false;
}

extern "C" void *mbuf_get_pointer(mbuf *buf, uint32_t handle) {
    block x{};
    // Handle 0 returns null without a log line, matching mbuf_get_handle, which gives 0 for a null
    // pointer.
    if (!handle || !block_of_handle("mbuf_get_pointer", buf, handle, x)) return nullptr;
    return reinterpret_cast<unsigned char *>(buf) + handle;
}

extern "C" uint32_t mbuf_get_size(mbuf *buf, uint32_t handle) {
    block x{};
    if (!handle || !block_of_handle("mbuf_get_size", buf, handle, x)) return 0;
    // This is the room in the block, which can exceed the size asked for because of rounding or an
    // unsplit remainder.
    return x.size - k_mbuf__block_head;
}

extern "C" int32_t mbuf_query(mbuf *buf, int32_t code, uint32_t size, void *value) {
    if (!buf || !value || (size != 4 && size != 8) || code < 1 || code > 3 || !head_ok(buf)) {
        MBUF__ERR("mbuf_query(buf[%p], code[%" PRId32 "], size[%" PRIu32 "], value[%p]) invalid param.",
                  static_cast<void *>(buf), code, size, value);
        return -1;
    }
    // Code 1 gives the bytes in allocated blocks, heads included, 2 the region size and 3 the
    // number of allocated blocks. A damaged header is reported as -1 here, not -3.
    const uint32_t v = code == 1 ? buf->used_bytes : code == 2 ? buf->size : buf->used_blocks;
    if (size == 4) {
        // Copying bytes means value needs no particular alignment.
        std::memcpy(value, &v, 4);
    } else {
        const uint64_t w = v;
        std::memcpy(value, &w, 8);
    }
    return 0;
}
