// Block headers, size classes and free lists of the block allocator. Every
// reader checks what it takes from the region; writers assume their
// targets were read and checked first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "mbuf_internal.h"

namespace mbuf__ {

static_assert(std::endian::native == std::endian::little, "region words are little-endian");

constexpr uint32_t k_version = 1;
constexpr uint32_t k_used = 1;
constexpr uint32_t k_prev_free = 2;
constexpr uint32_t k_flag_bits = 7;
constexpr uint32_t k_sl_log2 = 4;
constexpr uint32_t k_small = 1u << (k_sl_log2 + 3); // below: one class per 8 bytes
constexpr uint32_t k_min_region = 4096;

// For a fixed size word the tag is a bijection of the place, so a header
// copied elsewhere, or zeroed, never checks out; two multiplies keep it off
// the hot path's cost.
inline uint32_t tag_of(uint32_t at, uint32_t size_flags) {
    return ((at * 0x9e3779b1u) ^ size_flags ^ 0x6675626du) * 0x85ebca6bu;
}

inline uint32_t seal_of(const mbuf *b) {
    uint32_t m;
    std::memcpy(&m, b->magic, 4);
    return ((b->size * 0xc2b2ae35u) ^ m ^ (b->first << 8) ^ b->version) * 0x27d4eb2fu;
}

inline bool head_ok(const mbuf *b) {
    return std::memcmp(b->magic, "mbuf", 4) == 0 && b->version == k_version &&
           b->first == k_mbuf__first && b->size >= k_min_region && b->seal == seal_of(b);
}

inline uint32_t end_of(const mbuf *b) { return b->size & ~7u; }

inline uint32_t &word(mbuf *b, uint32_t off) {
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(b) + off);
}

struct block {
    uint32_t at = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t next = 0; // free blocks only
    uint32_t prev = 0;
    bool used() const { return flags & k_used; }
    uint64_t end() const { return uint64_t{at} + size; }
};

// Reads and checks the block at offset at: place, tag, size within the
// region. A free block's last word is left to the walk of mbuf_check: it
// is only followed (to the block before) after matching that block's size,
// and reading it here would cost a cache line per neighbour.
inline bool read_block(mbuf *b, uint32_t at, block &o) {
    const uint32_t end = end_of(b);
    if (at < k_mbuf__first || (at & 7u) || uint64_t{at} + k_mbuf__min_block > end) return false;
    const uint32_t sf = word(b, at);
    if (word(b, at + 4) != tag_of(at, sf)) return false;
    const uint32_t size = sf & ~k_flag_bits;
    if ((sf & 4u) || size < k_mbuf__min_block || uint64_t{at} + size > end) return false;
    o = block{at, size, sf & k_flag_bits, 0, 0};
    if (!o.used()) {
        o.next = word(b, at + 8);
        o.prev = word(b, at + 12);
    }
    return true;
}

inline bool read_free(mbuf *b, uint32_t at, block &o) { return read_block(b, at, o) && !o.used(); }

inline bool read_used(mbuf *b, uint32_t at, block &o) { return read_block(b, at, o) && o.used(); }

inline void write_head(mbuf *b, uint32_t at, uint32_t size, uint32_t flags) {
    word(b, at) = size | flags;
    word(b, at + 4) = tag_of(at, size | flags);
}

// A header merged into a block before it is wiped, so that a stale handle
// does not find a block there.
inline void clear_head(mbuf *b, uint32_t at) {
    word(b, at) = 0;
    word(b, at + 4) = 0;
}

inline void write_free(mbuf *b, uint32_t at, uint32_t size, uint32_t flags) {
    write_head(b, at, size, flags & ~k_used);
    word(b, at + size - 4) = size;
}

// Sets or clears the flag saying the block before at is free.
inline void set_prev_free(mbuf *b, const block &x, bool prev_free) {
    write_head(b, x.at, x.size, prev_free ? (x.flags | k_prev_free) : (x.flags & ~k_prev_free));
}

// Size class: row fl, column sl.
struct bin {
    uint32_t fl = 0;
    uint32_t sl = 0;
    bool operator==(const bin &) const = default;
};

inline bin bin_of(uint32_t size) {
    if (size < k_small) return {0, size >> 3};
    const uint32_t f = 31u - static_cast<uint32_t>(std::countl_zero(size));
    return {f - (k_sl_log2 + 2), (size >> (f - k_sl_log2)) & (k_mbuf__sl_count - 1)};
}

// The first class whose every block holds size bytes; false past 2^32.
inline bool bin_for_request(uint64_t size, bin &o) {
    if (size >= k_small) {
        const uint32_t f = 63u - static_cast<uint32_t>(std::countl_zero(size));
        size += (uint64_t{1} << (f - k_sl_log2)) - 1;
    }
    if (size > 0xffffffffu) return false;
    o = bin_of(static_cast<uint32_t>(size));
    return true;
}

inline uint32_t &head_of(mbuf *b, bin c) { return b->heads[c.fl][c.sl]; }

// True when x can leave its list: its neighbours are free blocks of its
// class that point back at it, or it is its class's first.
inline bool can_unlink(mbuf *b, const block &x) {
    const bin c = bin_of(x.size);
    if (x.prev == x.at || x.next == x.at) return false;
    block n;
    if (x.prev) {
        if (!read_free(b, x.prev, n) || n.next != x.at || !(bin_of(n.size) == c)) return false;
    } else if (head_of(b, c) != x.at) {
        return false;
    }
    if (x.next && (!read_free(b, x.next, n) || n.prev != x.at || !(bin_of(n.size) == c))) return false;
    return true;
}

// True when a block can be put first in class c: the present first, if
// any, is a free block of c with no predecessor.
inline bool can_push(mbuf *b, bin c) {
    const uint32_t h = head_of(b, c);
    block n;
    return !h || (read_free(b, h, n) && n.prev == 0 && bin_of(n.size) == c);
}

// Takes the free block at `at` out of its list, reading its links again:
// an earlier unlink may have changed them.
inline void unlink(mbuf *b, uint32_t at, uint32_t size) {
    const uint32_t next = word(b, at + 8);
    const uint32_t prev = word(b, at + 12);
    const bin c = bin_of(size);
    if (prev) {
        word(b, prev + 8) = next;
    } else {
        head_of(b, c) = next;
        if (!next) {
            b->sl_map[c.fl] &= ~(1u << c.sl);
            if (!b->sl_map[c.fl]) b->fl_map &= ~(1u << c.fl);
        }
    }
    if (next) word(b, next + 12) = prev;
}

inline void push(mbuf *b, uint32_t at, uint32_t size) {
    const bin c = bin_of(size);
    const uint32_t h = head_of(b, c);
    word(b, at + 8) = h;
    word(b, at + 12) = 0;
    if (h) word(b, h + 12) = at;
    head_of(b, c) = at;
    b->sl_map[c.fl] |= 1u << c.sl;
    b->fl_map |= 1u << c.fl;
}

} // namespace mbuf__
