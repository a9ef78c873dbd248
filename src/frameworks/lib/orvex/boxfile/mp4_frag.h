// The fragmented writer's records, shared by its source files: the writer
// (mp4_frag_write.cpp), its boxes (mp4_frag_boxes.cpp), the file output
// (mp4_frag_file.cpp) and the memory output (mp4_frag_mem.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "boxfile.h"
#include "mp4_file.h"

constexpr uint32_t k_mp4_frag_magic = 0x6D703466 ^ 0x00000A00; // "mp:f"
// A fragment holding this much media ends before the next sample.
constexpr uint64_t k_mp4_frag_max_bytes = 32u << 20;
// Decoding times from here on are refused: with the span a reader allows
// (2^62) every time of the file fits 64 bits.
constexpr uint64_t k_mp4_frag_max_time = uint64_t{1} << 63;
// Samples past this are refused: a fragment's boxes keep 32-bit sizes.
constexpr uint32_t k_mp4_frag_max_sample = 1u << 30;

// One sample of the open fragment; its data is in the track's buffer.
struct mp4__frag_sample {
    uint32_t size;
    uint32_t duration; // known when the next sample came, else provisional
    int32_t offset;    // composition offset
    bool key;
};

// A fragment of a track that starts with a sync sample, for the tfra.
struct mp4__frag_ra {
    uint64_t time;      // presentation time of that sample
    uint64_t moof;      // offset of the moof in the output
    uint32_t traf;      // 1-based traf of the track in that moof
};

struct mp4__frag_track {
    mp4_track *t = nullptr; // in the shell file: kind, time scale, frame duration
    uint32_t id = 0;
    // The open fragment.
    std::vector<mp4__frag_sample> samples;
    std::vector<uint8_t> data;
    uint64_t first_dts = 0; // of the fragment's first sample
    // Across fragments.
    bool started = false;
    bool wait_key = false;
    uint64_t last_dts = 0;
    uint32_t last_delta = 0;
    uint32_t last_duration = 0; // the caller's, of the latest sample
    uint64_t edit = 0;          // media time the presentation starts at
    std::vector<mp4__frag_ra> ra;
};

// A finished segment waiting for the caller (memory output).
struct mp4__frag_seg {
    mp4_frag_segment info;
    std::vector<uint8_t> bytes;
};

struct mp4_frag {
    uint32_t magic;
    uint32_t flags;
    uint32_t fragment_ms;
    std::string name; // empty: memory output
    int fd = -1;
    mp4_file *shell = nullptr; // tracks and parameter sets, never written
    std::vector<mp4__frag_track> tracks;
    int32_t lead = -1;      // index of the lead track
    bool init_done = false; // the initialisation segment went out
    bool finished = false;
    uint32_t sequence = 0;  // of the last fragment
    uint64_t out_pos = 0;   // bytes in the output (file size, or the stream's)
    uint64_t open_bytes = 0;
    std::deque<mp4__frag_seg> ready;
};

// ---- boxes (mp4_frag_boxes.cpp) ----
// A growing buffer of boxes written big-endian.
struct mp4__bw {
    std::vector<uint8_t> &b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void put(const void *p, size_t n) {
        const auto *c = static_cast<const uint8_t *>(p);
        b.insert(b.end(), c, c + n);
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    // Opens a box; close() writes its size.
    size_t open(const char *type) {
        size_t at = b.size();
        u32(0);
        put(type, 4);
        return at;
    }
    size_t open_full(const char *type, uint32_t version, uint32_t flags) {
        size_t at = open(type);
        u32((version << 24) | (flags & 0xFFFFFF));
        return at;
    }
    void close(size_t at) { set32(at, static_cast<uint32_t>(b.size() - at)); }
    void set32(size_t at, uint32_t v) {
        b[at] = static_cast<uint8_t>(v >> 24);
        b[at + 1] = static_cast<uint8_t>(v >> 16);
        b[at + 2] = static_cast<uint8_t>(v >> 8);
        b[at + 3] = static_cast<uint8_t>(v);
    }
};

// ftyp and moov of the writer's tracks. 0 or a negative code (logged).
int32_t mp4__frag_init_segment(mp4_frag *frag, std::vector<uint8_t> &out);
// [styp] [sidx] moof and the mdat header of the open fragment; data_len
// receives the bytes of media behind it. The moof starts at moof_at.
void mp4__frag_media_head(mp4_frag *frag, std::vector<uint8_t> &out, size_t *moof_at, uint64_t *data_len);
// mfra with one tfra per track and its mfro.
void mp4__frag_mfra(const mp4_frag *frag, std::vector<uint8_t> &out);
// Lead track's span of the open fragment in milliseconds.
uint64_t mp4__frag_open_ms(const mp4_frag *frag);

// ---- output ----
// File: writes head then every track's data at the end of the file as one
// fragment whose moof (at moof_at in head) turns from free into moof once
// all of it is in; cuts the file back on failure. 0 or -errno.
int32_t mp4__frag_file_put(mp4_frag *frag, std::vector<uint8_t> &head, size_t moof_at);
// Memory: queues head and every track's data as one segment.
int32_t mp4__frag_mem_put(mp4_frag *frag, const mp4_frag_segment &info, const std::vector<uint8_t> &head);
