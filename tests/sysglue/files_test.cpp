// Files and directories.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "sg_test.h"

namespace fs = std::filesystem;
using sg::T;

namespace {

// Checks the file and directory calls against the real file system. The stream test works on a
// temporary file, on /dev/full for a write that must fail, and on null arguments. The directory
// tests get a fresh directory under /tmp each, build their entries below it through at(), and have
// the whole tree removed afterwards. Failing directory paths are checked by return value and also
// by the message captured from stderr, so a change of wording breaks these tests.
class SysglueDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sgdirXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    // Runs even if SetUp failed; root is then still empty and nothing is removed.
    void TearDown() override { fs::remove_all(root); }
    // Joins plain strings, so that a doubled or trailing slash reaches the call under test
    // unchanged.
    std::string at(const std::string &rel) const { return root + "/" + rel; }
    bool is_dir(const std::string &rel) const { return fs::is_directory(at(rel)); }
    void touch(const std::string &rel) const { std::ofstream(at(rel)) << "x"; }
    std::string root;
};

} // namespace

TEST(SysglueFiles, OpenPrintFlushCloseAndNullStreams) {
    char path[] = "/tmp/sgfileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE *f = T.file_open(path, "wb");
    ASSERT_NE(f, nullptr);
    // Children started later must not inherit it.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    // "a=42" and the newline make five characters.
    EXPECT_EQ(T.file_printf(f, "%s=%d\n", "a", 42), 5);
    EXPECT_EQ(T.file_flush(f), 0);
    EXPECT_EQ(T.file_close(f), 0);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "a=42");
    unlink(path);

    // A failed write shows at the latest when the stream is flushed.
    FILE *full = T.file_open("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // The four bytes can stay in the stream's buffer, so this result is not checked; the flush
    // forces the write that /dev/full refuses.
    T.file_printf(full, "%s", "lost");
    EXPECT_EQ(T.file_flush(full), -1);
    T.file_close(full);

    EXPECT_EQ(T.file_open("/nonexistent-dir/x", "rb"), nullptr);
    EXPECT_EQ(T.file_open(nullptr, "rb"), nullptr);
    EXPECT_EQ(T.file_open(path, nullptr), nullptr);
    EXPECT_EQ(T.file_open(path, "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr"), nullptr);
    EXPECT_EQ(T.file_close(nullptr), -1);
    EXPECT_EQ(T.file_flush(nullptr), -1);
    EXPECT_EQ(T.file_printf(nullptr, "x"), -1);
}

TEST_F(SysglueDirs, MakeCreatesEveryMissingStep) {
    struct {
        const char *path;
        std::vector<const char *> dirs;
    } cases[] = {
        {"a/b/c", {"a", "a/b", "a/b/c"}},
        {"d/e/", {"d", "d/e"}},
        {"a/b/c", {"a/b/c"}},          // everything exists already
        {"a//f", {"a/f"}},             // doubled separator
        {"g", {"g"}},
    };
    // The cases share one root and depend on their order: the third finds what the first made, and
    // "a//f" builds on its "a".
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(T.dir_make(at(c.path).c_str()), 0);
        for (const char *d : c.dirs) EXPECT_TRUE(is_dir(d)) << d;
    }
    // An empty or null path counts as nothing to do, not as an error.
    EXPECT_EQ(T.dir_make(""), 0);
    EXPECT_EQ(T.dir_make(nullptr), 0);
}

TEST_F(SysglueDirs, MakeFailsWhereAFileStandsInTheWay) {
    touch("f");
    struct {
        const char *path;
        const char *step; // the partial path reported
    } cases[] = {
        {"f/g/h", "f/"},
        {"f", "f"}, // an existing file is no directory
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        sg::stderr_capture cap;
        // For "f/g/h" the walk stops at the first step, reported with its separator as "f/"; for
        // "f" the blocked step is the whole path.
        EXPECT_EQ(T.dir_make(at(c.path).c_str()), -2);
        // The expected text stops at the colon after the source name, so what follows it is left
        // open.
        const std::string want = "err: dir_make(path[" + at(c.path) + "]) failed when mkdir(" +
                                 at(c.step) + ") with syserr[Not a directory]. " +
                                 "src/frameworks/lib/orvex/sysglue/sysglue_dir:";
        EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().substr(cap.text().size() - 2), "\r\n");
    }
    EXPECT_FALSE(fs::exists(at("f/g")));
}

TEST_F(SysglueDirs, ListReturnsEveryEntryThenNull) {
    touch("x");
    touch("y");
    ASSERT_EQ(T.dir_make(at("sub").c_str()), 0);
    for (const std::string &path : {root, root + "/"}) {
        sysglue_dir *d = T.dir_open(path.c_str());
        ASSERT_NE(d, nullptr);
        // Directory order is unspecified, so the names are compared as a set.
        std::set<std::string> names;
        while (const char *n = T.dir_read(d)) names.insert(n);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "x", "y", "sub"}));
        // Reading again after the end keeps giving null.
        EXPECT_EQ(T.dir_read(d), nullptr);
        EXPECT_EQ(T.dir_close(d), 0);
    }
    // "" lists the working directory.
    sysglue_dir *cwd = T.dir_open("");
    ASSERT_NE(cwd, nullptr);
    EXPECT_NE(T.dir_read(cwd), nullptr);
    EXPECT_EQ(T.dir_close(cwd), 0);
}

TEST_F(SysglueDirs, OpenFailuresAreReportedWithTheSearchPattern) {
    touch("file");
    struct {
        std::string path, pattern, why;
    } cases[] = {
        {at("none"), at("none") + "/*", "No such file or directory"},
        {at("none/"), at("none/") + "*", "No such file or directory"},
        {at("file"), at("file") + "/*", "Not a directory"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        sg::stderr_capture cap;
        EXPECT_EQ(T.dir_open(c.path.c_str()), nullptr);
        EXPECT_NE(cap.text().find("err: dir_open(path[" + c.path + "]) failed when FindFirstFile(" +
                                  c.pattern + ") with syserr[" + c.why + "]. "),
                  std::string::npos)
            << cap.text();
    }
    EXPECT_EQ(T.dir_open(nullptr), nullptr);
    EXPECT_EQ(T.dir_read(nullptr), nullptr);
    EXPECT_EQ(T.dir_close(nullptr), -1);
}
