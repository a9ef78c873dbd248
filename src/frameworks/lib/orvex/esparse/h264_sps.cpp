// SPS summary and slice header start. Both read through the
// emulation-prevention-aware bit reader and log nothing.
#include "esparse.h"
#include "h264_bits.h"

#include <cstdint>

namespace {

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling lists.
bool has_chroma_info(uint32_t profile_idc) {
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(mfmt__h264_bits &br, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !br.overrun(); ++j) {
        if (next != 0) {
            const int64_t delta = br.se();
            next = ((last + delta) % 256 + 256) % 256;
            if (j == 0 && next == 0) return;
        }
        if (next != 0) last = next;
    }
}

} // namespace

extern "C" int32_t mfmt_video_h264_decode_sps(const uint8_t *nal, uint32_t len, mfmt_video_h264_sps *sps) {
    // Header, profile, constraint flags, level and at least one more byte.
    if (!nal || !sps || len < 5) return -1;
    if ((nal[0] & 0x1F) != 7) return -1;
    mfmt__h264_bits br(nal + 1, len - 1);

    const uint32_t profile_idc = br.u(8);
    br.u(8); // constraint flags
    br.u(8); // level_idc
    if (br.ue() > 31) return -1; // seq_parameter_set_id

    uint32_t chroma_format_idc = 1; // inferred 4:2:0 when absent
    bool separate_colour_plane = false;
    if (has_chroma_info(profile_idc)) {
        chroma_format_idc = br.ue();
        if (chroma_format_idc > 3) return -1;
        if (chroma_format_idc == 3) separate_colour_plane = br.flag();
        br.ue(); // bit_depth_luma_minus8
        br.ue(); // bit_depth_chroma_minus8
        br.flag(); // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) { // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !br.overrun(); ++i)
                if (br.flag()) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    }

    if (br.ue() > 12) return -1; // log2_max_frame_num_minus4
    const uint32_t poc_type = br.ue();
    if (poc_type > 2) return -1;
    if (poc_type == 0) {
        if (br.ue() > 12) return -1; // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br.flag(); // delta_pic_order_always_zero_flag
        br.se();   // offset_for_non_ref_pic
        br.se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = br.ue();
        if (cycle > 255) return -1;
        for (uint32_t i = 0; i < cycle && !br.overrun(); ++i) br.se();
    }

    const uint32_t max_ref_frames = br.ue();
    if (max_ref_frames > INT32_MAX) return -1;
    br.flag(); // gaps_in_frame_num_value_allowed_flag
    const uint64_t width_mbs = uint64_t{br.ue()} + 1;
    const uint64_t height_map_units = uint64_t{br.ue()} + 1;
    const bool frame_mbs_only = br.flag();
    if (!frame_mbs_only) br.flag(); // mb_adaptive_frame_field_flag
    br.flag(); // direct_8x8_inference_flag

    // Crop units follow ChromaArrayType; field-coded streams count in field
    // lines, so vertical units and map units both cover two frame lines.
    const uint64_t fields = frame_mbs_only ? 1 : 2;
    const uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    const uint64_t crop_x = chroma_array_type == 0 || chroma_array_type == 3 ? 1 : 2;
    const uint64_t crop_y = (chroma_array_type == 1 ? 2 : 1) * fields;
    uint64_t crop_w = 0, crop_h = 0;
    if (br.flag()) { // frame_cropping_flag
        const uint64_t left = br.ue(), right = br.ue(), top = br.ue(), bottom = br.ue();
        crop_w = crop_x * (left + right);
        crop_h = crop_y * (top + bottom);
    }
    const uint64_t full_w = width_mbs * 16;
    const uint64_t full_h = height_map_units * fields * 16;
    if (full_w > INT32_MAX || full_h > INT32_MAX || crop_w >= full_w || crop_h >= full_h) return -1;

    int32_t frame_interval_us = 0;
    if (br.flag()) { // vui_parameters_present_flag
        if (br.flag()) { // aspect_ratio_info_present_flag
            if (br.u(8) == 255) { // Extended_SAR
                br.u(16);
                br.u(16);
            }
        }
        if (br.flag()) br.flag(); // overscan info
        if (br.flag()) { // video_signal_type_present_flag
            br.u(3);
            br.flag();
            if (br.flag()) br.u(24); // colour description
        }
        if (br.flag()) { // chroma_loc_info_present_flag
            br.ue();
            br.ue();
        }
        if (br.flag()) { // timing_info_present_flag
            const uint64_t units = br.u(32);
            const uint64_t scale = br.u(32);
            if (br.overrun()) return -1;
            if (scale == 0) return -1;
            // One frame is two ticks; rounded to the nearest microsecond.
            const uint64_t us = (units * 4000000 + scale) / (2 * scale);
            if (us > INT32_MAX) return -1;
            frame_interval_us = static_cast<int32_t>(us);
        }
    }
    if (br.overrun()) return -1;

    sps->width = static_cast<int32_t>(full_w - crop_w);
    sps->height = static_cast<int32_t>(full_h - crop_h);
    sps->frame_interval_us = frame_interval_us;
    sps->max_ref_frames = static_cast<int32_t>(max_ref_frames);
    return 0;
}

extern "C" int32_t mfmt_video_h264_decode_slice(const uint8_t *nal, uint32_t len, int32_t *first_mb) {
    if (!nal || !first_mb || len < 2) return -1;
    mfmt__h264_bits br(nal + 1, len - 1);
    const uint32_t v = br.ue();
    if (br.overrun() || v > INT32_MAX) return -1;
    *first_mb = static_cast<int32_t>(v);
    return 0;
}
