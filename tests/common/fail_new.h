// Allocation failures on demand: fail_new.cpp replaces the global operator
// new of the test binary that links it. Only the thread that armed it is
// affected (the kit's service threads allocate as usual).
#pragma once

#include <cstdint>
#include <utility>

namespace fail_new {

// From the nth operator new of this thread on (1: the next one), every
// allocation fails; with once, only the nth. 0 disarms.
void arm(uint64_t nth, bool once = false);
void disarm();
// Allocations this thread asked for since arm, refused ones included.
uint64_t seen();
// True when an allocation was refused since arm.
bool refused();
// Counts one allocation made by other means (a library's malloc hook):
// true when it is to fail.
bool refuse_now();

// No failure while one is alive on this thread (a test's own bookkeeping).
struct pause {
    pause();
    ~pause();
    pause(const pause &) = delete;
    pause &operator=(const pause &) = delete;
};

// Runs step(armed, n) for n = 1, 2, ... until a run in which every armed
// call made fewer than n allocations, i.e. ran clean. step sets up, calls
// armed(call) around each entry alone (arming for n, disarming after) and
// checks.
// Returns the number of runs (1 + the allocations of the clean run), or
// 0 when limit runs were not enough.
template <class Step> uint64_t sweep(Step &&step, bool once = false, uint64_t limit = 20000) {
    for (uint64_t n = 1; n <= limit; ++n) {
        bool clean = true; // every armed call of the run made fewer than n
        auto armed = [&](auto &&call) {
            arm(n, once);
            struct off {
                ~off() { disarm(); }
            } guard;
            auto r = call();
            clean = clean && seen() < n;
            return r;
        };
        step(armed, n);
        if (clean) return n;
    }
    return 0;
}

} // namespace fail_new
