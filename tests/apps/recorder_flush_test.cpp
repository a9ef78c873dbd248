// The recorder's periodic flush makes what it wrote durable without sealing
// the cluster: many flushes over a recording leave its clusters full, and a
// recorder killed after a flush loses nothing acknowledged.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

uint32_t clusters_of(const std::string &status, const char *channel) {
    std::smatch m;
    if (!std::regex_search(status, m, std::regex(std::string(channel) + " \\(\\w+\\): (\\d+) clusters"))) return 0;
    return static_cast<uint32_t>(std::stoul(m[1].str()));
}

TEST(recorder_flush, a_flush_every_20_ms_leaves_the_clusters_filled_not_sealed) {
    const std::string dir = k_out + "/flush", image = dir + "/store.img", key = unique_key("f");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 64K clusters: filled, the demo's streams take 5 for video and 4 for audio
    // (125 flushes sealing would take one per channel each).
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M", "--flush", "20"},
                      dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 2 --wait 30");
    EXPECT_EQ(cap.code, 0) << cap.err;
    run_result st = ctl(key, "--timeout 20000 status");
    EXPECT_NE(st.out.find("next frame 125"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("next frame 217"), std::string::npos) << st.out;
    EXPECT_GE(clusters_of(st.out, "video"), 3u) << st.out;
    EXPECT_LE(clusters_of(st.out, "video"), 6u) << st.out;
    EXPECT_GE(clusters_of(st.out, "audio"), 1u) << st.out;
    EXPECT_LE(clusters_of(st.out, "audio"), 5u) << st.out;
    // Killed: the open clusters are repaired, every frame is still there.
    kill(rec, SIGKILL);
    EXPECT_EQ(wait_end(rec, 30000), 128 + SIGKILL);
    rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--flush", "20"}, dir + "/recorder2.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder2.log");
    EXPECT_NE(slurp(dir + "/recorder2.log").find("next frames video 125 audio 217"), std::string::npos)
        << slurp(dir + "/recorder2.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder2.log");
}

} // namespace
