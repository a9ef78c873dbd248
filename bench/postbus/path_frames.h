// The whole-path benchmark's frames and the records that carry them: a
// 1080p30-like recording (an H.264 access unit every 33 ms, 230 KB key
// frames once a second and 5-65 KB others, an AAC frame of about 400 B
// every 21.3 ms), made the same in every process from a fixed seed.
#pragma once

#include <cstdint>
#include <vector>

#include "basekit.h"

namespace path_bench {

enum : uint32_t { ch_video = 0, ch_audio = 1 };

struct frame {
    uint32_t channel;
    uint32_t seq; // per channel, from 0
    bool key;
    uint64_t start, end; // ms
    uint32_t off, len;   // bytes: pool()[off, off + len)
};

struct corpus {
    std::vector<frame> frames; // in time order, both channels interleaved
    std::vector<uint8_t> pool;
    uint64_t bytes = 0;
    const uint8_t *data(const frame &f) const { return pool.data() + f.off; }
};

// seconds of recording.
corpus make_corpus(uint32_t seconds);

// What travels: "path_frame" {channel, flags, seq, start, end, data} and
// "path_ack" {channel, seq, result, count}: the frame last stored and
// how many the recorder stored in all (so one ack may cover several); records are 4-aligned with the
// 64-bit fields read through memcpy.
constexpr uint32_t k_frame_magic = 0x50A7F001u, k_ack_magic = 0x50A7F002u;
constexpr uint32_t k_flag_key = 1;
constexpr uint32_t k_frame_size = 40; // 4 + 4 + 4 + 8 + 8 + 12
constexpr uint32_t k_ack_size = 16;
// A frame of channel k_ch_stop asks the recorder to close and leave.
constexpr uint32_t k_ch_stop = 0xffffffffu;
extern const pack_def pack_type_path_frame;
extern const pack_def pack_type_path_ack;

} // namespace path_bench
