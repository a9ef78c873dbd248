// Worker handles on a cluster object: readers and writers, their creation,
// destruction and the cluster's worker accounting.
#include "smss_internal.h"

namespace {

smss__log_file &lfs = smss__log_stor;
smss__log_file &lfc = smss__log_cluster;

#define WPWC_PFX(fn) fn "(pstor_dev[%p], " SMSS__PWC_FMT ") "
#define WPWC_ARGS() static_cast<const void *>(s), SMSS__PWC_ARGS(pwc)

// A cluster whose records disagree with its summary is served to nobody;
// one not compared yet is compared now.
bool servable(smss__stor_dev *s, smss__cluster *pwc, const char *fn) {
    if (smss__cluster_verify(s, pwc, fn, true) == 0) return true;
    s->err_code = smss_err_cluster_seg_mismatch;
    SMSS__ERR(lfc, "%s(pstor_dev[%p], " SMSS__PWC_FMT ") cluster[%" PRIu32 "] records disagree with its summary: "
              "refused",
              fn, WPWC_ARGS(), pwc->dsc.phy_id);
    return false;
}

} // namespace

void smss__worker_link(smss__cluster *pwc, smss__user *h) {
    smss__user *head = pwc->workers.list;
    if (!head) {
        h->prev = h->next = h;
        pwc->workers.list = h;
    } else {
        smss__user *tail = head->prev;
        h->prev = tail;
        h->next = head;
        tail->next = h;
        head->prev = h;
    }
    pwc->workers.counts += 1;
}

void smss__worker_unlink(smss__cluster *pwc, smss__user *h) {
    if (!h->next) return; // not linked
    if (h->next == h) {
        pwc->workers.list = nullptr;
    } else {
        h->prev->next = h->next;
        h->next->prev = h->prev;
        if (pwc->workers.list == h) pwc->workers.list = h->next;
    }
    h->prev = h->next = nullptr;
    pwc->workers.counts -= 1;
}

smss__cluster_writer *smss__writer_open(smss__stor_dev *s, smss__cluster *pwc) {
    if (pwc->workers.writers > 0) {
        s->err_code = smss_err_too_many_writers;
        SMSS__ERR(lfc, WPWC_PFX("smss__writer_open") "write of cluster[%" PRIu32 "] already locked, writer num[%" PRIu32 "]",
                  WPWC_ARGS(), pwc->dsc.phy_id, pwc->workers.writers);
        return nullptr;
    }
    if (!servable(s, pwc, "smss__writer_open")) return nullptr;
    // Records written on a cluster that is not allocated would carry a
    // generation recovery reads as "never allocated".
    if (pwc->dsc.state != SMSS_CLUSTER_BUSY) {
        s->err_code = smss_err_cluster_phy_exception;
        SMSS__ERR(lfc, WPWC_PFX("smss__writer_open") "cluster[%" PRIu32 "] in state[%c] refuses writers",
                  WPWC_ARGS(), pwc->dsc.phy_id, pwc->dsc.state ? pwc->dsc.state : '?');
        return nullptr;
    }
    auto *w = static_cast<smss__cluster_writer *>(smss__malloc(s, sizeof(smss__cluster_writer)));
    if (!w) {
        s->err_code = smss_err_malloc_fail;
        SMSS__ERR(lfc, WPWC_PFX("smss__writer_open") "malloc for cluster[%" PRIu32 "] writer, len[%" PRIu32 "] fail",
                  WPWC_ARGS(), pwc->dsc.phy_id, uint32_t(sizeof(smss__cluster_writer)));
        return nullptr;
    }
    // Reopening a sealed cluster: the open permit reaches the device first,
    // so segments written from now on are recovered after a power loss
    // instead of hidden behind a trusted index entry.
    if (pwc->dsc.write_permit == 0) {
        // Once the permit is open, loading trusts the cluster meta over the
        // index entry: the meta is brought in line first (a free or erase
        // cut after its index entry leaves the meta behind).
        int32_t ret = smss__cluster_meta_save(s, pwc->dsc.phy_id,
                                              reinterpret_cast<const uint8_t *>(&pwc->dsc.owner_info),
                                              pwc->segment_NO, pwc->dsc.state);
        pwc->dsc.write_permit = 1;
        pwc->waiting_flush = 1;
        // So are the statistics, which take over from the index entry: a
        // cut that left them behind the entry (between a lock change's two
        // writes) must not bring an older flag back.
        if (ret == 0) ret = smss__cluster_stat_save(s, pwc);
        if (ret == 0) ret = smss__cluster_flush(s, pwc);
        if (ret != 0) {
            pwc->dsc.write_permit = 0;
            s->err_code = ret;
            smss__free(s, w);
            SMSS__ERR(lfc, WPWC_PFX("smss__writer_open") "open write permit of cluster[%" PRIu32 "] fail[%d]",
                      WPWC_ARGS(), pwc->dsc.phy_id, ret);
            return nullptr;
        }
    }
    std::memset(w, 0, sizeof *w);
    w->pwc = pwc;
    pwc->dsc.write_permit = 1;
    smss__writer_seg_reset(s, w);
    smss__worker_link(pwc, &w->hdl);
    pwc->workers.writers += 1;
    return w;
}

int32_t smss__writer_close(smss__stor_dev *s, smss__cluster_writer *w) {
    smss__cluster *pwc = w->pwc;
    // The pending segment is finished before the permit closes, so the
    // sealing flush carries its counters.
    int32_t ret = smss__seg_write_complete(s, w);
    int32_t wp = smss__cluster_wp_close(s, &w->hdl);
    if (ret == 0) ret = wp;
    const int32_t g = smss__gather_release(s, w);
    if (ret == 0) ret = g;
    smss__worker_unlink(pwc, &w->hdl);
    if (pwc->workers.writers) pwc->workers.writers -= 1;
    std::memset(w->hdl.magic, 0, 4);
    smss__free(s, w);
    return ret;
}

smss__cluster_reader *smss__reader_open(smss__stor_dev *s, smss__cluster *pwc) {
    if (!servable(s, pwc, "smss__reader_open")) return nullptr;
    auto *r = static_cast<smss__cluster_reader *>(smss__malloc(s, sizeof(smss__cluster_reader)));
    if (!r) {
        s->err_code = smss_err_malloc_fail;
        SMSS__ERR(lfc, WPWC_PFX("smss__reader_open") "malloc for cluster[%" PRIu32 "] reader, len[%" PRIu32 "] fail",
                  WPWC_ARGS(), pwc->dsc.phy_id, uint32_t(sizeof(smss__cluster_reader)));
        return nullptr;
    }
    std::memset(r, 0, sizeof *r);
    r->pwc = pwc;
    r->seg_id = 0xFFFFFFFFu;
    smss__worker_link(pwc, &r->hdl);
    pwc->workers.readers += 1;
    return r;
}

int32_t smss__reader_close(smss__stor_dev *s, smss__cluster_reader *r) {
    smss__cluster *pwc = r->pwc;
    if (r->pcache) {
        (void)smss__cache_destroy(s, r->pcache); // read-only: its code says so, nothing is lost
        r->pcache = nullptr;
    }
    smss__worker_unlink(pwc, &r->hdl);
    if (pwc->workers.readers) pwc->workers.readers -= 1;
    std::memset(r->hdl.magic, 0, 4);
    smss__free(s, r);
    return 0;
}

smss__user *smss__worker_create(smss__stor_dev *s, smss__cluster *pwc, int32_t opt) {
    if (opt == 'r') {
        smss__cluster_reader *r = smss__reader_open(s, pwc);
        if (!r) return nullptr;
        std::memcpy(r->hdl.magic, "read", 4);
        return &r->hdl;
    }
    if (opt == 'w') {
        smss__cluster_writer *w = smss__writer_open(s, pwc);
        if (!w) return nullptr;
        std::memcpy(w->hdl.magic, "writ", 4);
        return &w->hdl;
    }
    SMSS__ERR(lfs, WPWC_PFX("smss__worker_create") "invalid opt[%" PRId32 "]", WPWC_ARGS(), opt);
    s->err_code = smss_err_invalid_opt;
    return nullptr;
}

smss__cluster *smss__worker_cluster(smss__user *h) {
    if (smss__magic_is(h->magic, "writ")) return reinterpret_cast<smss__cluster_writer *>(h)->pwc;
    if (smss__magic_is(h->magic, "read")) return reinterpret_cast<smss__cluster_reader *>(h)->pwc;
    return nullptr;
}

int32_t smss__worker_destroy(smss__stor_dev *s, smss__user *h) {
    smss__cluster *pwc = smss__worker_cluster(h);
    if (!pwc) return smss_err_invalid_cluster_handle;
    int32_t ret = smss__magic_is(h->magic, "writ")
                      ? smss__writer_close(s, reinterpret_cast<smss__cluster_writer *>(h))
                      : smss__reader_close(s, reinterpret_cast<smss__cluster_reader *>(h));
    // The cluster is released even when finishing the handle failed, so no
    // object is left behind without workers.
    int32_t rel = smss__cluster_try_close(s, pwc);
    return ret != 0 ? ret : rel;
}
