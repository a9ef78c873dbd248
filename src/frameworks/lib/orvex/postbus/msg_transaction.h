// Internal entries of the transaction table (not exported).
#pragma once

#include <cstddef>
#include <cstdint>

#include "postbus.h"

// Sets the last handle given out, so tests reach the counter's wrap.
void trans__set_handle_counter(trans_table *tbl, uint32_t value);

// Asked before each allocation of the table, its control blocks, its
// objects and their held-message arrays (size in bytes): true makes that
// allocation fail. Null (the default): none fails.
using trans__alloc_fail_fn = bool (*)(size_t size);
void trans__set_alloc_fail(trans__alloc_fail_fn fn);
