// Bounds check and relocation of a message record written by another process.
#include "bk_log.h"
#include "pack_internal.h"

#include <algorithm>
#include <vector>

namespace {

// Checks a received record in place and turns its pointers, which are addresses in the sender's
// memory, into addresses within the local data. The recursive walk only reads: it maps pointers to
// offsets, notes the byte ranges in parts and the pending pointer changes in relocs. The parts are
// then sorted to prove that no two share bytes. Pointers are written only after that, so a refused
// message stays unchanged.
pack::log_file g_log{"lib.orvex.basekit.pack_decode", "src/frameworks/lib/orvex/basekit/pack_decode", 6, {}};

// A few entries in place, more on the heap: most messages never allocate.
template <typename T, size_t N> class small_vec {
public:
    bool push(const T &v) {
        if (n_ < N) {
            fixed_[n_++] = v;
            return true;
        }
        // With N = 48, the 49th push moves the entries to the heap and begin() switches over with
        // them, so a pointer taken from begin() does not outlive a push.
        if (heap_.empty()) {
            heap_.reserve(N * 4);
            heap_.assign(fixed_, fixed_ + N);
        }
        heap_.push_back(v);
        ++n_;
        return true;
    }
    T *begin() { return heap_.empty() ? fixed_ : heap_.data(); }
    T *end() { return begin() + n_; }
    size_t size() const { return n_; }

private:
    T fixed_[N];
    std::vector<T> heap_;
    size_t n_ = 0;
};

struct part {
    uint64_t off, size;
    const pack_field *field; // null for the record itself
};

struct reloc {
    uint64_t slot;   // offset of the slot in the data
    uint64_t target; // offset its pointer becomes, or no_target for null
};
constexpr uint64_t no_target = ~uint64_t{0};

struct decoder : pack::walk_state {
    uint8_t *data;
    uint64_t len;
    uint64_t base;
    uint64_t total = 0; // bytes of all parts: above len means some overlap
    small_vec<part, 48> parts;
    small_vec<reloc, 48> relocs;

    decoder(uint8_t *d, uint64_t l, uint64_t b) : data(d), len(l), base(b) {}


    bool add_part(uint64_t off, uint64_t size, const pack_field *f) {
        total += size;
        // Separate parts cannot add up to more than len, so this stops early when many slots point
        // at the same bytes. With len 100, a 40-byte record and two 40-byte arrays give 120. A
        // smaller sum does not rule out overlap, which is why disjoint() follows.
        if (total > len) return fail(PACK_ERR_OVERLAP, "parts overlapping (more than the data)");
        parts.push({off, size, f});
        return true;
    }

    // Where a sender's pointer lands, checked against the data.
    bool target(uint64_t ptr, uint64_t size, uint64_t *off) {
        // Tested before subtracting, since the unsigned difference would wrap.
        if (ptr < base) return fail(PACK_ERR_RANGE, "pointer before the data");
        uint64_t o = ptr - base;
        uint64_t end;
        // An end equal to len is accepted: with base 0x1000 and len 0x100, pointer 0x10F0 has
        // offset 0xF0, so 0x10 bytes fit and 0x11 do not.
        if (o >= len || __builtin_add_overflow(o, size, &end) || end > len)
            return fail(PACK_ERR_RANGE, "part past the end of the data");
        *off = o;
        return true;
    }

    bool string(const pack_field *f, uint64_t slot, uint32_t kind) {
        uint32_t n = pack::rd32(data + slot);
        if (n == 0) {
            relocs.push({slot, no_target});
            return true;
        }
        uint64_t size = uint64_t{n} + (kind == PACK_KIND_lenstr ? 1 : 0);
        uint64_t off;
        if (!target(pack::slot_ptr(data + slot), size, &off)) return false;
        // The terminator is read only after target() has accepted all n + 1 bytes.
        if (kind == PACK_KIND_lenstr && data[off + n] != 0) return fail(PACK_ERR_STRING, "string not terminated");
        relocs.push({slot, off});
        return add_part(off, size, f);
    }

    bool record(const pack_def *def, uint64_t at, int depth) {
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            const pack_field &f = def->fields[i];
            // Plain values need no relocation, and def_usable() has already placed them within the
            // record.
            if (!pack::has_slot(f) && f.kind != PACK_KIND_record) continue;
            where.push(&f);
            if (!field(f, at + f.offset, depth)) return false;
            where.pop();
        }
        return true;
    }

    bool field(const pack_field &f, uint64_t at, int depth) {
        if (!pack::is_array(f)) {
            if (f.kind == PACK_KIND_record) return record(f.def, at, depth + 1);
            return string(&f, at, f.kind);
        }
        uint32_t n = pack::rd32(data + at);
        if (n < f.min_counts || n > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        if (n == 0) {
            relocs.push({at, no_target});
            return true;
        }
        uint64_t elem = f.def->size;
        uint64_t off;
        if (!target(pack::slot_ptr(data + at), n * elem, &off)) return false;
        // One-byte elements may start anywhere. The test is on the offset, so larger elements are
        // aligned in memory only if data itself is.
        if (elem > 1 && (off & 3u)) return fail(PACK_ERR_RANGE, "array not 4-aligned");
        relocs.push({at, off});
        if (!add_part(off, n * elem, &f)) return false;
        bool is_str = pack::is_slot_kind(f.kind);
        if (!is_str && !(f.kind == PACK_KIND_record && pack::has_pointers(f.def))) return true;
        for (uint32_t i = 0; i < n; ++i) {
            where.set_index(i);
            bool ok = is_str ? string(&f, off + i * elem, f.kind) : record(f.def, off + i * elem, depth + 1);
            if (!ok) return false;
        }
        where.set_index(-1);
        return true;
    }

    bool disjoint() {
        std::sort(parts.begin(), parts.end(), [](const part &a, const part &b) { return a.off < b.off; });
        // The record's own part is pushed first, so there is an entry to skip. In offset order,
        // checking neighbours is enough: if each part ends by the start of the next, no two
        // overlap. An 8-byte part at 40 followed by one at 44 fails, as 48 > 44.
        for (part *p = parts.begin() + 1; p < parts.end(); ++p) {
            if (p[-1].off + p[-1].size > p->off) {
                // At equal offsets the record may sort second, and it has no field to name.
                const part &later = p[-1].field ? p[-1] : *p;
                where.depth = 0;
                where.push(later.field);
                return fail(PACK_ERR_OVERLAP, p[-1].field && p->field ? "part overlapping another part"
                                                                     : "part overlapping the record");
            }
        }
        return true;
    }
};

} // namespace

extern "C" int32_t pack_decode(const pack_def *def, void *data, uint32_t len, uint32_t big_endian,
                               uint32_t bit64, uint32_t base_lo, uint32_t base_hi) try {
    decoder d(static_cast<uint8_t *>(data), len, (uint64_t{base_hi} << 32) | base_lo);
    d.where.root = def;
    bool ok;
    if (!def || !data || def->kind != PACK_KIND_record || len < def->size)
        ok = d.fail(PACK_ERR_PARAM, "invalid param");
    else if (big_endian)
        ok = d.fail(PACK_ERR_ENDIAN, "big-endian sender");
    else
        ok = d.add_part(0, def->size, nullptr) && d.record(def, 0, 0) && d.disjoint();
    if (ok) {
        auto here = reinterpret_cast<uintptr_t>(data);
        for (const reloc &r : d.relocs)
            pack::wr64(d.data + r.slot + 4, r.target == no_target ? 0 : here + r.target);
        return 0;
    }
    char path[256];
    PACK_LOG_ERR(g_log,
                 "pack_decode(def[%p{%s:%08x}], data[%p], len[%ld], big_endian[%ld], bit64[%ld], "
                 "base[%08lx:%08lx]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u, data,
                 static_cast<long>(len), static_cast<long>(big_endian), static_cast<long>(bit64),
                 static_cast<unsigned long>(base_hi), static_cast<unsigned long>(base_lo),
                 d.where.text(path, sizeof path), d.why);
    return d.err;
} BASEKIT__CATCH(PACK_ERR_MEMORY)
