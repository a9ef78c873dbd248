// The file device over real files: opening rules, bounds, durability and a
// store that survives closing and reopening the image.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <thread>

#include "filedev.h"

namespace {

// Runs the file-backed device against real files in the test directory: refused opens, bounds of
// reads and writes, exclusive claims, durability, read-ahead, and stores written and read back. A
// test makes an image guard with the process id in its path, opens a smss_dev_ctrl on it, then
// calls the callbacks the open put there or hands the same ctrl to smss_create. A store is
// destroyed before its device is closed, and the guard removes the file last. Several checks go
// round the device with stat, pread, /proc or mincore to see what reached the file or the kernel.
std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + "filedev_" + std::to_string(getpid()) + "_" + name;
}

// Asks the file system, not the device. A failed stat also gives 0, so callers compare with sizes
// above zero.
uint64_t file_size(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Removes a leftover file before the test and its own file after it. With size 0 no file is made:
// the path is then missing on purpose, or left for filedev_open to create.
struct image {
    std::string path;
    explicit image(const std::string &name, uint64_t size = 0) : path(temp_path(name)) {
        std::remove(path.c_str());
        if (size) {
            std::ofstream(path, std::ios::binary).close();
            // Growing an empty file this way makes it read as zeros, which the write bounds test
            // relies on when it compares the whole image.
            EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0);
        }
    }
    ~image() { std::remove(path.c_str()); }
};

TEST(filedev_open, refusals_leave_ctrl_untouched) {
    image missing("missing");
    image small("small", 4096);
    // The size row asks for 8192 bytes of a 4096-byte file without the create flag, so the file
    // may not grow to fit. The directory row is read-only because open itself refuses a directory
    // for writing, with EISDIR, and the row wants -ENODEV.
    struct row {
        const char *what;
        const char *path;
        uint64_t size;
        uint32_t flags;
        int32_t want;
    } rows[] = {
        {"missing file", missing.path.c_str(), 0, 0, -ENOENT},
        {"size beyond the file", small.path.c_str(), 8192, 0, -ENOSPC},
        {"create and read-only", small.path.c_str(), 0, FILEDEV_CREATE | FILEDEV_READONLY, -EINVAL},
        {"empty path", "", 0, 0, -EINVAL},
        {"a directory", "/tmp", 0, FILEDEV_READONLY, -ENODEV},
        {"a character device", "/dev/null", 0, 0, -ENODEV},
    };
    for (const row &r : rows) {
        smss_dev_ctrl c{};
        // A mark set before the open: it must survive a refusal, just as the null context and
        // callback must stay null.
        c.seg_cache_num = 7;
        EXPECT_EQ(filedev_open(&c, r.path, r.size, r.flags), r.want) << r.what;
        EXPECT_EQ(c.dev_ctx, nullptr) << r.what;
        EXPECT_EQ(c.dev_write, nullptr) << r.what;
        EXPECT_EQ(c.seg_cache_num, 7u) << r.what;
    }
    EXPECT_EQ(filedev_open(nullptr, small.path.c_str(), 0, 0), -EINVAL);
}

TEST(filedev_open, create_extends_and_size_zero_takes_the_file) {
    image img("create");
    smss_dev_ctrl c{};
    c.cluster_info_cache_num = 3;
    // The guard made no file here, so this open has to create it and bring it to the full 1 MiB;
    // the later open with size 0 then takes that length from the file.
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 1 << 20, FILEDEV_CREATE), 0);
    EXPECT_EQ(filedev_size(&c), 1u << 20);
    EXPECT_EQ(file_size(img.path), 1u << 20);
    EXPECT_EQ(c.cluster_info_cache_num, 3u);
    EXPECT_EQ(filedev_close(&c), 0);
    EXPECT_EQ(c.dev_ctx, nullptr);
    EXPECT_EQ(c.dev_read, nullptr);
    EXPECT_EQ(filedev_close(&c), 0) << "closing twice is harmless";

    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, 0), 0);
    EXPECT_EQ(filedev_size(&c), 1u << 20);
    filedev_close(&c);
    // A smaller size uses the front of a larger image and never grows it.
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 4096, FILEDEV_CREATE), 0);
    EXPECT_EQ(filedev_size(&c), 4096u);
    EXPECT_EQ(file_size(img.path), 1u << 20);
    filedev_close(&c);
}

// Opens an 8192-byte image for reading and writing, with the size taken from the file. TearDown
// closes the device before img is destroyed and its file removed.
class filedev_io : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, 0), 0); }
    void TearDown() override { filedev_close(&c); }
    image img{"io", 8192};
    smss_dev_ctrl c{};
};

TEST_F(filedev_io, writes_past_the_end_fail_and_change_nothing) {
    std::vector<uint8_t> b(64, 0xAB);
    struct row {
        // Each range breaks the bound in its own way. 8190 + 4 ends two bytes too far; UINT64_MAX
        // - 1 + 4 wraps round to 2, which a plain test of the sum against the size would accept; 1
        // << 40 has only zeros in its low 32 bits, so a shortened position would look like 0.
        uint64_t pos, len;
    } bad[] = {{8192, 1}, {8190, 4}, {UINT64_MAX - 1, 4}, {0, 8193}, {1ull << 40, 64}};
    for (const row &r : bad) {
        // The buffer covers the whole length of each row, so a write let through by mistake would
        // have real 0xAB bytes to leave in the image.
        std::vector<uint8_t> big(size_t(std::min<uint64_t>(r.len, 1 << 16)), 0xAB);
        EXPECT_EQ(c.dev_write(&c, r.pos, r.len, big.data()), smss_err_write_fail) << r.pos << "+" << r.len;
    }
    EXPECT_EQ(file_size(img.path), 8192u);
    // Filled with ones, so the zeros compared below can only come from the read.
    std::vector<uint8_t> back(8192, 1);
    ASSERT_EQ(c.dev_read(&c, 0, 8192, back.data()), 8192u);
    EXPECT_EQ(back, std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(c.dev_write(&c, 8128, 64, b.data()), 0) << "the last bytes are writable";
}

TEST_F(filedev_io, reads_stop_at_the_end) {
    std::vector<uint8_t> pat(100);
    // 7 is odd, so the 100 values all differ within a byte and shifted data would not match.
    for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(c.dev_write(&c, 8092, 100, pat.data()), 0);
    std::vector<uint8_t> buf(200, 0);
    // 8092 + 100 is exactly the end, so a request for 200 gives the 100 bytes that are there. The
    // refusals further down also answer with a count, 0, as a read at the end does.
    EXPECT_EQ(c.dev_read(&c, 8092, 200, buf.data()), 100u);
    EXPECT_TRUE(std::equal(pat.begin(), pat.end(), buf.begin()));
    EXPECT_EQ(c.dev_read(&c, 8192, 10, buf.data()), 0u);
    EXPECT_EQ(c.dev_read(&c, UINT64_MAX, 10, buf.data()), 0u);
    EXPECT_EQ(c.dev_read(&c, 0, 1ull << 32, buf.data()), 0u) << "a count that a 32-bit result cannot carry";
    EXPECT_EQ(c.dev_read(&c, 0, 10, nullptr), 0u);
}

TEST_F(filedev_io, memory_callbacks_give_usable_blocks) {
    // The C library's malloc may return null for 0 bytes; this callback must not.
    void *p = c.dev_malloc(&c, 0);
    ASSERT_NE(p, nullptr);
    c.dev_free(&c, p);
    auto *q = static_cast<uint8_t *>(c.dev_malloc(&c, 1 << 20));
    ASSERT_NE(q, nullptr);
    q[(1 << 20) - 1] = 1;
    c.dev_free(&c, q);
}

TEST(filedev_flags, readonly_refuses_writes_and_keeps_the_errno) {
    image img("ro", 4096);
    smss_dev_ctrl c{};
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, FILEDEV_READONLY), 0);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(c.dev_write(&c, 0, 4, b), smss_err_write_fail);
    // EBADF is what the kernel answers to a write on a descriptor opened for reading only.
    EXPECT_EQ(filedev_errno(&c), EBADF);
    EXPECT_EQ(c.dev_read(&c, 0, 4, b), 4u);
    EXPECT_EQ(filedev_close(&c), 0);
}

// One writer per image: a second exclusive open is refused while the
// first lasts, a shared reader keeps a writer out but not other readers,
// an open without the flag is not held off, and the claim ends at close.
TEST(filedev_flags, exclusive_claims_an_image_until_close) {
    image img("excl", 65536);
    const char *p = img.path.c_str();
    smss_dev_ctrl a{}, b{}, r1{}, r2{};
    ASSERT_EQ(filedev_open(&a, p, 0, FILEDEV_EXCLUSIVE), 0);
    // Both opens are in one process, so the claim has to belong to the open. POSIX record locks
    // belong to the process and would let the second one through.
    EXPECT_EQ(filedev_open(&b, p, 0, FILEDEV_EXCLUSIVE), -EBUSY);
    EXPECT_EQ(b.dev_ctx, nullptr);
    EXPECT_EQ(filedev_open(&b, p, 0, FILEDEV_EXCLUSIVE | FILEDEV_CREATE | FILEDEV_DURABLE), -EBUSY);
    EXPECT_EQ(filedev_open(&r1, p, 0, FILEDEV_EXCLUSIVE | FILEDEV_READONLY), -EBUSY);
    ASSERT_EQ(filedev_open(&b, p, 0, 0), 0);
    EXPECT_EQ(filedev_close(&b), 0);
    EXPECT_EQ(filedev_close(&a), 0);

    ASSERT_EQ(filedev_open(&r1, p, 0, FILEDEV_EXCLUSIVE | FILEDEV_READONLY), 0);
    ASSERT_EQ(filedev_open(&r2, p, 0, FILEDEV_EXCLUSIVE | FILEDEV_READONLY), 0);
    EXPECT_EQ(filedev_open(&a, p, 0, FILEDEV_EXCLUSIVE), -EBUSY);
    // Both readers have to go before a writer gets in; the next open also shows that the claim
    // works together with direct access.
    filedev_close(&r1);
    filedev_close(&r2);
    ASSERT_EQ(filedev_open(&a, p, 0, FILEDEV_EXCLUSIVE | FILEDEV_DIRECT), 0);
    EXPECT_EQ(filedev_open(&b, p, 0, FILEDEV_EXCLUSIVE), -EBUSY);
    filedev_close(&a);
}

// The holder is named from another process, and its claim ends with it
// however it ends.
TEST(filedev_flags, holder_is_named_and_a_killed_holder_lets_go) {
    image img("holder", 65536);
    const char *p = img.path.c_str();
    // Starts as "x", so an empty name afterwards shows that the call wrote to the buffer even with
    // no holder to name.
    char name[64] = "x";
    EXPECT_EQ(filedev_holder(p, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(filedev_holder((img.path + ".none").c_str(), name, sizeof name), -ENOENT);
    // The child sends a byte once its open is done. Without it the parent could check before the
    // claim exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        smss_dev_ctrl c{};
        char ok = filedev_open(&c, p, 0, FILEDEV_EXCLUSIVE) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        // Keeps the claim until the parent's signal. The child leaves through _exit, so the image
        // guard it inherited does not remove the file and gtest does not run on in a second
        // process.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child dies early.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    smss_dev_ctrl c{};
    EXPECT_EQ(filedev_open(&c, p, 0, FILEDEV_EXCLUSIVE), -EBUSY);
    EXPECT_EQ(filedev_holder(p, name, sizeof name), child);
    EXPECT_STRNE(name, "");
    // SIGKILL cannot be caught, so no code of the child runs to release the claim. Waiting for it
    // makes sure that the kernel has closed its descriptors before the next check.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(filedev_holder(p, name, sizeof name), 0);
    ASSERT_EQ(filedev_open(&c, p, 0, FILEDEV_EXCLUSIVE), 0);
    filedev_close(&c);
}

// O_DSYNC shows in the descriptor's flags as the kernel reports them.
uint32_t open_flags_of(const std::string &path) {
    // Looks past the three standard streams for the descriptor whose /proc link equals path. The
    // links hold resolved absolute paths, so the caller passes the result of realpath; 0xFFFFFFFF
    // says that none matched.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator, so one byte is kept back for it.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (path != target) continue;
        std::snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
        std::ifstream info(link);
        std::string key;
        std::string value;
        // fdinfo holds pairs of label and value, and the flags are printed in octal, hence base 8.
        while (info >> key >> value)
            if (key == "flags:") return uint32_t(std::stoul(value, nullptr, 8));
    }
    return 0xFFFFFFFFu;
}

TEST(filedev_flags, durable_opens_with_dsync) {
    image img("durable", 4096);
    char real[4096];
    ASSERT_NE(realpath(img.path.c_str(), real), nullptr);
    // Both ways are checked: without the durable flag the bit must be absent, or its presence
    // would prove nothing.
    for (uint32_t flags : {0u, uint32_t(FILEDEV_DURABLE)}) {
        smss_dev_ctrl c{};
        ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, flags), 0);
        uint32_t f = open_flags_of(real);
        ASSERT_NE(f, 0xFFFFFFFFu);
        EXPECT_EQ((f & O_DSYNC) == O_DSYNC, flags == FILEDEV_DURABLE);
        EXPECT_EQ(filedev_sync(&c), 0);
        filedev_close(&c);
    }
}

// A store on the device keeps its segments across close and reopen.
TEST(filedev_store, segments_survive_reopening_the_image) {
    image img("store");
    const uint32_t S = 512, C = 64 * 1024;
    const uint64_t T = 16ull * C;
    smss_dev_ctrl c{};
    c.seg_cache_num = 4;
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), T, FILEDEV_CREATE | FILEDEV_DURABLE), 0);
    smss_dev *dev = smss_create(&c);
    ASSERT_NE(dev, nullptr);
    smss_format_param p{S, C, T, 0};
    ASSERT_EQ(smss_format(dev, &p), 0);
    smss_cluster_owner owner{};
    owner.id[0] = 'v';
    smss_cluster_hdl *w = smss_cluster_alloc(dev, &owner, 'w');
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> data(3000);
    for (uint32_t i = 0; i < 10; ++i) {
        // Segment i starts with byte i and counts up, so its content tells which one was read
        // back. The times join without gaps: segment 7 runs from 1280 to 1320.
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(i + k);
        smss_seg_desc d{};
        d.data_len = uint32_t(data.size());
        d.start_time = 1000 + i * 40;
        d.end_time = d.start_time + 40;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        ASSERT_EQ(smss_segment_write(dev, w, &d, data.data()), 0);
    }
    // Taken while the cluster is still open, because its phy_id is needed to find it again after
    // the reopen.
    smss_cluster_info ci{};
    ASSERT_EQ(smss_cluster_info_get(dev, w, &ci), 0);
    ASSERT_EQ(smss_cluster_close(dev, w), 0);
    ASSERT_EQ(smss_destroy(dev), 0);
    ASSERT_EQ(filedev_close(&c), 0);

    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, FILEDEV_READONLY), 0);
    dev = smss_create(&c);
    smss_stor_info si{};
    ASSERT_EQ(smss_info_get(dev, &si), 0);
    EXPECT_EQ(si.state, 0);
    EXPECT_EQ(si.total_data_size, 30000u);
    smss_cluster_hdl *r = smss_cluster_open(dev, ci.phy_id, 'r');
    ASSERT_NE(r, nullptr);
    // 1285 lies inside segment 7 and not on its start, so the seek has to find the segment that
    // contains the time.
    uint64_t t = 1000 + 7 * 40 + 5;
    smss_seg_info s{};
    ASSERT_EQ(smss_segment_seek(dev, r, nullptr, &t, &s), 0);
    EXPECT_EQ(s.sid, 7u);
    std::vector<uint8_t> back(4000);
    // The buffer is larger than the segment, so n has to report the true length of 3000.
    uint32_t n = 0;
    ASSERT_EQ(smss_segment_read(dev, r, uint32_t(back.size()), back.data(), &n), 0);
    ASSERT_EQ(n, 3000u);
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(back[k], uint8_t(7 + k)) << k;
    smss_cluster_close(dev, r);
    smss_destroy(dev);
    filedev_close(&c);
}

} // namespace

namespace {

// Pages of [pos, pos + len) of fd in the page cache.
size_t resident(int fd, uint64_t pos, uint64_t len) {
    // Mapping a file does not load its pages, so looking does not change the answer. pos must be a
    // multiple of the page size, and a failed mapping counts as no pages.
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, off_t(pos));
    if (m == MAP_FAILED) return 0;
    // One entry per page, rounded up: 4097 bytes need 2. mincore reports presence in the lowest
    // bit of each.
    std::vector<unsigned char> v((len + 4095) / 4096);
    size_t n = 0;
    if (mincore(m, len, v.data()) == 0)
        for (unsigned char c : v) n += c & 1;
    munmap(m, len);
    return n;
}

TEST(filedev_readahead, brings_the_range_into_the_page_cache) {
    constexpr uint64_t kSize = 4u << 20, kAt = 1u << 20, kLen = 1u << 20;
    image img("readahead", kSize);
    {
        std::vector<uint8_t> b(kSize, 0x5A);
        int fd = open(img.path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), ssize_t(b.size()));
        // Dropping pages from the cache passes over dirty ones, so the data is written out first.
        ASSERT_EQ(fdatasync(fd), 0);
        close(fd);
    }
    smss_dev_ctrl c{};
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, FILEDEV_READONLY), 0);
    int fd = open(img.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Pages that stay in memory would make the final check pass without any read-ahead. File
    // systems held in memory, such as tmpfs, do this, so the test is skipped there.
    if (resident(fd, kAt, kLen) != 0) {
        close(fd);
        filedev_close(&c);
        GTEST_SKIP() << "this file system keeps the pages whatever it is told";
    }
    filedev_readahead(&c, kAt, kLen);
    filedev_readahead(&c, kSize - 100, 1u << 30); // clipped to the device's end
    filedev_readahead(&c, kSize + 4096, 4096);     // past it: nothing
    // Read-ahead may go on after the call returns, so the check polls for up to ten seconds until
    // all 256 pages are present.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (resident(fd, kAt, kLen) < kLen / 4096 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(resident(fd, kAt, kLen), kLen / 4096);
    close(fd);
    EXPECT_EQ(filedev_close(&c), 0);
    filedev_readahead(&c, 0, 4096); // a closed device: nothing
}

} // namespace

namespace {

// Attached in each mode, write-behind included: the segments are in the
// image after close; with write-behind they were not before the flush,
// unless the device is durable, where it is ignored.
TEST(filedev_store, attached_modes_keep_every_segment) {
    struct row {
        const char *what;
        uint32_t flags;
        // Whether the payload is expected to be still missing from the file before the cluster is
        // closed.
        bool behind;
    } rows[] = {
        {"page cache", 0, false},
        {"write-behind", FILEDEV_WRITE_BEHIND, true},
        {"direct write-behind", FILEDEV_DIRECT | FILEDEV_WRITE_BEHIND, true},
        {"durable ignores write-behind", FILEDEV_DURABLE | FILEDEV_WRITE_BEHIND, false},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.what);
        image img("attached");
        const uint32_t S = 512, C = 1u << 20;
        const uint64_t T = 8ull * C;
        smss_dev_ctrl c{};
        c.seg_cache_num = 16;
        ASSERT_EQ(filedev_open(&c, img.path.c_str(), T, FILEDEV_CREATE | rw.flags), 0);
        smss_dev *dev = smss_create(&c);
        ASSERT_NE(dev, nullptr);
        smss_format_param p{S, C, T, 0};
        ASSERT_EQ(smss_format(dev, &p), 0);
        ASSERT_EQ(filedev_attach(dev, &c), 0);
        smss_cluster_owner owner{};
        owner.id[0] = 'v';
        smss_cluster_hdl *w = smss_cluster_alloc(dev, &owner, 'w');
        ASSERT_NE(w, nullptr);
        smss_cluster_info ci{};
        ASSERT_EQ(smss_cluster_info_get(dev, w, &ci), 0);
        std::vector<uint8_t> data(5000);
        for (uint32_t i = 0; i < 12; ++i) {
            // The + 1 makes the first byte of segment 0 a 1, which the zeros of a newly grown file
            // cannot be mistaken for.
            for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(i * 3 + k + 1);
            smss_seg_desc d{};
            d.data_len = uint32_t(data.size());
            d.start_time = 1000 + i * 40;
            d.end_time = d.start_time + 40;
            d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
            ASSERT_EQ(smss_segment_write(dev, w, &d, data.data()), 0);
        }
        // The first payload byte of the cluster, as the file has it now.
        uint8_t first = 0xEE;
        {
            int fd = open(img.path.c_str(), O_RDONLY);
            // The payload is looked for three blocks of S past the cluster's start: for phy_id 2
            // that is 2097152 + 1536 = 2098688. This ordinary read also sees the page cache, so
            // the byte need not be on the disk itself.
            ASSERT_EQ(pread(fd, &first, 1, off_t(uint64_t(ci.phy_id) * C + 3 * S)), 1);
            close(fd);
        }
        EXPECT_EQ(first == 1, !rw.behind) << "payload on the device before the flush";
        ASSERT_EQ(smss_cluster_close(dev, w), 0);
        ASSERT_EQ(smss_destroy(dev), 0);
        ASSERT_EQ(filedev_close(&c), 0);

        // Opened without the row's flags, so the read back depends only on what the image holds.
        ASSERT_EQ(filedev_open(&c, img.path.c_str(), 0, FILEDEV_READONLY), 0);
        dev = smss_create(&c);
        smss_cluster_hdl *r = smss_cluster_open(dev, ci.phy_id, 'r');
        ASSERT_NE(r, nullptr);
        std::vector<uint8_t> back(data.size());
        for (uint32_t i = 0; i < 12; ++i) {
            smss_seg_info s{};
            ASSERT_EQ(smss_segment_direct_seek(dev, r, i, &s), 0) << i;
            uint32_t n = 0;
            ASSERT_EQ(smss_segment_read(dev, r, uint32_t(back.size()), back.data(), &n), 0);
            ASSERT_EQ(n, data.size());
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(back[k], uint8_t(i * 3 + k + 1)) << i << " " << k;
        }
        smss_cluster_close(dev, r);
        smss_destroy(dev);
        filedev_close(&c);
    }
}

} // namespace
