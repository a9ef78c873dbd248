// Test-side view of a finished MP4: boxes found by path in the file bytes,
// so the writer is checked without the library's own tree code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace boxtest {

using bytes = std::vector<uint8_t>;

inline bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

inline uint32_t u32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t u64(const uint8_t *p) { return (uint64_t{u32(p)} << 32) | u32(p + 4); }

struct box {
    uint64_t offset = 0; // of the header
    uint64_t size = 0;
    uint32_t header = 8;
    std::string type;
    uint64_t body() const { return offset + header; }
};

// The children of the region [begin, end).
inline std::vector<box> children(const bytes &f, uint64_t begin, uint64_t end) {
    std::vector<box> out;
    uint64_t at = begin;
    while (at + 8 <= end) {
        box b;
        b.offset = at;
        b.size = u32(&f[at]);
        b.type.assign(reinterpret_cast<const char *>(&f[at + 4]), 4);
        if (b.size == 1 && at + 16 <= end) {
            b.size = u64(&f[at + 8]);
            b.header = 16;
        }
        if (b.size < b.header || at + b.size > end) break;
        out.push_back(b);
        at += b.size;
    }
    return out;
}

// A box by path, "moov/trak:1/mdia" (":n" picks the n-th of that type).
// Sample entries live after stsd's 8 payload bytes: "stsd/avc1".
inline std::optional<box> find(const bytes &f, const std::string &path) {
    uint64_t begin = 0, end = f.size();
    std::optional<box> cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        std::string type = part.substr(0, 4);
        int nth = part.size() > 5 ? std::stoi(part.substr(5)) : 0;
        if (cur) {
            begin = cur->body();
            end = cur->offset + cur->size;
            if (cur->type == "stsd") begin += 8;
            else if (cur->type == "avc1" || cur->type == "hev1" || cur->type == "hvc1") begin += 78;
            else if (cur->type == "mp4a") begin += 28;
        }
        std::optional<box> hit;
        for (const box &b : children(f, begin, end))
            if (b.type == type && nth-- == 0) {
                hit = b;
                break;
            }
        if (!hit) return std::nullopt;
        cur = hit;
    }
    return cur;
}

// Payload after a full box's version word.
inline const uint8_t *full_body(const bytes &f, const box &b) { return &f[b.body() + 4]; }

struct table {
    std::vector<std::vector<uint32_t>> rows;
};

// Entries of stts and ctts (2 words), stsc (3), stco/stss (1), stsz (1, after the
// fixed size), co64 (as two words).
inline table read_table(const bytes &f, const box &b) {
    const uint8_t *p = full_body(f, b);
    size_t words = b.type == "stts" || b.type == "ctts" ? 2 : b.type == "stsc" ? 3 : b.type == "co64" ? 2 : 1;
    if (b.type == "stsz") p += 4;
    uint32_t n = u32(p);
    p += 4;
    table t;
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint32_t> row;
        for (size_t w = 0; w < words; ++w) row.push_back(u32(p + 4 * (i * words + w)));
        t.rows.push_back(row);
    }
    return t;
}

// Zeroes the creation and modification times of mvhd, tkhd and mdhd (of
// the first two tracks): files written a second apart differ only there.
inline void mask_times(bytes &f) {
    std::vector<box> hdrs;
    if (auto b = find(f, "moov/mvhd")) hdrs.push_back(*b);
    for (int k = 0; k < 2; ++k)
        for (const char *part : {"/tkhd", "/mdia/mdhd"})
            if (auto b = find(f, "moov/trak:" + std::to_string(k) + part)) hdrs.push_back(*b);
    for (const box &b : hdrs) {
        const long at = static_cast<long>(b.body() + 4);
        const long len = f[b.body()] == 1 ? 16 : 8; // version 1 keeps 64-bit times
        std::fill(f.begin() + at, f.begin() + at + len, 0);
    }
}

} // namespace boxtest
