// What the hvcC record needs from an H.265 sequence parameter set.
#pragma once

#include <cstdint>

struct mp4__hevc_sps_info {
    uint8_t ptl[12]; // general profile_tier_level: space/tier/profile, compatibility, constraints, level
    uint32_t chroma_format;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
    uint32_t width;  // after the conformance window
    uint32_t height;
    uint32_t temporal_layers; // sps_max_sub_layers_minus1 + 1
    uint32_t temporal_id_nested;
    uint32_t min_spatial_segmentation; // VUI bitstream restriction; 0 without
};

// Decodes an SPS NAL unit (from its 2-byte header, emulation prevention
// in place) with mfmt_video_h265_decode_sps. 0, or -1 when it is not an
// SPS this writer can describe.
int32_t mp4__hevc_parse_sps(const uint8_t *nal, uint32_t len, mp4__hevc_sps_info *out);
