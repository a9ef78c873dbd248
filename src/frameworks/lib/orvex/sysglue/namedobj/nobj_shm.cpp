// Named shared regions: the caller's bytes, one mapping per create.
#include "nobj_internal.h"

#include <cerrno>
#include <map>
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
    // Size 0 passes only for an attach with a non-empty name, which then adopts the existing
    // region's size.
    if (!e && size == 0 && !(any_size && name && *name)) e = EINVAL;
    if (e) {
        namedobj__fail_with(fail, namedobj_step_object, e);
        return nullptr;
    }
    namedobj__region r;
    bool fresh = false;
    int step = 0;
    e = namedobj__region_open(shm_kind, name, size, r, fresh, step, any_size);
    if (e) {
        namedobj__fail_with(fail, step == namedobj__map_step ? namedobj_step_map : namedobj_step_object, e);
        return nullptr;
    }
    void *base = r.base;
    registry &reg = the_registry();
    {
        std::lock_guard<std::mutex> lk(reg.mu);
        reg.regions.emplace(base, std::move(r));
    }
    if (created) *created = fresh ? 1 : 0;
    return base;
}

} // namespace

void *namedobj_shm_create(const char *name, uint32_t size, int32_t *created,
                          namedobj_fail *fail) {
    return open_region(name, size, created, fail, false);
}

// The mapping can be smaller than size, so ask namedobj_shm_size before relying on its extent.
void *namedobj_shm_attach(const char *name, uint32_t size, int32_t *created,
                          namedobj_fail *fail) {
    return open_region(name, size, created, fail, true);
}

int32_t namedobj_shm_destroy(void *base) {
    registry &reg = the_registry();
    namedobj__region r;
    {
        std::lock_guard<std::mutex> lk(reg.mu);
        auto it = base ? reg.regions.find(base) : reg.regions.end();
        if (it == reg.regions.end()) {
            errno = EINVAL;
            return -1;
        }
        // The record leaves the map before the unmap. Otherwise a new mapping at the same address
        // could find the old entry, and emplace would keep that one.
        r = std::move(it->second);
        reg.regions.erase(it);
    }
    if (int e = namedobj__region_close(r)) {
        errno = e;
        return -1;
    }
    return 0;
}

uint64_t namedobj_shm_size(const void *base) {
    registry &reg = the_registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = base ? reg.regions.find(base) : reg.regions.end();
    return it == reg.regions.end() ? 0 : it->second.size;
}
