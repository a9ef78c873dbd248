/*
 * Keeps two process-wide sets of addresses, one for each kind, behind a single mutex, so that
 * callers can ask whether an address is still noted without reading the memory it points to.
 */
#include "msg_live.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace {

struct live_sets {
    std::mutex mu;
    std::unordered_set<const void *> of[2];
};

live_sets &sets() {
    // Built at the first call, so callers running during static initialization find it ready too.
    static live_sets s;
    return s;
}

std::unordered_set<const void *> &of(live_sets &s, msg__live_kind kind) {
    return s.of[kind == msg__live_kind::list ? 0 : 1];
}

} // namespace

bool msg__live_add(msg__live_kind kind, const void *p) {
    live_sets &s = sets();
    std::lock_guard<std::mutex> lk(s.mu);
    try {
        of(s, kind).insert(p);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void msg__live_del(msg__live_kind kind, const void *p) {
    live_sets &s = sets();
    std::lock_guard<std::mutex> lk(s.mu);
    of(s, kind).erase(p);
}

bool msg__live(msg__live_kind kind, const void *p) {
    if (!p) return false;
    live_sets &s = sets();
    std::lock_guard<std::mutex> lk(s.mu);
    return of(s, kind).count(p) != 0;
}
