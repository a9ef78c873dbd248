// Capture under a wall clock that steps while it records (faketime, the
// offset read from a file on every clock read, the monotonic clock left
// alone): the store's times only increase per channel, each step is told
// once, counted in the status and marked in the store, and the export plays.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "filedev.h"
#include "rec_proc.h"
#include "frame_read.h"
#include "store_rec.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// A cluster's frames in write order, each as a record of its own (a pack
// holds several; a clock-step mark is its first frame's).
std::vector<smss_seg_info> cluster_frames(smss_dev *dev, uint32_t cid) {
    std::vector<smss_seg_info> out, segs;
    orvex_rec::list_segments(dev, cid, segs);
    smss_cluster_hdl *r = smss_cluster_open(dev, cid, 'r');
    std::vector<uint8_t> payload;
    std::vector<orvex_rec::stored_frame> frames;
    std::string why;
    for (const smss_seg_info &s : segs) {
        if (!r) break;
        orvex_rec::read_frames(dev, r, cid, s, payload, frames, why);
        for (const orvex_rec::stored_frame &f : frames) {
            smss_seg_info x = s;
            x.start_time = f.start;
            x.end_time = f.end;
            x.flags = uint8_t((s.flags & ~orvex_rec::seg_flag_clock_step) | (f.clock_step ? orvex_rec::seg_flag_clock_step : 0));
            out.push_back(x);
        }
    }
    if (r) smss_cluster_close(dev, r);
    return out;
}

// The store as a list of each channel's frames in write order.
struct channel_segs {
    std::string name;
    std::vector<smss_seg_info> segs;
};
std::vector<channel_segs> read_channels(const std::string &image) {
    std::vector<channel_segs> out;
    smss_dev_ctrl ctrl{};
    if (filedev_open(&ctrl, image.c_str(), 0, 0) != 0) return out;
    smss_dev *dev = smss_create(&ctrl);
    std::vector<smss_cluster_info> all;
    std::string err;
    if (dev && orvex_rec::list_clusters(dev, all, err))
        for (const auto &[name, clusters] : orvex_rec::clusters_by_channel(all)) {
            out.push_back({name, {}});
            for (const smss_cluster_info &c : clusters) {
                const std::vector<smss_seg_info> frames = cluster_frames(dev, c.phy_id);
                out.back().segs.insert(out.back().segs.end(), frames.begin(), frames.end());
            }
        }
    if (dev) smss_destroy(dev);
    filedev_close(&ctrl);
    return out;
}

// Debian's libfaketime (scripts/deps.sh installs the faketime package).
const char *const k_faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A program under a wall clock shifted by what offset_file says.
pid_t spawn_shifted(const std::string &prog, const std::vector<std::string> &args, const std::string &log,
                    const std::string &offset_file) {
    // A sanitized build lets the preloaded library come first.
    const char *asan = getenv("ASAN_OPTIONS");
    return spawn(prog, args, log,
                 {{"LD_PRELOAD", k_faketime},
                  {"FAKETIME_TIMESTAMP_FILE", offset_file},
                  {"FAKETIME_NO_CACHE", "1"},
                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                  {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}});
}

// The programs a test started, killed if still running when it ends (an
// assertion that returned early), and the bus names of its key removed
// if a killed one left them.
struct run_guard {
    std::string key;
    std::vector<pid_t> pids;
    ~run_guard() {
        for (pid_t p : pids)
            if (p > 0 && waitpid(p, nullptr, WNOHANG) == 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        if (DIR *d = opendir("/dev/shm")) {
            const std::string mark = "." + key + "_";
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).find(mark) != std::string::npos)
                    unlink((std::string("/dev/shm/") + e->d_name).c_str());
            closedir(d);
        }
    }
};

// Every number after "name": in a JSON text.
std::vector<uint64_t> numbers(const std::string &json, const std::string &name) {
    std::vector<uint64_t> v;
    const std::regex re("\"" + name + "\": *(\\d+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoull((*it)[1].str()));
    return v;
}

// Waits (bounded) until the least of the status's name fields reaches n.
bool status_reaches(const std::string &key, const std::string &name, uint64_t n, int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
        const run_result st = ctl(key, "--json status");
        const std::vector<uint64_t> v = numbers(st.out, name);
        if (st.code == 0 && !v.empty() && *std::min_element(v.begin(), v.end()) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(capture_clock, wall_clock_steps_while_recording_keep_every_channel_increasing_and_are_marked) {
    ASSERT_TRUE(fs::exists(k_faketime)) << k_faketime << " is missing: ./scripts/deps.sh installs faketime";
    const std::string dir = k_out + "/clock_steps", image = dir + "/store.img", shift = dir + "/offset",
                      key = unique_key("clk"), mp4 = dir + "/out.mp4";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(shift) << "+0\n";
    run_guard guard{key, {}};
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image, "--flush", "100"}, dir + "/recorder.log");
    guard.pids.push_back(rec);
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    pid_t cap = spawn_shifted("orvex-capture", {"--bus", key, "--speed", "2", "--wait", "30"}, dir + "/capture.log",
                              shift);
    guard.pids.push_back(cap);
    // Back an hour and forward again, then forward 2 s and back: each once
    // the one before has marked a frame of both channels.
    ASSERT_TRUE(status_reaches(key, "segments", 10, 20000)) << slurp(dir + "/capture.log");
    const char *const offsets[] = {"-3600", "+0", "+2", "+0"};
    for (uint64_t i = 0; i < 4; ++i) {
        std::ofstream(shift) << offsets[i] << "\n";
        ASSERT_TRUE(status_reaches(key, "clock_steps", i + 1, 20000))
            << "step " << i << ": " << slurp(dir + "/capture.log");
    }
    ASSERT_EQ(wait_end(cap, 60000), 0) << slurp(dir + "/capture.log");
    const std::string clog = slurp(dir + "/capture.log");
    EXPECT_NE(clog.find("125 video and 217 audio acknowledged, 4 wall-clock steps"), std::string::npos) << clog;
    // Each step in one line, in order, what the store's times did, each
    // size as read (to the ms of reading the wall clock, and what a loaded
    // machine puts between the reads).
    std::smatch m;
    const std::regex steps_told(
        "stepped back by (\\d+) ms \\(step 1\\): store times go on unbroken from the \\w+ frame at \\d+ ms, "
        "ahead of the wall clock by (\\d+) ms[^\n]*\n"
        "[^\n]*stepped forward by (\\d+) ms \\(step 2\\): store times go on unbroken[^\n]*on the wall clock again\n"
        "[^\n]*stepped forward by (\\d+) ms \\(step 3\\): store times follow it: a gap of (\\d+) ms[^\n]*\n"
        "[^\n]*stepped back by (\\d+) ms \\(step 4\\): store times go on unbroken[^\n]*ahead of the wall clock by "
        "(\\d+) ms");
    ASSERT_TRUE(std::regex_search(clog, m, steps_told)) << clog;
    const double told[] = {3600000, 3600000, 3600000, 2000, 2000, 2000, 2000};
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(std::stod(m[i + 1].str()), told[i], 50.0) << i << ": " << clog;
    EXPECT_EQ(count(clog, "the wall clock stepped"), 4u) << clog;

    const run_result st = ctl(key, "--json status");
    EXPECT_EQ(numbers(st.out, "clock_steps"), (std::vector<uint64_t>{4, 4, 4})) << st.out;
    const run_result ex = ctl(key, "--timeout 20000 export --from +0s --to +3600s " + quote(mp4));
    EXPECT_EQ(ex.code, 0) << ex.err;
    EXPECT_EQ(count(ex.err, "orvex-ctl: warning: the wall clock stepped at capture before the "), 8u) << ex.err;
    kill(rec, SIGTERM);
    ASSERT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    EXPECT_NE(slurp(dir + "/recorder.log").find("; 4 wall-clock steps marked; 0 store failures\n"), std::string::npos);

    // The store: each channel in write order, every frame after the one
    // before it, the forward step of 2 s its one gap, each step marked.
    smss_dev_ctrl ctrl{};
    ASSERT_EQ(filedev_open(&ctrl, image.c_str(), 0, 0), 0);
    smss_dev *dev = smss_create(&ctrl);
    ASSERT_NE(dev, nullptr);
    std::vector<smss_cluster_info> all;
    std::string err;
    ASSERT_TRUE(orvex_rec::list_clusters(dev, all, err)) << err;
    size_t marked_lines = 0;
    for (const auto &[name, clusters] : orvex_rec::clusters_by_channel(all)) {
        uint64_t prev_end = 0, gaps = 0, n = 0, marks = 0;
        for (const smss_cluster_info &c : clusters) {
            for (const smss_seg_info &s : cluster_frames(dev, c.phy_id)) {
                if (n++) {
                    ASSERT_GE(s.start_time, prev_end) << name << " frame " << n << " in cluster " << c.phy_id;
                    gaps += s.start_time - prev_end;
                }
                prev_end = s.end_time;
                marks += (s.flags & orvex_rec::seg_flag_clock_step) != 0;
            }
            const run_result seg = run(quote(ORVEX_STORE_TOOL) + " segments " + quote(image) + " " +
                                       std::to_string(c.phy_id));
            marked_lines += count(seg.out, "(wall clock stepped before it)");
        }
        EXPECT_EQ(n, name == "video" ? 125u : 217u) << name;
        EXPECT_EQ(marks, 4u) << name;
        EXPECT_GE(gaps, 1950u) << name;
        EXPECT_LE(gaps, 2100u) << name;
    }
    EXPECT_EQ(marked_lines, 8u);
    smss_destroy(dev);
    filedev_close(&ctrl);

    // The export plays: every frame, decoded without a word.
    const run_result probe = run("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
                                 "-of csv=p=0 " + quote(mp4));
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    EXPECT_NE(probe.out.find("video,125"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("audio,217"), std::string::npos) << probe.out;
    const run_result dec = run("ffmpeg -v error -i " + quote(mp4) + " -f null -");
    EXPECT_EQ(dec.code, 0);
    EXPECT_EQ(dec.err, "");
}

// A capture started after the wall clock went back an hour (while none
// ran) sends times the channel holds already: the recorder stores its run
// after the first, both channels moved alike, and marks the step.
TEST(capture_clock, a_run_started_after_the_clock_went_back_is_stored_after_the_one_before) {
    const std::string dir = k_out + "/run_back", image = dir + "/store.img", key = unique_key("rb");
    fs::remove_all(dir);
    fs::create_directories(dir);
    run_guard guard{key, {}};
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image}, dir + "/recorder.log");
    guard.pids.push_back(rec);
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    const uint64_t base = 1799000000000ull;
    for (uint64_t b : {base, base - 3600000}) {
        const run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30 --base " +
                                   std::to_string(b));
        ASSERT_EQ(cap.code, 0) << cap.err;
    }
    const run_result st = ctl(key, "--json status");
    EXPECT_EQ(numbers(st.out, "clock_steps"), (std::vector<uint64_t>{1, 1, 1})) << st.out;
    kill(rec, SIGTERM);
    ASSERT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    const std::string rlog = slurp(dir + "/recorder.log");
    EXPECT_EQ(count(rlog, "ms before the channel's last end (a wall clock set back?)"), 1u) << rlog;
    const std::vector<channel_segs> chs = read_channels(image);
    ASSERT_EQ(chs.size(), 2u);
    uint64_t second_start[2] = {0, 0};
    for (size_t c = 0; c < 2; ++c) {
        const auto &v = chs[c].segs;
        ASSERT_EQ(v.size(), chs[c].name == "video" ? 250u : 434u) << chs[c].name;
        uint32_t marks = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) {
                ASSERT_GE(v[i].start_time, v[i - 1].end_time) << chs[c].name << " " << i;
            }
            if (v[i].flags & orvex_rec::seg_flag_clock_step) {
                ++marks;
                second_start[c] = v[i].start_time;
                EXPECT_EQ(i, v.size() / 2) << chs[c].name; // the second run's first frame
            }
        }
        EXPECT_EQ(marks, 1u) << chs[c].name;
    }
    // Moved alike: the runs' first frames still start together.
    EXPECT_EQ(second_start[0], second_start[1]);
    EXPECT_LE(second_start[0] - base, 5100u);
}

} // namespace
