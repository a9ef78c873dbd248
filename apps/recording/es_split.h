// Cuts elementary streams into the units the recorder stores: H.264 and
// H.265 access units (Annex B) and AAC ADTS frames, each with its time span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "esparse.h"

namespace orvex_rec {

// Video codecs, numbered as the store's segment data types and the bus's
// frame codecs.
enum video_codec : uint8_t { codec_h264 = 1, codec_h265 = 3 };

struct es_unit {
    uint32_t offset = 0; // into the stream the unit was cut from
    uint32_t len = 0;
    uint64_t start = 0;  // milliseconds
    uint64_t end = 0;
    bool key = false;    // IDR (H.264) or IRAP (H.265) access unit; every audio frame
};

struct es_stream {
    std::vector<uint8_t> bytes;
    std::vector<es_unit> units;
    uint32_t frame_interval_us = 0; // video
    uint32_t sample_rate = 0;       // audio
    // Video: one frame lasts frame_duration / time_scale seconds exactly
    // when the SPS has timing (0 and 0 otherwise).
    uint32_t time_scale = 0, frame_duration = 0;
    uint8_t codec = codec_h264; // video
};

// The exact clock of a video stream from its SPS timing: 90000 units a
// second when a frame is a whole number of them, else the SPS's own time
// scale. false without timing.
bool video_clock(const uint8_t *sps_nal, uint32_t len, uint32_t &time_scale, uint32_t &frame_duration,
                 uint8_t codec = codec_h264);

// The nal_unit_type of a NAL unit (from its first header byte) of codec.
uint8_t nal_type(uint8_t codec, const uint8_t *nal);

// The codec of an Annex B stream, told by its first parameter sets (an
// H.265 VPS, SPS or PPS header, and an SPS that decodes as one): by
// content, whatever the file is called.
uint8_t sniff_video(const uint8_t *p, uint32_t len);

// The presentation order of access units given in decoding order, from
// the picture order counts of their first slices. Periods that count
// anew (H.264 IDR pictures and memory management resets, H.265 IDR and
// BLA pictures and a CRA picture after an end of sequence) are ordered
// apart.
class picture_order {
public:
    explicit picture_order(uint8_t codec = codec_h264) : codec_(codec) {}
    // Reads the parameter sets and the first slice header of an access
    // unit (Annex B). false, with err, when its order cannot be known.
    // An H.265 RASL picture of an IRAP picture that starts the stream
    // (or follows an end of sequence) needs pictures before it: decoders
    // show none, so it is read but not counted (skipped() says so).
    bool add(const uint8_t *au, uint32_t len, std::string &err);
    bool skipped() const { return skipped_; }
    size_t size() const { return pics_.size(); }
    // For each unit added: the index (in decoding order) of the slot whose
    // time it is presented at.
    std::vector<uint32_t> slots() const;
    // Slots a unit is presented after its own at most (at least what the
    // SPS announces as max_num_reorder_frames).
    uint32_t delay() const;

private:
    bool add_h265(const uint8_t *au, uint32_t len, std::string &err);
    struct pic {
        uint32_t period;
        int32_t poc;
    };
    uint8_t codec_;
    std::vector<mfmt_video_h264_sps_params> sps_;
    std::vector<mfmt_video_h264_pps> pps_;
    std::vector<bool> have_sps_, have_pps_;
    mfmt_video_h264_poc_ctx ctx_{};
    std::vector<pic> pics_;
    uint32_t period_ = 0;
    bool reset_next_ = false;
    int32_t reorder_ = 0;
    std::vector<mfmt_video_h265_sps> sps5_;
    std::vector<mfmt_video_h265_pps> pps5_;
    mfmt_video_h265_poc_ctx ctx5_{};
    bool end_of_seq_ = false;
    bool skipped_ = false;
};

// Whole file into memory; false with a message when it cannot be read or
// does not fit 32-bit offsets.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &err);

// Access units of an Annex B stream. The frame interval comes from the
// SPS timing, else from fallback_interval_us; unit i starts at
// base + i * interval (the exact interval of the SPS, in whole ms).
bool split_h264(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err);

// The same for H.265. An IRAP access unit without the VPS, SPS and PPS in
// front of it gets the last ones the stream carried (s.bytes is rebuilt
// with them), so every unit a player may start at describes the stream.
bool split_h265(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err);

// split_h264 or split_h265 by sniff_video; s.codec says which.
bool split_video(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err);

// The times of access unit i of s as split_h264 gives them.
void set_frame_time(const es_stream &s, uint64_t base_ms, uint64_t i, es_unit &u);

// ADTS frames; frame j starts at base + (samples before it) / rate.
bool split_adts(es_stream &s, uint64_t base_ms, std::string &err);
// The same for a part of a stream: samples counts those before it (and is
// moved past its frames), s.sample_rate is that of the parts before (0
// for the first); with more, a frame the part's end cuts is left out (the
// next part starts with it) instead of refused.
bool split_adts_part(es_stream &s, uint64_t base_ms, uint64_t &samples, bool more, std::string &err);

// Both streams merged by start time (video first on a tie): the order a
// recorder receives them in.
struct unit_ref {
    uint8_t ch; // 0 video, 1 audio
    uint32_t index;
};
std::vector<unit_ref> interleave(const es_stream s[2]);

// NAL units of an Annex B buffer as (offset, length) of their bytes from
// the header byte on, trailing zero bytes removed.
struct nal_ref {
    uint32_t offset;
    uint32_t len;
    uint8_t type;
};
std::vector<nal_ref> annexb_nals(const uint8_t *p, uint32_t len);

} // namespace orvex_rec
