// Copy of a record and its variable parts into one block.
#include "pack_internal.h"

namespace {

// Deep-copies a record with its strings, byte blocks and arrays into one block, rewriting the
// pointers for the address at which that block will be seen. One recursive walk runs twice: the
// first pass checks counts and depth and adds up the room, the second writes. Both start at
// var_offset and place parts in the same order, so their offsets agree.
pack::log_file g_log{"lib.orvex.basekit.pack_copy", "src/frameworks/lib/orvex/basekit/pack_copy", 6, {}};

struct copier : pack::walk_state {
    uint8_t *dst;
    uintptr_t dst_base;
    uint64_t room;
    const uint8_t *src;
    uintptr_t src_base;
    uint64_t cur = 0;   // next free offset from dst
    bool write = false; // first pass sizes and checks, second writes

    copier(uint8_t *d, uintptr_t db, uint64_t r, const uint8_t *s, uintptr_t sb)
        : dst(d), dst_base(db), room(r), src(s), src_base(sb) {}

    // Rebases a stored pointer by its distance from src_base: with src at 0x5000 and src_base
    // 0x1000, a stored 0x1010 is read at 0x5010.
    const uint8_t *source(uint64_t p) const {
        return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(src) + (static_cast<uintptr_t>(p) - src_base));
    }

    // Reserves size bytes 4-aligned from dst, where the receiver checks
    // them (dst_base only names the pointers); returns the offset.
    bool place(uint64_t size, uint64_t *at) {
        uint64_t pos = (cur + 3u) & ~uint64_t{3};
        if (pos + size > room) return fail(PACK_ERR_ROOM, "room too small");
        *at = pos;
        cur = pos + size;
        return true;
    }

    bool string(const uint8_t *src_slot, uint64_t dst_slot, uint32_t kind) {
        uint32_t n = pack::rd32(src_slot);
        uint64_t p = pack::slot_ptr(src_slot);
        if (n == 0) {
            // The pointer is nulled whatever the source held beside its zero count.
            if (write) pack::set_slot(dst + dst_slot, 0, 0);
            return true;
        }
        if (!p) return fail(PACK_ERR_PARAM, "null pointer with a count");
        uint64_t at;
        // A lenstr takes one more byte for the terminator written below, so the source needs none:
        // 5 characters use 6 bytes.
        if (!place(uint64_t{n} + (kind == PACK_KIND_lenstr ? 1 : 0), &at)) return false;
        if (write) {
            std::memcpy(dst + at, source(p), n);
            if (kind == PACK_KIND_lenstr) dst[at + n] = 0;
            pack::set_slot(dst + dst_slot, n, dst_base + at);
        }
        return true;
    }

    bool record(const pack_def *def, const uint8_t *s, uint64_t d, int depth) {
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            const pack_field &f = def->fields[i];
            where.push(&f);
            bool ok = field(f, s + f.offset, d + f.offset, depth);
            // Leaving the path unpopped lets the log line name the failing field.
            if (!ok) return false;
            where.pop();
        }
        return true;
    }

    bool field(const pack_field &f, const uint8_t *s, uint64_t d, int depth) {
        if (!pack::is_array(f)) {
            if (f.kind == PACK_KIND_record) return record(f.def, s, d, depth + 1);
            if (pack::is_slot_kind(f.kind)) return string(s, d, f.kind);
            // Plain values came over with the block copy of the enclosing record or array.
            return true;
        }
        uint32_t n = pack::rd32(s);
        if (n < f.min_counts || n > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        if (n == 0) {
            if (write) pack::set_slot(dst + d, 0, 0);
            return true;
        }
        uint64_t p = pack::slot_ptr(s);
        if (!p) return fail(PACK_ERR_PARAM, "null pointer with a count");
        uint64_t elem = f.def->size;
        uint64_t at;
        if (!place(n * elem, &at)) return false;
        const uint8_t *from = source(p);
        if (write) {
            // The elements go over whole, still holding source pointers; the loop below reads each
            // slot from the source and overwrites its copy.
            std::memcpy(dst + at, from, n * elem);
            pack::set_slot(dst + d, n, dst_base + at);
        }
        bool is_str = pack::is_slot_kind(f.kind);
        if (!is_str && !(f.kind == PACK_KIND_record && pack::has_pointers(f.def))) return true;
        for (uint32_t i = 0; i < n; ++i) {
            where.set_index(i);
            bool ok = is_str ? string(from + i * elem, at + i * elem, f.kind)
                             : record(f.def, from + i * elem, at + i * elem, depth + 1);
            if (!ok) return false;
        }
        where.set_index(-1);
        return true;
    }
};

} // namespace

extern "C" int32_t pack_copy(const pack_def *def, void *dst, const void *dst_base, uint32_t dst_flags,
                             uint32_t room, uint32_t var_offset, const void *src, const void *src_base,
                             uint32_t src_flags) {
    copier c(static_cast<uint8_t *>(dst), reinterpret_cast<uintptr_t>(dst_base), room,
             static_cast<const uint8_t *>(src), reinterpret_cast<uintptr_t>(src_base));
    c.where.root = def;
    bool ok;
    // A room within 31 bits keeps the byte count inside the int32_t result, and var_offset at or
    // above def->size keeps parts off the fixed record.
    if (!def || !dst || !src || dst_flags || src_flags || def->kind != PACK_KIND_record || room > 0x7FFFFFFFu ||
        var_offset < def->size || var_offset > room) {
        ok = c.fail(PACK_ERR_PARAM, "invalid param");
    } else {
        c.cur = var_offset;
        // Nothing is written in this pass, so a failure here leaves dst as it was.
        ok = c.record(def, c.src, 0, 0);
        if (ok) {
            uint64_t end = c.cur;
            c.write = true;
            c.cur = var_offset;
            // Has to precede the second walk, which replaces the slots copied here.
            std::memmove(c.dst, c.src, def->size);
            ok = c.record(def, c.src, 0, 0);
            // Counts only bytes from var_offset on: with var_offset 24, a 4-aligned dst_base and
            // one 5-character lenstr, the part takes 24 to 29 and the result is 6.
            if (ok) return static_cast<int32_t>(end - var_offset);
        }
    }
    char path[256];
    PACK_LOG_ERR(g_log,
                 "pack_copy(def[%p{%s:%08x}], dst[%p], dst_base[%p], room[%ld], var_offset[%ld], src[%p], "
                 "src_base[%p]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u, dst, dst_base,
                 static_cast<long>(room), static_cast<long>(var_offset), src, src_base,
                 c.where.text(path, sizeof path), c.why);
    return c.err;
}
