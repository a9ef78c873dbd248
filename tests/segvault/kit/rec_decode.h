// Decoder of the store's on-device records, written from their byte tables
// and independent of the library's encoders (CRC straight from zlib).
#pragma once

#include <cstdint>
#include <vector>

namespace segvault_test {

struct rec_head {
    bool ok = false; // 12 bytes, CRC matches
    uint8_t magic[4] = {};
    uint32_t size = 0;
    uint32_t crc = 0;
};

struct rec_cluster_meta {
    bool ok = false; // CRC matches (range by version) and size word != 0
    uint32_t size = 0;
    uint8_t version = 0, state = 0, segment_NO = 0;
    uint8_t owner[140] = {};
};

struct rec_cluster_stat {
    bool ok = false;
    uint32_t size = 0;
    uint8_t flags = 0, write_permit = 0, segment_NO = 0;
    uint32_t free_sz = 0;
    uint64_t first_seg_time = 0, last_seg_time = 0;
    uint32_t seg_cnt = 0, data_size = 0;
};

struct rec_stor_meta {
    bool ok = false; // magic "rots" and CRC
    uint32_t size = 0;
    uint8_t version = 0;
    uint32_t sector_size = 0, cluster_size = 0, total_cluster_num = 0;
    uint64_t total_stor_size = 0;
};

struct rec_cluster_index {
    bool ok = false;
    uint32_t size = 0;
    uint8_t owner[140] = {};
    uint8_t state = 0, version = 0, segment_NO = 0, flags = 0, write_permit = 0;
    uint32_t free_sz = 0;
    uint64_t first_seg_time = 0, last_seg_time = 0;
    uint32_t seg_cnt = 0, data_size = 0;
};

rec_head decode_head(const uint8_t *p);
rec_cluster_meta decode_cluster_meta(const uint8_t *p);
rec_cluster_stat decode_cluster_stat(const uint8_t *p);
rec_stor_meta decode_stor_meta(const uint8_t *p);
rec_cluster_index decode_cluster_index(const uint8_t *p);

// Views of a whole device image (S, C from the caller).
struct rec_view {
    const std::vector<uint8_t> &mem;
    uint32_t S, C;
    rec_head head(uint32_t cid) const { return decode_head(&mem[uint64_t(cid) * C]); }
    rec_cluster_meta meta(uint32_t cid) const { return decode_cluster_meta(&mem[uint64_t(cid) * C + 12]); }
    rec_cluster_stat stat(uint32_t cid) const { return decode_cluster_stat(&mem[uint64_t(cid) * C + S]); }
    rec_stor_meta stor(uint32_t bcid) const { return decode_stor_meta(&mem[uint64_t(bcid) * C + S]); }
    rec_cluster_index index(uint32_t bcid, uint32_t cid) const {
        return decode_cluster_index(&mem[uint64_t(bcid) * C + 2ull * S + uint64_t(cid - 2) * S]);
    }
};

} // namespace segvault_test
