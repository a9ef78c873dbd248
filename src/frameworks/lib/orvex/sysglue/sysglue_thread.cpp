// Detached threads.
#include "sysglue_internal.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr char k_file[] = SYSGLUE_SRC("sysglue_thread");

// Shared by the creator, which waits for the id, and the new thread; the
// last of the two to let go frees it.
struct start {
    sysglue_thread_fn entry;
    void *arg;
    // Zero means not yet published, which works because a running thread's id is never 0.
    std::atomic<uint32_t> tid{0};
    std::atomic<int> refs{2};
};

// fetch_sub returns the count before the decrement, so 1 marks the last holder. The
// acquire-release order makes the other side's accesses complete before the delete.
void drop(start *s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

void *run(void *p) {
    auto *s = static_cast<start *>(p);
    // Copied out first, because s may be freed as soon as this thread drops it.
    const sysglue_thread_fn entry = s->entry;
    void *arg = s->arg;
    s->tid.store(static_cast<uint32_t>(gettid()), std::memory_order_release);
    // This thread's reference keeps tid alive until the notify has returned, so drop must come
    // after it.
    s->tid.notify_one();
    drop(s);
    entry(arg);
    return nullptr;
}

} // namespace

// The first three parameters are ignored and priority appears only in reports. Returns the
// kernel's thread id, or 0 on failure.
uint32_t sysglue__mthread_create(void *, void *, void *, sysglue_thread_fn entry, void *arg,
                                 int32_t priority) {
    if (!entry) {
        sysglue__err("err:mthread_create(cb[%p], priority:%d) failed with invalid param. %s:%d\r\n",
                     reinterpret_cast<void *>(entry), priority, k_file, __LINE__);
        return 0;
    }
    auto *s = new (std::nothrow) start{entry, arg};
    if (!s) {
        errno = ENOMEM;
        sysglue__err("err:mthread_create(cb[%p], priority:%d) failed when CreateThread() with "
                     "syserr[%s]. %s:%d\r\n",
                     reinterpret_cast<void *>(entry), priority, sysglue__syserr_text(), k_file,
                     __LINE__);
        return 0;
    }
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    if (!e) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (!e) e = pthread_create(&t, &attr, run, s);
    pthread_attr_destroy(&attr);
    if (e) {
        // No thread was started to drop the second reference, so the object is deleted directly.
        delete s;
        errno = e;
        sysglue__err("err:mthread_create(cb[%p], priority:%d) failed when CreateThread() with "
                     "syserr[%s]. %s:%d\r\n",
                     reinterpret_cast<void *>(entry), priority, sysglue__syserr_text(), k_file,
                     __LINE__);
        return 0;
    }
    // Blocks until the new thread has stored its id, not until entry has finished.
    s->tid.wait(0, std::memory_order_acquire);
    const uint32_t tid = s->tid.load(std::memory_order_acquire);
    drop(s);
    return tid;
}
