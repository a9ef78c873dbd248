/*
 * Copies a segment's meta record and its index entry out of raw bytes into plain structs. Both
 * decoders fill in the fields first and judge them last, so a record with ok false still shows
 * what was read.
 */
#include "seg_decode.h"

#include <cstring>

#include "be_bytes.h"

namespace segvault_test {

rec_seg_meta decode_seg_meta(const uint8_t *p) {
    rec_seg_meta r;
    std::memcpy(r.magic, p, 4);
    r.span = be32(p + 4);
    r.crc = be32(p + 8);
    r.kind = p[12];
    r.flags = p[13];
    r.data_type = p[14];
    r.trigger = p[15];
    r.head_len = be32(p + 16);
    r.data_len = be32(p + 20);
    r.segment_NO = p[24];
    r.trigger1 = p[25];
    r.start_time = be48(p + 26);
    r.duration = be32(p + 32);
    std::memcpy(r.owner, p + 36, 12);
    std::memcpy(r.refer, p + 48, 16);
    // Kind 1 ends at byte 64, other kinds at 192; less the 12-byte head that gives the 52 or 180
    // passed to rec_sum.
    if (r.kind != 1) std::memcpy(r.owner + 12, p + 64, 128);
    static const uint8_t mges[4] = {0x6D, 0x67, 0x65, 0x73};
    r.ok = rec_sum(p, r.kind == 1 ? 52 : 180) == r.crc && std::memcmp(p, mges, 4) == 0 && r.span != 0;
    return r;
}

rec_seg_index decode_seg_index(const uint8_t *p) {
    rec_seg_index r;
    r.crc = be32(p);
    r.pos = be32(p + 4);
    r.data_len = be32(p + 8);
    r.flags = p[12];
    r.data_type = p[13];
    r.trigger = p[14];
    r.segment_NO = p[15];
    r.duration = be32(p + 16);
    r.start_time = be48(p + 20);
    r.trigger1 = p[26];
    r.reserved = p[27];
    std::memcpy(r.refer, p + 28, 16);
    r.ok = uint32_t(crc32(0L, p + 4, 40)) == r.crc && r.data_len != 0;
    return r;
}

} // namespace segvault_test
