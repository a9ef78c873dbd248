// Peer roles of the basekit cross-process tests (see peer_harness.h). The
// peers reach the same objects through basekit and through sysglue.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "basekit.h"
#include "named_kit.h"
#include "peer_harness.h"
#include "sysglue.h"

namespace {

using bk_cross::block;
const sysglue_table &T = sysglue_obj;

uint32_t num(const char *s) { return static_cast<uint32_t>(strtoul(s, nullptr, 10)); }

bool wait_go(const block *b) {
    for (int i = 0; i < 10000 && !b->go; ++i) usleep(1000);
    return b->go != 0;
}

// Count under the lock, even steps through basekit and odd ones through
// sysglue, with the lock map in the shared region: KEY SHM N.
int count(char **a) {
    int32_t created = -1;
    auto *b = static_cast<block *>(T.shm_create(a[1], sizeof(block), &created));
    if (!b || created != 0) return 1;
    mlock_obj *l = mlock_create(b->lock_map, a[0]);
    sysglue_mlock *s = T.mlock_create(nullptr, a[0]);
    if (!l || !s) return 2;
    b->peer_base = reinterpret_cast<uintptr_t>(b);
    b->ready = 1;
    if (!wait_go(b)) return 3;
    const uint32_t n = num(a[2]);
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            if (mlock_wait(l, 30000) != 0) return 4;
            b->counter = b->counter + 1;
            if (mlock_release(l) != 0) return 5;
        } else {
            if (T.mlock_wait(s) != 0) return 6;
            b->counter = b->counter + 1;
            if (T.mlock_release(s) != 0) return 7;
        }
    }
    if (mlock_destroy(l) != 0 || T.mlock_destroy(s) != 0) return 8;
    return shm_destroy(b) == 0 ? 0 : 9;
}

// Take the lock twice through basekit, say so and wait to be killed: KEY SHM.
int hold_until_killed(char **a) {
    auto *b = static_cast<block *>(shm_create(a[1], 0, nullptr));
    mlock_obj *l = mlock_create(nullptr, a[0]);
    if (!b || !l) return 1;
    if (mlock_wait(l, 0) != 0 || mlock_wait(l, 0) != 0) return 2;
    b->ready = 1;
    sleep(60); // the test kills us long before
    return 3;
}

// Say we are about to wait, then expect one wake-up only: KEY READY_KEY.
int wait_event(char **a) {
    mevent_obj *e = mevent_create(nullptr, a[0]);
    mevent_obj *ready = mevent_create(nullptr, a[1]);
    if (!e || !ready) return 1;
    if (mevent_set(ready) != 0) return 2;
    if (mevent_wait(e, 30000) != 0) return 3;
    if (mevent_wait(e, 50) != -2) return 4; // auto-reset
    if (mevent_destroy(ready) != 0 || mevent_destroy(e) != 0) return 5;
    return 0;
}

// Open an existing region whatever size is asked, check its bytes and
// change them: NAME SIZE ASK BYTE.
int shm_check(char **a) {
    const uint32_t size = num(a[1]);
    int32_t created = -1;
    auto *p = static_cast<unsigned char *>(shm_create(a[0], num(a[2]), &created));
    if (!p) return 1;
    if (created != 0 || shm_size(p) != size) return 2;
    for (uint32_t i = 0; i < size; ++i)
        if (p[i] != num(a[3])) return 3;
    memset(p, 0x5a, size);
    return shm_destroy(p) == 0 ? 0 : 4;
}

} // namespace

ORVEX_PEER_ROLE("count", 3, count)
ORVEX_PEER_ROLE("hold_until_killed", 2, hold_until_killed)
ORVEX_PEER_ROLE("wait_event", 2, wait_event)
ORVEX_PEER_ROLE("shm_check", 4, shm_check)
