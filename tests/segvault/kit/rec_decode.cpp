/*
 * Unpacks the store's records from raw bytes at fixed offsets into plain structs. A bad record
 * does not stop a decoder: the fields are filled in regardless, and ok tells whether rec_sum
 * matches the value stored at offset 8, so callers must look at it first. No length is passed, so
 * p must point to a complete record.
 */
#include "rec_decode.h"

#include <cstring>

#include "be_bytes.h"

namespace segvault_test {

rec_head decode_head(const uint8_t *p) {
    rec_head r;
    std::memcpy(r.magic, p, 4);
    r.size = be32(p + 4);
    r.crc = be32(p + 8);
    r.ok = rec_sum(p, 0) == r.crc;
    return r;
}

rec_cluster_meta decode_cluster_meta(const uint8_t *p) {
    rec_cluster_meta r;
    r.size = be32(p + 4);
    r.version = p[12];
    r.state = p[13];
    r.segment_NO = p[14];
    std::memcpy(r.owner, p + 16, 12);
    // Version 1 has 12 owner bytes, other versions 128 more, which is also why the summed length
    // grows from 16 to 144.
    if (r.version != 1) std::memcpy(r.owner + 12, p + 28, 128);
    r.ok = rec_sum(p, r.version == 1 ? 16 : 144) == be32(p + 8) && r.size != 0;
    return r;
}

rec_cluster_stat decode_cluster_stat(const uint8_t *p) {
    rec_cluster_stat r;
    r.size = be32(p + 4);
    r.flags = p[12];
    r.write_permit = p[13];
    r.segment_NO = p[14];
    r.free_sz = be32(p + 16);
    r.first_seg_time = be48(p + 20);
    r.last_seg_time = be48(p + 26);
    r.seg_cnt = be32(p + 32);
    r.data_size = be32(p + 36);
    r.ok = rec_sum(p, 28) == be32(p + 8) && r.size != 0;
    return r;
}

rec_stor_meta decode_stor_meta(const uint8_t *p) {
    rec_stor_meta r;
    r.size = be32(p + 4);
    r.version = p[12];
    r.sector_size = be32(p + 16);
    r.cluster_size = be32(p + 20);
    r.total_cluster_num = be32(p + 24);
    r.total_stor_size = be64(p + 28);
    r.ok = p[0] == 0x72 && p[1] == 0x6F && p[2] == 0x74 && p[3] == 0x73 && rec_sum(p, 24) == be32(p + 8);
    return r;
}

rec_cluster_index decode_cluster_index(const uint8_t *p) {
    rec_cluster_index r;
    r.size = be32(p + 4);
    std::memcpy(r.owner, p + 12, 12);
    r.state = p[24];
    r.version = p[25];
    r.segment_NO = p[26];
    r.flags = p[27];
    r.write_permit = p[28];
    r.free_sz = be32(p + 32);
    r.first_seg_time = be48(p + 36);
    r.last_seg_time = be48(p + 42);
    r.seg_cnt = be32(p + 48);
    r.data_size = be32(p + 52);
    if (r.version != 1) std::memcpy(r.owner + 12, p + 56, 128);
    // Again 128 bytes apart: 44 for version 1, 172 otherwise. A size of 0 fails even if the sum
    // matches.
    r.ok = rec_sum(p, r.version == 1 ? 44 : 172) == be32(p + 8) && r.size != 0;
    return r;
}

} // namespace segvault_test
