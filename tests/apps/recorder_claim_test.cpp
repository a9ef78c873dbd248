// One writer per store and one component per queue: a second recorder on
// an image, orvex-store import or format into a live store, a second
// recorder or capture on one bus are each refused in one line naming the
// holder (exit 3), and the first records every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

size_t lines_of(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

struct live_recorder {
    std::string dir, image, key, log;
    pid_t pid = -1;
    explicit live_recorder(const std::string &name) : dir(k_out + "/" + name), image(dir + "/store.img") {
        fs::remove_all(dir);
        fs::create_directories(dir);
        key = unique_key("c");
        log = dir + "/recorder.log";
        pid = spawn("orvex-recorder", {"--bus", key, "--store", image, "--size", "8M", "--flush", "50"}, log);
    }
    ~live_recorder() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_end(pid, 30000);
        }
    }
    // Capture on its bus: every frame acknowledged, each stored once.
    void records_everything(const std::string &cap_args = "--speed 0") {
        run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " " + cap_args + " --wait 30");
        EXPECT_EQ(cap.code, 0) << cap.err;
        EXPECT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
        run_result st = ctl(key, "--timeout 20000 status");
        EXPECT_NE(st.out.find("next frame 217"), std::string::npos) << st.out;
        EXPECT_NE(st.out.find("next frame 125"), std::string::npos) << st.out;
    }
    void stops_well() {
        kill(pid, SIGTERM);
        EXPECT_EQ(wait_end(pid, 30000), 0) << slurp(log);
        pid = -1;
    }
};

TEST(one_writer, a_second_writer_of_a_live_image_is_refused_and_the_first_stores_every_frame) {
    live_recorder a("image");
    ASSERT_TRUE(wait_ready(a.key, a.pid, 30000)) << slurp(a.log);
    const std::string holder = "is in use by orvex-recorder (pid " + std::to_string(a.pid) + ")";
    const std::string store = quote(ORVEX_STORE_TOOL);
    const std::string data = APPS_DATA;
    struct second {
        std::string cmd;
    } const cases[] = {
        {quote(k_bin + "/orvex-recorder") + " --bus " + unique_key("b") + " --store " + quote(a.image)},
        {store + " import " + quote(a.image) + " --video " + quote(data + "/demo.h264")},
        {store + " format " + quote(a.image) + " --size 8M"},
        {store + " format " + quote(a.image) + " --size 8M --force"},
    };
    for (const second &x : cases) {
        run_result r = run(x.cmd);
        EXPECT_EQ(r.code, 3) << x.cmd << ": " << r.err;
        EXPECT_EQ(lines_of(r.err), 1u) << x.cmd << ": " << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << x.cmd << ": " << r.err;
    }
    a.records_everything();
    // A look reads beside the writer.
    run_result info = run(store + " info " + quote(a.image));
    EXPECT_EQ(info.code, 0) << info.err;
    a.stops_well();
    // Once it is gone the image is free again.
    run_result again = run(store + " format " + quote(a.image) + " --size 8M --force");
    EXPECT_EQ(again.code, 0) << again.err;
}

TEST(one_writer, a_second_component_for_a_served_queue_is_refused_and_the_first_goes_on) {
    live_recorder a("queue");
    ASSERT_TRUE(wait_ready(a.key, a.pid, 30000)) << slurp(a.log);
    const std::string other = a.dir + "/other.img";
    run_result r = run(quote(k_bin + "/orvex-recorder") + " --bus " + a.key + " --store " + quote(other));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("is served by pid " + std::to_string(a.pid) + " (orvex-recorder)"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(other)) << "the refused recorder made its image";

    // A second capture while the first sends (paced, so it is still there).
    const std::string log1 = a.dir + "/capture1.log";
    pid_t cap1 = spawn("orvex-capture", {"--bus", a.key, "--speed", "2", "--wait", "30"}, log1);
    // Once it holds the id (its claim shows among the machine's sockets).
    bool holds = false;
    for (int i = 0; i < 2000 && !holds; ++i) {
        holds = slurp("/proc/net/unix").find("@orvex-bus/" + a.key + "/2") != std::string::npos;
        if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(holds) << slurp(log1);
    std::smatch m;
    run_result second = run(quote(k_bin + "/orvex-capture") + " --bus " + a.key + " --speed 0 --wait 5");
    EXPECT_EQ(second.code, 3) << second.err;
    EXPECT_EQ(lines_of(second.err), 1u) << second.err;
    EXPECT_TRUE(std::regex_search(second.err, m, std::regex("queue 2 of the bus \"" + a.key +
                                                            "\" is served by pid (\\d+) \\(orvex-capture\\)")))
        << second.err;
    if (!m.empty()) {
        EXPECT_EQ(std::stoi(m[1].str()), cap1);
    }
    EXPECT_EQ(wait_end(cap1, 60000), 0) << slurp(log1);
    EXPECT_NE(slurp(log1).find("125 video and 217 audio acknowledged"), std::string::npos) << slurp(log1);
    run_result st = ctl(a.key, "--timeout 20000 status");
    EXPECT_NE(st.out.find("next frame 217"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("next frame 125"), std::string::npos) << st.out;
    a.stops_well();
}

} // namespace
