/* esparse: elementary-stream headers. H.264 NAL units (Annex B and
 * length-prefixed), emulation prevention, SPS and slice headers; AAC ADTS
 * headers and AudioSpecificConfig.
 *
 * Every function works on caller-owned bytes and never copies NAL data:
 * pointers in results point into the caller's buffer. Results: 0 or a
 * non-negative count or length on success, -1 for an invalid argument or
 * malformed input, -2 for a short buffer or a missing item. */
#ifndef ORVEX_ESPARSE_H
#define ORVEX_ESPARSE_H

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

#ifdef __cplusplus
}
#endif

#endif
