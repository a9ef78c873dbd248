// Cuts elementary streams into the units the recorder stores: H.264 access
// units (Annex B) and AAC ADTS frames, each with its time span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex_rec {

struct es_unit {
    uint32_t offset = 0; // into the stream the unit was cut from
    uint32_t len = 0;
    uint64_t start = 0;  // milliseconds
    uint64_t end = 0;
    bool key = false;    // IDR access unit (video); every audio frame
};

struct es_stream {
    std::vector<uint8_t> bytes;
    std::vector<es_unit> units;
    uint32_t frame_interval_us = 0; // video
    uint32_t sample_rate = 0;       // audio
};

// Whole file into memory; false with a message when it cannot be read or
// does not fit 32-bit offsets.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &err);

// Access units of an Annex B stream. The frame interval comes from the
// SPS timing, else from fallback_interval_us; unit i starts at
// base + i * interval.
bool split_h264(es_stream &s, uint64_t base_ms, uint32_t fallback_interval_us, std::string &err);

// ADTS frames; frame j starts at base + (samples before it) / rate.
bool split_adts(es_stream &s, uint64_t base_ms, std::string &err);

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
