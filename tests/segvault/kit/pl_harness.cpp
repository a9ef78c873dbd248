/*
 * Replays a scripted run of store operations on an emulated device, cuts the power at a chosen
 * write and checks what a fresh open finds. pl_sweep runs the scenario uncut to learn its write
 * count, then repeats it for the cut points. Operations go through pl_run::op, which tells from
 * the device's write counter whether one landed and so whether the model advances or freezes.
 * pl_verify opens the image and accepts the model's state or an outcome the cut operation allows.
 * Scenarios must be deterministic, and finish() comes before armed_writes() and pl_verify, because
 * destroying the handle can write too.
 */
#include "pl_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "smss_internal.h"
#include "smss_seg.h"

namespace segvault_test {

namespace {

// A store handle over the device, writing through its vectored callback
// when the geometry asks for it.
smss_dev *pl_create(smss_dev_ctrl &ctrl, const pl_config &c) {
    smss_dev *h = smss_create(&ctrl);
    // Indexed by pl_config::writev, so the order must follow the modes listed there. Entry 0 is a
    // placeholder: mode 0 does not reach the call below.
    static const uint32_t flags[] = {0, SMSS_DEV_WHOLE_BLOCKS, SMSS_DEV_WHOLE_BLOCKS | SMSS_DEV_WRITE_THROUGH,
                                     SMSS_DEV_WHOLE_BLOCKS | SMSS_DEV_GATHER, SMSS_DEV_GATHER};
    if (h && c.writev) smss_dev_writev_set(h, &emu_dev::cb_writev, flags[c.writev]);
    return h;
}

} // namespace

namespace {

std::string fmt(const char *what, uint32_t cid, uint64_t a = 0, uint64_t b = 0) {
    std::ostringstream o;
    o << what << " (cluster " << cid << ": " << a << " vs " << b << ")";
    return o.str();
}

// Derives the whole owner record from one byte, so the model stores only the seed and pl_verify
// can rebuild the record to compare. Seed 99 gives 1287 for the first byte, which is 7 after
// truncation to 8 bits.
smss_cluster_owner owner_bytes(uint8_t seed) {
    smss_cluster_owner o;
    for (size_t i = 0; i < sizeof o; ++i) reinterpret_cast<uint8_t *>(&o)[i] = uint8_t(seed * 13 + i);
    return o;
}

// Rounds up to a multiple of 512: 0 stays 0, 1 becomes 512, 777 becomes 1024.
uint64_t round512(uint64_t n) { return (n + 511) / 512 * 512; }

// Reads back every segment of cluster cid through a reader and compares.
std::string check_segments(smss_dev *h, uint32_t cid, const std::vector<pl_seg> &want) {
    smss_cluster_hdl *r = smss_cluster_open(h, cid, 'r');
    if (!r) return fmt("reader open failed", cid, uint64_t(-smss_last_err(h)));
    std::string why;
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < want.size() && why.empty(); ++i) {
        const smss_seg_info &w = want[i].info;
        smss_seg_info g{};
        // The position in the model's list doubles as the segment id, so the list must keep the
        // order in which the segments were written.
        int32_t rc = smss_segment_direct_seek(h, r, i, &g);
        if (rc != 0) {
            why = fmt("segment not found by id", cid, i, uint64_t(-rc));
            break;
        }
        if (g.data_len != w.data_len || g.start_time != w.start_time || g.end_time != w.end_time ||
            g.data_type != w.data_type || g.trigger != w.trigger || g.trigger1 != w.trigger1 ||
            g.flags != w.flags || std::memcmp(g.refer.pdata, w.refer.pdata, 16) != 0) {
            std::ostringstream o;
            o << "segment fields differ (cluster " << cid << " segment " << i << ": len " << g.data_len << "/"
              << w.data_len << " start " << g.start_time << "/" << w.start_time << " end " << g.end_time << "/"
              << w.end_time << " type " << int(g.data_type) << "/" << int(w.data_type) << " trigger "
              << int(g.trigger) << "/" << int(w.trigger) << " trigger1 " << int(g.trigger1) << "/"
              << int(w.trigger1) << " flags " << int(g.flags) << "/" << int(w.flags) << ")";
            why = o.str();
            break;
        }
        buf.assign(w.data_len + 16, 0);
        uint32_t got = 0, n = 0;
        // The loop asks once more when got equals the expected length, so a reader that hands out
        // surplus bytes fails the length test below. A 777-byte payload comes as 700 and 77, and
        // then a read that must return 0 bytes.
        do {
            rc = smss_segment_read(h, r, 700, buf.data() + got, &n);
            got += n;
        } while (rc == 0 && n != 0 && got <= w.data_len);
        if (rc != 0 || got != w.data_len || std::memcmp(buf.data(), want[i].bytes.data(), got) != 0) {
            why = fmt("payload differs", cid, i, got);
            break;
        }
        // One tick past the start lies inside exactly one segment, because the generated time
        // spans do not overlap. The seek by time must therefore land on the same id as the seek by
        // number.
        uint64_t t = w.start_time + 1;
        rc = smss_segment_seek(h, r, nullptr, &t, &g);
        if (rc != 0 || g.sid != i) why = fmt("time seek missed", cid, i, uint64_t(rc));
    }
    smss_cluster_close(h, r);
    return why;
}

} // namespace

// ---- running a scenario --------------------------------------------------------------

pl_run::pl_run(const pl_config &c, pl_cut cut) : cfg_(c), cut_(cut) {
    dev_ = std::make_unique<emu_dev>(uint64_t(c.C) * c.N);
    dev_->set_logging(false);
    ctrl_ = dev_->ctrl(c.seg_cache, c.window, c.ci_cache);
    h_ = pl_create(ctrl_, c);
    smss_format_param p{c.S, c.C, uint64_t(c.C) * c.N, 0};
    EXPECT_EQ(0, smss_format(h_, &p));
    model_.formatted = true;
    for (uint32_t k = 2; k < c.N; ++k) model_.cl[k] = pl_cluster{};
}

// The image goes into the device before the handle is created, because opening may already repair
// it. Times restart at 900000000, far above those of a run that began at 1000, so appended
// segments stay later than the recovered ones. Clearing cut_op keeps an earlier cut from excusing
// a difference in this run.
pl_run::pl_run(const pl_config &c, pl_cut cut, const std::vector<uint8_t> &image, const pl_model &start)
    : cfg_(c), cut_(cut), model_(start), t_(900000000) {
    dev_ = std::make_unique<emu_dev>(uint64_t(c.C) * c.N);
    dev_->set_logging(false);
    dev_->mem() = image;
    ctrl_ = dev_->ctrl(c.seg_cache, c.window, c.ci_cache);
    h_ = pl_create(ctrl_, c);
    model_.cut_op = pl_op::none;
}

pl_run::~pl_run() {
    if (h_) smss_destroy(h_);
}

// Sets the zero point for cut numbers. With k = 0 no cut is scheduled and the run only counts its
// writes, which is how the sweeps learn how many cut points there are.
void pl_run::arm() {
    armed_ = true;
    armed_at_ = dev_->write_count();
    if (cut_.k) {
        dev_->cut_power_after(cut_.k);
        if (cut_.tear) dev_->tear_write_kind(cut_.k, emu_dev::tear_kind(cut_.tear));
    }
}

uint64_t pl_run::armed_writes() const { return dev_->write_count() - armed_at_; }

// Runs one operation and returns true if it took full effect before the cut; only then may the
// caller update the model. A clean cut at k = 5 leaves an operation that ends on write 5 complete,
// while one that reaches write 6 is cut. If write 5 is torn, the operation that issued it already
// counts as cut. Once stopped, f is not called.
template <class F> bool pl_run::op(pl_op kind, uint32_t cid, F &&f) {
    if (stopped_) return false;
    f();
    // Taken before the durable marks move: an operation that ran into the cut may not have put the
    // gathered segments out, so it must not raise them.
    const uint64_t seen = dev_->write_count() - armed_at_;
    // Any operation but a segment write puts gathered segments out first.
    if (kind != pl_op::seg && !(armed_ && cut_.k && (seen > cut_.k || (cut_.tear && seen >= cut_.k))))
        for (auto &[k, c] : model_.cl) c.durable = c.segs.size();
    if (!armed_ || !cut_.k) return true;
    const uint64_t done = dev_->write_count() - armed_at_;
    if (done > cut_.k || (cut_.tear && done >= cut_.k)) {
        // From here the model holds the state before this operation, and cut_op and cut_cid tell
        // pl_verify where it may accept either outcome.
        stopped_ = true;
        model_.cut_op = kind;
        model_.cut_cid = cid;
        return false;
    }
    return true;
}

uint32_t pl_run::cid(int slot) const { return slot >= 0 ? slots_[size_t(slot)].cid : 0; }

int pl_run::alloc(uint8_t owner_seed) {
    // Checked here as well as in op(), since cut_owner is set before op() runs and must keep the
    // value of the operation that was cut.
    if (stopped_) return -1;
    // The store takes the lowest free cluster.
    uint32_t expect = 0;
    // The map iterates in ascending key order, so the first cluster that is not busy is the
    // lowest. With none free, expect stays 0.
    for (auto &[k, c] : model_.cl)
        if (!c.busy) {
            expect = k;
            break;
        }
    smss_cluster_owner o = owner_bytes(owner_seed);
    smss_cluster_hdl *hd = nullptr;
    model_.cut_owner = owner_seed;
    bool landed = op(pl_op::alloc, expect, [&] { hd = smss_cluster_alloc(h_, &o, 'w'); });
    if (!hd) return -1;
    // The public handle does not give the cluster number here, so it is read from the store's
    // internal writer structure.
    uint32_t got = reinterpret_cast<smss__cluster_writer *>(hd)->pwc->dsc.phy_id;
    EXPECT_EQ(got, expect) << "alloc did not take the lowest free cluster";
    if (!landed) model_.cut_cid = got;
    // The slot is added even if the power went during the alloc. Slots are not removed, so an
    // index stays valid for the whole run.
    slots_.push_back({hd, got, {}, false});
    if (landed) {
        model_.cl[got].busy = true;
        model_.cl[got].owner_seed = owner_seed;
        model_.cl[got].segs.clear();
    }
    return int(slots_.size() - 1);
}

// Builds a segment purely from seed_ and t_, so each repetition of a scenario writes the same
// bytes and cut k hits the same write. Only the top three flag bits are kept. Each segment lasts
// 500 ticks and the next starts 1000 after it, which leaves a gap between them.
pl_seg pl_run::make_seg(uint32_t len, uint8_t flag_bits, uint8_t trigger) {
    pl_seg g;
    g.info.flags = flag_bits & 0xE0;
    g.info.data_type = uint8_t(1 + seed_ % 3);
    g.info.trigger = trigger;
    g.info.trigger1 = uint8_t(seed_ & 0x0F);
    g.info.data_len = len;
    g.info.start_time = t_;
    g.info.end_time = t_ + 500;
    t_ += 1000;
    for (int i = 0; i < 16; ++i) g.info.refer.pdata[i] = uint8_t(seed_ * 7 + i);
    g.bytes.resize(len);
    // The i >> 8 term makes neighbouring 256-byte blocks differ; i * 7 alone repeats every 256
    // bytes. With seed 1, byte 0 is 31 and byte 256 is 32, so a misplaced block shows up.
    for (uint32_t i = 0; i < len; ++i) g.bytes[i] = uint8_t(seed_ * 31 + i * 7 + (i >> 8));
    seed_ += 1;
    return g;
}

void pl_run::whole(int slot, uint32_t len, uint8_t flag_bits, uint8_t trigger) {
    if (stopped_ || slot < 0) return;
    slot_rec &sr = slots_[size_t(slot)];
    pl_seg g = make_seg(len, flag_bits, trigger);
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = g.info.start_time;
    d.end_time = g.info.end_time;
    d.flag = uint8_t(SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END | (flag_bits & 0xE0));
    d.data_type = g.info.data_type;
    d.trigger = g.info.trigger;
    d.trigger1 = g.info.trigger1;
    d.refer = g.info.refer;
    int32_t rc = 0;
    bool landed = op(pl_op::seg, sr.cid, [&] { rc = smss_segment_write(h_, sr.h, &d, g.bytes.data()); });
    if (!landed) {
        // The call can return 0 although the power went during it. pl_verify then accepts the
        // cluster with or without this segment; after an error it must be absent.
        model_.cut_seg_ok = rc == 0;
        model_.cut_seg = g;
        return;
    }
    // A full cluster is a legal refusal that leaves the model unchanged, so scenarios may write
    // until nothing more fits.
    if (rc == 0) model_.cl[sr.cid].segs.push_back(g);
    else EXPECT_EQ(rc, smss_err_cluster_full);
}

// Writes one chunk and merges it into the slot's pending segment, which enters the model only when
// the end chunk lands. The start time stays that of the first chunk, the end time and refer come
// from the latest, and triggers are ORed. Chunks of 300 and 200 bytes spanning 1000-1500 and
// 2000-2500 must read back as one segment of 500 bytes spanning 1000-2500.
void pl_run::part(int slot, uint32_t len, bool start, bool end, uint8_t trigger) {
    if (stopped_ || slot < 0) return;
    slot_rec &sr = slots_[size_t(slot)];
    pl_seg chunk = make_seg(len, 0, trigger);
    if (start) {
        sr.pending = chunk;
        sr.has_pending = true;
    } else {
        pl_seg &p = sr.pending;
        p.info.data_len += len;
        p.info.end_time = chunk.info.end_time;
        p.info.trigger |= trigger;
        p.info.trigger1 |= chunk.info.trigger1;
        p.info.refer = chunk.info.refer;
        p.bytes.insert(p.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    smss_seg_desc d{};
    d.data_len = len;
    d.start_time = chunk.info.start_time;
    d.end_time = chunk.info.end_time;
    d.flag = uint8_t((start ? SMSS_SEG_FLAG_START : 0) | (end ? SMSS_SEG_FLAG_END : 0));
    // Taken from the first chunk, because make_seg picks a new type on each call and the segment
    // must keep one.
    d.data_type = sr.pending.info.data_type;
    d.trigger = trigger;
    d.trigger1 = chunk.info.trigger1;
    d.refer = chunk.info.refer;
    int32_t rc = 0;
    bool landed = op(pl_op::seg, sr.cid, [&] { rc = smss_segment_write(h_, sr.h, &d, chunk.bytes.data()); });
    // Unlike whole(), this does not accept a full cluster, so the scenario must leave room for its
    // chunks.
    EXPECT_EQ(rc, 0);
    if (!landed) {
        // Only the closing chunk can bring the segment in.
        model_.cut_seg_ok = end && rc == 0;
        model_.cut_seg = sr.pending;
        return;
    }
    if (end && rc == 0) {
        model_.cl[sr.cid].segs.push_back(sr.pending);
        sr.has_pending = false;
    }
}

void pl_run::flush(int slot) {
    if (slot < 0) return;
    op(pl_op::other, cid(slot), [&] { EXPECT_EQ(0, smss_cluster_flush(h_, slots_[size_t(slot)].h)); });
}

void pl_run::close(int slot) {
    if (slot < 0 || !slots_[size_t(slot)].h) return;
    op(pl_op::other, cid(slot), [&] { EXPECT_EQ(0, smss_cluster_close(h_, slots_[size_t(slot)].h)); });
    // Cleared even when the cut kept the close from running, so a later close of this slot does
    // nothing.
    slots_[size_t(slot)].h = nullptr;
}

int pl_run::open_w(uint32_t c) {
    if (stopped_) return -1;
    smss_cluster_hdl *hd = nullptr;
    op(pl_op::other, c, [&] { hd = smss_cluster_open(h_, c, 'w'); });
    if (!hd) return -1;
    slots_.push_back({hd, c, {}, false});
    return int(slots_.size() - 1);
}

void pl_run::free_cluster(uint32_t c) {
    int32_t rc = 0;
    // Read before the call, because a successful free replaces the model entry. A refused free is
    // filed as other, so a cut during it gives pl_verify no licence to find the cluster free.
    const bool locked = model_.cl[c].locked;
    if (op(locked ? pl_op::other : pl_op::free, c, [&] { rc = smss_cluster_free(h_, c); })) {
        EXPECT_EQ(rc, locked ? smss_err_cluster_locked : 0);
        if (!locked) model_.cl[c] = pl_cluster{};
    }
}

void pl_run::erase_cluster(uint32_t c) {
    int32_t rc = 0;
    const bool locked = model_.cl[c].locked;
    if (op(locked ? pl_op::other : pl_op::erase, c, [&] { rc = smss_cluster_erase(h_, c); })) {
        EXPECT_EQ(rc, locked ? smss_err_cluster_locked : 0);
        // Erase drops the segments but keeps the cluster allocated, with its owner. durable can
        // now exceed the list's size until the next operation, which is why pl_verify clamps it.
        if (!locked) model_.cl[c].segs.clear();
    }
}

void pl_run::lock(uint32_t c, bool locked) {
    int32_t rc = 0;
    if (op(pl_op::lock, c, [&] { rc = smss_cluster_lock(h_, c, locked); })) {
        EXPECT_EQ(rc, 0);
        model_.cl[c].locked = locked;
    }
}

template <class F>
void pl_run::flag_op(uint32_t c, std::vector<uint32_t> sids, uint8_t bits, F &&call) {
    // op() alone would not be enough: after a cut, a later call would overwrite cut_sids and
    // cut_bits, which describe the flag change the cut fell into.
    if (stopped_) return;
    model_.cut_sids = sids;
    model_.cut_bits = bits;
    int32_t rc = 0;
    if (op(pl_op::flag, c, [&] {
            // Opening and closing the reader happen inside the operation, so writes they cause
            // count towards the same cut.
            smss_cluster_hdl *r = smss_cluster_open(h_, c, 'r');
            rc = r ? call(r) : smss_last_err(h_);
            if (r) smss_cluster_close(h_, r);
        })) {
        EXPECT_EQ(rc, 0);
        // Bits are only added: recovering a deleted segment leaves its deleted bit set beside the
        // recovery bit.
        for (uint32_t sid : sids) model_.cl[c].segs[sid].info.flags |= bits;
    }
}

void pl_run::delete_seg(uint32_t c, uint32_t sid) {
    flag_op(c, {sid}, SMSS_SEG_FLAG_DELETED,
            [&](smss_cluster_hdl *r) { return smss_segment_direct_delete(h_, r, sid); });
}

void pl_run::recover_seg(uint32_t c, uint32_t sid) {
    flag_op(c, {sid}, SMSS_SEG_FLAG_RECOVERY,
            [&](smss_cluster_hdl *r) { return smss_segment_direct_recovery(h_, r, sid); });
}

void pl_run::delete_range(uint32_t c, uint64_t from, uint64_t to) {
    std::vector<uint32_t> sids;
    const auto &segs = model_.cl[c].segs;
    for (uint32_t i = 0; i < segs.size(); ++i) {
        const smss_seg_info &g = segs[i].info;
        // A segment counts if one of its ends lies in the range. One spanning 1000-1500 is hit by
        // 1200-3000 but not by 1100-1200, which lies wholly inside it. The ids are collected in
        // ascending order, the order in which a cut may leave them partly flagged.
        if ((g.start_time >= from && g.start_time <= to) || (g.end_time >= from && g.end_time <= to))
            sids.push_back(i);
    }
    flag_op(c, sids, SMSS_SEG_FLAG_DELETED,
            [&](smss_cluster_hdl *r) { return smss_segment_delete_by_time(h_, r, from, to); });
}

void pl_run::format() {
    // Open writers are closed first, each as an operation of its own, so the cut can fall into a
    // close before the format begins.
    for (auto &s : slots_)
        if (s.h) close(int(&s - slots_.data()));
    smss_format_param p{cfg_.S, cfg_.C, uint64_t(cfg_.C) * cfg_.N, 0};
    // As smss_format, in its two steps: the format proper ends with boot
    // cluster 0's head; the open after it only seals the free clusters.
    smss__stor_dev *s = smss__stor_of(h_);
    int32_t rc = 0;
    if (op(pl_op::format, 0, [&] { rc = smss__stor_format(s, &p); })) {
        EXPECT_EQ(rc, 0);
        for (auto &[k, c] : model_.cl) c = pl_cluster{};
        // Filed as other, so a cut in this step gets no leeway: the store must come back formatted
        // and empty.
        op(pl_op::other, 0, [&] { EXPECT_EQ(0, smss__stor_open(s)); });
    }
}

void pl_run::finish() {
    if (!h_) return;
    // The destroy runs as an operation, so its writes are counted and can be cut. In a stopped run
    // op() skips it, and the plain call below releases the handle. h_ ends up null either way,
    // which keeps the destructor from destroying it twice.
    op(pl_op::other, 0, [&] {
        EXPECT_EQ(0, smss_destroy(h_));
        h_ = nullptr;
    });
    if (h_) smss_destroy(h_);
    h_ = nullptr;
    for (auto &s : slots_) s.h = nullptr;
}

// ---- checking an image ---------------------------------------------------------------

std::string pl_verify(emu_dev &dev, const pl_config &c, const pl_model &m, pl_model *settled) {
    smss_dev_ctrl ctrl = dev.ctrl(c.seg_cache, c.window, c.ci_cache);
    smss_dev *h = pl_create(ctrl, c);
    if (!h) return "no handle";
    smss_stor_info si{};
    smss_info_get(h, &si);
    // A cut inside the format proper must leave no store that opens. Finding one is as much an
    // error as losing a store that was acknowledged.
    const bool want_store = m.formatted && m.cut_op != pl_op::format;
    std::string why;
    if (want_store != (si.state == 0)) why = fmt("store state", 0, uint64_t(si.state), want_store);
    if (settled) {
        *settled = pl_model{};
        settled->formatted = si.state == 0;
    }
    if (si.state != 0 || !why.empty()) {
        smss_destroy(h);
        return why;
    }
    smss__stor_dev *s = smss__stor_of(h);
    uint32_t nfree = 0;
    for (uint32_t k = 2; k < c.N && why.empty(); ++k) {
        smss__cluster *p = smss__stor_cluster_get(s, k);
        if (!p) {
            why = fmt("cluster not loadable", k, uint64_t(-s->err_code));
            break;
        }
        // Copied out because p is handed back on the next line.
        const smss_cluster_info d = p->dsc;
        smss__cluster_try_close(s, p);
        auto it = m.cl.find(k);
        const pl_cluster mc = it == m.cl.end() ? pl_cluster{} : it->second;
        const bool cut_here = m.cut_cid == k;
        pl_cluster found;
        if (d.state == SMSS_CLUSTER_FREE) {
            ++nfree;
            // Free, unless a cut free or a cut alloc explains it.
            if (mc.busy && !(cut_here && m.cut_op == pl_op::free))
                why = fmt("cluster with acknowledged data came back free", k);
        } else if (d.state == SMSS_CLUSTER_BUSY) {
            if (!mc.busy && !(cut_here && m.cut_op == pl_op::alloc)) {
                why = fmt("free cluster came back allocated", k);
                break;
            }
            // A cluster the model does not know as busy can only get here through a cut alloc, so
            // its owner must be the one that alloc was given.
            const uint8_t seed = mc.busy ? mc.owner_seed : m.cut_owner;
            smss_cluster_owner o = owner_bytes(seed);
            if (std::memcmp(&o, &d.owner_info, sizeof o) != 0) why = fmt("owner differs", k);
            if (d.write_permit != 0) why = fmt("cluster left writable", k);
            // Collects each segment list the cluster may legally hold, starting with the
            // acknowledged one. The image must match one of them.
            std::vector<std::vector<pl_seg>> options{mc.segs};
            // Write-behind: what was still gathered may be gone, from some
            // segment on.
            if (c.gathers())
                for (size_t j = std::min(mc.durable, mc.segs.size()); j < mc.segs.size(); ++j)
                    options.emplace_back(mc.segs.begin(), mc.segs.begin() + long(j));
            if (cut_here && m.cut_op == pl_op::seg && m.cut_seg_ok) {
                options.push_back(mc.segs);
                options.back().push_back(m.cut_seg);
            }
            if (cut_here && m.cut_op == pl_op::erase) options.push_back({});
            // One option for each prefix of the flagged segments. Ids 0, 2 and 3 give 0 alone,
            // then 0 and 2, then all three; the unflagged list is already in options.
            if (cut_here && m.cut_op == pl_op::flag)
                for (size_t j = 1; j <= m.cut_sids.size(); ++j) {
                    options.push_back(mc.segs);
                    for (size_t i = 0; i < j; ++i) options.back()[m.cut_sids[i]].info.flags |= m.cut_bits;
                }
            const std::vector<pl_seg> *match = nullptr;
            // The count is enough to choose a list for the size checks, because lists of equal
            // count hold the same payloads.
            for (auto &opt : options)
                if (opt.size() == d.seg_cnt) match = &opt;
            if (!why.empty()) break;
            if (!match) {
                why = fmt("segment count", k, d.seg_cnt, mc.segs.size());
                break;
            }
            uint64_t used = 0, len = 0;
            for (auto &g : *match) {
                // Each segment takes S + 44 bytes plus its payload rounded up to 512. With S =
                // 512, a 777-byte segment uses 512 + 44 + 1024 = 1580. Free space is what remains
                // of C after two S and these sums.
                used += c.S + 44 + round512(g.info.data_len);
                len += g.info.data_len;
            }
            if (d.free_sz != c.C - 2ull * c.S - used) why = fmt("free_sz", k, d.free_sz, c.C - 2ull * c.S - used);
            // What the writer counts: the payload as written, and no
            // segment flag in the cluster's flags.
            else if (d.data_size != len) why = fmt("data_size", k, d.data_size, len);
            // A cut lock change leaves either state; nothing else moves the flag.
            else if (d.flags != (mc.locked ? SMSS_CLUSTER_FLAG_LOCKED : 0) &&
                     !(cut_here && m.cut_op == pl_op::lock && (d.flags & ~SMSS_CLUSTER_FLAG_LOCKED) == 0))
                why = fmt("cluster flags", k, d.flags, mc.locked ? SMSS_CLUSTER_FLAG_LOCKED : 0);
            else {
                // Options of one count differ only in their flags.
                for (auto &opt : options) {
                    // Tries the lists of matching length until one reads back in full; match then
                    // points to it, so the settled state carries the flags really found.
                    if (opt.size() != d.seg_cnt) continue;
                    why = check_segments(h, k, opt);
                    match = &opt;
                    if (why.empty()) break;
                }
            }
            found.busy = true;
            found.locked = (d.flags & SMSS_CLUSTER_FLAG_LOCKED) != 0;
            found.owner_seed = seed;
            found.segs = *match;
            // These segments were just read from the device, so a later cut may not take them
            // away.
            found.durable = match->size();
        } else {
            why = fmt("cluster in state", k, d.state);
        }
        if (settled) settled->cl[k] = found;
    }
    // Compares the free count the store reported on opening with the clusters counted one by one.
    if (why.empty() && nfree != si.free_cluster_num) why = fmt("free_cluster_num", 0, si.free_cluster_num, nfree);
    if (why.empty() && si.exception_cluster_num != 0) why = fmt("exception clusters", 0, si.exception_cluster_num);
    smss_destroy(h);
    if (why.empty()) {
        // A store that was just opened needs no repair the second time.
        const uint64_t w0 = dev.write_count();
        smss_dev *h2 = pl_create(ctrl, c);
        // Compared before h2 is destroyed, so only the writes of the open itself count.
        if (dev.write_count() != w0) why = fmt("second open wrote", 0, dev.write_count() - w0);
        smss_destroy(h2);
    }
    if (why.empty() && dev.out_of_bounds() != 0) why = "access outside the device";
    if (why.empty() && !dev.leak_report().empty()) why = "allocator: " + dev.leak_report();
    return why;
}

namespace {

// After recovery: a new alloc and an append to a recovered cluster, then a
// cut that drops everything after the last acknowledgement.
std::string append_and_recut(emu_dev &dev, const pl_config &c, pl_model m) {
    if (!m.formatted) return "";
    smss_dev_ctrl ctrl = dev.ctrl(c.seg_cache, c.window, c.ci_cache);
    smss_dev *h = pl_create(ctrl, c);
    uint64_t t = 900000000;
    auto write_one = [&](smss_cluster_hdl *w, uint32_t cid, uint32_t len) {
        pl_seg g;
        g.info.data_type = 2;
        g.info.data_len = len;
        g.info.start_time = t;
        g.info.end_time = t + 10;
        t += 100;
        g.bytes.assign(len, uint8_t(len));
        smss_seg_desc d{};
        d.data_len = len;
        d.start_time = g.info.start_time;
        d.end_time = g.info.end_time;
        d.flag = 3;
        d.data_type = 2;
        // A refused write, such as one to a full cluster, is left out of the model instead of
        // being reported.
        if (smss_segment_write(h, w, &d, g.bytes.data()) == 0) m.cl[cid].segs.push_back(g);
    };
    std::string why;
    // The new cluster must be one that holds nothing acknowledged.
    smss_cluster_owner o = owner_bytes(99);
    if (smss_cluster_hdl *w = smss_cluster_alloc(h, &o, 'w')) {
        uint32_t k = reinterpret_cast<smss__cluster_writer *>(w)->pwc->dsc.phy_id;
        if (m.cl[k].busy) why = fmt("alloc handed out a cluster with data", k);
        m.cl[k].busy = true;
        m.cl[k].owner_seed = 99;
        m.cl[k].segs.clear();
        write_one(w, k, 300);
        write_one(w, k, 1);
    }
    for (auto &[k, cl] : m.cl) {
        // Seed 99 marks the cluster allocated just above, which has already had its writes. A
        // scenario must not use 99 as an owner seed, or its clusters are skipped here.
        if (!cl.busy || cl.owner_seed == 99) continue;
        if (smss_cluster_hdl *w = smss_cluster_open(h, k, 'w')) write_one(w, k, 777);
    }
    // Drops the writes from here on, including those of the destroy. The writers are still open,
    // so the acknowledged segments have to survive without a close.
    dev.cut_power_after(0);
    smss_destroy(h);
    dev.clear_faults();
    if (!why.empty()) return why;
    why = pl_verify(dev, c, m, nullptr);
    return why.empty() ? "" : "after append and second cut: " + why;
}

} // namespace

namespace {

// The append of append_and_recut, as a scenario on the recovered store.
void append_scenario(pl_run &r) {
    // Every recovered cluster reopened (erased ones included): the reopen
    // is where loading starts to trust the cluster meta again.
    std::vector<uint32_t> busy;
    // Collected before the alloc, which would otherwise add its new cluster to the list.
    for (auto &[k, cl] : r.model().cl)
        if (cl.busy) busy.push_back(k);
    // Armed only now, so writes made while the constructor reopened the image are not cut points.
    r.arm();
    int w = r.alloc(99);
    r.whole(w, 300);
    r.whole(w, 1);
    r.close(w);
    for (uint32_t k : busy) {
        int a = r.open_w(k);
        r.whole(a, 777);
        r.close(a);
    }
}

// Cuts the append after each of its writes and checks every image.
bool append_sweep(const pl_config &c, const std::vector<uint8_t> &image, const pl_model &settled,
                  const std::string &where, uint64_t *runs) {
    if (!settled.formatted) return true;
    uint64_t total = 0;
    {
        pl_run r(c, {}, image, settled);
        append_scenario(r);
        r.finish();
        total = r.armed_writes();
    }
    for (uint64_t j = 1; j <= total; ++j) {
        // Each run starts from the same recovered image, so the cuts do not build on one another.
        pl_run r(c, {j, 0}, image, settled);
        append_scenario(r);
        r.finish();
        // The cut stays in force until it is cleared, and the open in pl_verify must be able to
        // write its repairs.
        r.dev().clear_faults();
        ++*runs;
        std::string why = pl_verify(r.dev(), c, r.model(), nullptr);
        EXPECT_EQ(why, "") << where << ", then the append cut after its write " << j << " of " << total;
        if (!why.empty()) return false;
    }
    return true;
}

} // namespace

uint64_t pl_sweep(const pl_config &c, const pl_scenario &sc, const pl_sweep_opts &o) {
    printf_ex_set_level("lib.orvex.segvault", 0);
    uint64_t total = 0;
    {
        pl_run r(c, {});
        sc(r);
        r.finish();
        total = r.armed_writes();
        std::string why = pl_verify(r.dev(), c, r.model(), nullptr);
        EXPECT_EQ(why, "") << c.name << " uncut";
    }
    uint64_t runs = 1;
    auto one = [&](pl_cut cut) {
        pl_run r(c, cut);
        sc(r);
        r.finish();
        ++runs;
        std::ostringstream where;
        where << c.name << " cut after write " << cut.k << " of " << total << " tear " << cut.tear;
        // Saved before pl_verify, whose open may repair the device contents. The nested cuts below
        // need the image as the power loss left it.
        const std::vector<uint8_t> image = r.dev().mem();
        pl_model settled;
        r.dev().clear_faults();
        std::string why = pl_verify(r.dev(), c, r.model(), &settled);
        EXPECT_EQ(why, "") << where.str();
        if (!why.empty()) return false;
        // Works on the image pl_verify has already recovered. A setting of 0 skips the step before
        // the modulo is evaluated.
        if (o.append_every && cut.k % o.append_every == 0) {
            if (o.append_sweep) {
                if (!append_sweep(c, r.dev().mem(), settled, where.str(), &runs)) return false;
            } else {
                why = append_and_recut(r.dev(), c, settled);
                EXPECT_EQ(why, "") << where.str();
            }
        }
        if (o.nest_every && cut.k % o.nest_every == 0 && !cut.tear) {
            // The recovery open itself cut after each of its writes.
            emu_dev &d = r.dev();
            d.mem() = image;
            const uint64_t w0 = d.write_count();
            smss_dev_ctrl ctrl = d.ctrl(c.seg_cache, c.window, c.ci_cache);
            smss_destroy(pl_create(ctrl, c));
            // Counts the writes of the recovery open together with those of the destroy after it.
            const uint64_t opens = d.write_count() - w0;
            // Stops short of opens, since a cut after the last write would lose nothing.
            for (uint64_t j = 1; j < opens && why.empty(); ++j) {
                d.mem() = image;
                d.cut_power_after(j);
                smss_destroy(pl_create(ctrl, c));
                d.clear_faults();
                ++runs;
                // Judged by the model of the first cut: an interrupted recovery must still end in
                // a state that cut allowed.
                why = pl_verify(d, c, r.model(), nullptr);
                EXPECT_EQ(why, "") << where.str() << ", open cut after its write " << j << " of " << opens;
            }
        }
        return why.empty();
    };
    for (uint64_t k = 1; k <= total; ++k) {
        // The sweep ends at the first cut point that fails. Otherwise, where tear_every selects k,
        // the same point is repeated with each of the three kinds of tear.
        if (!one({k, 0})) break;
        if (o.tear_every && k % o.tear_every == 0)
            for (int t = 1; t <= 3; ++t)
                if (!one({k, t})) return runs;
    }
    printf_ex_set_level("lib.orvex.segvault", 6);
    return runs;
}

} // namespace segvault_test
