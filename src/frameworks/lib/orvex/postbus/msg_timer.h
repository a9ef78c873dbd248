// Internal entries of the bus's timers.
#pragma once

#include <cstdint>

#include "postbus.h"

// Stops and frees every live timer of comp (before its timer context or
// queue list goes away, so none is left behind). The count stopped.
uint32_t mtimer__stop_comp(trans_component *comp);
