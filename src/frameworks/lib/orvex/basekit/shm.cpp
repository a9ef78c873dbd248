// Named shared regions over namedobj, with basekit's report lines.
#include "bk_log.h"
#include "named_obj.h"

#include <cerrno>

namespace {

// C entry points that pass named shared-memory calls on to namedobj and narrow its failures to a
// few fixed codes. Create, destroy and remove also log a failure; the size, slot and in-use calls
// report only through their result. The file keeps no state of its own beyond the log source.
basekit__log_src g_log{"lib.orvex.basekit.shm", BASEKIT__SRC("shm")};

} // namespace

extern "C" void *shm_create(const char *name, uint32_t size, int32_t *created) {
    namedobj_fail fail{};
    void *base = namedobj_shm_attach(name, size, created, &fail);
    if (!base) {
        // Only a failed mapping step gets the mapping line; a failure at any other step is
        // reported as a failed create.
        if (fail.step == namedobj_step_map)
            BASEKIT__ERR(g_log, "[%s] err: mapping view of file mapping[%s] failed with syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), name ? name : "", basekit__syserr(fail.err));
        else
            BASEKIT__ERR(g_log, "[%s] err: create file mapping[%s] failed with syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), name ? name : "", basekit__syserr(fail.err));
        errno = fail.err; // the line may have changed it; callers tell ENOMEM apart
    }
    return base;
}

extern "C" int32_t shm_destroy(void *base) {
    if (!base) {
        BASEKIT__ERR(g_log, "[%s] err: destroy NULL sharememory pointer. %s:%d\r\n", BASEKIT__NOW());
        return -1;
    }
    if (namedobj_shm_destroy(base) != 0) {
        BASEKIT__ERR(g_log, "[%s] err: release sharememory failed with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), basekit__syserr(errno));
        return -1;
    }
    return 0;
}

extern "C" uint64_t shm_size(const void *base) { return namedobj_shm_size(base); }

extern "C" int32_t shm_hold_slot(const void *base, uint32_t slot) {
    const int32_t r = namedobj_shm_hold(base, slot);
    // Every negative result becomes -1, so the caller can't learn the cause; zero and above pass
    // through unchanged.
    return r < 0 ? -1 : r;
}

extern "C" int32_t shm_in_use(const char *name) {
    const int32_t r = namedobj_shm_in_use(name);
    // A missing name stays distinct: -ENOENT gives -2, while -EACCES, say, gives -1.
    return r == -ENOENT ? -2 : r < 0 ? -1 : r;
}

extern "C" int32_t shm_remove_unused(const char *name) try {
    const int32_t r = namedobj_shm_remove_unused(name);
    if (r >= 0) return r;
    // The failure arrives as a negated errno, so -r restores the positive value: -13 is looked up
    // as 13.
    BASEKIT__ERR(g_log, "[%s] err: shm_remove_unused(name[%s]) failed with syserr[%s]. %s:%d\r\n", BASEKIT__NOW(),
                 name ? name : "", basekit__syserr(-r));
    return -1;
} BASEKIT__CATCH(-1)

extern "C" int32_t shm_slot_held(const void *base, uint32_t slot) {
    const int32_t r = namedobj_shm_held(base, slot);
    return r < 0 ? -1 : r;
}
