// The per-process handles of basekit's named locks and events: a magic
// in front of the namedobj handle, and the fields their report lines show.
#pragma once

#include <cstdint>
#include <cstring>

#include "basekit.h"
#include "namedobj.h"

struct mlock_obj {
    char magic[4]; // "lock" while valid
    namedobj_handle *nobj;
};

struct mevent_obj {
    char magic[4]; // "evnt" while valid
    namedobj_handle *nobj;
};

// The namedobj handle of o when its magic is tag, else null.
template <class T> namedobj_handle *basekit__named_of(const T *o, const char (&tag)[5]) {
    return o && memcmp(o->magic, tag, 4) == 0 ? o->nobj : nullptr;
}

// Fields for "obj[%p{map[%p], key[%s], ref_counts[%ld], here[%ld]}]".
inline const void *basekit__named_map(const namedobj_handle *h) { return h ? h->map : nullptr; }
inline const char *basekit__named_key(const namedobj_handle *h) {
    const char *key = h && h->map ? namedobj_map_key_in(h->map, h->map_size) : nullptr;
    return key ? key : "";
}
inline long basekit__named_refs(const namedobj_handle *h) {
    return h && h->map ? static_cast<long>(h->map->ref_counts) : 0;
}
inline long basekit__named_here(const namedobj_handle *h) { return h ? h->here : 0; }

// A wait of ms milliseconds as namedobj takes it.
inline int64_t basekit__timeout(uint32_t ms) {
    return ms == BASEKIT_WAIT_FOREVER ? -1 : static_cast<int64_t>(ms);
}
