// Cluster objects: loading from the device, saving, flushing, closing the
// write permit, and the state changes of allocation, free and erase.
#include "smss_internal.h"

namespace {

smss__log_file &lf = smss__log_cluster;

// The name is pasted to the format at compile time, so fn must be a string literal. PWC_ARGS fills
// exactly this prefix and takes locals named s and pwc; a message's own arguments come after it.
#define PWC_PFX(fn) fn "(dev[%p], " SMSS__PWC_FMT ") "
#define PWC_ARGS() static_cast<const void *>(s), SMSS__PWC_ARGS(pwc)

// Neither avail_sz nor resv goes into the record: the first is worked out again from free_sz at
// load, the second only marks an unchecked summary in memory. Saving writes version 2, so an entry
// loaded as version 1 changes version at its next save.
void index_rec_of(const smss__cluster *pwc, smss__cluster_index_rec *r) {
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->owner, &pwc->dsc.owner_info, sizeof r->owner);
    r->state = pwc->dsc.state;
    r->version = 2;
    r->segment_NO = pwc->segment_NO;
    r->flags = pwc->dsc.flags;
    r->write_permit = pwc->dsc.write_permit;
    r->free_sz = pwc->dsc.free_sz;
    r->first_seg_time = pwc->dsc.first_seg_time;
    r->last_seg_time = pwc->dsc.last_seg_time;
    r->seg_cnt = pwc->dsc.seg_cnt;
    r->data_size = pwc->dsc.data_size;
}

// Releases the gathered index entries without writing them. A caller that still wants them on the
// device has to flush first, as closing does.
void drop_index_batch(smss__stor_dev *s, smss__cluster *pwc) {
    smss__free(s, pwc->seg_index_cache_w.head);
    pwc->seg_index_cache_w.head = nullptr;
    pwc->seg_index_cache_w.cnt = 0;
    pwc->seg_index_cache_w.start_id = 0;
}

// The cluster's entry in boot cluster 0, through the window to the device.
int32_t index_entry_commit(smss__stor_dev *s, smss__cluster *pwc) {
    // A result of 0 means that both the save and the window's flush went through. Free and erase
    // build on that: only then do they touch the cluster's other records.
    int32_t ret = smss__cluster_info_save(s, pwc);
    if (ret == 0 && s->cluster_info_cache) ret = smss__cache_flush(s, s->cluster_info_cache);
    return ret;
}

// The summary now describes records this handle wrote (or none at all).
void summary_is_ours(smss__stor_dev *s, smss__cluster *pwc) {
    pwc->seg_mismatch = 0;
    pwc->unchecked = 0;
    pwc->dsc.resv = 0;
    // This also replaces an earlier answer of disagrees, which would otherwise make the next load
    // of the sealed cluster show it broken again.
    smss__check_map_set(s, pwc->dsc.phy_id, smss__check::agrees);
}

} // namespace

// State, owner and generation are left to the caller. The write permit comes out open, so whoever
// wants an empty but sealed cluster must clear it after this call, not before.
void smss__cluster_counters_empty(smss__stor_dev *s, smss__cluster *pwc) {
    smss_cluster_info &d = pwc->dsc;
    d.flags = 0;
    d.write_permit = 1;
    d.free_sz = smss__data_area_len(s);
    d.avail_sz = smss__avail_sz(s, d.free_sz);
    d.first_seg_time = d.last_seg_time = 0;
    d.seg_cnt = 0;
    d.data_size = 0;
}

int32_t smss__cluster_info_save(smss__stor_dev *s, smss__cluster *pwc) {
    smss__cluster_index_rec r;
    index_rec_of(pwc, &r);
    uint8_t b[SMSS__CINDEX_LEN];
    smss__cluster_index_encode(b, s->stor_info.sector_size, r);
    return smss__cluster_index_write(s, 0, pwc->dsc.phy_id, b);
}

// The cluster's own copy of the counters, one sector past its start. Owner and state are not in
// it, as the meta record carries those; the generation is in it.
int32_t smss__cluster_stat_save(smss__stor_dev *s, smss__cluster *pwc) {
    smss__cluster_stat_rec r{};
    r.flags = pwc->dsc.flags;
    r.write_permit = pwc->dsc.write_permit;
    r.segment_NO = pwc->segment_NO;
    r.free_sz = pwc->dsc.free_sz;
    r.first_seg_time = pwc->dsc.first_seg_time;
    r.last_seg_time = pwc->dsc.last_seg_time;
    r.seg_cnt = pwc->dsc.seg_cnt;
    r.data_size = pwc->dsc.data_size;
    uint8_t b[SMSS__STAT_LEN];
    smss__cluster_stat_encode(b, s->stor_info.sector_size, r);
    return smss__dev_write(s, smss__cluster_pos(s, pwc->dsc.phy_id) + s->stor_info.sector_size, sizeof b, b);
}

// Fills pwc by one of two ways: a free or sealed index entry is taken as it stands, otherwise meta
// and statistics are read from the cluster and, where needed, written back. The caller must have
// set dsc.phy_id; the empty counters set first are what a never used cluster keeps.
int32_t smss__cluster_info_index(smss__stor_dev *s, smss__cluster *pwc) {
    smss__cluster_counters_empty(s, pwc);
    pwc->waiting_flush = 0;
    const uint32_t cid = pwc->dsc.phy_id;

    uint8_t b[SMSS__CINDEX_LEN];
    int32_t n = 0;
    const uint8_t *e = smss__cluster_index_view(s, cid, b, &n);
    smss__cluster_index_rec r;
    // The length is tested first, so a short view is never decoded. Without a valid entry r holds
    // nothing usable, which is why the later look at its flags asks for entry_valid again.
    const bool entry_valid = n == int32_t(SMSS__CINDEX_LEN) && smss__cluster_index_decode(e, uint32_t(n), &r);
    // A busy entry with an open permit is passed over even if it decodes: allocation saves it with
    // seg_cnt 0, and it need not know of segments written since.
    if (entry_valid && (r.state == SMSS_CLUSTER_FREE || r.write_permit == 0)) {
        smss_cluster_info &d = pwc->dsc;
        std::memcpy(&d.owner_info, r.owner, sizeof r.owner);
        d.state = r.state;
        pwc->segment_NO = r.segment_NO;
        d.flags = r.flags;
        d.write_permit = r.write_permit;
        d.free_sz = r.free_sz;
        d.first_seg_time = r.first_seg_time;
        d.last_seg_time = r.last_seg_time;
        d.seg_cnt = r.seg_cnt;
        d.data_size = r.data_size;
        d.resv = 0;
        d.avail_sz = smss__avail_sz(s, d.free_sz);
        // A summary is only as good as the records it stands for (a cluster
        // copied over this one keeps every check sum valid), but comparing
        // them costs device reads: that waits until a reader or writer needs
        // the cluster, so opening and listing a store read only its index.
        if (d.state == SMSS_CLUSTER_BUSY && d.write_permit == 0) {
            // Carried to the later check: for version 1 smss__cluster_verify compares only the
            // first 12 owner bytes, not the tail.
            pwc->summary_v1 = r.version == 1;
            // The map keeps the answer of an earlier comparison, so a cluster loaded again is not
            // read and compared twice. No answer yet leaves it busy and marked unchecked.
            switch (smss__check_map_get(s, cid)) {
            case smss__check::agrees:
                break;
            case smss__check::disagrees:
                // Only the object in memory changes here. The seg_mismatch mark makes
                // smss__cluster_verify return the same error on later calls and tells erase that
                // the state may go back to busy.
                d.state = SMSS_CLUSTER_BROKEN;
                pwc->seg_mismatch = 1;
                break;
            default:
                pwc->unchecked = 1;
                // Travels inside dsc, so those who get a copy from the info and list calls can see
                // that the summary has not been compared yet.
                d.resv = SMSS_CLUSTER_UNCHECKED;
                // Without a map to keep answers in, compare now, as every
                // load must then say the same.
                if (!s->check_map.bits) (void)smss__cluster_verify(s, pwc, "smss__cluster_info_index", false);
                break;
            }
        }
        // A summary found to disagree is no load error: the call still returns 0, and the broken
        // state tells the caller.
        return 0;
    }

    // Not trusted: the cluster's own records decide.
    int32_t ret = smss__cluster_meta_get(s, pwc);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_info_index") "Read/recover cluster[%" PRIu32 "] meta fail[%d]",
                  PWC_ARGS(), cid, ret);
        return ret;
    }
    // Nothing to read or repair: the empty counters from the top stand, and nothing is written to
    // the device.
    if (pwc->segment_NO == SMSS__GEN_NEVER) return 0;
    const bool meta_broken = pwc->segment_NO == SMSS__GEN_OPEN;
    ret = meta_broken ? smss__cluster_recover_meta_HW_exception(s, pwc) : smss__cluster_stat_get(s, pwc);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_info_index") "cluster[%" PRIu32 "] stat-get fail[%d]", PWC_ARGS(),
                  cid, ret);
        return ret;
    }
    // Every change of the flags writes the index entry before the
    // statistics, so an entry of this allocation carries the newest: a
    // lock survives statistics torn by a cut.
    if (entry_valid && r.segment_NO == pwc->segment_NO && r.state == SMSS_CLUSTER_BUSY &&
        pwc->dsc.state == SMSS_CLUSTER_BUSY)
        pwc->dsc.flags = r.flags;
    if (meta_broken) {
        // Head and meta are put right before the statistics and the index entry, so the entry,
        // which a later load may take without looking further, is written last.
        ret = smss__cluster_head_write(s, cid, SMSS__MAGIC_CLUS);
        if (ret == 0)
            ret = smss__cluster_meta_save(s, cid, reinterpret_cast<const uint8_t *>(&pwc->dsc.owner_info),
                                          pwc->segment_NO, pwc->dsc.state);
        if (ret != 0) {
            SMSS__ERR(lf, PWC_PFX("smss__cluster_info_index") "cluster[%" PRIu32 "] meta-save fail[%d]",
                      PWC_ARGS(), cid, ret);
            return ret;
        }
    }
    pwc->dsc.avail_sz = smss__avail_sz(s, pwc->dsc.free_sz);
    // Sealed, yet its index entry was not to be trusted (an interrupted
    // close): rewrite the entry so later loads take it again.
    if (pwc->dsc.write_permit == 0 || meta_broken) pwc->waiting_flush = 1;
    // An open cluster with sound meta normally gets here with the mark still 0, so loading it
    // writes nothing.
    if (pwc->waiting_flush) {
        // Statistics first: were the sealed entry written before them and this step then failed,
        // later loads would take the entry and not come back to repair the statistics.
        ret = smss__cluster_stat_save(s, pwc);
        if (ret != 0) {
            SMSS__ERR(lf, PWC_PFX("smss__cluster_info_index") "cluster[%" PRIu32 "] stat-save fail[%d]",
                      PWC_ARGS(), cid, ret);
            return ret;
        }
        ret = index_entry_commit(s, pwc);
        if (ret != 0) {
            SMSS__ERR(lf, PWC_PFX("smss__cluster_info_index") "cluster[%" PRIu32 "] index-save fail[%d]",
                      PWC_ARGS(), cid, ret);
            return ret;
        }
    }
    pwc->waiting_flush = 0;
    smss__check_map_set(s, cid, smss__check::agrees); // rebuilt from its own records
    return 0;
}

// Wipes pwc without releasing anything, so it must not own an index batch when it comes in. The id
// is set after the wipe because the load finds the cluster by it.
int32_t smss__cluster_load(smss__stor_dev *s, uint32_t cid, smss__cluster *pwc) {
    std::memset(pwc, 0, sizeof *pwc);
    pwc->dsc.phy_id = cid;
    return smss__cluster_info_index(s, pwc);
}

int32_t smss__cluster_flush(smss__stor_dev *s, smss__cluster *pwc) {
    // Gathered segments first: a flush is where the caller gets them durable.
    int32_t ret = smss__gather_flush_all(s);
    if (ret == 0) ret = smss__cluster_seg_index_flush(s, pwc);
    // Stopping here keeps the summary from being written for segments whose data or index entries
    // did not get out.
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_flush") "flush cluster[%" PRIu32 "] fail[%d]", PWC_ARGS(),
                  pwc->dsc.phy_id, ret);
        return ret;
    }
    if (!pwc->waiting_flush) return 0;
    // Every step is tried; the first failure is reported and the cluster
    // stays waiting so a later flush writes it again.
    int32_t first = smss__cluster_info_save(s, pwc);
    if (first != 0)
        SMSS__ERR(lf, PWC_PFX("smss__cluster_flush") "write cluster info fail, cid[%" PRIu32 "]", PWC_ARGS(),
                  pwc->dsc.phy_id);
    // Tried even when the save above failed, but its result counts only if nothing failed earlier.
    if (s->cluster_info_cache) {
        ret = smss__cache_flush(s, s->cluster_info_cache);
        if (first == 0) first = ret;
    }
    ret = smss__cluster_stat_save(s, pwc);
    if (first == 0) first = ret;
    // Example: the save gives 0, the window's flush -5 and the statistics 0; first is -5, the mark
    // stays 1, and the next flush repeats all three steps.
    if (first == 0) pwc->waiting_flush = 0;
    return first;
}

// Seals through a user handle while the cluster stays open. If the flush fails, the permit stays
// closed in memory and waiting_flush stays set, so a later flush or close writes the summary.
int32_t smss__cluster_wp_close(smss__stor_dev *s, smss__user *h) {
    smss__cluster *pwc = smss__worker_cluster(h);
    if (!pwc) return smss_err_invalid_cluster_handle;
    if (pwc->dsc.write_permit == 0) return 0;
    pwc->dsc.write_permit = 0;
    pwc->waiting_flush = 1;
    return smss__cluster_flush(s, pwc);
}

// Flushes even when the permit was closed before, since segments or a failed summary may still
// wait. The batch goes only after the flush that writes from it, and it goes even if that flush
// failed.
int32_t smss__cluster_close(smss__stor_dev *s, smss__cluster *pwc) {
    if (pwc->dsc.write_permit == 1) {
        pwc->dsc.write_permit = 0;
        pwc->waiting_flush = 1;
    }
    int32_t ret = smss__cluster_flush(s, pwc);
    drop_index_batch(s, pwc);
    return ret;
}

// Returns 1 for free, 0 when a valid index entry says taken, and -1 when there is no valid entry
// and the meta record is unreadable or busy. The generation is set only together with 1.
int32_t smss__cluster_free_probe(smss__stor_dev *s, uint32_t k, uint8_t *gen) {
    uint8_t b[SMSS__CINDEX_LEN];
    int32_t n = 0;
    const uint8_t *e = smss__cluster_index_view(s, k, b, &n);
    smss__cluster_index_rec r;
    if (n == int32_t(SMSS__CINDEX_LEN) && smss__cluster_index_decode(e, uint32_t(n), &r)) {
        if (r.state != SMSS_CLUSTER_FREE) return 0;
        *gen = r.segment_NO;
        return 1;
    }
    uint8_t m[SMSS__META_LEN];
    const uint32_t got = smss__dev_read(s, smss__cluster_pos(s, k) + SMSS__HEAD_LEN, sizeof m, m);
    smss__cluster_meta_rec mr;
    // Asked again each time: a read may fail only for now.
    if (!smss__cluster_meta_decode(m, got, &mr) || mr.state == SMSS_CLUSTER_BUSY) return -1;
    *gen = mr.segment_NO;
    return 1;
}

// Returns the cluster count when none is free, which allocation reports as a full store. Clusters
// 0 and 1 are never offered.
uint32_t smss__cluster_first_free_scan(smss__stor_dev *s, uint8_t *gen) {
    const uint32_t N = s->stor_info.total_cluster_num;
    uint32_t k = 2;
    while (k < N && smss__cluster_free_probe(s, k, gen) != 1) ++k;
    return k;
}

namespace {

// The scan's answer, probing only the clusters that may be free; those
// found taken leave the set (a later write to them marks them again).
uint32_t first_free(smss__stor_dev *s, uint8_t *gen) {
    // A set made for another cluster count is not used; the full scan gives the answer instead.
    if (!s->free_set.bits || s->free_set.n != s->stor_info.total_cluster_num)
        return smss__cluster_first_free_scan(s, gen);
    const uint32_t N = s->stor_info.total_cluster_num;
    // Example: the set holds 2, 5 and 7. If 2 is taken it leaves the set, if 5 gives -1 it stays,
    // and 7 is returned when free; the next allocation then asks 5 again.
    for (uint32_t k = smss__free_set_next(s, 2); k < N; k = smss__free_set_next(s, k + 1)) {
        const int32_t p = smss__cluster_free_probe(s, k, gen);
        if (p == 1) return k;
        if (p == 0) smss__free_set_clear(s, k);
    }
    return N;
}

} // namespace

// Writes meta, then statistics, then the index entry. A cut before the last step leaves a valid
// free entry in place, so the cluster is still found free.
int32_t smss__cluster_alloc(smss__stor_dev *s, smss__cluster *pwc, const smss_cluster_owner *powner) {
    const uint32_t N = s->stor_info.total_cluster_num;
    uint8_t stored_gen = 0;
    const uint32_t k = first_free(s, &stored_gen);
    if (k >= N) return smss_err_stor_full;

    // A new generation sets this allocation apart from segment records left by the former one,
    // which carry the old number.
    const uint8_t g = smss__gen_next(stored_gen);
    pwc->segment_NO = g;
    int32_t ret = smss__cluster_meta_save(s, k, reinterpret_cast<const uint8_t *>(powner), g, SMSS_CLUSTER_BUSY);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_alloc") "write cluster meta to cid[%ul] fail[%d], Segment_NO[%u], state[%c]",
                  PWC_ARGS(), k, ret, unsigned(g), SMSS_CLUSTER_BUSY);
        return ret;
    }
    smss_cluster_info &d = pwc->dsc;
    // The saves below find their place on the device by this id, so it is set before them.
    d.phy_id = k;
    d.state = SMSS_CLUSTER_BUSY;
    std::memcpy(&d.owner_info, powner, sizeof d.owner_info);
    d.resv = 0;
    smss__cluster_counters_empty(s, pwc);
    ret = smss__cluster_stat_save(s, pwc);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_alloc") "write stat to cid[%ul] fail[%d]", PWC_ARGS(), k, ret);
        return ret;
    }
    ret = smss__cluster_info_save(s, pwc);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_alloc") "save info to cid[%ul] fail[%d]", PWC_ARGS(), k, ret);
        return ret;
    }
    if (s->cluster_info_cache) (void)smss__cache_flush(s, s->cluster_info_cache);
    smss__free_set_clear(s, k); // its entry now reads taken
    summary_is_ours(s, pwc);
    // Batch and workers are overwritten, not released, so pwc must not own a batch when it is
    // passed in.
    pwc->seg_index_cache_w = {};
    pwc->workers = {};
    pwc->waiting_flush = 0;
    return 0;
}

int32_t smss__cluster_free(smss__stor_dev *s, smss__cluster *pwc) {
    smss_cluster_info &d = pwc->dsc;
    if (d.flags & SMSS_CLUSTER_FLAG_LOCKED) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_free") "Try to free locked[0x%x] cluster[%" PRIu32 "]", PWC_ARGS(),
                  unsigned(d.flags), d.phy_id);
        return smss_err_cluster_locked;
    }
    // The index entry is the commit: loading trusts a free entry, so a cut
    // before it leaves the cluster as it was and a cut after it leaves it
    // free. The records that follow only catch up.
    const smss__cluster before = *pwc;
    // The generation moves at free and again at allocation: if 6 follows 5 and 7 follows 6, a
    // cluster used in generation 5 is free in 6 and next used in 7.
    const uint8_t g = smss__gen_next(pwc->segment_NO);
    pwc->segment_NO = g;
    d.state = SMSS_CLUSTER_FREE;
    // The index entry of a free cluster carries these fill bytes as owner, while its meta record
    // below gets zeros; the two are not meant to match.
    std::memset(d.owner_info.id, 0xFF, sizeof d.owner_info.id);
    std::memset(d.owner_info.tail, 0xFE, sizeof d.owner_info.tail);
    smss__cluster_counters_empty(s, pwc);
    int32_t ret = index_entry_commit(s, pwc);
    // Putting the whole copy back is sound because batch and workers are not touched before the
    // commit, so the copied pointer still holds.
    if (ret != 0) {
        *pwc = before;
        SMSS__ERR(lf, PWC_PFX("smss__cluster_free") "save info to cid[%ul] fail[%d]", PWC_ARGS(), d.phy_id, ret);
        return ret;
    }
    summary_is_ours(s, pwc);
    static const uint8_t no_owner[sizeof(smss_cluster_owner)] = {};
    // From here an error no longer undoes the free: the entry on the device and pwc both say free,
    // in the new generation.
    ret = smss__cluster_meta_save(s, d.phy_id, no_owner, g, SMSS_CLUSTER_FREE);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_free") "write cluster meta to cid[%ul] fail[%d], Segment_NO[%u], state[%c]",
                  PWC_ARGS(), d.phy_id, ret, unsigned(g), SMSS_CLUSTER_FREE);
        return ret;
    }
    (void)smss__cluster_stat_save(s, pwc);
    // Dropped, not flushed: these entries belong to the allocation that just ended and must not be
    // written into a free cluster.
    drop_index_batch(s, pwc);
    pwc->workers = {};
    pwc->waiting_flush = 0;
    // The data goes last. Erased before the commit, a cut could leave a cluster that still reads
    // busy with its segments gone.
    ret = smss__cluster_data_erase(s, d.phy_id, false);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_free") "fail to erase data[%d], cluster[%" PRIu32 "]", PWC_ARGS(), ret,
                  d.phy_id);
        return ret;
    }
    return 0;
}

// Empties the cluster but keeps it allocated to its owner, unlike free.
int32_t smss__cluster_erase(smss__stor_dev *s, smss__cluster *pwc) {
    smss_cluster_info &d = pwc->dsc;
    if (d.flags & SMSS_CLUSTER_FLAG_LOCKED) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_erase") "Try to erase locked[0x%x] cluster[%" PRIu32 "]", PWC_ARGS(),
                  unsigned(d.flags), d.phy_id);
        return smss_err_cluster_locked;
    }
    // As for free, the index entry commits: an empty, sealed entry of the
    // next generation, which loading trusts (a writer reopens it later).
    const smss__cluster before = *pwc;
    // Emptied, records that disagreed with the summary are gone.
    if (pwc->seg_mismatch) d.state = SMSS_CLUSTER_BUSY;
    const uint8_t g = smss__gen_next(pwc->segment_NO);
    pwc->segment_NO = g;
    smss__cluster_counters_empty(s, pwc);
    // Has to follow the reset, which opens the permit. With an open entry a load would turn to the
    // cluster's own meta and statistics, which still describe the old generation until they are
    // rewritten below.
    d.write_permit = 0;
    int32_t ret = index_entry_commit(s, pwc);
    if (ret != 0) {
        *pwc = before;
        SMSS__ERR(lf, PWC_PFX("smss__cluster_erase") "save info to cid[%ul] fail[%d]", PWC_ARGS(), d.phy_id, ret);
        return ret;
    }
    // Only after the commit: on failure the restored copy keeps its marks and the map its old
    // answer.
    summary_is_ours(s, pwc);
    ret = smss__cluster_meta_save(s, d.phy_id, reinterpret_cast<const uint8_t *>(&d.owner_info), g, d.state);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_erase") "write cluster meta to cid[%ul] fail[%d], Segment_NO[%u], state[%c]",
                  PWC_ARGS(), d.phy_id, ret, unsigned(g), d.state);
        return ret;
    }
    (void)smss__cluster_stat_save(s, pwc);
    // Forgets entries gathered for the old generation but keeps the buffer, and the workers stay
    // too, as the cluster remains in use.
    pwc->seg_index_cache_w.cnt = 0;
    ret = smss__cluster_data_erase(s, d.phy_id, false);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_erase") "fail[%d] to erase data, cluster[%" PRIu32 "]", PWC_ARGS(), ret,
                  d.phy_id);
        return ret;
    }
    return 0;
}

int32_t smss__cluster_info_get(smss__stor_dev *s, const smss__cluster *pwc, smss_cluster_info *out) {
    *out = pwc->dsc;
    // Worked out from the current free_sz, so the copy is right even if dsc.avail_sz has not
    // followed it.
    out->avail_sz = smss__avail_sz(s, pwc->dsc.free_sz);
    return 0;
}

int32_t smss__cluster_list(smss__stor_dev *s, smss_cluster_info *arr, uint32_t start_cluster, uint32_t sz,
                           uint32_t *pnum) {
    *pnum = 0;
    const uint32_t N = s->stor_info.total_cluster_num;
    if (start_cluster >= N) return 0;
    // Example: with clusters 2, 4 and 5 busy, start 0 and sz 2 give 2 and 4; a next call starting
    // at 5 gives the last one.
    for (uint32_t k = start_cluster < 2 ? 2 : start_cluster; k < N && *pnum < sz; ++k) {
        smss__cluster *pwc = smss__stor_cluster_get(s, k);
        if (!pwc) {
            SMSS__ERR(lf, "smss__cluster_list(dev[%p], start_cluster[%" PRIu32 "], sz[%" PRIu32 "]) "
                      "open cid: %d failed, err[%d]",
                      static_cast<const void *>(s), start_cluster, sz, int(k), s->err_code);
            // Ends the listing, but the entries already filled and their number in pnum stand.
            return s->err_code;
        }
        // A cluster already found to disagree with its summary is broken and left out; one not
        // compared yet is listed, with its mark in resv.
        if (pwc->dsc.state == SMSS_CLUSTER_BUSY) {
            smss__cluster_info_get(s, pwc, &arr[*pnum]);
            *pnum += 1;
        }
        smss__cluster_try_close(s, pwc);
    }
    return 0;
}

int32_t smss__cluster_iterate(smss__stor_dev *s, smss_cluster_handler handler, void *data) {
    for (uint32_t k = 2; k < s->stor_info.total_cluster_num; ++k) {
        smss__cluster *pwc = smss__stor_cluster_get(s, k);
        if (!pwc) {
            SMSS__ERR(lf, "smss__cluster_iterate(dev[%p], cluster_handler[%p], data[%p]) open cid: %d failed, err[%d]",
                      static_cast<const void *>(s), reinterpret_cast<const void *>(handler), data, int(k),
                      s->err_code);
            // Unlike the listing, one cluster that cannot be opened does not end the walk; the
            // error is only logged and the result is still 0.
            continue;
        }
        if (pwc->dsc.state == SMSS_CLUSTER_BUSY) {
            smss_cluster_info copy;
            smss__cluster_info_get(s, pwc, &copy);
            // Counts this walk as a user of pwc while outside code runs. The handler works on a
            // copy, so its changes to it do not reach the cluster.
            pwc->holds += 1;
            handler(data, &copy);
            pwc->holds -= 1;
        }
        smss__cluster_try_close(s, pwc);
    }
    return 0;
}
