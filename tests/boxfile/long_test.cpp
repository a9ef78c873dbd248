// A real recording past 4.2 GB of media: 64-bit chunk offsets and a 64-bit
// mdat, read back by ffprobe, ffmpeg and the reader up to its last samples.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "boxfile.h"
#include "streams.h"

#ifndef BOXFILE_LONG_DIR
#error "BOXFILE_LONG_DIR names a directory for the stream and the recording"
#endif

namespace {

using namespace boxtest;

TEST(large_file, recording_past_4_2_gb) {
    const std::string dir = BOXFILE_LONG_DIR;
    ASSERT_EQ(run("mkdir -p '" + dir + "' && ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                  "'testsrc2=size=1920x1080:rate=25' -vf 'noise=alls=25:allf=t' -frames:v 40 -c:v libx264 "
                  "-preset ultrafast -bf 0 -g 40 -qp 16 -pix_fmt yuv420p '" + dir + "/big.h264' && echo ok"),
              "ok\n");
    // A machine without room for the recording says so instead of failing half-way.
    struct statvfs fs{};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (room < 5000000000ull) GTEST_SKIP() << "needs 5 GB free in " << dir << ", has " << room;
    video_stream v = load_video(dir + "/big.h264", false);
    ASSERT_EQ(v.units.size(), 40u);
    uint64_t cycle = 0;
    for (auto &u : v.units) cycle += u.data.size();
    const uint64_t target = 4300000000ull;
    const size_t n = static_cast<size_t>((target / cycle + 1) * v.units.size());

    std::string path = dir + "/large.mp4";
    mp4_file *file = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(file, nullptr);
    mp4_track *t = create_video_track(file, v);
    ASSERT_NE(t, nullptr);
    uint64_t media = 0;
    for (size_t i = 0; i < n; ++i) {
        sample_in &in = v.units[i % v.units.size()];
        mp4_sample smp{static_cast<uint32_t>(in.data.size()), in.data.data(), in.key ? 1 : 0,
                       static_cast<uint32_t>(1000 + 40 * i)};
        ASSERT_EQ(mp4_file_write_sample(t, &smp), 0) << i;
        media += in.data.size();
    }
    ASSERT_EQ(mp4_file_destroy(file), 0);
    ASSERT_GT(media, 4200000000ull);

    // The head: co64 and a 64-bit mdat header right before the media.
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0x400000 + media);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, media); // written, not sparse
    bytes head(0x400000);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
    EXPECT_TRUE(find(head, "moov/trak/mdia/minf/stbl/co64"));
    EXPECT_FALSE(find(head, "moov/trak/mdia/minf/stbl/stco"));
    EXPECT_EQ(u32(&head[0x400000 - 16]), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&head[0x400000 - 12]), 4), "mdat");
    EXPECT_EQ(u64(&head[0x400000 - 8]), 16 + media);

    // ffprobe counts every frame; ffmpeg decodes the last seconds cleanly.
    std::string probe = run("ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 '" + path + "'");
    EXPECT_EQ(probe, std::to_string(n) + "\n");
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -ss " + std::to_string(n * 40 / 1000 - 3) + " -i '" + path +
                  "' -f null -"),
              "");
    std::string last = run("ffprobe -v error -select_streams v -read_intervals " + std::to_string(n * 40 / 1000 - 2) +
                           "% -show_entries packet=pos,size -of csv=p=0 '" + path + "' | tail -1");

    // The reader: every sample in order, the last ones byte for byte.
    mp4_file *r = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(r, nullptr);
    mp4_track *rt = mp4_file_open_track(r, "h264", 4);
    ASSERT_NE(rt, nullptr);
    mp4_sample_info info{};
    ASSERT_EQ(mp4_track_sample_query(rt, 0, static_cast<uint32_t>(n), &info), 0);
    EXPECT_EQ(info.offset + info.size, 0x400000 + media);
    EXPECT_EQ(last, std::to_string(info.size) + "," + std::to_string(info.offset) + "\n"); // ffprobe prints size first
    mp4_sample smp{};
    size_t k = 0;
    while (mp4_file_read_sample(rt, &smp) == 0) {
        const bytes &want = v.units[k % v.units.size()].data;
        ASSERT_EQ(smp.len, want.size()) << k;
        if (k + 3 >= n) {
            EXPECT_TRUE(std::equal(want.begin(), want.end(), smp.data)) << k;
        }
        ++k;
    }
    EXPECT_EQ(k, n);
    mp4_file_clear_sample(&smp);
    mp4_file_destroy(r);
    std::remove(path.c_str());
}

} // namespace
