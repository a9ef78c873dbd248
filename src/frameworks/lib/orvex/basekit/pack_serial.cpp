// The serial form of a record: sizing, encoding and decoding.
#include "pack_internal.h"

namespace {

pack::log_file g_log{"lib.orvex.basekit.pack_serial", "src/frameworks/lib/orvex/basekit/pack_serial", 6, {}};

// The smallest length word decoder::all accepts.
constexpr uint32_t k_head = 12; // total length, magic, flags

// Writes (or, without buf, only counts) the form of a plain record.
struct encoder : pack::walk_state {
    // Null selects counting. Both modes take the same walk, so the counted size is what the
    // encoding will need.
    uint8_t *buf = nullptr;
    uint64_t room = 0;
    uint64_t n = 0;

    bool put(const void *p, uint64_t len) {
        if (buf) {
            // The form may fill room exactly, as no terminator follows it.
            if (n + len > room) return fail(PACK_ERR_ROOM, "room too small");
            // An empty string or array may have a null pointer, which memcpy must not be given
            // even for zero bytes.
            if (len) std::memcpy(buf + n, p, len);
        }
        n += len;
        // Applies when counting too, so n fits the int32_t that the entry points return.
        if (n > 0x7FFFFFFFu) return fail(PACK_ERR_ROOM, "form longer than 2 GiB");
        return true;
    }
    bool put32(uint32_t v) { return put(&v, 4); }

    // Writes the length and then the bare bytes, with no terminator: "abc" takes 4 + 3 = 7 bytes.
    bool string(const uint8_t *slot) {
        uint32_t len = pack::rd32(slot);
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(pack::slot_ptr(slot)));
        if (len && !p) return fail(PACK_ERR_PARAM, "null pointer with a count");
        return put32(len) && put(p, len);
    }

    bool value(const pack_def *def, const uint8_t *v, int depth) {
        if (def->kind == PACK_KIND_record) return record(def, v, depth + 1);
        if (pack::is_slot_kind(def->kind)) return string(v);
        return put(v, def->size);
    }

    bool record(const pack_def *def, const uint8_t *r, int depth) {
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        // Values follow one another in def order, with no names, tags or padding. Decoding
        // therefore depends on walking the same def in the same order.
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            const pack_field &f = def->fields[i];
            where.push(&f);
            if (!field(f, r + f.offset, depth)) return false;
            where.pop();
        }
        return true;
    }

    bool field(const pack_field &f, const uint8_t *at, int depth) {
        if (!pack::is_array(f)) return value(f.def, at, depth);
        uint32_t count = pack::rd32(at);
        if (count < f.min_counts || count > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(pack::slot_ptr(at)));
        if (count && !p) return fail(PACK_ERR_PARAM, "null pointer with a count");
        if (!put32(count)) return false;
        // Elements without slots inside go out in one copy: 1000 of a 2-byte kind take 4 + 2000
        // bytes. Strings and records must go one by one, because their slots hold addresses that
        // mean nothing in the form.
        if (f.kind != PACK_KIND_record && !pack::is_slot_kind(f.kind)) return put(p, uint64_t{count} * f.def->size);
        for (uint32_t k = 0; k < count; ++k) {
            where.set_index(k);
            if (!value(f.def, p + uint64_t{k} * f.def->size, depth)) return false;
        }
        where.set_index(-1);
        return true;
    }

    bool all(const pack_def *def, const void *record_p, uint32_t flags) {
        if (!def || !record_p || def->kind != PACK_KIND_record || (flags & ~PACK_SERIAL_NAME))
            return fail(PACK_ERR_PARAM, "invalid param");
        uint32_t zero = 0;
        // The total is not known yet, so its word is held with 0. If encoding stops midway that 0
        // remains, and decoder::all refuses it as shorter than the head.
        if (!put32(zero) || !put32(def->magic) || !put32(flags)) return false;
        if ((flags & PACK_SERIAL_NAME) && !(put32(def->name.len) && put(def->name.data, def->name.len)))
            return false;
        if (!record(def, static_cast<const uint8_t *>(record_p), 0)) return false;
        // Only now does n hold the full length, head included. When counting there is nothing to
        // patch.
        if (buf) pack::wr32(buf, static_cast<uint32_t>(n));
        return true;
    }
};

// Reads a form and builds the record in out, taking space for strings and arrays with place. It
// keeps pos at or below end, and the slots it writes hold addresses inside out.
struct decoder : pack::out_area {
    const uint8_t *in;
    uint64_t end; // the form's length
    uint64_t pos = 0;

    decoder(const uint8_t *i, uint64_t e, uint8_t *o, uint64_t r) : out_area(o, r), in(i), end(e) {}

    bool take(void *dst, uint64_t len) {
        // Written as a subtraction because pos does not exceed end, so it cannot wrap.
        if (len > end - pos) return fail(PACK_ERR_FORMAT, "form ends inside a field");
        std::memcpy(dst, in + pos, len);
        pos += len;
        return true;
    }
    bool take32(uint32_t *v) { return take(v, 4); }

    bool string(uint64_t slot, uint32_t kind) {
        uint32_t n;
        if (!take32(&n)) return false;
        // Tested before space is taken, so a length beyond the data is reported as a format error
        // and not as lack of room.
        if (n > end - pos) return fail(PACK_ERR_FORMAT, "form ends inside a string");
        if (n == 0) {
            pack::set_slot(out + slot, 0, 0);
            return true;
        }
        uint64_t at;
        // A lenstr gets one byte more in out than it has in the form; the count in the slot does
        // not include it.
        if (!place(uint64_t{n} + (kind == PACK_KIND_lenstr ? 1 : 0), &at) || !take(out + at, n)) return false;
        pack::set_slot(out + slot, n, reinterpret_cast<uintptr_t>(out + at));
        return true;
    }

    bool value(const pack_def *def, uint64_t at, int depth) {
        if (def->kind == PACK_KIND_record) return record(def, at, depth + 1);
        if (pack::is_slot_kind(def->kind)) return string(at, def->kind);
        return take(out + at, def->size);
    }

    bool record(const pack_def *def, uint64_t at, int depth) {
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        // Must visit the fields in the same order as encoder::record, since the form does not say
        // which field comes next.
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            const pack_field &f = def->fields[i];
            where.push(&f);
            if (!field(f, at + f.offset, depth)) return false;
            where.pop();
        }
        return true;
    }

    bool field(const pack_field &f, uint64_t at, int depth) {
        if (!pack::is_array(f)) return value(f.def, at, depth);
        uint32_t count;
        if (!take32(&count)) return false;
        // The same bounds as when encoding, checked before the count is used to take space.
        if (count < f.min_counts || count > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        if (count == 0) {
            pack::set_slot(out + at, 0, 0);
            return true;
        }
        uint64_t elem = f.def->size, arr;
        // Takes the block for all elements first; what the elements themselves point to is placed
        // behind it.
        if (!place(uint64_t{count} * elem, &arr)) return false;
        pack::set_slot(out + at, count, reinterpret_cast<uintptr_t>(out + arr));
        // The counterpart of the single copy in encoder::field, so both must use the same
        // condition.
        if (f.kind != PACK_KIND_record && !pack::is_slot_kind(f.kind)) return take(out + arr, uint64_t{count} * elem);
        for (uint32_t k = 0; k < count; ++k) {
            where.set_index(k);
            if (!value(f.def, arr + k * elem, depth)) return false;
        }
        where.set_index(-1);
        return true;
    }

    bool all(const pack_def *def) {
        uint32_t total, magic, flags;
        if (!take32(&total) || !take32(&magic) || !take32(&flags)) return false;
        // At this point end is still the length of the caller's data. The lower bound covers the
        // 12 bytes already read, so pos stays at or below end after the next line.
        if (total < k_head || total > end) return fail(PACK_ERR_FORMAT, "length word outside the data");
        // Data behind the form is left alone: with 100 bytes given and a total of 40, reading
        // stops at 40.
        end = total;
        if (magic != def->magic) return fail(PACK_ERR_FORMAT, "magic of another def");
        if (flags & ~PACK_SERIAL_NAME) return fail(PACK_ERR_FORMAT, "unknown flags");
        if (flags & PACK_SERIAL_NAME) {
            uint32_t n;
            if (!take32(&n)) return false;
            // The order matters: equal lengths make the read of def->name.data valid, and the test
            // against end does the same for the input, before memcmp touches either.
            if (n != def->name.len || n > end - pos || std::memcmp(in + pos, def->name.data, n) != 0)
                return fail(PACK_ERR_FORMAT, "name of another def");
            pos += n;
        }
        if (def->size > room) return fail(PACK_ERR_ROOM, "room too small");
        // Must follow the room check above. Later blocks start behind this fixed part.
        std::memset(out, 0, def->size);
        cur = def->size;
        if (!record(def, 0, 0)) return false;
        // The fields must use up the stated total exactly, so a form with leftover bytes fails
        // even though each field was read.
        if (pos != end) return fail(PACK_ERR_FORMAT, "bytes after the last field");
        return true;
    }
};

} // namespace

// Runs the encoder without a buffer. The result is the exact room pack_serial_encode needs for the
// same record and flags.
extern "C" int32_t pack_serial_get_size(const pack_def *def, const void *record, uint32_t serial_pack_flag) {
    encoder e;
    e.where.root = def;
    if (e.all(def, record, serial_pack_flag)) return static_cast<int32_t>(e.n);
    char path[256];
    PACK_LOG_ERR(g_log, "pack_serial_get_size(def[%p{%s:%08x}], record[%p], serial_pack_flag[%08lx]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u, record,
                 static_cast<unsigned long>(serial_pack_flag), e.where.text(path, sizeof path), e.why);
    return e.err;
}

extern "C" int32_t pack_serial_encode(const pack_def *def, const void *record, void *buf, uint32_t room,
                                      uint32_t serial_pack_flag) {
    encoder e;
    e.where.root = def;
    e.buf = static_cast<uint8_t *>(buf);
    e.room = room;
    // A null buf must be stopped here: the encoder would take it as a request to count and report
    // success with nothing written.
    if (buf && e.all(def, record, serial_pack_flag)) return static_cast<int32_t>(e.n);
    if (!buf) e.fail(PACK_ERR_PARAM, "invalid param");
    char path[256];
    PACK_LOG_ERR(g_log,
                 "pack_serial_encode(def[%p{%s:%08x}], record[%p], buf[%p], room[%ld], serial_pack_flag[%08lx]) "
                 "field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u, record, buf,
                 static_cast<long>(room), static_cast<unsigned long>(serial_pack_flag),
                 e.where.text(path, sizeof path), e.why);
    return e.err;
}

extern "C" int32_t pack_serial_decode(const pack_def *def, const void *data, uint32_t len, void *out, uint32_t room) {
    decoder d(static_cast<const uint8_t *>(data), len, static_cast<uint8_t *>(out), room);
    d.where.root = def;
    bool ok;
    // The room limit keeps the returned size within int32_t.
    if (!def || !data || !out || def->kind != PACK_KIND_record || room > 0x7FFFFFFFu)
        ok = d.fail(PACK_ERR_PARAM, "invalid param");
    else
        ok = d.all(def);
    // The bytes used in out, not the bytes read from data. After a failure out may be partly
    // filled.
    if (ok) return static_cast<int32_t>(d.cur);
    char path[256];
    PACK_LOG_ERR(g_log, "pack_serial_decode(def[%p{%s:%08x}], data[%p], len[%ld], out[%p], room[%ld]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u, data,
                 static_cast<long>(len), out, static_cast<long>(room), d.where.text(path, sizeof path), d.why);
    return d.err;
}
