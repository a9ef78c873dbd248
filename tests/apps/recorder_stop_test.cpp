// SIGINT and SIGTERM to capture and recorder in either order: exit 0, one
// summary line, every frame capture was told is stored read back from the
// image by orvex-store, each the input's own; and the recorder's exit
// status for each situation its help names.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "../boxfile/tmpfs.h"
#include "frame_md5.h"
#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

const std::string k_data = APPS_DATA;

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

void expect_no_names(const std::string &key) {
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (std::strstr(e->d_name, key.c_str())) {
                ADD_FAILURE() << "left in /dev/shm: " << e->d_name;
                unlink((std::string("/dev/shm/") + e->d_name).c_str());
            }
        closedir(d);
    }
}

// The segments the recorder holds of each channel (video, audio), from its status.
bool stored(const std::string &key, unsigned long &video, unsigned long &audio) {
    run_result st = ctl(key, "--timeout 2000 status");
    std::smatch v, a;
    if (!std::regex_search(st.out, v, std::regex("video \\(h264\\): \\d+ clusters, (\\d+) segments")) ||
        !std::regex_search(st.out, a, std::regex("audio \\(aac\\): \\d+ clusters, (\\d+) segments")))
        return false;
    video = std::stoul(v[1].str());
    audio = std::stoul(a[1].str());
    return true;
}

struct stop_case {
    const char *name;
    int to_capture, to_recorder;
    bool recorder_first; // the recorder is stopped while capture still sends
};

class stop_by_signal : public ::testing::TestWithParam<stop_case> {};

TEST_P(stop_by_signal, both_exit_0_with_one_summary_line_and_every_acknowledged_frame_stored) {
    const stop_case x = GetParam();
    const std::string dir = k_out + "/signal_" + x.name, image = dir + "/store.img", key = unique_key("s");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string rec_log = dir + "/recorder.log", cap_log = dir + "/capture.log";
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M", "--flush", "50"}, rec_log);
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(rec_log);
    // At the streams' own rate the demo lasts 5 s: the signals come in the middle.
    pid_t cap = spawn("orvex-capture", {"--bus", key, "--speed", "1", "--wait", "30"}, cap_log);
    unsigned long video = 0, audio = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end && !(stored(key, video, audio) && video >= 10);)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(video, 10u) << slurp(rec_log) << slurp(cap_log);
    ASSERT_LT(video, 125u) << "capture ended before the signal";

    const std::string cap_stop = std::string("stopped by SIG") + sigabbrev_np(x.to_capture) + ": ";
    auto stop_recorder = [&] {
        kill(rec, x.to_recorder);
        EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(rec_log);
        const std::string after = slurp(rec_log);
        EXPECT_EQ(count_of(after, "orvex-recorder: stopped: "), 1u) << after;
        EXPECT_NE(after.find("; 0 store failures\n"), std::string::npos) << after;
    };
    if (x.recorder_first) stop_recorder();
    kill(cap, x.to_capture);
    EXPECT_EQ(wait_end(cap, 30000), 0) << slurp(cap_log);
    if (!x.recorder_first) stop_recorder();

    const std::string log = slurp(cap_log);
    EXPECT_EQ(count_of(log, "orvex-capture: stopped by "), 1u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("orvex-capture: " + cap_stop + "(\\d+) frames sent .*, (\\d+) "
                                                     "video and (\\d+) audio acknowledged\n")))
        << log;
    const unsigned long acked_video = std::stoul(m[2].str()), acked_audio = std::stoul(m[3].str());
    EXPECT_GT(acked_video, 0u) << log;
    EXPECT_LT(acked_video, 125u) << log;
    expect_no_names(key);

    // The image read back: at least every acknowledged frame, each the
    // input's own, in order.
    const std::string mp4 = dir + "/all.mp4";
    run_result ex = run(quote(ORVEX_STORE_TOOL) + " export " + quote(image) + " " + quote(mp4) + " --force");
    ASSERT_EQ(ex.code, 0) << ex.out << ex.err;
    const auto video_in = frame_md5(k_data + "/demo.h264", true), audio_in = frame_md5(k_data + "/demo.aac", false, true);
    const auto video_out = frame_md5(mp4, true), audio_out = frame_md5(mp4, false);
    EXPECT_GE(video_out.size(), acked_video);
    EXPECT_GE(audio_out.size(), acked_audio);
    EXPECT_EQ(video_out, slice(video_in, 0, video_out.size()));
    EXPECT_EQ(audio_out, slice(audio_in, 0, audio_out.size()));
}

INSTANTIATE_TEST_SUITE_P(cases, stop_by_signal,
                         ::testing::Values(stop_case{"capture_int_then_recorder_term", SIGINT, SIGTERM, false},
                                           stop_case{"capture_term_then_recorder_int", SIGTERM, SIGINT, false},
                                           stop_case{"recorder_term_while_capture_sends", SIGINT, SIGTERM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A capture waiting for a recorder that is not there (a wait of up to
// --wait 30 s) ends at the signal, not when its wait runs out.
TEST(stop_by_signal, capture_waiting_for_the_recorder_ends_at_once) {
    const std::string key = unique_key("w"), log = k_out + "/waiting_capture.log";
    pid_t cap = spawn("orvex-capture", {"--bus", key, "--wait", "30"}, log);
    const std::string map = "/dev/shm/orvex.shm." + key + "_shm";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end && !fs::exists(map);)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(map)) << slurp(log);
    kill(cap, SIGTERM);
    // Well inside the 30 s it would wait.
    EXPECT_EQ(wait_end(cap, 10000), 0) << slurp(log);
    EXPECT_NE(slurp(log).find("orvex-capture: stopped by SIGTERM: 0 frames sent"), std::string::npos) << slurp(log);
    expect_no_names(key);
}

// Every exit status the recorder's help gives, each for a situation that
// gives it. Status 3 for a store or bus another holds is in one_writer; 1
// and 4 (a file system too full for the store) below.
TEST(recorder_exit, each_situation_gives_the_status_its_help_names) {
    const std::string dir = k_out + "/exit_codes";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct situation {
        const char *what;
        std::vector<std::string> args;
        int signal; // sent once it serves its bus; 0: it ends by itself
        int code;
        const char *says;
    } const cases[] = {
        {"stopped by SIGTERM", {"--store", dir + "/a.img"}, SIGTERM, 0, "; 0 store failures\n"},
        {"stopped by SIGINT", {"--store", dir + "/b.img"}, SIGINT, 0, "; 0 store failures\n"},
        {"bad command line", {"--store", dir + "/c.img", "--flush", "5"}, 0, 2, "--flush takes milliseconds"},
        {"no store named", {}, 0, 2, "--store IMAGE is required"},
        {"image in a missing folder", {"--store", dir + "/none/d.img"}, 0, 3, "No such file or directory"},
    };
    for (const situation &s : cases) {
        const std::string key = unique_key("x"), log = dir + "/" + std::to_string(&s - cases) + ".log";
        std::vector<std::string> args = {"--bus", key};
        args.insert(args.end(), s.args.begin(), s.args.end());
        pid_t rec = spawn("orvex-recorder", args, log);
        if (s.signal) {
            ASSERT_TRUE(wait_ready(key, rec, 30000)) << s.what << ": " << slurp(log);
            kill(rec, s.signal);
        }
        EXPECT_EQ(wait_end(rec, 30000), s.code) << s.what << ": " << slurp(log);
        EXPECT_NE(slurp(log).find(s.says), std::string::npos) << s.what << ": " << slurp(log);
        expect_no_names(key);
    }
}

// A file system too full for the store's records: no store (4), no image
// left. One whose writes fail while recording: the frames are refused, and
// the recorder, stopped, says so and exits 1.
TEST(recorder_exit, a_full_file_system_gives_4_before_and_1_while_recording) {
    boxtest::tmpfs fs_small(k_out + "/full_fs", 4u << 20);
    ASSERT_TRUE(fs_small.error.empty()) << fs_small.error;
    const std::string image = fs_small.dir + "store.img", key = unique_key("f"), log = k_out + "/full_fs.log";
    ASSERT_TRUE(fs_small.fill(8192));
    pid_t none = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "16M"}, log);
    EXPECT_EQ(wait_end(none, 30000), 4) << slurp(log);
    EXPECT_NE(slurp(log).find("formatting failed"), std::string::npos) << slurp(log);
    EXPECT_FALSE(fs::exists(image));
    expect_no_names(key);
    fs::remove(fs_small.dir + "filler");
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "16M", "--flush", "50"}, log);
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(log);
    ASSERT_TRUE(fs_small.fill(0));
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30");
    EXPECT_EQ(cap.code, 1) << cap.err;
    EXPECT_NE(cap.err.find("the recorder refused a frame"), std::string::npos) << cap.err;
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 1) << slurp(log);
    const std::string text = slurp(log);
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("stopped: .*; ([1-9]\\d*) store failures\n"))) << text;
    expect_no_names(key);
}

} // namespace
