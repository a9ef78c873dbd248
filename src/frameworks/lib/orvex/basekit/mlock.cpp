// Named locks over namedobj, with basekit's report lines.
#include "bk_log.h"
#include "named_obj.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Wraps the named locks of namedobj in a tagged heap object and turns their result codes into log
// lines. mlock_create makes the wrapper, the wait and release calls get the inner handle from it
// through basekit__named_of with the tag "lock", and mlock_destroy frees it. The codes of the wait
// reach the caller unchanged, while release and destroy reduce theirs to 0 or -1.
basekit__log_src g_log{"lib.orvex.basekit.mlock", BASEKIT__SRC("mlock")};

#define LOCK_FIELDS(o, h)                                                                      \
    static_cast<const void *>(o), basekit__named_map(h), basekit__named_key(h),                \
        basekit__named_refs(h), basekit__named_here(h)

} // namespace

extern "C" uint32_t mlock_sizeof_obj_map(uint32_t key_length) {
    return namedobj_sizeof_obj_map(key_length);
}

extern "C" mlock_obj *mlock_create(void *map, const char *name) {
    auto *o = static_cast<mlock_obj *>(calloc(1, sizeof(mlock_obj)));
    if (!o) {
        BASEKIT__ERR(g_log, "[%s] err: mlock_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                     BASEKIT__NOW(), map, name ? name : "", static_cast<int>(sizeof(mlock_obj)));
        return nullptr;
    }
    namedobj_fail fail{};
    o->nobj = namedobj_mlock_create(map, name, &fail);
    if (!o->nobj) {
        free(o);
        if (fail.step == namedobj_step_malloc)
            BASEKIT__ERR(g_log, "[%s] err: mlock_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                         BASEKIT__NOW(), map, name ? name : "", 12);
        else
            BASEKIT__ERR(g_log,
                         "[%s] err: mlock_create(obj_map[%p], key[%s]) failed when CreateMutex() with "
                         "syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), map, name ? name : "", basekit__syserr(fail.err));
        errno = fail.err; // the line may have changed it; callers tell ENOMEM apart
        return nullptr;
    }
    memcpy(o->magic, "lock", 4);
    return o;
}

extern "C" int32_t mlock_wait(mlock_obj *lock, uint32_t ms) {
    namedobj_handle *h = basekit__named_of(lock, "lock");
    // This path leaves errno alone, and its message carries no system error, unlike the one in
    // mlock_release.
    if (!h) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mlock_wait(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}], "
                     "ms[%lu]) invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), LOCK_FIELDS(lock, h), static_cast<unsigned long>(ms));
        return -1;
    }
    // A result of 1 still means the lock was taken, so the caller must release it, and should
    // check the guarded data first. The timeout, -2, is tested ahead of the general negative case
    // because it has no system error to show.
    const int32_t r = namedobj_mlock_wait(h, basekit__timeout(ms));
    if (r == 1)
        BASEKIT__WARN(g_log,
                      "[%s] warn: mlock_wait(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}], "
                      "ms[%lu]) took the lock from a holder that died; what it guards may be "
                      "half-written. %s:%d\r\n",
                      BASEKIT__NOW(), LOCK_FIELDS(lock, h), static_cast<unsigned long>(ms));
    else if (r == -2)
        BASEKIT__ERR(g_log,
                     "[%s] err: mlock_wait(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}], "
                     "ms[%lu]) timed out. %s:%d\r\n",
                     BASEKIT__NOW(), LOCK_FIELDS(lock, h), static_cast<unsigned long>(ms));
    else if (r < 0)
        BASEKIT__ERR(g_log,
                     "[%s] err: mlock_wait(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}], "
                     "ms[%lu]) failed with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), LOCK_FIELDS(lock, h), static_cast<unsigned long>(ms),
                     basekit__syserr(errno));
    return r;
}

extern "C" int32_t mlock_release(mlock_obj *lock) {
    namedobj_handle *h = basekit__named_of(lock, "lock");
    // A bad object gets EINVAL here so that the shared report below can print a reason for it.
    const int32_t r = h ? namedobj_mlock_release(h) : (errno = EINVAL, -1);
    if (r != 0) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mlock_release(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}])  "
                     "failed when ReleaseMutex() with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), LOCK_FIELDS(lock, h), basekit__syserr(errno));
        return -1;
    }
    return 0;
}

extern "C" int32_t mlock_destroy(mlock_obj *lock) {
    namedobj_handle *h = basekit__named_of(lock, "lock");
    if (!h) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mlock_destroy(obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}]) "
                     "invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), LOCK_FIELDS(lock, h));
        return -1;
    }
    const int32_t r = namedobj_mlock_destroy(h);
    if (r != 0)
        BASEKIT__ERR(g_log, "[%s] err: mlock_destroy(obj[%p]) failed with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(lock), basekit__syserr(errno));
    // The tag changes before the memory is given back. This happens after a failed
    // namedobj_mlock_destroy too, so -1 does not leave a wrapper that could be destroyed again.
    memcpy(lock->magic, "LOCK", 4);
    free(lock);
    return r == 0 ? 0 : -1;
}

extern "C" int32_t mlock_remove_unused(const char *name) try {
    const int32_t r = namedobj_mlock_remove_unused(name);
    if (r >= 0) return r;
    BASEKIT__ERR(g_log, "[%s] err: mlock_remove_unused(key[%s]) failed with syserr[%s]. %s:%d\r\n", BASEKIT__NOW(),
                 name ? name : "", basekit__syserr(-r));
    return -1;
} BASEKIT__CATCH(-1)
