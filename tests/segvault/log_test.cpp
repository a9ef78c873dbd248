// Per-module log levels and the frame of a line.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "segvault.h"

TEST(Log, FrameAndLevel) {
    orvex_test::log_capture cap;
    EXPECT_EQ(smss_destroy(nullptr), smss_err_invalid_pointer);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &l = lines[0];
    EXPECT_EQ(l.front(), '[');
    EXPECT_NE(l.find("] err: smss_destroy(ctrl[(nil){magic[    ]}]) invalid param. "
                     "src/frameworks/lib/orvex/segvault/smss_module:"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.substr(l.size() - 2), "\r\n");

    // Level 0 silences the module's error lines; 1 lets them through.
    printf_ex_set_level("lib.orvex.segvault.smss_module", 0);
    // Drops the line from the first call, so the count covers only what follows. Level 0 affects
    // the output alone: the error code is the same.
    cap.clear();
    EXPECT_EQ(smss_destroy(nullptr), smss_err_invalid_pointer);
    EXPECT_EQ(cap.count(), 0u);
    printf_ex_set_level("lib.orvex.segvault.smss_module", 1);
    EXPECT_EQ(smss_destroy(nullptr), smss_err_invalid_pointer);
    EXPECT_EQ(cap.count(), 1u);
    // Levels are set by module name and not through cap, so they would outlast this test; seg_env
    // also goes back to 6.
    printf_ex_set_level("lib.orvex.segvault", 6);
}
