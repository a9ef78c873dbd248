// The marks capture leaves where the wall clock stepped (seg_flag_clock_step
// on each channel's first frame after the step): what an export reports
// and a viewer shows on a channel's timeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segvault.h"

namespace orvex_rec {

// Start times of the marked segments of a channel's clusters (as
// clusters_by_channel gives them, in write order) that start in
// [from, to), in write order. 0 or the first store error met; the marks
// found before it are kept.
int32_t list_clock_steps(smss_dev *dev, const std::vector<smss_cluster_info> &clusters, uint64_t from, uint64_t to,
                         std::vector<uint64_t> &out);

// The export's line for a marked frame of channel at ms.
std::string clock_step_warning(const std::string &channel, uint64_t ms);

} // namespace orvex_rec
