// The service table when memory runs out: each operator new of an entry
// that allocates fails in turn (from there on, or that one alone); each
// call returns its failure or its result, never throws, and leaves no
// descriptor, child or block behind (ASan sees the blocks).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string>

#include "fail_new.h"
#include "sg_test.h"

namespace {

using sg::T;

int open_fds() {
    fail_new::pause p;
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(SysglueOutOfMemory, EnvironmentModulesAndPipes) {
    setenv("BASEKIT_LOG_LEVEL", "off", 0);
    for (bool once : {false, true}) {
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                const int32_t r = armed([] { return T.env_put("ORVEX_ALLOC_TEST_VARIABLE_WITH_A_LONG_NAME=1"); });
                EXPECT_TRUE(r == 0 || r == -1) << n;
                if (r == 0) {
                    EXPECT_STREQ(T.env_get("ORVEX_ALLOC_TEST_VARIABLE_WITH_A_LONG_NAME"), "1");
                }
            },
            once);
        const char *names[] = {"nope-with-a-name-longer-than-short.so", "LIBC.SO.6"};
        char buf[PATH_MAX];
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                int32_t index = -1;
                const int32_t r = armed([&] { return T.process_get_module_path(2, names, buf, sizeof buf, &index); });
                EXPECT_TRUE(r > 0 || r == -1) << n << " " << r;
                const int32_t d = armed([&] { return T.dir_get_module_dir(2, names, buf, sizeof buf); });
                EXPECT_TRUE(d == 0 || d == -1) << n << " " << d;
            },
            once);
        const int fds = open_fds();
        const uint64_t runs = fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                sysglue_pipe *p = armed([] { return T.process_pipe_create("cat -u --show-nonprinting"); });
                if (p) {
                    fail_new::pause q;
                    ASSERT_EQ(T.process_pipe_write(p, 3, "ab\n"), 3);
                    char got[8] = {};
                    ASSERT_EQ(T.process_pipe_read(p, 3, got), 3);
                    EXPECT_STREQ(got, "ab\n");
                    EXPECT_EQ(T.process_pipe_destroy(p), 0);
                }
                EXPECT_EQ(open_fds(), fds) << "run " << n << ": a descriptor is left open";
            },
            once);
        EXPECT_GT(runs, 1u) << "splitting the command allocates";
    }
}

} // namespace
