// The continuous runs of a channel's recording, from the store's index:
// each cluster's segment records merged where one frame follows the other
// within a short gap (smss_segment_list's merge, no payload read), kept
// for sealed clusters so a month of recordings is listed from memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "segvault.h"

namespace orvex_web {

struct time_run {
    uint64_t from = 0, to = 0; // ms: the first frame's start, the last one's end
    uint64_t bytes = 0;
    bool marked = false; // its first frame is marked as the first after a wall-clock step
};

// A stretch without frames longer than this ends a run by default; the
// finest a query may ask for is k_run_gap_least_ms.
constexpr uint64_t k_run_gap_ms = 1000;
constexpr uint64_t k_run_gap_least_ms = 100;
// A frame this far before the one before it is a clock stepped back.
constexpr uint64_t k_step_back_ms = 1000;

class run_index {
public:
    // The runs of clusters (one channel's, in write order) that overlap
    // [from, to), clipped to it, gaps longer than gap_ms between them; the
    // times where the clock stepped back (a frame more than
    // k_step_back_ms before the one before) or a frame is marked as the
    // first after a wall-clock step into steps.
    std::vector<time_run> runs(smss_dev *dev, const std::vector<smss_cluster_info> &clusters, uint64_t from,
                               uint64_t to, uint64_t gap_ms, std::vector<uint64_t> *steps = nullptr);
    size_t cached() const;

private:
    struct entry {
        smss_cluster_info id{};
        std::vector<time_run> runs;
    };
    // The cluster's runs at the finest gap, from its index (cached when
    // sealed); false when it cannot be read.
    bool cluster_runs(smss_dev *dev, const smss_cluster_info &c, std::vector<time_run> &out);

    mutable std::mutex mu_;
    std::unordered_map<uint32_t, entry> cache_;
};

} // namespace orvex_web
