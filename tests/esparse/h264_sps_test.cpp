// SPS and slice header decoding on SPSs written bit by bit here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "esparse.h"

namespace {

using bytes = std::vector<uint8_t>;

// Collects bits, most significant first, and returns itself from each write so that calls can be
// chained in syntax order. buf_ gains a byte whenever nbits_ reaches a multiple of 8, so the
// unused low bits of the last byte are 0.
class bit_writer {
public:
    // Writes the low n bits of v, highest first; u(3, 5) gives 101. With n = 0 it writes nothing,
    // which ue(0) relies on.
    bit_writer &u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
        return *this;
    }
    // Exp-Golomb code: n zeros, then v + 1 in n + 1 bits, where n is the position of its top bit.
    // For v = 5, v + 1 is 110 and n is 2, so 00110 is written; 0 becomes a single 1.
    bit_writer &ue(uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        u(n, 0);
        return u(n + 1, v + 1);
    }
    // Maps signed values onto the unsigned codes: 4 becomes 7, -3 becomes 6 and 0 stays 0.
    bit_writer &se(int64_t v) { return ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
    size_t bits() const { return nbits_; }
    // rbsp_trailing_bits, then emulation prevention over the payload.
    bytes nal(uint8_t header) {
        // Stop bit and padding go into a copy, so the writer itself and its bits() stay unchanged
        // by this call.
        bit_writer t = *this;
        t.bit(1);
        while (t.nbits_ % 8) t.bit(0);
        bytes out = {header};
        int zeros = 0;
        for (uint8_t b : t.buf_) {
            // The inserted 03 ends the run and b is then counted afresh: 00 00 00 01 becomes 00 00
            // 03 00 01.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int b) {
        if (nbits_ % 8 == 0) buf_.push_back(0);
        if (b) buf_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
        ++nbits_;
    }
    bytes buf_;
    size_t nbits_ = 0;
};

// The defaults describe a valid SPS of 120 x 68 macroblocks, 1920 x 1088 before cropping, so a
// test sets just what it varies. Fields ending in minus4 hold the coded value, while width_mbs and
// height_map_units hold the real one and are written less one.
struct sps_fields {
    uint32_t profile = 66;
    uint32_t sps_id = 0;
    // high profiles only
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    int scaling_lists = 0; // lists written present (each with a few deltas); 0: flag off
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t poc_type = 0;
    uint32_t log2_max_poc_lsb_minus4 = 2;
    uint32_t poc_cycle = 0;
    uint32_t max_ref_frames = 1;
    uint32_t width_mbs = 120, height_map_units = 68;
    bool frame_mbs_only = true;
    bool crop = false;
    // Counted in crop units, not pixels; the size of a unit depends on the chroma format and on
    // frame_mbs_only.
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    bool vui = false;
    uint32_t aspect_idc = 0; // 0: no aspect info
    bool video_signal = false, chroma_loc = false;
    bool timing = false;
    uint32_t units = 1, scale = 50;
};

// The writes follow the SPS syntax order. Fields carry no tags, so one bit too many or too few
// shifts the meaning of all that comes after it.
bit_writer write_sps(const sps_fields &f) {
    bit_writer w;
    w.u(8, f.profile).u(8, 0).u(8, 40).ue(f.sps_id);
    const uint32_t p = f.profile;
    // For these profiles the chroma format, bit depths and scaling lists follow the id. A decoder
    // with a different set of profiles would read the next fields from the wrong position.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
        p == 138 || p == 139 || p == 134 || p == 135) {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3) w.u(1, f.separate_colour_plane);
        w.ue(0).ue(0).u(1, 0).u(1, f.scaling_lists > 0);
        // No flag is written for an absent list, so a count other than 0 has to be the full number
        // the syntax reads: 8, or 12 when chroma_format_idc is 3.
        for (int i = 0; i < f.scaling_lists; ++i) {
            w.u(1, 1);
            const int size = i < 6 ? 16 : 64;
            // A few deltas, then a jump to 0 ends the list early, except in
            // odd lists, which run to the full size.
            if (i % 2) {
                // From the initial 8 the values run 12, 13 and so on, to 27 in a list of 16 and 75
                // in one of 64. They do not reach the 0 that would end the list early.
                for (int j = 0; j < size; ++j) w.se(j == 0 ? 4 : 1);
            } else {
                w.se(5).se(-3).se(-10); // 8 -> 13 -> 10 -> 0: ends
            }
        }
    }
    w.ue(f.log2_max_frame_num_minus4).ue(f.poc_type);
    if (f.poc_type == 0) w.ue(f.log2_max_poc_lsb_minus4);
    if (f.poc_type == 1) {
        w.u(1, 0).se(-2).se(3).ue(f.poc_cycle);
        for (uint32_t i = 0; i < f.poc_cycle; ++i) w.se(static_cast<int64_t>(i) - 3);
    }
    w.ue(f.max_ref_frames).u(1, 0).ue(f.width_mbs - 1).ue(f.height_map_units - 1).u(1, f.frame_mbs_only);
    if (!f.frame_mbs_only) w.u(1, 1);
    w.u(1, 1).u(1, f.crop);
    if (f.crop) w.ue(f.crop_l).ue(f.crop_r).ue(f.crop_t).ue(f.crop_b);
    w.u(1, f.vui);
    if (f.vui) {
        w.u(1, f.aspect_idc != 0);
        if (f.aspect_idc) {
            w.u(8, f.aspect_idc);
            if (f.aspect_idc == 255) w.u(16, 0).u(16, 1); // sar 0:1 puts zeros in a row
        }
        w.u(1, 1).u(1, 0); // overscan
        w.u(1, f.video_signal);
        if (f.video_signal) w.u(3, 5).u(1, 0).u(1, 1).u(8, 1).u(8, 1).u(8, 1);
        w.u(1, f.chroma_loc);
        if (f.chroma_loc) w.ue(1).ue(1);
        w.u(1, f.timing);
        if (f.timing) w.u(32, f.units).u(32, f.scale).u(1, 1);
        // With the fixed-rate bit written just before, these make up the 5 bits that
        // TruncatedSpsFails subtracts, so a change here has to be matched there.
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0); // HRD and the rest, never read
    }
    return w;
}

bytes sps_nal(const sps_fields &f) { return write_sps(f).nal(0x67); }

int32_t decode(const bytes &b, mfmt_video_h264_sps &out) {
    // No row expects -7, so a field left unset by a successful decode is noticed.
    out = {-7, -7, -7, -7};
    return mfmt_video_h264_decode_sps(b.data(), static_cast<uint32_t>(b.size()), &out);
}

// The coded height is 68 * 16 = 1088; 4 crop units of 2 rows take off 8 and leave 1080.
sps_fields hd() {
    sps_fields f;
    f.crop = true;
    f.crop_b = 4;
    return f;
}

TEST(H264Sps, DecodesPictureSizeIntervalAndRefs) {
    struct row {
        const char *what;
        sps_fields f;
        int32_t width, height, interval, refs;
    };
    std::vector<row> rows;
    {
        sps_fields f = hd();
        rows.push_back({"1080p without VUI", f, 1920, 1080, 0, 1});
        // f keeps its changes while push_back stores a copy, so each later row in the block builds
        // on the settings made above it.
        f.vui = f.timing = true;
        f.units = 1;
        f.scale = 50;
        // A frame lasts two ticks: 2 * 1 * 1000000 / 50 = 40000 microseconds.
        rows.push_back({"1080p at 25 fps", f, 1920, 1080, 40000, 1});
        f.units = 1001;
        f.scale = 60000;
        f.aspect_idc = 255;
        f.video_signal = f.chroma_loc = true;
        // 2 * 1001 * 1000000 / 60000 is 33366.67, so this row also fixes rounding to the nearest
        // microsecond.
        rows.push_back({"30000/1001 with a full VUI", f, 1920, 1080, 33367, 1});
        // Both values have the top bit set and would turn negative in a signed 32-bit field. Being
        // equal, they make a tick of one second and a frame of two.
        f.units = 0x80000000u;
        f.scale = 0x80000000u;
        rows.push_back({"tick and scale above 2^31", f, 1920, 1080, 2000000, 1});
    }
    {
        sps_fields f;
        f.profile = 77;
        f.width_mbs = 11;
        f.height_map_units = 9;
        f.crop = true;
        f.crop_r = 3;
        f.crop_b = 1;
        f.max_ref_frames = 4;
        // The width is 11 * 16 - 3 * 2 = 170 and the height 9 * 16 - 1 * 2 = 142.
        rows.push_back({"main: 4:2:0 crop units of 2", f, 170, 142, 0, 4});
        f.poc_type = 1;
        f.poc_cycle = 255;
        rows.push_back({"poc type 1 with a full cycle", f, 170, 142, 0, 4});
        f.poc_type = 2;
        rows.push_back({"poc type 2", f, 170, 142, 0, 4});
    }
    {
        sps_fields f;
        f.profile = 100;
        f.width_mbs = 8;
        f.height_map_units = 4;
        f.scaling_lists = 8;
        rows.push_back({"high with 8 scaling lists", f, 128, 64, 0, 1});
        // Each height map unit now covers two macroblock rows, so 4 of them give 4 * 32 = 128
        // rows. The 4:2:0 crop unit doubles to 4 rows as well: 128 - 3 * 4 = 116.
        f.frame_mbs_only = false;
        f.crop = true;
        f.crop_b = 3;
        rows.push_back({"interlaced: full frame height, crop rows of 4", f, 128, 116, 0, 1});
        f.chroma_format_idc = 2;
        f.profile = 122;
        rows.push_back({"interlaced 4:2:2: crop rows of 2", f, 128, 122, 0, 1});
        f.chroma_format_idc = 0;
        f.crop_r = 1;
        rows.push_back({"monochrome: crop units of 1 (2 rows interlaced)", f, 127, 122, 0, 1});
    }
    for (uint32_t profile : {244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        sps_fields f;
        f.profile = profile;
        f.chroma_format_idc = 3;
        f.scaling_lists = 12;
        f.width_mbs = 5;
        f.height_map_units = 3;
        f.crop = true;
        f.crop_r = 3;
        f.crop_b = 1;
        rows.push_back({"4:4:4 with 12 scaling lists, crop units of 1", f, 77, 47, 0, 1});
    }
    {
        sps_fields f;
        f.profile = 244;
        f.chroma_format_idc = 3;
        // Adds a one-bit field that is present for chroma_format_idc 3 alone. Crop units are still
        // single pixels: 80 - 3 = 77 and 48 - 1 = 47.
        f.separate_colour_plane = true;
        f.width_mbs = 5;
        f.height_map_units = 3;
        f.crop = true;
        f.crop_r = 3;
        f.crop_b = 1;
        rows.push_back({"separate colour planes", f, 77, 47, 0, 1});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        mfmt_video_h264_sps s;
        ASSERT_EQ(decode(sps_nal(r.f), s), 0);
        EXPECT_EQ(s.width, r.width);
        EXPECT_EQ(s.height, r.height);
        EXPECT_EQ(s.frame_interval_us, r.interval);
        EXPECT_EQ(s.max_ref_frames, r.refs);
    }
}

// x264 writes num_units_in_tick 1: 00 00 00 01 needs an emulation-prevention
// byte, which must not be read as data.
TEST(H264Sps, SkipsEmulationPreventionBytes) {
    sps_fields f = hd();
    f.vui = f.timing = true;
    for (uint32_t units : {1u, 2u, 3u}) {
        f.units = units;
        // Scaling the rate along with the tick keeps the interval at 40000 whichever of the three
        // values is used.
        f.scale = 50 * units;
        const bytes b = sps_nal(f);
        bool has_03 = false;
        // Makes sure the input really holds a 00 00 03; without one the decode below would show
        // nothing about skipping it.
        for (size_t i = 2; i < b.size(); ++i) has_03 = has_03 || (b[i] == 3 && b[i - 1] == 0 && b[i - 2] == 0);
        ASSERT_TRUE(has_03) << units;
        mfmt_video_h264_sps s;
        ASSERT_EQ(decode(b, s), 0);
        EXPECT_EQ(s.frame_interval_us, 40000) << units;
        EXPECT_EQ(s.height, 1080);
    }
}

TEST(H264Sps, RejectsInvalidSps) {
    struct row {
        const char *what;
        sps_fields f;
    };
    std::vector<row> rows;
    // Each row starts from the valid hd() SPS and applies the named change, so the refusal can be
    // put down to that change.
    auto add = [&](const char *what, auto change) {
        sps_fields f = hd();
        change(f);
        rows.push_back({what, f});
    };
    add("sps id 32", [](sps_fields &f) { f.sps_id = 32; });
    add("log2_max_frame_num_minus4 13", [](sps_fields &f) { f.log2_max_frame_num_minus4 = 13; });
    add("poc type 3", [](sps_fields &f) { f.poc_type = 3; });
    add("log2_max_pic_order_cnt_lsb_minus4 13", [](sps_fields &f) { f.log2_max_poc_lsb_minus4 = 13; });
    add("poc cycle 256", [](sps_fields &f) { f.poc_type = 1; f.poc_cycle = 256; });
    add("chroma_format_idc 4", [](sps_fields &f) { f.profile = 100; f.chroma_format_idc = 4; });
    // 960 units of 2 pixels are 1920, the whole width, so no picture would remain.
    add("crop as wide as the picture", [](sps_fields &f) { f.crop_l = 960; });
    add("crop beyond the picture", [](sps_fields &f) { f.crop_t = 300; f.crop_b = 300; });
    add("time_scale 0", [](sps_fields &f) { f.vui = f.timing = true; f.scale = 0; });
    add("interval beyond 32 bits", [](sps_fields &f) { f.vui = f.timing = true; f.units = 0xFFFFFFFF; f.scale = 1; });
    // 0x10000000 * 16 is 2 to the power 32, which a 32-bit product would turn into 0.
    add("width overflowing 32 bits", [](sps_fields &f) { f.width_mbs = 0x10000000; });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        mfmt_video_h264_sps s;
        EXPECT_EQ(decode(sps_nal(r.f), s), -1);
    }
    mfmt_video_h264_sps s;
    bytes pps = sps_nal(hd());
    // This changes the type in the low five bits from 7 to 8 and leaves the SPS body intact, so
    // the header alone causes the refusal.
    pps[0] = 0x68;
    EXPECT_EQ(decode(pps, s), -1);
    EXPECT_EQ(mfmt_video_h264_decode_sps(nullptr, 10, &s), -1);
    EXPECT_EQ(mfmt_video_h264_decode_sps(pps.data(), 10, nullptr), -1);
}

// Every cut of a valid SPS before its last field read fails; none reads
// past the cut (ASan watches the heap copy).
TEST(H264Sps, TruncatedSpsFails) {
    sps_fields f = hd();
    f.vui = f.timing = true;
    // Scaling lists and a poc cycle add loops over coded values, so that cuts fall inside them as
    // well.
    f.profile = 100;
    f.scaling_lists = 8;
    f.poc_type = 1;
    f.poc_cycle = 3;
    const bytes whole = sps_nal(f);
    mfmt_video_h264_sps s;
    ASSERT_EQ(decode(whole, s), 0);
    // The decoder stops after time_scale; HRD flags, the stop bit and the
    // padding are the only bytes it may do without.
    const size_t needed = (write_sps(f).bits() - 5 + 7) / 8 + 1;
    // needed counts the header and the payload bytes but no inserted 03s. Those make the real unit
    // longer, so a cut below this bound is too short in any case.
    for (size_t n = 1; n < needed; ++n) {
        const bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_EQ(mfmt_video_h264_decode_sps(cut.data(), static_cast<uint32_t>(n), &s), -1) << n;
    }
}

TEST(H264Slice, ReadsFirstMbInSlice) {
    struct row {
        bytes nal;
        int32_t rc, first_mb;
    };
    // 0B 80 begins with four zeros, then 10111, which is 23, and less 1 gives 22. In the row with
    // the 03, the bytes left without it hold 23 zeros and then 2^23 + 2^22 = 12582912, hence
    // 12582911.
    const row rows[] = {
        {{0x65, 0x88, 0x84}, 0, 0},
        {{0x41, 0x0B, 0x80}, 0, 22},
        {{0x41, 0x00, 0x00, 0x40, 0x00, 0x00}, 0, 0x1FFFF},
        // 23 zeros, the marker, then 23 bits: read across the 03.
        {{0x41, 0x00, 0x00, 0x03, 0x01, 0x80, 0x00, 0x00}, 0, 12582911},
        {{0x65, 0x00}, -1, 0},            // code longer than the unit
        {{0x65}, -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.nal));
        int32_t first = -5;
        EXPECT_EQ(mfmt_video_h264_decode_slice(r.nal.data(), static_cast<uint32_t>(r.nal.size()), &first), r.rc);
        // The output is compared on success alone, so the 0 given in the failing rows has no
        // effect.
        if (r.rc == 0) {
            EXPECT_EQ(first, r.first_mb);
        }
    }
    int32_t first;
    const uint8_t b[2] = {0x65, 0x80};
    EXPECT_EQ(mfmt_video_h264_decode_slice(nullptr, 2, &first), -1);
    EXPECT_EQ(mfmt_video_h264_decode_slice(b, 2, nullptr), -1);
}

} // namespace

// Picture order counts by hand from the standard's decoding process: the
// msb steps of type 0 both ways, type 1's cycle with non-reference
// pictures and deltas, type 2 across a frame_num wrap, and the refusals.
namespace {

// Value-initialised, so the lsb and delta fields a test does not set are 0. In the tables below
// type 5 is an IDR picture, type 1 a non-IDR one, and ref 0 a non-reference picture.
mfmt_video_h264_slice_header pic(uint32_t type, uint32_t ref, uint32_t frame_num) {
    mfmt_video_h264_slice_header s{};
    s.nal_unit_type = type;
    s.nal_ref_idc = ref;
    s.frame_num = frame_num;
    return s;
}

} // namespace

TEST(H264Poc, Type0MsbStepsBothWays) {
    mfmt_video_h264_sps_params sps{};
    sps.log2_max_frame_num = 4;
    sps.pic_order_cnt_type = 0;
    sps.log2_max_pic_order_cnt_lsb = 4; // MaxPicOrderCntLsb 16
    // The rows are one sequence in decoding order. A result depends on the rows above it, so they
    // cannot be reordered or run alone.
    struct row {
        uint32_t type, ref, lsb;
        int32_t poc;
    } rows[] = {
        {5, 3, 0, 0}, {1, 2, 8, 8}, {1, 2, 14, 14},
        {1, 2, 2, 18},   // lsb fell by 12 >= 8: the msb steps up
        {1, 0, 0, 16},   // non-reference: counts from the last reference, leaves it
        {1, 2, 12, 12},  // rose by 10 > 8 from lsb 2: the msb steps back
        {5, 3, 4, 4},    // IDR: from 0 again
    };
    // Kept outside the loop because it carries the state of the last reference picture. A fresh
    // context for each row would have the second row refused as a first picture that is not IDR.
    mfmt_video_h264_poc_ctx ctx{};
    for (const row &r : rows) {
        mfmt_video_h264_slice_header s = pic(r.type, r.ref, 0);
        s.pic_order_cnt_lsb = r.lsb;
        int32_t poc = -99;
        ASSERT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &s, &poc), 0) << r.lsb;
        EXPECT_EQ(poc, r.poc) << r.lsb;
    }
    // A bottom delta makes the frame's count the smaller field's.
    mfmt_video_h264_slice_header s = pic(5, 3, 0);
    s.pic_order_cnt_lsb = 6;
    // The top field counts 6 and the bottom field 6 - 1 = 5, so the frame gets 5.
    s.delta_pic_order_cnt_bottom = -1;
    int32_t poc = 0;
    ASSERT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &s, &poc), 0);
    EXPECT_EQ(poc, 5);
}

TEST(H264Poc, Type1CycleNonReferenceAndDeltas) {
    mfmt_video_h264_sps_params sps{};
    sps.log2_max_frame_num = 4;
    sps.pic_order_cnt_type = 1;
    sps.offset_for_non_ref_pic = -2;
    sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
    sps.offset_for_ref_frame[0] = 4;
    sps.offset_for_ref_frame[1] = 2; // 6 per cycle
    struct row {
        // frame_num 2 stands in two rows because the picture after a non-reference one keeps its
        // number. The first gives 4 - 2 = 2, the second 4 + 2 = 6.
        uint32_t type, ref, frame_num;
        int32_t delta0, poc;
    } rows[] = {
        {5, 3, 0, 0, 0},
        {1, 2, 1, 0, 4},   // first of the cycle
        {1, 0, 2, 0, 2},   // non-reference: the count before it, less 2
        {1, 2, 2, 0, 6},   // second of the cycle
        {1, 2, 3, 1, 11},  // next cycle: 6 + 4, and its delta
    };
    mfmt_video_h264_poc_ctx ctx{};
    for (const row &r : rows) {
        mfmt_video_h264_slice_header s = pic(r.type, r.ref, r.frame_num);
        s.delta_pic_order_cnt[0] = r.delta0;
        int32_t poc = -99;
        ASSERT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &s, &poc), 0) << r.frame_num;
        EXPECT_EQ(poc, r.poc) << r.frame_num;
    }
}

TEST(H264Poc, Type2AcrossAFrameNumWrap) {
    mfmt_video_h264_sps_params sps{};
    sps.log2_max_frame_num = 4; // MaxFrameNum 16
    sps.pic_order_cnt_type = 2;
    // The count is twice the unwrapped frame number, less 1 for a non-reference picture. When
    // frame_num falls from 15 to 0, 16 is added to it: 2 * 16 = 32, then 2 * 17 - 1 = 33.
    const struct {
        uint32_t type, ref, frame_num;
        int32_t poc;
    } rows[] = {{5, 3, 0, 0}, {1, 2, 15, 30}, {1, 2, 0, 32}, {1, 0, 1, 33}};
    mfmt_video_h264_poc_ctx ctx{};
    for (const auto &r : rows) {
        mfmt_video_h264_slice_header s = pic(r.type, r.ref, r.frame_num);
        int32_t poc = -99;
        ASSERT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &s, &poc), 0);
        EXPECT_EQ(poc, r.poc) << r.frame_num;
    }
}

TEST(H264Poc, Refusals) {
    mfmt_video_h264_sps_params sps{};
    sps.log2_max_frame_num = 4;
    sps.pic_order_cnt_type = 0;
    sps.log2_max_pic_order_cnt_lsb = 4;
    mfmt_video_h264_poc_ctx ctx{};
    int32_t poc = 0;
    mfmt_video_h264_slice_header p = pic(1, 2, 1);
    EXPECT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &p, &poc), -1) << "a first picture that is not IDR";
    // A valid IDR picture for the checks below. Each undoes the previous change before or while
    // making its own, so that a single bad value explains each refusal.
    mfmt_video_h264_slice_header idr = pic(5, 3, 0);
    EXPECT_EQ(mfmt_video_h264_decode_poc(nullptr, &sps, &idr, &poc), -1);
    EXPECT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &idr, nullptr), -1);
    idr.pic_order_cnt_lsb = 16; // does not fit 4 bits
    EXPECT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &idr, &poc), -1);
    idr.pic_order_cnt_lsb = 0;
    // With log2_max_frame_num at 4 the largest valid frame_num is 15.
    idr.frame_num = 16;
    EXPECT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &idr, &poc), -1);
    sps.pic_order_cnt_type = 3;
    idr.frame_num = 0;
    EXPECT_EQ(mfmt_video_h264_decode_poc(&ctx, &sps, &idr, &poc), -1);
}
