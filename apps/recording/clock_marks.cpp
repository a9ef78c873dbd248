/*
 * Walks the segment lists of the clusters that reach into [from, to), gathers the start times of
 * the flagged segments, and words the warning line for such a time.
 */
#include "clock_marks.h"

#include "store_rec.h"

namespace orvex_rec {

int32_t list_clock_steps(smss_dev *dev, const std::vector<smss_cluster_info> &clusters, uint64_t from, uint64_t to,
                         std::vector<uint64_t> &out) {
    out.clear();
    int32_t first_err = 0;
    std::vector<smss_seg_info> segs;
    for (const smss_cluster_info &c : clusters) {
        if (!c.seg_cnt || c.last_seg_time < from || c.first_seg_time >= to) continue;
        const int32_t r = list_segments(dev, c.phy_id, segs);
        // Only the first error is kept and the scan goes on, so marks in later clusters are still
        // collected.
        if (r != 0 && !first_err) first_err = r;
        for (const smss_seg_info &s : segs)
            if ((s.flags & seg_flag_clock_step) && s.start_time >= from && s.start_time < to)
                out.push_back(s.start_time);
    }
    return first_err;
}

std::string clock_step_warning(const std::string &channel, uint64_t ms) {
    return "the wall clock stepped at capture before the " + channel + " frame at " + std::to_string(ms) +
           " ms: the times on either side are on different clocks";
}

} // namespace orvex_rec
