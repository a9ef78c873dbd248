// Segment records on the device: saving meta records and index entries,
// the writer's batch of index entries, the reader's index window, and the
// lookup of a segment by id (writer batch, index table, meta chain).
#include <algorithm>

#include "smss_seg.h"

namespace {

#define LOG_ERR(fmt, ...) SMSS__ERR(smss__log_cluster, fmt __VA_OPT__(, ) __VA_ARGS__)

std::atomic<int32_t> g_limiters[2];

uint32_t cluster_size(const smss__stor_dev *s) { return s->stor_info.cluster_size; }
uint32_t sector_size(const smss__stor_dev *s) { return s->stor_info.sector_size; }

// The batch array holds the records, then room for their encoded entries,
// so that a flush goes out as one write without another allocation.
constexpr uint64_t k_batch_slot = sizeof(smss_seg_info) + SMSS__SEG_INDEX_SIZE;

// Entries a writer batch holds: seg_cache_num, but never more than a
// cluster can have segments, nor an array whose size wraps 32 bits.
uint32_t batch_cap(const smss__stor_dev *s) {
    uint64_t cap = s->ctrl.seg_cache_num;
    uint64_t most = smss__seg_id_limit(s);
    if (cap > most) cap = most ? most : 1;
    uint64_t by_size = UINT32_MAX / k_batch_slot;
    if (cap > by_size) cap = by_size;
    return static_cast<uint32_t>(cap);
}

// Reads one meta record at offset q of the cluster; the count read, or 0
// when the record would not lie inside the cluster.
uint32_t read_meta(smss__stor_dev *s, const smss__cluster *pwc, uint64_t q, uint8_t *buf) {
    if (q + SMSS__SEG_META_SIZE > cluster_size(s)) return 0;
    return smss__dev_read(s, smss__cluster_pos(s, pwc->dsc.phy_id) + q, SMSS__SEG_META_SIZE, buf);
}

// A meta record of this cluster's current generation.
bool meta_ok(const smss__cluster *pwc, const uint8_t *buf, uint32_t n, smss__seg_meta_rec *m) {
    return smss__seg_meta_decode(buf, n, m) && m->segment_NO == pwc->segment_NO;
}

} // namespace

bool smss__log_limiter_pass(smss__limiter which, int32_t *count_out) {
    int32_t c = g_limiters[which].fetch_add(1, std::memory_order_relaxed) + 1;
    if (c < 0) {  // wrapped after 2^31 occurrences: keep counting from the top
        g_limiters[which].store(INT32_MAX, std::memory_order_relaxed);
        c = INT32_MAX;
    }
    if (count_out) *count_out = c;
    return c < 200 || (c > 1000 && c % 1000 == 0);
}

const uint8_t smss__zero_pad[4096] = {};

int32_t smss__dev_writev(smss__stor_dev *s, uint64_t pos, const smss_dev_piece *pieces, uint32_t count) {
    if (s->gather_pending) {
        if (int32_t r = smss__gather_flush_all(s)) return r;
    }
    if (s->dev_writev) return s->dev_writev(&s->ctrl, pos, pieces, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!pieces[i].len) continue;
        int32_t r = smss__dev_write(s, pos, pieces[i].len, pieces[i].data);
        if (r != 0) return r;
        pos += pieces[i].len;
    }
    return 0;
}

int32_t smss__seg_meta_save(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg) {
    uint8_t rec[SMSS__SEG_META_SIZE];
    smss__seg_meta_encode(rec, sector_size(s), seg, pwc->segment_NO, pwc->dsc.owner_info);
    const uint64_t at = smss__cluster_pos(s, pwc->dsc.phy_id) + seg.pos;
    if (!s->dev_writev || !(s->dev_io_flags & SMSS_DEV_WHOLE_BLOCKS)) return smss__dev_write(s, at, sizeof rec, rec);
    // The rest of the header sector is never read: a device working in
    // whole blocks gets them whole.
    const uint32_t S = sector_size(s);
    const uint32_t upto = S < sizeof smss__zero_pad ? S : uint32_t(sizeof smss__zero_pad);
    const smss_dev_piece p[2] = {{SMSS__SEG_META_SIZE, rec},
                                 {upto > SMSS__SEG_META_SIZE ? upto - SMSS__SEG_META_SIZE : 0, smss__zero_pad}};
    return smss__dev_writev(s, at, p, p[1].len ? 2 : 1);
}

int32_t smss__seg_index_save(smss__stor_dev *s, smss__cluster *pwc, uint32_t sid,
                             const smss_seg_info &seg) {
    uint8_t rec[SMSS__SEG_INDEX_SIZE];
    smss__seg_index_encode(rec, seg, pwc->segment_NO);
    uint64_t pos = smss__seg_index_dev_pos(pwc->dsc.phy_id, cluster_size(s), sid);
    int32_t r = smss__dev_write(s, pos, sizeof rec, rec);
    if (r == 0) smss__cluster_readers_index_written(s, pwc, pos, rec, sizeof rec);
    return r;
}

void smss__cluster_readers_index_written(smss__stor_dev *, smss__cluster *pwc, uint64_t pos,
                                         const uint8_t *bytes, uint32_t len) {
    smss__user *h = pwc->workers.list;
    for (uint32_t i = 0; h && i < pwc->workers.counts; ++i, h = h->next) {
        if (!smss__magic_is(h->magic, "read")) continue;
        smss__pcache *c = reinterpret_cast<smss__cluster_reader *>(h)->pcache;
        if (!c) continue;
        // Patch the bytes the window holds; the rest is read when needed.
        uint64_t b = c->base_pos_in_stor, e = b + c->data_len;
        uint64_t lo = pos > b ? pos : b, hi = pos + len < e ? pos + len : e;
        if (lo < hi) std::memcpy(c->addr + (lo - b), bytes + (lo - pos), hi - lo);
    }
}

int32_t smss__seg_index_add(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg) {
    auto &wc = pwc->seg_index_cache_w;
    const uint32_t sid = pwc->dsc.seg_cnt;
    if (s->ctrl.seg_cache_num == 0) return smss__seg_index_save(s, pwc, sid, seg);
    const uint32_t cap = batch_cap(s);
    if (!wc.head) {
        wc.head = static_cast<smss_seg_info *>(
            smss__malloc(s, static_cast<uint32_t>(cap * k_batch_slot)));
        if (!wc.head) return smss__seg_index_save(s, pwc, sid, seg);
        wc.cnt = 0;
    }
    // A batch left full by a failed flush is written before it takes more.
    if (wc.cnt >= cap) {
        int32_t r = smss__cluster_seg_index_flush(s, pwc);
        if (r != 0) return r;
    }
    wc.head[wc.cnt] = seg;
    if (++wc.cnt == 1) wc.start_id = sid;
    wc.head[wc.cnt - 1].sid = wc.start_id + wc.cnt - 1;
    if (wc.cnt == cap) return smss__cluster_seg_index_flush(s, pwc);
    return 0;
}

int32_t smss__cluster_seg_index_flush(smss__stor_dev *s, smss__cluster *pwc) {
    auto &wc = pwc->seg_index_cache_w;
    if (!wc.head || wc.cnt == 0) return 0;
    // The entries of ids start_id + cnt - 1 down to start_id lie side by side
    // in ascending addresses: encode them in that order and write them at once.
    const uint32_t n = wc.cnt;
    uint8_t *out = reinterpret_cast<uint8_t *>(wc.head) + uint64_t(batch_cap(s)) * sizeof(smss_seg_info);
    for (uint32_t i = 0; i < n; ++i)
        smss__seg_index_encode(out + uint64_t(n - 1 - i) * SMSS__SEG_INDEX_SIZE, wc.head[i],
                               pwc->segment_NO);
    const uint32_t newest = wc.start_id + n - 1;
    const uint64_t pos = smss__seg_index_dev_pos(pwc->dsc.phy_id, cluster_size(s), newest);
    const uint32_t len = n * SMSS__SEG_INDEX_SIZE;
    int32_t r = smss__dev_write(s, pos, len, out);
    if (r != 0) {
        LOG_ERR("smss__cluster_seg_index_flush(dev[%p], " SMSS__PWC_FMT ") save cluster[%" PRIu32
                "] seg[%" PRIu32 "] index fail[%" PRId32 "]",
                static_cast<void *>(s), SMSS__PWC_ARGS(pwc), pwc->dsc.phy_id, newest, r);
        return smss_err_write_fail;
    }
    smss__cluster_readers_index_written(s, pwc, pos, out, len);
    wc.cnt = 0;
    return 0;
}

int32_t smss__seg_index_cache_read(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                                   uint8_t *buf) {
    const smss__cluster *pwc = r->pwc;
    // An id whose slot would lie in the cluster's own records has no entry.
    if (uint64_t(SMSS__SEG_INDEX_SIZE) * (uint64_t(sid) + 1) > smss__data_area_len(s))
        return smss_err_invalid_seg_id;
    const uint64_t p = smss__seg_index_dev_pos(pwc->dsc.phy_id, cluster_size(s), sid);
    // A seek probes entries all over the table: have the device fetch the
    // whole table at once (at most 1 MiB of it, from entry 0 on) instead of
    // one window after the other.
    if (s->dev_readahead && !r->index_ahead) {
        r->index_ahead = 1;
        constexpr uint64_t k_most = 1u << 20;
        const uint64_t end = uint64_t(pwc->dsc.phy_id + 1) * cluster_size(s);
        uint64_t len = uint64_t(SMSS__SEG_INDEX_SIZE) * std::max<uint32_t>(pwc->dsc.seg_cnt, sid + 1);
        len = std::min({len, k_most, uint64_t(smss__data_area_len(s))});
        s->dev_readahead(&s->ctrl, end - len, len);
    }
    const uint32_t num = s->ctrl.seg_index_window_num;
    if (num == 0) return int32_t(smss__dev_read(s, p, SMSS__SEG_INDEX_SIZE, buf));
    if (!r->pcache) {
        uint64_t len = uint64_t(SMSS__SEG_INDEX_SIZE) * num;
        r->pcache = smss__cache_create(s, SMSS__CACHE_RO, len, p);
        if (!r->pcache) {
            LOG_ERR("smss__seg_index_cache_read(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                    "]) create cluster[%" PRIu32 "] seg-index cache fail, sid[%" PRIu32 "], len[%" PRIu64
                    "], pos[%" PRIu64 "]",
                    static_cast<void *>(s), SMSS__READER_ARGS(r), sid, pwc->dsc.phy_id, sid, len, p);
            return int32_t(smss__dev_read(s, p, SMSS__SEG_INDEX_SIZE, buf));
        }
    }
    int32_t rc = smss__cache_seek(s, r->pcache, p, 0);
    if (rc != 0) {
        LOG_ERR("smss__seg_index_cache_read(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                "]) seg-index cache seek fail, cluster[%" PRIu32 "] sid[%" PRIu32 "],pos[%" PRIu64
                "], ret[%" PRId32 "]",
                static_cast<void *>(s), SMSS__READER_ARGS(r), sid, pwc->dsc.phy_id, sid, p, rc);
        return rc;
    }
    return int32_t(smss__cache_read(s, r->pcache, SMSS__SEG_INDEX_SIZE, buf));
}

int32_t smss__seg_in_stor_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              const smss_seg_info *prev, smss_seg_info *out) {
    smss__cluster *pwc = r->pwc;
    const uint32_t S = sector_size(s), C = cluster_size(s), cid = pwc->dsc.phy_id;
    uint8_t buf[SMSS__SEG_META_SIZE];

    int32_t n = smss__seg_index_cache_read(s, r, sid, buf);
    if (n != int32_t(SMSS__SEG_INDEX_SIZE)) {
        LOG_ERR("smss__seg_in_stor_get(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                "]) read seg-index for cluster[%" PRIu32 "] seg[%" PRIu32 "] fail, read[%" PRId32
                "], want to read[%" PRIu32 "]",
                static_cast<void *>(s), SMSS__READER_ARGS(r), sid, cid, sid, n, SMSS__SEG_INDEX_SIZE);
        return smss_err_read_fail;
    }
    smss__seg_index_rec x;
    // A slot of an earlier allocation, or one pointing outside the cluster,
    // is as good as broken.
    if (smss__seg_index_decode(buf, uint32_t(n), &x) && x.segment_NO == pwc->segment_NO &&
        smss__seg_place_ok(S, C, sid, x.pos, x.data_len)) {
        smss__seg_info_from_index(x, sid, out);
        return 0;
    }

    uint64_t q;
    if (sid == 0) q = 2ull * S;
    else if (prev) q = prev->pos;
    else return smss_err_seg_index_broken;

    // The meta record at offset at into buf, its count into got; false after a short
    // read of a record inside the cluster (one reaching past its end reads
    // as invalid).
    uint32_t got = 0;
    auto meta_at = [&](uint64_t at) {
        got = read_meta(s, pwc, at, buf);
        if (got == SMSS__SEG_META_SIZE || at + SMSS__SEG_META_SIZE > C) return true;
        LOG_ERR("smss__seg_in_stor_get(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                "]) read seg-meta failure, cluster[%" PRIu32 "],pos[%" PRIu64 "], read-len[%" PRIu32
                "], want-len[%" PRIu32 "]",
                static_cast<void *>(s), SMSS__READER_ARGS(r), sid, cid, at, got, SMSS__SEG_META_SIZE);
        return false;
    };
    if (!meta_at(q)) return smss_err_read_fail;
    smss__seg_meta_rec m;
    if (!meta_ok(pwc, buf, got, &m)) {
        int32_t cnt = 0;
        if (smss__log_limiter_pass(SMSS__LIMIT_SEG_META, &cnt))
            LOG_ERR("smss__seg_in_stor_get(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                    "]) err_count[%" PRId32 "] seg-meta at cid[%" PRIu32 "], pos[%" PRIu64
                    "] invalid, sid[%" PRIu32 "], prev-seg[%p]",
                    static_cast<void *>(s), SMSS__READER_ARGS(r), sid, cnt, cid, q, sid,
                    static_cast<const void *>(prev));
        return sid == 0 ? smss_err_no_seg_seeked : smss_err_seg_meta_broken;
    }
    if (sid != 0) {
        // That was the previous segment's record: follow its span.
        q += m.span;
        if (!meta_at(q)) return smss_err_read_fail;
        if (!meta_ok(pwc, buf, got, &m)) {
            LOG_ERR("smss__seg_in_stor_get(dev[%p], preader[" SMSS__READER_FMT "], sid[%" PRIu32
                    "]) seg-meta at cid[%" PRIu32 "], pos[%" PRIu64 "] is invalid",
                    static_cast<void *>(s), SMSS__READER_ARGS(r), sid, cid, q);
            return smss_err_no_seg_seeked;
        }
    }
    if (!smss__seg_place_ok(S, C, sid, uint32_t(q), m.data_len)) return smss_err_no_seg_seeked;
    smss__seg_info_from_meta(m, uint32_t(q), sid, out);
    return 0;
}

int32_t smss__seg_info_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                           const smss_seg_info *prev, smss_seg_info *out) {
    const auto &wc = r->pwc->seg_index_cache_w;
    uint64_t first = wc.cnt > 0 ? wc.start_id : r->pwc->dsc.seg_cnt;
    if (sid < first) return smss__seg_in_stor_get(s, r, sid, prev, out);
    if (sid >= first + wc.cnt) return smss_err_invalid_seg_id;
    if (wc.cnt == 0 || !wc.head) return smss_err_seg_no_cache;
    if (sid < wc.start_id || sid - wc.start_id >= wc.cnt) return smss_err_seg_not_in_cached;
    *out = wc.head[sid - wc.start_id];
    return 0;
}
