// A bounded reader for the head of an H.265 SPS.
#include "mp4_hevc.h"

#include <cstring>
#include <vector>

namespace {

// Reads picture size, chroma format, bit depths and layer counts from the start of an H.265 SPS.
// The parser first copies up to 256 payload bytes without their emulation prevention bytes, then
// walks them bit by bit in syntax order. A read past the end yields zeros and sets a lasting
// failure flag, so the parser can read on and test the flag once. The caller's struct is written
// only on success.
class bit_reader {
public:
    bit_reader(const uint8_t *p, size_t n) : p_(p), bits_(n * 8) {}
    bool ok() const { return ok_; }
    uint32_t u(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb: z leading zeros, a 1, then z bits give 2^z - 1 plus those bits. 00101 has z = 2
    // and ends in 01, so it reads as 3 + 1 = 4.
    uint32_t ue() {
        unsigned zeros = 0;
        while (ok_ && bit() == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        uint64_t v = (uint64_t{1} << zeros) - 1 + u(zeros);
        if (v > UINT32_MAX) ok_ = false;
        return static_cast<uint32_t>(v);
    }
    void skip(size_t n) {
        if (pos_ + n > bits_) ok_ = false;
        else pos_ += n;
    }

private:
    uint32_t bit() {
        if (pos_ >= bits_) {
            ok_ = false;
            return 0;
        }
        uint32_t b = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        ++pos_;
        return b;
    }
    const uint8_t *p_;
    size_t bits_;
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace

int32_t mp4__hevc_parse_sps(const uint8_t *nal, uint32_t len, mp4__hevc_sps_info *out) {
    if (!nal || !out || len < 3 || ((nal[0] >> 1) & 0x3F) != 33) return -1;
    // Only the head of the SPS is read; 256 raw bytes hold it with room to spare.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(len < 256 ? len : 256);
    unsigned zeros = 0;
    for (uint32_t i = 2; i < len && rbsp.size() < 256; ++i) {
        // After two zeros a 3 is stuffing: 00 00 03 01 becomes 00 00 01. The zero count restarts
        // after the dropped byte.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    // One byte of ids and flags plus the 12 bytes copied into ptl below.
    if (rbsp.size() < 13) return -1;
    mp4__hevc_sps_info info{};
    bit_reader br(rbsp.data(), rbsp.size());
    br.u(4); // sps_video_parameter_set_id
    uint32_t max_sub_layers_minus1 = br.u(3);
    info.temporal_id_nested = br.u(1);
    if (max_sub_layers_minus1 > 6) return -1;
    // The 4 + 3 + 1 bits read so far end on a byte boundary, so ptl starts at byte 1; the skip
    // moves the reader over the same 12 bytes.
    std::memcpy(info.ptl, rbsp.data() + 1, 12);
    br.skip(96);
    uint32_t profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.u(1);
        level_present[i] = br.u(1);
    }
    // With any sub-layers the flag pairs are padded to eight, 16 bits in all.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.u(2);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) br.skip(88);
        if (level_present[i]) br.skip(8);
    }
    if (br.ue() > 15) return -1; // sps_seq_parameter_set_id
    info.chroma_format = br.ue();
    if (info.chroma_format > 3) return -1;
    uint32_t separate_planes = info.chroma_format == 3 ? br.u(1) : 0;
    uint32_t width = br.ue();
    uint32_t height = br.ue();
    uint32_t crop[4] = {};
    if (br.u(1))
        for (auto &c : crop) c = br.ue();
    info.bit_depth_luma_minus8 = br.ue();
    info.bit_depth_chroma_minus8 = br.ue();
    if (!br.ok() || info.bit_depth_luma_minus8 > 7 || info.bit_depth_chroma_minus8 > 7) return -1;
    uint32_t sub_w = 1, sub_h = 1;
    // Crop values count chroma units: in 4:2:0 a bottom crop of 4 removes 8 rows, turning 1088
    // into 1080.
    if (!separate_planes && (info.chroma_format == 1 || info.chroma_format == 2)) sub_w = 2;
    if (!separate_planes && info.chroma_format == 1) sub_h = 2;
    uint64_t crop_w = uint64_t{sub_w} * (uint64_t{crop[0]} + crop[1]);
    uint64_t crop_h = uint64_t{sub_h} * (uint64_t{crop[2]} + crop[3]);
    if (width == 0 || height == 0 || crop_w >= width || crop_h >= height) return -1;
    info.width = static_cast<uint32_t>(width - crop_w);
    info.height = static_cast<uint32_t>(height - crop_h);
    if (info.width > 0xFFFF || info.height > 0xFFFF) return -1;
    info.temporal_layers = max_sub_layers_minus1 + 1;
    *out = info;
    return 0;
}
