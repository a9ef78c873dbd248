// Picture order: the PPS head, slice headers up to the reference marking,
// and the picture order count of the three pic_order_cnt_types. Nothing
// here logs: callers meet these on every picture.
#include "esparse.h"
#include "h264_bits.h"

#include <cstdint>

namespace {

// Narrows a signed Exp-Golomb value to 32 bits, leaving v untouched when it does not fit. Running
// out of bits is not reported here: the reader then yields 0 and this returns true, so the caller
// still has to test overrun().
bool se32(mfmt__h264_bits &br, int32_t &v) {
    const int64_t x = br.se();
    if (x < INT32_MIN + 1 || x > INT32_MAX) return false;
    v = static_cast<int32_t>(x);
    return true;
}

// Smallest b with 2^b >= n, so 5 and 8 both give 3, and 0 or 1 give 0. The shift is done in 64
// bits so the loop still ends for n above 2^31.
uint32_t ceil_log2(uint32_t n) {
    uint32_t b = 0;
    while ((uint64_t{1} << b) < n) ++b;
    return b;
}

// Values of slice_type modulo 5; types 5 to 9 name the same kinds as 0 to 4.
enum slice_kind { k_p = 0, k_b = 1, k_i = 2, k_sp = 3, k_si = 4 };

// ref_pic_list_modification() for one list.
bool skip_list_modification(mfmt__h264_bits &br) {
    // A clear flag means the list keeps its default order and no entries follow.
    if (!br.flag()) return true;
    // Only the end code 3 counts as success. Running out of data or out of iterations falls
    // through to false.
    for (int i = 0; i < 100 && !br.overrun(); ++i) { // 32 entries at most, and the end
        const uint32_t idc = br.ue();
        if (idc == 3) return true;
        if (idc > 5) return false;
        br.ue(); // abs_diff_pic_num_minus1, long_term_pic_num or abs_diff_view_idx_minus1
    }
    return false;
}

// Steps over the weight entries of one reference list. Nothing is kept; the reads exist to leave
// the reader at the marking syntax that follows the table.
bool skip_weights(mfmt__h264_bits &br, uint32_t refs, bool chroma) {
    for (uint32_t i = 0; i < refs && !br.overrun(); ++i) {
        if (br.flag()) {
            br.se();
            br.se();
        }
        // Chroma carries a weight and an offset for both Cb and Cr, hence four values. Without
        // chroma the flag itself is absent from the stream and must not be read.
        if (chroma && br.flag())
            for (int j = 0; j < 4; ++j) br.se();
    }
    return !br.overrun();
}

} // namespace

// Fills a local copy and stores it only after the last check, so out keeps its old contents on
// failure. The length test guarantees a payload byte after the header and keeps len - 1 from
// wrapping.
extern "C" int32_t mfmt_video_h264_decode_pps(const uint8_t *nal, uint32_t len, mfmt_video_h264_pps *out) {
    if (!nal || !out || len < 2 || (nal[0] & 0x1F) != 8) return -1;
    mfmt__h264_bits br(nal + 1, len - 1);
    mfmt_video_h264_pps p{};
    p.pps_id = br.ue();
    p.sps_id = br.ue();
    if (p.pps_id > 255 || p.sps_id > 31) return -1;
    p.entropy_coding_mode_flag = br.flag();
    p.bottom_field_pic_order_in_frame_present_flag = br.flag();
    // ue() never returns more than 0xFFFFFFFE, so adding 1 cannot wrap to 0 and slip past the
    // limit of 8. The same holds for the reference counts below.
    const uint32_t groups = br.ue() + 1;
    if (groups > 8) return -1;
    // The slice group map is parsed only to reach the fields behind it; its length depends on the
    // map type.
    if (groups > 1) {
        const uint32_t map_type = br.ue();
        if (map_type == 0) {
            for (uint32_t i = 0; i < groups; ++i) br.ue(); // run_length_minus1
        } else if (map_type == 2) {
            // One rectangle fewer than there are groups, because the last group takes whatever the
            // rectangles leave over.
            for (uint32_t i = 0; i + 1 < groups; ++i) {
                br.ue(); // top_left
                br.ue(); // bottom_right
            }
        } else if (map_type >= 3 && map_type <= 5) {
            br.flag();
            br.ue();
        } else if (map_type == 6) {
            const uint32_t units = br.ue() + 1;
            const uint32_t bits = ceil_log2(groups);
            // units comes straight from the stream and may be huge, so the overrun test is what
            // bounds this loop. Each id takes ceil_log2(groups) bits, for example 3 bits for 5
            // groups.
            for (uint32_t i = 0; i < units && !br.overrun(); ++i) br.u(static_cast<int>(bits));
        } else if (map_type > 6) {
            return -1;
        }
    }
    p.num_ref_idx_default_active[0] = br.ue() + 1;
    p.num_ref_idx_default_active[1] = br.ue() + 1;
    if (p.num_ref_idx_default_active[0] > 32 || p.num_ref_idx_default_active[1] > 32) return -1;
    p.weighted_pred_flag = br.flag();
    p.weighted_bipred_idc = br.u(2);
    if (p.weighted_bipred_idc > 2) return -1;
    br.se(); // pic_init_qp_minus26
    br.se(); // pic_init_qs_minus26
    br.se(); // chroma_qp_index_offset
    br.flag(); // deblocking_filter_control_present_flag
    br.flag(); // constrained_intra_pred_flag
    p.redundant_pic_cnt_present_flag = br.flag();
    // Reads past the end return 0 instead of failing, so this one check covers every field above.
    if (br.overrun()) return -1;
    *out = p;
    return 0;
}

// Reads just the three leading fields, which can be decoded without any parameter set. That lets a
// caller find the right PPS and SPS before decoding the full header.
extern "C" int32_t mfmt_video_h264_slice_pps_id(const uint8_t *nal, uint32_t len, uint32_t *pps_id) {
    if (!nal || !pps_id || len < 2) return -1;
    const uint32_t type = nal[0] & 0x1F;
    if (type != 1 && type != 5) return -1;
    mfmt__h264_bits br(nal + 1, len - 1);
    br.ue(); // first_mb_in_slice
    br.ue(); // slice_type
    const uint32_t id = br.ue();
    // A truncated slice would otherwise pass as id 0, since ue() returns 0 on overrun.
    if (br.overrun() || id > 255) return -1;
    *pps_id = id;
    return 0;
}

// Walks the header in bitstream order. Many fields are read and dropped, because a skipped or
// extra read would shift everything after it, including the marking operations. out is written
// only on success.
extern "C" int32_t mfmt_video_h264_decode_slice_header(const uint8_t *nal, uint32_t len,
                                                       const mfmt_video_h264_sps_params *sps,
                                                       const mfmt_video_h264_pps *pps,
                                                       mfmt_video_h264_slice_header *out) {
    if (!nal || !sps || !pps || !out || len < 2) return -1;
    mfmt_video_h264_slice_header s{};
    s.nal_unit_type = nal[0] & 0x1F;
    s.nal_ref_idc = (nal[0] >> 5) & 3;
    if (s.nal_unit_type != 1 && s.nal_unit_type != 5) return -1;
    const bool idr = s.nal_unit_type == 5;
    mfmt__h264_bits br(nal + 1, len - 1);
    s.first_mb_in_slice = br.ue();
    s.slice_type = br.ue();
    s.pps_id = br.ue();
    if (br.overrun() || s.slice_type > 9 || s.pps_id > 255) return -1;
    // Checked before any field whose presence or width depends on the parameter sets; the wrong
    // set would misread the rest without an error.
    if (s.pps_id != pps->pps_id || pps->sps_id != sps->sps_id) return -2;
    // These widths go to u() as bit counts, so the caller's struct is range-checked first.
    if (sps->log2_max_frame_num < 4 || sps->log2_max_frame_num > 16 || sps->pic_order_cnt_type > 2 ||
        (sps->pic_order_cnt_type == 0 &&
         (sps->log2_max_pic_order_cnt_lsb < 4 || sps->log2_max_pic_order_cnt_lsb > 16)))
        return -1;
    const int kind = static_cast<int>(s.slice_type % 5);
    if (sps->separate_colour_plane_flag) br.u(2); // colour_plane_id
    s.frame_num = br.u(static_cast<int>(sps->log2_max_frame_num));
    if (!sps->frame_mbs_only_flag) {
        s.field_pic_flag = br.flag();
        if (s.field_pic_flag) s.bottom_field_flag = br.flag();
    }
    if (idr) s.idr_pic_id = br.ue();
    // A separate bottom-field delta exists only for frames; a field carries just its own count.
    const bool frame_bottom = pps->bottom_field_pic_order_in_frame_present_flag && !s.field_pic_flag;
    if (sps->pic_order_cnt_type == 0) {
        s.pic_order_cnt_lsb = br.u(static_cast<int>(sps->log2_max_pic_order_cnt_lsb));
        if (frame_bottom && !se32(br, s.delta_pic_order_cnt_bottom)) return -1;
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        if (!se32(br, s.delta_pic_order_cnt[0])) return -1;
        if (frame_bottom && !se32(br, s.delta_pic_order_cnt[1])) return -1;
    }
    if (pps->redundant_pic_cnt_present_flag) br.ue();
    if (kind == k_b) br.flag(); // direct_spatial_mv_pred_flag
    // The PPS defaults hold unless the slice overrides them. The final counts decide how many
    // weight entries are skipped below.
    uint32_t refs[2] = {pps->num_ref_idx_default_active[0], pps->num_ref_idx_default_active[1]};
    if (kind == k_p || kind == k_sp || kind == k_b) {
        if (br.flag()) { // num_ref_idx_active_override_flag
            refs[0] = br.ue() + 1;
            if (kind == k_b) refs[1] = br.ue() + 1;
        }
        if (refs[0] > 32 || refs[1] > 32) return -1;
    }
    if (kind != k_i && kind != k_si && !skip_list_modification(br)) return -1;
    if (kind == k_b && !skip_list_modification(br)) return -1;
    // The table is present for P and SP slices under weighted_pred_flag, and for B slices only
    // when weighted_bipred_idc is 1.
    if ((pps->weighted_pred_flag && (kind == k_p || kind == k_sp)) || (pps->weighted_bipred_idc == 1 && kind == k_b)) {
        const bool chroma = !sps->separate_colour_plane_flag && sps->chroma_format_idc != 0;
        br.ue(); // luma_log2_weight_denom
        if (chroma) br.ue();
        if (!skip_weights(br, refs[0], chroma)) return -1;
        if (kind == k_b && !skip_weights(br, refs[1], chroma)) return -1;
    }
    if (s.nal_ref_idc != 0) { // dec_ref_pic_marking()
        if (idr) {
            br.flag(); // no_output_of_prior_pics_flag
            br.flag(); // long_term_reference_flag
        } else if (br.flag()) { // adaptive_ref_pic_marking_mode_flag
            // Operations run until a 0. Their operand counts differ: operation 3 has two,
            // operation 5 none, the others one. On overrun ue() returns 0, which ends the loop,
            // and the check after the marking rejects the slice.
            for (int i = 0;; ++i) {
                const uint32_t op = br.ue();
                if (op == 0) break;
                if (op > 6 || i > 66 || br.overrun()) return -1;
                if (op == 5) s.mmco5 = 1;
                if (op == 1 || op == 3) br.ue();
                if (op == 2) br.ue();
                if (op == 3 || op == 6) br.ue();
                if (op == 4) br.ue();
            }
        }
    }
    if (br.overrun()) return -1;
    *out = s;
    return 0;
}

// Computes both field counts by the SPS's count type, picks the one to report, then stores the
// state the next picture needs. That state makes the call order matter: repeating or skipping a
// picture can change later results.
extern "C" int32_t mfmt_video_h264_decode_poc(mfmt_video_h264_poc_ctx *ctx, const mfmt_video_h264_sps_params *sps,
                                              const mfmt_video_h264_slice_header *s, int32_t *poc) {
    if (!ctx || !sps || !s || !poc || sps->pic_order_cnt_type > 2 || sps->log2_max_frame_num < 4 ||
        sps->log2_max_frame_num > 16)
        return -1;
    const bool idr = s->nal_unit_type == 5;
    if (!ctx->started && !idr) return -1;
    const bool ref = s->nal_ref_idc != 0;
    const bool field = s->field_pic_flag != 0;
    const bool bottom = field && s->bottom_field_flag;
    const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
    if (s->frame_num >= max_frame_num) return -1;
    // Counts stay within 32 bits for valid streams; the sums are taken in
    // 64 bits so hostile ones cannot overflow, and refused past 32.
    int64_t top = 0, bot = 0;
    int64_t frame_num_offset = 0;
    if (sps->pic_order_cnt_type == 0) {
        if (sps->log2_max_pic_order_cnt_lsb < 4 || sps->log2_max_pic_order_cnt_lsb > 16) return -1;
        const int64_t max_lsb = int64_t{1} << sps->log2_max_pic_order_cnt_lsb;
        const int64_t lsb = s->pic_order_cnt_lsb;
        if (lsb >= max_lsb) return -1;
        // An IDR picture restarts the count, so whatever ctx holds from earlier pictures is
        // ignored.
        int64_t prev_msb = idr ? 0 : ctx->prev_poc_msb;
        int64_t prev_lsb = idr ? 0 : ctx->prev_poc_lsb;
        int64_t msb = prev_msb;
        // The lsb wraps, so a jump of about half its range is taken as a carry or borrow. With
        // max_lsb 16, previous msb 0 and lsb 14, a new lsb of 2 is 12 lower, so msb becomes 16 and
        // the count 18. From msb 16 and lsb 1, a new lsb of 15 gives msb 0 and count 15.
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) msb = prev_msb - max_lsb;
        if (msb < INT32_MIN || msb > INT32_MAX) return -1;
        top = msb + lsb;
        bot = field ? msb + lsb : top + s->delta_pic_order_cnt_bottom;
        // Non-reference pictures leave the prediction base alone, so later pictures are measured
        // from the last reference picture.
        if (ref) {
            ctx->prev_poc_msb = static_cast<int32_t>(msb);
            ctx->prev_poc_lsb = static_cast<int32_t>(lsb);
        }
    } else {
        // A frame_num lower than the previous one means it wrapped. With max_frame_num 16, going
        // from 15 to 0 adds 16 to the offset, so offset plus frame_num keeps rising.
        if (idr) frame_num_offset = 0;
        else if (ctx->prev_frame_num > s->frame_num) frame_num_offset = int64_t{ctx->prev_frame_num_offset} + max_frame_num;
        else frame_num_offset = ctx->prev_frame_num_offset;
        if (sps->pic_order_cnt_type == 1) {
            const uint32_t n = sps->num_ref_frames_in_pic_order_cnt_cycle;
            if (n > 255) return -1;
            // An empty cycle forces 0 here, which also keeps the divisions by n below from being
            // reached with n equal to 0.
            int64_t abs_frame_num = n != 0 ? frame_num_offset + s->frame_num : 0;
            if (!ref && abs_frame_num > 0) abs_frame_num -= 1;
            int64_t expected = 0;
            if (abs_frame_num > 0) {
                int64_t delta_per_cycle = 0;
                for (uint32_t i = 0; i < n; ++i) delta_per_cycle += sps->offset_for_ref_frame[i];
                // Whole cycles are added by multiplication and the remainder by summing. With
                // offsets {2, 4} and abs_frame_num 5, cycle is 2 and in_cycle 0, giving 2 * 6 + 2
                // = 14.
                const int64_t cycle = (abs_frame_num - 1) / n;
                const int64_t in_cycle = (abs_frame_num - 1) % n;
                expected = cycle * delta_per_cycle;
                for (int64_t i = 0; i <= in_cycle; ++i) expected += sps->offset_for_ref_frame[i];
            }
            if (!ref) expected += sps->offset_for_non_ref_pic;
            if (!field) {
                top = expected + s->delta_pic_order_cnt[0];
                bot = top + sps->offset_for_top_to_bottom_field + s->delta_pic_order_cnt[1];
            } else if (!bottom) {
                top = bot = expected + s->delta_pic_order_cnt[0];
            } else {
                top = bot = expected + sps->offset_for_top_to_bottom_field + s->delta_pic_order_cnt[0];
            }
        } else {
            // Output order equals decoding order here. With offset 0 and frame_num 3, a reference
            // picture gets 6 and a non-reference one 5, just ahead of it.
            const int64_t t = idr ? 0 : ref ? 2 * (frame_num_offset + s->frame_num) : 2 * (frame_num_offset + s->frame_num) - 1;
            top = bot = t;
        }
    }
    const int64_t v = field ? (bottom ? bot : top) : (top < bot ? top : bot);
    if (v < INT32_MIN || v > INT32_MAX || frame_num_offset > INT32_MAX) return -1;
    *poc = static_cast<int32_t>(v);
    ctx->prev_frame_num_offset = static_cast<int32_t>(frame_num_offset);
    ctx->prev_frame_num = s->frame_num;
    if (s->mmco5) {
        // The picture's counts become relative to itself; the next ones
        // count on from there.
        ctx->prev_frame_num = 0;
        ctx->prev_frame_num_offset = 0;
        // For a frame the top count is kept relative to the smaller of the two: top 20 and bottom
        // 18 leave an lsb of 2. For a single field the result is 0.
        if (sps->pic_order_cnt_type == 0 && ref) {
            ctx->prev_poc_msb = 0;
            ctx->prev_poc_lsb = bottom ? 0 : static_cast<int32_t>(top - v);
        }
    }
    // Set only once a picture has been accepted, so non-IDR pictures stay refused until an IDR
    // picture succeeds.
    ctx->started = 1;
    return 0;
}
