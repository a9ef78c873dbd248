/*
 * Lays out the two bus records and makes the input that every path stores. make_corpus fills one
 * random pool, then merges video and audio by start time, each frame being a window of the pool.
 * One generator feeds it all, so an added or moved draw changes what follows.
 */
#include "path_frames.h"

#include <algorithm>
#include <cmath>

namespace path_bench {

PACK_RECORD(path_frame, k_frame_magic, k_frame_size,
            PACK_FIELD(channel, uint32, 0, "0 video, 1 audio"),
            PACK_FIELD(flags, uint32, 4, "bit 0: key frame"),
            PACK_FIELD(seq, uint32, 8, "per channel, from 0"),
            PACK_FIELD(start, uint64, 12, "ms"),
            PACK_FIELD(end, uint64, 20, "ms"),
            PACK_FIELD(data, bytes, 28, "the frame"));
PACK_RECORD(path_ack, k_ack_magic, k_ack_size,
            PACK_FIELD(channel, uint32, 0, ""),
            PACK_FIELD(seq, uint32, 4, ""),
            PACK_FIELD(result, int32, 8, "0 stored, else the store's code"),
            PACK_FIELD(count, uint32, 12, "frames stored in all"));

namespace {

// xorshift64*: the same frames in every process.
struct rng {
    // Must not be 0, or every later value is 0 too.
    uint64_t s;
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint32_t in(uint32_t lo, uint32_t hi) { return lo + uint32_t(next() % (hi - lo + 1)); }
};

constexpr uint32_t k_key_bytes = 230000;

} // namespace

corpus make_corpus(uint32_t seconds) {
    corpus c;
    rng r{0x0123456789abcdefull};
    // Frames are windows of one random pool, each at its own offset.
    c.pool.resize(k_key_bytes + (1u << 20));
    for (auto &b : c.pool) b = uint8_t(r.next() >> 56);
    const uint32_t videos = seconds * 30, audios = uint32_t(std::lround(seconds * 48000.0 / 1024));
    uint32_t vi = 0, ai = 0;
    const uint64_t base = 1766400000000ull;
    while (vi < videos || ai < audios) {
        // Times come from the index, not from adding rounded steps, so they do not drift: video
        // starts 0, 33, 66, 100 ms after base.
        const uint64_t vt = base + vi * 1000ull / 30, at = base + uint64_t(std::llround(ai * 1024000.0 / 48000));
        // On a tie video goes first; once one channel is used up, the other runs to its end.
        const bool video = vi < videos && (ai >= audios || vt <= at);
        frame f{};
        if (video) {
            f = {ch_video, vi, vi % 30 == 0, vt, base + (vi + 1) * 1000ull / 30, 0,
                 vi % 30 == 0 ? k_key_bytes : r.in(5000, 65000)};
            ++vi;
        } else {
            f = {ch_audio, ai, true, at, base + uint64_t(std::llround((ai + 1) * 1024000.0 / 48000)), 0,
                 r.in(380, 420)};
            ++ai;
        }
        // The pool is 1 MiB longer than the longest frame, so the divisor stays above 0.
        f.off = uint32_t(r.next() % (c.pool.size() - f.len));
        c.bytes += f.len;
        c.frames.push_back(f);
    }
    return c;
}

} // namespace path_bench
