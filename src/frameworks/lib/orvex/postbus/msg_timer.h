// Internal entries of the bus's timers.
#pragma once

#include <atomic>
#include <cstdint>

#include "postbus.h"

// Stops and frees every live timer started while its component's tbl was
// tbl (trans_destroy_table). The count stopped.
uint32_t mtimer__stop_table(trans_table *tbl);

// Stops and frees every live timer that sends into list (mmq_list_destroy:
// none writes to a freed handle afterwards). The count stopped.
uint32_t mtimer__stop_list(mmq_list *list);

// Tests: called inside the fire callback with the timer's name, the
// registry held, before the message is made (null: nothing).
extern std::atomic<void (*)(mtimer *timer)> mtimer__fire_hook;
