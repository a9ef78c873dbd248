// Decoder of the two segment records, written from their byte tables and
// independent of the library (CRC straight from zlib).
#pragma once

#include <cstdint>
#include <vector>

namespace segvault_test {

struct rec_seg_meta {
    bool ok = false;      // CRC by kind, magic "mges", span != 0
    uint8_t magic[4] = {};
    uint32_t span = 0, crc = 0;
    uint8_t kind = 0, flags = 0, data_type = 0, trigger = 0, segment_NO = 0, trigger1 = 0;
    uint32_t head_len = 0, data_len = 0, duration = 0;
    uint64_t start_time = 0;
    uint8_t owner[140] = {};
    uint8_t refer[16] = {};
};

struct rec_seg_index {
    bool ok = false;      // CRC over bytes 4..43 and data_len != 0
    uint32_t crc = 0, pos = 0, data_len = 0, duration = 0;
    uint8_t flags = 0, data_type = 0, trigger = 0, segment_NO = 0, trigger1 = 0, reserved = 0;
    uint64_t start_time = 0;
    uint8_t refer[16] = {};
};

rec_seg_meta decode_seg_meta(const uint8_t *p);
rec_seg_index decode_seg_index(const uint8_t *p);

// Segment records of a device image.
struct seg_view {
    const std::vector<uint8_t> &mem;
    uint32_t S, C;
    rec_seg_meta meta(uint32_t cid, uint32_t pos) const {
        return decode_seg_meta(&mem[uint64_t(cid) * C + pos]);
    }
    rec_seg_index index(uint32_t cid, uint32_t sid) const {
        return decode_seg_index(&mem[uint64_t(cid + 1) * C - 44ull * (sid + 1)]);
    }
    const uint8_t *payload(uint32_t cid, uint32_t pos) const {
        return &mem[uint64_t(cid) * C + pos + S];
    }
};

} // namespace segvault_test
