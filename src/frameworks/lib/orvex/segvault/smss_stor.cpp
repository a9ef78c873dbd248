// Store-level operations: format, check and open, the statistics visit, and
// the cluster index area of boot cluster 0.
#include "smss_internal.h"

namespace {

smss__log_file &lf = smss__log_stor;

// STOR_PFX leaves the bracket after the function name open, so its placeholders come first in the
// message and STOR_ARGS() has to be the first argument after the format. STOR_ARGS() takes no
// parameter but expands on a variable named s, so it works only where the device is in scope under
// that name.
#define STOR_PFX(fn) fn "(pstor_dev[" SMSS__STOR_FMT ") "
#define STOR_ARGS() SMSS__STOR_ARGS(s)

// The four conversions after the pointer follow the argument order of PARAM_ARGS. total_size alone
// is 64 bits wide, so reordering one macro without the other breaks the varargs.
#define PARAM_FMT                                                                            \
    "pparam[%p{sector_size[%" PRIu32 "],cluster_size[%" PRIu32 "],total_size[%" PRIu64       \
    "],type[%d]}]"
#define PARAM_ARGS(p)                                                                        \
    static_cast<const void *>(p), (p)->sector_size, (p)->cluster_size, (p)->total_size, (p)->type

// 1 MiB: both the size of the buffer smss__cluster_data_erase allocates and the most it writes in
// one call.
constexpr uint32_t kEraseBlock = 1048576;

// Cluster count of a parameter set, 0 when the rule fails before it is known.
// Returns whether the rule holds.
bool format_rule(const smss_format_param *p, uint64_t *n_out) {
    *n_out = 0;
    // Widened to 64 bits before any arithmetic. With N held to 32 bits by the later test, N * S
    // cannot exceed 64 bits.
    const uint64_t C = p->cluster_size, S = p->sector_size, T = p->total_size;
    // The zero tests stand first so that neither C % S nor T / C can divide by zero. A failure
    // here leaves *n_out at 0, which smss__stor_format relies on when it prints the cluster count.
    if (C == 0 || S == 0 || p->type > 1 || S > C || T < C || C % S != 0) return false;
    // Rounded down: a tail shorter than a cluster stays unused. With T = 10.5 MiB and C = 1 MiB, N
    // is 10. With S = 512 the later test then needs 10 * 512 = 5120 bytes, well below C; at that
    // geometry the limit is 2048 clusters.
    const uint64_t N = T / C;
    *n_out = N;
    // In 64 bits: a 32-bit N * S wraps and lets index entries overrun data.
    if (N < 3 || N > UINT32_MAX || C < N * S) return false;
    // Head + cluster meta, store meta, index entries and segment metas
    // each need the room of one sector.
    return S >= SMSS__MIN_SECTOR;
}

} // namespace

// Applies the very rule smss__stor_format enforces, without touching a device. The cluster count
// is computed on the way and dropped.
bool smss__format_para_check(const smss_format_param *p) {
    uint64_t n;
    return format_rule(p, &n);
}

// Entries take one sector each and start at the third sector of the boot cluster. cid must be 2 or
// more, because clusters 0 and 1 are the boot clusters and cid - 2 would wrap in 32 bits. With S =
// 512, cluster 5 lies at 1024 + 3 * 512 = 2560. The last entry, for cluster N - 1, ends by N * S,
// which the format rule keeps within the cluster size.
uint64_t smss__cluster_index_pos(const smss__stor_dev *s, uint32_t bcid, uint32_t cid) {
    const uint64_t S = s->stor_info.sector_size;
    return smss__cluster_pos(s, bcid) + 2 * S + uint64_t(cid - 2) * S;
}

// The head sits at the very start of the cluster, and magic tells a boot cluster from a data
// cluster. The cluster size comes from s->stor_info, so the geometry must be set before the call.
int32_t smss__cluster_head_write(smss__stor_dev *s, uint32_t cid, uint32_t magic) {
    uint8_t b[SMSS__HEAD_LEN];
    smss__cluster_head_encode(b, magic, s->stor_info.cluster_size);
    return smss__dev_write(s, smss__cluster_pos(s, cid), sizeof b, b);
}

// Writes the cluster meta directly behind the head. A null owner140 leaves the owner image zero;
// otherwise it must point to sizeof r.owner readable bytes.
int32_t smss__cluster_meta_save(smss__stor_dev *s, uint32_t cid, const uint8_t *owner140,
                                uint8_t segment_NO, uint8_t state) {
    smss__cluster_meta_rec r{};
    r.version = 2;
    r.state = state;
    r.segment_NO = segment_NO;
    if (owner140) std::memcpy(r.owner, owner140, sizeof r.owner);
    uint8_t b[SMSS__META_LEN];
    smss__cluster_meta_encode(b, s->stor_info.sector_size, r);
    // Marked whatever state is being saved, and before the write, so a failed write leaves the
    // mark behind as well. A mark does not claim the cluster is free: smss__cluster_visit also
    // marks clusters it cannot open, to have allocation look at the device.
    smss__free_set_mark(s, cid);
    return smss__dev_write(s, smss__cluster_pos(s, cid) + SMSS__HEAD_LEN, sizeof b, b);
}

// Stores the geometry as s->stor_info holds it, one sector into the boot cluster.
// smss__boot_cluster_head_read finds the record through an offset kept in the cluster meta, so
// this place and that offset have to agree.
int32_t smss__stor_meta_save(smss__stor_dev *s, uint32_t bcid) {
    smss__stor_meta_rec r{};
    r.version = 1;
    r.sector_size = s->stor_info.sector_size;
    r.cluster_size = s->stor_info.cluster_size;
    r.total_cluster_num = s->stor_info.total_cluster_num;
    r.total_stor_size = s->stor_info.total_stor_size;
    uint8_t b[SMSS__STOR_META_LEN];
    smss__stor_meta_encode(b, r);
    return smss__dev_write(s, smss__cluster_pos(s, bcid) + s->stor_info.sector_size, sizeof b, b);
}

// Entries of boot cluster 0 go through the cached window when there is one. The copy in boot
// cluster 1 goes straight to the device, since the window is laid over cluster 0. During a format
// both go straight to the device, because smss__stor_format drops the window first.
int32_t smss__cluster_index_write(smss__stor_dev *s, uint32_t bcid, uint32_t cid, const uint8_t *entry184) {
    const uint64_t p = smss__cluster_index_pos(s, bcid, cid);
    smss__free_set_mark(s, cid);
    if (!s->cluster_info_cache || bcid != 0) return smss__dev_write(s, p, SMSS__CINDEX_LEN, entry184);
    int32_t ret = smss__cache_seek(s, s->cluster_info_cache, p, 0);
    if (ret != 0) {
        SMSS__ERR(lf, STOR_PFX("smss__cluster_index_write")
                  "seg-index cache seek fail, cluster[%" PRIu32 "] pos[%" PRIu64 "], ret[%d]",
                  STOR_ARGS(), cid, p, ret);
        return ret;
    }
    return smss__cache_write(s, s->cluster_info_cache, SMSS__CINDEX_LEN, entry184);
}

// The result may point into the window itself instead of entry184, so use it before the window is
// moved, written or dropped. *n is the count read, or the error code of a failed seek; compare it
// with SMSS__CINDEX_LEN before decoding.
const uint8_t *smss__cluster_index_view(smss__stor_dev *s, uint32_t cid, uint8_t *entry184, int32_t *n) {
    // The open's walk: the entry lies whole in the window, cursor left as
    // a seek and a read would leave it.
    if (smss__pcache *c = s->cluster_info_cache) {
        const uint64_t p = smss__cluster_index_pos(s, 0, cid);
        // The order keeps the unsigned subtractions from wrapping: p is known to be at or past the
        // base, and data_len at least one entry long, before either is subtracted from.
        if (p >= c->base_pos_in_stor && c->data_len >= SMSS__CINDEX_LEN &&
            p - c->base_pos_in_stor <= c->data_len - SMSS__CINDEX_LEN) {
            // The cast loses nothing, since the test above bounds the offset by data_len. The
            // cursor ends up behind the entry, which is why the return steps back by one entry.
            c->cursor = uint32_t(p - c->base_pos_in_stor) + SMSS__CINDEX_LEN;
            *n = int32_t(SMSS__CINDEX_LEN);
            return c->addr + c->cursor - SMSS__CINDEX_LEN;
        }
    }
    *n = smss__cluster_index_read(s, 0, cid, entry184);
    return entry184;
}

// Returns the count read, or the seek's error code if the window cannot be placed. A short read is
// therefore not reported apart; callers compare the result with SMSS__CINDEX_LEN.
int32_t smss__cluster_index_read(smss__stor_dev *s, uint32_t bcid, uint32_t cid, uint8_t *entry184) {
    const uint64_t p = smss__cluster_index_pos(s, bcid, cid);
    if (!s->cluster_info_cache || bcid != 0)
        return int32_t(smss__dev_read(s, p, SMSS__CINDEX_LEN, entry184));
    int32_t ret = smss__cache_seek(s, s->cluster_info_cache, p, 0);
    if (ret != 0) {
        SMSS__ERR(lf, STOR_PFX("smss__cluster_index_read")
                  "seg-index cache seek fail, cluster[%" PRIu32 "] pos[%" PRIu64 "], ret[%d]",
                  STOR_ARGS(), cid, p, ret);
        return ret;
    }
    return int32_t(smss__cache_read(s, s->cluster_info_cache, SMSS__CINDEX_LEN, entry184));
}

namespace {

// Generation a records-only format gives cluster cid: the one after what
// its records carried, so the segment records a format leaves behind never
// pass for the next allocation's (recovery would index them). 0xFF when
// the records tell none.
uint8_t format_gen(smss__stor_dev *s, uint32_t cid) {
    // The generation comes back as found, not advanced. smss__cluster_format moves it on with
    // smss__gen_next, while smss__cluster_index_format uses it unchanged, because by then the
    // cluster meta already holds the new one.
    const uint64_t base = smss__cluster_pos(s, cid);
    uint8_t m[SMSS__META_LEN];
    smss__cluster_meta_rec mr;
    // The meta is asked before the stat record because smss__cluster_format writes it first: after
    // a cut between the two writes, it carries the newer generation. The read is an argument of
    // the decode call, so m is filled before the decoder looks at it.
    if (smss__cluster_meta_decode(m, smss__dev_read(s, base + SMSS__HEAD_LEN, sizeof m, m), &mr) &&
        mr.segment_NO < SMSS__GEN_OPEN)
        return mr.segment_NO;
    // Fallback for an undecodable meta or one whose generation is not below SMSS__GEN_OPEN: the
    // stat record one sector into the cluster carries the same number.
    uint8_t b[SMSS__STAT_LEN];
    smss__cluster_stat_rec sr;
    if (smss__cluster_stat_decode(b, smss__dev_read(s, base + s->stor_info.sector_size, sizeof b, b), &sr) &&
        sr.segment_NO < SMSS__GEN_OPEN)
        return sr.segment_NO;
    return SMSS__GEN_NEVER;
}

} // namespace

int32_t smss__cluster_index_format(smss__stor_dev *s, uint32_t bcid, uint32_t cid) {
    smss__cluster_index_rec r{};
    // Only the first 12 owner bytes are 0xFF, the rest stay zero. The meta of a free data cluster
    // has an all-zero owner instead, so the two images differ.
    std::memset(r.owner, 0xFF, 12);
    r.state = SMSS_CLUSTER_FREE;
    r.version = 2;
    // The data cluster was formatted first: its meta holds the generation.
    r.segment_NO = format_gen(s, cid);
    r.write_permit = 1;
    // A free cluster offers its whole data area, the same figure smss__cluster_format puts in the
    // stat record.
    r.free_sz = smss__data_area_len(s);
    uint8_t b[SMSS__CINDEX_LEN];
    smss__cluster_index_encode(b, s->stor_info.sector_size, r);
    return smss__cluster_index_write(s, bcid, cid, b);
}

// The data area starts at the third sector, where the meta record of segment 0 belongs. Without
// erase_data just its first four bytes are overwritten: the magic no longer matches, so a walk of
// the meta chain stops at segment 0. Records further in and old index entries stay on the device,
// and it is the changed generation that makes lookups reject them.
int32_t smss__cluster_data_erase(smss__stor_dev *s, uint32_t cid, bool erase_data) {
    const uint64_t start = smss__cluster_pos(s, cid) + 2ull * s->stor_info.sector_size;
    if (!erase_data) {
        static const uint8_t end_of_chain[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        return smss__dev_write(s, start, 4, end_of_chain);
    }
    const uint32_t area = smss__data_area_len(s);
    auto *buf = static_cast<uint8_t *>(smss__malloc(s, kEraseBlock));
    if (buf) {
        std::memset(buf, 0xFF, kEraseBlock);
        const uint32_t blocks = area / kEraseBlock, rest = area % kEraseBlock;
        // The pass with i == blocks writes the remainder. An area of 2.5 MiB gives blocks = 2 and
        // rest = 524288, hence three writes; an exact multiple of 1 MiB gives a last call of
        // length 0.
        for (uint32_t i = 0; i <= blocks; ++i) {
            const uint32_t len = i < blocks ? kEraseBlock : rest;
            const uint64_t pos = start + uint64_t(i) * kEraseBlock;
            int32_t ret = smss__dev_write(s, pos, len, buf);
            if (ret != 0) {
                SMSS__ERR(lf, STOR_PFX("smss__cluster_data_erase")
                          "write to dev[0x%x] pos[%" PRIu64 "] fail[%d], buff[%p], len[%" PRIu32 "]",
                          STOR_ARGS(), smss__magic_u32(s), pos, ret, static_cast<const void *>(buf), len);
                smss__free(s, buf);
                return ret;
            }
        }
        smss__free(s, buf);
        return 0;
    }
    // No memory for a block: one byte per call.
    static const uint8_t ff = 0xFF;
    // Covers the same bytes as the block path, at the price of one device call per byte. As there,
    // a failed write ends the erase with the earlier bytes already overwritten.
    for (uint64_t pos = start; pos < start + area; ++pos) {
        int32_t ret = smss__dev_write(s, pos, 1, &ff);
        if (ret != 0) {
            SMSS__ERR(lf, STOR_PFX("smss__cluster_data_erase") "write to dev[0x%x] pos[%" PRIu64 "] fail[%d]",
                      STOR_ARGS(), smss__magic_u32(s), pos, ret);
            return ret;
        }
    }
    return 0;
}

// Writes head, meta, stat record and data area in that order and stops at the first error, leaving
// the cluster partly formatted. The geometry in s->stor_info must already be the new one.
int32_t smss__cluster_format(smss__stor_dev *s, uint32_t cid, bool erase_data) {
    // Erased data leaves nothing to mistake; records left in place must not
    // share a generation with what is written next.
    uint8_t g = SMSS__GEN_NEVER;
    if (!erase_data) {
        // Has to run before the meta save below, which overwrites the record it reads. If the old
        // records held generation 7, the new ones get smss__gen_next(7); if they held none,
        // SMSS__GEN_NEVER is kept and not advanced.
        g = format_gen(s, cid);
        if (g != SMSS__GEN_NEVER) g = smss__gen_next(g);
    }
    int32_t ret = smss__cluster_head_write(s, cid, SMSS__MAGIC_CLUS);
    if (ret != 0) return ret;
    static const uint8_t no_owner[sizeof(smss_cluster_owner)] = {};
    ret = smss__cluster_meta_save(s, cid, no_owner, g, SMSS_CLUSTER_FREE);
    if (ret != 0) return ret;
    smss__cluster_stat_rec st{};
    st.write_permit = 1;
    st.segment_NO = g;
    st.free_sz = smss__data_area_len(s);
    uint8_t b[SMSS__STAT_LEN];
    smss__cluster_stat_encode(b, s->stor_info.sector_size, st);
    ret = smss__dev_write(s, smss__cluster_pos(s, cid) + s->stor_info.sector_size, sizeof b, b);
    if (ret != 0) return ret;
    return smss__cluster_data_erase(s, cid, erase_data);
}

// The head goes last: a boot cluster cut short never carries a valid head
// over entries that were not rewritten.
int32_t smss__boot_cluster_format(smss__stor_dev *s, uint32_t bcid) {
    static const uint8_t no_owner[sizeof(smss_cluster_owner)] = {};
    // The head is still missing at this point. smss__cluster_area_format has overwritten the first
    // sector with 0xFF beforehand, and that is what gives writing the head last its effect: an old
    // valid head would otherwise stand over half-written entries.
    int32_t ret = smss__cluster_meta_save(s, bcid, no_owner, SMSS__GEN_NEVER, SMSS_CLUSTER_FREE);
    if (ret != 0) return ret;
    ret = smss__stor_meta_save(s, bcid);
    if (ret != 0) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_format") "save sotr-meta to area[%" PRIu32 "]  fail[%d]",
                  STOR_ARGS(), bcid, ret);
        return ret;
    }
    // Starts at 2, as the boot clusters have no entry. The data clusters must be formatted by now,
    // since each entry copies the generation from its cluster's meta; both boot clusters thus get
    // the same value.
    for (uint32_t k = 2; k < s->stor_info.total_cluster_num; ++k) {
        ret = smss__cluster_index_format(s, bcid, k);
        if (ret != 0) {
            SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_format")
                      "format cluster[%" PRIu32 "], write cluster-index to bootcid[%" PRIu32 "] fail[%d]",
                      STOR_ARGS(), k, bcid, ret);
            return ret;
        }
    }
    return smss__cluster_head_write(s, bcid, SMSS__MAGIC_BOOT);
}

int32_t smss__cluster_area_format(smss__stor_dev *s, bool erase_data) {
    const uint32_t S = s->stor_info.sector_size;
    // A failed allocation returns before the first device write.
    auto *ff = static_cast<uint8_t *>(smss__malloc(s, S));
    if (!ff) return smss_err_malloc_fail;
    std::memset(ff, 0xFF, S);
    // Invalidate both boot clusters first; their results do not stop the format.
    (void)smss__dev_write(s, 0, S, ff);
    (void)smss__dev_write(s, smss__cluster_pos(s, 1), S, ff);
    smss__free(s, ff);
    // Data clusters come before the boot clusters, whose index entries are built from the metas
    // written here.
    for (uint32_t k = 2; k < s->stor_info.total_cluster_num; ++k) {
        int32_t ret = smss__cluster_format(s, k, erase_data);
        if (ret != 0) {
            SMSS__ERR(lf, STOR_PFX("smss__cluster_area_format") "format cluster[%" PRIu32 "] fail[%d]",
                      STOR_ARGS(), k, ret);
            return ret;
        }
    }
    // The copy first: boot cluster 0's head is the format's last write.
    int32_t ret = smss__boot_cluster_format(s, 1);
    // If the copy fails, boot cluster 0 is not rewritten and gets no new head, so the format
    // cannot pass for complete.
    if (ret != 0) return ret;
    return smss__boot_cluster_format(s, 0);
}

// Parameters are checked before anything changes, so a rejected set leaves both the device and
// s->stor_info as they were. After that the device state follows the format: 0 when it went
// through, 1 when it broke off.
int32_t smss__stor_format(smss__stor_dev *s, const smss_format_param *p) {
    uint64_t n = 0;
    if (!format_rule(p, &n)) {
        // The count shown is that of the index entries, two less than the clusters. n is 0 when
        // the rule failed before the division, and the test keeps n - 2 from wrapping to a huge
        // number.
        SMSS__ERR(lf, "smss__stor_format(" PARAM_FMT ") format rule:\r\ncluster_size > 0\r\n"
                  "AND sector_size > 0\r\nAND type < %ld\r\nAND sector_size < cluster_size)\r\n"
                  "AND cluster_size < total_size)\r\nAND (cluster_size %% sector_size) == 0)\r\n"
                  "AND ((total_size / cluster_size) > %ld)\r\nAND cluster_size >= (cluster_num[%" PRIu64
                  "] * cluster-index-space[%" PRIu32 "] + cluster-header-space[%" PRIu64 "])\r\n"
                  "AND cluster_num < 4294967296\r\nAND sector_size >= %" PRIu32,
                  PARAM_ARGS(p), 2L, 2L, n >= 2 ? n - 2 : 0, p->sector_size, uint64_t{2} * p->sector_size,
                  uint32_t(SMSS__MIN_SECTOR));
        return smss_err_invalid_format_param;
    }
    // The window was sized and placed with the old geometry. Cleared here, it lets the next open
    // create one that fits, as smss__stor_open_checked creates a window only when there is none.
    if (s->cluster_info_cache) {
        smss__cache_destroy(s, s->cluster_info_cache);
        s->cluster_info_cache = nullptr;
    }
    smss__check_map_release(s);
    // Set before the format runs, because the cluster positions and the records it writes are
    // computed from these fields. The narrowing of n is exact: format_rule has refused anything
    // above 32 bits.
    s->stor_info.sector_size = p->sector_size;
    s->stor_info.cluster_size = p->cluster_size;
    s->stor_info.total_cluster_num = uint32_t(n);
    s->stor_info.total_stor_size = p->total_size;
    // Type 1 overwrites the data areas, type 0 rewrites the records only.
    int32_t ret = smss__cluster_area_format(s, p->type != 0);
    if (ret != 0) {
        // The device no longer holds the old store, nor yet the new one.
        s->stor_info.state = 1;
        SMSS__ERR(lf, STOR_PFX("smss__stor_format") "dev[0x%x] area format fail[%d]", STOR_ARGS(),
                  smss__magic_u32(s), ret);
        return ret;
    }
    s->stor_info.state = 0;
    // The counters are set directly, without a visit: 10 clusters give 8 free ones, the two boot
    // clusters not counted.
    s->stor_info.free_cluster_num = uint32_t(n - 2);
    s->stor_info.exception_cluster_num = 0;
    s->stor_info.total_data_size = 0;
    s->stor_info.last_update_time = 0;
    return 0;
}

// Follows head, cluster meta and store meta in turn, with a separate error for each stage. On
// success stor_meta36 holds the raw, already validated record. Boot cluster 0 starts at device
// offset 0 whatever the geometry, so it can be read before the cluster size is known; for boot
// cluster 1 the size must already be set.
int32_t smss__boot_cluster_head_read(smss__stor_dev *s, uint32_t bcid, uint8_t *stor_meta36) {
    const uint64_t base = smss__cluster_pos(s, bcid);
    uint8_t head[SMSS__HEAD_LEN];
    uint32_t n = smss__dev_read(s, base, sizeof head, head);
    uint32_t calc = 0, stored = 0;
    int32_t ret = smss__cluster_head_check(head, n, &calc, &stored);
    if (ret == smss_err_read_fail) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_head_read") "failed when smss__cluster_head_read(%d != %d)",
                  STOR_ARGS(), int(n), int(SMSS__HEAD_LEN));
        return ret;
    }
    if (ret == smss_err_cluster_head_broken) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_head_read") "failed when cluster head crc[0x%x != 0x%0x] error",
                  STOR_ARGS(), calc, stored);
        return ret;
    }
    if (ret != 0) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_head_read") "failed when cluster head type error", STOR_ARGS());
        return ret;
    }
    uint8_t meta[SMSS__META_LEN];
    n = smss__dev_read(s, base + SMSS__HEAD_LEN, sizeof meta, meta);
    smss__cluster_meta_rec mr;
    if (!smss__cluster_meta_decode(meta, n, &mr)) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_head_read") "failed when cluster meta error", STOR_ARGS());
        return smss_err_cluster_meta_broken;
    }
    // The sector size is stored in the very record being looked for, so its place comes from the
    // big-endian offset at byte 4 of the cluster meta, counted from the end of the head. With
    // 512-byte sectors the record is saved at 512, so the offset has to be 512 - SMSS__HEAD_LEN.
    const uint64_t pos = base + SMSS__HEAD_LEN + smss__get_be32(meta + 4);
    n = smss__dev_read(s, pos, SMSS__STOR_META_LEN, stor_meta36);
    if (n != SMSS__STOR_META_LEN) {
        SMSS__ERR(lf, STOR_PFX("smss__boot_cluster_head_read")
                  "read [%" PRIu32 "] stor-meta [0x%x] fail, len[%" PRIu32 "], want-len[%" PRIu32 "], pos[%" PRIu64 "]",
                  STOR_ARGS(), bcid, smss__magic_u32(s), n, uint32_t(SMSS__STOR_META_LEN), pos);
        return smss_err_read_fail;
    }
    smss__stor_meta_rec sm;
    if (!smss__stor_meta_decode(stor_meta36, n, &sm)) return smss_err_invalid_stor_info;
    return 0;
}

// Loads the geometry into s->stor_info first and tests it there, so after a failed test the fields
// hold the rejected values. Look at state before using them: each failure sets it to 1.
int32_t smss__stor_check(smss__stor_dev *s) {
    uint8_t b[SMSS__STOR_META_LEN];
    int32_t ret = smss__boot_cluster_head_read(s, 0, b);
    if (ret != 0) {
        s->stor_info.state = 1;
        SMSS__ERR(lf, STOR_PFX("smss__stor_check") "read boot cluster[0] fail[%d]", STOR_ARGS(), ret);
        return ret;
    }
    smss__stor_meta_rec sm;
    // The result needs no test: smss__boot_cluster_head_read returned 0 only after the same decode
    // of these bytes succeeded.
    smss__stor_meta_decode(b, sizeof b, &sm);
    smss_stor_info &si = s->stor_info;
    si.cluster_size = sm.cluster_size;
    si.sector_size = sm.sector_size;
    si.total_cluster_num = sm.total_cluster_num;
    si.total_stor_size = sm.total_stor_size;
    // The zero tests come first to keep the remainder from dividing by zero.
    if (si.cluster_size == 0 || si.sector_size == 0 || si.cluster_size % si.sector_size != 0) {
        si.state = 1;
        SMSS__ERR(lf, STOR_PFX("smss__stor_check") "invalid cluster size", STOR_ARGS());
        return smss_err_invalid_cluster_size;
    }
    // A larger store is accepted, since the format leaves a tail shorter than a cluster unused.
    // The product is taken in 64 bits.
    if (si.total_stor_size < uint64_t(si.cluster_size) * si.total_cluster_num) {
        si.state = 1;
        SMSS__ERR(lf, STOR_PFX("smss__stor_check") "store size mismatch with cluster number", STOR_ARGS());
        return smss_err_invalid_partion_info;
    }
    // The format's geometry rule: a damaged store meta must never steer
    // index writes into data clusters.
    if (si.total_cluster_num < 3 || si.sector_size < SMSS__MIN_SECTOR ||
        uint64_t(si.cluster_size) < uint64_t(si.total_cluster_num) * si.sector_size) {
        si.state = 1;
        SMSS__ERR(lf, STOR_PFX("smss__stor_check") "invalid geometry, sector_size[%" PRIu32
                  "], cluster_size[%" PRIu32 "], total_cluster_num[%" PRIu32 "]",
                  STOR_ARGS(), si.sector_size, si.cluster_size, si.total_cluster_num);
        return smss_err_invalid_partion_info;
    }
    si.state = 0;
    return 0;
}

// Adds one cluster to the running totals, so they must be zeroed before a walk or a second one
// counts everything twice. Busy clusters raise neither counter, but their data size and last
// segment time are still taken in.
int32_t smss__stor_stat_update(smss__stor_dev *s, const smss_cluster_info *dsc) {
    smss_stor_info &si = s->stor_info;
    if (dsc->state == SMSS_CLUSTER_FREE)
        si.free_cluster_num += 1;
    else if (dsc->state != SMSS_CLUSTER_BUSY)
        si.exception_cluster_num += 1;
    // The boot clusters are not visited, so in a store of 10 clusters the two counters together
    // reach 8 at most; a sum of 10 means something was counted twice. It is logged and the update
    // goes on.
    if (uint64_t(si.free_cluster_num) + si.exception_cluster_num >= si.total_cluster_num)
        SMSS__ERR(lf, STOR_PFX("smss__stor_stat_update") "Cluster num err, curent cid[%d], total cluster[%" PRIu32
                  "], free_cluster_num[%" PRIu32 "], exception_cluster_num[%" PRIu32 "]",
                  STOR_ARGS(), int(dsc->phy_id), si.total_cluster_num, si.free_cluster_num,
                  si.exception_cluster_num);
    si.total_data_size += dsc->data_size;
    if (dsc->last_seg_time > si.last_update_time) si.last_update_time = dsc->last_seg_time;
    return 0;
}

int32_t smss__cluster_visit(smss__stor_dev *s, smss__cluster_visitor handler, void *data) {
    // One object for the whole walk instead of one allocation per cluster;
    // without it every cluster gets its own, as elsewhere.
    auto *scratch = static_cast<smss__cluster *>(smss__malloc(s, sizeof(smss__cluster)));
    for (uint32_t k = 2; k < s->stor_info.total_cluster_num; ++k) {
        smss__cluster *pwc = smss__stor_cluster_peek(s, k, scratch);
        if (!pwc) {
            smss__free_set_mark(s, k); // unknown: allocation asks the device
            SMSS__ERR(lf, STOR_PFX("smss__cluster_visit") "open cid: %d failed, err[%d]", STOR_ARGS(), int(k),
                      s->err_code);
            // A cluster that cannot be opened is left out of the statistics altogether, neither
            // free nor exception.
            continue;
        }
        // The handler's return value is dropped, so it cannot end the walk. The record it gets
        // belongs to pwc and must not be kept, as the scratch object is reused for the next
        // cluster.
        handler(s, data, &pwc->dsc);
        smss__stor_cluster_put(s, pwc, scratch);
    }
    smss__free(s, scratch);
    return 0;
}

namespace {
int32_t stat_update_visitor(smss__stor_dev *s, void *, smss_cluster_info *dsc) {
    // Broken clusters join the set only when allocation's own test might
    // take them, so the first allocation does not probe them all again.
    uint8_t gen = 0;
    // The state tests come before the probe, so free and busy clusters cost no extra probe. gen is
    // there because the probe needs somewhere to put it; its value is not used.
    if (dsc->state == SMSS_CLUSTER_FREE ||
        (dsc->state != SMSS_CLUSTER_BUSY && smss__cluster_free_probe(s, dsc->phy_id, &gen) != 0))
        smss__free_set_mark(s, dsc->phy_id);
    return smss__stor_stat_update(s, dsc);
}
} // namespace

// A store that fails the check still opens: the result is 0 with state 1, except after a read
// failure, which is returned. The check's own result reaches the caller through check_ret, which
// may be null.
int32_t smss__stor_open_checked(smss__stor_dev *s, int32_t *check_ret) {
    int32_t ret = smss__stor_check(s);
    if (check_ret) *check_ret = ret;
    if (s->stor_info.state != 0) {
        smss__free_set_release(s);
        smss__check_map_release(s);
        if (ret == smss_err_read_fail) return ret;
        s->err_code = 0;
        return 0;
    }
    smss_stor_info &si = s->stor_info;
    if (s->ctrl.cluster_info_cache_num != 0 && !s->cluster_info_cache) {
        // One sector per data cluster, so the window never exceeds total_cluster_num - 2 sectors;
        // the check has ensured at least 3 clusters, so this cannot wrap. With a setting of 100,
        // 10 clusters and 512-byte sectors it covers 8 sectors, 4096 bytes from offset 1024.
        // Failing to create it is only logged, and entries are then read and written directly.
        const uint64_t sectors = s->ctrl.cluster_info_cache_num < si.total_cluster_num - 2
                                     ? s->ctrl.cluster_info_cache_num
                                     : si.total_cluster_num - 2;
        const uint64_t len = sectors * si.sector_size, pos = 2ull * si.sector_size;
        s->cluster_info_cache = smss__cache_create(s, SMSS__CACHE_RW, len, pos);
        if (!s->cluster_info_cache)
            SMSS__ERR(lf, STOR_PFX("smss__stor_open") "create cluster-info cache fail, len[%" PRIu64 "], pos[%" PRIu64 "]",
                      STOR_ARGS(), len, pos);
    }
    // Zeroed because the visit below adds each cluster to these totals.
    si.free_cluster_num = 0;
    si.exception_cluster_num = 0;
    si.total_data_size = 0;
    si.last_update_time = 0;
    (void)smss__free_set_reset(s); // none: allocation scans
    (void)smss__check_map_reset(s); // none: every first open compares
    // Runs after the free set is reset, since the visitor puts its marks into that set.
    return smss__cluster_visit(s, stat_update_visitor, nullptr);
}

int32_t smss__stor_open(smss__stor_dev *s) { return smss__stor_open_checked(s, nullptr); }
