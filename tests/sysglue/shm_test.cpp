// Named shared memory within one process.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "namedobj.h"
#include "sg_test.h"

using sg::T;

namespace {

class SysglueShm : public ::testing::Test {
protected:
    // Runs after every test here, so a name left behind counts against the test that left it.
    void TearDown() override { sg::expect_no_names_left(); }
    static std::string file_of(const std::string &name) { return "/dev/shm/orvex.shm." + name; }
};

} // namespace

TEST_F(SysglueShm, CreatedZeroedReservedThenReopenedWithItsContents) {
    const std::string name = sg::unique_name("s");
    // This is 12388 bytes, deliberately no multiple of a page: a size rounded up to 16384 would
    // fail the exact comparison with namedobj_shm_size below.
    constexpr uint32_t size = 3 * 4096 + 100;
    // Neither valid answer, so the check for 1 shows that the call wrote it.
    int32_t created = -1;
    auto *a = static_cast<unsigned char *>(T.shm_create(name.c_str(), size, &created));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(a[i], 0) << i;
    struct stat st {};
    ASSERT_EQ(stat(file_of(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // st_blocks counts units of 512 bytes. A sparse file would have the right length but too few
    // blocks, and a shortage of memory would only show at a later write.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size); // pages reserved up front
    memset(a, 0xab, size);

    // A second mapping in this process: same bytes, contents kept.
    auto *b = static_cast<unsigned char *>(T.shm_create(name.c_str(), size, &created));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(b[size - 1], 0xab);
    // Written through one mapping and read through the other: a private copy would still show 0xab
    // in a.
    b[0] = 0x11;
    EXPECT_EQ(a[0], 0x11);

    // A smaller request maps the region's real size.
    auto *c = static_cast<unsigned char *>(T.shm_create(name.c_str(), 10, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(namedobj_shm_size(c), size);
    EXPECT_EQ(c[size - 1], 0xab);

    // A larger one is refused, never a later SIGBUS.
    {
        sg::stderr_capture cap;
        // 12388 + 4096 is 16484, past the 16384 bytes that the region's four pages cover, so slack
        // in the last page cannot satisfy it.
        EXPECT_EQ(T.shm_create(name.c_str(), size + 4096, &created), nullptr);
        EXPECT_NE(cap.text().find("err: create file mapping[" + name +
                                  "] failed with syserr[Invalid argument]. "
                                  "src/frameworks/lib/orvex/sysglue/sysglue_named:"),
                  std::string::npos)
            << cap.text();
    }

    // The name must outlast c and b, since each mapping counts as a user of its own and a is still
    // there.
    EXPECT_EQ(T.shm_destroy(c), 0);
    EXPECT_EQ(T.shm_destroy(b), 0);
    EXPECT_EQ(stat(file_of(name).c_str(), &st), 0); // still in use by a
    EXPECT_EQ(T.shm_destroy(a), 0);
    EXPECT_NE(stat(file_of(name).c_str(), &st), 0); // the last user removed the name

    // Created afresh after its last user left.
    a = static_cast<unsigned char *>(T.shm_create(name.c_str(), size, &created));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1);
    // This byte was 0x11 in the old region, so zero shows that none of its contents came back.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(T.shm_destroy(a), 0);
}

TEST_F(SysglueShm, PrivateRegionWithoutAName) {
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        int32_t created = -1;
        // With no name to find a region by, each call must report a new one.
        auto *p = static_cast<unsigned char *>(T.shm_create(name, 8192, &created));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(created, 1);
        // Touching the last byte shows the full length is mapped and writable.
        p[8191] = 1;
        EXPECT_EQ(T.shm_destroy(p), 0);
    }
}

TEST_F(SysglueShm, BadRequestsAreRefusedWithTheirReports) {
    struct {
        std::string name;
        uint32_t size;
        const char *why;
    } cases[] = {
        {sg::unique_name("zero"), 0, "Invalid argument"},
        {"a/b", 4096, "Invalid argument"},
        {std::string(241, 'n'), 4096, "File name too long"},
    };
    for (auto &c : cases) {
        // A fresh capture for each case keeps an earlier report from satisfying a later search.
        sg::stderr_capture cap;
        EXPECT_EQ(T.shm_create(c.name.c_str(), c.size, nullptr), nullptr);
        EXPECT_NE(cap.text().find("err: create file mapping[" + c.name + "] failed with syserr[" +
                                  c.why + "]. "),
                  std::string::npos)
            << cap.text();
    }
    sg::stderr_capture cap;
    int not_mapped = 0;
    EXPECT_EQ(T.shm_destroy(nullptr), -1);
    // A valid address that shm_create never returned: it must be refused like null, but with a
    // report of its own.
    EXPECT_EQ(T.shm_destroy(&not_mapped), -1);
    const std::string out = cap.text();
    EXPECT_NE(out.find("err: destroy NULL sharememory pointer. src/frameworks/lib/orvex/sysglue/"
                       "sysglue_named:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("err: release sharememory failed with syserr[Invalid argument]. "),
              std::string::npos);
}
