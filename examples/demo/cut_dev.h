// The child's device: the durable file device, with a power cut at a
// chosen write. The write that meets the cut reaches the medium only in
// part (a torn write), then the process dies with SIGKILL.
#pragma once

#include <cstdint>

#include "segvault.h"

namespace orvex_demo {

struct cut_dev {
    smss_dev_ctrl inner{};
    uint64_t cut_at = 0;     // 1-based number of the write that is torn; 0 = none
    uint64_t keep_bytes = 0; // bytes of that write that still land (capped at its length)
    uint64_t writes = 0;     // so far

    // The control record to hand to smss_create.
    smss_dev_ctrl ctrl();
};

} // namespace orvex_demo
