// H.265 slice segment headers up to their picture order count lsb, and the
// picture order count of 8.3.1. Nothing here logs: callers meet these on
// every picture.
#include "esparse.h"
#include "h264_bits.h"

#include <cstdint>

namespace {

// Finds the smallest b with 2^b >= n: 1 gives 0, 5 and 8 both give 3. The 64-bit shift lets the
// loop end for n above 2^31, where b reaches 32, still a width the bit reader accepts.
uint32_t ceil_log2(uint32_t n) {
    uint32_t b = 0;
    while ((uint64_t{1} << b) < n) ++b;
    return b;
}

// Sub-layer non-reference pictures (TRAIL_N, TSA_N, STSA_N, RADL_N,
// RASL_N and the reserved RSV_VCL_N10/12/14) and leading pictures do not
// anchor the next count.
bool anchors_next(uint32_t type, uint32_t temporal_id) {
    if (temporal_id != 0) return false;
    if (type <= 14 && type % 2 == 0) return false;
    // The even leading types are already gone, so this range takes out the odd ones, RADL_R and
    // RASL_R.
    return !(type >= MFMT_H265_NAL_RADL_N && type <= MFMT_H265_NAL_RASL_R);
}

} // namespace

// Reads just far enough to name the PPS, so a caller can pick the parameter sets that the full
// header decode needs. The outputs are written only on success, and the flag pointer may be null.
extern "C" int32_t mfmt_video_h265_slice_pps_id(const uint8_t *nal, uint32_t len, uint32_t *pps_id,
                                                uint32_t *first_slice_segment_in_pic_flag) {
    mfmt_video_h265_nal_header h{};
    if (!pps_id || mfmt_video_h265_decode_nal_header(nal, len, &h) != 0 || !MFMT_H265_IS_VCL(h.nal_unit_type))
        return -1;
    mfmt__h264_bits br(nal + 2, len - 2);
    const uint32_t first = br.u(1);
    if (MFMT_H265_IS_IRAP(h.nal_unit_type)) br.u(1); // no_output_of_prior_pics_flag
    const uint32_t id = br.ue();
    if (br.overrun() || id > 63) return -1;
    *pps_id = id;
    if (first_slice_segment_in_pic_flag) *first_slice_segment_in_pic_flag = first;
    return 0;
}

extern "C" int32_t mfmt_video_h265_decode_slice_header(const uint8_t *nal, uint32_t len,
                                                       const mfmt_video_h265_sps *sps,
                                                       const mfmt_video_h265_pps *pps,
                                                       mfmt_video_h265_slice_header *out) {
    mfmt_video_h265_nal_header h{};
    if (!sps || !pps || !out || mfmt_video_h265_decode_nal_header(nal, len, &h) != 0 ||
        !MFMT_H265_IS_VCL(h.nal_unit_type) || h.nal_unit_type > MFMT_H265_NAL_CRA)
        return -1;
    if (sps->log2_max_pic_order_cnt_lsb < 4 || sps->log2_max_pic_order_cnt_lsb > 16 || sps->pic_size_in_ctbs == 0)
        return -1;
    mfmt__h264_bits br(nal + 2, len - 2);
    mfmt_video_h265_slice_header s{};
    s.nal_unit_type = h.nal_unit_type;
    s.temporal_id = h.temporal_id;
    s.first_slice_segment_in_pic_flag = br.u(1);
    if (MFMT_H265_IS_IRAP(h.nal_unit_type)) s.no_output_of_prior_pics_flag = br.u(1);
    s.pps_id = br.ue();
    if (br.overrun() || s.pps_id > 63) return -1;
    // A separate code, since the header itself read well so far but the sets passed in are not the
    // ones it refers to.
    if (s.pps_id != pps->pps_id || pps->sps_id != sps->sps_id) return -2;
    if (!s.first_slice_segment_in_pic_flag) {
        if (pps->dependent_slice_segments_enabled_flag) s.dependent_slice_segment_flag = br.u(1);
        // The width follows the picture size: 510 blocks take 9 bits, which can also code 510 and
        // 511, hence the range check. A single block takes no bits and gives address 0.
        s.slice_segment_address = br.u(static_cast<int>(ceil_log2(sps->pic_size_in_ctbs)));
        if (s.slice_segment_address >= sps->pic_size_in_ctbs) return -1;
    }
    // A dependent segment carries none of these fields, so they stay 0 in the result,
    // pic_output_flag included.
    if (!s.dependent_slice_segment_flag) {
        br.u(static_cast<int>(pps->num_extra_slice_header_bits & 7)); // slice_reserved_flag[]
        s.slice_type = br.ue();
        if (s.slice_type > 2) return -1;
        // IRAP pictures of the base layer are intra only.
        if (MFMT_H265_IS_IRAP(h.nal_unit_type) && h.layer_id == 0 && s.slice_type != 2) return -1;
        s.pic_output_flag = pps->output_flag_present_flag ? br.u(1) : 1;
        if (sps->separate_colour_plane_flag) s.colour_plane_id = br.u(2);
        if (!MFMT_H265_IS_IDR(h.nal_unit_type))
            s.slice_pic_order_cnt_lsb = br.u(static_cast<int>(sps->log2_max_pic_order_cnt_lsb));
    }
    // Reads past the end return 0, which can pass for real values, so this check must come before
    // the result is copied out.
    if (br.overrun()) return -1;
    *out = s;
    return 0;
}

// Call once per picture in decoding order, with its first slice segment, because each count builds
// on the anchor kept in ctx. Rejected calls leave ctx unchanged.
extern "C" int32_t mfmt_video_h265_decode_poc(mfmt_video_h265_poc_ctx *ctx, const mfmt_video_h265_sps *sps,
                                              const mfmt_video_h265_slice_header *slice, int32_t *poc) {
    if (!ctx || !sps || !slice || !poc || !slice->first_slice_segment_in_pic_flag) return -1;
    if (sps->log2_max_pic_order_cnt_lsb < 4 || sps->log2_max_pic_order_cnt_lsb > 16) return -1;
    const uint32_t type = slice->nal_unit_type;
    const int64_t max_lsb = int64_t{1} << sps->log2_max_pic_order_cnt_lsb;
    const int64_t lsb = slice->slice_pic_order_cnt_lsb;
    if (lsb >= max_lsb || type > MFMT_H265_NAL_CRA || (type > 9 && type < 16)) return -1;
    const bool irap = MFMT_H265_IS_IRAP(type);
    if (!ctx->started && !irap) return -1;
    // IDR and BLA pictures, and an IRAP picture nothing usable precedes
    // (the first, or the first after an end of sequence), start anew.
    const bool no_rasl = irap && (!ctx->started || type != MFMT_H265_NAL_CRA);
    int64_t msb = 0;
    if (!no_rasl) {
        const int64_t prev = ctx->prev_tid0_poc;
        // The mask also suits a negative anchor: with max_lsb 256, -3 splits into lsb 253 and msb
        // -256.
        const int64_t prev_lsb = prev & (max_lsb - 1);
        const int64_t prev_msb = prev - prev_lsb;
        // A jump of half the range or more means the lsb wrapped. With max_lsb 256, anchor 250 and
        // lsb 3 give msb 256 and count 259; anchor 259 and lsb 250 step back to msb 0 and count
        // 250.
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) msb = prev_msb - max_lsb;
        else msb = prev_msb;
    }
    // BLA pictures carry an lsb but count from an msb of 0 all the same.
    const int64_t value = msb + (MFMT_H265_IS_IDR(type) ? 0 : lsb);
    if (value < INT32_MIN || value > INT32_MAX) return -1;
    // Other pictures leave the flag as the latest IRAP picture set it.
    if (irap) ctx->no_rasl_output = no_rasl;
    if (anchors_next(type, slice->temporal_id)) ctx->prev_tid0_poc = static_cast<int32_t>(value);
    // Only set here; once a caller clears it, the next picture must be an IRAP one and counts from
    // msb 0.
    ctx->started = 1;
    *poc = static_cast<int32_t>(value);
    return 0;
}
