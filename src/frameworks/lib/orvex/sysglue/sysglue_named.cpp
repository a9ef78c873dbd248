// Named shared memory, locks and events: the slots over namedobj, which
// the core services library shares, with this library's reports.
#include "namedobj.h"
#include "sysglue_internal.h"

#include <cerrno>

namespace {

constexpr char k_file[] = SYSGLUE_SRC("sysglue_named");

// The public lock and event types are only other names for namedobj_handle, so this cast changes
// no bits and a null pointer stays null. The create functions cast the other way, and a pointer
// from anywhere else must not be passed in.
namedobj_handle *handle(sysglue_mlock *l) { return reinterpret_cast<namedobj_handle *>(l); }
namedobj_handle *handle(sysglue_mevent *e) { return reinterpret_cast<namedobj_handle *>(e); }

// The map's key for reports, "" when it holds none within its size.
const char *key_of(const namedobj_handle *h) {
    // The map size bounds the search for the key. A missing handle, map or key all end as "",
    // because the result goes straight to a %s.
    const char *key = h && h->map ? namedobj_map_key_in(h->map, h->map_size) : nullptr;
    return key ? key : "";
}
const void *map_of(const namedobj_handle *h) { return h ? h->map : nullptr; }
// The count is read from the map itself, while here_of reads the handle. Zero also stands for a
// missing handle or map, so a report can be built from any of these states.
long refs_of(const namedobj_handle *h) { return h && h->map ? h->map->ref_counts : 0; }
long here_of(const namedobj_handle *h) { return h ? h->here : 0; }

} // namespace

// Returns the base address, or null after one report. The caller may pass a null name as far as
// the reports are concerned, since they print "" for it.
void *sysglue__shm_create(const char *name, uint32_t size, int32_t *created) {
    namedobj_fail fail {};
    void *base = namedobj_shm_create(name, size, created, &fail);
    if (!base) {
        // The failure arrives in fail.err, but sysglue__syserr_text reads errno, so errno has to
        // be set before the report. sysglue__err restores errno, which leaves the same code for
        // the caller.
        errno = fail.err;
        // Only the mapping step has its own text; a failure at any other step is reported as a
        // failed creation.
        if (fail.step == namedobj_step_map)
            sysglue__err("err: mapping view of file mapping[%s] failed with syserr[%s]. %s:%d\r\n",
                         name ? name : "", sysglue__syserr_text(), k_file, __LINE__);
        else
            sysglue__err("err: create file mapping[%s] failed with syserr[%s]. %s:%d\r\n",
                         name ? name : "", sysglue__syserr_text(), k_file, __LINE__);
    }
    return base;
}

int32_t sysglue__shm_destroy(void *base) {
    // Null is refused before namedobj sees it and gets a report without system error text, as no
    // system call has failed.
    if (!base) {
        sysglue__err("err: destroy NULL sharememory pointer. %s:%d\r\n", k_file, __LINE__);
        return -1;
    }
    if (namedobj_shm_destroy(base) != 0) {
        sysglue__err("err: release sharememory failed with syserr[%s]. %s:%d\r\n",
                     sysglue__syserr_text(), k_file, __LINE__);
        return -1;
    }
    return 0;
}

// Locks and events ask the same function, so a given key length needs the same map size for either
// kind.
uint32_t sysglue__mlock_sizeof_obj_map(uint32_t key_length) {
    return namedobj_sizeof_obj_map(key_length);
}

sysglue_mlock *sysglue__mlock_create(void *obj_map, const char *key) {
    namedobj_fail fail {};
    namedobj_handle *h = namedobj_mlock_create(obj_map, key, &fail);
    if (!h) {
        // Set before the branch, so the caller finds the cause in errno for a failed allocation
        // too, although that report does not print it.
        errno = fail.err;
        if (fail.step == namedobj_step_malloc)
            sysglue__err("err: mlock_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                         obj_map, key ? key : "", 12, k_file, __LINE__);
        else
            sysglue__err("err: mlock_create(obj_map[%p], key[%s]) failed when CreateMutex() with "
                         "syserr[%s]. %s:%d\r\n",
                         obj_map, key ? key : "", sysglue__syserr_text(), k_file, __LINE__);
    }
    // The caller owns this handle and gives it back through mlock_destroy; null passes through
    // after a failure.
    return reinterpret_cast<sysglue_mlock *>(h);
}

// Only null is caught and reported here. The helpers accept null, so that report prints an empty
// key and zero counts. For a real handle the result of namedobj is passed on without a report.
int32_t sysglue__mlock_destroy(sysglue_mlock *lock) {
    namedobj_handle *h = handle(lock);
    if (!h) {
        sysglue__err("err: mlock_destroy(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}]) "
                     "invalid param. %s:%d\r\n",
                     static_cast<void *>(h), map_of(h), key_of(h), refs_of(h), here_of(h), k_file,
                     __LINE__);
        return -1;
    }
    return namedobj_mlock_destroy(h);
}

int32_t sysglue__mlock_wait(sysglue_mlock *lock) {
    // The -1 is the same timeout that mevent_wait uses for a wait without limit. Negative results
    // are folded into -1, while zero and positive ones reach the caller unchanged.
    const int32_t r = namedobj_mlock_wait(handle(lock), -1);
    return r < 0 ? -1 : r;
}

int32_t sysglue__mlock_release(sysglue_mlock *lock) {
    namedobj_handle *h = handle(lock);
    // Null is not filtered out first: the call decides, and the report can still be built because
    // map_of, key_of, refs_of and here_of accept null.
    if (namedobj_mlock_release(h) != 0) {
        sysglue__err("err: mlock_release(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}])  "
                     "failed when ReleaseMutex() with syserr[%s]. %s:%d\r\n",
                     static_cast<void *>(h), map_of(h), key_of(h), refs_of(h), here_of(h),
                     sysglue__syserr_text(), k_file, __LINE__);
        return -1;
    }
    return 0;
}

sysglue_mevent *sysglue__mevent_create(void *obj_map, const char *key) {
    namedobj_fail fail {};
    namedobj_handle *h = namedobj_mevent_create(obj_map, key, &fail);
    if (!h) {
        // As for locks, errno must hold the cause before sysglue__syserr_text is called for the
        // report.
        errno = fail.err;
        if (fail.step == namedobj_step_malloc)
            sysglue__err("err: mevent_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                         obj_map, key ? key : "", 12, k_file, __LINE__);
        else
            sysglue__err("err: mevent_create(obj_map[%p], key[%s]) failed when CreateEvent() with "
                         "syserr[%s]. %s:%d\r\n",
                         obj_map, key ? key : "", sysglue__syserr_text(), k_file, __LINE__);
    }
    return reinterpret_cast<sysglue_mevent *>(h);
}

int32_t sysglue__mevent_destroy(sysglue_mevent *event) {
    namedobj_handle *h = handle(event);
    if (!h) {
        sysglue__err("err: mevent_destroy(obj[%p{map[%p], key[%s], here[%ld]}]) failed with invalid "
                     "param. %s:%d\r\n",
                     static_cast<void *>(h), map_of(h), key_of(h), here_of(h), k_file, __LINE__);
        return -1;
    }
    return namedobj_mevent_destroy(h);
}

uint32_t sysglue__mevent_sizeof_obj_map(uint32_t key_length) {
    return namedobj_sizeof_obj_map(key_length);
}

// The two unnamed parameters are ignored. The timeout is widened to 64 bits so that large values
// stay positive: 4294967294 remains a finite wait, and only 4294967295 turns into -1.
int32_t sysglue__mevent_wait(sysglue_mevent *event, void *, void *, uint32_t ms) {
    // UINT32_MAX is the wait without limit.
    const int64_t timeout = ms == UINT32_MAX ? -1 : static_cast<int64_t>(ms);
    // Unlike mlock_wait, any result other than 0 becomes -1, so the caller cannot tell one kind of
    // unsuccessful wait from another.
    return namedobj_mevent_wait(handle(event), timeout) == 0 ? 0 : -1;
}

int32_t sysglue__mevent_set(sysglue_mevent *event) {
    namedobj_handle *h = handle(event);
    if (namedobj_mevent_set(h) != 0) {
        sysglue__err("err: mevent_set(obj[%p{map[%p], key[%s], here[%ld]}]) failed with syserr[%s]. "
                     "%s:%d\r\n",
                     static_cast<void *>(h), map_of(h), key_of(h), here_of(h),
                     sysglue__syserr_text(), k_file, __LINE__);
        return -1;
    }
    return 0;
}
