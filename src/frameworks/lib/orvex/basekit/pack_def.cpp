// The basic type defs, def lookup by name and the check of a def list.
#include "pack_internal.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

// Defines the basic types that record fields refer to, and finds and vets the defs of a list. The
// list check first confirms the tag and struct sizes, because the rest relies on that layout, then
// descends from each def through its fields into nested defs, and finally compares names. The
// first fault ends it with a log line and -1. The sizes given here have to equal basic_size() of
// their kinds, or the defs are refused.
const struct pack_def pack_type_uint8 = PACK_BASIC_INIT("uint8", PACK_KIND_uint8, 1, 0xF599569Fu);
const struct pack_def pack_type_int8 = PACK_BASIC_INIT("int8", PACK_KIND_int8, 1, 0xF599569Fu);
const struct pack_def pack_type_uint16 = PACK_BASIC_INIT("uint16", PACK_KIND_uint16, 2, 0xE6F5CEC9u);
const struct pack_def pack_type_int16 = PACK_BASIC_INIT("int16", PACK_KIND_int16, 2, 0xE6F5CEC9u);
const struct pack_def pack_type_uint32 = PACK_BASIC_INIT("uint32", PACK_KIND_uint32, 4, 0xC02CFE65u);
const struct pack_def pack_type_int32 = PACK_BASIC_INIT("int32", PACK_KIND_int32, 4, 0xC02CFE65u);
const struct pack_def pack_type_uint64 = PACK_BASIC_INIT("uint64", PACK_KIND_uint64, 8, 0x8D9E9F3Du);
const struct pack_def pack_type_int64 = PACK_BASIC_INIT("int64", PACK_KIND_int64, 8, 0x8D9E9F3Du);
const struct pack_def pack_type_float32 = PACK_BASIC_INIT("float32", PACK_KIND_float32, 4, 0x878C84B5u);
const struct pack_def pack_type_float64 = PACK_BASIC_INIT("float64", PACK_KIND_float64, 8, 0xCA3EE5EDu);
// The 12 bytes are a 4-byte count followed by an 8-byte pointer, the layout set_slot() writes.
const struct pack_def pack_type_bytes = PACK_BASIC_INIT("bytes", PACK_KIND_bytes, 12, 0xB4ABDF8Bu);
const struct pack_def pack_type_lenstr = PACK_BASIC_INIT("lenstr", PACK_KIND_lenstr, 12, 0xB4ABDF8Bu);
const struct pack_def pack_type_date = PACK_BASIC_INIT("date", PACK_KIND_date, 8, 0x0FA0F3C7u);
const struct pack_def pack_type_ip = PACK_BASIC_INIT("ip", PACK_KIND_ip, 4, 0x27BE8CD6u);

namespace {

pack::log_file g_log{"lib.orvex.basekit.pack_def", "src/frameworks/lib/orvex/basekit/pack_def", 6, {}};

const char k_tag[8] = {'d', 'e', 'f', 's', ' ', ' ', ' ', ' '};

// Wants a terminator right after len characters and none before, so a name can be compared by
// length and also printed with %s: "uint8" has len 5 and data[5] is 0.
bool name_ok(const len_str &s, bool may_be_empty) {
    if (s.len == 0) return may_be_empty && (!s.data || s.data[0] == '\0');
    return s.data && std::memchr(s.data, '\0', s.len) == nullptr && s.data[s.len] == '\0';
}

// Why a def is not sound, or null. Nested record defs are checked too; a
// record may hold arrays of itself (a tree), never itself in place.
const char *def_fault(const pack_def *d, int depth, const pack_def **anc, const pack_def **where,
                      const pack_field **field) {
    *where = d;
    *field = nullptr;
    if (!d) return "null def";
    // Has to come before the write to anc[depth], as anc holds PACK_MAX_DEPTH entries. The def of
    // a basic field uses up a level too.
    if (depth >= PACK_MAX_DEPTH) return "nesting beyond the depth limit";
    anc[depth] = d;
    if (!name_ok(d->name, d->kind == PACK_KIND_record)) return "bad name";
    if (d->kind != PACK_KIND_record) {
        uint32_t want = pack::basic_size(d->kind);
        if (want == 0) return "unknown kind";
        if (d->size != want) return "size not that of its kind";
        if (d->field_counts != 0) return "fields on a basic kind";
        return nullptr;
    }
    if (d->size == 0) return "record of size 0";
    if (d->field_counts > 0 && !d->fields) return "null fields";
    for (uint32_t i = 0; i < d->field_counts; ++i) {
        const pack_field &f = d->fields[i];
        *where = d;
        *field = &f;
        if (!name_ok(f.name, false)) return "bad field name";
        if (!f.def) return "field without def";
        // The walks branch on f.kind but take size and fields from f.def, so the two must agree.
        if (f.kind != f.def->kind) return "field kind differs from its def";
        if (f.flags & ~PACK_FIELD_ARRAY) return "unknown field flags";
        if (pack::is_array(f)) {
            if (f.min_counts > f.max_counts) return "min counts above max counts";
            if (f.max_counts == 0) return "array of at most 0";
        } else if (f.min_counts || f.max_counts) {
            return "counts on a field that is not an array";
        }
        // Added in 64 bits so that a large offset cannot wrap: 0xFFFFFFF8 + 12 gives 0x100000004,
        // where 32 bits would give 4.
        uint64_t end = uint64_t{f.offset} + pack::field_size(f);
        if (end > d->size) return "field beyond the record";
        bool seen = false;
        // Looks for f.def on the chain from the outermost def down to d. An array of such a def is
        // fine, as its elements lie elsewhere, but it is not entered again, or the recursion would
        // run into the depth limit. A def shared by sibling fields is not on the chain and is
        // checked for each.
        for (int a = 0; a <= depth; ++a) seen = seen || anc[a] == f.def;
        if (seen && !pack::is_array(f)) return "record holding itself in place";
        if (!seen) {
            // The nested call reports through its own pair, copied out only on a fault, so the log
            // names the innermost def and field.
            const pack_def *w;
            const pack_field *wf;
            if (const char *why = def_fault(f.def, depth + 1, anc, &w, &wf)) {
                *where = w;
                *field = wf;
                return why;
            }
        }
    }
    *where = d;
    *field = nullptr;
    return nullptr;
}

} // namespace

namespace pack {

const char *path::text(char *buf, size_t cap) const {
    if (!cap) return buf;
    buf[0] = '\0';
    // snprintf returns the length it wanted, so n can pass cap, and the n < cap tests keep cap - n
    // from wrapping. With cap 8 and a 10-character name, n is 10 and no field is added.
    size_t n = static_cast<size_t>(std::snprintf(buf, cap, "%s", def_name(root)));
    // push() counts depth beyond the arrays without storing, so only stored entries are read and
    // "..." marks the rest.
    int shown = depth < static_cast<int>(sizeof field / sizeof field[0])
                    ? depth
                    : static_cast<int>(sizeof field / sizeof field[0]);
    for (int i = 0; i < shown && n < cap; ++i) {
        const char *fname = field[i] && field[i]->name.data ? field[i]->name.data : "?";
        int w = index[i] >= 0 ? std::snprintf(buf + n, cap - n, ".%s[%" PRId64 "]", fname, index[i])
                              : std::snprintf(buf + n, cap - n, ".%s", fname);
        if (w < 0) break;
        n += static_cast<size_t>(w);
    }
    if (shown < depth && n < cap) std::snprintf(buf + n, cap - n, "...");
    return buf;
}

} // namespace pack

// Returns the first match, or null for an unusable list or unknown name. The name needs no
// terminator, because lengths are compared before bytes.
extern "C" const pack_def *pack_def_get(const pack_def_list *list, const char *name, uint32_t name_len) {
    if (!list || !name || std::memcmp(list->tag, k_tag, 8) != 0 || !list->defs) return nullptr;
    for (uint32_t i = 0; i < list->def_counts; ++i) {
        const pack_def *d = list->defs[i];
        if (d && d->name.len == name_len && d->name.data && std::memcmp(d->name.data, name, name_len) == 0)
            return d;
    }
    return nullptr;
}

extern "C" int32_t pack_def_list_check_ex(const pack_def_list *list, uint32_t list_size, uint32_t def_size,
                                          uint32_t field_size) {
// Returns -1 from the enclosing function. The comma before __VA_ARGS__ calls for at least one
// argument after fmt, hence the "%s" uses.
#define CHECK_FAIL(fmt, ...)                                                                       \
    do {                                                                                           \
        PACK_LOG_ERR(g_log,                                                                        \
                     "pack_def_list_check_ex(def_list[%p], list_size[%ld:%ld], def_size[%ld:%ld], " \
                     "field_size[%ld:%ld]) " fmt ".",                                              \
                     static_cast<const void *>(list), static_cast<long>(list_size),                \
                     static_cast<long>(list ? list->list_size : 0), static_cast<long>(def_size),   \
                     static_cast<long>(list ? list->def_size : 0), static_cast<long>(field_size),  \
                     static_cast<long>(list ? list->field_size : 0), __VA_ARGS__);                 \
        return -1;                                                                                 \
    } while (0)
    if (!list) CHECK_FAIL("%s", "null list");
    if (std::memcmp(list->tag, k_tag, 8) != 0) CHECK_FAIL("tag[%.8s] is not \"defs    \"", list->tag);
    // Both the caller's sizes and those stored in the list must match, since another pack_field
    // size would misplace the fields after the first.
    if (list_size != sizeof(pack_def_list) || def_size != sizeof(pack_def) ||
        field_size != sizeof(pack_field) || list->list_size != sizeof(pack_def_list) ||
        list->def_size != sizeof(pack_def) || list->field_size != sizeof(pack_field))
        CHECK_FAIL("sizes differ from this build's %ld:%ld:%ld", static_cast<long>(sizeof(pack_def_list)),
                   static_cast<long>(sizeof(pack_def)), static_cast<long>(sizeof(pack_field)));
    if (list->def_counts && !list->defs) CHECK_FAIL("%s", "null defs");
    for (uint32_t i = 0; i < list->def_counts; ++i) {
        const pack_def *where;
        const pack_field *field;
        const pack_def *anc[PACK_MAX_DEPTH];
        if (const char *why = def_fault(list->defs[i], 0, anc, &where, &field))
            CHECK_FAIL("defs[%ld] def[%s] field[%s] %s", static_cast<long>(i), pack::def_name(where),
                       field && field->name.data ? field->name.data : "", why);
        const pack_def *d = list->defs[i];
        // Several records may be nameless, so empty names are not compared.
        if (d->name.len == 0) continue;
        // Earlier entries have passed def_fault(), so they are non-null with terminated names;
        // looking only backwards compares each pair once.
        for (uint32_t j = 0; j < i; ++j)
            if (list->defs[j]->name.len == d->name.len &&
                std::memcmp(list->defs[j]->name.data, d->name.data, d->name.len) == 0)
                CHECK_FAIL("defs[%ld] def[%s] name also of defs[%ld]", static_cast<long>(i), d->name.data,
                           static_cast<long>(j));
    }
#undef CHECK_FAIL
    return 0;
}

// Gives epoch milliseconds, the unit mtime2s() takes: 1700000000 s and 123456789 ns make
// 1700000000123. It can step back when the wall clock is set.
extern "C" uint64_t pack_get_date(void) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
