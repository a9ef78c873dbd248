/* esparse: elementary-stream headers. H.264 NAL units (Annex B and
 * length-prefixed), emulation prevention, SPS and slice headers; H.265 NAL
 * headers, parameter sets, slice segment headers and picture order; AAC
 * ADTS headers and AudioSpecificConfig.
 *
 * Every function works on caller-owned bytes and never copies NAL data:
 * pointers in results point into the caller's buffer. Results: 0 or a
 * non-negative count or length on success, -1 for an invalid argument or
 * malformed input, -2 for a short buffer or a missing item.
 *
 * Threads: the functions keep no state between calls, so any thread may
 * call any of them at once on its own bytes; a picture order context
 * (mfmt_video_h264_decode_poc, mfmt_video_h265_decode_poc) is used by one
 * thread at a time. */
#ifndef ORVEX_ESPARSE_H
#define ORVEX_ESPARSE_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define ESPARSE_VERSION "0.1.0"

#include <stdint.h>

#if defined(__GNUC__)
#define ESPARSE_API __attribute__((visibility("default")))
#else
#define ESPARSE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- H.264 ------------------------------------------------------------ */

/* One NAL unit of a list. */
typedef struct mfmt_video_h264_nal {
    uint32_t len;          /* bytes from the NAL header byte to the last byte */
    const uint8_t *data;   /* the NAL header byte, inside the caller's buffer */
    uint32_t ep_count;     /* 00 00 03 sequences inside the unit (Annex B lists) */
} mfmt_video_h264_nal;

/* Summary of a sequence parameter set. */
typedef struct mfmt_video_h264_sps {
    int32_t width;             /* luma samples after cropping */
    int32_t height;            /* luma samples after cropping, whole frame */
    int32_t frame_interval_us; /* two ticks of the VUI timing; 0 without one */
    int32_t max_ref_frames;    /* max_num_ref_frames */
} mfmt_video_h264_sps;

/* Finds the first NAL unit of an Annex B stream. Returns its header byte and
 * stores its length through nal_len, or -1 when it runs to the end of buf
 * (buf itself when there is no start code). ep_count (optional) receives
 * the number of 00 00 03 sequences inside the unit. Null on a null buf or
 * nal_len, or len below 3. */
ESPARSE_API const uint8_t *mfmt_video_h264_get_nal(const uint8_t *buf, uint32_t len,
                                                   int32_t *nal_len, uint32_t *ep_count);

/* Splits an Annex B stream into its NAL units (empty units make no entry).
 * The array is the caller's, freed with mfmt_video_h264_nal_list_destroy;
 * null when there is no unit or on failure. */
ESPARSE_API mfmt_video_h264_nal *mfmt_video_h264_nal_list_create(const uint8_t *buf, uint32_t len,
                                                                 uint32_t *count);

/* Splits data where each NAL unit follows a 4-byte big-endian length. A
 * length running past buf ends the list with the units found before it. */
ESPARSE_API mfmt_video_h264_nal *mfmt_video_h264_nal_list_create2(const uint8_t *buf, uint32_t len,
                                                                  uint32_t *count);

/* Frees a list (null is accepted). Returns 0. */
ESPARSE_API int32_t mfmt_video_h264_nal_list_destroy(mfmt_video_h264_nal *list);

/* Removes emulation-prevention bytes. zero_run (optional, in/out) carries the
 * zero bytes at the end of one piece into the next call, so a unit can be
 * converted piecewise; start it at 0. Returns bytes written, -1 for invalid
 * arguments, -2 when dst is too small. */
ESPARSE_API int32_t mfmt_video_h264_nal_to_raw(const uint8_t *src, uint32_t src_len, uint8_t *dst,
                                               uint32_t dst_len, uint32_t *zero_run);

/* Inserts emulation-prevention bytes (00 00 x with x <= 3 becomes
 * 00 00 03 x). Returns bytes written, -1 for invalid arguments, -2 when dst
 * is too small. */
ESPARSE_API int32_t mfmt_video_h264_raw_to_nal(const uint8_t *src, uint32_t src_len, uint8_t *dst,
                                               uint32_t dst_len);

/* Decodes an SPS NAL unit (from its header byte, as stored). 0, or -1 for
 * anything that is not a well-formed SPS. */
ESPARSE_API int32_t mfmt_video_h264_decode_sps(const uint8_t *nal, uint32_t len,
                                               mfmt_video_h264_sps *sps);

/* Reads first_mb_in_slice of a slice NAL unit. 0, or -1. */
ESPARSE_API int32_t mfmt_video_h264_decode_slice(const uint8_t *nal, uint32_t len, int32_t *first_mb);

/* ---- H.264 picture order -------------------------------------------- *
 *
 * Decoders present pictures in the order of their picture order count
 * (POC), which the slice headers carry relative to the sequence and
 * picture parameter sets. A reader keeps the parameter sets it met (by
 * id), decodes the first slice header of each picture against them and
 * hands it to mfmt_video_h264_decode_poc with a context it owns, in
 * decoding order. */

/* The SPS fields slice headers and POCs depend on, and what an MP4 sample
 * entry describes. */
typedef struct mfmt_video_h264_sps_params {
    uint32_t profile_idc;
    uint32_t constraint_flags;  /* the byte after profile_idc */
    uint32_t level_idc;
    uint32_t sps_id;
    uint32_t chroma_format_idc; /* 1 (4:2:0) where the profile has no field */
    uint32_t separate_colour_plane_flag;
    uint32_t bit_depth_luma;    /* 8 where the profile has no field */
    uint32_t bit_depth_chroma;
    uint32_t log2_max_frame_num;         /* 4 to 16 */
    uint32_t pic_order_cnt_type;         /* 0 to 2 */
    uint32_t log2_max_pic_order_cnt_lsb; /* type 0: 4 to 16 */
    uint32_t delta_pic_order_always_zero_flag; /* type 1 */
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle; /* at most 255 */
    int32_t offset_for_ref_frame[255];
    uint32_t max_num_ref_frames;
    uint32_t frame_mbs_only_flag;
    int32_t width, height;      /* as mfmt_video_h264_sps */
    /* VUI timing: one frame lasts 2 * num_units_in_tick / time_scale
     * seconds; both 0 without timing information. */
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint32_t fixed_frame_rate_flag;
    /* Pictures a decoder may hold back before output; -1 when the SPS
     * does not say (no bitstream restriction). */
    int32_t max_num_reorder_frames;
} mfmt_video_h264_sps_params;

/* The PPS fields a slice header's picture order fields depend on. */
typedef struct mfmt_video_h264_pps {
    uint32_t pps_id; /* 0 to 255 */
    uint32_t sps_id; /* 0 to 31 */
    uint32_t entropy_coding_mode_flag;
    uint32_t bottom_field_pic_order_in_frame_present_flag;
    uint32_t num_ref_idx_default_active[2]; /* lists 0 and 1 */
    uint32_t weighted_pred_flag;
    uint32_t weighted_bipred_idc;
    uint32_t redundant_pic_cnt_present_flag;
} mfmt_video_h264_pps;

/* A slice header up to its reference picture marking. */
typedef struct mfmt_video_h264_slice_header {
    uint32_t nal_unit_type;  /* 1 to 5 */
    uint32_t nal_ref_idc;
    uint32_t first_mb_in_slice;
    uint32_t slice_type;     /* 0 to 9 */
    uint32_t pps_id;
    uint32_t frame_num;
    uint32_t field_pic_flag;
    uint32_t bottom_field_flag;
    uint32_t idr_pic_id;     /* IDR pictures only */
    uint32_t pic_order_cnt_lsb;         /* type 0 */
    int32_t delta_pic_order_cnt_bottom; /* type 0 */
    int32_t delta_pic_order_cnt[2];     /* type 1 */
    uint32_t mmco5; /* the marking holds memory_management_control_operation 5 */
} mfmt_video_h264_slice_header;

/* What the POC of a picture depends on from the pictures before it. Zero
 * it before the first picture, which must be an IDR picture. */
typedef struct mfmt_video_h264_poc_ctx {
    int32_t prev_poc_msb;       /* of the previous reference picture */
    int32_t prev_poc_lsb;
    int32_t prev_frame_num_offset; /* of the previous picture */
    uint32_t prev_frame_num;
    uint32_t started;
} mfmt_video_h264_poc_ctx;

/* Decodes an SPS NAL unit (from its header byte, as stored) into params.
 * 0, or -1 for anything that is not a well-formed SPS. */
ESPARSE_API int32_t mfmt_video_h264_decode_sps_params(const uint8_t *nal, uint32_t len,
                                                      mfmt_video_h264_sps_params *params);

/* Decodes a PPS NAL unit up to redundant_pic_cnt_present_flag. 0, or -1. */
ESPARSE_API int32_t mfmt_video_h264_decode_pps(const uint8_t *nal, uint32_t len, mfmt_video_h264_pps *pps);

/* Decodes a slice header of a coded slice NAL unit (type 1 or 5) up to its
 * reference picture marking. pps must be the one the slice names and sps the
 * one that pps names: the slice's pic_parameter_set_id is read first, so a
 * caller holding several looks it up with mfmt_video_h264_slice_pps_id.
 * 0; -1 for a malformed slice; -2 when sps or pps is not the one named. */
ESPARSE_API int32_t mfmt_video_h264_decode_slice_header(const uint8_t *nal, uint32_t len,
                                                        const mfmt_video_h264_sps_params *sps,
                                                        const mfmt_video_h264_pps *pps,
                                                        mfmt_video_h264_slice_header *slice);

/* The pic_parameter_set_id of a coded slice NAL unit. 0, or -1. */
ESPARSE_API int32_t mfmt_video_h264_slice_pps_id(const uint8_t *nal, uint32_t len, uint32_t *pps_id);

/* The POC of the picture whose first slice header this is (the smaller of
 * its two field counts for a frame), by the decoding process of the three
 * pic_order_cnt_types, and moves ctx on past the picture. Call it once
 * per picture, in decoding order. 0; -1 for invalid arguments or a
 * picture that does not follow from ctx (a first picture that is not
 * IDR). A picture with memory management operation 5 gets the POC it
 * has before the operation; the pictures after it count from 0 again. */
ESPARSE_API int32_t mfmt_video_h264_decode_poc(mfmt_video_h264_poc_ctx *ctx, const mfmt_video_h264_sps_params *sps,
                                               const mfmt_video_h264_slice_header *slice, int32_t *poc);

/* ---- H.265 ------------------------------------------------------------ *
 *
 * H.265 streams split into NAL units with the H.264 splitters above (Annex
 * B start codes and 4-byte length prefixes are the same); emulation
 * prevention is the same too. What differs is the two-byte NAL header, the
 * parameter sets (VPS, SPS, PPS) and the slice segment header, read here.
 * As for H.264, a reader keeps the parameter sets it met by id and decodes
 * the first slice segment of each picture against them; every function
 * reads only the len bytes it is given, logs nothing and keeps no state
 * (the picture order context is the caller's, one thread at a time). */

/* nal_unit_type values (ITU-T H.265 table 7-1) the kit acts on. */
#define MFMT_H265_NAL_TRAIL_N 0u
#define MFMT_H265_NAL_RADL_N 6u
#define MFMT_H265_NAL_RADL_R 7u
#define MFMT_H265_NAL_RASL_N 8u
#define MFMT_H265_NAL_RASL_R 9u
#define MFMT_H265_NAL_BLA_W_LP 16u
#define MFMT_H265_NAL_BLA_N_LP 18u
#define MFMT_H265_NAL_IDR_W_RADL 19u
#define MFMT_H265_NAL_IDR_N_LP 20u
#define MFMT_H265_NAL_CRA 21u
#define MFMT_H265_NAL_VPS 32u
#define MFMT_H265_NAL_SPS 33u
#define MFMT_H265_NAL_PPS 34u
#define MFMT_H265_NAL_AUD 35u
#define MFMT_H265_NAL_EOS 36u
#define MFMT_H265_NAL_EOB 37u
#define MFMT_H265_NAL_FD 38u
#define MFMT_H265_NAL_SEI_PREFIX 39u
#define MFMT_H265_NAL_SEI_SUFFIX 40u
/* Coded slice segments are types 0 to 31 (22 to 31 reserved); intra random
 * access points (IDR, CRA, BLA) 16 to 23. */
#define MFMT_H265_IS_VCL(t) ((t) < 32u)
#define MFMT_H265_IS_IRAP(t) ((t) >= 16u && (t) <= 23u)
#define MFMT_H265_IS_IDR(t) ((t) == 19u || (t) == 20u)

/* The two-byte NAL unit header. */
typedef struct mfmt_video_h265_nal_header {
    uint32_t nal_unit_type; /* 0 to 63 */
    uint32_t layer_id;      /* nuh_layer_id, 0 to 63 */
    uint32_t temporal_id;   /* nuh_temporal_id_plus1 - 1, 0 to 6 */
} mfmt_video_h265_nal_header;

/* Decodes the header of a NAL unit (nal from its first header byte, len
 * bytes). 0; -1 for null arguments, fewer than 2 bytes, a set
 * forbidden_zero_bit or a nuh_temporal_id_plus1 of 0. */
ESPARSE_API int32_t mfmt_video_h265_decode_nal_header(const uint8_t *nal, uint32_t len,
                                                      mfmt_video_h265_nal_header *hdr);

/* The fields of an SPS that sample entries, slice segment headers and
 * picture order counts depend on. */
typedef struct mfmt_video_h265_sps {
    uint32_t vps_id;           /* sps_video_parameter_set_id, 0 to 15 */
    uint32_t sps_id;           /* 0 to 15 */
    uint32_t max_sub_layers;   /* sps_max_sub_layers_minus1 + 1, 1 to 7 */
    uint32_t temporal_id_nesting_flag;
    /* General profile, tier and level, as the decoder configuration
     * record of an MP4 sample entry carries them. */
    uint32_t profile_space;    /* 0 to 3 */
    uint32_t tier_flag;
    uint32_t profile_idc;      /* 1 Main, 2 Main 10, 3 Main Still Picture, 4 range extensions ... */
    uint32_t profile_compatibility_flags; /* flag j in bit 31 - j */
    uint64_t constraint_indicator_flags;  /* the 48 bits after them, in the low bits */
    uint32_t level_idc;        /* 30 times the level number */
    uint32_t chroma_format_idc; /* 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4 */
    uint32_t separate_colour_plane_flag;
    uint32_t pic_width;        /* pic_width_in_luma_samples (coded) */
    uint32_t pic_height;
    int32_t width, height;     /* luma samples inside the conformance window */
    uint32_t bit_depth_luma;   /* 8 to 16 */
    uint32_t bit_depth_chroma;
    uint32_t log2_max_pic_order_cnt_lsb; /* 4 to 16 */
    /* Of the highest sub-layer: pictures a decoder holds (minus1 + 1),
     * may hold back before output, and the latency bound plus 1. */
    uint32_t max_dec_pic_buffering;
    uint32_t max_num_reorder_pics;
    uint32_t max_latency_increase_plus1;
    uint32_t log2_min_cb_size;  /* 3 to 6 */
    uint32_t log2_ctb_size;     /* 4 to 6 */
    uint32_t pic_size_in_ctbs;  /* PicSizeInCtbsY */
    uint32_t num_short_term_ref_pic_sets; /* 0 to 64 */
    uint32_t long_term_ref_pics_present_flag;
    uint32_t temporal_mvp_enabled_flag;
    /* VUI timing: one picture lasts num_units_in_tick / time_scale
     * seconds; both 0 without timing information. */
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint32_t field_seq_flag;   /* pictures are fields */
    uint32_t min_spatial_segmentation_idc; /* VUI bitstream restriction; 0 without */
} mfmt_video_h265_sps;

/* The PPS fields a slice segment header up to its picture order count
 * depends on. */
typedef struct mfmt_video_h265_pps {
    uint32_t pps_id; /* 0 to 63 */
    uint32_t sps_id; /* 0 to 15 */
    uint32_t dependent_slice_segments_enabled_flag;
    uint32_t output_flag_present_flag;
    uint32_t num_extra_slice_header_bits; /* 0 to 7 */
    uint32_t sign_data_hiding_enabled_flag;
    uint32_t cabac_init_present_flag;
    uint32_t num_ref_idx_default_active[2]; /* lists 0 and 1, 1 to 15 */
} mfmt_video_h265_pps;

/* A slice segment header up to slice_pic_order_cnt_lsb. */
typedef struct mfmt_video_h265_slice_header {
    uint32_t nal_unit_type;
    uint32_t temporal_id;
    uint32_t first_slice_segment_in_pic_flag;
    uint32_t no_output_of_prior_pics_flag; /* IRAP pictures */
    uint32_t pps_id;
    uint32_t dependent_slice_segment_flag;
    uint32_t slice_segment_address;
    /* The fields below are those of an independent slice segment; a
     * dependent one takes them from the segment before it and leaves
     * them 0 here. */
    uint32_t slice_type;       /* 0 B, 1 P, 2 I */
    uint32_t pic_output_flag;  /* 1 where the PPS has no such flag */
    uint32_t colour_plane_id;
    uint32_t slice_pic_order_cnt_lsb; /* 0 for IDR pictures */
} mfmt_video_h265_slice_header;

/* What the picture order count of a picture depends on from the pictures
 * before it. Zero it before the first picture and after an end of
 * sequence NAL unit; the picture after either must be an IRAP picture. */
typedef struct mfmt_video_h265_poc_ctx {
    int32_t prev_tid0_poc;  /* of the previous picture of temporal layer 0 that is
                             * neither a leading nor a sub-layer non-reference picture */
    uint32_t started;
    /* Set by an IDR or BLA picture and by an IRAP picture that starts the
     * stream or follows an end of sequence: decoders then show no RASL
     * picture until the next IRAP picture (mfmt_video_h265_decode_poc
     * still counts them). */
    uint32_t no_rasl_output;
} mfmt_video_h265_poc_ctx;

/* Decodes an SPS NAL unit (from its first header byte, as stored) through
 * its VUI. 0; -1 for anything that is not a well-formed SPS or uses
 * values outside the standard's ranges (a conformance window as large as
 * the picture among them). */
ESPARSE_API int32_t mfmt_video_h265_decode_sps(const uint8_t *nal, uint32_t len, mfmt_video_h265_sps *sps);

/* Decodes a PPS NAL unit up to num_ref_idx_l1_default_active_minus1.
 * 0, or -1. */
ESPARSE_API int32_t mfmt_video_h265_decode_pps(const uint8_t *nal, uint32_t len, mfmt_video_h265_pps *pps);

/* The slice_pic_parameter_set_id of a coded slice segment NAL unit (types
 * 0 to 31), which says which PPS (and through it which SPS) to decode its
 * header against, and its first_slice_segment_in_pic_flag (optional,
 * null to skip): a picture starts with a segment where it is 1. 0, or -1. */
ESPARSE_API int32_t mfmt_video_h265_slice_pps_id(const uint8_t *nal, uint32_t len, uint32_t *pps_id,
                                                 uint32_t *first_slice_segment_in_pic_flag);

/* Decodes a slice segment header up to slice_pic_order_cnt_lsb. pps must
 * be the one the segment names and sps the one that pps names. 0; -1 for
 * a malformed header; -2 when sps or pps is not the one named. */
ESPARSE_API int32_t mfmt_video_h265_decode_slice_header(const uint8_t *nal, uint32_t len,
                                                        const mfmt_video_h265_sps *sps,
                                                        const mfmt_video_h265_pps *pps,
                                                        mfmt_video_h265_slice_header *slice);

/* The picture order count of the picture whose first slice segment header
 * this is (8.3.1 of the standard: an IRAP picture that ends the context's
 * prediction counts from 0, every other picture from the last picture of
 * temporal layer 0 that is not a leading or sub-layer non-reference
 * picture), and moves ctx on past the picture. Call it once per picture,
 * in decoding order. 0; -1 for invalid arguments, a slice that is not the
 * first of its picture, a first picture that is not an IRAP picture, or a
 * count outside 32 bits. */
ESPARSE_API int32_t mfmt_video_h265_decode_poc(mfmt_video_h265_poc_ctx *ctx, const mfmt_video_h265_sps *sps,
                                               const mfmt_video_h265_slice_header *slice, int32_t *poc);

/* ---- AAC -------------------------------------------------------------- */

/* A decoded ADTS header. */
typedef struct mfmt_audio_aac_adts_header {
    const uint8_t *header;        /* first header byte inside the caller's buffer */
    int32_t header_end;           /* offset of the byte after the 7 header bytes */
    uint16_t syncword;            /* 0xFFF */
    uint8_t id;                   /* 0 MPEG-4, 1 MPEG-2 */
    uint8_t layer;
    uint8_t protection_absent;    /* 1: no CRC */
    uint8_t private_bit;
    uint8_t profile;              /* audio object type minus 1 */
    uint8_t sampling_frequency_index;
    uint32_t sample_rate;         /* Hz; written only for indexes 0 to 11 */
    uint8_t channel_configuration;
    uint8_t original_copy;
    uint8_t home;
    uint16_t frame_length;        /* header plus payload, bytes */
    uint16_t buffer_fullness;
    uint8_t raw_data_blocks;      /* number_of_raw_data_blocks_in_frame + 1 */
    uint16_t crc;                 /* written only when protection_absent is 0 */
} mfmt_audio_aac_adts_header;

/* A decoded AudioSpecificConfig. */
typedef struct mfmt_audio_aac_config {
    uint8_t object_type;
    uint8_t sampling_frequency_index;
    uint16_t sample_frequency;    /* Hz, low 16 bits (96000 reads 30464) */
    uint8_t channels;
} mfmt_audio_aac_config;

/* Finds the first ADTS header in buf and decodes it. 0; -1 for invalid
 * arguments (len below 7); -2 when there is no syncword. */
ESPARSE_API int32_t mfmt_audio_aac_adts_header_decode(const uint8_t *buf, uint32_t len,
                                                      mfmt_audio_aac_adts_header *hdr);

/* Writes a 7-byte ADTS header without CRC into buf (at least 7 bytes). A
 * rate outside the table gets index 15. 0; -1 for a null buf or a frame
 * (payload_len + 7) longer than 8191 bytes. */
ESPARSE_API int32_t mfmt_audio_aac_adts_header_encode(uint8_t *buf, int32_t id, int32_t layer,
                                                      int32_t profile, int32_t sample_frequency,
                                                      uint32_t channels, uint32_t payload_len);

/* Decodes a 2-byte AudioSpecificConfig, or the 5-byte form with an explicit
 * 24-bit rate in bytes 2 to 4. 0, or -1. */
ESPARSE_API int32_t mfmt_audio_aac_config_decode(const uint8_t *buf, uint32_t len,
                                                 mfmt_audio_aac_config *cfg);

/* Writes an AudioSpecificConfig into buf (len bytes of room). Returns 2, or
 * 5 for a rate outside the table; -1 for invalid arguments; -2 when the
 * 5-byte form does not fit. */
ESPARSE_API int32_t mfmt_audio_aac_config_encode(uint8_t *buf, int32_t len, int32_t object_type_index,
                                                 int32_t sample_frequency, int32_t channels);

/* The version of the loaded library, ESPARSE_VERSION when it matches this header. */
ESPARSE_API const char *mfmt_version(void);

#ifdef __cplusplus
}
#endif

#endif
