// The file and track records shared by the writer's source files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "basekit.h"
#include "boxfile.h"
#include "mp4_box.h"
#include "mp4_build.h"

constexpr uint32_t k_mp4_file_magic = 0x6D703466; // "mp4f"
constexpr uint32_t k_mp4_track_magic = 0x6D703474; // "mp4t"
constexpr uint64_t k_mp4_mdat_start = 0x400000;   // media starts at 4 MiB
constexpr uint64_t k_mp4_tail_media_start = 48;   // after ftyp and a 16-byte mdat header
constexpr uint32_t k_mp4_time_scale = 1000;       // ticks are milliseconds
constexpr uint32_t k_mp4_first_delta = 62;        // duration given to a track's first sample

enum mp4__kind : int32_t { mp4__kind_audio = 0, mp4__kind_h264 = 1, mp4__kind_h265 = 2 };

// Media is written through a buffer of this size (mp4_buffer.cpp).
constexpr uint32_t k_mp4_media_buf = 1 << 20;

// A track as it was at the last flushed buffer: the tables and the writer
// state a sample changes. A failed flush puts every track back to it.
struct mp4__track_mark {
    mp4__table_mark stsz, stco, stts, stss, ctts;
    uint32_t last_time_stamp, first_time_stamp;
    int64_t last_time64, first_time64;
    int32_t wait_key, started;
    uint32_t stts_runs, last_delta, last_duration;
    uint64_t first_dts, last_dts, min_pts;
    int32_t exact_started, ctts_used;
};

// The writes of the media buffer (pwrite's shape; tests inject failures).
using mp4__pwrite_fn = ssize_t (*)(int fd, const void *data, size_t len, off_t offset);

struct mp4_track {
    uint32_t magic;
    mp4_track *prev;
    mp4_track *next;
    mp4_file *file;
    mp4_box *trak;
    uint32_t last_time_stamp;
    uint32_t first_time_stamp;
    // The same times on the file's 64-bit clock (millisecond tracks): the
    // 32-bit ticks wrap, spans and durations do not.
    int64_t last_time64;
    int64_t first_time64;
    int32_t key_check;
    int32_t wait_key;
    // Writer state beyond the tree.
    int32_t kind;
    int32_t started; // a sample was accepted; last_time_stamp is valid
    uint32_t stts_runs;  // runs the stts will merge into
    uint32_t last_delta;
    mp4_box *stsz, *stco, *stts, *stss; // cached table nodes (stss null for audio)
    // Exact tracks (mp4_file_write_sample_time): times in the track's own
    // scale. A sample's stts delta is known when the next one arrives, so
    // the stts runs one entry behind the other tables until finishing.
    uint32_t time_scale;     // 1000 for millisecond tracks
    int32_t exact;
    uint32_t frame_duration; // default duration of a sample (track units), 0 unknown
    uint32_t last_duration;  // the caller's duration of the latest sample, 0 none
    uint64_t first_dts, last_dts;
    uint64_t min_pts;        // earliest presentation time (track units)
    int32_t exact_started;
    int32_t last_timed;      // finishing gave the last sample its stts delta
    mp4_box *ctts;           // video of exact tracks; dropped when every offset is 0
    int32_t ctts_used;       // an offset other than 0 was written
    mp4__track_mark mark;    // at the last flushed buffer
    // Reading: the checked tables and the cursors (mp4_read.h).
    struct mp4__read_ctx *rd;
};

struct mp4_file {
    uint32_t magic;
    mp4_box *root;
    mp4_h264_config h264;
    mp4_h265_config h265;
    mp4_aac_config aac;
    FILE *stream;
    int32_t writable;
    int32_t large;
    int32_t hevc;
    int32_t hev1; // H.265 parameter sets may travel in the samples too: hev1, else hvc1
    len_str file_name;
    len_str temp_name;
    uint32_t next_track_id;
    uint64_t mdat_start;
    uint64_t mdat_size;
    uint64_t write_pos;
    uint32_t track_count;
    mp4_track *tracks;
    // Millisecond tracks: the latest sample's tick and its place on the
    // 64-bit clock, where a track's first sample is placed.
    int32_t clock_set;
    uint32_t clock32;
    int64_t clock64;
    // Finalisation state: the tree is adjusted once, then written once.
    int32_t adjusted;
    int32_t written;
    int32_t has_video;
    int32_t has_audio;
    // After a data move: the original recording, kept until the moved copy
    // (stream, named temp_name) replaces it.
    FILE *moved_from;
    uint64_t file_size; // reading: bytes in the file
    // The metadata goes after the media (the device had no room for the
    // head, or the media could not be moved); a regular file is allocated
    // from 0 up to reserved_end.
    int32_t tail_meta;
    int32_t compact;     // finishing: moov right after ftyp, the media right after it
    int32_t can_reserve;
    uint64_t reserved_end;
    // Samples accepted but not yet written: the bytes of [buf_at, write_pos)
    // (buf_len of them). Everything before buf_at is in the file and in the
    // tables' marks.
    uint8_t *buf;
    uint32_t buf_cap; // 0: every sample is written directly
    uint32_t buf_len;
    uint64_t buf_at;
    int32_t mark_due; // the marks are taken before the next sample changes the tables
    mp4__pwrite_fn pwrite_fn;
    // The media's receiver instead of the file (mp4_file_set_media_sink).
    mp4_media_sink sink;
    void *sink_ctx;
    // Reading a fragmented file: where each track's samples start and
    // whether the file ends inside a box (mp4_frag_read.cpp).
    struct mp4__frag_index *frag_index;
};

// Sampling rate of an AAC sampling frequency index (0 to 11), else 0.
inline uint32_t mp4__aac_rate(uint32_t index) {
    static const uint32_t rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                       24000, 22050, 16000, 12000, 11025, 8000};
    return index < 12 ? rates[index] : 0;
}

// The 29-character identification text in the compressorname field.
extern const char k_mp4_compressor_name[];

// Frees the nodes of the file's parameter lists.
void mp4__free_lists(mp4_file *file);
// Finalisation steps (mp4_finish.cpp).
int32_t mp4_adjust_box(mp4_file *file);
// Bytes the metadata in front of the media would take if the file were
// finished now (an upper bound), used to refuse samples that would not fit.
uint64_t mp4__head_estimate(const mp4_file *file, uint64_t extra_samples);
// The media buffer (mp4_buffer.cpp). Allocates it (without one, samples
// are written directly) and sets the write position's start.
void mp4__media_init(mp4_file *file);
void mp4__media_free(mp4_file *file);
// Before a sample of len bytes changes the tables: flushes the buffer when
// the sample does not fit behind what it holds, then marks the tracks when
// a flush made that due. 0, or -errno of a failed flush (the tracks are
// back at the last flushed buffer).
int32_t mp4__media_prepare(mp4_file *file, uint32_t len);
// Takes the data of a sample whose table entries are in: into the buffer,
// or straight into the file when it is larger than the buffer. 0, or
// -errno of a failed write (the tracks are back at the last flushed
// buffer, without this sample).
int32_t mp4__media_put(mp4_file *file, const uint8_t *data, uint32_t len);
// Writes what the buffer holds. 0, or -errno (as above).
int32_t mp4__media_flush(mp4_file *file);
// Marks a track as it stands (a new track).
void mp4__track_mark_save(mp4_track *track);
// Tests: the write function of the buffer (null: pwrite).
void mp4__file_set_pwrite(mp4_file *file, mp4__pwrite_fn fn);
// Chooses the layout of a new file: the reserved head, or the metadata
// after the media when the device cannot give the head. 0 or -errno.
int32_t mp4__space_at_create(mp4_file *file);
// Makes sure a sample of len bytes has its room in the file before it is
// accepted, and that the metadata can still be written after the media
// once it is in, where it may have to go there (*for_meta then set).
// 0 or -errno.
int32_t mp4__space_for_sample(mp4_file *file, uint32_t len, bool *for_meta = nullptr);
// Moves where the media of a new file starts (before its first sample):
// small recordings for fuzz seeds. 0, or -2.
int32_t mp4__file_set_media_start(mp4_file *file, uint64_t start);
// 64-bit chunk offsets for every track. 0, -1, -2 or -8.
int32_t switch_to_large_file(mp4_box *root);
// Largest chunk offset in the tables.
uint64_t mp4__max_chunk_offset(mp4_box *root);
// Copies the media to a new file beside the recording, starting at
// new_start, and shifts the chunk offsets. 0 or a negative code.
int32_t mp4_file_move_data(mp4_file *file, uint64_t new_start);
// Fragmented files being read (mp4_frag_read.cpp): indexes the moofs of a
// file whose moov has an mvex into its traks' sample tables. 0 or a
// negative code.
int32_t mp4__frag_load(mp4_file *file);
void mp4__frag_index_free(struct mp4__frag_index *ix);
// Decoding time of the track's first sample (its first tfdt), 0 otherwise.
uint64_t mp4__frag_dts_base(const mp4_file *file, const mp4_box *trak);
// The file ends inside a box: reading ends with MP4_ERR_TRUNCATED.
bool mp4__frag_cut(const mp4_file *file);
