/*
 * Looks up error names and texts at both ends of the table, codes 0 and -56, and just outside it
 * at 1, -57 and INT32_MIN. A name or sentence must come back for any code, known or not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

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
    for (auto &c : cases) EXPECT_STREQ(smss_err_name(c.code), c.name) << c.code;
}

// Every code of the table has a sentence of its own; outside codes share one.
TEST(ErrName, EveryCodeHasAText) {
    std::set<std::string> texts;
    // Codes run downwards from 0, so the loop counts down. A code added below
    // smss_err_invalid_seg_time is not visited until this bound moves with it.
    for (int32_t code = 0; code >= smss_err_invalid_seg_time; --code) {
        const char *t = smss_err_str(code);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(std::strlen(t), 3u) << code;
        // insert() reports false for a text already in the set.
        EXPECT_TRUE(texts.insert(t).second) << "two codes read \"" << t << "\"";
        EXPECT_STRNE(smss_err_name(code), "Invalid error code") << code;
    }
    EXPECT_STREQ(smss_err_str(smss_err_cluster_full), "the cluster cannot take the segment");
    for (int32_t code : {1, -57, INT32_MIN}) EXPECT_STREQ(smss_err_str(code), "unknown error code") << code;
}
