// Long sweeps, run apart from the quick suite.
#include <gtest/gtest.h>

#include "sg_test.h"

TEST(SysglueLong, LocksMadeAndRemovedConcurrentlyStayOneObject) {
    sg::churn_case(50000);
    sg::expect_no_names_left();
}
