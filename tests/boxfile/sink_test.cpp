// A file whose media go to a sink: the head the file receives and the
// sink's bytes at their offsets are, byte for byte, the file written
// without one; nothing lies in the file past the media's offset; a sink
// that fails fails the write, and a finish that would have to move media
// it does not hold is refused.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "boxfile.h"
#include "mp4_bytes.h"
#include "write_helpers.h"

namespace {

using namespace boxtest;

struct sink_log {
    std::map<uint64_t, bytes> chunks;
    int fail_at = -1; // the call that fails, from 0
    int calls = 0;
};

int32_t collect(void *ctx, uint64_t offset, const uint8_t *data, uint32_t len) {
    auto *s = static_cast<sink_log *>(ctx);
    if (s->calls++ == s->fail_at) return -1;
    s->chunks[offset] = bytes(data, data + len);
    return 0;
}

struct made {
    mp4_file *f = nullptr;
    mp4_track *vt = nullptr, *at = nullptr;
};

made open_file(const std::string &path) {
    made m;
    m.f = mp4_file_create(path.c_str(), "wb+", 3);
    if (!m.f) return m;
    static bytes sps = test_sps(), pps = test_pps(), asc = {0x12, 0x10};
    static mp4_h264_data s{nullptr, nullptr, 0, 0, static_cast<uint32_t>(sps.size()), sps.data()};
    static mp4_h264_data p{nullptr, nullptr, 0, 0, static_cast<uint32_t>(pps.size()), pps.data()};
    static mp4_aac_data a{nullptr, nullptr, 0, 0, 0, 2, asc.data()};
    s.prev = s.next = &s;
    p.prev = p.next = &p;
    a.prev = a.next = &a;
    mp4_h264_config hc{{1, &s}, {1, &p}};
    mp4_aac_config ac{1, &a};
    m.vt = mp4_file_create_track3(m.f, &hc, nullptr, nullptr, "h264", 4, 90000);
    m.at = mp4_file_create_track3(m.f, nullptr, nullptr, &ac, "aac", 3, 44100);
    return m;
}

// 300 video samples (a key frame every 25, sizes up to 200 KiB, so some
// pass the media buffer) and the audio between them.
int32_t write_samples(made &m, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const bool video = i % 3 != 2;
        const uint32_t size = video ? (i % 50 == 0 ? 200000 : 900 + uint32_t(i * 37 % 4000)) : 300 + uint32_t(i % 200);
        bytes d = marked(size, uint32_t(i + 1));
        mp4_sample_time st{size, d.data(), video ? (i % 75 == 0) : 1, video ? (i / 3 * 2 + i % 3) * 3600 : i / 3 * 1024,
                           0, 0};
        if (int32_t r = mp4_file_write_sample_time(video ? m.vt : m.at, &st); r != 0) return r;
    }
    return 0;
}

bytes file_bytes(const std::string &path) {
    bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

constexpr size_t k_samples = 450;

TEST(media_sink, head_and_sink_bytes_are_the_file_written_without_one) {
    const std::string plain = ::testing::TempDir() + "sink_plain_" + std::to_string(getpid()) + ".mp4";
    made a = open_file(plain);
    ASSERT_TRUE(a.f && a.vt && a.at);
    ASSERT_EQ(mp4_file_plan(a.f, k_samples, 30000000), 0);
    ASSERT_EQ(write_samples(a, k_samples), 0);
    ASSERT_EQ(mp4_file_write_tree(a.f), 0);
    ASSERT_EQ(mp4_file_destroy(a.f), 0);
    const bytes want = file_bytes(plain);
    std::remove(plain.c_str());
    ASSERT_GT(want.size(), 1000000u);

    const int fd = memfd_create("sink_test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    made b = open_file(path);
    ASSERT_TRUE(b.f && b.vt && b.at);
    sink_log log;
    ASSERT_EQ(mp4_file_set_media_sink(b.f, collect, &log), 0);
    ASSERT_EQ(mp4_file_plan(b.f, k_samples, 30000000), 0);
    ASSERT_EQ(write_samples(b, k_samples), 0);
    ASSERT_EQ(mp4_file_write_tree(b.f), 0);
    ASSERT_EQ(mp4_file_destroy(b.f), 0);
    const bytes head = file_bytes(path);
    close(fd);

    // The head ends where the media begins, and the sink's chunks follow
    // one another from there to the end.
    ASSERT_FALSE(log.chunks.empty());
    EXPECT_EQ(log.chunks.begin()->first, head.size());
    bytes got = head;
    for (const auto &[off, chunk] : log.chunks) {
        ASSERT_EQ(off, got.size());
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(got.size(), want.size());
    bytes plain_masked = want;
    mask_times(plain_masked);
    mask_times(got);
    EXPECT_TRUE(got == plain_masked);
}

TEST(media_sink, refusals) {
    const int fd = memfd_create("sink_test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    sink_log log;
    {
        // Null arguments, and a file that has samples already.
        EXPECT_EQ(mp4_file_set_media_sink(nullptr, collect, &log), -2);
        made m = open_file(path);
        ASSERT_TRUE(m.f);
        EXPECT_EQ(mp4_file_set_media_sink(m.f, nullptr, nullptr), -2);
        ASSERT_EQ(write_samples(m, 3), 0);
        EXPECT_EQ(mp4_file_set_media_sink(m.f, collect, &log), -2);
        mp4_file_destroy(m.f);
    }
    {
        // A sink that fails: the write that reaches it fails.
        made m = open_file(path);
        sink_log failing;
        failing.fail_at = 0;
        ASSERT_EQ(mp4_file_set_media_sink(m.f, collect, &failing), 0);
        int32_t r = write_samples(m, k_samples);
        if (r == 0) r = mp4_file_write_tree(m.f);
        EXPECT_EQ(r, -EIO);
        mp4_file_destroy(m.f);
    }
    {
        // Far more samples than planned: the metadata outgrows its room,
        // and the media is not there to be moved.
        made m = open_file(path);
        sink_log many;
        ASSERT_EQ(mp4_file_set_media_sink(m.f, collect, &many), 0);
        ASSERT_EQ(mp4_file_plan(m.f, 2, 4000), 0);
        ASSERT_EQ(write_samples(m, k_samples), 0);
        EXPECT_EQ(mp4_file_write_tree(m.f), MP4_ERR_ARG);
        mp4_file_destroy(m.f);
    }
    close(fd);
}

} // namespace
