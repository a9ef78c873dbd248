// The replaced global operator new and delete of fail_new.h.
#include "fail_new.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised: reading them allocates nothing, also in a new thread.
thread_local uint64_t t_nth = 0;
// Counts only while armed and not paused, and includes the allocations that were refused.
thread_local uint64_t t_seen = 0;
thread_local bool t_once = false;
thread_local bool t_refused = false;
// A depth rather than a flag, so nested pauses keep failures off until the outermost one ends.
thread_local int t_paused = 0;

bool refuse() {
    // Returns before counting, so disarmed or paused allocations do not shift which one is the
    // nth.
    if (t_nth == 0 || t_paused) return false;
    ++t_seen;
    // With t_nth 3, once refuses the 3rd allocation alone; otherwise the 3rd, 4th and so on all
    // fail until disarm.
    const bool no = t_once ? t_seen == t_nth : t_seen >= t_nth;
    if (no) t_refused = true;
    return no;
}

// A refusal leaves p null, so it takes the same exit as real exhaustion: bad_alloc, or null for
// the nothrow forms.
void *take(std::size_t n, std::size_t align, bool nothrow) {
    void *p = nullptr;
    if (!refuse()) {
        // The plain forms pass align 0 and so use malloc. A size of 0 becomes 1, since malloc(0)
        // may return null, which would read as a failure.
        if (align <= alignof(std::max_align_t))
            p = std::malloc(n ? n : 1);
        else if (posix_memalign(&p, align, n ? n : 1) != 0)
            p = nullptr;
    }
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

} // namespace

namespace fail_new {

void arm(uint64_t nth, bool once) {
    t_nth = nth;
    t_seen = 0;
    t_once = once;
    t_refused = false;
}
// Leaves t_seen and t_refused as they are, so both can still be read until the next arm.
void disarm() { t_nth = 0; }
uint64_t seen() { return t_seen; }
bool refused() { return t_refused; }
// Advances the same count as operator new, so both kinds of allocation share one numbering.
bool refuse_now() { return refuse(); }
pause::pause() { ++t_paused; }
pause::~pause() { --t_paused; }

} // namespace fail_new

void *operator new(std::size_t n) { return take(n, 0, false); }
void *operator new[](std::size_t n) { return take(n, 0, false); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return take(n, 0, true); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return take(n, 0, true); }
void *operator new(std::size_t n, std::align_val_t a) { return take(n, std::size_t(a), false); }
void *operator new[](std::size_t n, std::align_val_t a) { return take(n, std::size_t(a), false); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return take(n, std::size_t(a), true);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return take(n, std::size_t(a), true);
}
// free suits every form, as memory from malloc and from posix_memalign is both released by it.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
