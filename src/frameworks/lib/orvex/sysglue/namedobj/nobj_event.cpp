// Named events: an auto-reset flag on a futex in its own region. The
// futex is keyed by the page, not the address, so processes mapping it
// at different addresses wait on the same word.
#include "nobj_internal.h"
#include "nobj_time.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A set stores 1 in the shared state word and a wait consumes it by swapping 1 back to 0, so one
// set lets one wait through and sets made before it is consumed merge into one. A wait that finds
// 0 counts itself in waiters and sleeps on the state word until a set or its deadline. Creation,
// destruction and handle checks go through the shared handle code, which event_kind and
// event_handle describe events to.
struct event_region {
    namedobj__header h;
    uint32_t state;   // 1 signalled, 0 not
    uint32_t waiters; // threads inside wait; spares set a wake-up call
};

constexpr char event_magic[8] = {'o', 'r', 'v', 'x', 'e', 'v', 't', '1'};
// Pointer width sits in the low byte, region size above it: 8-byte pointers and a 24-byte region
// give 8 + 24 * 256 = 6152.
constexpr uint32_t event_abi = sizeof(void *) | sizeof(event_region) << 8;

int init(void *base, size_t size) {
    if (size < sizeof(event_region)) return EINVAL;
    auto *r = static_cast<event_region *>(base);
    memcpy(r->h.magic, event_magic, sizeof event_magic);
    r->h.abi = event_abi;
    r->state = 0;
    r->waiters = 0;
    return 0;
}

bool valid(const void *base, size_t size) {
    auto *r = static_cast<const event_region *>(base);
    // Size is tested first, so a short mapping is not read past its end.
    return size >= sizeof(event_region) && memcmp(r->h.magic, event_magic, 8) == 0 &&
           r->h.abi == event_abi;
}

const namedobj__region_kind event_kind = {"orvex.evnt.", true, init, valid};

const namedobj__handle_kind event_handle = {{'e', 'v', 'n', 't'}, &event_kind,
                                            sizeof(event_region), nullptr};

event_region *region_of(namedobj__obj *o) { return static_cast<event_region *>(o->region.base); }

// Shared futex operations: private events live in a MAP_SHARED mapping
// too, so one form serves both.
long futex_wait(uint32_t *word, uint32_t expect, const timespec *until) {
    // This futex operation takes an absolute monotonic deadline, so a retry can reuse until
    // without lengthening the wait. The kernel sleeps only while the word still equals expect;
    // otherwise the call fails with EAGAIN.
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expect, until, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

long futex_wake(uint32_t *word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

bool take(event_region *r) {
    uint32_t one = 1;
    return __atomic_compare_exchange_n(&r->state, &one, 0, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

} // namespace

namedobj_handle *namedobj_mevent_create(void *map, const char *key, namedobj_fail *fail) try {
    return namedobj__handle_create(event_handle, map, key, fail);
} NAMEDOBJ__CATCH((namedobj__fail_with(fail, namedobj_step_malloc, ENOMEM), nullptr))

int32_t namedobj_mevent_remove_unused(const char *key) try {
    return namedobj__region_remove_unused(event_kind.prefix, key);
} NAMEDOBJ__CATCH(-ENOMEM)

int32_t namedobj_mevent_remove_unused_numbered(const char *stem) try {
    return namedobj__region_remove_unused_numbered(event_kind.prefix, stem);
} NAMEDOBJ__CATCH(-ENOMEM)

int32_t namedobj_mevent_destroy(namedobj_handle *event) try {
    return namedobj__handle_destroy(event_handle, event);
} NAMEDOBJ__CATCH(-1)

int32_t namedobj_mevent_wait(namedobj_handle *event, int64_t timeout_ms) try {
    namedobj__obj *o = namedobj__handle_obj(event, event_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    event_region *r = region_of(o);
    if (take(r)) return 0;
    if (timeout_ms == 0) {
        errno = ETIMEDOUT;
        return -2;
    }
    timespec until {};
    if (timeout_ms > 0) until = namedobj__deadline(timeout_ms);
    // Counted before state is tested again: either the setter sees this waiter, or the take below
    // sees the setter's 1. Testing first could lose the wake-up.
    __atomic_add_fetch(&r->waiters, 1, __ATOMIC_SEQ_CST);
    int32_t result = -2;
    for (;;) {
        // Being woken promises nothing, since another thread may take the flag first; then the
        // loop sleeps again.
        if (take(r)) {
            result = 0;
            break;
        }
        if (futex_wait(&r->state, 0, timeout_ms > 0 ? &until : nullptr) != 0) {
            const int e = errno;
            if (e == ETIMEDOUT) {
                // A set may land just as the deadline passes, so the flag gets one last try.
                result = take(r) ? 0 : -2;
                break;
            }
            if (e != EAGAIN && e != EINTR) {
                result = -1;
                break;
            }
        }
    }
    __atomic_sub_fetch(&r->waiters, 1, __ATOMIC_SEQ_CST);
    if (result == -2) errno = ETIMEDOUT;
    return result;
} NAMEDOBJ__CATCH(-1)

int32_t namedobj_mevent_set(namedobj_handle *event) try {
    namedobj__obj *o = namedobj__handle_obj(event, event_kind);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    event_region *r = region_of(o);
    __atomic_store_n(&r->state, 1, __ATOMIC_SEQ_CST);
    // One waiter is enough, as only one can consume the flag.
    if (__atomic_load_n(&r->waiters, __ATOMIC_SEQ_CST) != 0 && futex_wake(&r->state, 1) < 0)
        return -1;
    return 0;
} NAMEDOBJ__CATCH(-1)
