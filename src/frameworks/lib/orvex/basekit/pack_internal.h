// Shared by the record-schema sources: log lines, kind sizes, slot access.
#pragma once

#include "basekit.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace pack {

// One log tag and level per source file, registered before its first line.
struct log_file {
    const char *tag;
    const char *path;
    int32_t level;
    std::once_flag once;
};

inline bool log_on(log_file &lf, int32_t need) {
    std::call_once(lf.once, [&lf] { printf_ex_init(lf.tag, &lf.level); });
    return printf_ex_level(&lf.level) >= need;
}

#define PACK_LOG_ERR(lf, fmt, ...)                                                                \
    do {                                                                                          \
        if (::pack::log_on(lf, 1))                                                                \
            printf_ex("[%s] err: " fmt " %s:%d\r\n", mtime2s(0, 0), __VA_ARGS__, (lf).path,        \
                      __LINE__);                                                                  \
    } while (0)

// Size of one value of a basic kind in a message record; 0 for records and
// unknown kinds.
inline uint32_t basic_size(uint32_t kind) {
    switch (kind) {
    case PACK_KIND_uint8: case PACK_KIND_int8: return 1;
    case PACK_KIND_uint16: case PACK_KIND_int16: return 2;
    case PACK_KIND_uint32: case PACK_KIND_int32: case PACK_KIND_float32: case PACK_KIND_ip: return 4;
    case PACK_KIND_uint64: case PACK_KIND_int64: case PACK_KIND_float64: case PACK_KIND_date: return 8;
    case PACK_KIND_bytes: case PACK_KIND_lenstr: return 12;
    default: return 0;
    }
}

inline bool is_slot_kind(uint32_t kind) { return kind == PACK_KIND_bytes || kind == PACK_KIND_lenstr; }
inline bool is_array(const pack_field &f) { return (f.flags & PACK_FIELD_ARRAY) != 0; }
// Bytes a field takes in its record.
inline uint32_t field_size(const pack_field &f) { return is_array(f) ? 12u : f.def->size; }
// True when a value of the field holds a pointer (a slot or a record with some).
inline bool has_slot(const pack_field &f) { return is_array(f) || is_slot_kind(f.kind); }

inline uint32_t rd32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t rd64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void wr32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void wr64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }

inline uint64_t slot_ptr(const void *slot) { return rd64(static_cast<const uint8_t *>(slot) + 4); }
inline void set_slot(void *slot, uint32_t counts, uint64_t ptr) {
    wr32(slot, counts);
    wr64(static_cast<uint8_t *>(slot) + 4, ptr);
}

inline uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }

// Where a walk stands, for naming the failing field: the fields entered
// and the array index within each (-1 when not in an array).
struct path {
    const pack_def *root = nullptr;
    const pack_field *field[PACK_MAX_DEPTH * 2 + 2]; // valid below depth
    int64_t index[PACK_MAX_DEPTH * 2 + 2];
    int depth = 0;
    void push(const pack_field *f, int64_t i = -1) {
        if (depth < static_cast<int>(sizeof field / sizeof field[0])) {
            field[depth] = f;
            index[depth] = i;
        }
        ++depth;
    }
    void pop() { --depth; }
    void set_index(int64_t i) {
        if (depth > 0 && depth <= static_cast<int>(sizeof field / sizeof field[0])) index[depth - 1] = i;
    }
    // "def.field[3].inner"; always terminated, cut to the buffer.
    const char *text(char *buf, size_t cap) const;
};

// What every walk keeps: its first failure and where it happened.
struct walk_state {
    int32_t err = 0;
    const char *why = nullptr;
    path where;
    bool fail(int32_t code, const char *text) {
        err = code;
        why = text;
        return false;
    }
};

// A record being built in caller-given room: parts are placed 4-aligned,
// zero-filled, one after the other. A null out only counts (room is then
// the limit of the count).
struct out_area : walk_state {
    uint8_t *out;
    uint64_t room;
    uint64_t cur = 0;

    out_area(uint8_t *o, uint64_t r) : out(o), room(r) {}

    bool place(uint64_t size, uint64_t *at) {
        uint64_t a = (cur + 3u) & ~uint64_t{3};
        if (a + size > room) return fail(PACK_ERR_ROOM, "room too small");
        if (out) std::memset(out + a, 0, size);
        *at = a;
        cur = a + size;
        return true;
    }
};

// The def's name for log lines ("" for none).
inline const char *def_name(const pack_def *d) { return d && d->name.data ? d->name.data : ""; }

} // namespace pack

namespace pack {

// True when a value of def holds a pointer somewhere (a slot, or a nested
// record with one). Deeper than the limit counts as true: the walk will
// then refuse it.
inline bool has_pointers(const pack_def *def, int depth = 0) {
    if (!def || depth > PACK_MAX_DEPTH) return true;
    if (def->kind != PACK_KIND_record) return is_slot_kind(def->kind);
    for (uint32_t i = 0; i < def->field_counts; ++i) {
        const pack_field &f = def->fields[i];
        if (has_slot(f) || (f.kind == PACK_KIND_record && has_pointers(f.def, depth + 1))) return true;
    }
    return false;
}

// A def usable by the walks: known kind and size, fields within the record.
// The walks call it for every def they enter, so a def that skipped the
// list check cannot make them read outside a record.
inline bool def_usable(const pack_def *def) {
    if (!def) return false;
    if (def->kind != PACK_KIND_record) return basic_size(def->kind) == def->size && def->size;
    if (def->size == 0 || (def->field_counts && !def->fields)) return false;
    for (uint32_t i = 0; i < def->field_counts; ++i) {
        const pack_field &f = def->fields[i];
        if (!f.def || f.kind != f.def->kind) return false;
        if (f.def->kind != PACK_KIND_record && basic_size(f.def->kind) != f.def->size) return false;
        if (f.def->size == 0) return false;
        if (uint64_t{f.offset} + field_size(f) > def->size) return false;
        if (is_array(f) && f.min_counts > f.max_counts) return false;
    }
    return true;
}

} // namespace pack
