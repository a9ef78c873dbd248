// The two on-device records of a segment: the 192-byte meta record in front
// of its payload and the 44-byte entry of the index table that grows down
// from the cluster's end. Pure byte work, no device access.
#pragma once

#include <cstdint>

#include "segvault.h"

// "mges": the meta record's first four bytes, read big-endian.
constexpr uint32_t SMSS__SEG_MAGIC = 0x6D676573u;
constexpr uint32_t SMSS__SEG_META_SIZE = 192;
constexpr uint32_t SMSS__SEG_INDEX_SIZE = 44;
constexpr uint8_t SMSS__SEG_KIND_OWNER = 2;  // owner image present (always written)
constexpr uint8_t SMSS__SEG_KIND_BARE = 1;   // no owner image, bytes 64..191 unsummed

// Payload rounded up to 512 bytes, in 64 bits so lengths near 2^32 do not wrap.
inline uint64_t smss__seg_round512(uint64_t len) { return (len + 511) / 512 * 512; }
// Distance from a meta record to the next one: header sector plus payload.
inline uint64_t smss__seg_span(uint32_t sector_size, uint64_t data_len) {
    return sector_size + smss__seg_round512(data_len);
}
// Cluster bytes one completed segment takes (span plus its index entry).
inline uint64_t smss__seg_take(uint32_t sector_size, uint64_t data_len) {
    return smss__seg_span(sector_size, data_len) + SMSS__SEG_INDEX_SIZE;
}
// Offset within its cluster of segment sid's index entry (sid < C / 44).
inline uint64_t smss__seg_index_off(uint32_t cluster_size, uint32_t sid) {
    return uint64_t(cluster_size) - uint64_t(SMSS__SEG_INDEX_SIZE) * (uint64_t(sid) + 1);
}
inline uint64_t smss__seg_index_dev_pos(uint32_t cid, uint32_t cluster_size, uint32_t sid) {
    return uint64_t(cid) * cluster_size + smss__seg_index_off(cluster_size, sid);
}

// True when segment sid at pos with data_len payload bytes lies wholly in
// its cluster's data area, below the index entry it owns. Lengths read from
// a device are untrusted until this holds.
bool smss__seg_place_ok(uint32_t sector_size, uint32_t cluster_size, uint32_t sid, uint32_t pos,
                        uint32_t data_len);

// Decoded meta record.
struct smss__seg_meta_rec {
    uint8_t kind;
    uint8_t flags;
    uint8_t data_type;
    uint8_t trigger;
    uint8_t trigger1;
    uint8_t segment_NO;
    uint32_t span;
    uint32_t head_len;
    uint32_t data_len;
    uint64_t start_time; // low 48 bits
    uint32_t duration;
    uint8_t owner[sizeof(smss_cluster_owner)]; // tail zero for kind 1
    smss_seg_refer refer;
};

// Decoded index entry.
struct smss__seg_index_rec {
    uint32_t pos;
    uint32_t data_len;
    uint8_t flags;
    uint8_t data_type;
    uint8_t trigger;
    uint8_t segment_NO;
    uint32_t duration;
    uint64_t start_time; // low 48 bits
    uint8_t trigger1;
    smss_seg_refer refer;
};

// Fills 192 bytes: kind 2, span and head_len from sector_size, the owner
// image as it is, duration = low 32 bits of end - start, CRC last.
void smss__seg_meta_encode(uint8_t *out, uint32_t sector_size, const smss_seg_info &seg,
                           uint8_t segment_NO, const smss_cluster_owner &owner);
// n is the count read. Accepted when n is 192, the CRC (range by kind)
// matches, the magic reads "mges" and span is not 0.
bool smss__seg_meta_decode(const uint8_t *in, uint32_t n, smss__seg_meta_rec *out);

void smss__seg_index_encode(uint8_t *out, const smss_seg_info &seg, uint8_t segment_NO);
// Accepted when n is 44, the CRC over bytes 4..43 matches and data_len != 0.
bool smss__seg_index_decode(const uint8_t *in, uint32_t n, smss__seg_index_rec *out);

// Payload check: 12 bytes right after the meta record, in the room of its
// sector the format leaves unused (readers that do not know it never look
// there): "mgpc", the payload's CRC-32, and a CRC-32 over the meta
// record's first 12 bytes (its own CRC among them) and the 8 before it,
// so bytes left by an earlier record at the same place never pass.
constexpr uint32_t SMSS__SEG_CHECK_LEN = 12;
void smss__seg_check_encode(uint8_t *out, const uint8_t *meta, uint32_t payload_crc);
// True with *payload_crc set when in holds a check bound to meta.
bool smss__seg_check_decode(const uint8_t *meta, const uint8_t *in, uint32_t *payload_crc);

// The in-memory record of a decoded entry or meta record.
void smss__seg_info_from_index(const smss__seg_index_rec &r, uint32_t sid, smss_seg_info *out);
void smss__seg_info_from_meta(const smss__seg_meta_rec &r, uint32_t pos, uint32_t sid,
                              smss_seg_info *out);
