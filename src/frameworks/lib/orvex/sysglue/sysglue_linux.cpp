// The service table of the Linux build. Position is the interface: the
// offsets below are what importers were compiled against.
#include "sysglue_internal.h"

#include <cstddef>

// Fills the exported table that callers index by slot, and checks its layout at compile time.
// Named entries point to the internal functions that do the work, while the reserved runs stay
// null and hold later slots in place. Initialisers must follow the declaration order of the
// members, as C++ requires. The assertions after the table compare member offsets with fixed slot
// numbers, so an inserted, dropped or resized member stops the build instead of shifting what
// importers call.
extern "C" SYSGLUE_API const sysglue_table sysglue_obj = {
    .reserved_0 = {},
    .file_open = sysglue__file_open,
    .file_close = sysglue__file_close,
    .reserved_4 = {},
    .file_printf = sysglue__file_printf,
    .file_flush = sysglue__file_flush,
    .reserved_10 = {},
    .dir_make = sysglue__dir_make,
    .dir_open = sysglue__dir_open,
    .dir_read = sysglue__dir_read,
    .dir_close = sysglue__dir_close,
    .dir_get_workdir = sysglue__dir_get_workdir,
    .dir_get_module_dir = sysglue__dir_get_module_dir,
    .reserved_18 = {},
    .mthread_create = sysglue__mthread_create,
    .reserved_32 = {},
    .time_deadline_after_ms = sysglue__time_deadline_after_ms,
    .reserved_44 = {},
    .syserr_text = sysglue__syserr_text,
    .shm_create = sysglue__shm_create,
    .shm_destroy = sysglue__shm_destroy,
    .process_get_path = sysglue__process_get_path,
    .process_get_module_path = sysglue__process_get_module_path,
    .process_pipe_create = sysglue__process_pipe_create,
    .process_pipe_destroy = sysglue__process_pipe_destroy,
    .process_pipe_read = sysglue__process_pipe_read,
    .process_pipe_write = sysglue__process_pipe_write,
    .process_check_root = sysglue__process_check_root,
    .mlock_sizeof_obj_map = sysglue__mlock_sizeof_obj_map,
    .mlock_create = sysglue__mlock_create,
    .mlock_destroy = sysglue__mlock_destroy,
    .mlock_wait = sysglue__mlock_wait,
    .mlock_release = sysglue__mlock_release,
    .reserved_63 = {},
    .mevent_create = sysglue__mevent_create,
    .mevent_destroy = sysglue__mevent_destroy,
    .reserved_77 = {},
    .mevent_sizeof_obj_map = sysglue__mevent_sizeof_obj_map,
    .mevent_wait = sysglue__mevent_wait,
    .mevent_set = sysglue__mevent_set,
    .reserved_82 = {},
    .net_get_local_addr = sysglue__net_get_local_addr,
    .reserved_128 = {},
    .time_mono_s = sysglue__time_mono_s,
    .time_mono_ms = sysglue__time_mono_ms,
    .time_mono_us = sysglue__time_mono_us,
    .reserved_147 = {},
    .time_zone_bias = sysglue__time_zone_bias,
    .time_of_day = sysglue__time_of_day,
    .reserved_150 = {},
    .env_put = sysglue__env_put,
    .env_get = sysglue__env_get,
    .env_put2 = sysglue__env_put2,
};

namespace {

// Turns a slot number into a byte offset: with 8-byte pointers, slot 12 is byte 96.
constexpr size_t slot(size_t n) { return n * sizeof(void *); }

static_assert(sizeof(void (*)(void)) == sizeof(void *)); // every slot is one pointer wide
// A member appended at the end would move no offset, so only this total notices it.
static_assert(sizeof(sysglue_table) == slot(156));
static_assert(offsetof(sysglue_table, file_open) == slot(2));
static_assert(offsetof(sysglue_table, file_close) == slot(3));
static_assert(offsetof(sysglue_table, file_printf) == slot(8));
static_assert(offsetof(sysglue_table, file_flush) == slot(9));
// A service that takes over a reserved slot must shorten or split that run by the same amount, or
// the assertions after it fail.
static_assert(offsetof(sysglue_table, dir_make) == slot(12));
static_assert(offsetof(sysglue_table, dir_open) == slot(13));
static_assert(offsetof(sysglue_table, dir_read) == slot(14));
static_assert(offsetof(sysglue_table, dir_close) == slot(15));
static_assert(offsetof(sysglue_table, dir_get_workdir) == slot(16));
static_assert(offsetof(sysglue_table, dir_get_module_dir) == slot(17));
// reserved_18 spans 13 slots, 18 to 30, which puts this entry at 31.
static_assert(offsetof(sysglue_table, mthread_create) == slot(31));
static_assert(offsetof(sysglue_table, time_deadline_after_ms) == slot(43));
static_assert(offsetof(sysglue_table, syserr_text) == slot(48));
static_assert(offsetof(sysglue_table, shm_create) == slot(49));
static_assert(offsetof(sysglue_table, shm_destroy) == slot(50));
static_assert(offsetof(sysglue_table, process_get_path) == slot(51));
static_assert(offsetof(sysglue_table, process_get_module_path) == slot(52));
static_assert(offsetof(sysglue_table, process_pipe_create) == slot(53));
static_assert(offsetof(sysglue_table, process_pipe_destroy) == slot(54));
static_assert(offsetof(sysglue_table, process_pipe_read) == slot(55));
static_assert(offsetof(sysglue_table, process_pipe_write) == slot(56));
static_assert(offsetof(sysglue_table, process_check_root) == slot(57));
static_assert(offsetof(sysglue_table, mlock_sizeof_obj_map) == slot(58));
static_assert(offsetof(sysglue_table, mlock_create) == slot(59));
static_assert(offsetof(sysglue_table, mlock_destroy) == slot(60));
// Wait and release have the same signature, so these checks fix where each member sits but not
// which function fills it; crossed initialisers would still compile.
static_assert(offsetof(sysglue_table, mlock_wait) == slot(61));
static_assert(offsetof(sysglue_table, mlock_release) == slot(62));
static_assert(offsetof(sysglue_table, mevent_create) == slot(75));
static_assert(offsetof(sysglue_table, mevent_destroy) == slot(76));
// The size query follows two reserved slots here, whereas the lock group begins with its own, so
// the two groups do not share a layout.
static_assert(offsetof(sysglue_table, mevent_sizeof_obj_map) == slot(79));
static_assert(offsetof(sysglue_table, mevent_wait) == slot(80));
static_assert(offsetof(sysglue_table, mevent_set) == slot(81));
// The 45 reserved slots from 82 end at 126.
static_assert(offsetof(sysglue_table, net_get_local_addr) == slot(127));
static_assert(offsetof(sysglue_table, time_mono_s) == slot(144));
static_assert(offsetof(sysglue_table, time_mono_ms) == slot(145));
static_assert(offsetof(sysglue_table, time_mono_us) == slot(146));
// The single reserved slot 147 separates this from the monotonic clocks.
static_assert(offsetof(sysglue_table, time_zone_bias) == slot(148));
static_assert(offsetof(sysglue_table, time_of_day) == slot(149));
static_assert(offsetof(sysglue_table, env_put) == slot(153));
static_assert(offsetof(sysglue_table, env_get) == slot(154));
// The last slot, 155, completes the 156 counted above.
static_assert(offsetof(sysglue_table, env_put2) == slot(155));

} // namespace
