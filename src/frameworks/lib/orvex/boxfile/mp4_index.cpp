// Sample tables of a track being read: one check of every count, size and
// run when the track is opened, then lookups by number or time.
#include <algorithm>
#include <cinttypes>
#include <new>

#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_read.h"

namespace {

// Returns from the function that uses it, so it fits only functions returning a pointer; in
// mp4__read_ctx_create the guard then frees the half-filled context.
#define MP4__BAD(why)                                                                                         \
    do {                                                                                                      \
        MP4__ERR(mp4__log_tree, "err: mp4_track_read_ctx_prepare() failed because %s. %s:%d.\n", why);         \
        return nullptr;                                                                                       \
    } while (0)

// Bytes behind the 8-byte box header and the 4 bytes of version and flags; 0 also stands for a box
// without data, so a length check on the result covers the null pointer too.
uint64_t payload(const mp4_box *b) { return b->size >= 12 && b->data ? b->size - 12 : 0; }

// The empty edit in front of the media, in milliseconds; 0 without one.
uint64_t empty_edit_ms(const mp4_file *file, mp4_box *trak) {
    mp4_box *moov = mp4_find_box(file->root, "moov");
    mp4_box *mvhd = mp4_find_box(moov, "mvhd");
    mp4_box *elst = mp4_find_box(mp4_find_box(trak, "edts"), "elst");
    uint32_t movie_ts = 0;
    uint64_t movie_duration = 0;
    if (!mvhd || !elst || !mp4__header_times(mvhd, movie_ts, movie_duration)) return 0;
    uint32_t ev = elst->version_flags >> 24;
    uint64_t elen = payload(elst);
    // Version 1 entries hold 8 + 8 + 4 bytes, version 0 entries 4 + 4 + 4.
    uint64_t entry = ev == 1 ? 20 : 12;
    if (movie_ts == 0 || elen < 4 || ev > 1) return 0;
    uint32_t n = mp4__get_u32(elst->data);
    if (n == 0 || elen - 4 < entry) return 0;
    const uint8_t *e = elst->data + 4;
    uint64_t dur = ev == 1 ? mp4__get_u64(e) : mp4__get_u32(e);
    int64_t media_time = ev == 1 ? static_cast<int64_t>(mp4__get_u64(e + 8)) : static_cast<int32_t>(mp4__get_u32(e + 4));
    // A media_time of -1 marks an empty edit; the bound on dur keeps the multiplication by 1000
    // below from wrapping.
    if (media_time != -1 || dur > UINT64_MAX / 1000) return 0;
    // Edit durations count in the movie's time scale, not the track's: 300 at a scale of 600 gives
    // 500 ms.
    return dur * 1000 / movie_ts;
}

// Where the track's edit starts its media: media_time of the first entry
// that is not empty; 0 without an edit list.
int64_t edit_media_start(mp4_box *trak) {
    mp4_box *elst = mp4_find_box(mp4_find_box(trak, "edts"), "elst");
    if (!elst) return 0;
    uint32_t ev = elst->version_flags >> 24;
    uint64_t elen = payload(elst);
    uint64_t entry = ev == 1 ? 20 : 12;
    if (ev > 1 || elen < 4) return 0;
    // A count larger than the box is cut to the entries that fit, not refused, so the loop stays
    // inside the data.
    uint64_t n = std::min<uint64_t>(mp4__get_u32(elst->data), (elen - 4) / entry);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *e = elst->data + 4 + i * entry;
        int64_t t = ev == 1 ? static_cast<int64_t>(mp4__get_u64(e + 8)) : static_cast<int32_t>(mp4__get_u32(e + 4));
        if (t >= 0) return t;
    }
    return 0;
}

uint32_t ctts_count(const mp4__read_ctx *c, uint32_t e) { return mp4__get_u32(c->ctts + 8 * uint64_t{e}); }
// Version 0 offsets are unsigned and version 1 offsets signed, so the same four bytes FF FF FF FF
// read as 4294967295 or as -1.
int64_t ctts_offset(const mp4__read_ctx *c, uint32_t e) {
    uint32_t v = mp4__get_u32(c->ctts + 8 * uint64_t{e} + 4);
    return c->ctts_signed ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
}

uint32_t stts_count(const mp4__read_ctx *c, uint32_t e) { return mp4__get_u32(c->stts + 8 * uint64_t{e}); }
uint32_t stts_delta(const mp4__read_ctx *c, uint32_t e) { return mp4__get_u32(c->stts + 8 * uint64_t{e} + 4); }
uint32_t stsc_first(const mp4__read_ctx *c, uint32_t e) { return mp4__get_u32(c->stsc + 12 * uint64_t{e}); }
uint32_t stsc_per(const mp4__read_ctx *c, uint32_t e) { return mp4__get_u32(c->stsc + 12 * uint64_t{e} + 4); }
// A run lasts until the chunk where the next one starts, the last run until the final chunk. With
// 10 chunks and runs starting at 1 and 5, they cover 4 and 6 chunks.
uint64_t stsc_chunks(const mp4__read_ctx *c, uint32_t e) {
    uint64_t next = e + 1 < c->n_stsc ? stsc_first(c, e + 1) : uint64_t{c->n_chunks} + 1;
    return next - stsc_first(c, e);
}
// Sample numbers start at 1, hence n - 1; n must lie in 1..samples, which is not checked here.
uint32_t sample_size(const mp4__read_ctx *c, uint32_t n) {
    return c->stsz ? mp4__get_u32(c->stsz + 4 * uint64_t{n - 1}) : c->fixed_size;
}
uint64_t chunk_offset(const mp4__read_ctx *c, uint32_t chunk) { // 1-based
    return c->co64 ? mp4__get_u64(c->chunks + 8 * uint64_t{chunk - 1}) : mp4__get_u32(c->chunks + 4 * uint64_t{chunk - 1});
}
uint32_t stss_at(const mp4__read_ctx *c, uint32_t i) { return mp4__get_u32(c->stss + 4 * uint64_t{i}); }

// Places the stts cursor on the entry that times sample n.
void seek_stts(mp4__read_ctx *c, uint32_t n) {
    // The cursor only walks forward, so an earlier sample restarts it at the first entry. Reading
    // in order therefore costs little, while jumping back walks the runs again.
    if (n < c->t_first) {
        c->t_entry = 0;
        c->t_first = 1;
        c->t_start = 0;
    }
    // Stops on the last entry even for a larger n, so t_entry stays a valid index. With runs of 3
    // samples at delta 100 and 5 at delta 200, sample 5 passes the first run and leaves t_first 4
    // and t_start 300.
    while (c->t_entry + 1 < c->n_stts && uint64_t{n} >= uint64_t{c->t_first} + stts_count(c, c->t_entry)) {
        c->t_start += uint64_t{stts_count(c, c->t_entry)} * stts_delta(c, c->t_entry);
        // The loop condition has just shown that this sum is at most n, so it fits 32 bits.
        c->t_first += stts_count(c, c->t_entry);
        c->t_entry += 1;
    }
}

// Works as seek_stts does, but over runs of chunks: c_first becomes the number of the first sample
// in the run that holds n.
void seek_stsc(mp4__read_ctx *c, uint32_t n) {
    if (n < c->c_first) {
        c->c_entry = 0;
        c->c_first = 1;
    }
    while (c->c_entry + 1 < c->n_stsc &&
           uint64_t{n} >= c->c_first + stsc_chunks(c, c->c_entry) * stsc_per(c, c->c_entry)) {
        c->c_first += stsc_chunks(c, c->c_entry) * stsc_per(c, c->c_entry);
        c->c_entry += 1;
    }
}

} // namespace

// Checks the tables once so that the lookups can index them without bounds checks. The tables are
// not copied: the context points into the boxes' data, which must stay in place and unchanged
// while it is used. Returns null on a bad table as well as on lack of memory.
mp4__read_ctx *mp4__read_ctx_create(const mp4_file *file, mp4_box *trak) {
    mp4_box *mdia = mp4_find_box(trak, "mdia");
    mp4_box *mdhd = mp4_find_box(mdia, "mdhd");
    mp4_box *minf = mp4_find_box(mdia, "minf");
    mp4_box *stbl = mp4_find_box(minf, "stbl");
    mp4_box *stts = mp4_find_box(stbl, "stts");
    mp4_box *stsc = mp4_find_box(stbl, "stsc");
    mp4_box *stsz = mp4_find_box(stbl, "stsz");
    mp4_box *stco = mp4_find_box(stbl, "stco");
    mp4_box *co64 = mp4_find_box(stbl, "co64");
    mp4_box *stss = mp4_find_box(stbl, "stss");
    mp4_box *ctts = mp4_find_box(stbl, "ctts");
    if (!mdhd || !stts || !stsc || !stsz || (!stco && !co64)) MP4__BAD("a sample table box is missing");

    auto *c = new (std::nothrow) mp4__read_ctx;
    if (!c) return nullptr;
    // Holds a reference to the pointer, not a copy, so each early return deletes the context, and
    // setting c to null at the end disarms it.
    struct guard {
        mp4__read_ctx *&c;
        ~guard() { delete c; }
    } g{c};

    if (!mp4__header_times(mdhd, c->timescale, c->duration)) MP4__BAD("the mdhd box is too short");
    // mp4__to_ms divides by this value.
    if (c->timescale == 0) MP4__BAD("the mdhd time scale is 0");

    uint64_t len = payload(stsz);
    if (len < 8) MP4__BAD("the stsz box is too short");
    c->fixed_size = mp4__get_u32(stsz->data);
    c->samples = mp4__get_u32(stsz->data + 4);
    // A nonzero fixed size means that no size table follows, and sample_size then answers from
    // fixed_size.
    if (c->fixed_size == 0) {
        if (uint64_t{c->samples} * 4 > len - 8) MP4__BAD("the stsz count exceeds its box");
        c->stsz = stsz->data + 8;
    }

    mp4_box *chunks = co64 ? co64 : stco; // per track: whichever it has
    // When a track carries both tables, co64 is used; the flag then selects 8-byte or 4-byte
    // entries in chunk_offset.
    c->co64 = chunks == co64;
    len = payload(chunks);
    if (len < 4) MP4__BAD("the chunk offset box is too short");
    c->n_chunks = mp4__get_u32(chunks->data);
    if (uint64_t{c->n_chunks} * (c->co64 ? 8 : 4) > len - 4) MP4__BAD("the chunk offset count exceeds its box");
    c->chunks = chunks->data + 4;

    len = payload(stts);
    if (len < 4) MP4__BAD("the stts box is too short");
    c->n_stts = mp4__get_u32(stts->data);
    if (uint64_t{c->n_stts} * 8 > len - 4) MP4__BAD("the stts count exceeds its box");
    c->stts = stts->data + 4;
    uint64_t timed = 0, end_time = 0;
    for (uint32_t e = 0; e < c->n_stts; ++e) {
        timed += stts_count(c, e);
        uint64_t span = uint64_t{stts_count(c, e)} * stts_delta(c, e);
        // Keeps the total below 2^62, so the sums of start and span in mp4__sample_at_time cannot
        // wrap.
        if (span > (UINT64_MAX >> 2) || end_time > (UINT64_MAX >> 2) - span) MP4__BAD("the stts times overflow");
        end_time += span;
    }
    // Surplus timed samples are accepted, missing ones are not. A track with samples thus has at
    // least one stts entry for the cursor to stand on.
    if (timed < c->samples) MP4__BAD("the stts times fewer samples than stsz holds");
    c->end_time = end_time;

    len = payload(stsc);
    if (len < 4) MP4__BAD("the stsc box is too short");
    c->n_stsc = mp4__get_u32(stsc->data);
    if (uint64_t{c->n_stsc} * 12 > len - 4) MP4__BAD("the stsc count exceeds its box");
    c->stsc = stsc->data + 4;
    uint64_t placed = 0;
    for (uint32_t e = 0; e < c->n_stsc; ++e) {
        uint32_t first = stsc_first(c, e);
        // seek_stsc takes sample 1 to be the first sample of run 0, which holds only if that run
        // starts at chunk 1.
        if (e == 0 && first != 1) MP4__BAD("the stsc runs do not start at chunk 1");
        if (e > 0 && first <= stsc_first(c, e - 1)) MP4__BAD("the stsc runs do not increase");
        if (first > c->n_chunks) MP4__BAD("a stsc run names a chunk that does not exist");
        // mp4__sample_info divides by this count.
        if (stsc_per(c, e) == 0) MP4__BAD("a stsc run has no samples per chunk");
        // If the next run does not start later, stsc_chunks wraps here; the wrong total does no
        // harm, since the next round refuses the table.
        placed = mp4__sat_add(placed, stsc_chunks(c, e) * stsc_per(c, e));
    }
    if (placed < c->samples) MP4__BAD("the chunks hold fewer samples than stsz counts");

    // Without stss every sample counts as a sync sample; an stss with no entries means that none
    // does.
    if (stss) {
        len = payload(stss);
        if (len < 4) MP4__BAD("the stss box is too short");
        c->n_stss = mp4__get_u32(stss->data);
        if (uint64_t{c->n_stss} * 4 > len - 4) MP4__BAD("the stss count exceeds its box");
        c->stss = stss->data + 4;
        for (uint32_t i = 0; i < c->n_stss; ++i) {
            uint32_t s = stss_at(c, i);
            // Strictly rising order is what the binary search in mp4__sync_at_or_before depends
            // on.
            if (s == 0 || s > c->samples || (i > 0 && s <= stss_at(c, i - 1)))
                MP4__BAD("the stss entries are not increasing sample numbers");
        }
    }
    if (ctts) {
        len = payload(ctts);
        uint32_t v = ctts->version_flags >> 24;
        if (len < 4 || v > 1) MP4__BAD("the ctts box is too short or of an unknown version");
        c->n_ctts = mp4__get_u32(ctts->data);
        if (uint64_t{c->n_ctts} * 8 > len - 4) MP4__BAD("the ctts count exceeds its box");
        c->ctts = ctts->data + 4;
        c->ctts_signed = v == 1;
        // Samples past the runs have offset 0; runs past the samples are ignored.
    }
    c->dts_base = mp4__frag_dts_base(file, trak);
    // Moves the end onto the same base that mp4__sample_info adds to sample times, so dts_base has
    // to be set first.
    c->end_time = mp4__sat_add(c->end_time, c->dts_base);
    c->cut = mp4__frag_cut(file);
    c->media_start = edit_media_start(trak);
    c->edit_ms = empty_edit_ms(file, trak);
    // The pointer is taken out before c is cleared, because the guard deletes whatever c holds on
    // return.
    mp4__read_ctx *out = c;
    c = nullptr;
    return out;
}

void mp4__read_ctx_destroy(mp4__read_ctx *ctx) { delete ctx; }

// Version 1 stores the two dates before the time scale in 8 bytes each instead of 4, which moves
// the time scale from 8 to 16 and the duration from 12 to 20. On false the outputs are left
// untouched.
bool mp4__header_times(const mp4_box *box, uint32_t &timescale, uint64_t &duration) {
    uint32_t v = box->version_flags >> 24;
    if (v > 1 || payload(box) < (v == 1 ? 32u : 20u)) return false;
    timescale = mp4__get_u32(box->data + (v == 1 ? 16 : 8));
    duration = v == 1 ? mp4__get_u64(box->data + 20) : mp4__get_u32(box->data + 12);
    return true;
}

// The 128-bit product cannot overflow; the result rounds down and is capped at UINT64_MAX. 3003 at
// 90000 gives 33 ms. timescale must not be 0.
uint64_t mp4__to_ms(uint64_t t, uint32_t timescale) {
    unsigned __int128 ms = static_cast<unsigned __int128>(t) * 1000 / timescale;
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

int32_t mp4__sample_info(mp4__read_ctx *c, uint32_t n, mp4_sample_info *info) {
    if (n == 0 || n > c->samples) return -1;
    if (c->have_last && c->last.sample_no == n) {
        // mp4__sample_delta reads the entry under the stts cursor, so the cursor is placed even
        // when the answer comes from the cache.
        seek_stts(c, n);
        *info = c->last;
        return 0;
    }
    seek_stts(c, n);
    seek_stsc(c, n);
    // Position inside the run, from 0. If a run starts at chunk 3 with sample 9 and has 4 samples
    // per chunk, sample 18 has idx 9, which gives chunk 5 and k 1.
    uint64_t idx = n - c->c_first;
    uint32_t per = stsc_per(c, c->c_entry);
    uint32_t chunk = static_cast<uint32_t>(stsc_first(c, c->c_entry) + idx / per);
    uint32_t k = static_cast<uint32_t>(idx % per);
    uint64_t offset;
    // Samples lie back to back in a chunk, so the offset is the chunk's start plus the sizes
    // before n; with a fixed size this is one multiplication.
    if (!c->stsz) {
        offset = mp4__sat_add(chunk_offset(c, chunk), uint64_t{k} * c->fixed_size);
    } else if (c->o_chunk == chunk && c->o_sample <= n && c->o_sample >= n - k && c->o_sample != 0) {
        offset = c->o_offset; // continue from the last sample of this chunk
        for (uint32_t s = c->o_sample; s < n; ++s) offset = mp4__sat_add(offset, sample_size(c, s));
    } else {
        // n - k is the first sample of the chunk, so the loop adds the k sizes in front of n.
        offset = chunk_offset(c, chunk);
        for (uint32_t s = n - k; s < n; ++s) offset = mp4__sat_add(offset, sample_size(c, s));
    }
    // Remembered so that the next sample of this chunk adds one size instead of summing from the
    // chunk's start again.
    c->o_chunk = chunk;
    c->o_sample = n;
    c->o_offset = offset;

    mp4_sample_info r{};
    r.sample_no = n;
    // With the runs 3 x 100 and 5 x 200, sample 5 gets 300 + (5 - 4) * 200 = 500, plus the base.
    r.time = c->dts_base + c->t_start + uint64_t{n - c->t_first} * stts_delta(c, c->t_entry);
    r.time_ms = mp4__to_ms(r.time, c->timescale);
    r.size = sample_size(c, n);
    r.is_sync = mp4__is_sync(c, n) ? 1 : 0;
    r.is_last = n >= c->samples ? 1 : 0;
    r.offset = offset;
    c->last = r;
    c->have_last = true;
    *info = r;
    return 0;
}

// Keeps a cursor of its own, so calls may mix freely with mp4__sample_info.
int64_t mp4__sample_offset(mp4__read_ctx *c, uint32_t n) {
    if (!c->ctts || n == 0) return 0;
    if (n < c->x_first) {
        c->x_entry = 0;
        c->x_first = 1;
    }
    // Unlike the stts cursor, this one may step past the last entry, which is how samples beyond
    // the runs get offset 0.
    while (c->x_entry < c->n_ctts && uint64_t{n} >= c->x_first + ctts_count(c, c->x_entry)) {
        c->x_first += ctts_count(c, c->x_entry);
        c->x_entry += 1;
    }
    return c->x_entry < c->n_ctts ? ctts_offset(c, c->x_entry) : 0;
}

// The delta belongs to the sample the stts cursor was last placed for, so call mp4__sample_info
// for that sample first.
uint32_t mp4__sample_delta(const mp4__read_ctx *c) { return c->n_stts ? stts_delta(c, c->t_entry) : 0; }

// Finds the sample whose span contains t, given in track time units with the base included. Times
// before the first sample give 1, times past the end the last sample, and a track without samples
// gives 0. It scans the runs itself and leaves the cursors alone.
uint32_t mp4__sample_at_time(mp4__read_ctx *c, uint64_t t) {
    if (c->samples == 0) return 0;
    t = t > c->dts_base ? t - c->dts_base : 0;
    uint64_t start = 0, first = 1;
    for (uint32_t e = 0; e < c->n_stts; ++e) {
        uint64_t cnt = stts_count(c, e), delta = stts_delta(c, e);
        uint64_t span = cnt * delta;
        if (cnt && t < start + span) {
            // With the runs 3 x 100 and 5 x 200, t = 650 falls in the second run: 4 + (650 - 300)
            // / 200 = 5.
            uint64_t n = first + (delta ? (t - start) / delta : 0);
            // The runs may time more samples than the track holds, hence the limit.
            return static_cast<uint32_t>(std::min<uint64_t>(n, c->samples));
        }
        start += span;
        first += cnt;
        if (first > c->samples) break;
    }
    return c->samples;
}

uint32_t mp4__sync_at_or_before(const mp4__read_ctx *c, uint32_t n) {
    if (!c->stss) return n;
    // For entries 1, 31 and 61 and n = 45, lo ends at 2 and the entry before it, 31, is the
    // answer. 0 means that no sync sample comes that early.
    uint32_t lo = 0, hi = c->n_stss; // first entry above n
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (stss_at(c, mid) <= n) lo = mid + 1;
        else hi = mid;
    }
    return lo == 0 ? 0 : stss_at(c, lo - 1);
}

bool mp4__is_sync(const mp4__read_ctx *c, uint32_t n) {
    // The search returns 0 for "none", so without the test for 0 sample number 0 would pass as a
    // sync sample.
    return !c->stss || (n != 0 && mp4__sync_at_or_before(c, n) == n);
}
