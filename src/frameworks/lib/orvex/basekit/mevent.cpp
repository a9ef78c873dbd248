// Named auto-reset events over namedobj, with basekit's report lines.
#include "bk_log.h"
#include "named_obj.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Wraps namedobj events in small heap objects that pair a four-byte tag with a namedobj handle.
// mevent_create builds the object and tags it last; wait, set and destroy first turn the pointer
// back into a handle through the tag, and treat a null handle as an invalid argument. The
// remove_unused calls work from a name alone and need no object. Failures are logged here and
// reach the caller as null or -1.
basekit__log_src g_log{"lib.orvex.basekit.mevent", BASEKIT__SRC("mevent")};

// Supplies the four arguments for obj[%p{map[%p], key[%s], here[%ld]}], in that order. h is null
// when the event was refused, so the helpers are called with null then too.
#define EVENT_FIELDS(o, h)                                                                     \
    static_cast<const void *>(o), basekit__named_map(h), basekit__named_key(h),                \
        basekit__named_here(h)

} // namespace

extern "C" uint32_t mevent_sizeof_obj_map(uint32_t key_length) {
    return namedobj_sizeof_obj_map(key_length);
}

extern "C" mevent_obj *mevent_create(void *map, const char *name) {
    auto *o = static_cast<mevent_obj *>(calloc(1, sizeof(mevent_obj)));
    // Preset to the allocation failure, so that when calloc returns null and namedobj is never
    // called, the report below still takes the malloc branch.
    namedobj_fail fail{namedobj_step_malloc, ENOMEM};
    if (o) o->nobj = namedobj_mevent_create(map, name, &fail);
    if (!o || !o->nobj) {
        free(o);
        if (fail.step == namedobj_step_malloc)
            BASEKIT__ERR(g_log, "[%s] err: mevent_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                         BASEKIT__NOW(), map, name ? name : "", static_cast<int>(sizeof(mevent_obj)));
        else
            BASEKIT__ERR(g_log,
                         "[%s] err: mevent_create(obj_map[%p], key[%s]) failed when CreateEvent() with "
                         "syserr[%s]. %s:%d\r\n",
                         BASEKIT__NOW(), map, name ? name : "", basekit__syserr(fail.err));
        return nullptr;
    }
    // Tagged only once nobj is set, so an object that carries the tag has its handle.
    memcpy(o->magic, "evnt", 4);
    return o;
}

extern "C" int32_t mevent_wait(mevent_obj *event, uint32_t ms) {
    namedobj_handle *h = basekit__named_of(event, "evnt");
    // The comma expression sets errno before yielding -1, so a refused event is logged through the
    // same errno path as a failed wait. Results other than -1 go back to the caller unlogged.
    const int32_t r = h ? namedobj_mevent_wait(h, basekit__timeout(ms)) : (errno = EINVAL, -1);
    if (r == -1)
        BASEKIT__ERR(g_log,
                     "[%s] err: mevent_wait(obj[%p{map[%p], key[%s], here[%ld]}], ms[%lu]) failed "
                     "with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), EVENT_FIELDS(event, h), static_cast<unsigned long>(ms),
                     basekit__syserr(errno));
    return r;
}

extern "C" int32_t mevent_set(mevent_obj *event) {
    namedobj_handle *h = basekit__named_of(event, "evnt");
    const int32_t r = h ? namedobj_mevent_set(h) : (errno = EINVAL, -1);
    if (r != 0) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mevent_set(obj[%p{map[%p], key[%s], here[%ld]}]) failed with "
                     "syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), EVENT_FIELDS(event, h), basekit__syserr(errno));
        return -1;
    }
    return 0;
}

extern "C" int32_t mevent_destroy(mevent_obj *event) {
    namedobj_handle *h = basekit__named_of(event, "evnt");
    // A refused pointer is not freed.
    if (!h) {
        BASEKIT__ERR(g_log,
                     "[%s] err: mevent_destroy(obj[%p{map[%p], key[%s], here[%ld]}]) failed with "
                     "invalid param. %s:%d\r\n",
                     BASEKIT__NOW(), EVENT_FIELDS(event, h));
        return -1;
    }
    const int32_t r = namedobj_mevent_destroy(h);
    // A failure here is only logged: the object is still retagged and freed below, so the caller
    // must not use or destroy it again even after -1.
    if (r != 0)
        BASEKIT__ERR(g_log, "[%s] err: mevent_destroy(obj[%p]) failed with syserr[%s]. %s:%d\r\n",
                     BASEKIT__NOW(), static_cast<void *>(event), basekit__syserr(errno));
    memcpy(event->magic, "EVNT", 4);
    free(event);
    return r == 0 ? 0 : -1;
}

extern "C" int32_t mevent_remove_unused(const char *name) try {
    // Errors come back as a negated error number, not in errno, hence the -r in the log: -EACCES
    // is reported as EACCES, while the caller sees just -1. Zero and above pass through unchanged.
    const int32_t r = namedobj_mevent_remove_unused(name);
    if (r >= 0) return r;
    BASEKIT__ERR(g_log, "[%s] err: mevent_remove_unused(key[%s]) failed with syserr[%s]. %s:%d\r\n", BASEKIT__NOW(),
                 name ? name : "", basekit__syserr(-r));
    return -1;
} BASEKIT__CATCH(-1)

extern "C" int32_t mevent_remove_unused_numbered(const char *stem) try {
    // Same result convention as mevent_remove_unused, with a stem in place of a full name.
    const int32_t r = namedobj_mevent_remove_unused_numbered(stem);
    if (r >= 0) return r;
    BASEKIT__ERR(g_log, "[%s] err: mevent_remove_unused_numbered(stem[%s]) failed with syserr[%s]. %s:%d\r\n",
                 BASEKIT__NOW(), stem ? stem : "", basekit__syserr(-r));
    return -1;
} BASEKIT__CATCH(-1)
