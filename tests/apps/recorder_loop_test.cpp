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
    struct stop_at_end {
        pid_t p;
        ~stop_at_end() {
            if (p <= 0) return;
            kill(p, SIGTERM);
            wait_end(p, 30000);
        }
    } guard{rec};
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

} // namespace
