// H.265 SPS (through the VUI) and PPS head. The readers go through the
// emulation-prevention-aware bit reader of the H.264 side, which is the
// same for both codecs, and log nothing: callers meet these per picture.
#include "esparse.h"
#include "h264_bits.h"

#include <cstdint>

namespace {

using bits = mfmt__h264_bits;

// profile_tier_level(1, max_sub_layers_minus1): the general part kept.
bool read_ptl(bits &br, uint32_t max_sub_layers_minus1, mfmt_video_h265_sps &p) {
    p.profile_space = br.u(2);
    p.tier_flag = br.u(1);
    p.profile_idc = br.u(5);
    p.profile_compatibility_flags = br.u(32);
    // The 48 constraint bits arrive as 16 and then 32; the first part lands in bits 47 to 32, the
    // second below it.
    p.constraint_indicator_flags = uint64_t{br.u(16)} << 32;
    p.constraint_indicator_flags |= br.u(32);
    p.level_idc = br.u(8);
    // The presence flags of the sub-layers all come before the first sub-layer's data, so they are
    // kept until the second loop. Seven slots suffice because the caller refuses a
    // max_sub_layers_minus1 above 6.
    bool profile_present[7] = {}, level_present[7] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.flag();
        level_present[i] = br.flag();
    }
    // Flag pairs are padded to eight when there are sub-layers: with max_sub_layers_minus1 = 2,
    // two pairs and six 2-bit skips make 16 bits.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.u(2); // reserved_zero_2bits
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
            br.u(32); // space, tier, profile, first 24 compatibility flags
            br.u(32); // last 8 compatibility flags, 24 constraint flags
            br.u(24); // 24 more constraint flags
        }
        if (level_present[i]) br.u(8);
    }
    return !br.overrun();
}

// Keeps no values: the lists are walked to bring the reader to the field after them. False means a
// value out of range or data that ran out.
bool skip_scaling_list_data(bits &br) {
    for (uint32_t size_id = 0; size_id < 4; ++size_id) {
        // Size 3 steps by 3, so it codes matrices 0 and 3 where the other sizes code 0 to 5.
        for (uint32_t matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            if (!br.flag()) { // scaling_list_pred_mode_flag
                // The delta counts lists backwards and must not reach before the first one. For
                // size 3, matrix 3 is the second list, so 3 / 3 = 1 is the largest delta.
                if (br.ue() > matrix_id / (size_id == 3 ? 3 : 1)) return false; // pred_matrix_id_delta
            } else {
                const uint32_t coefs = size_id == 0 ? 16 : 64;
                if (size_id > 1) {
                    const int64_t dc = br.se(); // scaling_list_dc_coef_minus8
                    if (dc < -7 || dc > 247) return false;
                }
                for (uint32_t i = 0; i < coefs && !br.overrun(); ++i) {
                    const int64_t d = br.se(); // scaling_list_delta_coef
                    if (d < -128 || d > 127) return false;
                }
            }
            if (br.overrun()) return false;
        }
    }
    return true;
}

// st_ref_pic_set(idx) of an SPS: num_delta[] holds NumDeltaPocs of the
// sets before it, and receives this one's.
bool read_st_rps(bits &br, uint32_t idx, uint32_t *num_delta) {
    // The first set has nothing to predict from, so its flag is not coded; the short circuit keeps
    // that bit unread.
    bool inter = idx != 0 && br.flag(); // inter_ref_pic_set_prediction_flag
    if (inter) {
        // delta_idx_minus1 is only coded in slice headers, so the
        // reference is the set before this one.
        const uint32_t ref = idx - 1;
        br.flag(); // delta_rps_sign
        if (br.ue() > 32767) return false; // abs_delta_rps_minus1
        uint32_t n = 0;
        // The inclusive bound is deliberate: there is one entry per delta of the reference set and
        // one for the reference itself. A reference with 3 deltas gives 4 entries.
        for (uint32_t j = 0; j <= num_delta[ref] && !br.overrun(); ++j) {
            const bool used = br.flag();
            // The second flag is coded only when the first is 0; otherwise it counts as 1 and no
            // bit may be consumed.
            const bool use = used || br.flag(); // use_delta_flag
            n += use;
        }
        if (n > 16) return false;
        num_delta[idx] = n;
    } else {
        const uint32_t neg = br.ue(), pos = br.ue();
        // Both counts are tested alone first, so that the 32-bit sum cannot wrap to a small number
        // and pass.
        if (neg > 16 || pos > 16 || neg + pos > 16) return false;
        for (uint32_t i = 0; i < neg + pos && !br.overrun(); ++i) {
            if (br.ue() > 32767) return false; // delta_poc_s0/s1_minus1
            br.flag();                         // used_by_curr_pic_s0/s1_flag
        }
        num_delta[idx] = neg + pos;
    }
    return !br.overrun();
}

// Has no result of its own: on overrun the loop stops, and the final check in skip_hrd reports it.
void skip_sub_layer_hrd(bits &br, uint32_t cpb_cnt, bool sub_pic) {
    for (uint32_t j = 0; j < cpb_cnt && !br.overrun(); ++j) {
        br.ue(); // bit_rate_value_minus1
        br.ue(); // cpb_size_value_minus1
        if (sub_pic) {
            br.ue();
            br.ue();
        }
        br.flag(); // cbr_flag
    }
}

// Walks the HRD parameters without keeping them. The nal and vcl flags decide whether the common
// lengths are present and how many sub-layer tables follow in each turn.
bool skip_hrd(bits &br, uint32_t max_sub_layers_minus1) {
    const bool nal = br.flag(), vcl = br.flag();
    bool sub_pic = false;
    if (nal || vcl) {
        sub_pic = br.flag();
        if (sub_pic) br.u(19); // tick divisor, three lengths and a flag
        br.u(8);               // bit_rate_scale, cpb_size_scale
        if (sub_pic) br.u(4);  // cpb_size_du_scale
        br.u(15);              // three delay lengths
    }
    for (uint32_t i = 0; i <= max_sub_layers_minus1 && !br.overrun(); ++i) {
        const bool fixed_general = br.flag();
        // A rate fixed in general is also fixed within the sequence, so the second flag is coded
        // only when the first is 0.
        const bool fixed_within = fixed_general || br.flag();
        bool low_delay = false;
        if (fixed_within) {
            if (br.ue() > 2047) return false; // elemental_duration_in_tc_minus1
        } else {
            low_delay = br.flag();
        }
        // The count is not coded for low delay; a single entry is then implied.
        uint32_t cpb_cnt = 1;
        if (!low_delay) {
            cpb_cnt = br.ue() + 1;
            if (cpb_cnt > 32) return false;
        }
        if (nal) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
        if (vcl) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
    }
    return !br.overrun();
}

// Most fields are read just to keep the position right. On false, p may be partly filled, which is
// harmless since the caller then drops it.
bool read_vui(bits &br, uint32_t max_sub_layers_minus1, mfmt_video_h265_sps &p) {
    if (br.flag() && br.u(8) == 255) br.u(32); // aspect ratio, Extended_SAR
    if (br.flag()) br.flag();                  // overscan info
    if (br.flag()) {                           // video_signal_type_present_flag
        br.u(4);                               // video_format, video_full_range_flag
        if (br.flag()) br.u(24);               // colour description
    }
    if (br.flag()) { // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    br.flag(); // neutral_chroma_indication_flag
    p.field_seq_flag = br.flag();
    br.flag(); // frame_field_info_present_flag
    if (br.flag())
        for (int i = 0; i < 4; ++i) br.ue(); // default display window
    if (br.flag()) {                         // vui_timing_info_present_flag
        p.num_units_in_tick = br.u(32);
        p.time_scale = br.u(32);
        // Both numbers form a ratio, such as 60000 / 1001 for the rate, so a zero in either is
        // refused.
        if (br.overrun() || p.num_units_in_tick == 0 || p.time_scale == 0) return false;
        if (br.flag() && br.ue() > 0xFFFFFFFDu) return false; // POC proportional to timing
        if (br.flag() && !skip_hrd(br, max_sub_layers_minus1)) return false;
    }
    if (br.flag()) { // bitstream_restriction_flag
        br.u(3);     // tiles fixed, motion vectors over boundaries, restricted lists
        p.min_spatial_segmentation_idc = br.ue();
        if (p.min_spatial_segmentation_idc > 4095) return false;
        for (int i = 0; i < 4; ++i) br.ue(); // bytes and bits per picture, mv lengths
    }
    return !br.overrun();
}

} // namespace

// Parses into a local copy and writes *out only after the last check, so a failure (-1) leaves the
// caller's structure as it was. Fields have no fixed offsets: one skipped or misread shifts the
// rest.
extern "C" int32_t mfmt_video_h265_decode_sps(const uint8_t *nal, uint32_t len, mfmt_video_h265_sps *out) {
    mfmt_video_h265_nal_header h{};
    if (!out || mfmt_video_h265_decode_nal_header(nal, len, &h) != 0 || h.nal_unit_type != MFMT_H265_NAL_SPS)
        return -1;
    bits br(nal + 2, len - 2);
    mfmt_video_h265_sps p{};
    p.vps_id = br.u(4);
    const uint32_t max_sub_layers_minus1 = br.u(3);
    // Three bits can hold 7; refusing it here keeps the sub-layer arrays in read_ptl within
    // bounds.
    if (max_sub_layers_minus1 > 6) return -1;
    p.max_sub_layers = max_sub_layers_minus1 + 1;
    p.temporal_id_nesting_flag = br.u(1);
    if (!read_ptl(br, max_sub_layers_minus1, p)) return -1;
    p.sps_id = br.ue();
    if (p.sps_id > 15) return -1;
    p.chroma_format_idc = br.ue();
    if (p.chroma_format_idc > 3) return -1;
    if (p.chroma_format_idc == 3) p.separate_colour_plane_flag = br.u(1);
    p.pic_width = br.ue();
    p.pic_height = br.ue();
    uint64_t win[4] = {};
    if (br.flag())
        for (auto &w : win) w = br.ue();
    const uint32_t luma = br.ue(), chroma = br.ue();
    if (luma > 8 || chroma > 8) return -1;
    p.bit_depth_luma = luma + 8;
    p.bit_depth_chroma = chroma + 8;
    const uint32_t lsb = br.ue();
    if (lsb > 12) return -1;
    p.log2_max_pic_order_cnt_lsb = lsb + 4;
    const bool ordering_all = br.flag();
    // Without the flag one triple is coded, for the highest sub-layer, and the loop runs once.
    // With it, later turns overwrite earlier ones, so the highest sub-layer's values remain either
    // way.
    for (uint32_t i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
        const uint32_t dpb = br.ue(), reorder = br.ue(), latency = br.ue();
        if (dpb > 15 || reorder > dpb || latency == 0xFFFFFFFEu) return -1;
        p.max_dec_pic_buffering = dpb + 1;
        p.max_num_reorder_pics = reorder;
        p.max_latency_increase_plus1 = latency;
    }
    const uint32_t min_cb = br.ue(), diff_cb = br.ue();
    const uint32_t min_tb = br.ue(), diff_tb = br.ue();
    // The CTB must be 16 to 64 samples wide, a log2 of 4 to 6: min_cb = 0 with diff_cb = 3 gives 6
    // and passes, while diff_cb = 0 gives 3 and fails.
    if (min_cb > 3 || diff_cb > 3 || min_cb + 3 + diff_cb > 6 || min_cb + 3 + diff_cb < 4 || min_tb > 3 ||
        diff_tb > 3)
        return -1;
    p.log2_min_cb_size = min_cb + 3;
    p.log2_ctb_size = min_cb + 3 + diff_cb;
    br.ue(); // max_transform_hierarchy_depth_inter
    br.ue(); // max_transform_hierarchy_depth_intra
    // The second flag tells whether lists are coded and exists only if the first is set.
    if (br.flag() && br.flag() && !skip_scaling_list_data(br)) return -1;
    br.flag(); // amp_enabled_flag
    br.flag(); // sample_adaptive_offset_enabled_flag
    if (br.flag()) { // pcm_enabled_flag
        br.u(8);     // PCM bit depths
        br.ue();
        br.ue();
        br.flag();
    }
    p.num_short_term_ref_pic_sets = br.ue();
    if (p.num_short_term_ref_pic_sets > 64) return -1;
    uint32_t num_delta[64] = {};
    // Order matters: a predicted set needs the delta count its predecessor left in num_delta.
    for (uint32_t i = 0; i < p.num_short_term_ref_pic_sets; ++i)
        if (!read_st_rps(br, i, num_delta)) return -1;
    p.long_term_ref_pics_present_flag = br.flag();
    if (p.long_term_ref_pics_present_flag) {
        const uint32_t n = br.ue();
        if (n > 32) return -1;
        // One read takes the POC bits and the used flag together, 9 bits for a log2 of 8.
        for (uint32_t i = 0; i < n && !br.overrun(); ++i) br.u(static_cast<int>(p.log2_max_pic_order_cnt_lsb) + 1);
    }
    p.temporal_mvp_enabled_flag = br.flag();
    br.flag(); // strong_intra_smoothing_enabled_flag
    if (br.flag() && !read_vui(br, max_sub_layers_minus1, p)) return -1;
    if (br.overrun()) return -1;

    // Pictures are whole minimum coding blocks; the window is counted in
    // chroma units of the format.
    const uint32_t cb = 1u << p.log2_min_cb_size;
    if (p.pic_width == 0 || p.pic_height == 0 || p.pic_width % cb || p.pic_height % cb || p.pic_width > 65535 ||
        p.pic_height > 65535)
        return -1;
    // Separately coded planes are cropped like monochrome, in units of one sample.
    const uint32_t array_type = p.separate_colour_plane_flag ? 0 : p.chroma_format_idc;
    const uint64_t sub_w = array_type == 1 || array_type == 2 ? 2 : 1;
    const uint64_t sub_h = array_type == 1 ? 2 : 1;
    // For 4:2:0 at 1920x1088, a bottom offset of 4 crops 2 * 4 = 8 rows and leaves 1080.
    const uint64_t crop_w = sub_w * (win[0] + win[1]), crop_h = sub_h * (win[2] + win[3]);
    if (crop_w >= p.pic_width || crop_h >= p.pic_height) return -1;
    p.width = static_cast<int32_t>(p.pic_width - crop_w);
    p.height = static_cast<int32_t>(p.pic_height - crop_h);
    const uint32_t ctb = 1u << p.log2_ctb_size;
    // Partial CTBs at the right and bottom edges count as whole: 1920x1088 with 64-sample CTBs
    // gives 30 * 17 = 510. The size limit above keeps the product within 32 bits.
    p.pic_size_in_ctbs = ((p.pic_width + ctb - 1) >> p.log2_ctb_size) * ((p.pic_height + ctb - 1) >> p.log2_ctb_size);
    *out = p;
    return 0;
}

// Stops after the default reference counts and leaves the rest of the PPS unread. It needs no SPS;
// sps_id is range-checked but not looked up. As with the SPS, *out is written on success alone.
extern "C" int32_t mfmt_video_h265_decode_pps(const uint8_t *nal, uint32_t len, mfmt_video_h265_pps *out) {
    mfmt_video_h265_nal_header h{};
    if (!out || mfmt_video_h265_decode_nal_header(nal, len, &h) != 0 || h.nal_unit_type != MFMT_H265_NAL_PPS)
        return -1;
    bits br(nal + 2, len - 2);
    mfmt_video_h265_pps p{};
    p.pps_id = br.ue();
    p.sps_id = br.ue();
    if (p.pps_id > 63 || p.sps_id > 15) return -1;
    p.dependent_slice_segments_enabled_flag = br.flag();
    p.output_flag_present_flag = br.flag();
    p.num_extra_slice_header_bits = br.u(3);
    p.sign_data_hiding_enabled_flag = br.flag();
    p.cabac_init_present_flag = br.flag();
    const uint32_t l0 = br.ue(), l1 = br.ue();
    // Overrun is tested before anything is handed out; the stored counts run from 1 to 15.
    if (br.overrun() || l0 > 14 || l1 > 14) return -1;
    p.num_ref_idx_default_active[0] = l0 + 1;
    p.num_ref_idx_default_active[1] = l1 + 1;
    *out = p;
    return 0;
}
