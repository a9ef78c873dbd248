// The store's list of cluster objects: taking a cluster by id, allocating,
// opening, freeing and erasing, and releasing everything at teardown.
#include "smss_internal.h"

namespace {

smss__log_file &lf = smss__log_stor;

// These macros pair up: the PFX half supplies the format text and the ARGS half the matching
// values, which must come first among the arguments. PFX joins string literals, so fn must itself
// be a literal. ARGS picks up variables named s and, for the PWC pair, pwc from the calling scope.
#define STOR_PFX(fn) fn "(pstor_dev[" SMSS__STOR_FMT ") "
#define STOR_ARGS() SMSS__STOR_ARGS(s)
#define STOR_PWC_PFX(fn) fn "(pstor_dev[" SMSS__STOR_FMT ", " SMSS__PWC_FMT ") "
#define STOR_PWC_ARGS() SMSS__STOR_ARGS(s), SMSS__PWC_ARGS(pwc)

// The list is circular, so the tail is reached as head->in_dev.prev without a walk, and a lone
// element points at itself both ways. Linking C after A and B sets B.next and A.prev to C.
void link_tail(smss__stor_dev *s, smss__cluster *pwc) {
    smss__cluster *head = s->clusters.list;
    if (!head) {
        pwc->in_dev.prev = pwc->in_dev.next = pwc;
        s->clusters.list = pwc;
    } else {
        smss__cluster *tail = head->in_dev.prev;
        pwc->in_dev.prev = tail;
        pwc->in_dev.next = head;
        tail->in_dev.next = pwc;
        head->in_dev.prev = pwc;
    }
    s->clusters.counts += 1;
}

// The caller must know that pwc is on this store's list, because its links are followed unchecked.
// An element that is its own next is the last one, so the list becomes empty.
void unlink(smss__stor_dev *s, smss__cluster *pwc) {
    if (pwc->in_dev.next == pwc) {
        s->clusters.list = nullptr;
    } else {
        pwc->in_dev.prev->in_dev.next = pwc->in_dev.next;
        pwc->in_dev.next->in_dev.prev = pwc->in_dev.prev;
        // Removing the head moves it to the next element; otherwise the list would still start at
        // an object about to be freed.
        if (s->clusters.list == pwc) s->clusters.list = pwc->in_dev.next;
    }
    pwc->in_dev.prev = pwc->in_dev.next = nullptr;
    s->clusters.counts -= 1;
}

// No link in the circular list is null, so the count is what ends the walk. It has to stay in step
// with the links, which is why only link_tail and unlink change both.
smss__cluster *find(smss__stor_dev *s, uint32_t cid) {
    smss__cluster *p = s->clusters.list;
    for (uint32_t i = 0; p && i < s->clusters.counts; ++i, p = p->in_dev.next)
        if (p->dsc.phy_id == cid) return p;
    return nullptr;
}

// Only open readers and writers count here; holds are left to smss__cluster_try_close. The
// function name arrives at run time, so the message takes it through %s instead of STOR_PWC_PFX.
bool busy(smss__stor_dev *s, smss__cluster *pwc, const char *fn) {
    if (pwc->workers.readers == 0 && pwc->workers.writers == 0) return false;
    SMSS__ERR(lf, "%s(pstor_dev[" SMSS__STOR_FMT ", " SMSS__PWC_FMT ") cluster[%" PRIu32 "] is busy with reader[%" PRIu32
              "], writer[%" PRIu32 "]",
              fn, STOR_PWC_ARGS(), pwc->dsc.phy_id, pwc->workers.readers, pwc->workers.writers);
    return true;
}

} // namespace

// Returns the listed object if there is one, so callers asking for the same id share it. No hold
// is taken: a later smss__cluster_try_close frees the object unless a worker or a hold keeps it.
// Null means failure, with the reason in err_code.
smss__cluster *smss__stor_cluster_get(smss__stor_dev *s, uint32_t cid) {
    // Ids 0 and 1 are refused, as is anything from the total upwards: with a total of 100, valid
    // ids run from 2 to 99.
    if (cid < 2 || cid >= s->stor_info.total_cluster_num) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_get") "Invalid cid[%" PRIu32 "]", STOR_ARGS(), cid);
        s->err_code = smss_err_invalid_cluster_id;
        return nullptr;
    }
    if (smss__cluster *p = find(s, cid)) return p;
    auto *pwc = static_cast<smss__cluster *>(smss__malloc(s, sizeof(smss__cluster)));
    if (!pwc) {
        s->err_code = smss_err_malloc_fail;
        return nullptr;
    }
    // The load comes before linking, so a failed one needs only a free and a half-filled object
    // never shows up in find.
    int32_t ret = smss__cluster_load(s, cid, pwc);
    if (ret != 0) {
        smss__free(s, pwc);
        s->err_code = ret;
        return nullptr;
    }
    link_tail(s, pwc);
    return pwc;
}

// Avoids an allocation for a short look: an unlisted cluster is loaded into the caller's scratch
// and stays off the list. The result may be either the shared object or scratch, so hand it back
// through smss__stor_cluster_put with the same scratch pointer.
smss__cluster *smss__stor_cluster_peek(smss__stor_dev *s, uint32_t cid, smss__cluster *scratch) {
    // A bad id is passed on as well, so that smss__stor_cluster_get logs it and sets err_code.
    // Without scratch the result is an ordinary listed object.
    if (!scratch || cid < 2 || cid >= s->stor_info.total_cluster_num) return smss__stor_cluster_get(s, cid);
    if (smss__cluster *p = find(s, cid)) return p;
    int32_t ret = smss__cluster_load(s, cid, scratch);
    if (ret != 0) {
        s->err_code = ret;
        return nullptr;
    }
    return scratch;
}

namespace {

int32_t close_logged(smss__stor_dev *s, smss__cluster *pwc) {
    int32_t ret = smss__cluster_close(s, pwc);
    if (ret != 0)
        SMSS__ERR(lf, STOR_PWC_PFX("smss__cluster_try_close") "close cluster[%" PRIu32 "] fail[%d]", STOR_PWC_ARGS(),
                  pwc->dsc.phy_id, ret);
    return ret;
}

} // namespace

int32_t smss__stor_cluster_put(smss__stor_dev *s, smss__cluster *pwc, const smss__cluster *scratch) {
    if (pwc != scratch) return smss__cluster_try_close(s, pwc);
    // Sealed and clean: closing would write nothing.
    if (pwc->dsc.write_permit == 0 && !pwc->waiting_flush && !pwc->seg_index_cache_w.head) return 0;
    // Scratch is closed but neither unlinked nor freed, since it was never on the list and its
    // memory belongs to the caller.
    return close_logged(s, pwc);
}

// Returns 0 both when the cluster was closed and when it is still in use, so 0 does not prove that
// pwc is gone. Callers must not touch pwc afterwards unless they know that a worker or hold
// remains.
int32_t smss__cluster_try_close(smss__stor_dev *s, smss__cluster *pwc) {
    if (pwc->workers.readers != 0 || pwc->workers.writers != 0 || pwc->holds != 0) return 0;
    int32_t ret = close_logged(s, pwc);
    // The object is dropped even if closing failed; the error survives only in the return value.
    // Unlinking must precede the free because it reads pwc's own links.
    unlink(s, pwc);
    smss__free(s, pwc);
    return ret;
}

smss__user *smss__stor_cluster_alloc(smss__stor_dev *s, const smss_cluster_owner *powner, int32_t opt) {
    // The first eight bytes of the owner id, copied into two words only for the log messages.
    uint32_t w0, w1;
    std::memcpy(&w0, powner->id, 4);
    std::memcpy(&w1, powner->id + 4, 4);
    if (s->stor_info.free_cluster_num == 0) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_alloc") "stor is full, total[%" PRIu32 "], free[%" PRIu32 "]",
                  STOR_ARGS(), s->stor_info.total_cluster_num, s->stor_info.free_cluster_num);
        s->err_code = smss_err_stor_full;
        return nullptr;
    }
    auto *pwc = static_cast<smss__cluster *>(smss__malloc(s, sizeof(smss__cluster)));
    if (!pwc) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_alloc") "malloc failure, owner[0x%x%x], opt[0x%x]", STOR_ARGS(),
                  w0, w1, unsigned(opt));
        s->err_code = smss_err_malloc_fail;
        return nullptr;
    }
    // Worker counts, holds and list links must start at zero, as later code tests them to decide
    // whether the cluster may be dropped.
    std::memset(pwc, 0, sizeof *pwc);
    int32_t ret = smss__cluster_alloc(s, pwc, powner);
    if (ret != 0) {
        smss__free(s, pwc);
        s->err_code = ret;
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_alloc") "alloc cluster failure, owner[0x%x%x], opt[0x%x], ret[%d]",
                  STOR_ARGS(), w0, w1, unsigned(opt), ret);
        return nullptr;
    }
    // Linked before the worker is created, so that the failure path can use
    // smss__cluster_try_close, which expects a listed object.
    link_tail(s, pwc);
    smss__user *h = smss__worker_create(s, pwc, opt);
    if (h) {
        // The free count drops only once the worker exists, so the failure path below has nothing
        // to add back.
        s->stor_info.free_cluster_num -= 1;
        return h;
    }
    SMSS__ERR(lf, STOR_PWC_PFX("smss__stor_cluster_alloc") "create worker on cid[%" PRIu32 "] with opt[%d] fail[%d],",
              STOR_PWC_ARGS(), pwc->dsc.phy_id, int(opt), s->err_code);
    // The cleanup calls may set err_code themselves, so the original cause is kept and put back
    // afterwards.
    const int32_t why = s->err_code;
    (void)smss__cluster_free(s, pwc);
    (void)smss__cluster_try_close(s, pwc);
    s->err_code = why;
    return nullptr;
}

smss__user *smss__stor_cluster_open(smss__stor_dev *s, uint32_t cid, int32_t opt) {
    smss__cluster *pwc = find(s, cid);
    if (!pwc) {
        pwc = static_cast<smss__cluster *>(smss__malloc(s, sizeof(smss__cluster)));
        int32_t ret = pwc ? smss__cluster_load(s, cid, pwc) : smss_err_malloc_fail;
        // A loaded cluster in the free state is turned into an error here, before linking, so it
        // shares the cleanup of a failed load.
        if (ret == 0 && pwc->dsc.state == SMSS_CLUSTER_FREE) ret = smss_err_cluster_is_idle;
        if (ret != 0) {
            smss__free(s, pwc);
            s->err_code = ret;
            SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_open") "forbid to open worker on free cluster [%" PRIu32
                      "], try alloc.",
                      STOR_ARGS(), cid);
            return nullptr;
        }
        link_tail(s, pwc);
    }
    smss__user *h = smss__worker_create(s, pwc, opt);
    if (!h) {
        // Saved before the cleanup, which can overwrite err_code and can also free a cluster that
        // was loaded just for this call.
        const int32_t why = s->err_code;
        SMSS__ERR(lf, STOR_PWC_PFX("smss__stor_cluster_open") "create worker on cid[%" PRIu32 "] with opt[%d] fail[%d],",
                  STOR_PWC_ARGS(), cid, int(opt), why);
        (void)smss__cluster_try_close(s, pwc);
        s->err_code = why;
        return nullptr;
    }
    return h;
}

int32_t smss__stor_cluster_free(smss__stor_dev *s, uint32_t cid) {
    smss__cluster *pwc = smss__stor_cluster_get(s, cid);
    if (!pwc) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_free") "Open cluster[%" PRIu32 "] ret[%d]", STOR_ARGS(), cid,
                  s->err_code);
        return s->err_code;
    }
    if (busy(s, pwc, "smss__stor_cluster_free")) {
        (void)smss__cluster_try_close(s, pwc);
        return smss_err_cluster_busy;
    }
    // Size and state are copied first because freeing changes the descriptor, and the statistics
    // below need the old values.
    const uint32_t d = pwc->dsc.data_size;
    const uint8_t was = pwc->dsc.state;
    int32_t ret = smss__cluster_free(s, pwc);
    // Counted once the free has committed, even when a later record failed.
    if (pwc->dsc.state == SMSS_CLUSTER_FREE) {
        // Counted once: a cluster already free is not free twice, and a
        // broken one leaves the exception count.
        if (was != SMSS_CLUSTER_FREE) s->stor_info.free_cluster_num += 1;
        // Freeing a broken cluster with 10 free and 2 exceptions leaves 11 and 1. The test for
        // more than zero stops the counter from wrapping.
        if (was != SMSS_CLUSTER_FREE && was != SMSS_CLUSTER_BUSY && s->stor_info.exception_cluster_num > 0)
            s->stor_info.exception_cluster_num -= 1;
        // A total smaller than the cluster's size is left alone rather than taken below zero: 300
        // minus 500 stays 300.
        if (s->stor_info.total_data_size >= d) s->stor_info.total_data_size -= d;
    }
    int32_t rel = smss__cluster_try_close(s, pwc);
    // The error from the free takes precedence; a close error is reported only if the free
    // succeeded.
    return ret != 0 ? ret : rel;
}

// Empties the cluster but, unlike smss__stor_cluster_free, leaves the free count alone.
int32_t smss__stor_cluster_erase(smss__stor_dev *s, uint32_t cid) {
    smss__cluster *pwc = smss__stor_cluster_get(s, cid);
    if (!pwc) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_erase") "open cid fail", STOR_ARGS());
        return s->err_code;
    }
    if (busy(s, pwc, "smss__stor_cluster_erase")) {
        (void)smss__cluster_try_close(s, pwc);
        return smss_err_cluster_busy;
    }
    int32_t ret = 0;
    // A cluster already free is skipped and counts as success, since ret stays 0.
    if (pwc->dsc.state != SMSS_CLUSTER_FREE) {
        const uint32_t d = pwc->dsc.data_size;
        const uint8_t was = pwc->dsc.state;
        ret = smss__cluster_erase(s, pwc);
        // The total shrinks only when the erase succeeded, whereas the exception count below
        // follows the resulting state whatever ret says.
        if (ret == 0 && s->stor_info.total_data_size >= d) s->stor_info.total_data_size -= d;
        // A cluster shown broken for its records is whole again once emptied.
        if (was != SMSS_CLUSTER_BUSY && pwc->dsc.state == SMSS_CLUSTER_BUSY && s->stor_info.exception_cluster_num > 0)
            s->stor_info.exception_cluster_num -= 1;
    }
    int32_t rel = smss__cluster_try_close(s, pwc);
    return ret != 0 ? ret : rel;
}

// There is no busy check, so the flag can change while readers or writers are open; the closing
// call then leaves the cluster listed.
int32_t smss__stor_cluster_lock(smss__stor_dev *s, uint32_t cid, int32_t locked) {
    smss__cluster *pwc = smss__stor_cluster_get(s, cid);
    if (!pwc) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_lock") "Open cluster[%" PRIu32 "] ret[%d]", STOR_ARGS(), cid,
                  s->err_code);
        return s->err_code;
    }
    // A reference, not a copy: writing d.flags changes the live descriptor that the flush works
    // from.
    smss_cluster_info &d = pwc->dsc;
    // Only an allocated cluster holds anything to keep; a free one would
    // hand its lock to whoever allocates it next.
    if (d.state != SMSS_CLUSTER_BUSY) {
        const int32_t why = d.state == SMSS_CLUSTER_FREE ? smss_err_cluster_is_idle : smss_err_cluster_phy_exception;
        // A zero state is printed as a question mark, because %c would otherwise put a NUL byte
        // into the message.
        SMSS__ERR(lf, STOR_PWC_PFX("smss__stor_cluster_lock") "cluster[%" PRIu32 "] in state[%c] cannot be %s",
                  STOR_PWC_ARGS(), cid, d.state ? d.state : '?', locked ? "locked" : "unlocked");
        (void)smss__cluster_try_close(s, pwc);
        return why;
    }
    const uint8_t was = d.flags;
    // Only the lock bit changes and the other flags are kept. The casts bring the int result of
    // the bit operations back to eight bits.
    const uint8_t want = locked ? uint8_t(was | SMSS_CLUSTER_FLAG_LOCKED) : uint8_t(was & ~SMSS_CLUSTER_FLAG_LOCKED);
    int32_t ret = 0;
    // Locking a locked cluster, or unlocking an unlocked one, skips this flush and its possible
    // failure.
    if (want != was) {
        // As any change of the summary: the index entry, then the
        // statistics (the commit of a sealed cluster and of one being
        // written, respectively), the writer's segments before both.
        d.flags = want;
        pwc->waiting_flush = 1;
        ret = smss__cluster_flush(s, pwc);
        if (ret != 0) {
            d.flags = was; // still waiting: the next flush writes it back
            SMSS__ERR(lf, STOR_PWC_PFX("smss__stor_cluster_lock") "cluster[%" PRIu32 "] flags[0x%x] save fail[%d]",
                      STOR_PWC_ARGS(), cid, unsigned(want), ret);
        }
    }
    const int32_t rel = smss__cluster_try_close(s, pwc);
    return ret != 0 ? ret : rel;
}

// h must not be null, as its magic is read at once. A handle of another kind is refused through
// the return value, without setting err_code.
int32_t smss__stor_cluster_wp_close(smss__stor_dev *s, smss__user *h) {
    if (!smss__magic_is(h->magic, "writ")) {
        SMSS__ERR(lf, STOR_PFX("smss__stor_cluster_wp_close") "Invalid writer handle[%p], magic[0x%x]", STOR_ARGS(),
                  static_cast<const void *>(h), smss__magic_u32(h));
        return smss_err_not_allow_write;
    }
    return smss__cluster_wp_close(s, h);
}

// Tears down every cluster whatever its workers or holds, so pointers to clusters or handles are
// invalid afterwards. Close errors are dropped and the result is always 0; s itself is not freed
// here.
int32_t smss__stor_close(smss__stor_dev *s) {
    while (smss__cluster *pwc = s->clusters.list) {
        // The list head is read again on each pass, so every branch has to take its worker off the
        // list for the loop to end.
        while (smss__user *h = pwc->workers.list) {
            if (smss__magic_is(h->magic, "writ"))
                (void)smss__writer_close(s, reinterpret_cast<smss__cluster_writer *>(h));
            else if (smss__magic_is(h->magic, "read"))
                (void)smss__reader_close(s, reinterpret_cast<smss__cluster_reader *>(h));
            else
                smss__worker_unlink(pwc, h); // not ours to free; keep the walk finite
        }
        // The worker list is empty by now, and the counts are made to agree with it before the
        // close.
        pwc->workers.readers = pwc->workers.writers = 0;
        (void)smss__cluster_close(s, pwc);
        unlink(s, pwc);
        smss__free(s, pwc);
    }
    return 0;
}
