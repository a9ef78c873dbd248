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

// hrd_parameters(): read past, nothing kept.
void skip_hrd(mfmt__h264_bits &br) {
    const uint32_t cpb_cnt = br.ue() + 1;
    br.u(8); // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < cpb_cnt && i < 32 && !br.overrun(); ++i) {
        br.ue();
        br.ue();
        br.flag();
    }
    br.u(20); // four 5-bit lengths
}

} // namespace

extern "C" int32_t mfmt_video_h264_decode_sps_params(const uint8_t *nal, uint32_t len,
                                                     mfmt_video_h264_sps_params *out) {
    // Header, profile, constraint flags, level and at least one more byte.
    if (!nal || !out || len < 5) return -1;
    if ((nal[0] & 0x1F) != 7) return -1;
    mfmt__h264_bits br(nal + 1, len - 1);
    mfmt_video_h264_sps_params p{};

    p.profile_idc = br.u(8);
    p.constraint_flags = br.u(8);
    p.level_idc = br.u(8);
    p.sps_id = br.ue();
    if (p.sps_id > 31) return -1;

    p.chroma_format_idc = 1; // inferred 4:2:0 when absent
    p.bit_depth_luma = p.bit_depth_chroma = 8;
    if (has_chroma_info(p.profile_idc)) {
        p.chroma_format_idc = br.ue();
        if (p.chroma_format_idc > 3) return -1;
        if (p.chroma_format_idc == 3) p.separate_colour_plane_flag = br.flag();
        // The standard stops at 14 bits; larger values are kept as read
        // (saturated) for the caller to refuse.
        const uint32_t luma = br.ue(), chroma = br.ue();
        p.bit_depth_luma = luma > 1000 ? 1008 : luma + 8;
        p.bit_depth_chroma = chroma > 1000 ? 1008 : chroma + 8;
        br.flag(); // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) { // seq_scaling_matrix_present_flag
            const int lists = p.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !br.overrun(); ++i)
                if (br.flag()) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    }

    const uint32_t frame_num_bits = br.ue();
    if (frame_num_bits > 12) return -1; // log2_max_frame_num_minus4
    p.log2_max_frame_num = frame_num_bits + 4;
    p.pic_order_cnt_type = br.ue();
    if (p.pic_order_cnt_type > 2) return -1;
    if (p.pic_order_cnt_type == 0) {
        const uint32_t lsb_bits = br.ue();
        if (lsb_bits > 12) return -1; // log2_max_pic_order_cnt_lsb_minus4
        p.log2_max_pic_order_cnt_lsb = lsb_bits + 4;
    } else if (p.pic_order_cnt_type == 1) {
        p.delta_pic_order_always_zero_flag = br.flag();
        // Offsets beyond 32 bits are outside what the standard allows.
        auto se32 = [&br](int32_t &v) {
            const int64_t x = br.se();
            if (x < INT32_MIN + 1 || x > INT32_MAX) return false;
            v = static_cast<int32_t>(x);
            return true;
        };
        if (!se32(p.offset_for_non_ref_pic) || !se32(p.offset_for_top_to_bottom_field)) return -1;
        p.num_ref_frames_in_pic_order_cnt_cycle = br.ue();
        if (p.num_ref_frames_in_pic_order_cnt_cycle > 255) return -1;
        for (uint32_t i = 0; i < p.num_ref_frames_in_pic_order_cnt_cycle && !br.overrun(); ++i)
            if (!se32(p.offset_for_ref_frame[i])) return -1;
    }

    p.max_num_ref_frames = br.ue();
    if (p.max_num_ref_frames > INT32_MAX) return -1;
    br.flag(); // gaps_in_frame_num_value_allowed_flag
    const uint64_t width_mbs = uint64_t{br.ue()} + 1;
    const uint64_t height_map_units = uint64_t{br.ue()} + 1;
    p.frame_mbs_only_flag = br.flag();
    if (!p.frame_mbs_only_flag) br.flag(); // mb_adaptive_frame_field_flag
    br.flag(); // direct_8x8_inference_flag

    // Crop units follow ChromaArrayType; field-coded streams count in field
    // lines, so vertical units and map units both cover two frame lines.
    const uint64_t fields = p.frame_mbs_only_flag ? 1 : 2;
    const uint32_t chroma_array_type = p.separate_colour_plane_flag ? 0 : p.chroma_format_idc;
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

    p.max_num_reorder_frames = -1;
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
            p.num_units_in_tick = br.u(32);
            p.time_scale = br.u(32);
            if (br.overrun() || p.time_scale == 0) return -1;
        }
        // What follows only serves the reorder depth; a VUI cut short
        // after the timing (as some encoders write it) leaves it unknown.
        mfmt__h264_bits rest = br;
        if (p.time_scale) p.fixed_frame_rate_flag = rest.flag();
        const bool nal_hrd = rest.flag();
        if (nal_hrd) skip_hrd(rest);
        const bool vcl_hrd = rest.flag();
        if (vcl_hrd) skip_hrd(rest);
        if (nal_hrd || vcl_hrd) rest.flag(); // low_delay_hrd_flag
        rest.flag();                         // pic_struct_present_flag
        if (rest.flag()) {                   // bitstream_restriction_flag
            rest.flag();
            for (int i = 0; i < 4; ++i) rest.ue();
            const uint32_t reorder = rest.ue();
            const uint32_t dpb = rest.ue();
            if (!rest.overrun() && reorder <= 16 && reorder <= dpb) p.max_num_reorder_frames = static_cast<int32_t>(reorder);
        }
    }
    if (br.overrun()) return -1;

    p.width = static_cast<int32_t>(full_w - crop_w);
    p.height = static_cast<int32_t>(full_h - crop_h);
    *out = p;
    return 0;
}

extern "C" int32_t mfmt_video_h264_decode_sps(const uint8_t *nal, uint32_t len, mfmt_video_h264_sps *sps) {
    if (!sps) return -1;
    mfmt_video_h264_sps_params p;
    if (mfmt_video_h264_decode_sps_params(nal, len, &p) != 0) return -1;
    int32_t frame_interval_us = 0;
    if (p.time_scale) {
        // One frame is two ticks; rounded to the nearest microsecond.
        const uint64_t units = p.num_units_in_tick, scale = p.time_scale;
        const uint64_t us = (units * 4000000 + scale) / (2 * scale);
        if (us > INT32_MAX) return -1;
        frame_interval_us = static_cast<int32_t>(us);
    }
    sps->width = p.width;
    sps->height = p.height;
    sps->frame_interval_us = frame_interval_us;
    sps->max_ref_frames = static_cast<int32_t>(p.max_num_ref_frames);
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
