// Segment meta record and segment index entry, byte by byte.
#include "smss_seg_record.h"

#include <cstring>

#include "smss_internal.h"

namespace {

// Bytes 12.. that the meta record's CRC covers.
uint32_t meta_tail(uint8_t kind) { return kind == SMSS__SEG_KIND_BARE ? 52 : 180; }

// Chains two runs so that bytes 8..11, where the sum itself is stored, are skipped. The owner kind
// covers 8 + 180 bytes and ends at byte 192; the bare kind covers 8 + 52 and ends at byte 64.
uint32_t meta_crc(const uint8_t *rec, uint8_t kind) {
    return mcrc_32(mcrc_32(0, rec, 8), rec + 12, meta_tail(kind));
}

// Times 1000 and 4000 give 3000. A difference of 2^32 or more loses its high bits, and the end
// time rebuilt on decoding is then earlier than the original.
uint32_t duration_of(const smss_seg_info &seg) {
    return static_cast<uint32_t>(seg.end_time - seg.start_time);
}

constexpr uint8_t k_check_magic[4] = {'m', 'g', 'p', 'c'};

uint32_t check_tie(const uint8_t *meta, const uint8_t *check8) {
    return mcrc_32(mcrc_32(0, meta, 12), check8, 8);
}

} // namespace

// The meta record must be fully encoded first, because the tie sums its bytes 0..11, the stored
// CRC included.
void smss__seg_check_encode(uint8_t *out, const uint8_t *meta, uint32_t payload_crc) {
    std::memcpy(out, k_check_magic, 4);
    smss__put_be32(out + 4, payload_crc);
    // Comes last: the tie also reads the eight bytes written just above.
    smss__put_be32(out + 8, check_tie(meta, out));
}

bool smss__seg_check_decode(const uint8_t *meta, const uint8_t *in, uint32_t *payload_crc) {
    // On failure *payload_crc stays unwritten. Success vouches for the stored sum only; comparing
    // it with the payload is left to the caller.
    if (std::memcmp(in, k_check_magic, 4) != 0 || smss__get_be32(in + 8) != check_tie(meta, in)) return false;
    *payload_crc = smss__get_be32(in + 4);
    return true;
}

bool smss__seg_place_ok(uint32_t sector_size, uint32_t cluster_size, uint32_t sid, uint32_t pos,
                        uint32_t data_len) {
    // Bytes the index needs up to and including this segment's entry. For sid 2 that is 44 * 3 =
    // 132, so a 65536-byte cluster leaves a limit of 65404.
    uint64_t table = uint64_t(SMSS__SEG_INDEX_SIZE) * (uint64_t(sid) + 1);
    // Must precede the subtraction, which would wrap for a large sid.
    if (table > cluster_size) return false;
    uint64_t limit = cluster_size - table;
    // The first two sectors of a cluster hold its own records, so with 512-byte sectors no segment
    // starts below 1024.
    if (pos < 2ull * sector_size) return false;
    // Counts the exact payload length, without rounding to 512. With the limit 65404, 512-byte
    // sectors and pos 1024, up to 63868 bytes fit.
    return uint64_t(pos) + sector_size + data_len <= limit;
}

void smss__seg_meta_encode(uint8_t *out, uint32_t sector_size, const smss_seg_info &seg,
                           uint8_t segment_NO, const smss_cluster_owner &owner) {
    std::memset(out, 0, SMSS__SEG_META_SIZE);
    smss__put_be32(out, SMSS__SEG_MAGIC);
    // With 512-byte sectors and 1000 payload bytes the span is 512 + 1024 = 1536.
    smss__put_be32(out + 4, static_cast<uint32_t>(smss__seg_span(sector_size, seg.data_len)));
    out[12] = SMSS__SEG_KIND_OWNER;
    out[13] = seg.flags;
    out[14] = seg.data_type;
    out[15] = seg.trigger;
    smss__put_be32(out + 16, sector_size);
    smss__put_be32(out + 20, seg.data_len);
    out[24] = segment_NO;
    out[25] = seg.trigger1;
    smss__put_be48(out + 26, seg.start_time);
    smss__put_be32(out + 32, duration_of(seg));
    // The owner image is stored in two parts, 12 bytes at 36 and 128 at 64, with the 16 refer
    // bytes between them. Decoding joins them again in the same order.
    const auto *ob = reinterpret_cast<const uint8_t *>(&owner);
    std::memcpy(out + 36, ob, 12);
    std::memcpy(out + 48, seg.refer.pdata, 16);
    std::memcpy(out + 64, ob + 12, 128);
    smss__put_be32(out + 8, meta_crc(out, SMSS__SEG_KIND_OWNER));
}

bool smss__seg_meta_decode(const uint8_t *in, uint32_t n, smss__seg_meta_rec *out) {
    if (n != SMSS__SEG_META_SIZE) return false;
    // The kind byte selects the summed range before it has been verified, but it lies inside that
    // range itself. The length test above makes reading it valid.
    if (meta_crc(in, in[12]) != smss__get_be32(in + 8)) return false;
    if (smss__get_be32(in) != SMSS__SEG_MAGIC) return false;
    uint32_t span = smss__get_be32(in + 4);
    // The span is the distance to the next record, so with 0 a walk would stay where it is.
    if (span == 0) return false;
    out->kind = in[12];
    out->flags = in[13];
    out->data_type = in[14];
    out->trigger = in[15];
    out->head_len = smss__get_be32(in + 16);
    out->data_len = smss__get_be32(in + 20);
    out->segment_NO = in[24];
    out->trigger1 = in[25];
    out->start_time = smss__get_be48(in + 26);
    out->duration = smss__get_be32(in + 32);
    out->span = span;
    std::memcpy(out->owner, in + 36, 12);
    // The bare kind's CRC does not cover bytes 64 and up, so they are replaced by zeros instead of
    // being copied.
    if (in[12] == SMSS__SEG_KIND_BARE)
        std::memset(out->owner + 12, 0, 128);
    else
        std::memcpy(out->owner + 12, in + 64, 128);
    std::memcpy(out->refer.pdata, in + 48, 16);
    return true;
}

void smss__seg_index_encode(uint8_t *out, const smss_seg_info &seg, uint8_t segment_NO) {
    // Byte 27 gets no value below yet falls under the CRC, so it has to be cleared here.
    std::memset(out, 0, SMSS__SEG_INDEX_SIZE);
    smss__put_be32(out + 4, seg.pos);
    smss__put_be32(out + 8, seg.data_len);
    out[12] = seg.flags;
    out[13] = seg.data_type;
    out[14] = seg.trigger;
    out[15] = segment_NO;
    smss__put_be32(out + 16, duration_of(seg));
    smss__put_be48(out + 20, seg.start_time);
    out[26] = seg.trigger1;
    std::memcpy(out + 28, seg.refer.pdata, 16);
    smss__put_be32(out, mcrc_32(0, out + 4, 40));
}

bool smss__seg_index_decode(const uint8_t *in, uint32_t n, smss__seg_index_rec *out) {
    if (n != SMSS__SEG_INDEX_SIZE) return false;
    if (mcrc_32(0, in + 4, 40) != smss__get_be32(in)) return false;
    uint32_t len = smss__get_be32(in + 8);
    if (len == 0) return false;  // an empty slot
    out->pos = smss__get_be32(in + 4);
    out->data_len = len;
    out->flags = in[12];
    out->data_type = in[13];
    out->trigger = in[14];
    out->segment_NO = in[15];
    out->duration = smss__get_be32(in + 16);
    out->start_time = smss__get_be48(in + 20);
    out->trigger1 = in[26];
    std::memcpy(out->refer.pdata, in + 28, 16);
    return true;
}

// The entry does not hold its own number; sid comes from the slot it was read from.
void smss__seg_info_from_index(const smss__seg_index_rec &r, uint32_t sid, smss_seg_info *out) {
    out->flags = r.flags;
    out->data_type = r.data_type;
    out->trigger = r.trigger;
    out->trigger1 = r.trigger1;
    out->data_len = r.data_len;
    out->pos = r.pos;
    out->start_time = r.start_time;
    out->end_time = r.start_time + r.duration;
    out->refer = r.refer;
    out->sid = sid;
}

// Unlike an index entry, a meta record does not store its position, so the caller supplies both
// pos and sid.
void smss__seg_info_from_meta(const smss__seg_meta_rec &r, uint32_t pos, uint32_t sid,
                              smss_seg_info *out) {
    out->flags = r.flags;
    out->data_type = r.data_type;
    out->trigger = r.trigger;
    out->trigger1 = r.trigger1;
    out->data_len = r.data_len;
    out->pos = pos;
    out->start_time = r.start_time;
    out->end_time = r.start_time + r.duration;
    out->refer = r.refer;
    out->sid = sid;
}
