#include "web_runs.h"

#include <algorithm>
#include <cstring>

#include "store_rec.h"

namespace orvex_web {

namespace {

// Segment records merge into the record before while they follow it
// within the finest gap, the clock did not step back and no frame is
// marked after a wall-clock step (its mark starts a record of its own).
int32_t merge_run(const smss_seg_info *prev, const smss_seg_info *curr, smss_seg_info *out) {
    (void)prev;
    if (curr->start_time + k_step_back_ms < out->end_time || curr->start_time > out->end_time + k_run_gap_least_ms ||
        (curr->flags & orvex_rec::seg_flag_clock_step))
        return 0;
    out->end_time = std::max(out->end_time, curr->end_time);
    out->data_len += curr->data_len;
    return 1;
}

// The same cluster with the same contents: a sealed one changes only by
// being recycled, which changes its owner or times.
bool same_cluster(const smss_cluster_info &a, const smss_cluster_info &b) {
    return a.first_seg_time == b.first_seg_time && a.last_seg_time == b.last_seg_time && a.seg_cnt == b.seg_cnt &&
           a.data_size == b.data_size && std::memcmp(&a.owner_info, &b.owner_info, sizeof a.owner_info) == 0;
}

} // namespace

bool run_index::cluster_runs(smss_dev *dev, const smss_cluster_info &c, std::vector<time_run> &out) {
    const bool sealed = !c.write_permit;
    if (sealed) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = cache_.find(c.phy_id);
        if (it != cache_.end() && same_cluster(it->second.id, c)) {
            out = it->second.runs;
            return true;
        }
    }
    out.clear();
    smss_cluster_hdl *r = smss_cluster_open(dev, c.phy_id, 'r');
    if (!r) return false;
    smss_seg_info batch[256];
    uint32_t next = 0;
    for (;;) {
        uint32_t n = 0;
        if (smss_segment_list(dev, r, next, merge_run, 256, batch, &n) != 0 || n == 0) break;
        for (uint32_t i = 0; i < n; ++i) {
            const smss_seg_info &s = batch[i];
            // A batch starts a new record: join it to the last run as the
            // merge would have.
            const bool marked = (s.flags & orvex_rec::seg_flag_clock_step) != 0;
            if (!out.empty() && !marked && s.start_time + k_step_back_ms >= out.back().to &&
                s.start_time <= out.back().to + k_run_gap_least_ms) {
                out.back().to = std::max(out.back().to, s.end_time);
                out.back().bytes += s.data_len;
            } else {
                out.push_back({s.start_time, std::max(s.end_time, s.start_time), s.data_len, marked});
            }
        }
        const uint32_t last = batch[n - 1].sid;
        if (last + 1 <= next) break;
        next = last + 1;
        if (n < 256) break;
    }
    smss_cluster_close(dev, r);
    if (sealed) {
        std::lock_guard<std::mutex> l(mu_);
        cache_[c.phy_id] = {c, out};
    }
    return true;
}

std::vector<time_run> run_index::runs(smss_dev *dev, const std::vector<smss_cluster_info> &clusters, uint64_t from,
                                      uint64_t to, uint64_t gap_ms, std::vector<uint64_t> *steps) {
    std::vector<time_run> all, part;
    for (const smss_cluster_info &c : clusters) {
        if (c.seg_cnt == 0) continue;
        // A cluster's summary bounds its times, unless the clock stepped
        // back inside it; those are rare enough to be listed whole.
        if ((c.last_seg_time < from || c.first_seg_time >= to) && c.first_seg_time <= c.last_seg_time) continue;
        if (!cluster_runs(dev, c, part)) continue;
        for (const time_run &r : part) {
            const bool back = !all.empty() && r.from + k_step_back_ms < all.back().to;
            if (steps && (back || r.marked)) steps->push_back(r.from);
            if (!back && !all.empty() && r.from <= all.back().to + gap_ms) {
                all.back().to = std::max(all.back().to, r.to);
                all.back().bytes += r.bytes;
                continue;
            }
            all.push_back(r);
        }
    }
    std::vector<time_run> out;
    for (time_run r : all) {
        if (r.to <= from || r.from >= to) continue;
        r.from = std::max(r.from, from);
        r.to = std::min(r.to, to);
        out.push_back(r);
    }
    return out;
}

size_t run_index::cached() const {
    std::lock_guard<std::mutex> l(mu_);
    return cache_.size();
}

} // namespace orvex_web
