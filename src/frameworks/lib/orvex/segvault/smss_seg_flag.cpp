// Flag changes of segments: bits are set (never cleared) in both on-device
// records of a segment, index entry first, then the meta record, and in
// every in-memory copy of the record (writer batch, readers on it).
#include "smss_seg.h"

namespace {

#define LOG_ERR(fmt, ...) SMSS__ERR(smss__log_cluster, fmt __VA_OPT__(, ) __VA_ARGS__)

#define DIRECT_FMT "smss__seg_direct_set_flags(dev[%p], pwriter[" SMSS__READER_FMT "], sid:%u, flag:%d) "
#define DIRECT_ARGS static_cast<void *>(s), SMSS__READER_ARGS(r), (unsigned)sid, (int)bits
#define FILTER_FMT                                                                          \
    "smss__seg_set_flags(dev[%p], pwriter[" SMSS__READER_FMT "], filter:%p, filter_data:%p, flag:%d) "
#define FILTER_ARGS                                                                         \
    static_cast<void *>(s), SMSS__READER_ARGS(r), reinterpret_cast<const void *>(filter),  \
        filter_data, (int)bits

// The copies of segment sid held in memory take the new record: the
// writer's batch (so its later flush writes the flags again) and every
// reader positioned on it (their read positions stay).
void copies_update(smss__cluster *pwc, uint32_t sid, const smss_seg_info &seg) {
    auto &wc = pwc->seg_index_cache_w;
    if (wc.head && wc.cnt > 0 && sid >= wc.start_id && sid - wc.start_id < wc.cnt) {
        wc.head[sid - wc.start_id] = seg;
        wc.head[sid - wc.start_id].sid = sid;
    }
    smss__user *h = pwc->workers.list;
    for (uint32_t i = 0; h && i < pwc->workers.counts; ++i, h = h->next) {
        if (!smss__magic_is(h->magic, "read")) continue;
        auto *other = reinterpret_cast<smss__cluster_reader *>(h);
        if (other->seg_id == sid) other->seg_info.flags = seg.flags;
    }
}

// Index entry, then meta record: a cut in between leaves the index (which
// lookups trust first) with the new flags and the meta with the old ones.
int32_t records_write(smss__stor_dev *s, smss__cluster *pwc, uint32_t sid, const smss_seg_info &seg) {
    int32_t rc = smss__seg_index_save(s, pwc, sid, seg);
    if (rc != 0) return rc;
    return smss__seg_meta_save(s, pwc, seg);
}

} // namespace

int32_t smss__seg_direct_set_flags(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                                   uint8_t bits) {
    // Locating moves on past an unreadable segment; the reader keeps its
    // place unless sid itself is flagged.
    const uint32_t keep_id = r->seg_id, keep_remain = r->remain_data, keep_off = r->curr_offset;
    const smss_seg_info keep_seg = r->seg_info;
    smss_seg_info rec;
    int32_t rc = smss__seg_info_locate(s, r, sid, &rec);
    if (rc == 0 && r->seg_id != sid) {
        // Another segment's record must never land in the slot of sid, and a
        // segment the caller did not name is not flagged either.
        r->seg_id = keep_id;
        r->remain_data = keep_remain;
        r->curr_offset = keep_off;
        r->seg_info = keep_seg;
        rc = smss_err_seg_index_broken;
    }
    if (rc != 0) {
        LOG_ERR(DIRECT_FMT "failed when smss__seg_info_locate()", DIRECT_ARGS);
        return rc;
    }
    rec.flags |= bits;
    rec.sid = sid;
    rc = records_write(s, r->pwc, sid, rec);
    if (rc != 0) {
        LOG_ERR(DIRECT_FMT "save cluster[%" PRIu32 "] seg-meta to pos[%" PRIu32 "] fail[%" PRId32 "]",
                DIRECT_ARGS, r->pwc->dsc.phy_id, rec.pos, rc);
        return rc;
    }
    copies_update(r->pwc, sid, rec);
    return smss__reader_seg_set(s, r, sid, rec);
}

int32_t smss__seg_set_flags(smss__stor_dev *s, smss__cluster_reader *r, smss_seg_filter filter,
                            void *filter_data, uint8_t bits) {
    uint32_t id = r->seg_id == SMSS__NO_SEG ? 0 : r->seg_id + 1;
    for (;;) {
        const uint32_t n = smss__seg_cnt_bounded(s, r->pwc);
        if (id >= n) return 0;
        smss_seg_info rec;
        int32_t rc = smss__seg_info_search(s, r, id, n - id, filter, filter_data, &rec);
        if (rc == smss_err_no_seg_seeked || rc == smss_err_found_no_segment) return 0;
        if (rc != 0) {
            LOG_ERR(FILTER_FMT "failed with (%s)smss__seg_info_search", FILTER_ARGS, smss_err_name(rc));
            return rc;
        }
        const uint32_t f = r->seg_id;
        // Searches only move forward; anything else would loop.
        if (f < id || f >= n) return 0;
        rec.flags |= bits;
        rec.sid = f;
        rc = records_write(s, r->pwc, f, rec);
        if (rc != 0) {
            LOG_ERR(FILTER_FMT "save cluster[%" PRIu32 "] seg-meta to pos[%" PRIu32 "] fail[%" PRId32 "]",
                    FILTER_ARGS, r->pwc->dsc.phy_id, rec.pos, rc);
            return rc;
        }
        copies_update(r->pwc, f, rec);
        smss__reader_seg_set(s, r, f, rec);
        id = f + 1;
    }
}
