// The peer roles of the cross-process tests (tests/common/peer_harness.h):
// each exits with 0 or the number of the step that failed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "basekit.h"
#include "model.h"
#include "msg_queue_map.h"
#include "pb_test.h"
#include "peer_harness.h"

namespace {

uint32_t num(const char *s) { return static_cast<uint32_t>(strtoul(s, nullptr, 10)); }

void nap_ms(uint32_t ms) {
    const timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// A message of seq into queue to, opened first: the test may not have
// opened it yet. 0 or -1.
int send(mmq_list *l, uint32_t to, uint32_t seq, uint32_t size = 64) {
    if (!mmq_open(l, to)) return -1;
    void *m = mmq_alloc(l, size, "peer", 1);
    if (!m) return -1;
    pb::fill(m, size, seq);
    return mmq_save(l, to, m, 1) == 0 ? 0 : -1;
}

// Forwards N messages from queue IN to queue OUT, the first one telling
// where this process mapped the list: KEY IN OUT N.
int echo(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    mmq_queue *in = mmq_open(l, num(a[1]));
    if (!in) return 2;
    void *hello = mmq_alloc(l, 16, nullptr, 0);
    if (!hello) return 3;
    const uint64_t base = reinterpret_cast<uintptr_t>(l->map);
    memcpy(hello, &base, 8);
    if (mmq_save(l, num(a[2]), hello, 1) != 0) return 4;
    for (uint32_t i = 0; i < num(a[3]); ++i) {
        uint32_t size = 0;
        void *m = pb::pick_within(l, in, 20000, &size);
        if (!m) return 5;
        if (pb::intact_seq(m, size) < 0) return 6;
        if (mmq_save(l, num(a[2]), m, 1) != 0) return 7;
    }
    return mmq_list_destroy(l) == 0 ? 0 : 8;
}

// One of several creators at once: KEY ID. Opens ID, says so in queue
// 1000, waits for the test's word in ID.
int creator(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    mmq_queue *q = mmq_open(l, num(a[1]));
    if (!q) return 2;
    if (send(l, 1000, num(a[1])) != 0) return 3;
    void *done = pb::pick_within(l, q, 30000);
    if (!done) return 4;
    mmq_free(l, done);
    return mmq_list_destroy(l) == 0 ? 0 : 5;
}

// Says it is ready in 1001, then waits on ID: exit 0 with a message, 10
// without one: KEY ID TIMEOUT.
int waiter(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    mmq_queue *q = mmq_open(l, num(a[1]));
    if (!q || send(l, 1001, 1) != 0) return 2;
    const uint64_t t0 = mtime_us();
    uint32_t size = 0;
    void *m = mmq_pick(l, q, num(a[2]), &size, nullptr, nullptr);
    const uint64_t took_ms = (mtime_us() - t0) / 1000;
    int rc = 10;
    if (m) {
        rc = pb::intact_seq(m, size) >= 0 ? 0 : 3;
        mmq_free(l, m);
    } else if (took_ms >= num(a[2])) {
        rc = 11; // woken by its time-out, not by the cancel
    }
    mmq_list_destroy(l);
    return rc;
}

// The model's other side: KEY SEED STEPS MINE OTHER.
int model(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    const pb::model_side s{num(a[1]), num(a[2]), num(a[3]), num(a[4]), false};
    const std::string err = pb::model_run(l, s);
    if (!err.empty()) {
        fprintf(stderr, "peer model: %s\n", err.c_str());
        return 2;
    }
    return mmq_list_destroy(l) == 0 ? 0 : 3;
}

// Allocates 10, saves 5 into queue 1, says so in 1001 and waits to be
// killed: KEY.
int alloc10(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    for (uint32_t i = 0; i < 10; ++i) {
        void *m = mmq_alloc(l, 100 + i, "alloc10", int32_t(i));
        if (!m) return 2;
        pb::fill(m, 100 + i, i);
        if (i % 2 == 0 && mmq_save(l, 1, m, 1) != 0) return 3;
    }
    if (send(l, 1001, 1) != 0) return 4;
    nap_ms(30000);
    return 5;
}

// Takes the list lock by its name and holds it until the test lets go:
// KEY SIDE.
int hold_lock(char **a) {
    auto *side = static_cast<pb::side_block *>(shm_create(a[1], 4096, nullptr));
    mlock_obj *lock = mlock_create(nullptr, (std::string(a[0]) + "_lock").c_str());
    if (!side || !lock) return 1;
    if (mlock_wait(lock, 10000) < 0) return 2;
    side->ready = 1;
    for (int i = 0; i < 3000 && !side->release; ++i) nap_ms(10);
    mlock_release(lock);
    mlock_destroy(lock);
    shm_destroy(side);
    return 0;
}

// Saves numbered messages into queue 1 until killed, counting the saves
// that returned: KEY SIDE.
int traffic(char **a) {
    auto *side = static_cast<pb::side_block *>(shm_create(a[1], 4096, nullptr));
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!side || !l) return 1;
    side->ready = 1;
    for (uint32_t seq = 0; seq < 2000000; ++seq) {
        void *m = nullptr;
        while (!(m = mmq_alloc(l, 40 + seq % 200, "traffic", 1))) nap_ms(1);
        pb::fill(m, 40 + seq % 200, seq);
        if (mmq_save(l, 1, m, 1) != 0) return 2;
        side->acked_saves = seq + 1;
    }
    return 3;
}

// Every operation that changes the map, in turn, killed at a crash point
// (POSTBUS_CRASH_AT, read at the first point passed): KEY SIDE POINT[:N].
// The test made the list with queues 1 (its own) and 2 (holding 1000..1003)
// before.
int crash_script(char **a) {
    setenv("POSTBUS_CRASH_AT", a[2], 1);
    auto *side = static_cast<pb::side_block *>(shm_create(a[1], 4096, nullptr));
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!side || !l) return 1;
    auto make = [&](uint32_t seq) {
        void *m = mmq_alloc(l, 60 + seq, "crash", int32_t(seq));
        if (m) pb::fill(m, 60 + seq, seq);
        return m;
    };
    mmq_queue *own = mmq_open(l, 7);
    void *x = make(1), *y = make(2), *z = make(3);
    if (!own || !x || !y || !z) return 2;
    if (mmq_realloc(l, y, 50) != 0) return 3;
    pb::fill(y, 50, 2);
    if (mmq_save(l, 1, x, 1) != 0) return 4;
    side->acked[1] = 1;
    if (mmq_save(l, 7, y, 1) != 0 || mmq_pick(l, own, 0, nullptr, nullptr, nullptr) != y) return 5;
    if (mmq_save(l, 1, y, 1) != 0) return 6;
    side->acked[2] = 1;
    if (mmq_free(l, z) != 0) return 7;
    void *d = make(4);
    if (!d || mmq_save(l, 99, d, 0) != 0) return 8;
    side->acked[4] = 1;
    mmq_queue *from = mmq_open(l, 2);
    for (uint32_t k = 0; k < 2; ++k) {
        uint32_t size = 0;
        void *m = mmq_pick(l, from, 0, &size, nullptr, nullptr);
        if (!m) return 9;
        const int64_t seq = pb::intact_seq(m, size);
        if (seq < 1000) return 10;
        side->picked[seq - 1000] = 1;
        if (k == 0 && mmq_free(l, m) != 0) return 11;
        if (k == 1) {
            if (mmq_save(l, 1, m, 1) != 0) return 12;
            side->acked[8 + seq - 1000] = 1;
        }
    }
    void *e = make(5);
    if (!mmq_open(l, 8) || !e || mmq_save(l, 8, e, 1) != 0 || mmq_close(l, 8) != 0) return 13;
    void *f = make(6);
    if (!f || mmq_save(l, 1, f, 1) != 0) return 14;
    side->acked[6] = 1;
    return 0;
}

// Creates the list of KEY asking for N queues, as a second creator does,
// and tells what it found: 0 the test's queue 5 with its three messages,
// 20 no list, 21 a list without them: KEY N.
int create_check(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, num(a[1]));
    if (!l) return 20;
    const mmq__queue *q = mmq__get_queue(l, 5);
    const int rc = q && q->msg_counts == 3 ? 0 : 21;
    mmq_list_destroy(l);
    return rc;
}

// Queues three messages on queue 1 and three floating ones, waits on an
// empty queue 2 for a moment, says so in
// the side block and waits to be killed: KEY SIDE.
int fill_wait(char **a) {
    auto *side = static_cast<pb::side_block *>(shm_create(a[1], 4096, nullptr));
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!side || !l || !mmq_open(l, 1)) return 1;
    for (uint32_t seq = 0; seq < 6; ++seq) {
        void *m = mmq_alloc(l, 64, "fill", 1);
        if (!m) return 2;
        pb::fill(m, 64, seq);
        if (seq < 3 && mmq_save(l, 1, m, 1) != 0) return 3;
    }
    // A short wait on an empty queue 2 makes its event, which only this
    // process then has.
    mmq_queue *empty = mmq_open(l, 2);
    if (!empty || mmq_pick(l, empty, 1, nullptr, nullptr, nullptr)) return 5;
    side->ready = 1;
    nap_ms(30000);
    return 4;
}

// One start of a component in a crash loop: leaves 20 messages of 1000
// bytes floating, queues seq on queue 1, says so in 1001 and waits to be
// killed: KEY SEQ.
int crash_loop_child(char **a) {
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    for (uint32_t i = 0; i < 20; ++i) {
        void *m = mmq_alloc(l, 1000, "child", int32_t(i));
        if (!m) return 2;
        pb::fill(m, 1000, i);
    }
    if (send(l, 1, num(a[1])) != 0 || send(l, 1001, 1) != 0) return 3;
    nap_ms(30000);
    return 4;
}

// Holds three floating messages while others die around it, then checks
// and frees them when the test says go: KEY SIDE.
int hold_float(char **a) {
    auto *side = static_cast<pb::side_block *>(shm_create(a[1], 4096, nullptr));
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!side || !l) return 1;
    void *held[3];
    for (uint32_t i = 0; i < 3; ++i) {
        if (!(held[i] = mmq_alloc(l, 500, "holder", int32_t(i)))) return 2;
        pb::fill(held[i], 500, 100 + i);
    }
    side->ready = 1;
    for (int i = 0; i < 6000 && !side->go; ++i) nap_ms(10);
    if (!side->go) return 3;
    for (uint32_t i = 0; i < 3; ++i) {
        if (pb::intact_seq(held[i], 500) != 100 + i) return 4;
        if (mmq_free(l, held[i]) != 0) return 5;
    }
    return mmq_list_destroy(l) == 0 && shm_destroy(side) == 0 ? 0 : 6;
}

// A creator killed at a crash point of the build (the crash-point build
// only): KEY POINT. 0 when the point was never passed.
int build_killed(char **a) {
    setenv("POSTBUS_CRASH_AT", a[1], 1);
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    mmq_list_destroy(l);
    return 0;
}

// Saves a message of seq 7 into ID, killed at a crash point on the way
// (the crash-point build only): KEY ID POINT.
int save_killed(char **a) {
    setenv("POSTBUS_CRASH_AT", a[2], 1);
    mmq_list *l = mmq_list_create(a[0], 0x40000, 16);
    if (!l) return 1;
    void *m = mmq_alloc(l, 64, "saver", 1);
    if (!m) return 2;
    pb::fill(m, 64, 7);
    if (mmq_save(l, num(a[1]), m, 1) != 0) return 3;
    return 0;
}

ORVEX_PEER_ROLE("echo", 4, echo)
ORVEX_PEER_ROLE("create_check", 2, create_check)
ORVEX_PEER_ROLE("fill_wait", 2, fill_wait)
ORVEX_PEER_ROLE("crash_loop_child", 2, crash_loop_child)
ORVEX_PEER_ROLE("hold_float", 2, hold_float)
ORVEX_PEER_ROLE("build_killed", 2, build_killed)
ORVEX_PEER_ROLE("save_killed", 3, save_killed)
ORVEX_PEER_ROLE("creator", 2, creator)
ORVEX_PEER_ROLE("waiter", 3, waiter)
ORVEX_PEER_ROLE("model", 5, model)
ORVEX_PEER_ROLE("alloc10", 1, alloc10)
ORVEX_PEER_ROLE("hold_lock", 2, hold_lock)
ORVEX_PEER_ROLE("traffic", 2, traffic)
ORVEX_PEER_ROLE("crash_script", 3, crash_script)

} // namespace
