// Internal entries of the transaction table (not exported).
#pragma once

#include <cstdint>

#include "postbus.h"

// Sets the last handle given out, so tests reach the counter's wrap.
void trans__set_handle_counter(trans_table *tbl, uint32_t value);
