// Protected recordings: the clusters that hold part of a time range locked
// against recycling (by whole clusters), and the runs of locked clusters a
// store holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segvault.h"

namespace orvex_rec {

struct protect_result {
    uint32_t clusters = 0; // holding part of the range
    uint32_t changed = 0;  // of them, those whose lock this call changed
    uint64_t bytes = 0;    // their payload
    uint64_t first = 0, last = 0; // their span, ms
};

// Locks (lock true) or unlocks every allocated cluster of channel (empty:
// of every channel) with media in [from, to): its first segment starts
// before to and its last one ends after from. The one being written is
// locked too and stays writable. Unlocking leaves locked a cluster at the
// range's edge whose neighbour beyond the range (in the channel's order)
// is locked: it holds the start or end of a protected run next to this
// range. 0, or a store code with err set (the clusters changed before it
// stay changed, counted in res).
int32_t protect_range(smss_dev *dev, const std::string &channel, uint64_t from, uint64_t to, bool lock,
                      protect_result &res, std::string &err);

// A run of one channel's locked clusters, one after the other in the order
// the channel wrote them.
struct protected_run {
    std::string channel;
    uint64_t first = 0, last = 0; // ms
    uint32_t clusters = 0;
    uint64_t bytes = 0;
};
// Every run of the busy clusters all, by channel name, oldest first.
std::vector<protected_run> protected_runs(const std::vector<smss_cluster_info> &all);

} // namespace orvex_rec
