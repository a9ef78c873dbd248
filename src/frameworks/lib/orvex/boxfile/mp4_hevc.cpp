// What hvcC needs of an H.265 SPS, from esparse's decoder (as avcC takes
// the H.264 SPS through esparse).
#include "mp4_hevc.h"

#include "esparse.h"

int32_t mp4__hevc_parse_sps(const uint8_t *nal, uint32_t len, mp4__hevc_sps_info *out) {
    mfmt_video_h265_sps sps{};
    if (!out || mfmt_video_h265_decode_sps(nal, len, &sps) != 0) return -1;
    mp4__hevc_sps_info info{};
    // general_profile_space .. general_level_idc, as the SPS and hvcC hold them.
    info.ptl[0] = static_cast<uint8_t>(sps.profile_space << 6 | sps.tier_flag << 5 | sps.profile_idc);
    for (int i = 0; i < 4; ++i) info.ptl[1 + i] = static_cast<uint8_t>(sps.profile_compatibility_flags >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) info.ptl[5 + i] = static_cast<uint8_t>(sps.constraint_indicator_flags >> (40 - 8 * i));
    info.ptl[11] = static_cast<uint8_t>(sps.level_idc);
    info.chroma_format = sps.chroma_format_idc;
    info.bit_depth_luma_minus8 = sps.bit_depth_luma - 8;
    info.bit_depth_chroma_minus8 = sps.bit_depth_chroma - 8;
    info.width = static_cast<uint32_t>(sps.width);
    info.height = static_cast<uint32_t>(sps.height);
    info.temporal_layers = sps.max_sub_layers;
    info.temporal_id_nested = sps.temporal_id_nesting_flag;
    info.min_spatial_segmentation = sps.min_spatial_segmentation_idc;
    *out = info;
    return 0;
}
