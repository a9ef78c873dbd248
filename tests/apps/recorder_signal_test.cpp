// SIGINT and SIGTERM stop capture and the recorder: capture stops sending,
// the recorder seals its clusters; each prints one summary line and exits
// 0, and the store holds what was acknowledged.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(signals, capture_and_recorder_stop_with_one_summary_line_and_exit_0) {
    for (int sig : {SIGINT, SIGTERM}) {
        const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        const std::string dir = k_out + "/signal_" + name, image = dir + "/store.img", key = unique_key("s");
        fs::remove_all(dir);
        fs::create_directories(dir);
        pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M"}, dir + "/recorder.log");
        ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
        pid_t cap = spawn("orvex-capture", {"--bus", key, "--speed", "1", "--wait", "30"}, dir + "/capture.log");
        // Once some frames are stored (paced at 1x, most are still to come).
        bool some = false;
        for (int i = 0; i < 1000 && !some; ++i) {
            run_result st = ctl(key, "--timeout 2000 status");
            some = std::regex_search(st.out, std::regex("video \\(h264\\): \\d+ clusters, [1-9]"));
            if (!some) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(some) << slurp(dir + "/capture.log");
        kill(cap, sig);
        EXPECT_EQ(wait_end(cap, 10000), 0) << name << ": " << slurp(dir + "/capture.log");
        const auto cl = lines(slurp(dir + "/capture.log"));
        ASSERT_EQ(cl.size(), 1u) << slurp(dir + "/capture.log");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(cl[0], m, std::regex(std::string("stopped by ") + name +
                                                           ": \\d+ frames sent .* (\\d+) video and (\\d+) audio "
                                                           "acknowledged")))
            << cl[0];
        const unsigned video = m.empty() ? 0 : std::stoul(m[1].str());
        EXPECT_LT(video, 125u) << "capture was not stopped early";
        kill(rec, sig);
        EXPECT_EQ(wait_end(rec, 30000), 0) << name << ": " << slurp(dir + "/recorder.log");
        const auto rl = lines(slurp(dir + "/recorder.log"));
        ASSERT_FALSE(rl.empty());
        EXPECT_NE(rl.back().find("orvex-recorder: stopped: "), std::string::npos) << rl.back();
        // Sealed: no cluster left open; every acknowledged frame is there.
        run_result cls = run(quote(ORVEX_STORE_TOOL) + " --json clusters " + quote(image));
        EXPECT_EQ(cls.code, 0) << cls.err;
        EXPECT_EQ(cls.out.find("\"write_permit\": 1"), std::string::npos) << cls.out;
        run_result info = run(quote(ORVEX_STORE_TOOL) + " info " + quote(image));
        EXPECT_EQ(info.code, 0) << info.err;
        if (!m.empty()) {
            run_result segs = run(quote(ORVEX_STORE_TOOL) + " --json clusters " + quote(image));
            std::smatch s;
            uint64_t stored = 0;
            std::string rest = segs.out;
            std::regex seg_count("\"owner\": \"video\"[^}]*?\"segments\": (\\d+)");
            for (std::sregex_iterator it(rest.begin(), rest.end(), seg_count), end; it != end; ++it)
                stored += std::stoull((*it)[1].str());
            EXPECT_GE(stored, video) << segs.out;
        }
    }
}

} // namespace
