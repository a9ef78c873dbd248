// One mapping per key and process for named locks and events.
#include "nobj_internal.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Opening a key searches one process-wide table under its mutex, then either adds a reference to
// the object found or opens a region and files a new object. Closing drops a reference under the
// same mutex, and the last one unmaps. A null or empty key skips both table and mutex, so its
// object has one user.
struct cache {
    std::mutex mu;
    std::map<std::string, namedobj__obj *> objs; // keyed by prefix + key
};

cache &the_cache() {
    static cache *c = new cache; // outlives static destructors of callers
    return *c;
}

} // namespace

int namedobj__obj_open(const namedobj__region_kind &kind, const char *key, size_t size,
                       namedobj__obj *&out) try {
    const bool named = key && *key;
    const std::string id = std::string(kind.prefix) + (named ? key : "");
    cache &c = the_cache();
    std::unique_lock<std::mutex> lk(c.mu, std::defer_lock);
    if (named) {
        lk.lock();
        if (auto it = c.objs.find(id); it != c.objs.end()) {
            ++it->second->refs;
            out = it->second;
            return 0;
        }
    }
    // Everything that allocates comes before the region is made, so that
    // no exception can leave a name behind.
    std::unique_ptr<namedobj__obj> obj(new namedobj__obj);
    obj->key = named ? key : "";
    obj->id = id;
    auto slot = named ? c.objs.emplace(id, nullptr).first : c.objs.end();
    bool created = false;
    int step = 0;
    int e;
    try {
        e = namedobj__region_open(kind, key, size, obj->region, created, step);
    } catch (const std::bad_alloc &) {
        e = ENOMEM; // its path, before anything is opened
    }
    if (e) {
        if (named) c.objs.erase(slot);
        return e;
    }
    obj->kind = &kind;
    obj->refs = 1;
    if (named) slot->second = obj.get();
    out = obj.release();
    return 0;
} catch (const std::bad_alloc &) {
    return ENOMEM; // before the region was made: nothing to undo
}

int namedobj__obj_close(namedobj__obj *obj, void (*before_unmap)(void *base)) {
    cache &c = the_cache();
    std::unique_lock<std::mutex> lk(c.mu, std::defer_lock);
    if (!obj->key.empty()) {
        lk.lock();
        if (--obj->refs > 0) return 0;
        c.objs.erase(obj->id);
    }
    if (before_unmap) before_unmap(obj->region.base);
    int e = namedobj__region_close(obj->region);
    delete obj;
    return e;
}
