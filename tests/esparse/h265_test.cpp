// H.265 header readers on made-up input: NAL header refusals and the
// picture order count rules of each picture kind. Real streams are the
// corpus test's.
#include <gtest/gtest.h>

#include "esparse.h"

namespace {

TEST(H265NalHeader, FieldsAndRefusals) {
    const uint8_t idr[2] = {0x26, 0x01}, tsa[2] = {0x05, 0x0B}, layer[2] = {0x43, 0xF9};
    mfmt_video_h265_nal_header h{};
    ASSERT_EQ(mfmt_video_h265_decode_nal_header(idr, 2, &h), 0);
    EXPECT_EQ(h.nal_unit_type, MFMT_H265_NAL_IDR_W_RADL);
    EXPECT_EQ(h.layer_id, 0u);
    EXPECT_EQ(h.temporal_id, 0u);
    ASSERT_EQ(mfmt_video_h265_decode_nal_header(tsa, 2, &h), 0);
    EXPECT_EQ(h.nal_unit_type, 2u);
    EXPECT_EQ(h.layer_id, 33u);
    EXPECT_EQ(h.temporal_id, 2u);
    ASSERT_EQ(mfmt_video_h265_decode_nal_header(layer, 2, &h), 0);
    EXPECT_EQ(h.nal_unit_type, MFMT_H265_NAL_SPS);
    EXPECT_EQ(h.layer_id, 63u);
    const uint8_t forbidden[2] = {0xA6, 0x01}, tid0[2] = {0x26, 0x00};
    EXPECT_EQ(mfmt_video_h265_decode_nal_header(forbidden, 2, &h), -1);
    EXPECT_EQ(mfmt_video_h265_decode_nal_header(tid0, 2, &h), -1);
    EXPECT_EQ(mfmt_video_h265_decode_nal_header(idr, 1, &h), -1);
    EXPECT_EQ(mfmt_video_h265_decode_nal_header(nullptr, 2, &h), -1);
    EXPECT_EQ(mfmt_video_h265_decode_nal_header(idr, 2, nullptr), -1);
    // Parameter sets and slices of another type are refused by type.
    mfmt_video_h265_sps sps{};
    mfmt_video_h265_pps pps{};
    uint32_t id = 0;
    EXPECT_EQ(mfmt_video_h265_decode_sps(idr, 2, &sps), -1);
    EXPECT_EQ(mfmt_video_h265_decode_pps(idr, 2, &pps), -1);
    EXPECT_EQ(mfmt_video_h265_slice_pps_id(layer, 2, &id, nullptr), -1);
}

struct poc_step {
    uint32_t type, temporal_id, lsb;
    int32_t poc; // expected; INT32_MIN for a refusal
    uint32_t no_rasl;
};

void run(mfmt_video_h265_poc_ctx &ctx, const mfmt_video_h265_sps &sps, const std::vector<poc_step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const poc_step &st = steps[i];
        mfmt_video_h265_slice_header sh{};
        sh.nal_unit_type = st.type;
        sh.temporal_id = st.temporal_id;
        sh.first_slice_segment_in_pic_flag = 1;
        sh.slice_pic_order_cnt_lsb = st.lsb;
        int32_t poc = -12345;
        const int32_t r = mfmt_video_h265_decode_poc(&ctx, &sps, &sh, &poc);
        if (st.poc == INT32_MIN) {
            EXPECT_EQ(r, -1) << "step " << i;
            continue;
        }
        ASSERT_EQ(r, 0) << "step " << i;
        EXPECT_EQ(poc, st.poc) << "step " << i;
        EXPECT_EQ(ctx.no_rasl_output, st.no_rasl) << "step " << i;
    }
}

TEST(H265Poc, CountsFromTheLastAnchorAndRestartsAtIrap) {
    mfmt_video_h265_sps sps{};
    sps.log2_max_pic_order_cnt_lsb = 4; // lsb wraps at 16
    mfmt_video_h265_poc_ctx ctx{};
    run(ctx, sps,
        {
            {1, 0, 3, INT32_MIN, 0},    // a trailing picture cannot start
            {19, 0, 0, 0, 1},           // IDR_W_RADL: 0
            {1, 0, 8, 8, 1},            // TRAIL_R
            {1, 0, 15, 15, 1},
            {1, 0, 3, 19, 1},           // lsb wrapped upwards
            {0, 0, 10, 26, 1},          // TRAIL_N: counted, no anchor
            {1, 1, 9, 25, 1},           // temporal layer 1: no anchor
            {1, 0, 8, 24, 1},           // still from 19
            {21, 0, 13, 29, 0},         // CRA inside the stream continues the count
            {8, 0, 11, 27, 0},          // RASL_N before it
            {7, 0, 10, 26, 0},          // RADL_R: no anchor either
            {1, 0, 6, 22, 0},           // lsb wrapped: from 29 forwards
            {16, 0, 9, 9, 1},           // BLA_W_LP: msb 0
            {1, 0, 1, 17, 1},           // a gap of exactly half: upwards
            {20, 0, 7, 0, 1},           // IDR_N_LP: 0 whatever the lsb field
            {1, 0, 16, INT32_MIN, 1},   // lsb outside the field
            {12, 0, 1, INT32_MIN, 1},   // reserved type
        });
    // After an end of sequence the context is zeroed: a CRA then starts a
    // sequence of its own.
    ctx = {};
    run(ctx, sps, {{21, 0, 6, 6, 1}, {9, 0, 4, 4, 1}, {1, 0, 7, 7, 1}});

    mfmt_video_h265_slice_header sh{};
    sh.nal_unit_type = 1;
    int32_t poc = 0;
    EXPECT_EQ(mfmt_video_h265_decode_poc(&ctx, &sps, &sh, &poc), -1); // not a picture's first segment
    sh.first_slice_segment_in_pic_flag = 1;
    EXPECT_EQ(mfmt_video_h265_decode_poc(nullptr, &sps, &sh, &poc), -1);
    sps.log2_max_pic_order_cnt_lsb = 17;
    EXPECT_EQ(mfmt_video_h265_decode_poc(&ctx, &sps, &sh, &poc), -1);
}

TEST(H265Slice, ParameterSetsMustBeTheOnesNamed) {
    // TRAIL_R, first segment, pps id 1 (ue 010), slice_type 1 (ue 010), lsb 5 in 4 bits.
    const uint8_t nal[] = {0x02, 0x01, 0xA4, 0xA0};
    mfmt_video_h265_sps sps{};
    sps.sps_id = 2;
    sps.log2_max_pic_order_cnt_lsb = 4;
    sps.pic_size_in_ctbs = 4;
    mfmt_video_h265_pps pps{};
    pps.pps_id = 1;
    pps.sps_id = 2;
    uint32_t id = 0, first = 0;
    ASSERT_EQ(mfmt_video_h265_slice_pps_id(nal, sizeof nal, &id, &first), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(first, 1u);
    mfmt_video_h265_slice_header sh{};
    ASSERT_EQ(mfmt_video_h265_decode_slice_header(nal, sizeof nal, &sps, &pps, &sh), 0);
    EXPECT_EQ(sh.slice_type, 1u);
    EXPECT_EQ(sh.pic_output_flag, 1u);
    EXPECT_EQ(sh.slice_pic_order_cnt_lsb, 5u);
    pps.pps_id = 0;
    EXPECT_EQ(mfmt_video_h265_decode_slice_header(nal, sizeof nal, &sps, &pps, &sh), -2);
    pps.pps_id = 1;
    pps.sps_id = 3;
    EXPECT_EQ(mfmt_video_h265_decode_slice_header(nal, sizeof nal, &sps, &pps, &sh), -2);
    pps.sps_id = 2;
    EXPECT_EQ(mfmt_video_h265_decode_slice_header(nal, 3, &sps, &pps, &sh), -1); // cut inside the lsb
}

} // namespace
