// The reader's view of one track: its tables, checked once when the track
// is opened, and the cursors that keep consecutive lookups cheap.
#pragma once

#include <cstdint>

#include "boxfile.h"
#include "mp4_box.h"

struct mp4_file;

struct mp4__read_ctx {
    uint32_t timescale = 0;
    uint64_t duration = 0;   // mdhd, in track units
    uint64_t edit_ms = 0;    // empty edit in front of the media
    uint64_t end_time = 0;   // sum of the stts deltas
    uint32_t samples = 0;
    const uint8_t *stts = nullptr; // entries (after the count word)
    uint32_t n_stts = 0;
    const uint8_t *stsc = nullptr;
    uint32_t n_stsc = 0;
    const uint8_t *stsz = nullptr; // entry sizes, or null with fixed_size
    uint32_t fixed_size = 0;
    const uint8_t *chunks = nullptr;
    uint32_t n_chunks = 0;
    bool co64 = false;
    const uint8_t *stss = nullptr; // null: every sample is a sync sample
    uint32_t n_stss = 0;
    const uint8_t *ctts = nullptr; // null: no composition offsets
    uint32_t n_ctts = 0;
    bool ctts_signed = false;      // version 1
    int64_t media_start = 0;       // the edit's media_time (track units), 0 without one
    uint64_t dts_base = 0;         // decoding time of the first sample (a fragmented file's tfdt)
    bool cut = false;              // the file ends inside a fragment
    // ctts cursor: entry and its first sample (1-based).
    uint32_t x_entry = 0;
    uint64_t x_first = 1;

    // stts cursor: entry, its first sample (1-based) and start time.
    uint32_t t_entry = 0, t_first = 1;
    uint64_t t_start = 0;
    // stsc cursor: entry and its first sample (1-based).
    uint32_t c_entry = 0;
    uint64_t c_first = 1;
    // Offset of the last sample looked up, to continue within its chunk.
    uint32_t o_chunk = 0, o_sample = 0;
    uint64_t o_offset = 0;
    bool have_last = false;
    mp4_sample_info last{};

    // Sequential reading: index (0-based) of the next sample.
    uint32_t next = 0;
    bool end = false;
};

// Checks the tables of trak and builds its context; null (logged) when the
// track cannot be read safely.
mp4__read_ctx *mp4__read_ctx_create(const mp4_file *file, mp4_box *trak);
void mp4__read_ctx_destroy(mp4__read_ctx *ctx);
// Time scale and duration of an mvhd or mdhd box, which place them alike;
// false for a box too short for its version or of an unknown version.
bool mp4__header_times(const mp4_box *box, uint32_t &timescale, uint64_t &duration);
// t (track units) in milliseconds, without overflow.
uint64_t mp4__to_ms(uint64_t t, uint32_t timescale);
// a + b, or UINT64_MAX when it would not fit.
inline uint64_t mp4__sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Info of sample n (1-based, at most ctx->samples). 0 or -1.
int32_t mp4__sample_info(mp4__read_ctx *ctx, uint32_t n, mp4_sample_info *info);
// Composition offset of sample n (1-based, at most ctx->samples).
int64_t mp4__sample_offset(mp4__read_ctx *ctx, uint32_t n);
// Delta of the stts entry the cursor stands on after a lookup.
uint32_t mp4__sample_delta(const mp4__read_ctx *ctx);
// Sample (1-based) whose decoding interval holds t (track units); the last
// one when t is past the end, 0 without samples.
uint32_t mp4__sample_at_time(mp4__read_ctx *ctx, uint64_t t);
// Last sync sample at or before n, 0 when none; n itself without stss.
uint32_t mp4__sync_at_or_before(const mp4__read_ctx *ctx, uint32_t n);
// Whether n is a sync sample (every sample is, without stss).
bool mp4__is_sync(const mp4__read_ctx *ctx, uint32_t n);

int32_t mp4_parse_file(mp4_file *file);
// Parameter sets of the file's tracks into its lists. 0 or a negative code.
int32_t mp4_get_aac_configure(mp4_file *file);
int32_t mp4_get_h264_configure(mp4_file *file);
