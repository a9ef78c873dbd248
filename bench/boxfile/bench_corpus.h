// The bench streams (make_bench_streams.sh, made once and kept) cut into
// samples and interleaved by time, as a recorder hands them over.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "streams.h"

#ifndef BOXFILE_BENCH_DIR
#error "BOXFILE_BENCH_DIR names where the bench streams are kept"
#endif

namespace boxbench {

using namespace boxtest;

// Each source that includes this gets its own copy, initialised before the constants there that
// build paths from it.
const std::string k_dir = BOXFILE_BENCH_DIR;
constexpr uint32_t k_fps = 30; // of the video stream

// order refers to samples by index: into video.units when is_video is set, else into audio.frames.
// bytes counts sample data only.
struct corpus {
    video_stream video;
    audio_stream audio;
    struct item {
        bool is_video;
        size_t index;
        uint32_t tick;
    };
    std::vector<item> order; // interleaved by time
    uint64_t bytes = 0;
};

// The first call builds the corpus and later calls return the same object, so call it before
// timing starts.
inline corpus &data() {
    static corpus c = [] {
        corpus c;
        if (std::system(("'" BOXFILE_BENCH_SCRIPT "' '" + k_dir + "'").c_str()) != 0) std::abort();
        c.video = load_video(k_dir + "/video_1080p30.h264", false);
        c.audio = load_adts(k_dir + "/audio_60s.aac");
        size_t vi = 0, ai = 0;
        while (vi < c.video.units.size() || ai < c.audio.frames.size()) {
            // Ticks are milliseconds from 1000, worked out from the index so that rounding does
            // not add up: picture 1 gets 1033, picture 30 gets 2000; at 48 kHz audio frame 1 gets
            // 1021.
            uint32_t vt = 1000 + static_cast<uint32_t>(vi * 1000 / k_fps);
            uint32_t at = 1000 + static_cast<uint32_t>(std::lround(ai * 1024000.0 / c.audio.rate));
            // Video wins a tie, and once one list runs out the other supplies the rest.
            bool v = vi < c.video.units.size() && (ai >= c.audio.frames.size() || vt <= at);
            c.order.push_back({v, v ? vi : ai, v ? vt : at});
            c.bytes += v ? c.video.units[vi].data.size() : c.audio.frames[ai].data.size();
            v ? ++vi : ++ai;
        }
        return c;
    }();
    return c;
}

inline void print_corpus() {
    const corpus &c = data();
    size_t lo = SIZE_MAX, hi = 0;
    for (const sample_in &u : c.video.units) {
        lo = std::min(lo, u.data.size());
        hi = std::max(hi, u.data.size());
    }
    std::printf("\nstream: %zu video (%zu to %zu bytes) + %zu audio samples, %.1f MB\n", c.video.units.size(), lo, hi,
                c.audio.frames.size(), c.bytes / 1e6);
}

} // namespace boxbench
