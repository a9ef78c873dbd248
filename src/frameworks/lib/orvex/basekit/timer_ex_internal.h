// Internal entries of the timer service, for its tests.
#pragma once

#include <cstdint>

#include "basekit.h"

// Makes last the id most recently issued, so that a test reaches the wrap
// of the 32-bit ids without issuing four billion of them.
void timer_ex__seed_ids(timer_ex_ctx *ctx, uint32_t last);

// The deadline a live timer waits for, in nanoseconds of the steady
// clock; -1 when the id is not live. Inside a callback: the one it fires for.
int64_t timer_ex__due_ns(timer_ex_ctx *ctx, uint32_t id);
