// Small recordings made with the writer for the reading tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "boxfile.h"
#include "mp4_bytes.h"

namespace boxtest {

// Parameter sets of a 160x120 baseline stream from libx264.
inline const bytes &test_sps() {
    static const bytes b = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00,
                            0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};
    return b;
}
inline const bytes &test_pps() {
    static const bytes b = {0x68, 0xcb, 0x83, 0xcb, 0x20};
    return b;
}

struct written {
    bool video;
    bytes data;
    bool key;
    uint32_t tick; // as stored by the writer
};

// A sample as the writer wants it: a length prefix, then marked bytes.
inline bytes marked(uint32_t n, uint32_t mark) {
    bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(mark * 7 + i);
    uint32_t body = n - 4;
    b[0] = static_cast<uint8_t>(body >> 24);
    b[1] = static_cast<uint8_t>(body >> 16);
    b[2] = static_cast<uint8_t>(body >> 8);
    b[3] = static_cast<uint8_t>(body);
    return b;
}

// Plan: for sample i of the interleaved list, whether it is video, its
// size, key flag and tick. Returns what was accepted, in order.
struct plan_item {
    bool video;
    uint32_t size;
    bool key;
    uint32_t tick;
};

inline std::vector<written> write_file(const std::string &path, const std::vector<plan_item> &plan, bool with_video,
                                       bool with_audio) {
    std::vector<written> out;
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    if (!f) return out;
    bytes sps = test_sps(), pps = test_pps(), asc = {0x12, 0x10};
    mp4_h264_data s{nullptr, nullptr, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    mp4_h264_data p{nullptr, nullptr, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    mp4_aac_data a{nullptr, nullptr, 0, 0, 0, 2, asc.data()};
    s.prev = s.next = &s;
    p.prev = p.next = &p;
    a.prev = a.next = &a;
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    mp4_track *vt = with_video ? mp4_file_create_track(f, &hc, nullptr, "h264", 4) : nullptr;
    mp4_track *at = with_audio ? mp4_file_create_track(f, nullptr, &ac, "aac", 3) : nullptr;
    uint32_t mark = 0;
    for (const plan_item &it : plan) {
        bytes d = marked(it.size, ++mark);
        mp4_sample smp{it.size, d.data(), it.key ? 1 : 0, it.tick};
        if (mp4_file_write_sample(it.video ? vt : at, &smp) == 0) out.push_back({it.video, d, it.key, smp.tick});
    }
    mp4_file_destroy(f);
    return out;
}

} // namespace boxtest
