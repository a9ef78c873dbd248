// Named locks: a recursive, robust, process-shared mutex in its own region.
#include "nobj_internal.h"
#include "nobj_time.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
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

// How deep this thread holds each lock, so that the last handle going
// away gives back exactly its holds and a release by a non-holder never
// reaches the mutex. Plain thread-local data of the initial-exec model:
// this runs on every wait and release.
struct held_lock {
    const pthread_mutex_t *mu;
    uint32_t depth;
};
constexpr uint32_t k_tracked = 32;
constexpr uint32_t k_unknown = UINT32_MAX; // more locks held than tracked
__attribute__((tls_model("initial-exec"))) thread_local held_lock t_held[k_tracked];
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_count;
__attribute__((tls_model("initial-exec"))) thread_local bool t_overflow;

void note_taken(const pthread_mutex_t *mu) {
    for (uint32_t i = 0; i < t_count; ++i)
        if (t_held[i].mu == mu) {
            ++t_held[i].depth;
            return;
        }
    if (t_count < k_tracked)
        t_held[t_count++] = {mu, 1};
    else
        t_overflow = true;
}

// The depth this thread held mu at, now forgotten (one hold, or all);
// k_unknown when it may be held untracked.
uint32_t note_released(const pthread_mutex_t *mu, bool all) {
    for (uint32_t i = 0; i < t_count; ++i) {
        if (t_held[i].mu != mu) continue;
        const uint32_t depth = t_held[i].depth;
        if (all || --t_held[i].depth == 0) t_held[i] = t_held[--t_count];
        return depth;
    }
    return t_overflow ? k_unknown : 0;
}

// A mapping must not go away while this thread holds its robust mutex:
// the thread's robust list would point into unmapped memory.
void release_all(void *base) {
    auto *mu = &static_cast<lock_region *>(base)->mu;
    const uint32_t n = note_released(mu, true);
    if (n == k_unknown) {
        while (pthread_mutex_unlock(mu) == 0) {
        }
        return;
    }
    for (uint32_t k = 0; k < n; ++k) pthread_mutex_unlock(mu);
}

const namedobj__handle_kind lock_handle = {{'l', 'o', 'c', 'k'}, &lock_kind, sizeof(lock_region),
                                           release_all};

#if defined(__SANITIZE_THREAD__)
#define NOBJ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NOBJ_TSAN 1
#endif
#endif

int timed_lock(pthread_mutex_t *mu, int64_t timeout_ms) {
#ifdef NOBJ_TSAN
    // ThreadSanitizer does not intercept pthread_mutex_clocklock and would
    // take every release of a lock taken so for a release of a free one;
    // its builds wait on the wall clock instead.
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(mu, &until);
#else
    const timespec until = namedobj__deadline(timeout_ms);
    return pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &until);
#endif
}

// Holders keep these locks for a few hundred nanoseconds: a waiter that
// spins a little first takes most contended locks without the sleep and
// the wake (two system calls and a switch each side). Bounded: a holder
// that was preempted costs at most a few microseconds of spinning.
constexpr int k_spins = 100;

int spin_lock(pthread_mutex_t *mu) {
    for (int i = 0;; ++i) {
        if (__atomic_load_n(&mu->__data.__lock, __ATOMIC_RELAXED) == 0) {
            const int e = pthread_mutex_trylock(mu);
            if (e != EBUSY) return e;
        }
        if (i == k_spins) return EBUSY;
        __builtin_ia32_pause();
    }
}

} // namespace

namedobj_handle *namedobj_mlock_create(void *map, const char *key, namedobj_fail *fail) try {
    return namedobj__handle_create(lock_handle, map, key, fail);
} NAMEDOBJ__CATCH((namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM), nullptr))

int32_t namedobj_mlock_remove_unused(const char *key) try {
    return namedobj__region_remove_unused(lock_kind.prefix, key);
} NAMEDOBJ__CATCH(-ENOMEM)

int32_t namedobj_mlock_destroy(namedobj_handle *lock) try {
    return namedobj__handle_destroy(lock_handle, lock);
} NAMEDOBJ__CATCH(-1)

int32_t namedobj_mlock_wait(namedobj_handle *lock, int64_t timeout_ms) try {
    namedobj__obj *o = namedobj__handle_obj(lock, lock_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_t *mu = mutex_of(o);
    // Free or recursive: taken at once, without reading the clock.
    int e = pthread_mutex_trylock(mu);
    if (e == EBUSY && timeout_ms != 0) e = spin_lock(mu);
    if (e == EBUSY) e = timeout_ms < 0 ? pthread_mutex_lock(mu) : timed_lock(mu, timeout_ms);
    switch (e) {
    case 0:
        note_taken(mu);
        return 0;
    case EOWNERDEAD:
        // We hold it now; make it usable again and tell the caller that
        // what it guards may be half-updated.
        e = pthread_mutex_consistent(mu);
        if (e) break;
        note_taken(mu);
        return 1;
    case ETIMEDOUT:
        errno = ETIMEDOUT;
        return -2;
    default:
        break;
    }
    errno = e;
    return -1;
} NAMEDOBJ__CATCH(-1)

int32_t namedobj_mlock_release(namedobj_handle *lock) try {
    namedobj__obj *o = namedobj__handle_obj(lock, lock_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_t *mu = mutex_of(o);
    // Not held by this thread: refused without asking the mutex (a
    // sanitizer would take the attempt for a fault of ours).
    const uint32_t held = note_released(mu, false);
    if (held == 0) {
        errno = EPERM;
        return -1;
    }
    if (int e = pthread_mutex_unlock(mu)) {
        if (held != k_unknown) note_taken(mu);
        errno = e;
        return -1;
    }
    return 0;
} NAMEDOBJ__CATCH(-1)
