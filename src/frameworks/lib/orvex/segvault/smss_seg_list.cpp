// Listing a cluster's segment records into a caller's array, with optional
// merging of neighbours. The reader lends its index window only: its
// current segment does not move.
#include "smss_seg.h"

namespace {

#define LOG_ERR(fmt, ...) SMSS__ERR(smss__log_cluster, fmt __VA_OPT__(, ) __VA_ARGS__)

#define LIST_FMT                                                                            \
    "smss__seg_list(dev[%p], preader[" SMSS__READER_FMT "], start_id[%" PRIu32 "], merge[%p], sz[%" PRIu32 \
    "], pseg_info[%p], pnum[%p]) "
#define LIST_ARGS                                                                           \
    static_cast<void *>(s), SMSS__READER_ARGS(r), start_id, reinterpret_cast<const void *>(merge), sz, \
        static_cast<void *>(adesc), static_cast<void *>(pnum)

} // namespace

int32_t smss__seg_list(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start_id,
                       smss_seg_merge merge, uint32_t sz, smss_seg_info *adesc, uint32_t *pnum) {
    *pnum = 0;
    const uint32_t seg_cnt = smss__seg_cnt_bounded(s, r->pwc);
    if (start_id >= seg_cnt || sz == 0) return 0;

    // The previous record is kept aside: its slot is overwritten when the
    // next record merges into it.
    smss_seg_info prev_rec{};
    bool have_prev = false;
    uint32_t count = 0;
    int32_t last_rc = 0;
    for (uint32_t id = start_id; count < sz && id < seg_cnt; ++id) {
        smss_seg_info *slot = &adesc[count];
        int32_t rc = smss__seg_info_get(s, r, id, have_prev ? &prev_rec : nullptr, slot);
        if (rc == 0) {
            slot->sid = id;
            prev_rec = *slot;
            have_prev = true;
            if (count > 0 && merge && merge(&adesc[count - 1], slot, &adesc[count - 1]) != 0) continue;
            count += 1;
            continue;
        }
        last_rc = rc;
        have_prev = false;
        int32_t err_count = 0;
        if (smss__log_limiter_pass(SMSS__LIMIT_SEG_LIST, &err_count))
            LOG_ERR(LIST_FMT "err_count[%" PRId32 "] Can't find seg-info, cid[%" PRIu32 "], seg_cnt[%" PRIu32
                    "], sid[%" PRIu32 "], ret[%" PRId32 "]",
                    LIST_ARGS, err_count, r->pwc->dsc.phy_id, seg_cnt, id, rc);
    }
    *pnum = count;
    if (count == 0) {
        LOG_ERR(LIST_FMT "list found nothing, seg_cnt[%" PRIu32 "] <= start_id[%" PRIu32 "], buff_sz[%" PRIu32
                "], ret[%" PRId32 "]",
                LIST_ARGS, seg_cnt, start_id, sz, last_rc);
        return smss_err_found_no_segment;
    }
    return 0;
}
