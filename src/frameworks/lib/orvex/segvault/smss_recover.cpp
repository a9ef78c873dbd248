// Recovery of a cluster whose summary in boot cluster 0 cannot be trusted
// (it was being written when the device stopped, or the entry is broken):
// the cluster meta, the statistics and the segment records decide.
#include "smss_seg.h"

namespace {

smss__log_file &lf = smss__log_cluster;

#define PWC_PFX(fn) fn "(dev[%p], " SMSS__PWC_FMT ") "
#define PWC_ARGS() static_cast<const void *>(s), SMSS__PWC_ARGS(pwc)
#define WALK_PFX(fn) fn "(dev[%p], " SMSS__PWC_FMT ", offset[%ld]) "
#define WALK_ARGS() static_cast<const void *>(s), SMSS__PWC_ARGS(pwc), long(o)

uint32_t S_of(const smss__stor_dev *s) { return s->stor_info.sector_size; }
uint32_t C_of(const smss__stor_dev *s) { return s->stor_info.cluster_size; }

// Reads index entry j: the count read; *ok when it is valid, of the
// cluster's generation and lies inside the cluster below its own slot (a
// recovered counter must never steer a writer out of its cluster).
uint32_t index_get(smss__stor_dev *s, const smss__cluster *pwc, uint32_t j, smss__seg_index_rec *x,
                   bool *ok) {
    uint8_t b[SMSS__SEG_INDEX_SIZE];
    const uint32_t n = smss__dev_read(s, smss__seg_index_dev_pos(pwc->dsc.phy_id, C_of(s), j), sizeof b, b);
    *ok = n == sizeof b && smss__seg_index_decode(b, n, x) && x->segment_NO == pwc->segment_NO &&
          smss__seg_place_ok(S_of(s), C_of(s), j, x->pos, x->data_len);
    return n;
}

uint32_t meta_read(smss__stor_dev *s, const smss__cluster *pwc, uint64_t o, uint8_t *b) {
    return smss__dev_read(s, smss__cluster_pos(s, pwc->dsc.phy_id) + o, SMSS__SEG_META_SIZE, b);
}

// Payload bytes and free space of c segments whose last one ends (next one
// starts) at next. In 64 bits and clamped at 0: hostile positions must not
// wrap free_sz to about 4 GiB and let a later writer run past the index table.
void space_of(const smss__stor_dev *s, uint32_t c, uint64_t next, uint32_t *data_out, uint32_t *free_out) {
    const int64_t S = S_of(s), C = C_of(s);
    int64_t data = int64_t(next) - (int64_t(c) + 2) * S;
    if (data < 0) data = 0;
    if (data > INT64_C(0xFFFFFFFF)) data = INT64_C(0xFFFFFFFF);
    int64_t fr = C - 2 * S - (S + int64_t(SMSS__SEG_INDEX_SIZE)) * int64_t(c) - data;
    if (fr < 0) fr = 0;
    *data_out = uint32_t(data);
    *free_out = uint32_t(fr);
}

// Counters of c segments with data payload bytes whose last one ends (next
// one starts) at next: what the writer's accounting would have left. The
// cluster flags are the writer's own, never the segments' flags.
void counters_set(smss__stor_dev *s, smss__cluster *pwc, uint32_t c, uint64_t next, uint64_t data,
                  uint64_t last_start, uint64_t last_end) {
    smss_cluster_info &d = pwc->dsc;
    d.seg_cnt = c;
    if (c == 1) d.first_seg_time = last_start;
    if (last_end > d.last_seg_time) d.last_seg_time = last_end;
    uint32_t rounded = 0;
    space_of(s, c, next, &rounded, &d.free_sz);
    d.data_size = data > rounded ? rounded : uint32_t(data);
    d.avail_sz = smss__avail_sz(s, d.free_sz);
    pwc->waiting_flush = 1;
}

// Segments 0 .. c - 1 whose chain ends at next, read from their records
// (index entry, else meta record, along the chain): their payload bytes and
// the first one's start. When a record of the chain cannot be read, the
// rounded payloads are all that is known (known false).
struct chain_sum {
    uint64_t data;
    uint64_t first_start;
    bool known;
};
chain_sum payload_of(smss__stor_dev *s, const smss__cluster *pwc, uint32_t c, uint64_t next) {
    const uint32_t S = S_of(s), C = C_of(s);
    uint32_t rounded = 0, fr = 0;
    space_of(s, c, next, &rounded, &fr);
    const chain_sum unknown{rounded, 0, false};
    chain_sum r{0, 0, true};
    uint64_t p = 2ull * S;
    for (uint32_t i = 0; i < c; ++i) {
        smss__seg_index_rec x;
        bool ok = false;
        if (index_get(s, pwc, i, &x, &ok) == SMSS__SEG_INDEX_SIZE && ok && x.pos == p) {
            if (i == 0) r.first_start = x.start_time;
            r.data += x.data_len;
            p += smss__seg_span(S, x.data_len);
            continue;
        }
        uint8_t b[SMSS__SEG_META_SIZE];
        smss__seg_meta_rec m;
        if (p + SMSS__SEG_META_SIZE > C || meta_read(s, pwc, p, b) != SMSS__SEG_META_SIZE ||
            !smss__seg_meta_decode(b, SMSS__SEG_META_SIZE, &m) || m.segment_NO != pwc->segment_NO ||
            m.span != smss__seg_span(S, m.data_len) || !smss__seg_place_ok(S, C, i, uint32_t(p), m.data_len))
            return unknown;
        if (i == 0) r.first_start = m.start_time;
        r.data += m.data_len;
        p += m.span;
    }
    return p == next ? r : unknown;
}

// Counters rebuilt from the records themselves (the statistics counted
// something else): the payload and the first start they give.
void chain_take(smss__cluster *pwc, const chain_sum &cs) {
    if (cs.known && pwc->dsc.seg_cnt > 0) pwc->dsc.first_seg_time = cs.first_start;
}

void stat_load(smss__cluster *pwc, const smss__cluster_stat_rec &r) {
    smss_cluster_info &d = pwc->dsc;
    d.flags = r.flags;
    d.write_permit = r.write_permit;
    d.free_sz = r.free_sz;
    d.first_seg_time = r.first_seg_time;
    d.last_seg_time = r.last_seg_time;
    d.seg_cnt = r.seg_cnt;
    d.data_size = r.data_size;
}

// 40 bytes of statistics: 0 with *valid set, or smss_err_read_fail.
int32_t stat_read(smss__stor_dev *s, smss__cluster *pwc, const char *fn, smss__cluster_stat_rec *r, bool *valid) {
    uint8_t b[SMSS__STAT_LEN];
    const uint32_t n = smss__dev_read(s, smss__cluster_pos(s, pwc->dsc.phy_id) + S_of(s), sizeof b, b);
    if (n != sizeof b) {
        SMSS__ERR(lf, "%s(dev[%p], " SMSS__PWC_FMT ") Read cluster[%" PRIu32 "] meta, len[%" PRIu32
                  "] !=  sizeof(struct smss__cluster_stat)[%" PRIu32 "]",
                  fn, PWC_ARGS(), pwc->dsc.phy_id, n, uint32_t(sizeof b));
        return smss_err_read_fail;
    }
    *valid = smss__cluster_stat_decode(b, n, r);
    return 0;
}

void log_meta_short(smss__stor_dev *s, smss__cluster *pwc, const char *fn, uint64_t o, uint32_t n, bool one_blank) {
    if (one_blank)
        SMSS__ERR(lf, "%s(dev[%p], " SMSS__PWC_FMT ") Read cluster[%" PRIu32 "] offset[%" PRIu64
                  "] for seg-meta, len[%" PRIu32 "] != sizeof(struct smss__seg_meta)[%" PRIu32 "]",
                  fn, PWC_ARGS(), pwc->dsc.phy_id, o, n, SMSS__SEG_META_SIZE);
    else
        SMSS__ERR(lf, "%s(dev[%p], " SMSS__PWC_FMT ") Read cluster[%" PRIu32 "] offset[%" PRIu64
                  "] for seg-meta, len[%" PRIu32 "] !=  sizeof(struct smss__seg_meta)[%" PRIu32 "]",
                  fn, PWC_ARGS(), pwc->dsc.phy_id, o, n, SMSS__SEG_META_SIZE);
}

// A meta record at o followed by a payload check: 0 when the payload
// matches or there is no check, 1 when it differs (a torn write),
// smss_err_read_fail when it cannot be read.
int32_t payload_check(smss__stor_dev *s, const smss__cluster *pwc, uint64_t o, const uint8_t *meta,
                      uint32_t data_len) {
    const uint32_t S = S_of(s);
    if (S < SMSS__SEG_META_SIZE + SMSS__SEG_CHECK_LEN) return 0;
    const uint64_t base = smss__cluster_pos(s, pwc->dsc.phy_id) + o;
    uint8_t b[4096];
    if (smss__dev_read(s, base + SMSS__SEG_META_SIZE, SMSS__SEG_CHECK_LEN, b) != SMSS__SEG_CHECK_LEN)
        return smss_err_read_fail;
    uint32_t want = 0;
    if (!smss__seg_check_decode(meta, b, &want)) return 0;
    uint32_t crc = 0;
    for (uint32_t at = 0; at < data_len;) {
        const uint32_t n = data_len - at < sizeof b ? data_len - at : uint32_t(sizeof b);
        if (smss__dev_read(s, base + S + at, n, b) != n) return smss_err_read_fail;
        crc = mcrc_32(crc, b, n);
        at += n;
    }
    return crc == want ? 0 : 1;
}

} // namespace

int32_t smss__cluster_meta_get(smss__stor_dev *s, smss__cluster *pwc) {
    uint8_t b[SMSS__META_LEN];
    const uint32_t n = smss__dev_read(s, smss__cluster_pos(s, pwc->dsc.phy_id) + SMSS__HEAD_LEN, sizeof b, b);
    if (n != sizeof b) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_meta_get") "Read cluster[%" PRIu32 "] meta, len[%" PRIu32
                  "] !=  sizeof(struct smss__cluster_meta)[%" PRIu32 "]",
                  PWC_ARGS(), pwc->dsc.phy_id, n, uint32_t(sizeof b));
        return smss_err_read_fail;
    }
    smss__cluster_meta_rec r;
    if (smss__cluster_meta_decode(b, n, &r)) {
        std::memcpy(&pwc->dsc.owner_info, r.owner, sizeof r.owner);
        pwc->dsc.state = r.state;
        pwc->segment_NO = r.segment_NO;
    } else {
        std::memset(&pwc->dsc.owner_info, 0, sizeof pwc->dsc.owner_info);
        pwc->dsc.state = SMSS_CLUSTER_BROKEN;
        pwc->segment_NO = SMSS__GEN_OPEN;
    }
    return 0;
}

int32_t smss__cluster_stat_get(smss__stor_dev *s, smss__cluster *pwc) {
    smss__cluster_stat_rec r;
    bool valid = false;
    int32_t ret = stat_read(s, pwc, "smss__cluster_stat_get", &r, &valid);
    if (ret != 0) return ret;
    // Statistics of another generation were left by an allocation, free or
    // erase cut before they were rewritten: the segment records decide.
    if (valid && r.segment_NO == pwc->segment_NO) {
        stat_load(pwc, r);
        if (r.write_permit != 1) return 0; // sealed: final
    }
    return smss__cluster_stat_check(s, pwc);
}

int32_t smss__cluster_stat_check(smss__stor_dev *s, smss__cluster *pwc) {
    uint32_t pos = 0;
    int32_t ret = smss__cluster_seg_index_check(s, pwc, &pos);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_stat_check") "Read/recover cluster[%" PRIu32 "] seg-index fail[%d]",
                  PWC_ARGS(), pwc->dsc.phy_id, ret);
        return ret;
    }
    ret = smss__cluster_seg_meta_check(s, pwc, pos);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_stat_check") "Read/recover cluster[%" PRIu32
                  "] seg-meta fail[%d], start pos[%" PRIu32 "]",
                  PWC_ARGS(), pwc->dsc.phy_id, ret, pos);
        return ret;
    }
    if (pwc->dsc.write_permit == 1) {
        pwc->dsc.write_permit = 0;
        pwc->waiting_flush = 1;
    }
    return 0;
}

int32_t smss__cluster_seg_index_check(smss__stor_dev *s, smss__cluster *pwc, uint32_t *pos_out) {
    const uint32_t S = S_of(s);
    const uint32_t M = smss__seg_id_limit(s);
    const uint32_t n = pwc->dsc.seg_cnt;
    *pos_out = 2 * S;
    if (M == 0) return 0;
    // A count past what the cluster can hold names no slot: start below it.
    uint32_t j = n == 0 ? 0 : (n <= M ? n - 1 : M - 1);

    smss__seg_index_rec cur{}, x{};
    bool ok = false;
    if (index_get(s, pwc, j, &cur, &ok) != SMSS__SEG_INDEX_SIZE) return smss_err_read_fail;
    bool found = ok;
    uint32_t c = 0;
    uint64_t first_start = cur.start_time;
    // Payload of the entries found past the counted ones: entry j itself
    // when nothing was counted, else only those above it.
    uint64_t added = n == 0 ? cur.data_len : 0;
    const bool counted_below = n <= M;
    if (found) {
        for (uint32_t i = j + 1; i < M; ++i) {
            bool ok2 = false;
            if (index_get(s, pwc, i, &x, &ok2) != SMSS__SEG_INDEX_SIZE) return smss_err_read_fail;
            if (!ok2 || uint64_t(x.pos) != cur.pos + smss__seg_span(S, cur.data_len)) break;
            added += x.data_len;
            cur = x;
            j = i;
        }
        c = j + 1;
    } else {
        for (uint32_t i = j; i-- > 0;) {
            bool ok2 = false;
            if (index_get(s, pwc, i, &x, &ok2) != SMSS__SEG_INDEX_SIZE) return smss_err_read_fail;
            if (ok2) {
                cur = x;
                c = i + 1;
                found = true;
                break;
            }
        }
    }

    if (found) {
        const uint64_t next = cur.pos + smss__seg_span(S, cur.data_len);
        *pos_out = uint32_t(next); // below C: the entry passed the placement test
        if (c == n) return 0;
        // Counters lost with the statistics: the first entry gives the first time.
        const bool from_empty = n == 0;
        // Above the counted segments the entries add their payloads; fewer
        // segments than counted are summed from their own records.
        if (c > n && counted_below) {
            counters_set(s, pwc, c, next, uint64_t(from_empty ? 0 : pwc->dsc.data_size) + added, cur.start_time,
                         cur.start_time + cur.duration);
            if (from_empty && c > 1) pwc->dsc.first_seg_time = first_start;
            return 0;
        }
        const chain_sum cs = payload_of(s, pwc, c, next);
        counters_set(s, pwc, c, next, cs.data, cur.start_time, cur.start_time + cur.duration);
        chain_take(pwc, cs);
        return 0;
    }
    if (n == 0) return 0;
    // No segment left: the counters go, the writer's flags stay.
    const uint8_t flags = pwc->dsc.flags;
    smss__cluster_counters_empty(s, pwc);
    pwc->dsc.flags = flags;
    pwc->waiting_flush = 1;
    return 0;
}

int32_t smss__cluster_seg_meta_check(smss__stor_dev *s, smss__cluster *pwc, uint32_t start) {
    const uint32_t S = S_of(s), C = C_of(s);
    const uint32_t n = pwc->dsc.seg_cnt;
    uint64_t o = start;
    uint32_t c = n;
    uint64_t added = 0;
    smss__seg_meta_rec m{}, last{};
    bool any = false;
    for (;;) {
        const uint64_t table = uint64_t(SMSS__SEG_INDEX_SIZE) * (uint64_t(c) + 1);
        if (table >= C || o >= C - table) break;
        // A record that would reach into its own index slot is no segment.
        if (o + SMSS__SEG_META_SIZE > C - table) break;
        uint8_t b[SMSS__SEG_META_SIZE];
        const uint32_t got = meta_read(s, pwc, o, b);
        if (got != SMSS__SEG_META_SIZE) {
            log_meta_short(s, pwc, "smss__cluster_seg_meta_check", o, got, false);
            return smss_err_read_fail;
        }
        if (!smss__seg_meta_decode(b, got, &m)) break;
        const uint64_t want = smss__seg_span(S, m.data_len);
        if (m.span != want) {
            SMSS__ERR(lf, WALK_PFX("smss__cluster_seg_meta_check") "length no equal[%u] != [%u]", WALK_ARGS(),
                      unsigned(m.span), unsigned(want));
            break;
        }
        if (m.segment_NO != pwc->segment_NO) {
            SMSS__LOG(lf, 3, "tag", WALK_PFX("smss__cluster_seg_meta_check") "segment_NO error", WALK_ARGS());
            break;
        }
        if (!smss__seg_place_ok(S, C, c, uint32_t(o), m.data_len)) break;
        const int32_t pc = payload_check(s, pwc, o, b, m.data_len);
        if (pc < 0) return pc;
        if (pc > 0) {
            SMSS__ERR(lf, WALK_PFX("smss__cluster_seg_meta_check") "cluster[%" PRIu32 "] sid[%" PRIu32
                      "] payload differs from its check sum, the chain ends",
                      WALK_ARGS(), pwc->dsc.phy_id, c);
            break;
        }
        smss_seg_info seg{};
        smss__seg_info_from_meta(m, uint32_t(o), c, &seg);
        uint8_t e[SMSS__SEG_INDEX_SIZE];
        smss__seg_index_encode(e, seg, pwc->segment_NO);
        const int32_t r = smss__dev_write(s, smss__seg_index_dev_pos(pwc->dsc.phy_id, C, c), sizeof e, e);
        if (r != 0) {
            SMSS__ERR(lf, WALK_PFX("smss__cluster_seg_meta_check") "write cluster[%" PRIu32 "] sid[%" PRIu32
                      "] index fail[%d]",
                      WALK_ARGS(), pwc->dsc.phy_id, c, r);
            return r;
        }
        if (c == 0) {
            pwc->dsc.first_seg_time = m.start_time;
            pwc->dsc.last_seg_time = m.start_time + m.duration;
        }
        added += m.data_len;
        last = m;
        any = true;
        c += 1;
        o += m.span;
    }
    if (c == n || !any) {
        // The count stands; the space must still agree with where the
        // records end (what a writer's accounting always leaves).
        smss_cluster_info &d = pwc->dsc;
        uint32_t data = 0, fr = 0;
        space_of(s, c, o, &data, &fr);
        if (d.free_sz != fr) {
            const chain_sum cs = payload_of(s, pwc, c, o);
            d.free_sz = fr;
            d.data_size = uint32_t(cs.data);
            chain_take(pwc, cs);
            d.avail_sz = smss__avail_sz(s, d.free_sz);
            pwc->waiting_flush = 1;
        }
        return 0;
    }
    counters_set(s, pwc, c, o, uint64_t(pwc->dsc.data_size) + added, last.start_time,
                 last.start_time + last.duration);
    return 0;
}

int32_t smss__first_valid_seg_meta_get(smss__stor_dev *s, smss__cluster *pwc, uint8_t *meta192) {
    const uint32_t S = S_of(s), C = C_of(s);
    const char *fn = "smss__first_valid_seg_meta_get";
    smss__seg_meta_rec m;
    uint32_t got = meta_read(s, pwc, 2ull * S, meta192);
    if (got != SMSS__SEG_META_SIZE) {
        log_meta_short(s, pwc, fn, 2ull * S, got, false);
        return smss_err_read_fail;
    }
    // Only records of the cluster's generation tell who owns it.
    if (smss__seg_meta_decode(meta192, got, &m) && m.segment_NO == pwc->segment_NO) return 0;
    const uint32_t M = smss__seg_id_limit(s);
    const uint32_t n = pwc->dsc.seg_cnt < M ? pwc->dsc.seg_cnt : M;
    for (uint32_t i = 0; i < n; ++i) {
        smss__seg_index_rec x;
        bool ok = false;
        if (index_get(s, pwc, i, &x, &ok) != SMSS__SEG_INDEX_SIZE || !ok) break;
        if (uint64_t(x.pos) + SMSS__SEG_META_SIZE > C) break;
        got = meta_read(s, pwc, x.pos, meta192);
        if (got != SMSS__SEG_META_SIZE) {
            log_meta_short(s, pwc, fn, x.pos, got, true);
            return smss_err_read_fail;
        }
        if (smss__seg_meta_decode(meta192, got, &m) && m.segment_NO == pwc->segment_NO) return 0;
    }
    return smss_err_found_no_segment;
}

int32_t smss__cluster_recover_meta_HW_exception(smss__stor_dev *s, smss__cluster *pwc) {
    const uint32_t S = S_of(s);
    smss__cluster_stat_rec st;
    bool valid = false;
    int32_t ret = stat_read(s, pwc, "smss__cluster_recover_meta_HW_exception", &st, &valid);
    if (ret != 0) return ret;
    uint8_t t = SMSS__GEN_OPEN;
    if (valid) {
        t = st.segment_NO;
        if (t == SMSS__GEN_NEVER) {
            pwc->dsc.state = SMSS_CLUSTER_FREE;
            pwc->segment_NO = SMSS__GEN_OPEN;
            return 0;
        }
        stat_load(pwc, st);
        pwc->segment_NO = t;
    }
    uint8_t b[SMSS__SEG_META_SIZE];
    const uint32_t got = meta_read(s, pwc, 2ull * S, b);
    if (got != SMSS__SEG_META_SIZE) {
        log_meta_short(s, pwc, "smss__cluster_recover_meta_HW_exception", 2ull * S, got, false);
        return smss_err_read_fail;
    }
    smss__seg_meta_rec m;
    bool owner_found = false;
    if (smss__seg_meta_decode(b, got, &m)) {
        if (t != SMSS__GEN_OPEN && t != m.segment_NO) {
            // Left over from an earlier allocation: free, and empty
            // whatever the statistics counted.
            pwc->dsc.state = SMSS_CLUSTER_FREE;
            pwc->segment_NO = t;
            smss__cluster_counters_empty(s, pwc);
            return 0;
        }
        std::memcpy(&pwc->dsc.owner_info, m.owner, sizeof m.owner);
        pwc->dsc.state = SMSS_CLUSTER_BUSY;
        pwc->segment_NO = m.segment_NO;
        owner_found = true;
    }
    if (pwc->segment_NO == SMSS__GEN_OPEN) {
        pwc->dsc.state = SMSS_CLUSTER_BROKEN;
        pwc->segment_NO = SMSS__GEN_NEVER;
        return 0;
    }
    ret = smss__cluster_stat_check(s, pwc);
    if (ret != 0) {
        SMSS__ERR(lf, PWC_PFX("smss__cluster_recover_meta_HW_exception") "cluster stat check fail[%d], cid[%" PRIu32
                  "], segment_NO[%u]",
                  PWC_ARGS(), ret, pwc->dsc.phy_id, unsigned(pwc->segment_NO));
        return ret;
    }
    if (!owner_found) {
        ret = smss__first_valid_seg_meta_get(s, pwc, b);
        if (ret == 0 && smss__seg_meta_decode(b, SMSS__SEG_META_SIZE, &m)) {
            std::memcpy(&pwc->dsc.owner_info, m.owner, sizeof m.owner);
            pwc->dsc.state = SMSS_CLUSTER_BUSY;
        } else if (ret == 0 || ret == smss_err_found_no_segment) {
            pwc->dsc.state = SMSS_CLUSTER_FREE;
        } else {
            return ret;
        }
    }
    return 0;
}
