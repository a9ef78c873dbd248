// The in-memory box tree: one node per box, children in a circular doubly
// linked ring. Internal to the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

struct mp4_box {
    mp4_box *parent;
    mp4_box *prev;
    mp4_box *next;
    int32_t child_count;
    mp4_box *children;
    char type[4];
    uint64_t size;          // header (8, +4 for a full box) + payload + children
    uint32_t version_flags; // version in the top 8 bits, flags in the low 24
    uint8_t *data;          // payload after the header (and version word); owned
    uint64_t data_cap;      // bytes allocated at data (tables grow in place)
};

// Allocates a free-standing node of size 8 (12 when full). 0 or -1.
int32_t mp4_new_box(mp4_box **out, mp4_box *parent, const char *type, int32_t full);
// Creates a child of parent from a whole box as read (header included) and
// appends it. 0, -1 or -2; parent is unchanged on failure.
int32_t mp4_fill_box(mp4_box *parent, const char *type, const uint8_t *data, uint64_t data_size,
                     int32_t full);
// First child of that type, or null.
mp4_box *mp4_find_box(const mp4_box *parent, const char *type);
// The sample table box of a trak (trak/mdia/minf/stbl), or null.
mp4_box *mp4__trak_stbl(const mp4_box *trak);
// Writes one box's header and, for a full box, its version word and payload.
int32_t mp4_box_write(FILE *fp, const mp4_box *box, int32_t full);
// Finds the child of parent with type and writes it. 0, -8 or -5.
int32_t mp4_write_box(const mp4_box *parent, mp4_box **out, FILE *fp, const char *type, int32_t full);
// Frees the box, its payload and its subtree. 0.
int32_t mp4_clear_box(mp4_box *box);

// Links child at the end of parent's ring (sizes are not touched).
void mp4__append_box(mp4_box *parent, mp4_box *child);
// Links child right after sibling, in sibling's parent's ring.
void mp4__insert_box_after(mp4_box *sibling, mp4_box *child);
// Removes child from its parent's ring without freeing it.
void mp4__unlink_box(mp4_box *child);
// New node appended to parent; null on allocation failure.
mp4_box *mp4__add_box(mp4_box *parent, const char *type, int32_t full);

inline bool mp4__type_is(const mp4_box *box, const char *type) {
    return std::memcmp(box->type, type, 4) == 0;
}

// Big-endian field access.
inline void mp4__put_u16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void mp4__put_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void mp4__put_u64(uint8_t *p, uint64_t v) {
    mp4__put_u32(p, static_cast<uint32_t>(v >> 32));
    mp4__put_u32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t mp4__get_u16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t mp4__get_u32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t mp4__get_u64(const uint8_t *p) {
    return (uint64_t{mp4__get_u32(p)} << 32) | mp4__get_u32(p + 4);
}
