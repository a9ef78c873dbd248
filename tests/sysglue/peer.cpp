// The peer roles of the sysglue cross-process tests (see peer_harness.h).
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sg_test.h"

namespace {

using sg::shared_block;
using sg::T;

uint32_t num(const char *s) { return static_cast<uint32_t>(strtoul(s, nullptr, 10)); }

// Count under the lock: KEY SHM N.
int count(char **a) {
    int32_t created = -1;
    auto *b = static_cast<shared_block *>(T.shm_create(a[1], 4096, &created));
    if (!b || created != 0) return 1;
    sysglue_mlock *l = T.mlock_create(nullptr, a[0]);
    if (!l) return 2;
    b->peer_base = reinterpret_cast<uintptr_t>(b);
    b->ready = 1;
    for (int i = 0; i < 5000000 && !b->go; ++i) { // the test's go: start together
    }
    const uint32_t n = num(a[2]);
    for (uint32_t i = 0; i < n; ++i) {
        if (T.mlock_wait(l) != 0) return 3;
        b->counter = b->counter + 1;
        if (T.mlock_release(l) != 0) return 4;
    }
    if (T.mlock_destroy(l) != 0) return 5;
    if (T.shm_destroy(b) != 0) return 6;
    return 0;
}

// Count with a lock made and destroyed around every step: KEY SHM N.
int churn(char **a) {
    auto *b = static_cast<shared_block *>(T.shm_create(a[1], 4096, nullptr));
    if (!b) return 1;
    b->ready = 1;
    for (int i = 0; i < 5000000 && !b->go; ++i) {
    }
    const uint32_t n = num(a[2]);
    for (uint32_t i = 0; i < n; ++i) {
        sysglue_mlock *l = T.mlock_create(nullptr, a[0]);
        if (!l) return 2;
        if (T.mlock_wait(l) != 0) return 3;
        b->counter = b->counter + 1;
        if (T.mlock_release(l) != 0 || T.mlock_destroy(l) != 0) return 4;
    }
    return T.shm_destroy(b) == 0 ? 0 : 5;
}

// Take the lock, say so, hold it a while and die without releasing: KEY SHM.
int die_holding(char **a) {
    auto *b = static_cast<shared_block *>(T.shm_create(a[1], 4096, nullptr));
    sysglue_mlock *l = T.mlock_create(nullptr, a[0]);
    if (!b || !l) return 1;
    if (T.mlock_wait(l) != 0 || T.mlock_wait(l) != 0) return 2; // held twice: recursive
    b->ready = 1;
    usleep(200 * 1000);
    _exit(0);
}

// Take the lock and die while nobody else uses it: KEY.
int die_alone(char **a) {
    sysglue_mlock *l = T.mlock_create(nullptr, a[0]);
    if (!l || T.mlock_wait(l) != 0) return 1;
    _exit(0);
}

// Say we are about to wait, then expect one wake-up only: KEY READY_KEY.
int wait_event(char **a) {
    sysglue_mevent *e = T.mevent_create(nullptr, a[0]);
    sysglue_mevent *ready = T.mevent_create(nullptr, a[1]);
    if (!e || !ready) return 1;
    if (T.mevent_set(ready) != 0) return 2;
    if (T.mevent_wait(e, nullptr, nullptr, 10000) != 0) return 3;
    const uint64_t t0 = T.time_mono_ms();
    if (T.mevent_wait(e, nullptr, nullptr, 100) != -1) return 4; // auto-reset
    const uint64_t took = T.time_mono_ms() - t0;
    if (took < 100 || took > 600) return 5; // its time-out, within a tolerance
    T.mevent_destroy(ready);
    T.mevent_destroy(e);
    return 0;
}

// Open an existing region, check its bytes and change them: NAME SIZE BYTE.
int shm_check(char **a) {
    int32_t created = -1;
    const uint32_t size = num(a[1]);
    auto *p = static_cast<unsigned char *>(T.shm_create(a[0], size, &created));
    if (!p) return 1;
    if (created != 0) return 2;
    for (uint32_t i = 0; i < size; ++i)
        if (p[i] != num(a[2])) return 3;
    memset(p, 0x5a, size);
    return T.shm_destroy(p) == 0 ? 0 : 4;
}

// Create a region, fill it and die still mapping it: NAME SIZE BYTE.
int shm_leave(char **a) {
    int32_t created = -1;
    const uint32_t size = num(a[1]);
    auto *p = static_cast<unsigned char *>(T.shm_create(a[0], size, &created));
    if (!p || created != 1) return 1;
    memset(p, static_cast<int>(num(a[2])), size);
    _exit(0);
}

// With a 64 KiB file size limit, a 1 MiB region must fail at creation and
// leave no name behind: NAME PATH.
int shm_no_room(char **a) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
    if (T.shm_create(a[0], 1u << 20, nullptr) != nullptr) return 2;
    struct stat st {};
    if (stat(a[1], &st) == 0) return 3;
    return 0;
}

} // namespace

ORVEX_PEER_ROLE("count", 3, count)
ORVEX_PEER_ROLE("churn", 3, churn)
ORVEX_PEER_ROLE("die_holding", 2, die_holding)
ORVEX_PEER_ROLE("die_alone", 1, die_alone)
ORVEX_PEER_ROLE("wait_event", 2, wait_event)
ORVEX_PEER_ROLE("shm_check", 3, shm_check)
ORVEX_PEER_ROLE("shm_leave", 3, shm_leave)
ORVEX_PEER_ROLE("shm_no_room", 2, shm_no_room)
