// The recorder's traffic for the device benchmarks: 1080p30 H.264 access
// units (an I picture of 150-230 KB a second, P pictures of 5-60 KB) with
// AAC frames of about 400 bytes at 44.1 kHz, or a stream of fixed-size
// packets; each unit's bytes at a 4 KiB-aligned place of one arena, so a
// direct baseline can write them as they lie.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace seg_io {

struct unit {
    uint8_t ch;      // 0 video, 1 audio
    uint64_t off;    // in the arena
    uint32_t len;
    uint64_t t0, t1; // microseconds
};

struct arena {
    uint8_t *base = nullptr;
    uint64_t size = 0;
    explicit arena(uint64_t n) : size(n) {
        void *p = nullptr;
        if (posix_memalign(&p, 4096, n ? n : 4096) != 0) std::abort();
        base = static_cast<uint8_t *>(p);
    }
    ~arena() { std::free(base); }
    arena(const arena &) = delete;
    arena &operator=(const arena &) = delete;
};

struct work {
    std::vector<unit> units;
    uint64_t bytes = 0;
    arena *data = nullptr;
    ~work() { delete data; }
};

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Lays the units out and fills their bytes.
inline void place(work &w) {
    uint64_t at = 0;
    for (unit &u : w.units) {
        u.off = at;
        at += round_up(u.len, 4096);
        w.bytes += u.len;
    }
    w.data = new arena(at);
    std::mt19937 rng(5);
    for (uint64_t i = 0; i < at; i += 4) {
        uint32_t v = rng();
        std::memcpy(w.data->base + i, &v, 4);
    }
}

inline work av_work(uint32_t seconds) {
    work w;
    std::mt19937 rng(1080);
    const uint64_t frame_us = 1000000 / 30, aac_us = 1024ull * 1000000 / 44100;
    uint64_t tv = 0, ta = 0;
    uint32_t n = 0;
    while (tv < seconds * 1000000ull) {
        // Audio frames due before the next picture go first.
        while (ta <= tv) {
            w.units.push_back({1, 0, uint32_t(370 + rng() % 60), ta, ta + aac_us});
            ta += aac_us;
        }
        uint32_t len = uint32_t(n % 30 == 0 ? 150000 + rng() % 80000 : 5000 + rng() % 55000);
        w.units.push_back({0, 0, len, tv, tv + frame_us});
        tv += frame_us;
        ++n;
    }
    place(w);
    return w;
}

inline work packet_work(uint32_t count, uint32_t len) {
    work w;
    for (uint32_t i = 0; i < count; ++i) w.units.push_back({0, 0, len, i * 700ull, i * 700ull + 700});
    place(w);
    return w;
}

} // namespace seg_io
