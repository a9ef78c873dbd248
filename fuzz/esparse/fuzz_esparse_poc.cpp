// Annex B of arbitrary bytes through the picture order readers: parameter
// sets as they come, each slice header decoded against them, each picture's
// count through one context. Every result must be a success or a refusal.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "esparse.h"

// Splits the input into NAL units and handles them in stream order, aborting when a successful
// decode returns a value out of range. Parameter sets are kept by id, a later one replacing an
// earlier one, and a slice is decoded only once its PPS and the SPS that names are both stored.
// One context carries the picture order state across all slices of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    uint32_t count = 0;
    mfmt_video_h264_nal *list = mfmt_video_h264_nal_list_create(data, static_cast<uint32_t>(size), &count);
    std::vector<mfmt_video_h264_sps_params> sps(32);
    std::vector<mfmt_video_h264_pps> pps(256);
    std::vector<bool> have_sps(32), have_pps(256);
    mfmt_video_h264_poc_ctx ctx{};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *p = list[i].data;
        const uint32_t n = list[i].len;
        const uint32_t type = p[0] & 0x1F;
        if (type == 7) {
            mfmt_video_h264_sps_params s{};
            if (mfmt_video_h264_decode_sps_params(p, n, &s) != 0) continue;
            // The id check has to come before the store, since sps_id indexes a vector of 32
            // entries.
            if (s.sps_id > 31 || s.log2_max_frame_num < 4 || s.log2_max_frame_num > 16 || s.pic_order_cnt_type > 2 ||
                s.num_ref_frames_in_pic_order_cnt_cycle > 255 || s.max_num_reorder_frames > 16)
                std::abort();
            sps[s.sps_id] = s;
            have_sps[s.sps_id] = true;
        } else if (type == 8) {
            mfmt_video_h264_pps q{};
            if (mfmt_video_h264_decode_pps(p, n, &q) != 0) continue;
            if (q.pps_id > 255 || q.sps_id > 31) std::abort();
            pps[q.pps_id] = q;
            have_pps[q.pps_id] = true;
        } else if (type == 1 || type == 5) {
            uint32_t id = 0;
            if (mfmt_video_h264_slice_pps_id(p, n, &id) != 0) continue;
            if (id > 255) std::abort();
            // The PPS flag is tested first because an unset entry's sps_id means nothing; a stored
            // one was already checked to be at most 31.
            if (!have_pps[id] || !have_sps[pps[id].sps_id]) continue;
            mfmt_video_h264_slice_header h{};
            const mfmt_video_h264_sps_params &s = sps[pps[id].sps_id];
            if (mfmt_video_h264_decode_slice_header(p, n, &s, &pps[id], &h) != 0) continue;
            // frame_num must fit its bit width: with a log2 of 4, 15 passes and 16 aborts.
            if (h.pps_id != id || (h.frame_num >> s.log2_max_frame_num) != 0) std::abort();
            int32_t poc = 0;
            (void)mfmt_video_h264_decode_poc(&ctx, &s, &h, &poc);
        }
    }
    mfmt_video_h264_nal_list_destroy(list);
    return 0;
}
