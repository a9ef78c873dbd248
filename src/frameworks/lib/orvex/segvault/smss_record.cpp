// Byte layout of the store and cluster records: encoded and checked byte by
// byte, big-endian fields, magics stored little-endian, continued CRC.
#include "smss_internal.h"

namespace {

// Number of bytes after the CRC field that the CRC covers. Version 1 covers 12..27, ending with
// the first 12 owner bytes; any other version covers 12..155, which adds the remaining 128.
constexpr uint32_t meta_tail(uint8_t version) { return version == 1 ? 16 : 144; }
// Same rule for the index record: 12..55 for version 1, otherwise 12..183 with the 128 owner bytes
// at 56.
constexpr uint32_t index_tail(uint8_t version) { return version == 1 ? 44 : 172; }

// Must be the last step of an encoder, since any covered byte changed afterwards makes the stored
// CRC stale.
void seal(uint8_t *rec, uint32_t tail) {
    smss__put_be32(rec + 8, 0);
    smss__put_be32(rec + 8, smss__rec_crc(rec, tail));
}

bool crc_ok(const uint8_t *rec, uint32_t tail) {
    return smss__rec_crc(rec, tail) == smss__get_be32(rec + 8);
}

} // namespace

// Covers bytes 0..7 and then 12 onward, skipping the CRC's own slot at 8..11. A tail of 0 protects
// just the magic and the size field.
uint32_t smss__rec_crc(const uint8_t *rec, uint32_t tail) {
    uint32_t crc = mcrc_32(0, rec, 8);
    return tail ? mcrc_32(crc, rec + 12, tail) : crc;
}

void smss__cluster_head_encode(uint8_t *out, uint32_t magic, uint32_t cluster_size) {
    smss__put_le32(out, magic);
    smss__put_be32(out + 4, cluster_size);
    seal(out, 0);
}

// Both CRC values are handed out before they are compared, so the caller has them on a mismatch
// too; on a wrong length they stay unset. The magic is tested last, so the "not boot cluster"
// result means the head's CRC matched.
int32_t smss__cluster_head_check(const uint8_t *in, uint32_t n, uint32_t *crc_calc,
                                 uint32_t *crc_stored) {
    if (n != SMSS__HEAD_LEN) return smss_err_read_fail;
    uint32_t calc = smss__rec_crc(in, 0), stored = smss__get_be32(in + 8);
    if (crc_calc) *crc_calc = calc;
    if (crc_stored) *crc_stored = stored;
    if (calc != stored) return smss_err_cluster_head_broken;
    static const uint8_t boot[4] = {0x74, 0x6F, 0x6F, 0x62};
    if (std::memcmp(in, boot, 4) != 0) return smss_err_cluster_not_boot_cluster;
    return 0;
}

void smss__cluster_meta_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_meta_rec &r) {
    // Zeroes the gaps between fields, which the CRC covers as well, so equal records encode to
    // equal bytes.
    std::memset(out, 0, SMSS__META_LEN);
    smss__put_le32(out, SMSS__MAGIC_META);
    smss__put_be32(out + 4, sector_size - SMSS__HEAD_LEN);
    out[12] = r.version;
    out[13] = r.state;
    out[14] = r.segment_NO;
    std::memcpy(out + 16, r.owner, 12);
    // Written for every version, but for version 1 these bytes lie outside the CRC and the decoder
    // ignores them.
    std::memcpy(out + 28, r.owner + 12, 128);
    seal(out, meta_tail(r.version));
}

// The length test must come first, as it guards the read of in[12]. That version byte picks the
// CRC span and is itself covered by it. On false, out is untouched.
bool smss__cluster_meta_decode(const uint8_t *in, uint32_t n, smss__cluster_meta_rec *out) {
    if (n != SMSS__META_LEN || !crc_ok(in, meta_tail(in[12])) || smss__get_be32(in + 4) == 0)
        return false;
    out->version = in[12];
    out->state = in[13];
    out->segment_NO = in[14];
    std::memcpy(out->owner, in + 16, 12);
    // The CRC did not cover these bytes in version 1, so they are cleared, not copied.
    if (in[12] == 1)
        std::memset(out->owner + 12, 0, 128);
    else
        std::memcpy(out->owner + 12, in + 28, 128);
    return true;
}

void smss__cluster_stat_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_stat_rec &r) {
    std::memset(out, 0, SMSS__STAT_LEN);
    smss__put_le32(out, SMSS__MAGIC_STAT);
    smss__put_be32(out + 4, sector_size);
    out[12] = r.flags;
    out[13] = r.write_permit;
    out[14] = r.segment_NO;
    smss__put_be32(out + 16, r.free_sz);
    smss__put_be48(out + 20, r.first_seg_time);
    smss__put_be48(out + 26, r.last_seg_time);
    smss__put_be32(out + 32, r.seg_cnt);
    smss__put_be32(out + 36, r.data_size);
    // 28 bytes from offset 12 end at 39, right after data_size; a new field would need this count
    // raised here and in the decoder.
    seal(out, 28);
}

// A zero size field at offset 4 is refused even when the CRC matches, so the encoder must be given
// a nonzero sector_size.
bool smss__cluster_stat_decode(const uint8_t *in, uint32_t n, smss__cluster_stat_rec *out) {
    if (n != SMSS__STAT_LEN || !crc_ok(in, 28) || smss__get_be32(in + 4) == 0) return false;
    out->flags = in[12];
    out->write_permit = in[13];
    out->segment_NO = in[14];
    out->free_sz = smss__get_be32(in + 16);
    out->first_seg_time = smss__get_be48(in + 20);
    out->last_seg_time = smss__get_be48(in + 26);
    out->seg_cnt = smss__get_be32(in + 32);
    out->data_size = smss__get_be32(in + 36);
    return true;
}

void smss__stor_meta_encode(uint8_t *out, const smss__stor_meta_rec &r) {
    std::memset(out, 0, SMSS__STOR_META_LEN);
    smss__put_le32(out, SMSS__MAGIC_STOR);
    // The sector size is stored twice, here and at 16; the decoder takes the one at 16.
    smss__put_be32(out + 4, r.sector_size);
    out[12] = r.version;
    smss__put_be32(out + 16, r.sector_size);
    smss__put_be32(out + 20, r.cluster_size);
    smss__put_be32(out + 24, r.total_cluster_num);
    smss__put_be64(out + 28, r.total_stor_size);
    seal(out, 24);
}

// Compares the magic as raw bytes in stored order, which does not depend on the host's byte order,
// and only then computes the CRC.
bool smss__stor_meta_decode(const uint8_t *in, uint32_t n, smss__stor_meta_rec *out) {
    static const uint8_t magic[4] = {0x72, 0x6F, 0x74, 0x73};
    if (n != SMSS__STOR_META_LEN || std::memcmp(in, magic, 4) != 0 || !crc_ok(in, 24)) return false;
    out->version = in[12];
    out->sector_size = smss__get_be32(in + 16);
    out->cluster_size = smss__get_be32(in + 20);
    out->total_cluster_num = smss__get_be32(in + 24);
    out->total_stor_size = smss__get_be64(in + 28);
    return true;
}

// Joins the fields of the meta and statistics records in one entry. The first 12 owner bytes sit
// at 12, so the version is at 25 here, and the other 128 owner bytes follow the counters.
void smss__cluster_index_encode(uint8_t *out, uint32_t sector_size, const smss__cluster_index_rec &r) {
    std::memset(out, 0, SMSS__CINDEX_LEN);
    smss__put_le32(out, SMSS__MAGIC_CINDEX);
    smss__put_be32(out + 4, sector_size);
    std::memcpy(out + 12, r.owner, 12);
    out[24] = r.state;
    out[25] = r.version;
    out[26] = r.segment_NO;
    out[27] = r.flags;
    out[28] = r.write_permit;
    smss__put_be32(out + 32, r.free_sz);
    smss__put_be48(out + 36, r.first_seg_time);
    smss__put_be48(out + 42, r.last_seg_time);
    smss__put_be32(out + 48, r.seg_cnt);
    smss__put_be32(out + 52, r.data_size);
    std::memcpy(out + 56, r.owner + 12, 128);
    seal(out, index_tail(r.version));
}

// The span comes from in[25], read only after the length test. Offsets must match the encoder one
// for one.
bool smss__cluster_index_decode(const uint8_t *in, uint32_t n, smss__cluster_index_rec *out) {
    if (n != SMSS__CINDEX_LEN || !crc_ok(in, index_tail(in[25])) || smss__get_be32(in + 4) == 0)
        return false;
    std::memcpy(out->owner, in + 12, 12);
    out->state = in[24];
    out->version = in[25];
    out->segment_NO = in[26];
    out->flags = in[27];
    out->write_permit = in[28];
    out->free_sz = smss__get_be32(in + 32);
    out->first_seg_time = smss__get_be48(in + 36);
    out->last_seg_time = smss__get_be48(in + 42);
    out->seg_cnt = smss__get_be32(in + 48);
    out->data_size = smss__get_be32(in + 52);
    // As in the meta record, version 1 vouches for 12 owner bytes only.
    if (in[25] == 1)
        std::memset(out->owner + 12, 0, 128);
    else
        std::memcpy(out->owner + 12, in + 56, 128);
    return true;
}
