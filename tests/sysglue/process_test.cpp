// Program and module paths, and the root check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "sg_test.h"
#include "sysglue_internal.h"

using sg::T;

namespace {

// readlink() adds no terminating NUL, so the string is built from the returned length. A failed or
// empty read gives "".
std::string exe_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The order matters, since the searches stop at the first module that matches.
// "/srv/x.dll/tool.so" has x.dll as a directory: a match at the end of the path must miss it, a
// match anywhere must find it.
const std::vector<std::string> fixture_mods = {"/opt/A/app", "/usr/lib/libq.so.1", "/A/Y.DLL",
                                               "/srv/x.dll/tool.so"};

} // namespace

TEST(SysglueProcess, ProgramPathAndWorkdir) {
    const std::string exe = exe_path();
    char buf[PATH_MAX];
    EXPECT_EQ(T.process_get_path(buf, sizeof buf), static_cast<int32_t>(exe.size()));
    EXPECT_EQ(std::string(buf), exe);

    // Filled with 'z' so that a NUL found below must have been written by the call.
    memset(buf, 'z', sizeof buf);
    // The result is the length of the whole program path, not that of the directory left in the
    // buffer.
    EXPECT_EQ(T.dir_get_workdir(buf, sizeof buf), static_cast<int32_t>(exe.size()));
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    EXPECT_EQ(std::string(buf), dir);
    // The bytes that would hold the file name, and the terminator after them, must all be cleared.
    // For "/a/bc" the directory is "/a/" and indexes 3 to 5 are checked.
    for (size_t i = dir.size(); i <= exe.size(); ++i) EXPECT_EQ(buf[i], '\0') << i;
}

TEST(SysglueProcess, PathFailures) {
    const std::string exe = exe_path();
    char small[4];
    struct {
        char *buf;
        uint32_t size;
        int32_t want;
        const char *line;
    } cases[] = {
        {nullptr, 10, -1, "failed with invalid param. "},
        {small, 0, -1, "failed with invalid param. "},
        {small, sizeof small, -3, "failed when GetModuleFileName() with err[36]. "},
    };
    for (auto &c : cases) {
        // A new capture for each row, so the output of an earlier row cannot satisfy the search.
        sg::stderr_capture cap;
        EXPECT_EQ(T.process_get_path(c.buf, c.size), c.want);
        EXPECT_NE(cap.text().find("err: process_get_path(path["), std::string::npos);
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
    }
    char exact[PATH_MAX];
    sg::stderr_capture cap;
    // One byte short for the path and its NUL. Failure is 0 here, where process_get_path returns a
    // negative code.
    EXPECT_EQ(T.dir_get_workdir(exact, static_cast<uint32_t>(exe.size())), 0); // no room for NUL
    EXPECT_EQ(T.dir_get_workdir(nullptr, 100), 0);
    EXPECT_NE(cap.text().find("err: dir_get_workdir() fail when GetModuleFileName. "),
              std::string::npos);
}

TEST(SysglueProcess, ModulePathMatchesTheEndIgnoringCase) {
    const char *names[] = {"x.dll", "y.dll"};
    char buf[64];
    int32_t index = -1;
    // The result is the length of the prefix before the matched name: "C:\A\" has 5 characters.
    // The index is that of the name that matched, here the second.
    EXPECT_EQ(sysglue__module_path_in({"C:\\A\\Y.DLL"}, 2, names, buf, sizeof buf, &index), 5);
    EXPECT_STREQ(buf, "C:\\A\\");
    EXPECT_EQ(index, 1);
    // The 5 characters need a sixth byte for the NUL.
    EXPECT_EQ(sysglue__module_path_in({"C:\\A\\Y.DLL"}, 2, names, buf, 5, &index), -3);

    // Modules are walked before names: with {"tool.so", "app"} the first module, /opt/A/app,
    // already matches "app", so index is 1 although "tool.so" comes first in the list. No match
    // gives 0.
    struct {
        std::vector<const char *> names;
        int32_t want;
        const char *prefix;
        int32_t index;
    } cases[] = {
        {{"LIBQ.SO.1"}, 9, "/usr/lib/", 0},
        {{nullptr, "", "app"}, 7, "/opt/A/", 2}, // null and empty names are skipped
        {{"x.dll"}, 0, "", -1},                  // must end the path
        {{"tool.so", "app"}, 7, "/opt/A/", 1},   // first module wins
        {{"nothing"}, 0, "", -1},
    };
    for (auto &c : cases) {
        // Reset for each row, because the rows without a match expect exactly these values
        // afterwards.
        index = -1;
        buf[0] = '\0';
        EXPECT_EQ(sysglue__module_path_in(fixture_mods, static_cast<uint32_t>(c.names.size()),
                                          c.names.data(), buf, sizeof buf, &index),
                  c.want);
        EXPECT_STREQ(buf, c.prefix);
        EXPECT_EQ(index, c.index);
    }
}

// A return of 0 covers both a match and no match; only the buffer tells them apart, so each row
// starts it as "untouched". "/A/" is found at offset 4 of "/opt/A/app", which leaves "/opt".
TEST(SysglueProcess, ModuleDirMatchesAnywhereCaseSensitive) {
    struct {
        std::vector<const char *> names;
        uint32_t size;
        int32_t want;
        const char *prefix;
    } cases[] = {
        {{"/A/"}, 64, 0, "/opt"},          // first occurrence in the first module
        {{"x.dll"}, 64, 0, "/srv/"},
        {{"Y.DLL"}, 64, 0, "/A/"},
        {{"y.dll"}, 64, 0, "untouched"},  // case matters
        {{"x.dll"}, 5, -1, "untouched"},  // prefix of 5 does not fit 5
        {{"x.dll"}, 6, 0, "/srv/"},
    };
    for (auto &c : cases) {
        char buf[64] = "untouched";
        EXPECT_EQ(sysglue__module_dir_in(fixture_mods, static_cast<uint32_t>(c.names.size()),
                                         c.names.data(), buf, c.size),
                  c.want);
        EXPECT_STREQ(buf, c.prefix);
    }
}

TEST(SysglueProcess, ModulesOfThisProcess) {
    // The C library is loaded as a module; the program is listed first.
    const char *names[] = {"nope.so", "LIBC.SO.6"};
    char buf[PATH_MAX];
    int32_t index = -1;
    const int32_t n = T.process_get_module_path(2, names, buf, sizeof buf, &index);
    ASSERT_GT(n, 0);
    EXPECT_EQ(index, 1);
    struct stat st {};
    // The prefix keeps its trailing slash, so adding the real file name must give a file that
    // exists.
    EXPECT_EQ(stat((std::string(buf) + "libc.so.6").c_str(), &st), 0) << buf;

    const std::string exe = exe_path();
    const std::string base = exe.substr(exe.rfind('/') + 1);
    const char *self[] = {base.c_str()};
    // The match can be anywhere in a path, so this relies on the program's base name not occurring
    // earlier in its own directory.
    ASSERT_EQ(T.dir_get_module_dir(1, self, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/') + 1));
}

TEST(SysglueProcess, ModuleBadArgumentsAreReported) {
    const char *names[] = {"a"};
    char buf[8];
    struct {
        uint32_t count;
        const char *const *names;
        char *buf;
        uint32_t size;
    } cases[] = {{0, names, buf, 8}, {1, nullptr, buf, 8}, {1, names, nullptr, 8}, {1, names, buf, 0}};
    // Each row spoils one argument and leaves the others usable. The null index is printed as
    // (nil).
    for (auto &c : cases) {
        sg::stderr_capture cap;
        EXPECT_EQ(T.process_get_module_path(c.count, c.names, c.buf, c.size, nullptr), -1);
        EXPECT_EQ(T.dir_get_module_dir(c.count, c.names, c.buf, c.size), -1);
        const std::string out = cap.text();
        EXPECT_NE(out.find("err: process_get_module_path(moudle_counts["), std::string::npos);
        EXPECT_NE(out.find("index[(nil)])failed with invalid param. "), std::string::npos) << out;
        EXPECT_NE(out.find("err: dir_get_module_dir(moudle_counts["), std::string::npos);
        EXPECT_NE(out.find("]) failed with invalid param. "), std::string::npos);
    }
    sg::stderr_capture cap;
    const char *libc[] = {"libc.so.6"};
    char tiny[2];
    // A null index is accepted: the call gets as far as finding the module, and fails only because
    // its directory does not fit in 2 bytes.
    EXPECT_EQ(T.process_get_module_path(1, libc, tiny, sizeof tiny, nullptr), -3);
    EXPECT_NE(cap.text().find("index[(nil)]) path overflow. "), std::string::npos) << cap.text();
}

TEST(SysglueProcess, RootCheckFollowsTheEffectiveUser) {
    // The expected value is worked out at run time, so the test holds both for root and for an
    // ordinary user.
    EXPECT_EQ(T.process_check_root(), geteuid() == 0 ? 0 : -1);
}
