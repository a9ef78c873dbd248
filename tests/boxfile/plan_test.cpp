// A file planned from its sample count needs the room of its contents: on
// a file system far smaller than the 4 MiB head it is finished with moov in
// front of the media, compact where a copy fits, else with the metadata's
// unused room skipped; without room for the whole file the plan refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "boxfile.h"
#include "mp4_bytes.h"
#include "streams.h"
#include "tmpfs.h"

namespace {

using namespace boxtest;

const std::string k_dir = BOXFILE_STREAMS_DIR;

struct plan_case {
    const char *name;
    uint64_t fs_bytes;
    int32_t plan;                   // what mp4_file_plan returns
    std::vector<std::string> boxes; // the finished file's top level
};

void PrintTo(const plan_case &c, std::ostream *os) { *os << c.name; }

class plan : public ::testing::TestWithParam<plan_case> {};

TEST_P(plan, the_file_needs_only_its_room) {
    const plan_case &c = GetParam();
    const video_stream v = load_video(k_dir + "/h264_high_1280x720.h264", false);
    const audio_stream a = load_adts(k_dir + "/aac_44100_2.aac");
    uint64_t media = 0;
    for (const auto &u : v.units) media += u.data.size();
    for (const auto &f : a.frames) media += f.data.size();
    ASSERT_GT(media, 400000u);
    tmpfs fs(::testing::TempDir() + "boxfile_plan_" + c.name + "_" + std::to_string(getpid()), c.fs_bytes);
    ASSERT_TRUE(fs.error.empty()) << "cannot mount a tmpfs for the test: " << fs.error;
    const std::string path = fs.dir + "clip.mp4";
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *vt = create_video_track(f, v);
    mp4_track *at = create_audio_track(f, a);
    ASSERT_TRUE(vt && at);
    ASSERT_EQ(mp4_file_plan(f, v.units.size() + a.frames.size(), media), c.plan);
    if (c.plan != 0) {
        mp4_file_destroy(f);
        return;
    }
    for (size_t k = 0; k < v.units.size(); ++k) {
        const sample_in &in = v.units[k];
        mp4_sample s{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), in.key ? 1 : 0,
                     uint32_t(1000 + 40 * k)};
        ASSERT_EQ(mp4_file_write_sample(vt, &s), 0) << k;
    }
    for (size_t k = 0; k < a.frames.size(); ++k) {
        const sample_in &in = a.frames[k];
        mp4_sample s{uint32_t(in.data.size()), const_cast<uint8_t *>(in.data.data()), 1,
                     uint32_t(1000 + 1024 * 1000 * k / 44100)};
        ASSERT_EQ(mp4_file_write_sample(at, &s), 0) << k;
    }
    // A sample count given after the first sample is refused.
    EXPECT_EQ(mp4_file_plan(f, 1, 1), -2);
    const bool compact = c.boxes.size() == 3;
    EXPECT_EQ(mp4_file_write_tree_compact(f) == 0, compact);
    ASSERT_EQ(mp4_file_destroy(f), 0);

    const bytes file = read_file(path);
    std::vector<std::string> types;
    for (const auto &b : children(file, 0, file.size())) types.push_back(b.type);
    EXPECT_EQ(types, c.boxes);
    // The head is sized for these samples, not the 4 MiB of a recording.
    EXPECT_LT(file.size(), media + 256 * 1024) << file.size();
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null -"), "");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    files, plan,
    ::testing::Values(plan_case{"room_for_the_copy", 2 << 20, 0, {"ftyp", "moov", "mdat"}},
                      plan_case{"no_room_for_the_copy", 700 << 10, 0, {"ftyp", "moov", "skip", "wide", "mdat"}},
                      plan_case{"no_room_for_the_file", 256 << 10, -ENOSPC, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
