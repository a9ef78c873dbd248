/*
 * Compares mp4_err_str with a table of codes and texts, then with strerror for negated errno
 * values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "boxfile.h"

// The library's codes read as its own, other negative values as errno.
TEST(ErrStr, OwnCodesThenErrno) {
    // INT32_MIN has no positive counterpart in 32 bits, so negating it to get an errno would
    // overflow; it must read as unknown, like a positive code.
    struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "success"},
        {MP4_ERR_NOMEM, "out of memory"},
        {MP4_ERR_ARG, "invalid argument"},
        {MP4_ERR_NOT_FOUND, "a box that must exist is missing"},
        {MP4_ERR_NO_TRACK, "a track box has no track record"},
        {1, "unknown error code"},
        {INT32_MIN, "unknown error code"},
    };
    for (auto &c : cases) EXPECT_STREQ(mp4_err_str(c.code), c.text) << c.code;
    EXPECT_EQ(std::string(mp4_err_str(-ENOSPC)), std::strerror(ENOSPC));
    EXPECT_EQ(std::string(mp4_err_str(-EDQUOT)), std::strerror(EDQUOT));
}
