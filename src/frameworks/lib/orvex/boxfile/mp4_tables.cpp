// The sample tables (stts, stsc, stsz, stco, co64, stss): payloads kept in
// file form and grown in place, capacity doubling as they fill.
#include <cinttypes>
#include <cstdlib>

#include "mp4_build.h"
#include "mp4_log.h"

namespace {

// The payload layout of one table kind, so that one set of helpers can grow, extend and check them
// all. The payload begins after the 12 bytes of box header (size, type, version and flags), which
// the box's size counts as well: an stsz with 3 entries has size 12 + 8 + 4 * 3 = 32.
struct table_form {
    uint32_t head;     // bytes of count words before the entries
    uint32_t entry;    // bytes per entry
    uint32_t count_at; // offset of the entry count in the payload
};

constexpr table_form form_stts{4, 8, 0};
constexpr table_form form_stsc{4, 12, 0};
// The count comes second here: the word before it is the common sample size, which stays 0 from
// calloc() and so tells readers that each sample has its own entry.
constexpr table_form form_stsz{8, 4, 4};
constexpr table_form form_stco{4, 4, 0};
constexpr table_form form_co64{4, 8, 0};
constexpr table_form form_stss{4, 4, 0};
constexpr table_form form_ctts{4, 8, 0};

// Anything not listed gets the stco form, so a new table kind needs its own line here or its
// entries are handled as 4 bytes wide.
const table_form &form_of(const mp4_box *b) {
    if (mp4__type_is(b, "stts")) return form_stts;
    if (mp4__type_is(b, "stsc")) return form_stsc;
    if (mp4__type_is(b, "stsz")) return form_stsz;
    if (mp4__type_is(b, "co64")) return form_co64;
    if (mp4__type_is(b, "stss")) return form_stss;
    if (mp4__type_is(b, "ctts")) return form_ctts;
    return form_stco;
}

// The payload holds the only copy of the count. A table without a payload counts as empty.
uint32_t count_of(const mp4_box *b, const table_form &f) {
    return b->data ? mp4__get_u32(b->data + f.count_at) : 0;
}

// The invariant between size and count that each append keeps. The setters only log a mismatch and
// carry on.
bool size_ok(const mp4_box *b, const table_form &f) {
    return b->size == 12 + f.head + uint64_t{f.entry} * count_of(b, f);
}

// Both failures leave the table as it was; they differ only so that the setters can log which call
// failed.
enum grow_result { grow_ok = 0, grow_alloc = -1, grow_realloc = -2 };

// Makes room for one more entry.
grow_result grow_one(mp4_box *b, const table_form &f) {
    // Only the head is added to size, since put_entry() adds the entry itself. The box must come
    // in with size 12, its bare header, for size_ok() to hold afterwards.
    if (!b->data) {
        uint64_t cap = f.head + f.entry;
        b->data = static_cast<uint8_t *>(std::calloc(1, cap));
        if (!b->data) return grow_alloc;
        b->data_cap = cap;
        b->size += f.head;
        return grow_ok;
    }
    uint64_t c = count_of(b, f);
    uint64_t need = f.head + (c + 1) * f.entry;
    uint64_t cap = b->data_cap;
    // Capacities run 1, 3, 7, 15 entries, so a table grown here is full exactly when c + 1 is a
    // power of two. At c = 3 the test 4 & 3 gives 0 and the room becomes 7 entries; at c = 4, 5 &
    // 4 is not 0 and the capacity stays.
    if (((c + 1) & c) == 0) cap = f.head + (2 * c + 1) * f.entry; // c = 1, 3, 7, 15, ...
    // Catches a payload whose capacity does not follow that series: 4 entries in a block of
    // exactly 4 need a fifth, and get room for 10.
    if (cap < need) cap = f.head + 2 * (c + 1) * f.entry;
    // After entries were taken back, the series can give less than the block already has. The
    // block is then kept, never shrunk.
    if (cap > b->data_cap) {
        // The result goes to p first: when realloc() fails, the old block is still valid and still
        // owned by the box.
        auto *p = static_cast<uint8_t *>(std::realloc(b->data, cap));
        if (!p) return grow_realloc;
        b->data = p;
        b->data_cap = cap;
    }
    return grow_ok;
}

// Writes the entry after the existing ones and counts it.
void put_entry(mp4_box *b, const table_form &f, const uint8_t *entry) {
    // The room must already be there, so grow_one() has to succeed first. The old count is both
    // the index of the new entry and the base of the new count.
    uint32_t c = count_of(b, f);
    std::memcpy(b->data + f.head + uint64_t{f.entry} * c, entry, f.entry);
    mp4__put_u32(b->data + f.count_at, c + 1);
    b->size += f.entry;
}

long as_long(uint64_t v) { return static_cast<long>(v); }

} // namespace

// Counts entries, not samples: in stts and ctts one entry can stand for a run of samples.
uint32_t mp4__table_count(const mp4_box *table) { return count_of(table, form_of(table)); }

// Takes back the last entry by lowering count and size; the capacity stays for the next append. An
// empty table is left alone. Only ctts is shortened by a single sample, an stts entry goes as a
// whole.
void mp4__table_pop(mp4_box *table) {
    const table_form &f = form_of(table);
    uint32_t c = count_of(table, f);
    if (c == 0) return;
    if (mp4__type_is(table, "ctts")) { // a run: the last sample leaves it
        uint8_t *last = table->data + f.head + uint64_t{f.entry} * (c - 1);
        uint32_t n = mp4__get_u32(last);
        // A last run of 5 becomes 4 with count and size unchanged. A run of 1 falls through and
        // goes with its entry.
        if (n > 1) {
            mp4__put_u32(last, n - 1);
            return;
        }
    }
    mp4__put_u32(table->data + f.count_at, c - 1);
    table->size -= f.entry;
}

// The count alone is not enough for ctts, where a sample can lengthen the last run without adding
// an entry, so the length of that run is kept too. A null table gives {0, 0}.
mp4__table_mark mp4__table_mark_get(const mp4_box *table) {
    mp4__table_mark m{0, 0};
    if (!table) return m;
    const table_form &f = form_of(table);
    m.count = count_of(table, f);
    if (m.count > 0 && mp4__type_is(table, "ctts"))
        m.run = mp4__get_u32(table->data + f.head + uint64_t{f.entry} * (m.count - 1));
    return m;
}

// Cuts the table back to the mark without freeing anything. Appends change no entry before the
// last one, so restoring that run is enough: with ctts runs of 3 and 2 marked as {2, 2}, and runs
// of 3, 4 and 1 now, the count returns to 2 and the second run to 2.
void mp4__table_mark_restore(mp4_box *table, mp4__table_mark mark) {
    if (!table || !table->data) return;
    const table_form &f = form_of(table);
    if (count_of(table, f) < mark.count) return; // tables only grow between marks
    mp4__put_u32(table->data + f.count_at, mark.count);
    table->size = 12 + f.head + uint64_t{f.entry} * mark.count;
    if (mark.count > 0 && mp4__type_is(table, "ctts"))
        mp4__put_u32(table->data + f.head + uint64_t{f.entry} * (mark.count - 1), mark.run);
}

// Appends one entry as given, even when its delta equals the previous one; mp4_adjust_stts() joins
// them later. Returns -2 for bad parameters, with a count of 0 among them, and -1 when memory runs
// out, with the table unchanged.
int32_t set_stts_box(mp4_box *stts, uint32_t sample_count, uint32_t sample_delta) {
    if (!stts || sample_count == 0) {
        MP4__ERR(mp4__log_tree,
                 "err: set_stts_box() failed with params stts[%p], sample_count[%lu], sample_delta[%lu]. "
                 "%s:%d.\n",
                 static_cast<void *>(stts), static_cast<unsigned long>(sample_count),
                 static_cast<unsigned long>(sample_delta));
        return -2;
    }
    const table_form &f = form_stts;
    // Skipped without a payload, because size does not include the head yet. A mismatch found here
    // is carried along by put_entry() and logged again on leaving.
    if (stts->data && !size_ok(stts, f))
        MP4__WARN(mp4__log_tree, "warn: set_stts_box() enter inner error, stts.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stts->size), as_long(count_of(stts, f)));
    grow_result g = grow_one(stts, f);
    if (g == grow_alloc) {
        MP4__ERR(mp4__log_tree, "err: set_stts_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    if (g == grow_realloc) {
        MP4__ERR(mp4__log_tree, "err: set_stts_box() failed because realloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[8];
    mp4__put_u32(e, sample_count);
    mp4__put_u32(e + 4, sample_delta);
    put_entry(stts, f, e);
    if (!size_ok(stts, f))
        MP4__WARN(mp4__log_tree, "warn: set_stts_box() leave inner error, stts.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stts->size), as_long(count_of(stts, f)));
    return 0;
}

// Called once per sample, this joins equal neighbours at once: offsets 0, 0, 3000 give the runs
// (2, 0) and (1, 3000). A run already at UINT32_MAX is not extended, a new one starts instead.
int32_t set_ctts_box(mp4_box *ctts, uint32_t offset) {
    if (!ctts) return -2;
    const table_form &f = form_ctts;
    uint32_t c = count_of(ctts, f);
    if (c > 0) {
        uint8_t *last = ctts->data + f.head + uint64_t{f.entry} * (c - 1);
        uint32_t n = mp4__get_u32(last);
        if (mp4__get_u32(last + 4) == offset && n < UINT32_MAX) {
            mp4__put_u32(last, n + 1);
            return 0;
        }
    }
    if (grow_one(ctts, f) != grow_ok) {
        MP4__ERR(mp4__log_tree, "err: set_ctts_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[8];
    mp4__put_u32(e, 1);
    mp4__put_u32(e + 4, offset);
    put_entry(ctts, f, e);
    return 0;
}

// Joins neighbouring entries of equal delta in place: (1, 3000), (1, 3000), (1, 3003) become (2,
// 3000), (1, 3003) and size becomes 16 + 8 * 2 = 32. Writing never overtakes reading, since at
// entry i at most i - 1 runs have been written.
int32_t mp4_adjust_stts(mp4_box *stts) {
    if (!stts) return -2;
    uint32_t n = count_of(stts, form_stts);
    if (n == 0) return 0;
    uint8_t *e = stts->data + 4;
    uint32_t runs = 0;
    uint32_t run_len = mp4__get_u32(e);
    uint32_t run_delta = mp4__get_u32(e + 4);
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t cnt = mp4__get_u32(e + 8 * uint64_t{i});
        uint32_t delta = mp4__get_u32(e + 8 * uint64_t{i} + 4);
        // A sum that would not fit 32 bits closes the run, and the same delta goes on in a new
        // one.
        if (delta == run_delta && run_len <= UINT32_MAX - cnt) {
            run_len += cnt;
            continue;
        }
        mp4__put_u32(e + 8 * uint64_t{runs}, run_len);
        mp4__put_u32(e + 8 * uint64_t{runs} + 4, run_delta);
        ++runs;
        run_len = cnt;
        run_delta = delta;
    }
    // The loop writes a run only when the next one begins, so the last is still pending here.
    mp4__put_u32(e + 8 * uint64_t{runs}, run_len);
    mp4__put_u32(e + 8 * uint64_t{runs} + 4, run_delta);
    ++runs;
    mp4__put_u32(stts->data, runs);
    // 16 is the 12-byte header plus the count word. data_cap is untouched, so later appends reuse
    // the freed room.
    stts->size = 16 + 8 * uint64_t{runs};
    return 0;
}

// Entries stay in call order and nothing checks first_chunk, so the caller must pass ascending
// chunk numbers, as the format requires.
int32_t set_stsc_box(mp4_box *stsc, uint32_t first_chunk, uint32_t samples_per_chunk,
                     uint32_t sample_description_index) {
    if (!stsc) return -2;
    const table_form &f = form_stsc;
    if (stsc->data && !size_ok(stsc, f))
        MP4__WARN(mp4__log_tree, "warn: set_stsc_box() enter inner error, stsc.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stsc->size), as_long(count_of(stsc, f)));
    grow_result g = grow_one(stsc, f);
    if (g == grow_alloc) {
        MP4__ERR(mp4__log_tree, "err: set_stsc_box() failed because memory alloc failed. %s:%d.\n");
        return -1;
    }
    if (g == grow_realloc) {
        MP4__ERR(mp4__log_tree, "err: set_stsc_box() failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[12];
    mp4__put_u32(e, first_chunk);
    mp4__put_u32(e + 4, samples_per_chunk);
    mp4__put_u32(e + 8, sample_description_index);
    put_entry(stsc, f, e);
    if (!size_ok(stsc, f))
        MP4__WARN(mp4__log_tree, "warn: set_stsc_box() leave inner error, stsc.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stsc->size), as_long(count_of(stsc, f)));
    return 0;
}

// Adds one entry per sample. A size of 0 is refused with -2, so an empty sample cannot be recorded
// here.
int32_t set_stsz_box(mp4_box *stsz, uint32_t sample_size) {
    if (!stsz || sample_size == 0) {
        MP4__ERR(mp4__log_tree, "err: set_stsz_box() failed with param stsz[%p], sample_size[%lu]. %s:%d.\n",
                 static_cast<void *>(stsz), static_cast<unsigned long>(sample_size));
        return -2;
    }
    const table_form &f = form_stsz;
    if (stsz->data && !size_ok(stsz, f))
        MP4__WARN(mp4__log_tree, "warn: set_stsz_box() enter inner error, stsz.size[%ld] samples[%ld]. %s:%d.\n",
                  as_long(stsz->size), as_long(count_of(stsz, f)));
    if (grow_one(stsz, f) != grow_ok) {
        MP4__ERR(mp4__log_tree, "err: set_stsz_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[4];
    mp4__put_u32(e, sample_size);
    put_entry(stsz, f, e);
    if (!size_ok(stsz, f))
        MP4__WARN(mp4__log_tree, "warn: set_stsz_box() leave inner error, stsz.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stsz->size), as_long(count_of(stsz, f)));
    return 0;
}

// Holds 32-bit offsets only; a chunk at or beyond 4 GiB needs a co64 table and set_co64_box().
int32_t set_stco_box(mp4_box *stco, uint32_t chunk_offset) {
    if (!stco) {
        MP4__ERR(mp4__log_tree, "err: set_stco_box() failed with param stco[%p]. %s:%d.\n",
                 static_cast<void *>(stco));
        return -2;
    }
    const table_form &f = form_stco;
    if (stco->data && !size_ok(stco, f))
        MP4__WARN(mp4__log_tree, "warn: set_stco_box() enter inner error, stco.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stco->size), as_long(count_of(stco, f)));
    grow_result g = grow_one(stco, f);
    if (g == grow_alloc) {
        MP4__ERR(mp4__log_tree, "err: set_stco_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    if (g == grow_realloc) {
        MP4__ERR(mp4__log_tree, "err: set_stco_box() failed because realloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[4];
    mp4__put_u32(e, chunk_offset);
    put_entry(stco, f, e);
    if (!size_ok(stco, f))
        MP4__WARN(mp4__log_tree, "warn: set_stco_box() leave inner error, stco.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stco->size), as_long(count_of(stco, f)));
    return 0;
}

// The 64-bit counterpart of set_stco_box(). The form is fixed here and not taken from the box's
// type, so the caller must pass a real co64 box: 8-byte entries in an stco would make its contents
// unreadable.
int32_t set_co64_box(mp4_box *co64, uint64_t chunk_offset) {
    if (!co64) {
        MP4__ERR(mp4__log_tree, "err: set_stco_box() failed with param co64[%p]. %s:%d.\n",
                 static_cast<void *>(co64));
        return -2;
    }
    const table_form &f = form_co64;
    if (co64->data && !size_ok(co64, f))
        MP4__WARN(mp4__log_tree, "warn: set_co64_box() enter inner error, co64.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(co64->size), as_long(count_of(co64, f)));
    grow_result g = grow_one(co64, f);
    if (g == grow_alloc) {
        MP4__ERR(mp4__log_tree, "err: set_stco_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    if (g == grow_realloc) {
        MP4__ERR(mp4__log_tree, "err: set_co64_box() failed because realloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[8];
    mp4__put_u64(e, chunk_offset);
    put_entry(co64, f, e);
    if (!size_ok(co64, f))
        MP4__WARN(mp4__log_tree, "warn: set_co64_box() leave inner error, co64.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(co64->size), as_long(count_of(co64, f)));
    return 0;
}

// Appends in call order without a check, while the format wants sample numbers strictly
// increasing.
int32_t set_stss_box(mp4_box *stss, uint32_t sample_number) {
    if (!stss) return -2;
    const table_form &f = form_stss;
    if (stss->data && !size_ok(stss, f))
        MP4__WARN(mp4__log_tree, "warn: set_stss_box() enter inner error, stss.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stss->size), as_long(count_of(stss, f)));
    if (grow_one(stss, f) != grow_ok) {
        MP4__ERR(mp4__log_tree, "err: set_stss_box() failed because alloc memory failed. %s:%d.\n");
        return -1;
    }
    uint8_t e[4];
    mp4__put_u32(e, sample_number);
    put_entry(stss, f, e);
    if (!size_ok(stss, f))
        MP4__WARN(mp4__log_tree, "warn: set_stss_box() leave inner error, stss.size[%ld] entrys[%ld]. %s:%d.\n",
                  as_long(stss->size), as_long(count_of(stss, f)));
    return 0;
}

// Gives a table without samples its zeroed count words, so that it still has a valid payload. It
// sets size outright; a later append finds the payload there and makes grow_one() add room for
// entries only.
int32_t mp4__table_init(mp4_box *table) {
    if (table->data) return 0;
    const table_form &f = form_of(table);
    table->data = static_cast<uint8_t *>(std::calloc(1, f.head));
    if (!table->data) return -1;
    table->data_cap = f.head;
    table->size = 12 + f.head;
    return 0;
}
