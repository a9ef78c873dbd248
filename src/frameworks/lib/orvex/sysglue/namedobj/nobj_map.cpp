// Lock and event maps (obj_map) and the handles made on them.
#include "nobj_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t namedobj_sizeof_obj_map(uint32_t key_length) { return (key_length & ~3u) + 16; }

int namedobj_key_check(const char *key) {
    if (!key) return 0;
    const size_t n = strnlen(key, namedobj_key_max + 1);
    if (n > namedobj_key_max) return ENAMETOOLONG;
    // Every key becomes one file name; a '/' would reach another directory.
    if (memchr(key, '/', n)) return EINVAL;
    return 0;
}

namespace {

bool map_matches(const namedobj_map *m, const char tag[4], uint32_t size, const char *key) {
    if (memcmp(m->tag, tag, 4) != 0 || m->size != size) return false;
    const char *have = namedobj_map_key_in(m, size);
    if (!have) return false;
    return !key || strcmp(have, key) == 0;
}

} // namespace

namedobj_handle *namedobj__handle_create(const namedobj__handle_kind &kind, void *map,
                                         const char *key, namedobj_fail *fail) {
    namedobj__fail_with(fail, namedobj_step_none, 0);
    if (int e = namedobj_key_check(key)) {
        namedobj__fail_with(fail, namedobj_step_object, e);
        return nullptr;
    }
    const uint32_t n = key ? static_cast<uint32_t>(strlen(key)) : 0;
    const uint32_t size = namedobj_sizeof_obj_map(n);
    auto *h = static_cast<namedobj_handle *>(calloc(1, sizeof(namedobj_handle)));
    auto *m = static_cast<namedobj_map *>(map ? map : calloc(1, size));
    if (!h || !m) {
        free(h);
        if (!map) free(m);
        namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM);
        return nullptr;
    }
    if (!map || !map_matches(m, kind.tag, size, key)) {
        // A new map, or one of another object: (re)initialise it.
        memset(m, 0, size);
        memcpy(m->tag, kind.tag, 4);
        m->size = size;
        if (n) memcpy(namedobj_map_key(m), key, n + 1);
    }
    // The object is named by the map's key. A copy is checked and used, as
    // a map in shared memory may change under us.
    char name[namedobj_key_max + 2] = {}; // room to see a key that is too long
    const char *have = namedobj_map_key_in(m, size);
    if (have) memcpy(name, have, strnlen(have, namedobj_key_max + 1));
    int e = have ? namedobj_key_check(name) : EINVAL;
    namedobj__obj *os = nullptr;
    if (!e) e = namedobj__obj_open(*kind.region, name, kind.size, os);
    if (e) {
        free(h);
        if (!map) free(m);
        namedobj__fail_with(fail, namedobj_step_object, e);
        return nullptr;
    }
    h->here = map ? 0 : 1;
    h->map = m;
    h->os = os;
    h->map_size = size;
    __atomic_add_fetch(&m->ref_counts, 1, __ATOMIC_SEQ_CST);
    return h;
}

namedobj__obj *namedobj__handle_obj(const namedobj_handle *h, const namedobj__region_kind &kind) {
    // The map may have been rewritten by its other users; the object
    // itself is ours and knows its kind.
    if (!h || !h->os) return nullptr;
    auto *o = static_cast<namedobj__obj *>(h->os);
    return o->kind == &kind ? o : nullptr;
}

int32_t namedobj__handle_destroy(const namedobj__handle_kind &kind, namedobj_handle *h) {
    namedobj__obj *o = namedobj__handle_obj(h, *kind.region);
    if (!o || !h->map) {
        errno = EINVAL;
        return -1;
    }
    const int e = namedobj__obj_close(o, kind.before_unmap);
    namedobj_map *m = h->map;
    int32_t left = __atomic_load_n(&m->ref_counts, __ATOMIC_SEQ_CST);
    // Never below zero, even when the map was overwritten meanwhile.
    while (left > 0 && !__atomic_compare_exchange_n(&m->ref_counts, &left, left - 1, false,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    if (left == 1) memset(m, 0, h->map_size); // last user: the next create starts afresh
    if (h->here) free(m);
    free(h);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}
