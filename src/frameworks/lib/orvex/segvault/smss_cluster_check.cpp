// Does a sealed cluster hold what its summary in boot cluster 0 says? A
// cluster whose bytes were copied over another one keeps valid check sums
// everywhere; only its own segment records, compared with the summary,
// show that they belong to another allocation or another time.
#include <cstdio>

#include "smss_seg.h"

namespace {

// Bytes 12..139 of the owner are compared only when both records carry them.
bool owner_same(const uint8_t *a, const uint8_t *b, bool with_tail) {
    return std::memcmp(a, b, with_tail ? sizeof(smss_cluster_owner) : 12) == 0;
}

} // namespace

int32_t smss__cluster_records_check(smss__stor_dev *s, const smss__cluster *pwc, bool owner_tail, char *why,
                                    uint32_t why_len) {
    const smss_cluster_info &d = pwc->dsc;
    const uint32_t S = s->stor_info.sector_size, C = s->stor_info.cluster_size;
    const uint32_t n = d.seg_cnt;
    // A count no cluster can hold is the summary's own fault, not a proof.
    if (n == 0 || n > smss__seg_id_limit(s)) return 0;
    const uint64_t base = smss__cluster_pos(s, d.phy_id);
    const uint64_t first = d.first_seg_time & SMSS_SEG_TIME_MAX, last = d.last_seg_time & SMSS_SEG_TIME_MAX;
#define DISAGREE(...) (std::snprintf(why, why_len, __VA_ARGS__), smss_err_cluster_seg_mismatch)

    // Segment 0: its meta record always lies at 2S, else its index entry.
    uint8_t b[SMSS__SEG_META_SIZE];
    smss__seg_meta_rec m;
    smss__seg_index_rec x;
    uint8_t gen = 0;
    uint64_t start = 0, end = 0;
    bool have = false;
    if (smss__dev_read(s, base + 2ull * S, sizeof b, b) == sizeof b && smss__seg_meta_decode(b, sizeof b, &m)) {
        if (!owner_same(m.owner, reinterpret_cast<const uint8_t *>(&d.owner_info),
                        owner_tail && m.kind != SMSS__SEG_KIND_BARE))
            return DISAGREE("segment 0 names another owner");
        gen = m.segment_NO;
        start = m.start_time;
        end = m.start_time + m.duration;
        have = true;
    } else if (smss__dev_read(s, smss__seg_index_dev_pos(d.phy_id, C, 0), SMSS__SEG_INDEX_SIZE, b) ==
                   SMSS__SEG_INDEX_SIZE &&
               smss__seg_index_decode(b, SMSS__SEG_INDEX_SIZE, &x) && smss__seg_place_ok(S, C, 0, x.pos, x.data_len)) {
        gen = x.segment_NO;
        start = x.start_time;
        end = x.start_time + x.duration;
        have = true;
    }
    if (have) {
        if (gen != pwc->segment_NO)
            return DISAGREE("segment 0 is of generation %u, the summary of %u", unsigned(gen), unsigned(pwc->segment_NO));
        if (start != first)
            return DISAGREE("segment 0 starts at %" PRIu64 ", the summary at %" PRIu64, start, first);
        if (end > last) return DISAGREE("segment 0 ends at %" PRIu64 ", after the summary's end %" PRIu64, end, last);
    }

    // The last segment and the slot above it, in one read: where the last one
    // ends is where the writer's free space begins, and nothing of the
    // cluster's generation continues the chain there.
    const bool above = n < smss__seg_id_limit(s);
    uint8_t e[2 * SMSS__SEG_INDEX_SIZE];
    const uint32_t elen = above ? sizeof e : SMSS__SEG_INDEX_SIZE;
    if (smss__dev_read(s, smss__seg_index_dev_pos(d.phy_id, C, above ? n : n - 1), elen, e) != elen) return 0;
    const uint8_t *last_entry = e + elen - SMSS__SEG_INDEX_SIZE;
    if (!smss__seg_index_decode(last_entry, SMSS__SEG_INDEX_SIZE, &x) ||
        !smss__seg_place_ok(S, C, n - 1, x.pos, x.data_len))
        return 0; // no entry, or one that is no segment: nothing to compare
    if (x.segment_NO != pwc->segment_NO)
        return DISAGREE("the last segment is of generation %u, the summary of %u", unsigned(x.segment_NO),
                        unsigned(pwc->segment_NO));
    if (x.start_time + x.duration > last)
        return DISAGREE("the last segment ends at %" PRIu64 ", after the summary's end %" PRIu64,
                        x.start_time + x.duration, last);
    const int64_t next = int64_t(x.pos) + int64_t(smss__seg_span(S, x.data_len));
    int64_t free_at = int64_t(C) - int64_t(SMSS__SEG_INDEX_SIZE) * n - next;
    if (free_at < 0) free_at = 0;
    if (uint64_t(free_at) != d.free_sz)
        return DISAGREE("the segments leave %" PRIu64 " bytes free, the summary %" PRIu32, uint64_t(free_at),
                        d.free_sz);
    smss__seg_index_rec y;
    if (above && smss__seg_index_decode(e, SMSS__SEG_INDEX_SIZE, &y) && y.segment_NO == pwc->segment_NO &&
        int64_t(y.pos) == next && smss__seg_place_ok(S, C, n, y.pos, y.data_len))
        return DISAGREE("segment %" PRIu32 " follows the %" PRIu32 " the summary counts", n, n);
    return 0;
#undef DISAGREE
}

int32_t smss__cluster_verify(smss__stor_dev *s, smss__cluster *pwc, const char *fn, bool counted) {
    if (!pwc->unchecked) return pwc->seg_mismatch ? smss_err_cluster_seg_mismatch : 0;
    pwc->unchecked = 0;
    pwc->dsc.resv = 0;
    char why[128] = "";
    const uint32_t cid = pwc->dsc.phy_id;
    if (smss__cluster_records_check(s, pwc, !pwc->summary_v1, why, sizeof why) == 0) {
        smss__check_map_set(s, cid, smss__check::agrees);
        return 0;
    }
    SMSS__ERR(smss__log_cluster, "%s(pstor_dev[%p], " SMSS__PWC_FMT ") cluster[%" PRIu32 "] records disagree with its "
              "summary (%s): shown broken, err[%d]",
              fn, static_cast<const void *>(s), SMSS__PWC_ARGS(pwc), cid, why, smss_err_cluster_seg_mismatch);
    pwc->dsc.state = SMSS_CLUSTER_BROKEN;
    pwc->seg_mismatch = 1;
    smss__check_map_set(s, cid, smss__check::disagrees);
    if (counted) s->stor_info.exception_cluster_num += 1; // the open counted it busy
    return smss_err_cluster_seg_mismatch;
}
