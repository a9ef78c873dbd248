// Pieces shared by the lock, event and map code of namedobj.
#pragma once

#include "namedobj.h"
#include "nobj_region.h"

#include <cerrno>
#include <string>

// A process's object behind one key: one mapping per key and process,
// shared by all its handles (several mappings of a robust mutex would
// confuse the thread's robust list).
struct namedobj__obj {
    namedobj__region region;
    const namedobj__region_kind *kind = nullptr;
    std::string key; // empty: private to its one handle
    std::string id;  // the cache's key (prefix + key), kept so a close allocates nothing
    int refs = 0;
};

// The exported entries end in NAMEDOBJ__CATCH(their failure): no exception
// (no memory for a name or a cache entry) reaches the caller, errno says
// ENOMEM. The library prints nothing; its callers report.
#define NAMEDOBJ__CATCH(fail)                                                                       \
    catch (...) {                                                                                   \
        errno = ENOMEM;                                                                             \
        return fail;                                                                                \
    }

// Opens (or takes another reference on) the object of key; 0 or errno.
int namedobj__obj_open(const namedobj__region_kind &kind, const char *key, size_t size,
                       namedobj__obj *&out);
// Drops a reference; the last one runs before_unmap (may be null) on the
// mapping and closes it. 0 or errno.
int namedobj__obj_close(namedobj__obj *obj, void (*before_unmap)(void *base));

// The handle and map half shared by locks and events: what each of them
// puts in its maps and objects.
struct namedobj__handle_kind {
    char tag[4];
    const namedobj__region_kind *region;
    size_t size;                      // of the object's region
    void (*before_unmap)(void *base); // for namedobj__obj_close; may be null
};
namedobj_handle *namedobj__handle_create(const namedobj__handle_kind &kind, void *map,
                                         const char *key, namedobj_fail *fail);
// EINVAL for a handle that is not one of kind.
int32_t namedobj__handle_destroy(const namedobj__handle_kind &kind, namedobj_handle *h);
// The object of h when h is a handle of kind, else null.
namedobj__obj *namedobj__handle_obj(const namedobj_handle *h, const namedobj__region_kind &kind);

// Reports a create's outcome in *fail (may be null) and errno.
inline void namedobj__fail_with(namedobj_fail *fail, int32_t step, int err) {
    if (fail) {
        fail->step = step;
        fail->err = err;
    }
    errno = err;
}

// Size of every object's header: magic and the ABI it was built for.
struct namedobj__header {
    char magic[8];
    uint32_t abi; // pointer width | object layout size << 8
    uint32_t reserved;
};
