#include <gtest/gtest.h>

#include "smss_internal.h"

TEST(ErrName, TableEndsAndOutside) {
    struct {
        int32_t code;
        const char *name;
    } cases[] = {
        {0, "smss_err_ok"},
        {-13, "smss_err_invalid_pointer"},
        {-46, "smss_err_unknow_dev_state"},
        {-55, "smss_err_try_format_busy_dev"},
        {-56, "smss_err_invalid_seg_time"},
        {-57, "Invalid error code"},
        {INT32_MIN, "Invalid error code"},
        {1, "Invalid error code"},
    };
    for (auto &c : cases) EXPECT_STREQ(smss__err_name(c.code), c.name) << c.code;
}
