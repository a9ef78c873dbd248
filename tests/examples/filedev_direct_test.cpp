// The file device in direct mode: transfers of any position, length and
// buffer address against a model of the image, the file's tail beyond its
// last whole block, the fallback where the file system refuses O_DIRECT,
// and stores written and read back over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filedev.h"
#include "log_capture.h"

namespace {

// Checks the file device opened with FILEDEV_DIRECT from three sides: raw transfers, descriptor
// flags and fallback, and a whole store on top. The transfer test mirrors its writes in an
// in-memory model and compares the image through ordinary file reads, so it sees both wrong data
// and damage to neighbouring bytes. The store test formats an image, writes segments through two
// handles, shuts everything down and verifies the payloads after a reopen. Direct cases are
// skipped where the temporary directory refuses O_DIRECT; the fallback test uses a sysfs file
// instead. Image names carry the process id, so parallel runs don't share files.
std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + "filedev_direct_" + std::to_string(getpid()) + "_" + name;
}

// Owns a backing file for one test and deletes it on destruction. Any leftover of the same name
// goes first, so the contents are known from the start.
struct image {
    std::string path;
    explicit image(const std::string &name, uint64_t size) : path(temp_path(name)) {
        std::remove(path.c_str());
        std::ofstream(path, std::ios::binary).close();
        // Growing the empty file makes all of it read as zeros, which is the state the transfer
        // test's model starts from.
        EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0);
    }
    ~image() { std::remove(path.c_str()); }
    // The file as another reader sees it, through the page cache.
    std::vector<uint8_t> bytes() const {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
};

// Without the last term the bytes would repeat every 256, and a misplaced block would look right.
// With it, byte 1024 is one more than byte 0 and byte 4096 four more, so swapped 4 KiB blocks show
// up.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 37 + i * 13 + (i >> 10));
    return b;
}

// Opens in direct mode or skips where the temporary directory's file
// system does not take O_DIRECT.
#define OPEN_DIRECT(c, path, flags)                                                      \
    do {                                                                                 \
        ASSERT_EQ(filedev_open(&(c), (path), 0, FILEDEV_DIRECT | (flags)), 0);           \
        if (filedev_direct(&(c)) == 0) {                                                 \
            filedev_close(&(c));                                                         \
            GTEST_SKIP() << ::testing::TempDir() << " does not take O_DIRECT";           \
        }                                                                                \
    } while (0)

TEST(filedev_direct, transfers_of_any_shape_match_a_model) {
    // Not a whole number of blocks: the last 300 bytes lie past the last one.
    const uint64_t size = (3u << 20) + 300;
    image img("model", size);
    smss_dev_ctrl c{};
    // A macro, because its assertion and its skip have to return from this test body; from a
    // helper function they would only leave the helper.
    OPEN_DIRECT(c, img.path.c_str(), 0);
    const uint32_t A = filedev_direct(&c);
    EXPECT_GE(A, 512u);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096.
    EXPECT_EQ(A & (A - 1), 0u);
    std::vector<uint8_t> model(size, 0);
    // The rows run in order against the same image and some overlap: the second rewrites 8192 to
    // 12287, which the first has already written. The "into the tail" row starts 400 bytes before
    // the 3 MiB mark and ends with the file.
    struct row {
        const char *what;
        uint64_t pos;
        uint32_t len;
        uint32_t buf_off; // caller's buffer this far from an aligned address
        uint32_t pieces;  // through filedev_writev in this many pieces (0: dev_write)
    } rows[] = {
        {"aligned everything", 4096, 8192, 0, 0},
        {"unaligned buffer", 8192, 4096, 3, 0},
        {"head inside a block", 12345, 5000, 0, 0},
        {"inside one block", 20000, 17, 1, 0},
        {"tail inside a block", 32768, 1000, 0, 0},
        {"across the bounce chunk", (1u << 20) - 700, (1u << 20) + 1500, 5, 0},
        {"two pieces, unaligned join", 40960, 4096, 0, 2},
        {"many pieces, odd place", 70001, 70001, 7, 9},
        {"into the tail past the last block", size - 700, 700, 0, 0},
        {"only the tail", size - 100, 100, 2, 3},
        {"first byte", 0, 1, 0, 0},
        {"last byte", size - 1, 1, 0, 1},
    };
    // Large enough for the longest read below, 2 MiB at an offset of up to 63, plus the bytes lost
    // to alignment.
    std::vector<uint8_t> area(4u << 20);
    // Rounds up to the next multiple of A. An address 16 past a 4096 boundary moves on by 4080;
    // the outer remainder keeps an aligned address where it is instead of moving it by a full A.
    uint8_t *al = area.data() + (A - uintptr_t(area.data()) % A) % A;
    uint32_t seed = 1;
    for (const row &r : rows) {
        auto data = pattern(r.len, seed++);
        uint8_t *src = al + r.buf_off;
        std::memcpy(src, data.data(), r.len);
        int32_t rc;
        if (r.pieces == 0) {
            rc = c.dev_write(&c, r.pos, r.len, src);
        } else {
            std::vector<smss_dev_piece> p;
            uint32_t at = 0;
            for (uint32_t i = 0; i < r.pieces; ++i) {
                // The last piece takes whatever is left, so the lengths sum to len. For 70001
                // bytes in 9 pieces they alternate between 7777 and 7780, and the last is 7773.
                // The extra 3 bytes give the joins odd positions.
                uint32_t n = i + 1 == r.pieces ? r.len - at : r.len / r.pieces + (i % 2 ? 3 : 0);
                p.push_back({n, src + at});
                at += n;
            }
            rc = filedev_writev(&c, r.pos, p.data(), uint32_t(p.size()));
        }
        ASSERT_EQ(rc, 0) << r.what << ", errno " << filedev_errno(&c);
        std::memcpy(model.data() + r.pos, data.data(), r.len);
        // Compares the whole file, not just the range written, so a block head or tail clobbered
        // around an unaligned write fails here. The sizes must match too, so a write that pads the
        // file to a full block is caught.
        ASSERT_EQ(img.bytes(), model) << r.what << ": the file differs from the model";
    }
    // Reads of any shape give the model's bytes.
    std::mt19937 rng(7);
    // The fixed generator seed repeats the same 200 reads on each run. Every tenth may be up to 2
    // MiB long, the others up to 9000 bytes, and about half use an aligned buffer.
    for (int i = 0; i < 200; ++i) {
        uint64_t pos = rng() % size;
        uint32_t len = uint32_t(1 + rng() % (i % 10 == 0 ? (2u << 20) : 9000));
        uint32_t off = rng() % 2 ? 0 : uint32_t(rng() % 64);
        // A read that runs over the end is cut short and returns the shorter count: 9000 bytes
        // asked for at size - 100 give 100.
        uint32_t want = uint32_t(std::min<uint64_t>(len, size - pos));
        ASSERT_EQ(c.dev_read(&c, pos, len, al + off), want) << pos << "+" << len;
        ASSERT_EQ(std::memcmp(al + off, model.data() + pos, want), 0) << pos << "+" << len;
    }
    uint8_t b[8];
    // Only the first 4 of the 8 bytes would fit; the write is refused as a whole, not shortened as
    // a read is.
    EXPECT_EQ(c.dev_write(&c, size - 4, 8, b), smss_err_write_fail) << "past the end";
    EXPECT_EQ(filedev_close(&c), 0);
}

TEST(filedev_direct, opens_with_o_direct_and_durable_keeps_dsync) {
    image img("flags", 1 << 20);
    for (uint32_t extra : {0u, uint32_t(FILEDEV_DURABLE)}) {
        smss_dev_ctrl c{};
        OPEN_DIRECT(c, img.path.c_str(), extra);
        // The descriptor the transfers use: the one opened last.
        uint32_t flags = 0;
        // Starts after the standard streams. Closed numbers make fcntl return -1 and are passed
        // over, and the highest descriptor with O_DIRECT wins.
        for (int fd = 3; fd < 1024; ++fd) {
            int fl = fcntl(fd, F_GETFL);
            if (fl >= 0 && (fl & O_DIRECT)) flags = uint32_t(fl);
        }
        EXPECT_TRUE(flags & O_DIRECT);
        // Checked in both directions: the plain pass must not show O_DSYNC, the durable pass must.
        EXPECT_EQ((flags & O_DSYNC) == O_DSYNC, extra == FILEDEV_DURABLE);
        EXPECT_EQ(filedev_sync(&c), 0);
        // Has to close before the next pass, or the scan could pick up this pass's descriptor and
        // report its flags.
        EXPECT_EQ(filedev_close(&c), 0);
    }
}

// sysfs takes no O_DIRECT: the device opens through the page cache and says so.
TEST(filedev_direct, a_refusing_file_system_falls_back_with_a_line) {
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    if (stat(path, &st) != 0) path = "/sys/power/state";
    ASSERT_EQ(stat(path, &st), 0) << "no sysfs file to open";
    // Must exist before the open, since the line it looks for is logged during that call.
    orvex_test::log_capture log;
    smss_dev_ctrl c{};
    ASSERT_EQ(filedev_open(&c, path, 0, FILEDEV_READONLY | FILEDEV_DIRECT), 0);
    EXPECT_EQ(filedev_direct(&c), 0u);
    EXPECT_TRUE(log.has({"warn: filedev_open(path[", "direct I/O refused[22]", "lib/orvex/filedev/filedev"}))
        << (log.count() ? log.lines()[0] : std::string("no line"));
    uint8_t b[16];
    // The text of the file depends on the machine, so just a nonzero count is checked.
    EXPECT_GT(c.dev_read(&c, 0, sizeof b, b), 0u);
    EXPECT_EQ(filedev_close(&c), 0);
}

// One mode of the store test. The name serves both as the image's file name and as the suffix of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct store_case {
    const char *name;
    uint32_t flags;
    bool attach;
};

class filedev_direct_store : public ::testing::TestWithParam<store_case> {};

// Two writers, whole segments and segments in chunks, then a reopen that
// reads every payload back and seeks by time.
TEST_P(filedev_direct_store, segments_read_back_after_reopening) {
    const store_case &k = GetParam();
    const uint32_t S = 512, C = 256 * 1024, N = 10;
    // The image is 1000 bytes longer than the C * N given to the open, so the device ends before
    // the file does.
    image img(k.name, uint64_t(C) * N + 1000);
    smss_dev_ctrl c{};
    c.seg_cache_num = 8;
    c.seg_index_window_num = 16;
    c.cluster_info_cache_num = 4;
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), uint64_t(C) * N, k.flags), 0);
    // OPEN_DIRECT doesn't fit here: it forces direct mode and takes the size from the file, while
    // this test needs both to vary.
    if ((k.flags & FILEDEV_DIRECT) && filedev_direct(&c) == 0) {
        filedev_close(&c);
        GTEST_SKIP() << ::testing::TempDir() << " does not take O_DIRECT";
    }
    printf_ex_set_level("lib.orvex.segvault", 0);
    smss_dev *dev = smss_create(&c);
    printf_ex_set_level("lib.orvex.segvault", 6);
    ASSERT_NE(dev, nullptr);
    if (k.attach) {
        // Attached before the format, so in these modes the format and all segment writes happen
        // on an attached device.
        ASSERT_EQ(filedev_attach(dev, &c), 0);
    }
    smss_format_param p{S, C, uint64_t(C) * N, 0};
    ASSERT_EQ(smss_format(dev, &p), 0);

    struct seg {
        uint32_t cid;
        uint64_t t;
        std::vector<uint8_t> bytes;
    };
    std::vector<seg> segs;
    std::mt19937 rng(11);
    smss_cluster_owner ov{}, oa{};
    ov.id[0] = 'v';
    oa.id[0] = 'a';
    smss_cluster_hdl *w[2] = {smss_cluster_alloc(dev, &ov, 'w'), smss_cluster_alloc(dev, &oa, 'w')};
    ASSERT_NE(w[0], nullptr);
    ASSERT_NE(w[1], nullptr);
    smss_cluster_info ci[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(smss_cluster_info_get(dev, w[i], &ci[i]), 0);
    uint64_t t = 5000;
    for (int i = 0; i < 60; ++i) {
        // Every third segment goes to the second writer, so the two clusters fill in turns: 40
        // segments in the first and 20 in the second.
        const int ch = i % 3 == 2 ? 1 : 0;
        const uint32_t len = ch ? 380 + rng() % 40 : 700 + rng() % 9000;
        auto b = pattern(len, uint32_t(i + 1));
        smss_seg_desc d{};
        d.start_time = t;
        d.end_time = t + 33;
        d.data_type = uint8_t(ch + 1);
        // Nine of the 60 segments take this path, with both writers among them. The two chunks
        // share one descriptor's times and follow each other directly; a length of 1000 is split
        // into 333 and 667.
        if (i % 7 == 3) {
            // In two chunks.
            uint32_t h = len / 3;
            d.data_len = h;
            d.flag = SMSS_SEG_FLAG_START;
            ASSERT_EQ(smss_segment_write(dev, w[ch], &d, b.data()), 0);
            d.data_len = len - h;
            d.flag = SMSS_SEG_FLAG_END;
            ASSERT_EQ(smss_segment_write(dev, w[ch], &d, b.data() + h), 0);
        } else {
            d.data_len = len;
            d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
            ASSERT_EQ(smss_segment_write(dev, w[ch], &d, b.data()), 0) << i;
        }
        // Remembers the cluster by its physical id, because the write handles don't outlive the
        // store.
        segs.push_back({ci[ch].phy_id, t, b});
        t += 40;
    }
    // Teardown runs from the top down: handles, store, then the device the store writes through.
    for (auto *h : w) ASSERT_EQ(smss_cluster_close(dev, h), 0);
    ASSERT_EQ(smss_destroy(dev), 0);
    ASSERT_EQ(filedev_close(&c), 0);

    // The same flags as before, but without filedev_attach, so even the attached modes are read
    // back on a plain device.
    ASSERT_EQ(filedev_open(&c, img.path.c_str(), uint64_t(C) * N, k.flags), 0);
    dev = smss_create(&c);
    ASSERT_NE(dev, nullptr);
    smss_stor_info si{};
    ASSERT_EQ(smss_info_get(dev, &si), 0);
    ASSERT_EQ(si.state, 0);
    std::vector<uint8_t> back(16384);
    for (uint32_t cid : {ci[0].phy_id, ci[1].phy_id}) {
        smss_cluster_hdl *r = smss_cluster_open(dev, cid, 'r');
        ASSERT_NE(r, nullptr);
        // Segment numbers count within a cluster, not over the whole run: the segment written at i
        // = 3 is number 2 of the first cluster, since i = 2 went to the other.
        uint32_t sid = 0;
        for (const seg &s : segs) {
            if (s.cid != cid) continue;
            // Ten into a segment that lasts 33, so the seek has to find the segment containing a
            // time, not just one with an equal start.
            uint64_t at = s.t + 10;
            smss_seg_info info{};
            ASSERT_EQ(smss_segment_seek(dev, r, nullptr, &at, &info), 0);
            ASSERT_EQ(info.sid, sid);
            uint32_t n = 0;
            ASSERT_EQ(smss_segment_direct_read(dev, r, sid, uint32_t(back.size()), back.data(), &n), 0);
            ASSERT_EQ(n, s.bytes.size());
            ASSERT_EQ(std::memcmp(back.data(), s.bytes.data(), n), 0) << "cluster " << cid << " segment " << sid;
            ++sid;
        }
        ASSERT_EQ(smss_cluster_close(dev, r), 0);
    }
    ASSERT_EQ(smss_destroy(dev), 0);
    ASSERT_EQ(filedev_close(&c), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, filedev_direct_store,
                         ::testing::Values(store_case{"cached", 0, false},
                                           store_case{"cached_attached", 0, true},
                                           store_case{"direct", FILEDEV_DIRECT, false},
                                           store_case{"direct_attached", FILEDEV_DIRECT, true},
                                           store_case{"durable_attached", FILEDEV_DURABLE, true},
                                           store_case{"direct_durable_attached",
                                                      FILEDEV_DIRECT | FILEDEV_DURABLE, true}),
                         [](const ::testing::TestParamInfo<store_case> &i) { return std::string(i.param.name); });

} // namespace
