// Payload builders: each fills or extends one box node's payload in the
// exact form it is written to the file. 0 or a negative result code.
#pragma once

#include <cstdint>

#include "boxfile.h"
#include "mp4_box.h"

// Seconds since 1904-01-01 (UTC), truncated to 32 bits.
uint32_t mp4__writer_time();

int32_t set_ftyp_box(mp4_box *ftyp);
int32_t set_mvhd_box(mp4_box *mvhd, uint32_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t next_track_id);
int32_t set_tkhd_box(mp4_box *tkhd, uint32_t version, uint32_t track_id, uint32_t duration,
                     int32_t is_audio, uint32_t width, uint32_t height);
// mvhd and tkhd of version 0, or 1 for a duration past 32 bits (the
// track's flags kept).
int32_t mp4__set_mvhd_box64(mp4_box *mvhd, uint32_t time_scale, uint64_t duration, uint32_t next_track_id);
int32_t mp4__set_tkhd_box64(mp4_box *tkhd, uint32_t track_id, uint64_t duration, int32_t is_audio, uint32_t width,
                            uint32_t height);
int32_t set_mdhd_box(mp4_box *mdhd, uint32_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t language);
// mdhd of version 0, or 1 for a duration past 32 bits.
int32_t mp4__set_mdhd_box64(mp4_box *mdhd, uint32_t time_scale, uint64_t duration, uint32_t language);
int32_t set_hdlr_box(mp4_box *hdlr, uint32_t version_flags, const char *handler_type, const char *name,
                     uint32_t name_len);
int32_t set_vmhd_box(mp4_box *vmhd);
int32_t set_smhd_box(mp4_box *smhd);
int32_t set_url_box(mp4_box *url, uint32_t version_flags, const char *location, uint32_t location_len);
int32_t set_dref_box(mp4_box *dref, const mp4_box *data_entry);
int32_t set_stsd_box(mp4_box *stsd, const mp4_box *sample_entry);
// An edit list that starts the media after empty_ms of nothing, playing
// media_ms from media_time (track units) on; version 1 when a value does
// not fit version 0's fields.
int32_t set_elst_box(mp4_box *elst, uint64_t empty_ms, uint64_t media_ms, uint64_t media_time = 0);

// Sample entries: the node's data becomes the whole serialised box.
// Whether an SPS's profile makes avcC carry the chroma format and bit
// depths after the parameter sets (sps: at least 2 bytes).
bool mp4__h264_record_has_ext(const uint8_t *sps);
// Whether avcC can be built from this first SPS; params receives what an
// extended record needs.
bool mp4__h264_record_sps_ok(const uint8_t *sps, uint32_t len, struct mfmt_video_h264_sps_params *params);
int32_t set_h264_visual_sample_desc(mp4_box *entry, uint32_t data_ref_index, const char *compressor_name,
                                    uint32_t compre_name_len, const mp4_h264_config *h264);
int32_t set_h265_visual_sample_desc(mp4_box *entry, uint32_t data_ref_index, const char *compressor_name,
                                    uint32_t compre_name_len, const mp4_h265_config *h265);
int32_t set_aac_audio_sample_desc(mp4_box *entry, uint32_t data_ref_index, uint32_t time_scale,
                                  uint32_t profile, uint32_t sr_idx, uint32_t channels);

// Growing tables (amortised O(1) appends).
int32_t set_stts_box(mp4_box *stts, uint32_t sample_count, uint32_t sample_delta);
int32_t mp4_adjust_stts(mp4_box *stts);
int32_t set_stsc_box(mp4_box *stsc, uint32_t first_chunk, uint32_t samples_per_chunk,
                     uint32_t sample_description_index);
int32_t set_stsz_box(mp4_box *stsz, uint32_t sample_size);
int32_t set_stco_box(mp4_box *stco, uint32_t chunk_offset);
int32_t set_co64_box(mp4_box *co64, uint64_t chunk_offset);
int32_t set_stss_box(mp4_box *stss, uint32_t sample_number);
// Composition offsets, one run per change of offset. 0, -1 or -2.
int32_t set_ctts_box(mp4_box *ctts, uint32_t offset);
// Entry count of a table (stsz: its sample_count), 0 without payload.
uint32_t mp4__table_count(const mp4_box *table);
// Gives a table without payload its zero count words. 0 or -1.
int32_t mp4__table_init(mp4_box *table);
// Takes back the last append of a table (a sample whose other tables
// could not grow).
void mp4__table_pop(mp4_box *table);
// Where a table stood: its entry count, and for ctts (runs) how many
// samples its last run held.
struct mp4__table_mark {
    uint32_t count;
    uint32_t run;
};
mp4__table_mark mp4__table_mark_get(const mp4_box *table);
// Takes a table back to a mark (entries appended since are dropped; the
// form, stco or co64, is the table's current one).
void mp4__table_mark_restore(mp4_box *table, mp4__table_mark mark);

// Size setters.
int32_t set_skip_box(mp4_box *skip, uint64_t len);
int32_t set_wide_box(mp4_box *wide, uint64_t len);
int32_t set_mdat_box(mp4_box *mdat, uint64_t len);
// Containers: add the sum of their children's sizes.
int32_t set_trak_box(mp4_box *trak);
int32_t set_mdia_box(mp4_box *mdia);
int32_t set_minf_box(mp4_box *minf);
int32_t set_stbl_box(mp4_box *stbl);
int32_t set_dinf_box(mp4_box *dinf);
int32_t set_edts_box(mp4_box *edts);
int32_t set_moov_box(mp4_box *moov);
