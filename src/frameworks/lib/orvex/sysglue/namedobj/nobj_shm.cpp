// Named shared regions: the caller's bytes, one mapping per create.
#include "nobj_internal.h"

#include <cerrno>
#include <map>
#include <new>
#include <mutex>

namespace {

// Hands out shared regions by base address. Create and attach take one path that checks the name,
// opens the region and files its record under the mapped base; destroy and size look the record up
// by that same pointer, so callers must keep the exact base. The mutex guards the map alone and is
// not held while a region is opened or closed.
const namedobj__region_kind shm_kind = {"orvex.shm.", false, nullptr, nullptr};

struct registry {
    std::mutex mu;
    std::map<const void *, namedobj__region> regions; // by base address
};

registry &the_registry() {
    static registry *r = new registry; // outlives static destructors of callers
    return *r;
}

void *open_region(const char *name, uint32_t size, int32_t *created, namedobj_fail *fail,
                  bool any_size) {
    namedobj__fail_with(fail, namedobj_step_none, 0);
    int e = namedobj_key_check(name);
    if (!e && size == 0 && !(any_size && name && *name)) e = EINVAL;
    if (e) {
        namedobj__fail_with(fail, namedobj_step_object, e);
        return nullptr;
    }
    registry &reg = the_registry(); // made on first use: before the region is
    namedobj__region r;
    bool fresh = false, left = false;
    int step = 0;
    e = namedobj__region_open(shm_kind, name, size, r, fresh, step, any_size, &left);
    if (e) {
        namedobj__fail_with(fail, step == namedobj__map_step ? namedobj_step_map : namedobj_step_object, e);
        return nullptr;
    }
    void *base = r.base;
    try {
        std::lock_guard<std::mutex> lk(reg.mu);
        reg.regions.emplace(base, std::move(r));
    } catch (...) {
        // No room for the registry's entry: the region goes again.
        namedobj__region_close(r);
        namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM);
        return nullptr;
    }
    // Only attach tells a region made again from one made fresh: its
    // callers know the value 2; create's keep 0 or 1.
    if (created) *created = fresh ? (any_size && left ? 2 : 1) : 0;
    return base;
}

} // namespace

void *namedobj_shm_create(const char *name, uint32_t size, int32_t *created,
                          namedobj_fail *fail) try {
    return open_region(name, size, created, fail, false);
} NAMEDOBJ__CATCH((namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM), nullptr))

void *namedobj_shm_attach(const char *name, uint32_t size, int32_t *created,
                          namedobj_fail *fail) try {
    return open_region(name, size, created, fail, true);
} NAMEDOBJ__CATCH((namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM), nullptr))

int32_t namedobj_shm_destroy(void *base) try {
    registry &reg = the_registry();
    namedobj__region r;
    {
        std::lock_guard<std::mutex> lk(reg.mu);
        auto it = base ? reg.regions.find(base) : reg.regions.end();
        if (it == reg.regions.end()) {
            errno = EINVAL;
            return -1;
        }
        r = std::move(it->second);
        reg.regions.erase(it);
    }
    if (int e = namedobj__region_close(r)) {
        errno = e;
        return -1;
    }
    return 0;
} NAMEDOBJ__CATCH(-1)

int32_t namedobj_shm_remove_unused(const char *name) try {
    return namedobj__region_remove_unused(shm_kind.prefix, name);
} NAMEDOBJ__CATCH(-ENOMEM)

int32_t namedobj_shm_in_use(const char *name) {
    try {
        return namedobj__region_in_use(shm_kind.prefix, name);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

namespace {

// Runs fn on the region of base under the registry's lock; -EINVAL for a
// base create did not return.
template <class F> int32_t with_region(const void *base, F fn) {
    registry &reg = the_registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = base ? reg.regions.find(base) : reg.regions.end();
    return it == reg.regions.end() ? -EINVAL : fn(it->second);
}

} // namespace

int32_t namedobj_shm_hold(const void *base, uint32_t slot) try {
    return with_region(base, [slot](const namedobj__region &r) { return namedobj__region_hold(r, slot); });
} NAMEDOBJ__CATCH(-ENOMEM)

int32_t namedobj_shm_held(const void *base, uint32_t slot) try {
    return with_region(base, [slot](const namedobj__region &r) { return namedobj__region_held(r, slot); });
} NAMEDOBJ__CATCH(-ENOMEM)

uint64_t namedobj_shm_size(const void *base) try {
    registry &reg = the_registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = base ? reg.regions.find(base) : reg.regions.end();
    return it == reg.regions.end() ? 0 : it->second.size;
} NAMEDOBJ__CATCH(0)
