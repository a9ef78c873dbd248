// The defs the record-schema fuzzers pick from: every kind, a tree and
// the bus's trace records.
#pragma once

#include "pack_fixture.h"
#include "postbus.h"

inline const pack_def *fuzz_pick_def(uint8_t sel) {
    const pack_def *defs[] = {&fx_all_def, &fx_node_def, &pack_type_trace_trap, &pack_type_trace_trans_log,
                              &fx_inner_def, &pack_type_trace_pack};
    return defs[sel % (sizeof defs / sizeof defs[0])];
}
