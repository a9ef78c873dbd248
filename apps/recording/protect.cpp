/*
 * Sets or clears the lock on clusters that touch a time range, and reports the locked stretches of
 * each channel. Both functions group a cluster list by channel and walk it in that order, because
 * neighbours decide what unlocking keeps and where a run ends. The list is a snapshot: locking
 * goes to the store and does not update the flags in it.
 */
#include "protect.h"

#include <algorithm>

#include "store_rec.h"

namespace orvex_rec {

namespace {

bool locked(const smss_cluster_info &c) { return (c.flags & SMSS_CLUSTER_FLAG_LOCKED) != 0; }

// The first cluster must replace the initial zeros; otherwise the minimum would stay at 0.
void widen(uint64_t &first, uint64_t &last, bool empty, const smss_cluster_info &c) {
    first = empty ? c.first_seg_time : std::min(first, c.first_seg_time);
    last = empty ? c.last_seg_time : std::max(last, c.last_seg_time);
}

} // namespace

int32_t protect_range(smss_dev *dev, const std::string &channel, uint64_t from, uint64_t to, bool lock,
                      protect_result &res, std::string &err) {
    res = {};
    std::vector<smss_cluster_info> all;
    if (!list_clusters(dev, all, err)) return smss_err_fail;
    auto in_range = [&](const smss_cluster_info &c) {
        // Both bounds are strict: for [1000, 2000), a cluster ending at 1000 or starting at 2000
        // is outside.
        return c.state == SMSS_CLUSTER_BUSY && c.seg_cnt && c.first_seg_time < to && c.last_seg_time > from;
    };
    for (const auto &group : clusters_by_channel(all)) {
        // Named, not a structured binding: clang 14 refuses those in the lambda below.
        const std::string &name = group.first;
        const auto &list = group.second;
        if (!channel.empty() && name != channel) continue;
        for (size_t i = 0; i < list.size(); ++i) {
            const smss_cluster_info &c = list[i];
            if (!in_range(c)) continue;
            // A cluster at the edge of the range that continues a protected
            // run beyond it (a range protected next to this one) stays
            // locked for that run.
            auto holds_on = [&](size_t j) { return j < list.size() && locked(list[j]) && !in_range(list[j]); };
            // Unlocking [2000, 4000) keeps a cluster spanning 1500 to 2500 locked if the one
            // before it, say 500 to 1400, is locked. Only the direct neighbour counts, and it must
            // lie outside the range.
            const bool keep = !lock && ((c.first_seg_time < from && i > 0 && holds_on(i - 1)) ||
                                        (c.last_seg_time > to && holds_on(i + 1)));
            if (locked(c) != lock && !keep) {
                const int32_t r = smss_cluster_lock(dev, c.phy_id, lock ? 1 : 0);
                if (r != 0) {
                    err = std::string(lock ? "locking" : "unlocking") + " cluster " + std::to_string(c.phy_id) +
                          " failed: " + store_err(r);
                    return r;
                }
                res.changed++;
            }
            // Totals cover each cluster in the range, including those already in the wanted state
            // or kept locked, so clusters can exceed changed.
            widen(res.first, res.last, res.clusters == 0, c);
            res.clusters++;
            res.bytes += c.data_size;
        }
    }
    return 0;
}

std::vector<protected_run> protected_runs(const std::vector<smss_cluster_info> &all) {
    std::vector<protected_run> runs;
    for (const auto &[name, list] : clusters_by_channel(all)) {
        bool open = false;
        for (const smss_cluster_info &c : list) {
            if (!locked(c)) {
                open = false;
                continue;
            }
            // Since open starts false for each channel, a run never spans two channels and back()
            // always has an element.
            if (!open) runs.push_back(protected_run{name});
            protected_run &r = runs.back();
            // A locked cluster without segments counts towards the run but has no times to add;
            // first and last both 0 stand for no span yet.
            if (c.seg_cnt) widen(r.first, r.last, r.first == 0 && r.last == 0, c);
            r.clusters++;
            r.bytes += c.data_size;
            open = true;
        }
    }
    return runs;
}

} // namespace orvex_rec
