// Loop recording: a store fed several times its capacity frees its oldest
// sealed clusters and goes on; the newest recording is whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

uint64_t json_u64(const std::string &json, const std::string &field) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + field + "\": ?(\\d+)"))) return UINT64_MAX;
    return std::stoull(m[1].str());
}

TEST(recorder_loop, a_full_store_recycles_its_oldest_clusters_and_keeps_the_newest_whole) {
    const std::string dir = k_out + "/loop", image = dir + "/store.img", key = unique_key("l");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 30 data clusters of 32K: the demo's 226 KB ten times over is about
    // 2.5 times what the store holds.
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "1M", "--cluster", "32K"},
                      dir + "/recorder.log");
    stop_at_end guard{rec};
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    const uint64_t base0 = 1000000, step = 6000;
    const int runs = 10;
    for (int k = 0; k < runs; ++k) {
        run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30 --base " +
                             std::to_string(base0 + k * step));
        ASSERT_EQ(cap.code, 0) << "run " << k << ": " << cap.err << slurp(dir + "/recorder.log");
        ASSERT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
    }
    run_result st = ctl(key, "--json --timeout 20000 status");
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_GT(json_u64(st.out, "recycled"), 0u) << st.out;
    run_result text = ctl(key, "--timeout 20000 status");
    EXPECT_NE(text.out.find(" recycled for newer media"), std::string::npos) << text.out;
    // Full, the store holds what it spans now: a few runs of 5 s (and the
    // 1 s between them), far less than the ten that went through it.
    const uint64_t holds = json_u64(st.out, "holds_ms");
    EXPECT_GT(holds, 5000u) << st.out;
    EXPECT_LT(holds, 40000u) << st.out;
    // The oldest runs are gone, the newest is there to its last frame.
    const uint64_t last = base0 + (runs - 1) * step;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text.out, m, std::regex("video \\(h264\\): .* (\\S+) to (\\S+), next"))) << text.out;
    const std::string mp4 = dir + "/last.mp4";
    run_result ex = ctl(key, "--json --timeout 30000 export --from " + std::to_string(last) + " --to " +
                                 std::to_string(last + 5100) + " " + quote(mp4));
    EXPECT_EQ(ex.code, 0) << ex.err << ex.out;
    EXPECT_EQ(json_u64(ex.out, "video_samples"), 125u) << ex.out;
    EXPECT_EQ(json_u64(ex.out, "audio_samples"), 217u) << ex.out;
    run_result first = ctl(key, "--json --timeout 30000 export --from " + std::to_string(base0) + " --to " +
                                    std::to_string(base0 + 5000) + " " + quote(dir + "/first.mp4"));
    EXPECT_NE(first.code, 0) << "the oldest run is still there: " << first.out;
    const std::string log = slurp(dir + "/recorder.log");
    EXPECT_NE(log.find("info: the store is full: recycled cluster "), std::string::npos) << log;
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    guard.p = -1;
}

// --max-age: what lies more than the age behind the newest media goes
// while space is left; the newer runs stay whole.
TEST(recorder_loop, max_age_recycles_what_is_older_while_space_is_left) {
    const std::string dir = k_out + "/max_age", image = dir + "/store.img", key = unique_key("a");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Clusters of 32K: a run's audio, packed, takes two, so the first run's
    // end inside the second.
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "2M", "--cluster", "32K",
                                         "--flush", "50", "--max-age", "20s"}, dir + "/recorder.log");
    stop_at_end guard{rec};
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    // Runs at 0, 30 and 60 s of media: once the last is in, the first two
    // end more than 20 s behind its newest frame and go, though the 2M
    // store has room for all three.
    const uint64_t base0 = 2000000;
    for (uint64_t k = 0; k < 3; ++k) {
        run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30 --base " +
                             std::to_string(base0 + k * 30000));
        ASSERT_EQ(cap.code, 0) << cap.err;
    }
    // The tick recycles within a few periods of 50 ms.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = slurp(dir + "/recorder.log").find("older than --max-age: recycled cluster") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << slurp(dir + "/recorder.log");
    run_result st = ctl(key, "--json --timeout 20000 status");
    EXPECT_GT(json_u64(st.out, "recycled"), 0u) << st.out;
    EXPECT_GT(json_u64(st.out, "clusters_free"), 0u) << st.out;
    run_result first = ctl(key, "--json --timeout 30000 export --from " + std::to_string(base0) + " --to " +
                                    std::to_string(base0 + 5000) + " " + quote(dir + "/first.mp4"));
    EXPECT_NE(first.code, 0) << first.out;
    const uint64_t last = base0 + 60000;
    run_result ex = ctl(key, "--json --timeout 30000 export --from " + std::to_string(last) + " --to " +
                                 std::to_string(last + 5100) + " " + quote(dir + "/last.mp4"));
    EXPECT_EQ(ex.code, 0) << ex.err << ex.out;
    EXPECT_EQ(json_u64(ex.out, "video_samples"), 125u) << ex.out;
    EXPECT_EQ(json_u64(ex.out, "audio_samples"), 217u) << ex.out;
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    guard.p = -1;
}

// --share: video, four fifths of the bytes, is held to half the clusters.
TEST(recorder_loop, share_keeps_each_channel_to_its_part_of_the_store) {
    const std::string dir = k_out + "/share", image = dir + "/store.img", key = unique_key("h");
    fs::remove_all(dir);
    fs::create_directories(dir);
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "1M", "--cluster", "32K",
                                         "--share", "50"}, dir + "/recorder.log");
    stop_at_end guard{rec};
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    for (uint64_t k = 0; k < 4; ++k) {
        run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30 --base " +
                             std::to_string(3000000 + k * 6000));
        ASSERT_EQ(cap.code, 0) << cap.err;
    }
    run_result st = ctl(key, "--timeout 20000 status");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(st.out, m, std::regex("video \\(h264\\): (\\d+) clusters"))) << st.out;
    EXPECT_LE(std::stoul(m[1].str()), 15u) << st.out;
    EXPECT_GE(std::stoul(m[1].str()), 12u) << st.out;
    EXPECT_NE(slurp(dir + "/recorder.log").find("video holds its share (50 %)"), std::string::npos)
        << slurp(dir + "/recorder.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    guard.p = -1;
}

} // namespace
