// The block allocator's region layout, for its tests and fuzzer.
#pragma once

#include <cstdint>

#include "basekit.h"

// Region: the header (struct mbuf, k_mbuf__first bytes), then blocks that
// cover [k_mbuf__first, size & ~7) without gaps. A block at offset b:
//   b+0: size (multiple of 8, >= k_mbuf__min_block) | flags (bit 0 in use,
//        bit 1 the block before is free)
//   b+4: tag, a mix of b and the word before: binds the header to its place
//   b+8: user bytes (handle = b + 8); a free block keeps there the offsets
//        of the next and previous free block of its size class (0: none)
//        and repeats its size in its last word.
constexpr uint32_t k_mbuf__block_head = 8;
constexpr uint32_t k_mbuf__min_block = 24;
constexpr uint32_t k_mbuf__sl_count = 16; // size classes per power of two
constexpr uint32_t k_mbuf__fl_count = 26; // powers of two up to 2^32

struct mbuf {
    char magic[4]; // "mbuf"
    uint32_t version;
    uint32_t size;  // as given to mbuf_init
    uint32_t first; // offset of the first block
    uint32_t seal;  // check word of the four words before
    uint32_t used_bytes;
    uint32_t used_blocks;
    uint32_t fl_map; // bit f: some class of row f has a free block
    uint32_t sl_map[k_mbuf__fl_count];
    uint32_t heads[k_mbuf__fl_count][k_mbuf__sl_count];
};

constexpr uint32_t k_mbuf__first = (sizeof(mbuf) + 7) & ~7u;

// What a full walk found.
struct mbuf__counts {
    uint32_t blocks;
    uint32_t used_blocks;
    uint32_t free_blocks;
    uint64_t used_bytes;
    uint32_t largest_free; // size of the largest free block, header included
};

// The walk of mbuf_check without its log line: 0, or -3 with the reason
// and the offset where the damage was seen.
int32_t mbuf__walk(mbuf *buf, mbuf__counts *counts, const char **reason, uint32_t *at);
