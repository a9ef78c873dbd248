// Named locks, events and shared regions that every process naming the same
// key reaches as one object. Linked by sysglue and by the core services
// library; it prints nothing: failures come back as results and errno so
// each caller reports them in its own words.
#pragma once

#include <cstdint>
#include <cstring>

// Longest key accepted for a named object (the platform name adds a kind
// prefix and must fit one /dev/shm file name).
constexpr uint32_t namedobj_key_max = 240;

// A lock or event map (obj_map): caller-owned, possibly shared between
// processes, host byte order, 4-byte aligned. The key follows the header.
struct namedobj_map {
    char tag[4];        // "lock" or "evnt"
    uint32_t size;      // bytes, (key length & ~3) + 16
    int32_t ref_counts; // handles created on this map
    char key[4];        // NUL-terminated, size - 12 bytes of room
};
static_assert(sizeof(namedobj_map) == 16);

// The key of a map: it runs past key[4] into the rest of the map, so it is
// reached from the map's start rather than through the member.
inline char *namedobj_map_key(namedobj_map *m) { return reinterpret_cast<char *>(m) + 12; }
inline const char *namedobj_map_key(const namedobj_map *m) {
    return reinterpret_cast<const char *>(m) + 12;
}
// The key of a map of size bytes, or null when no terminated key lies
// within them (a map in shared memory may hold anything).
inline const char *namedobj_map_key_in(const namedobj_map *m, uint32_t size) {
    if (size < 16) return nullptr;
    const char *key = namedobj_map_key(m);
    return memchr(key, 0, size - 12) ? key : nullptr;
}

// Per-process handle of a lock or event.
struct namedobj_handle {
    int32_t here;      // 1 when the map was allocated by create
    namedobj_map *map;
    void *os;          // the process's object behind the key
    uint32_t map_size; // bytes of the map this handle set or checked
};

// Which step of a create failed; err is its errno.
enum namedobj_step : int32_t {
    namedobj_step_none = 0,
    namedobj_step_malloc = 1, // handle or map allocation
    namedobj_step_object = 2, // making or opening the object behind the key
    namedobj_step_map = 3,    // mapping a shared region
};
struct namedobj_fail {
    int32_t step;
    int32_t err;
};

// The entries below are the interface of liborvex_namedobj.so, the one
// copy of this code in a process: sysglue and the core services library
// both import it, so a key reaches one object whichever library names it.
#define NAMEDOBJ_API __attribute__((visibility("default")))

extern "C" {

// Size of a map for a key of key_length characters.
NAMEDOBJ_API uint32_t namedobj_sizeof_obj_map(uint32_t key_length);
// 0 when key can name a shared object (null and "" are private objects),
// else EINVAL (holds '/') or ENAMETOOLONG.
NAMEDOBJ_API int namedobj_key_check(const char *key);

// Locks: recursive, robust, process-shared. wait: 0 acquired, 1 acquired
// after the previous holder died holding it, -2 time-out, -1 failure
// (errno). timeout_ms < 0 waits without limit. release: 0, or -1 with
// EPERM when the calling thread does not hold it.
NAMEDOBJ_API namedobj_handle *namedobj_mlock_create(void *map, const char *key, namedobj_fail *fail);
NAMEDOBJ_API int32_t namedobj_mlock_destroy(namedobj_handle *lock);
NAMEDOBJ_API int32_t namedobj_mlock_wait(namedobj_handle *lock, int64_t timeout_ms);
NAMEDOBJ_API int32_t namedobj_mlock_release(namedobj_handle *lock);

// Removes the name of key (a lock, an event, a region) when no live
// process uses it, as when its last user was killed: 1 removed, 0 absent
// or in use, else -errno (-EACCES: not a regular file of this user).
NAMEDOBJ_API int32_t namedobj_mlock_remove_unused(const char *key);
NAMEDOBJ_API int32_t namedobj_mevent_remove_unused(const char *key);
NAMEDOBJ_API int32_t namedobj_shm_remove_unused(const char *name);
// Every unused event named stem followed by a decimal number: how many
// were removed, or -errno.
NAMEDOBJ_API int32_t namedobj_mevent_remove_unused_numbered(const char *stem);
// Whether a live process maps the region of name, looked at without
// opening it as a user or taking a lock: 1 yes, 0 no (a region its users
// left by dying), -ENOENT no such name, else -errno.
NAMEDOBJ_API int32_t namedobj_shm_in_use(const char *name);

// Events: auto-reset, initially unsignalled. wait: 0 signalled, -2
// time-out, -1 failure; timeout_ms < 0 waits without limit.
NAMEDOBJ_API namedobj_handle *namedobj_mevent_create(void *map, const char *key, namedobj_fail *fail);
NAMEDOBJ_API int32_t namedobj_mevent_destroy(namedobj_handle *event);
NAMEDOBJ_API int32_t namedobj_mevent_wait(namedobj_handle *event, int64_t timeout_ms);
NAMEDOBJ_API int32_t namedobj_mevent_set(namedobj_handle *event);

// Shared regions. Created zero-filled, with its pages reserved, when no
// live process maps the name (a region left by dead processes is rebuilt);
// otherwise opened with its contents and mapped at its real size, refused
// (EINVAL) when size is above that. Null or empty name: a private region.
// created (may be null) gets 1 or 0. fail says which step failed.
NAMEDOBJ_API void *namedobj_shm_create(const char *name, uint32_t size, int32_t *created,
                          namedobj_fail *fail);
// The same, except that an existing region is mapped at its real size
// whatever size is asked, and size 0 only opens one that exists (ENOENT
// otherwise): a later process takes the region as the first one made it.
// created gets 2 instead of 1 when the region replaced one that processes
// which all died had left (its contents are gone).
NAMEDOBJ_API void *namedobj_shm_attach(const char *name, uint32_t size, int32_t *created,
                                       namedobj_fail *fail);
// Unmaps; the name is removed when no process maps it any more. 0, or -1
// with errno (EINVAL for a base that create did not return).
NAMEDOBJ_API int32_t namedobj_shm_destroy(void *base);
// Slot marks of a named region: an exclusive mark on slot that goes with
// this mapping (and with its process, however it ends). hold: 0 taken, 1
// another mapping has it, else -errno (-EINVAL: an unknown base or a
// private region). held: 1 another mapping has it, 0 not (this mapping's
// own mark included), else -errno.
NAMEDOBJ_API int32_t namedobj_shm_hold(const void *base, uint32_t slot);
NAMEDOBJ_API int32_t namedobj_shm_held(const void *base, uint32_t slot);
// Mapped size of a region create returned, 0 for an unknown base.
NAMEDOBJ_API uint64_t namedobj_shm_size(const void *base);

} // extern "C"
