// Annex B of arbitrary bytes through the H.265 readers: NAL headers,
// parameter sets kept by id, each slice segment header decoded against
// them, each picture's count through one context (zeroed at an end of
// sequence). Every result must be a success or a refusal, and a success
// must hold values in the standard's ranges.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "esparse.h"

// Walks the units once, in stream order, so a slice is decoded against the latest parameter sets
// seen before it. After the list is made, a refused unit only moves on to the next one, so the
// list is always released at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    uint32_t count = 0;
    mfmt_video_h264_nal *list = mfmt_video_h264_nal_list_create(data, static_cast<uint32_t>(size), &count);
    // One slot for each possible id, 0 to 15 and 0 to 63. The range checks below run before an id
    // is used as an index.
    std::vector<mfmt_video_h265_sps> sps(16);
    std::vector<mfmt_video_h265_pps> pps(64);
    std::vector<bool> have_sps(16), have_pps(64);
    mfmt_video_h265_poc_ctx ctx{};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *p = list[i].data;
        const uint32_t n = list[i].len;
        mfmt_video_h265_nal_header h{};
        if (mfmt_video_h265_decode_nal_header(p, n, &h) != 0) continue;
        if (h.nal_unit_type > 63 || h.layer_id > 63 || h.temporal_id > 6) std::abort();
        if (h.nal_unit_type == MFMT_H265_NAL_EOS) ctx = {};
        if (h.nal_unit_type == MFMT_H265_NAL_SPS) {
            // Decoded into a local first, so a refused set leaves the one already stored under its
            // id untouched.
            mfmt_video_h265_sps s{};
            if (mfmt_video_h265_decode_sps(p, n, &s) != 0) continue;
            if (s.sps_id > 15 || s.max_sub_layers < 1 || s.max_sub_layers > 7 || s.log2_max_pic_order_cnt_lsb < 4 ||
                s.log2_max_pic_order_cnt_lsb > 16 || s.width <= 0 || s.height <= 0 ||
                static_cast<uint32_t>(s.width) > s.pic_width || static_cast<uint32_t>(s.height) > s.pic_height ||
                s.bit_depth_luma > 16 || s.chroma_format_idc > 3 || s.pic_size_in_ctbs == 0 ||
                s.max_num_reorder_pics >= s.max_dec_pic_buffering)
                std::abort();
            sps[s.sps_id] = s;
            have_sps[s.sps_id] = true;
        } else if (h.nal_unit_type == MFMT_H265_NAL_PPS) {
            mfmt_video_h265_pps q{};
            if (mfmt_video_h265_decode_pps(p, n, &q) != 0) continue;
            if (q.pps_id > 63 || q.sps_id > 15 || q.num_extra_slice_header_bits > 7) std::abort();
            // Kept even if the SPS it names has not arrived; that link is checked when a slice
            // uses it.
            pps[q.pps_id] = q;
            have_pps[q.pps_id] = true;
        } else if (MFMT_H265_IS_VCL(h.nal_unit_type)) {
            uint32_t id = 0, first = 0;
            // The PPS id is read on its own first, because decoding the full header needs the PPS
            // and the SPS that it names.
            if (mfmt_video_h265_slice_pps_id(p, n, &id, &first) != 0) continue;
            if (id > 63 || first > 1) std::abort();
            if (!have_pps[id] || !have_sps[pps[id].sps_id]) continue;
            const mfmt_video_h265_sps &s = sps[pps[id].sps_id];
            mfmt_video_h265_slice_header sh{};
            if (mfmt_video_h265_decode_slice_header(p, n, &s, &pps[id], &sh) != 0) continue;
            // The order count bits must fit the width the SPS gives: with a log2 of 4, 15 passes
            // and 16 aborts, as 16 >> 4 is 1. The address is checked only for segments that do not
            // start a picture.
            if (sh.pps_id != id || sh.slice_type > 2 || (sh.slice_pic_order_cnt_lsb >> s.log2_max_pic_order_cnt_lsb) != 0 ||
                (!first && sh.slice_segment_address >= s.pic_size_in_ctbs))
                std::abort();
            int32_t poc = 0;
            // Only the first segment of a picture moves the context on, so further segments do not
            // count the picture again. A refusal is acceptable here.
            if (first) (void)mfmt_video_h265_decode_poc(&ctx, &s, &sh, &poc);
        }
    }
    mfmt_video_h264_nal_list_destroy(list);
    return 0;
}
