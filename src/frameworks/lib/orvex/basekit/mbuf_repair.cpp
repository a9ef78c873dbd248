// Rebuilds the block allocator's bookkeeping after a process died inside
// an entry: one bounded walk of the block headers, then every header flag,
// free list, bitmap and counter written again from what the walk kept.
#include <cinttypes>
#include <new>
#include <vector>

#include "basekit.h"
#include "bk_log.h"
#include "mbuf_block.h"

using namespace mbuf__;

namespace {

basekit__log_src g_log{"lib.orvex.basekit.mbuf_repair", BASEKIT__SRC("mbuf_repair")};

struct span {
    uint32_t at;
    uint32_t size;
    bool used;
};

constexpr uint32_t inverse_of(uint32_t m) {
    uint32_t x = m; // Newton's steps: each doubles the correct low bits
    for (int i = 0; i < 5; ++i) x *= 2u - m * x;
    return x;
}

// The size word a tag was made for at `at` (the tag is invertible in it).
uint32_t size_word_of_tag(uint32_t at, uint32_t tag) {
    constexpr uint32_t inv = inverse_of(0x85ebca6bu);
    static_assert(0x85ebca6bu * inv == 1u);
    return (tag * inv) ^ (at * 0x9e3779b1u) ^ 0x6675626du;
}

// A header whose two words come from two different writes: one of them
// still names the block. Candidates are the size word as it stands and the
// one its tag was made for; one whose end meets a header that checks out
// (or one such torn header) wins, allocated before free (a referenced
// handle must not vanish); else the smaller allocated one that fits.
// Returns the rank (4, 3: meets; 2: allocated, meets nothing; 0: none).
int recover(mbuf *b, uint32_t at, block &o, bool nested = false) {
    const uint32_t end = end_of(b);
    if ((at & 7u) || uint64_t{at} + k_mbuf__min_block > end) return 0;
    const uint32_t cand[2] = {word(b, at), size_word_of_tag(at, word(b, at + 4))};
    int best = -1, best_rank = 0;
    for (int i = 0; i < 2; ++i) {
        const uint32_t sf = cand[i];
        const uint32_t size = sf & ~k_flag_bits;
        if ((sf & 4u) || size < k_mbuf__min_block || uint64_t{at} + size > end) continue;
        block n;
        const uint32_t after = at + size;
        const bool meets = after == end || read_block(b, after, n) || (!nested && recover(b, after, n, true) >= 3);
        const bool used = sf & k_used;
        const int rank = meets ? (used ? 4 : 3) : (used ? 2 : 0);
        if (rank > best_rank || (rank == best_rank && rank == 2 && size < (cand[best] & ~k_flag_bits))) {
            best = i;
            best_rank = rank;
        }
    }
    if (best < 0) return 0;
    o = block{at, cand[best] & ~k_flag_bits, cand[best] & k_flag_bits, 0, 0};
    return best_rank;
}

// A header that checks out, or a torn one whose end meets such a header.
bool header_at(mbuf *b, uint32_t at, block &o) { return read_block(b, at, o) || recover(b, at, o) >= 3; }

// The allocated block whose header starts first in [from, to) and that
// ends by to, else to.
uint32_t next_used(mbuf *b, uint32_t from, uint32_t to) {
    for (uint32_t q = from; q < to; q += 8) {
        block x;
        if (header_at(b, q, x) && x.used() && x.end() <= to) return q;
    }
    return to;
}

// Where a torn span from `from` ends: at the first header that checks out,
// or before it at a torn header that ends by it (a torn one never covers
// one that checks out); else at `to`.
uint32_t next_header(mbuf *b, uint32_t from, uint32_t to) {
    uint32_t strict = to;
    for (uint32_t q = from; q < to; q += 8) {
        block x;
        if (read_block(b, q, x)) {
            strict = q;
            break;
        }
    }
    for (uint32_t q = from; q < strict; q += 8) {
        block x;
        if (recover(b, q, x) >= 3 && x.end() <= strict) return q;
    }
    return strict;
}

// Adds [at, at + size) as free, merged with a free block before it. A span
// too small for a block joins the block before it (an allocated block keeps
// its handle and bytes, only gains a tail).
void add_free(std::vector<span> &v, uint32_t at, uint32_t size) {
    if (!v.empty() && (!v.back().used || size < k_mbuf__min_block)) {
        v.back().size += size;
        return;
    }
    v.push_back({at, size, false});
}

void rebuild(mbuf *b, uint32_t &sealed, uint32_t &kept) {
    const uint32_t end = end_of(b);
    std::vector<span> v;
    for (uint32_t pos = k_mbuf__first; pos < end;) {
        block x;
        uint32_t next;
        bool whole = read_block(b, pos, x);
        if (!whole && recover(b, pos, x) >= 2) {
            whole = true;
            ++sealed;
        }
        if (whole && x.used()) {
            v.push_back({pos, x.size, true});
            ++kept;
            pos = static_cast<uint32_t>(x.end());
            continue;
        }
        if (whole) {
            // A free header may still cover an allocated block a torn merge
            // meant to swallow: that block is kept.
            next = next_used(b, pos + 8, static_cast<uint32_t>(x.end()));
        } else {
            // A torn header: its span, up to the next header that checks
            // out, becomes free.
            next = next_header(b, pos + 8, end);
            ++sealed;
        }
        if (v.empty() && next - pos < k_mbuf__min_block) {
            // Nothing before the first block to join: look further on.
            next = next_header(b, pos + k_mbuf__min_block, end);
        }
        add_free(v, pos, next - pos);
        pos = next;
    }
    for (auto &m : b->heads)
        for (auto &h : m) h = 0;
    for (auto &m : b->sl_map) m = 0;
    b->fl_map = 0;
    uint32_t used_bytes = 0, used_blocks = 0;
    bool prev_free = false;
    for (const span &s : v) {
        const uint32_t flags = prev_free ? k_prev_free : 0;
        if (s.used) {
            write_head(b, s.at, s.size, flags | k_used);
            used_bytes += s.size;
            ++used_blocks;
        } else {
            // Headers inside a free block are wiped so stale handles find
            // nothing.
            for (uint32_t q = s.at + 8; q + 8 <= s.at + s.size; q += 8) {
                block y;
                if (read_block(b, q, y)) clear_head(b, q);
            }
            write_free(b, s.at, s.size, flags);
            push(b, s.at, s.size);
        }
        prev_free = !s.used;
    }
    b->used_bytes = used_bytes;
    b->used_blocks = used_blocks;
}

} // namespace

extern "C" int32_t mbuf_repair(mbuf *buf, const char *file, int32_t line) try {
    if (!buf) return -1;
    if (!head_ok(buf)) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mbuf_repair(buf[%p], file[%s], line[%" PRId32
                     "]) header damaged, not repairable. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(buf), file ? file : "", line);
        return -3;
    }
    if (mbuf__walk(buf, nullptr, nullptr, nullptr) == 0) return 0;
    uint32_t sealed = 0, kept = 0;
    try {
        rebuild(buf, sealed, kept);
    } catch (const std::bad_alloc &) {
        BASEKIT__ERR(g_log, "[%s] err: mbuf_repair(buf[%p], file[%s], line[%" PRId32 "]) no memory. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(buf), file ? file : "", line);
        return -1;
    }
    const char *why = "";
    uint32_t at = 0;
    const int32_t r = mbuf__walk(buf, nullptr, &why, &at);
    if (r == 0)
        BASEKIT__WARN(g_log,
                      "[%s] warn: mbuf_repair(buf[%p], file[%s], line[%" PRId32 "]) rebuilt: %" PRIu32
                      " torn headers sealed, %" PRIu32 " allocated blocks kept. %s:%d\r\n",
                      BASEKIT__NOW(), static_cast<void *>(buf), file ? file : "", line, sealed, kept);
    else
        BASEKIT__ERR(g_log,
                     "[%s] err: mbuf_repair(buf[%p], file[%s], line[%" PRId32
                     "]) still damaged after the rebuild: %s at[%08" PRIx32 "]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(buf), file ? file : "", line, why, at);
    return r == 0 ? 0 : -3;
} BASEKIT__CATCH(-1)
