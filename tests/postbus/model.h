// A random sequence of queue list operations checked against a model of
// what the list must hold, run by a test and a peer at once on one map.
#pragma once

#include <cstdint>
#include <string>

#include "postbus.h"

namespace pb {

struct model_side {
    uint32_t seed;
    uint32_t steps;
    uint32_t mine;  // own queue ids: mine (the inbox) .. mine + 3
    uint32_t other; // the other side's inbox
    bool transfer;  // this side alone saves to unknown ids and picks queue 0
};

// Runs the sequence; "" when every check held, else what failed.
std::string model_run(mmq_list *l, const model_side &s);

} // namespace pb
