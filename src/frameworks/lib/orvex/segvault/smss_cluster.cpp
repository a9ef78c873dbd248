// Segments written into a cluster and read back: writer and reader handles,
// the chunk state machine, the space check, the time seek and payload reads.
#include <algorithm>

#include "smss_seg.h"

namespace {

// __VA_OPT__ drops the comma when a message has no arguments, so a plain text still compiles.
#define LOG_ERR(fmt, ...) SMSS__ERR(smss__log_cluster, fmt __VA_OPT__(, ) __VA_ARGS__)

// One counter for the whole process, shared by every store. Stores may run on different threads,
// hence atomic; relaxed order is enough because nothing else is synchronized through it.
std::atomic<uint64_t> g_time_seek_probes{0};

uint32_t S_of(const smss__stor_dev *s) { return s->stor_info.sector_size; }
uint32_t C_of(const smss__stor_dev *s) { return s->stor_info.cluster_size; }

// Sum of the piece lengths in 64 bits (no wrap), or false for a piece that
// has bytes but no buffer.
bool pieces_len(uint32_t count, const smss__data_piece *data, uint64_t *sum) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // An empty piece may carry a null pointer; it adds nothing to the sum.
        if (data[i].len && !data[i].data) return false;
        n += data[i].len;
    }
    *sum = n;
    return true;
}

// Writes the pieces one after the other from device position pos.
int32_t pieces_write(smss__stor_dev *s, uint64_t pos, uint32_t count, const smss__data_piece *data) {
    return smss__dev_writev(s, pos, data, count);
}

// A whole segment's payload. For a device of whole blocks it goes out in
// one call, rounded up with zeros to its last 512-byte block when that
// block lies inside the segment's span below its own index slot: bytes
// the format never reads.
int32_t payload_write(smss__stor_dev *s, const smss__cluster *pwc, const smss_seg_info &seg,
                      uint32_t count, const smss__data_piece *data) {
    // The meta record has the segment's first sector to itself, so the payload begins one sector
    // after seg.pos.
    const uint64_t at = smss__cluster_pos(s, pwc->dsc.phy_id) + seg.pos + S_of(s);
    // With 1000 payload bytes padded is 1024 and pad is 24. The placement test below uses the
    // padded length, because the zeros must not reach the index slot either.
    const uint64_t padded = smss__seg_round512(seg.data_len);
    const uint32_t pad = uint32_t(padded - seg.data_len);
    constexpr uint32_t k_most = 15;
    // When one of these tests fails the payload goes out at its exact length. The count limit
    // leaves one slot of p for the padding.
    if (!s->dev_writev || !(s->dev_io_flags & SMSS_DEV_WHOLE_BLOCKS) || pad == 0 || count > k_most ||
        padded > UINT32_MAX ||
        !smss__seg_place_ok(S_of(s), C_of(s), seg.sid, seg.pos, uint32_t(padded)))
        return pieces_write(s, at, count, data);
    smss__data_piece p[k_most + 1];
    std::copy(data, data + count, p);
    p[count] = {pad, smss__zero_pad};
    return smss__dev_writev(s, at, p, count + 1);
}

// Meta record, payload check and padded payload in one call: for a device
// whose every write waits for the medium, and for payloads whose check sum
// costs less than a second call. 1 when the device, the sector, the
// pieces or the placement do not allow it (then payload and meta go
// separately).
int32_t joined_write(smss__stor_dev *s, smss__cluster_writer *w, const smss_seg_info &seg,
                     uint32_t count, const smss__data_piece *data) {
    const smss__cluster *pwc = w->pwc;
    // k_most bounds the caller's pieces; p below has three more slots, for the head, the rest of
    // its sector and the final padding.
    constexpr uint32_t k_most = 15, k_head = SMSS__SEG_META_SIZE + SMSS__SEG_CHECK_LEN;
    const uint32_t S = S_of(s);
    // The result 1 means nothing was written and the caller must take the two-step path; it is not
    // a failure. A sector must hold the head, and the zeros after it must come out of
    // smss__zero_pad in one piece.
    if (!s->dev_writev || S < k_head || S > sizeof smss__zero_pad || count > k_most) return 1;
    // Gathered, the check sum is small beside the copy into the buffer.
    if (!(s->dev_io_flags & (SMSS_DEV_WRITE_THROUGH | SMSS_DEV_GATHER)) && seg.data_len > SMSS__JOIN_MOST) return 1;
    const uint64_t padded = smss__seg_round512(seg.data_len);
    if (padded > UINT32_MAX || !smss__seg_place_ok(S, C_of(s), seg.sid, seg.pos, uint32_t(padded))) return 1;
    uint8_t head[k_head];
    smss__seg_meta_encode(head, S, seg, pwc->segment_NO, pwc->dsc.owner_info);
    uint32_t crc = 0;
    // The running sum passes from piece to piece, so it covers the payload as one stream in write
    // order.
    for (uint32_t i = 0; i < count; ++i) crc = mcrc_32(crc, data[i].data, data[i].len);
    smss__seg_check_encode(head + SMSS__SEG_META_SIZE, head, crc);
    smss__data_piece p[k_most + 3];
    uint32_t n = 0;
    // The pieces must add up so that the payload lands at seg.pos + S, where payload_write would
    // put it and readers look for it. With 512-byte sectors and 1000 payload bytes the write
    // covers 512 + 1000 + 24 = 1536 bytes from seg.pos.
    p[n++] = {k_head, head};
    p[n++] = {S - k_head, smss__zero_pad};
    for (uint32_t i = 0; i < count; ++i) p[n++] = data[i];
    p[n++] = {uint32_t(padded - seg.data_len), smss__zero_pad};
    const uint64_t at = smss__cluster_pos(s, pwc->dsc.phy_id) + seg.pos;
    // When gathering, success means the segment has been handed to the writer's buffer, which may
    // reach the device later.
    if (s->dev_io_flags & SMSS_DEV_GATHER) return smss__gather_put(s, w, at, p, n);
    return smss__dev_writev(s, at, p, n);
}

#define WRITE_ARGS_FMT "dev[%p], pwriter[" SMSS__WRITER_FMT "], " SMSS__DESC_FMT ", data[%p]"
#define WRITE_ARGS(s, w, d, data)                                                          \
    static_cast<void *>(s), SMSS__WRITER_ARGS(w), SMSS__DESC_ARGS(d), static_cast<const void *>(data)

} // namespace

uint64_t smss__seg_time_seek_probes() { return g_time_seek_probes.load(std::memory_order_relaxed); }

// ---- bookkeeping ------------------------------------------------------------------

void smss__seg_account(smss__stor_dev *s, smss__cluster *pwc, const smss_seg_info &seg) {
    // Runs after the segment's records are handled: seg_cnt is the id of the next segment, so
    // raising it earlier would shift the id and index slot of the one being finished.
    smss_cluster_info &d = pwc->dsc;
    d.seg_cnt += 1;
    d.data_size += seg.data_len;
    uint64_t u = smss__seg_take(S_of(s), seg.data_len);
    // Stops at 0 instead of wrapping to a huge value, which would make the space check accept
    // everything.
    d.free_sz = u < d.free_sz ? d.free_sz - static_cast<uint32_t>(u) : 0;
    // first_seg_time stays the start of segment 0, while last_seg_time is the latest end seen and
    // never moves back.
    if (d.seg_cnt == 1) {
        d.first_seg_time = seg.start_time;
        d.last_seg_time = seg.end_time;
    } else if (seg.end_time > d.last_seg_time) {
        d.last_seg_time = seg.end_time;
    }
    // Only marks the summary as changed; nothing is written to the device here.
    pwc->waiting_flush = 1;
}

// Prepares the writer for its next segment. It derives the position from seg_cnt and free_sz, so
// it must run after smss__seg_account. data_type and refer keep their values until the next
// segment's first chunk sets them.
void smss__writer_seg_reset(smss__stor_dev *s, smss__cluster_writer *w) {
    const smss_cluster_info &d = w->pwc->dsc;
    smss_seg_info &p = w->curr_seg_w;
    p.data_len = 0;
    // Segments fill the cluster from the low end and index entries take room from the high end, so
    // what is neither free nor index is where the next segment starts. If an entry took 64 bytes,
    // a 65536-byte cluster with 2 segments and 60000 bytes free would give 65536 - 128 - 60000 =
    // 5408.
    p.pos = static_cast<uint32_t>(uint64_t(C_of(s)) - uint64_t(SMSS__SEG_INDEX_SIZE) * d.seg_cnt -
                                  d.free_sz);
    p.start_time = p.end_time = 0;
    p.flags = p.trigger = p.trigger1 = 0;
}

// ---- finishing segments -------------------------------------------------------------

int32_t smss__seg_write_complete(smss__stor_dev *s, smss__cluster_writer *w) {
    // Finishes the segment being written in chunks. Its payload is already out, so only the meta
    // record and index entry remain. On a failure the writer's record is left alone: the segment
    // stays open and a later call tries again with the same id and position.
    smss_seg_info &p = w->curr_seg_w;
    // A length of 0 is the mark for no open segment, so callers may call this without checking.
    if (p.data_len == 0) return 0;
    smss__cluster *pwc = w->pwc;
    p.sid = pwc->dsc.seg_cnt;
    // Meta before index, so that an index entry is not added for a record whose write failed.
    int32_t r = smss__seg_meta_save(s, pwc, p);
    if (r != 0) {
        LOG_ERR("smss__seg_write_complete(dev[%p], pwriter[" SMSS__WRITER_FMT "]) save cluster[%" PRIu32
                "] seg-meta to pos[%" PRIu32 "] fail[%" PRId32 "]",
                static_cast<void *>(s), SMSS__WRITER_ARGS(w), pwc->dsc.phy_id, p.pos, r);
        return r;
    }
    r = smss__seg_index_add(s, pwc, p);
    if (r != 0) {
        LOG_ERR("smss__seg_write_complete(dev[%p], pwriter[" SMSS__WRITER_FMT "]) save cluster[%" PRIu32
                "] seg-index to fail[%" PRId32 "]",
                static_cast<void *>(s), SMSS__WRITER_ARGS(w), pwc->dsc.phy_id, r);
        return r;
    }
    smss__seg_account(s, pwc, p);
    smss__writer_seg_reset(s, w);
    return 0;
}

int32_t smss__seg_write_complete_seg(smss__stor_dev *s, smss__cluster_writer *w,
                                     const smss_seg_desc *d, uint32_t count,
                                     const smss__data_piece *data) {
    smss__cluster *pwc = w->pwc;
    smss_seg_info seg{};
    // Keeps bits 5..7 and drops the start and end bits: 0xA3 becomes 0xA0. Stored as it came,
    // SMSS_SEG_FLAG_START (0x01) would read back as SMSS_SEG_FLAG_RECOVERY.
    seg.flags = d->flag & 0xE0;
    seg.data_type = d->data_type;
    seg.trigger = d->trigger;
    seg.trigger1 = d->trigger1;
    seg.data_len = d->data_len;
    seg.start_time = d->start_time;
    seg.end_time = d->end_time;
    seg.refer = d->refer;
    seg.pos = w->curr_seg_w.pos;
    seg.sid = pwc->dsc.seg_cnt;

    uint64_t act = 0;
    // Checked before the first write, since the meta record states data_len and readers rely on
    // it.
    if (!pieces_len(count, data, &act) || act != d->data_len) {
        LOG_ERR("smss__seg_write_complete_seg(" WRITE_ARGS_FMT ") invalid act_data_len:%" PRIu64
                ", seg_data_len:%" PRIu32,
                WRITE_ARGS(s, w, d, data), act, d->data_len);
        return smss_err_invalid_seg_info;
    }
    // Payload before meta: the meta's CRC does not cover the payload, so a
    // cut in between must not leave a valid meta over unwritten bytes. In
    // one write, the payload check next to the meta tells a torn one.
    int32_t r = joined_write(s, w, seg, count, data);
    // 0 or a negative code means the one-write form was tried and r is its result; 1 means it did
    // not apply and payload and meta go separately.
    const bool joined = r <= 0;
    if (!joined) r = payload_write(s, pwc, seg, count, data);
    if (r != 0) {
        LOG_ERR("smss__seg_write_complete_seg(" WRITE_ARGS_FMT ") Write seg-data fail[%" PRId32
                "], cluster[%" PRIu32 "], pos[%" PRIu32 "], data_len[%" PRIu32 "]",
                WRITE_ARGS(s, w, d, data), r, pwc->dsc.phy_id, seg.pos, d->data_len);
        return r;
    }
    if (!joined) r = smss__seg_meta_save(s, pwc, seg);
    if (r != 0) {
        LOG_ERR("smss__seg_write_complete_seg(" WRITE_ARGS_FMT ") save cluster[%" PRIu32
                "] seg-meta to pos[%" PRIu32 "] fail[%" PRId32 "]",
                WRITE_ARGS(s, w, d, data), pwc->dsc.phy_id, seg.pos, r);
        return r;
    }
    r = smss__seg_index_add(s, pwc, seg);
    if (r != 0)
        LOG_ERR("smss__seg_write_complete_seg(" WRITE_ARGS_FMT ") save cluster[%" PRIu32
                "] seg-index to fail[%" PRId32 "]",
                WRITE_ARGS(s, w, d, data), pwc->dsc.phy_id, r);
    smss__seg_account(s, pwc, seg);
    w->curr_seg_w.refer = seg.refer;
    w->curr_seg_w.data_type = seg.data_type;
    smss__writer_seg_reset(s, w);
    return 0;
}

// ---- writing --------------------------------------------------------------------------

int32_t smss__seg_write(smss__stor_dev *s, smss__cluster_writer *w, const smss_seg_desc *d,
                        uint32_t count, const smss__data_piece *data) {
    // The chunk state machine. p.data_len tells the state: 0 for no open segment, otherwise the
    // bytes written so far. Flags, type and times are checked before anything changes, so a chunk
    // refused for them leaves an open segment as it was.
    smss__cluster *pwc = w->pwc;
    smss_cluster_info &dsc = pwc->dsc;
    smss_seg_info &p = w->curr_seg_w;
    const uint32_t S = S_of(s), C = C_of(s);

    // Answers as a full cluster does, so the caller goes on in a new one.
    if (dsc.write_permit != 1) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") try to write closed cluster[%" PRIu32 "],",
                WRITE_ARGS(s, w, d, data), dsc.phy_id);
        return smss_err_cluster_full;
    }
    // An empty chunk could not open a segment, because a length of 0 means that none is open.
    if (d->data_len == 0) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") write data_len[%d] to cluster[%" PRIu32 "]",
                WRITE_ARGS(s, w, d, data), 0, dsc.phy_id);
        return smss_err_invalid_seg_info;
    }
    const bool start = d->flag & SMSS_SEG_FLAG_START;
    if (p.data_len == 0 && !start) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") write cluster[%" PRIu32 "] with invalid flag[0x%x]",
                WRITE_ARGS(s, w, d, data), dsc.phy_id, (unsigned)d->flag);
        return smss_err_lack_seg_flag;
    }
    // The first chunk fixes the type. A chunk with the start flag is exempt, as it ends the open
    // segment and begins its own.
    if (p.data_len != 0 && !start && d->data_type != p.data_type) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") Cluster[%" PRIu32 "] wrting type[%u], new arrive "
                "type[%u] with flag[0x%x]",
                WRITE_ARGS(s, w, d, data), dsc.phy_id, (unsigned)p.data_type, (unsigned)d->data_type,
                (unsigned)d->flag);
        return smss_err_conflict_seg_flag_type;
    }
    // The device keeps 48 bits of the start and 32 of the duration: a
    // segment beyond them would read back as other times.
    const uint64_t seg_start = start ? d->start_time : p.start_time;
    // The end the segment would have with this chunk in it. With an open segment of 1000..1500, a
    // chunk ending at 1400 leaves the end at 1500 and one ending at 1700 moves it there.
    const uint64_t seg_end = start ? d->end_time : std::max(p.end_time, d->end_time);
    // The order test comes before the subtraction, which would otherwise wrap for an end before
    // the start.
    if (seg_start > SMSS_SEG_TIME_MAX || seg_end > SMSS_SEG_TIME_MAX || seg_end < seg_start ||
        seg_end - seg_start > SMSS_SEG_DURATION_MAX) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") cluster[%" PRIu32 "] cannot hold segment times start[%" PRIu64
                "], end[%" PRIu64 "]",
                WRITE_ARGS(s, w, d, data), dsc.phy_id, seg_start, seg_end);
        return smss_err_invalid_seg_time;
    }
    // A start flag also ends a segment left open. This must precede the space check, because
    // finishing changes seg_cnt, free_sz and p.pos.
    if (start) {
        int32_t r = smss__seg_write_complete(s, w);
        if (r != 0) {
            LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") complete writing seg failure[%" PRId32
                    "], cluster[%" PRIu32 "]",
                    WRITE_ARGS(s, w, d, data), r, dsc.phy_id);
            return r;
        }
    }

    // What the segment takes once this chunk is in, in 64 bits: a chunk near
    // 4 GiB must not round to a small number. The placement test keeps the
    // segment below its own index slot even if free_sz came in wrong.
    const uint64_t total = uint64_t(p.data_len) + d->data_len;
    // free_sz drops only when a segment is finished, so each chunk is tested with the whole
    // segment so far. With 512-byte sectors, 1000 bytes in and 600 arriving, total is 1600,
    // rounded to 2048; need is that plus 512 and one index entry.
    const uint64_t need = S + SMSS__SEG_INDEX_SIZE + smss__seg_round512(total);
    const bool fits = dsc.free_sz >= need && total <= UINT32_MAX &&
                      smss__seg_place_ok(S, C, dsc.seg_cnt, p.pos, static_cast<uint32_t>(total));
    // At the largest count one more segment would wrap seg_cnt to 0, so the cluster counts as
    // full.
    if (!fits || dsc.seg_cnt == 0xFFFFFFFFu) {
        (void)smss__seg_write_complete(s, w);
        // Chunks already taken have been finished as a segment above; the permit is cleared before
        // the flush so that the summary it writes is the sealed one. This chunk is not written,
        // and a new writer with no open segment accepts it only with the start flag.
        dsc.write_permit = 0;
        pwc->waiting_flush = 1;
        (void)smss__cluster_flush(s, pwc);
        return smss_err_cluster_full;
    }

    // No segment is open at this point, since the start flag has finished any earlier one.
    if ((d->flag & (SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END)) ==
        (SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END))
        return smss__seg_write_complete_seg(s, w, d, count, data);

    // The chunk goes right behind the bytes already written. With pos 4096, 512-byte sectors and
    // 1000 bytes in, q is 5608.
    const uint64_t q = uint64_t(p.pos) + S + p.data_len;
    uint64_t act = 0;
    if (!pieces_len(count, data, &act) || act != d->data_len) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") invalid act_data_len:%" PRIu64
                ", seg_data_len:%" PRIu32,
                WRITE_ARGS(s, w, d, data), act, d->data_len);
        return smss_err_invalid_seg_info;
    }
    // Written without padding, because the next chunk must continue at the very next byte.
    int32_t r = pieces_write(s, smss__cluster_pos(s, dsc.phy_id) + q, count, data);
    if (r != 0) {
        LOG_ERR("smss__seg_write(" WRITE_ARGS_FMT ") Write seg-data fail[%" PRId32 "], cluster[%" PRIu32
                "], pos[%" PRIu64 "], data_len[%" PRIu32 "]",
                WRITE_ARGS(s, w, d, data), r, dsc.phy_id, q, d->data_len);
        return r;
    }
    // Counted only after the write succeeded: after a failed one the segment keeps its old length,
    // and a repeated chunk goes to the same place.
    p.data_len += d->data_len;
    if (start) {
        p.data_type = d->data_type;
        p.start_time = d->start_time;
        p.end_time = d->end_time;
    } else if (d->end_time > p.end_time) {
        p.end_time = d->end_time;
    }
    // Segment flags of any chunk are kept, as a whole segment keeps its own.
    p.flags |= d->flag & 0xE0;
    // Trigger bits add up over the chunks, while refer is that of the latest chunk.
    p.trigger |= d->trigger;
    p.trigger1 |= d->trigger1;
    p.refer = d->refer;
    if (d->flag & SMSS_SEG_FLAG_END) return smss__seg_write_complete(s, w);
    return 0;
}

int32_t smss__stor_seg_write(smss__stor_dev *s, smss__user *h, const smss_seg_desc *d,
                             uint32_t count, const smss__data_piece *data) {
    // Must come before the cast below: a handle with another magic is not a writer record.
    if (!smss__magic_is(h->magic, "writ")) {
        SMSS__ERR(smss__log_stor,
                  "smss__stor_seg_write(pstor_dev[" SMSS__STOR_FMT "], phdl[%p]) Invalid writer "
                  "handle[%p], magic[0x%x]",
                  SMSS__STOR_ARGS(s), static_cast<void *>(h), static_cast<void *>(h),
                  smss__magic_u32(h->magic));
        return smss_err_not_allow_write;
    }
    int32_t r = smss__seg_write(s, reinterpret_cast<smss__cluster_writer *>(h), d, count, data);
    if (r == 0) {
        // The store's totals move only for chunks that were accepted.
        s->stor_info.total_data_size += d->data_len;
        // The newest time seen, not the last chunk's.
        if (d->end_time > s->stor_info.last_update_time) s->stor_info.last_update_time = d->end_time;
    }
    return r;
}

// ---- positioning --------------------------------------------------------------------

int32_t smss__seg_time_filter(void *filter_data, const smss_seg_info *seg) {
    // filter_data points at one time; both ends of the segment count as inside.
    uint64_t t = *static_cast<const uint64_t *>(filter_data);
    return seg->start_time <= t && t <= seg->end_time;
}

int32_t smss__seg_range_filter(void *filter_data, const smss_seg_info *seg) {
    // filter_data points at two times, from and to, both inclusive. For 100..200 a segment of
    // 50..150 is accepted by its end.
    const auto *ft = static_cast<const uint64_t *>(filter_data);
    uint64_t from = ft[0], to = ft[1];
    return (seg->start_time >= from && seg->start_time <= to) ||
           (seg->end_time >= from && seg->end_time <= to);
}

int32_t smss__reader_seg_set(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                             const smss_seg_info &seg) {
    // Puts the reader at the segment's first payload byte, even if it was partway through the same
    // segment. curr_offset counts from the cluster's start and skips the meta sector.
    r->seg_info = seg;
    r->seg_id = sid;
    r->curr_offset = S_of(s) + seg.pos;
    r->remain_data = seg.data_len;
    return 0;
}

int32_t smss__seg_time_seek(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start,
                            uint32_t count, uint64_t t, smss_seg_info *out) {
    const smss_cluster_info &d = r->pwc->dsc;
    // A time outside the cluster's span becomes its first time, so the seek aims at the beginning
    // instead of failing: in a cluster of 1000..5000, both 10 and 9000 become 1000.
    if (t < d.first_seg_time || t > d.last_seg_time) t = d.first_seg_time;
    // The current segment already covers the time, so no record is read.
    if (start == r->seg_id && r->seg_info.start_time <= t && t <= r->seg_info.end_time) {
        *out = r->seg_info;
        return smss__reader_seg_set(s, r, start, *out);
    }
    const uint32_t n = smss__seg_cnt_bounded(s, r->pwc);
    if (n == 0) return smss_err_no_seg_seeked;
    uint64_t lo = start;
    uint64_t hi = uint64_t(start) + count;
    // hi is the last id to look at, inclusive. The sum above is taken in 64 bits so that it cannot
    // wrap, and n is at least 1 here.
    if (hi > n - 1ull) hi = n - 1ull;
    if (lo > hi) return smss_err_no_seg_seeked;

    auto probe = [&](uint64_t id, smss_seg_info *rec) {
        g_time_seek_probes.fetch_add(1, std::memory_order_relaxed);
        return smss__seg_info_get(s, r, static_cast<uint32_t>(id), nullptr, rec);
    };
    smss_seg_info L{}, H{};
    int32_t rc = probe(lo, &L);
    if (rc != 0) return rc;
    // Records at the top may be unreadable; step down to the last readable one and give up at
    // start.
    while ((rc = probe(hi, &H)) != 0) {
        if (hi <= start) return rc;
        hi -= 1;
    }
    bool have_l = true, have_h = true;
    if (L.start_time > t || H.end_time < t) return smss_err_no_seg_seeked;

    uint64_t mid = lo;
    for (;;) {
        if (have_l && have_h && L.start_time <= t && t <= H.end_time) {
            // Guesses the id from where t lies between the bounds' times: with ids 0..100 covering
            // 0..10000, t = 2500 gives 25. Evenly spaced segments are thus found in few reads.
            uint64_t span = H.end_time - L.start_time;
            mid = span == 0 ? lo : uint32_t(lo + ((t - L.start_time) * (hi - lo)) / span);
            // Times need not grow with the ids: keep the probe inside the bounds.
            if (mid < lo) mid = lo;
            if (mid > hi) mid = hi;
        } else {
            // A bound could not be read or does not enclose t, so fall back to halving.
            mid = (lo + hi) / 2;
        }
        // This code tells smss__seg_info_search to walk the records instead.
        if (probe(mid, out) != 0) return smss_err_seg_index_broken;
        if (t < out->start_time) {
            // Nothing lies before id 0, and mid - 1 would wrap.
            if (mid == 0) return smss_err_found_no_segment;
            hi = mid - 1;
            have_h = probe(hi, &H) == 0;
            // out still holds mid's record, so a time in this gap yields the segment after it:
            // with 100..200 and 300..400, t = 250 probed at the second gives the second.
            if (have_h && t > H.end_time) break;  // in the gap before mid
        } else if (t <= out->end_time) {
            break;
        } else {
            lo = mid + 1;
            have_l = probe(lo, &L) == 0;
            // Seen from this side the gap yields the segment before it: the same t = 250 probed at
            // 100..200 gives that one.
            if (have_l && t < L.start_time) break;  // in the gap after mid
        }
        if (lo > hi) return smss_err_found_no_segment;
    }
    return smss__reader_seg_set(s, r, static_cast<uint32_t>(mid), *out);
}

int32_t smss__seg_info_search(smss__stor_dev *s, smss__cluster_reader *r, uint32_t start,
                              uint32_t count, smss_seg_filter filter, void *filter_data,
                              smss_seg_info *out) {
    const uint32_t n = smss__seg_cnt_bounded(s, r->pwc);
    if (start >= n) return smss_err_no_seg_seeked;
    // Without a filter, filter_data is a time. With neither, the first readable record from start
    // on is taken.
    if (!filter && filter_data) {
        int32_t rc = smss__seg_time_seek(s, r, start, count,
                                         *static_cast<const uint64_t *>(filter_data), out);
        // Any other result is final, including a failure.
        if (rc != smss_err_seg_index_broken) return rc;
        // Some index entry is unreadable: walk the records one by one.
        filter = smss__seg_time_filter;
    }
    // prev is the record of id - 1, or null when that one is not known. prev_rec is a copy because
    // the next read overwrites out.
    const smss_seg_info *prev = nullptr;
    smss_seg_info prev_rec;
    uint32_t id = start;
    // The reader already holds this record, so it is tested from memory and the scan goes on
    // behind it.
    if (start == r->seg_id) {
        if (filter) {
            prev_rec = r->seg_info;
            prev = &prev_rec;
        }
        if (!filter || filter(filter_data, &r->seg_info)) {
            *out = r->seg_info;
            return smss__reader_seg_set(s, r, start, *out);
        }
        id = start + 1;
    } else if (start != 0 && start - 1 == r->seg_id) {
        // The usual walk to the following segment: the current record serves as the previous one.
        prev_rec = r->seg_info;
        prev = &prev_rec;
    }
    // Ids past seg_cnt have no record: the scan ends with the cluster.
    for (; id < n; ++id) {
        int32_t rc = smss__seg_info_get(s, r, id, prev, out);
        if (rc == 0 && (!filter || filter(filter_data, out))) break;
        if (rc == 0) {
            prev_rec = *out;
            prev = &prev_rec;
        } else {
            // An unreadable record is skipped, and the one after it is read without a predecessor.
            prev = nullptr;
        }
    }
    if (id >= n) return smss_err_found_no_segment;
    return smss__reader_seg_set(s, r, id, *out);
}

int32_t smss__seg_info_locate(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              smss_seg_info *out) {
    // With no filter and no time the search takes sid or, if that is unreadable, the next readable
    // record; the count of 1 plays no part on this path.
    return smss__seg_info_search(s, r, sid, 1, nullptr, nullptr, out);
}

// ---- payload ------------------------------------------------------------------------


int32_t smss__seg_data_get(smss__stor_dev *s, smss__cluster_reader *r, uint32_t n, void *buf,
                           uint32_t *len_out) {
    // A reader not yet positioned starts at the first readable segment. The search sets the
    // reader's position itself; first only receives the copy.
    if (r->seg_id == SMSS__NO_SEG) {
        smss_seg_info first;
        int32_t rc = smss__seg_info_search(s, r, 0, r->pwc->dsc.seg_cnt, nullptr, nullptr, &first);
        if (rc != 0) {
            LOG_ERR("smss__seg_data_get(dev[%p], reader[" SMSS__READER_FMT "]) fail to seek, ret[%" PRId32 "]",
                    static_cast<void *>(s), SMSS__READER_ARGS(r), rc);
            return rc;
        }
    }
    // Capped at the segment's own bytes, so padding and the next segment are never returned. A
    // 1000-byte segment read with a 600-byte buffer gives 600, then 400, then 0.
    uint32_t want = n < r->remain_data ? n : r->remain_data;
    if (want == 0) {
        *len_out = 0;
        return 0;
    }
    uint32_t got = smss__dev_read(s, smss__cluster_pos(s, r->pwc->dsc.phy_id) + r->curr_offset, want, buf);
    // A device that claims more than asked, or nothing while bytes remain,
    // failed; the reader stays where it was.
    if (got > want || got == 0) {
        LOG_ERR("smss__seg_data_get(dev[%p], reader[" SMSS__READER_FMT "]) read seg-data fail, read[%" PRIu32
                "], want to read[%" PRIu32 "]",
                static_cast<void *>(s), SMSS__READER_ARGS(r), got, want);
        return smss_err_read_fail;
    }
    *len_out = got;
    // Advances by what came, so after a short read the next call continues at the first missing
    // byte.
    r->remain_data -= got;
    r->curr_offset += got;
    return 0;
}

int32_t smss__seg_direct_read(smss__stor_dev *s, smss__cluster_reader *r, uint32_t sid,
                              uint32_t n, void *buf, uint32_t *len_out) {
    smss_seg_info seg;
    // Locating rewinds the reader even when sid is already current, so each direct read starts at
    // the segment's first byte; smss__seg_data_get can then continue from there.
    int32_t rc = smss__seg_info_locate(s, r, sid, &seg);
    if (rc != 0) return rc;
    return smss__seg_data_get(s, r, n, buf, len_out);
}
