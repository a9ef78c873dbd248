// Records of the fixture defs built from plain values, and a deep compare
// that walks two records by their def without the library's walks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "basekit.h"
#include "pack_fixture.h"

namespace pack_kit {

inline uint32_t counts(const void *slot) { return pack_slot_counts(slot); }
// Returns a byte pointer, so that callers can step through elements of any def by its size.
inline const uint8_t *ptr(const void *slot) { return static_cast<const uint8_t *>(pack_slot_ptr(slot)); }

// Width of a field that is not a record. The default stands for the 64-bit kinds, so a new
// narrower kind needs its own case, or equal would compare bytes beyond the field.
inline uint32_t basic_size(uint32_t kind) {
    switch (kind) {
    case PACK_KIND_uint8: case PACK_KIND_int8: return 1;
    case PACK_KIND_uint16: case PACK_KIND_int16: return 2;
    case PACK_KIND_uint32: case PACK_KIND_int32: case PACK_KIND_float32: case PACK_KIND_ip: return 4;
    case PACK_KIND_bytes: case PACK_KIND_lenstr: return 12;
    default: return 8;
    }
}

// Deep equality; *why names the first difference. Floats compare by bits
// (NaN equals the same NaN).
inline bool equal(const pack_def *def, const uint8_t *a, const uint8_t *b, std::string *why, const std::string &at) {
    if (def->kind != PACK_KIND_record) {
        if (def->kind == PACK_KIND_bytes || def->kind == PACK_KIND_lenstr) {
            // Lengths are compared first, so memcmp reads no further than either side holds. The n
            // guard keeps an empty slot's null pointer away from memcmp.
            uint32_t n = counts(a);
            if (n != counts(b)) return *why = at + ": lengths differ", false;
            if (n && std::memcmp(ptr(a), ptr(b), n) != 0) return *why = at + ": bytes differ", false;
            // A lenstr that is not empty must have a zero after its last byte, outside its count.
            // Kind bytes makes no such promise and is not checked for it.
            if (n && def->kind == PACK_KIND_lenstr && (ptr(a)[n] != 0 || ptr(b)[n] != 0))
                return *why = at + ": not terminated", false;
            return true;
        }
        if (std::memcmp(a, b, basic_size(def->kind)) != 0) return *why = at + ": values differ", false;
        return true;
    }
    for (uint32_t i = 0; i < def->field_counts; ++i) {
        const pack_field &f = def->fields[i];
        // The path grows with each level, so a difference deep inside reads like
        // fx_all.inners[1].name: bytes differ.
        std::string here = at + "." + f.name.data;
        if (!(f.flags & PACK_FIELD_ARRAY)) {
            if (!equal(f.def, a + f.offset, b + f.offset, why, here)) return false;
            continue;
        }
        uint32_t n = counts(a + f.offset);
        if (n != counts(b + f.offset)) return *why = here + ": counts differ", false;
        // Elements lie def->size apart, whether they are numbers, strings or records. A def that
        // contains itself, like fx_node, ends the recursion where a count is 0.
        for (uint32_t k = 0; k < n; ++k)
            if (!equal(f.def, ptr(a + f.offset) + k * f.def->size, ptr(b + f.offset) + k * f.def->size, why,
                       here + "[" + std::to_string(k) + "]"))
                return false;
    }
    return true;
}

// Starts the path with the def's name. why is written on a difference and must not be null.
inline bool equal(const pack_def *def, const void *a, const void *b, std::string *why) {
    return equal(def, static_cast<const uint8_t *>(a), static_cast<const uint8_t *>(b), why, def->name.data);
}

// Every pointer of a record (and of what it points to) lies in [lo, hi).
inline bool pointers_within(const pack_def *def, const uint8_t *r, const uint8_t *lo, const uint8_t *hi) {
    if (def->kind != PACK_KIND_record) {
        if (def->kind != PACK_KIND_bytes && def->kind != PACK_KIND_lenstr) return true;
        uint32_t n = counts(r);
        // An empty slot must hold a null pointer; one that points into the block still fails. The
        // range covers the n counted bytes, not a lenstr's terminator.
        return n == 0 ? ptr(r) == nullptr : (ptr(r) >= lo && ptr(r) + n <= hi);
    }
    for (uint32_t i = 0; i < def->field_counts; ++i) {
        const pack_field &f = def->fields[i];
        if (!(f.flags & PACK_FIELD_ARRAY)) {
            if (!pointers_within(f.def, r + f.offset, lo, hi)) return false;
            continue;
        }
        uint32_t n = counts(r + f.offset);
        const uint8_t *p = ptr(r + f.offset);
        if (n == 0) {
            if (p) return false;
            continue;
        }
        // The whole array is checked against the range before its elements are visited, so the
        // walk does not follow a pointer that leads outside.
        if (p < lo || p + n * f.def->size > hi) return false;
        for (uint32_t k = 0; k < n; ++k)
            if (!pointers_within(f.def, p + k * f.def->size, lo, hi)) return false;
    }
    return true;
}

// Owns the parts a sample record points to.
struct sample {
    // The slots in rec hold addresses of the members below. A copied sample would still point into
    // the one it was copied from.
    fx_all rec{};
    // A deque leaves its elements where they are on push_back. In a vector, growth would move the
    // strings, and short ones that keep their text inside the object would take the address given
    // out by keep with them.
    std::deque<std::string> texts;
    // These vectors must have their final size before data() goes into a slot, since later growth
    // would leave the slot dangling.
    std::vector<int32_t> ints;
    std::vector<fx_inner> inners;
    std::vector<pack_slot> strs;
    std::vector<uint8_t> octets;

    const char *keep(const std::string &s) {
        texts.push_back(s);
        return texts.back().data();
    }
    // An empty string is stored as count 0 with a null pointer, the same shape that
    // pointers_within demands of a decoded record.
    void set_str(pack_slot *slot, const std::string &s) {
        pack_slot_set(slot, static_cast<uint32_t>(s.size()), s.empty() ? nullptr : keep(s));
    }
};

// Variant 0: ordinary values; 1: the edges (INT64_MIN, UINT64_MAX, max
// counts, non-ASCII text, NaN-free extremes); 2: everything empty or zero.
inline void fill(sample &s, int variant) {
    fx_all &r = s.rec;
    // Clears the record but not the containers, so fill expects a fresh sample: on a second call
    // the new ints would land behind the old ones while the slot starts at the first.
    std::memset(&r, 0, sizeof r);
    if (variant == 2) return;
    bool edge = variant == 1;
    r.u8 = edge ? 255 : 7;
    r.i8 = edge ? -128 : -7;
    r.u16 = edge ? 65535 : 700;
    r.i16 = edge ? -32768 : -700;
    r.u32 = edge ? UINT32_MAX : 70000;
    r.i32 = edge ? INT32_MIN : -70000;
    r.u64 = edge ? UINT64_MAX : 1234567890123ull;
    r.i64 = edge ? INT64_MIN : -1234567890123ll;
    r.f32 = edge ? 3.4028235e38f : 0.1f;
    // The smallest double above zero, with its sign turned, which is lost by a conversion that
    // flushes tiny values to zero.
    r.f64 = edge ? -4.9406564584124654e-324 : 1.0 / 3.0;
    r.when = edge ? 253402300799999ull : 1766574630123ull; // 9999-12-31T23:59:59.999Z / 2025-12-24
    const uint8_t ip[4] = {192, 168, 1, edge ? uint8_t(255) : uint8_t(20)};
    std::memcpy(r.ip, ip, 4);
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    s.set_str(&r.blob, edge ? std::string("\0\xff\x80 binary\n", 11) : std::string("blob"));
    s.set_str(&r.text, edge ? "Grüße, 日本, \"q\" \\ \t€" : "hello");
    r.in.id = edge ? INT32_MAX : 5;
    s.set_str(&r.in.name, edge ? "" : "inner");
    int nints = edge ? FX_INTS_MAX : 3;
    // The edge variant alternates between INT32_MAX and INT32_MIN, starting with the maximum; the
    // ordinary one gives 0, 11, 22.
    for (int i = 0; i < nints; ++i) s.ints.push_back(edge ? (i % 2 ? INT32_MIN : INT32_MAX) : i * 11);
    pack_slot_set(&r.ints, static_cast<uint32_t>(nints), s.ints.data());
    int ninners = edge ? FX_INNERS_MAX : 2;
    // The vector gets its full size first, and the names are then set in place, so the address
    // stored after the loop stays good.
    s.inners.resize(static_cast<size_t>(ninners));
    for (int i = 0; i < ninners; ++i) {
        s.inners[static_cast<size_t>(i)].id = i + 1;
        s.set_str(&s.inners[static_cast<size_t>(i)].name, edge ? std::string(i == 0 ? "" : "ü") : "n" + std::to_string(i));
    }
    pack_slot_set(&r.inners, static_cast<uint32_t>(ninners), s.inners.data());
    int nstrs = edge ? FX_STRS_MAX : 1;
    s.strs.resize(static_cast<size_t>(nstrs));
    // The edge variant gives "s0", "", "s2", with an empty string between two others, where a slip
    // in stepping over it would spoil the next.
    for (int i = 0; i < nstrs; ++i) s.set_str(&s.strs[static_cast<size_t>(i)], edge && i == 1 ? "" : "s" + std::to_string(i));
    pack_slot_set(&r.strs, static_cast<uint32_t>(nstrs), s.strs.data());
    // Variant 1 leaves octets empty; variant 0 fills it with 0, 50, 100, 150, 200.
    if (!edge) {
        for (int i = 0; i < 5; ++i) s.octets.push_back(static_cast<uint8_t>(i * 50));
        pack_slot_set(&r.octets, 5, s.octets.data());
    }
}

// A record of def copied into a block whose pointers refer to itself.
inline std::vector<uint8_t> block_of(const pack_def *def, const void *rec, uint32_t room = 1 << 16) {
    std::vector<uint8_t> b(room);
    // The record's size is rounded up to a multiple of 4, so 10 would become 12, and the same
    // figure is used below for the final length.
    int32_t n = pack_copy(def, b.data(), b.data(), 0, room, (def->size + 3u) & ~3u, rec, rec, 0);
    if (n < 0) return {};
    // Shrinking a vector does not move its storage, so the pointers into the block stay valid,
    // also when the vector is moved. A copy of it would still point into the first block.
    b.resize(((def->size + 3u) & ~3u) + static_cast<uint32_t>(n));
    return b;
}

} // namespace pack_kit
