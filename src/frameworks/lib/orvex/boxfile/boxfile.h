/* boxfile: records H.264, H.265 and AAC tracks into MP4 (ISO base media)
 * files.
 *
 * Writing: mp4_file_create(name, "wb+", 3), one mp4_file_create_track per
 * track (all tracks before the first sample), mp4_file_write_sample per
 * frame, mp4_file_destroy, which writes the metadata and closes the file.
 * Media goes to the file from offset 4 MiB through a buffer of 1 MiB (a
 * sample larger than that is written on its own); the sample tables grow
 * in memory and are written in front of the media at the end. That space
 * is reserved when the file is created, so a recording can still be
 * finished when the device fills up, and each sample's room in the file is
 * reserved before the sample is accepted: a sample the device has no room
 * for is refused at once (-ENOSPC, or -EFBIG past the file size limit).
 *
 * A device without 4 MiB free at create time: the file keeps recording with
 * the metadata after the media instead (ftyp, mdat, moov, which every
 * player reads). The room the metadata will need is kept allocated ahead of
 * the media as samples arrive; a sample that would take it is refused with
 * -ENOSPC and nothing is written, so destroying the file then keeps every
 * sample accepted before. Where even a file without samples does not fit,
 * mp4_file_create returns null with errno set (ENOSPC) and leaves no file.
 * This relies on posix_fallocate reserving blocks, as it does on local file
 * systems (the C library writes them where the file system cannot). Devices
 * other than regular files get the fixed layout without any reservation.
 *
 * Past 4.2 GB of media the chunk
 * offsets become 64-bit. When the metadata outgrows the 4 MiB, the media is
 * copied behind it into a new file beside the recording (same directory,
 * hidden name of fixed length, so any name the directory takes works),
 * which replaces the recording only once complete and keeps its mode.
 * From the moment the metadata may outgrow the head, the room it needs
 * behind the media is kept allocated too (samples that would take it are
 * refused, as above): where the device has no room for the copy, the
 * metadata is written behind the media in place and the recording keeps
 * every sample.
 *
 * Video samples are access units in decoding order, in length-prefixed form
 * (each NAL unit preceded by its 4-byte big-endian length). A sample of
 * mp4_file_write_sample carries one time stamp and no composition offset,
 * so a stream with reordered pictures (B-frames) must go through the exact
 * entry below (mp4_file_create_track3, mp4_file_write_sample_time). Audio samples are raw
 * AAC frames without ADTS headers.
 *
 * Time stamps are milliseconds (the media time scale is 1000). Each sample
 * is stored with the gap to the previous time stamp as its duration, a
 * track's first sample with 62 ms (or its own time stamp when that is
 * smaller); the reader gives each time stamp back less the file's origin
 * (the earliest first time stamp minus 62). A time stamp that does not
 * increase is stored as the previous one plus 1; time stamps may wrap
 * around 2^32. All tracks share one time origin: a track that
 * starts later than the first one gets an empty edit, so players keep
 * audio and video in sync.
 *
 * Results: 0 (or a non-negative value) for success, a negative code for
 * failure (below). Failed I/O on the media returns the negated errno value.
 * Handles are not thread-safe: one thread at a time per file; different
 * files may be used from different threads at once.
 *
 * Ownership: a file handle is the caller's from mp4_file_create until
 * mp4_file_destroy (a fragmented writer from mp4_frag_create until
 * mp4_frag_destroy); its tracks belong to the file and die with it (never
 * destroyed on their own). Parameter sets
 * and sample bytes passed in are copied before the call returns; a sample
 * read into the library's memory is the caller's until mp4_file_clear_sample. */
#ifndef ORVEX_BOXFILE_H
#define ORVEX_BOXFILE_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define BOXFILE_VERSION "0.1.0"

#include <stdint.h>

#if defined(__GNUC__)
#define BOXFILE_API __attribute__((visibility("default")))
#else
#define BOXFILE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ----------------------------------------------------- */

#define MP4_ERR_NOMEM (-1)      /* allocation failed */
#define MP4_ERR_PARAM (-2)      /* invalid parameter or inconsistent size */
#define MP4_ERR_ARG (-3)        /* invalid argument of a file-level call */
#define MP4_ERR_WRITE (-5)      /* writing the metadata failed */
#define MP4_ERR_SEEK (-7)       /* positioning in the file failed */
#define MP4_ERR_NOT_FOUND (-8)  /* a box that must exist is missing */
#define MP4_ERR_UNKNOWN (-10)   /* unknown box type */
#define MP4_ERR_NO_TRACK (-13)  /* a trak box has no track record */
#define MP4_ERR_SMALL (-4)      /* the caller's buffer is too small (nothing was taken) */
#define MP4_ERR_TRUNCATED (-14) /* the file ends inside a fragment: the samples before it were read */
#define MP4_ERR_STATE (-15)     /* the call does not fit the writer's state (tracks after the first fragment, finished) */

/* A sentence for a result: the codes above, and the negated errno values
 * that some I/O failures return (strerror's text). The library's own codes
 * take their meaning first where a negated errno has the same value.
 * Constant text, or thread-local text valid until the next call on the
 * thread; never null. 0 gives "success". */
BOXFILE_API const char *mp4_err_str(int32_t code);

/* ---- parameter sets --------------------------------------------------- */

/* Lists are rings: prev/next link the nodes circularly (a list that ends
 * with a null next is accepted as well); count says how many to use.
 * Parameter-set NAL units start at their NAL header byte, without start
 * code or length prefix. */
typedef struct mp4_h264_data {
    struct mp4_h264_data *prev;
    struct mp4_h264_data *next;
    int32_t width;  /* filled by the library from the SPS */
    int32_t height;
    uint32_t len;
    uint8_t *data;
} mp4_h264_data;

typedef struct mp4_h264_list {
    uint32_t count;
    mp4_h264_data *list;
} mp4_h264_list;

typedef struct mp4_h264_config {
    mp4_h264_list sps; /* at most 31 */
    mp4_h264_list pps; /* at most 255 */
} mp4_h264_config;

typedef struct mp4_h265_data {
    struct mp4_h265_data *prev;
    struct mp4_h265_data *next;
    int32_t width;  /* filled by the library from the SPS */
    int32_t height;
    uint32_t len;
    uint8_t *data;
} mp4_h265_data;

typedef struct mp4_h265_list {
    uint32_t count;
    mp4_h265_data *list;
} mp4_h265_list;

/* The first VPS, SPS and PPS describe the track. */
typedef struct mp4_h265_config {
    mp4_h265_list vps;
    mp4_h265_list sps;
    mp4_h265_list pps;
} mp4_h265_config;

/* An AudioSpecificConfig (at least 2 bytes). The library fills
 * object_type, sampling_frequency_index and channels from it. */
typedef struct mp4_aac_data {
    struct mp4_aac_data *prev;
    struct mp4_aac_data *next;
    uint32_t object_type;
    uint32_t sampling_frequency_index;
    uint32_t channels;
    uint32_t len;
    uint8_t *data;
} mp4_aac_data;

/* The first configuration describes the track. */
typedef struct mp4_aac_config {
    uint32_t count;
    mp4_aac_data *list;
} mp4_aac_config;

/* ---- files, tracks, samples ------------------------------------------ */

typedef struct mp4_file mp4_file;
typedef struct mp4_track mp4_track;

typedef struct mp4_sample {
    uint32_t len;
    uint8_t *data;
    int32_t key;   /* non-zero for a key frame (video) */
    uint32_t tick; /* time stamp in milliseconds */
} mp4_sample;

/* Creates a file. open_mode "wb+" (the length may count a terminating
 * zero) creates or truncates file_name for writing; "rb" opens it for
 * reading (below). Null on failure, with errno set when the device has no
 * room for a file to be finished (above). */
BOXFILE_API mp4_file *mp4_file_create(const char *file_name, const char *open_mode,
                                      uint32_t open_mode_len);

/* Creates a track before the first sample. media_type "h264" needs h264
 * (SPS and PPS lists), "aac" needs aac. A file holds at most one video and
 * one audio track. Everything that would keep the file from being
 * finished is refused here: an SPS that does not decode, an AAC
 * configuration other than AAC Main or LC at a standard rate with a
 * channel configuration. Null on failure. */
BOXFILE_API mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264_config *h264,
                                             mp4_aac_config *aac, const char *media_type,
                                             uint32_t type_len);

/* As mp4_file_create_track, and also "h265" with h265 (VPS, SPS and PPS):
 * an hvc1 sample entry, whose hvcC holds every parameter set the track
 * uses (the samples carry none, or only copies of these), the form every
 * player and browser reads; "hev1" for a stream whose samples carry
 * parameter sets of their own (an hev1 entry, which fewer players read). */
BOXFILE_API mp4_track *mp4_file_create_track2(mp4_file *file, mp4_h264_config *h264,
                                              mp4_h265_config *h265, mp4_aac_config *aac,
                                              const char *media_type, uint32_t type_len);

/* Appends one sample. A video track drops samples until its first key
 * frame (result 0). The data is copied: the caller's buffer is free again
 * on return.
 *
 * Samples are kept up to the last flushed buffer; mp4_file_write_sample
 * reports a failed flush. The buffer is written when a sample does not fit
 * behind what it holds, and by mp4_file_write_tree / mp4_file_destroy. A
 * failed write returns -errno from the call that made it (this one, when
 * its sample triggered the flush or is larger than the buffer; else the
 * finishing call) and takes the file back to the last buffer written: the
 * samples accepted since, and this one, are not in the file. The file may
 * still be finished (mp4_file_destroy) and then holds every sample up to
 * the last buffer written; writing may also go on from there. Returns 0,
 * MP4_ERR_ARG for a null or empty (4 bytes or less) sample, a negative
 * code otherwise. When a time stamp is corrected, sample->tick receives
 * the stored value.
 *
 * Ticks are 32-bit and may wrap: a tick is read as the nearer way round
 * from the track's previous one (a track's first from the latest sample of
 * the file), so each step must stay below 2^31 ms; one that reads as lower
 * is stored as the previous tick + 1. Spans and durations are 64-bit (mdhd,
 * tkhd, mvhd and elst of version 1 where 32 bits do not hold them), so no
 * time stamp accepted here makes finishing fail. */
BOXFILE_API int32_t mp4_file_write_sample(mp4_track *track, mp4_sample *sample);

/* Finishes the file: writes the buffered samples, then the metadata in
 * front of the media. Runs once; later calls return 0 (or retry the
 * writing when it failed). Tracks without samples are left out. When the
 * last buffer cannot be written, the file is finished with the samples
 * written before it and the write's -errno is returned. */
BOXFILE_API int32_t mp4_file_write_tree(mp4_file *file);

/* Finishes the file like mp4_file_write_tree, but compact: moov right
 * after ftyp and the media right after it, without the reserved space.
 * The media is copied into a new file beside the recording, which replaces
 * it only once complete (as when the metadata outgrows its space), so the
 * disk needs room for a second copy: for files finished on a healthy disk,
 * such as exports. On failure the recording is kept as it was and may be
 * finished with mp4_file_write_tree (or mp4_file_destroy). 0 or a negative
 * code. */
BOXFILE_API int32_t mp4_file_write_tree_compact(mp4_file *file);

/* Sizes the room in front of the media for a file that will hold at most
 * samples samples (all tracks) of media_bytes bytes in all, instead of the
 * 4 MiB kept for a recording of unknown length: for files whose contents
 * are known before they are written, such as exports. Call it after the
 * tracks are made and before the first sample. The whole file's room is
 * reserved once here (then given back for the samples to take), so a
 * device without it fails now: -errno (-ENOSPC). Finished with
 * mp4_file_write_tree the file is ftyp, moov, a skip box of the room the
 * metadata did not take, and the media; mp4_file_write_tree_compact
 * closes that gap where the device has room for the copy. More samples
 * than planned are taken as usual (the metadata then moves or follows the
 * media). 0, -2 for a bad file or one that has samples, or -errno. */
BOXFILE_API int32_t mp4_file_plan(mp4_file *file, uint64_t samples, uint64_t media_bytes);

/* The media of a file sent, not stored: from this call on the samples'
 * bytes go to sink (ctx, their offset in the file, the bytes; a buffer of
 * consecutive samples at a time, in order) instead of into the file, which
 * then receives only the bytes in front of the media that a finish writes
 * (ftyp, moov, skip, the mdat header) and holds nothing from there on. The
 * head and the sink's bytes, each at its offset, are the file a finish
 * makes without a sink. For a server that sends a range as a progressive
 * file with its size known before the first byte: plan the file
 * (mp4_file_plan), write the samples, finish with mp4_file_write_tree (not
 * compact: that copies the media), and send the head, then each sample's
 * bytes from where they came from. The file's room is no longer reserved.
 * Call it on a new file, before mp4_file_plan and the first sample; sink 0
 * or a non-zero result of it fails the write as a full device would (-EIO).
 * A finish whose metadata outgrew its room (more samples than planned)
 * fails with MP4_ERR_ARG instead of moving media it does not have. 0, or
 * -2 for a bad file, one that has samples, or a null sink. */
typedef int32_t (*mp4_media_sink)(void *ctx, uint64_t offset, const uint8_t *data, uint32_t len);
BOXFILE_API int32_t mp4_file_set_media_sink(mp4_file *file, mp4_media_sink sink, void *ctx);

/* Finishes a file being written (mp4_file_write_tree), closes it and frees
 * everything, on every path. Returns 0 or the first failure's code (a
 * failed write of the last buffer first: the file is finished without
 * those samples). */
BOXFILE_API int32_t mp4_file_destroy(mp4_file *file);

/* Frees the data of a sample the library allocated and sets len to 0. */
BOXFILE_API int32_t mp4_file_clear_sample(mp4_sample *sample);

/* ---- exact times ------------------------------------------------------ *
 *
 * A track made by mp4_file_create_track3 has its own time scale and takes
 * its samples through mp4_file_write_sample_time: a 64-bit decoding time
 * and a composition offset (presentation minus decoding time) per sample,
 * so 30000/1001 video and 1024-sample AAC frames are stored exactly and
 * reordered pictures (B-frames) are presented in order. Each sample lasts
 * until the next one's decoding time; the last one for its duration, else
 * the track's frame duration (from the SPS timing, or 1024 samples of
 * AAC), else as long as the sample before it.
 *
 * Composition offsets are stored as a version 0 ctts (offsets of 0 or
 * more) and the track's edit starts the presentation at its first picture
 * shown, so presentation times begin at 0 while decoding times of the
 * first pictures lie before it. That is what ffmpeg writes by default and
 * what browsers and players read everywhere; the signed offsets of a
 * version 1 ctts are not read by every player. A file made without
 * reordered pictures carries no ctts.
 *
 * All tracks of a file use the same kind of entry (millisecond or exact),
 * and share the time origin: time 0 of one track is time 0 of the others.
 * A track that starts later than the first one gets an empty edit. */

typedef struct mp4_sample_time {
    uint32_t len;
    uint8_t *data;
    int32_t key;                /* non-zero for a key frame (video) */
    uint64_t decode_time;       /* track units; increasing */
    int32_t composition_offset; /* presentation minus decoding time, 0 or more */
    uint32_t duration;          /* track units; used when it is the last sample (0: default) */
} mp4_sample_time;

/* As mp4_file_create_track2, with the track's time scale in units per
 * second: 0 takes 90000 for video and the sampling rate for AAC. Null on
 * failure, or when the file already has a millisecond track. */
BOXFILE_API mp4_track *mp4_file_create_track3(mp4_file *file, mp4_h264_config *h264, mp4_h265_config *h265,
                                              mp4_aac_config *aac, const char *media_type, uint32_t type_len,
                                              uint32_t time_scale);

/* Appends one sample to a track of mp4_file_create_track3, with the rules
 * of mp4_file_write_sample (dropped before the first key frame, written
 * through the buffer, kept up to the last flushed buffer, a failed flush
 * reported by the call that made it). MP4_ERR_ARG also for a decoding
 * time that does not increase, a negative composition offset, a gap
 * beyond 32 bits of track units, and for a track of the other kind. */
BOXFILE_API int32_t mp4_file_write_sample_time(mp4_track *track, const mp4_sample_time *sample);

/* ---- reading ---------------------------------------------------------- *
 *
 * mp4_file_create(name, "rb", 2) opens a file and loads its moov box; box
 * types the reader does not use are skipped. Tracks are opened by kind,
 * their tables checked once; then samples are read in order
 * (mp4_file_read_sample), by number or time (mp4_track_sample_query,
 * mp4_track_sample_read), and the file is positioned by time
 * (mp4_file_seek). Times of the reader are milliseconds: a track's empty
 * edit (a later start) is included in sample ticks and seek times, not in
 * mp4_sample_info, which gives the media time. */

typedef struct mp4_sample_info {
    uint32_t sample_no; /* 1-based */
    uint64_t time;      /* decoding time in the track's time scale */
    uint64_t time_ms;   /* time in milliseconds */
    uint32_t size;
    uint32_t is_sync;   /* 1 for a sync (key) sample; every sample without stss */
    uint32_t is_last;
    uint64_t offset;    /* of the sample in the file */
} mp4_sample_info;

typedef struct mp4_file_info {
    uint64_t file_size;
    uint64_t duration_ms;  /* of the first opened track */
    uint32_t sample_count; /* of the first opened track */
    uint32_t last_sample;  /* its last sample number (the count) */
} mp4_file_info;

/* Opens the first track of a kind: "h264" (avc1), "h265" (hev1, hvc1) or
 * "aac" (mp4a). Null when there is none or its tables are inconsistent. */
BOXFILE_API mp4_track *mp4_file_open_track(mp4_file *file, const char *media_type, uint32_t type_len);

/* Reads the next sample of the track into sample->data, which must be
 * null (with len 0) or a buffer from an earlier read: it is grown as
 * needed, and freed with mp4_file_clear_sample. tick is the end time of
 * the sample in milliseconds (the writer's tick minus the file's origin),
 * key is set for sync samples. 0, 1 at the end of the track (and after),
 * or a negative code (-errno for I/O). */
BOXFILE_API int32_t mp4_file_read_sample(mp4_track *track, mp4_sample *sample);

/* Positions every opened track at target_ms: the video track (or else the
 * first) at the last key frame at or before it, which the next read
 * returns; the others at the sample playing at that key frame's time,
 * stored through out_ms (optional). 0, -1 or -8. */
BOXFILE_API int32_t mp4_file_seek(mp4_file *file, uint32_t target_ms, uint32_t *out_ms);

/* Looks a sample up. seek_type 0: sample number value; 1: that sample if
 * sync, else the last sync sample before it (the first sync sample when
 * none precedes); 2: that sample if sync, else the sync sample before the
 * one type 1 gives (sample 1 when that is the first); 3, 4, 5: as 0, 1, 2
 * for the sample playing at value milliseconds, truncated to whole seconds.
 * 0, or -1 to -6. */
BOXFILE_API int32_t mp4_track_sample_query(mp4_track *track, int32_t seek_type, uint32_t value,
                                           mp4_sample_info *sample_info);

/* Reads sample sample_no into buf. -4 when it is larger than buf_size
 * (nothing is read). 0, or -1 to -5. */
BOXFILE_API int32_t mp4_track_sample_read(mp4_track *track, uint32_t sample_no, uint32_t buf_size,
                                          uint8_t *buf, mp4_sample_info *sample_info);

/* The times of a sample in the track's own scale. */
typedef struct mp4_sample_timing {
    uint32_t time_scale;
    uint64_t decode_time;       /* sum of the stts deltas before the sample */
    int64_t composition_offset; /* ctts (version 0 or 1); 0 without one */
    uint32_t duration;          /* its stts delta */
    int64_t presentation_time;  /* decode time + offset - where the track's edit starts the media */
} mp4_sample_timing;

/* Times of sample sample_no (1-based). 0; -1 for invalid arguments or a
 * sample that does not exist; -2 when the track's tables are unusable. */
BOXFILE_API int32_t mp4_track_sample_timing(mp4_track *track, uint32_t sample_no, mp4_sample_timing *timing);

/* Size of the file, and duration and samples of the first opened track. */
BOXFILE_API int32_t mp4_file_get_info(mp4_file *file, mp4_file_info *file_info);

/* Duration of the movie (mvhd) in milliseconds, or -1, -2 or -8. */
BOXFILE_API int64_t mp4_file_get_duration(mp4_file *file);

/* ---- fragmented MP4 --------------------------------------------------- *
 *
 * A fragmented writer (mp4_frag_create) records the same tracks as the
 * exact entry above (H.264 with or without reordered pictures, H.265, AAC,
 * each in its own time scale) as an initialisation segment (ftyp, moov with
 * mvex/trex and empty sample tables) followed by media fragments (moof +
 * mdat), the form Media Source Extensions, HLS and DASH take. Output goes
 * either to one growing file or, with a null file name, to memory: each
 * finished segment waits in the writer until the caller takes it into a
 * buffer of its own (mp4_frag_next_segment); nothing touches the disk.
 *
 * Fragments: the samples of every track since the last fragment, one traf
 * per track (tfhd default-base-is-moof, tfdt with the 64-bit decoding time
 * of its first sample, one trun with sizes, durations, flags and
 * composition offsets), data in one mdat. A fragment ends before a sample
 * of the lead track (the video track, else the first) when
 * MP4_FRAG_AT_KEY is set and the sample is a key frame, when fragment_ms
 * is set and the open fragment holds at least that much of the lead track
 * (with MP4_FRAG_AT_KEY: at the first key frame after that), on
 * mp4_frag_flush, when it holds 32 MiB of media, and at the end. The
 * initialisation segment goes out with the first fragment, which fixes the
 * tracks (the video track's edit starts its presentation at the first
 * picture shown, as for the progressive file, offsets of version 0).
 *
 * Times: decoding times are the caller's, in the track's time scale,
 * shared by all tracks (tfdt carries them as they are, so a track that
 * starts later starts later); a sample lasts until the next one's decoding
 * time; the last of a fragment its duration, else the track's frame
 * duration, else as long as the one before it (the next fragment's tfdt
 * keeps the true time either way).
 *
 * Files and power loss: a fragment is written at the end of the file as
 * one write, its moof first marked as a free box and made a moof only once
 * the whole fragment is in the file, so a file cut at any byte (power cut,
 * SIGKILL, a full disk) reads back to its last complete fragment: what a
 * crash loses at most is the open fragment, the samples since the last
 * fragment boundary. With MP4_FRAG_SYNC the data is on the device
 * (fdatasync) before the call that ended the fragment returns 0. A
 * fragment whose write fails is cut from the file again and its samples
 * are lost (the call returns -errno); writing may go on. mp4_frag_finish
 * writes the last fragment and an mfra index (tfra per track, one entry
 * per fragment starting with a sync sample) so players can seek the file. */

typedef struct mp4_frag mp4_frag;

#define MP4_FRAG_AT_KEY 0x1u /* a key frame of the lead track starts a fragment */
#define MP4_FRAG_STYP 0x2u   /* a styp box in front of each media segment */
#define MP4_FRAG_SIDX 0x4u   /* a sidx box in front of each fragment */
#define MP4_FRAG_SYNC 0x8u   /* file: fdatasync before a call that wrote a fragment returns */
#define MP4_FRAG_MFRA 0x10u  /* memory: an mfra segment at the end (files always get one) */

typedef struct mp4_frag_param {
    uint32_t flags;       /* MP4_FRAG_... */
    uint32_t fragment_ms; /* a fragment of the lead track lasts at least this (0: no limit) */
} mp4_frag_param;

/* Kinds of the segments of memory output, in the order they come. */
#define MP4_FRAG_SEG_INIT 1  /* ftyp + moov */
#define MP4_FRAG_SEG_MEDIA 2 /* [styp] [sidx] moof + mdat */
#define MP4_FRAG_SEG_INDEX 3 /* mfra (MP4_FRAG_MFRA) */

typedef struct mp4_frag_segment {
    uint32_t kind;       /* MP4_FRAG_SEG_... */
    uint32_t sequence;   /* mfhd sequence number of a media segment (from 1) */
    uint32_t len;        /* bytes of the segment */
    int32_t key;         /* the lead track's first sample is a key frame */
    uint64_t offset;     /* of the segment in the stream of all segments */
    uint64_t start_ms;   /* the lead track's first decoding time, milliseconds */
    uint64_t duration_ms;/* the lead track's span in the segment, milliseconds */
} mp4_frag_segment;

/* A fragmented writer into file_name (created or truncated), or into
 * memory when file_name is null. param may be null (no flags, fragments on
 * request only). Null on failure, with errno set for a file that cannot be
 * opened. */
BOXFILE_API mp4_frag *mp4_frag_create(const char *file_name, const mp4_frag_param *param);

/* Adds a track before the first fragment, as mp4_file_create_track3
 * (media_type "h264", "h265", "hev1" or "aac"; time_scale 0 takes 90000 for video
 * and the sampling rate for AAC; at most one video and one audio track).
 * Returns the track's number (1, 2), or a negative code (MP4_ERR_STATE
 * after the first fragment). */
BOXFILE_API int32_t mp4_frag_create_track(mp4_frag *frag, mp4_h264_config *h264, mp4_h265_config *h265,
                                          mp4_aac_config *aac, const char *media_type, uint32_t type_len,
                                          uint32_t time_scale);

/* Appends a sample to track track_no with the rules of
 * mp4_file_write_sample_time (video dropped before its first key frame,
 * increasing decoding times, gaps within 32 bits, composition offsets of 0
 * or more, decoding times below 2^63; the data is copied). Ends the open fragment first when the
 * sample starts a new one; a failed write of that fragment returns -errno
 * and this sample is not taken. 0 or a negative code. */
BOXFILE_API int32_t mp4_frag_write_sample(mp4_frag *frag, int32_t track_no, const mp4_sample_time *sample);

/* Ends the open fragment now (nothing when it is empty). 0 or a negative
 * code (-errno of a failed write). */
BOXFILE_API int32_t mp4_frag_flush(mp4_frag *frag);

/* Ends the last fragment and writes the mfra index (files; memory with
 * MP4_FRAG_MFRA). Runs once; later calls return 0. Afterwards samples are
 * refused (MP4_ERR_STATE). 0 or a negative code. */
BOXFILE_API int32_t mp4_frag_finish(mp4_frag *frag);

/* Memory output: takes the oldest finished segment into buf. 0 when one
 * was taken (seg filled); 1 when none is waiting (seg->len 0); MP4_ERR_SMALL
 * when buf_size is less than seg->len, which is set (nothing is taken; buf
 * may then be null); MP4_ERR_ARG for a file writer. */
BOXFILE_API int32_t mp4_frag_next_segment(mp4_frag *frag, mp4_frag_segment *seg, uint8_t *buf, uint32_t buf_size);

/* Finishes (mp4_frag_finish), closes and frees the writer, on every path.
 * 0 or the first failure's code. Segments not taken are dropped. */
BOXFILE_API int32_t mp4_frag_destroy(mp4_frag *frag);

/* Reading: mp4_file_create(name, "rb", 2) opens fragmented files as well
 * (ours, and other muxers' with their defaults in trex and tfhd, with or
 * without sidx, mfra or samples in the moov): every complete fragment is
 * indexed when the file is opened, and the reading entries above work as
 * for a progressive file; mp4_file_get_info and mp4_file_get_duration give
 * the fragments' duration. A file that ends inside a box (a cut recording)
 * is read to its last complete fragment; then mp4_file_read_sample returns
 * MP4_ERR_TRUNCATED instead of 1. A fragment the reader cannot use safely
 * (sizes or counts past its box or the file, samples of 0 bytes, more
 * samples than the file has bytes) ends the index there, with a line. */

/* The version of the loaded library, BOXFILE_VERSION when it matches this header. */
BOXFILE_API const char *mp4_version(void);

#ifdef __cplusplus
}
#endif

#endif
