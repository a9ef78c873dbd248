// Named locks: a recursive, robust, process-shared mutex in its own region.
#include "nobj_internal.h"
#include "nobj_time.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace {

struct lock_region {
    namedobj__header h;
    pthread_mutex_t mu;
};

constexpr char lock_magic[8] = {'o', 'r', 'v', 'x', 'l', 'c', 'k', '1'};
constexpr uint32_t lock_abi = sizeof(void *) | sizeof(pthread_mutex_t) << 8;

int lock_init(void *base, size_t size, int pshared) {
    if (size < sizeof(lock_region)) return EINVAL;
    auto *r = static_cast<lock_region *>(base);
    pthread_mutexattr_t a;
    int e = pthread_mutexattr_init(&a);
    if (e) return e;
    if (!e) e = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    if (!e) e = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (!e) e = pthread_mutexattr_setpshared(&a, pshared);
    if (!e) e = pthread_mutex_init(&r->mu, &a);
    pthread_mutexattr_destroy(&a);
    if (e) return e;
    memcpy(r->h.magic, lock_magic, sizeof lock_magic);
    r->h.abi = lock_abi;
    return 0;
}

int init_shared(void *base, size_t size) { return lock_init(base, size, PTHREAD_PROCESS_SHARED); }

bool valid(const void *base, size_t size) {
    auto *r = static_cast<const lock_region *>(base);
    return size >= sizeof(lock_region) && memcmp(r->h.magic, lock_magic, 8) == 0 &&
           r->h.abi == lock_abi;
}

const namedobj__region_kind lock_kind = {"orvex.lock.", true, init_shared, valid};

pthread_mutex_t *mutex_of(namedobj__obj *o) {
    return &static_cast<lock_region *>(o->region.base)->mu;
}

// A mapping must not go away while this thread holds its robust mutex:
// the thread's robust list would point into unmapped memory.
void release_all(void *base) {
    auto *mu = &static_cast<lock_region *>(base)->mu;
    while (pthread_mutex_unlock(mu) == 0) {
    }
}

const namedobj__handle_kind lock_handle = {{'l', 'o', 'c', 'k'}, &lock_kind, sizeof(lock_region),
                                           release_all};

} // namespace

namedobj_handle *namedobj_mlock_create(void *map, const char *key, namedobj_fail *fail) {
    return namedobj__handle_create(lock_handle, map, key, fail);
}

int32_t namedobj_mlock_destroy(namedobj_handle *lock) {
    return namedobj__handle_destroy(lock_handle, lock);
}

int32_t namedobj_mlock_wait(namedobj_handle *lock, int64_t timeout_ms) {
    namedobj__obj *o = namedobj__handle_obj(lock, lock_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_t *mu = mutex_of(o);
    int e;
    if (timeout_ms < 0) {
        e = pthread_mutex_lock(mu);
    } else {
        const timespec until = namedobj__deadline(timeout_ms);
        e = pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &until);
    }
    switch (e) {
    case 0:
        return 0;
    case EOWNERDEAD:
        // We hold it now; make it usable again and tell the caller that
        // what it guards may be half-updated.
        e = pthread_mutex_consistent(mu);
        if (e) break;
        return 1;
    case ETIMEDOUT:
        errno = ETIMEDOUT;
        return -2;
    default:
        break;
    }
    errno = e;
    return -1;
}

int32_t namedobj_mlock_release(namedobj_handle *lock) {
    namedobj__obj *o = namedobj__handle_obj(lock, lock_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    if (int e = pthread_mutex_unlock(mutex_of(o))) {
        errno = e;
        return -1;
    }
    return 0;
}
