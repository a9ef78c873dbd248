// Long sweeps, run apart from the quick suite.
#include <gtest/gtest.h>

#include <sched.h>

#include "sg_test.h"

namespace {

// The names of the run go away even when a test fails half-way.
class SysglueLong : public ::testing::Test {
protected:
    void TearDown() override { sg::expect_no_names_left(); }
};

// Keeps this thread, and the peers it starts, on two processors for as
// long as it lives: a small CI machine.
class two_cores {
public:
    two_cores() {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &two);
                ++n;
            }
        pinned_ = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~two_cores() {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    two_cores(const two_cores &) = delete;
    two_cores &operator=(const two_cores &) = delete;

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

} // namespace

TEST_F(SysglueLong, LocksMadeAndRemovedConcurrentlyStayOneObject) {
    // Four pairs at once on two processors: a process mostly waits for a
    // processor and wakes late, as on a loaded machine.
    two_cores pin;
    sg::churn_case(50000, 3);
}
