// The installed programs' lines: ordinary states (a blank image, a recorder
// before its capture, a full bus) print no error lines, the log options
// set the libraries' level, and a program's own reasons survive
// BASEKIT_LOG_LEVEL=off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "postbus.h"
#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

const std::string k_store = ORVEX_STORE_TOOL, k_bus = ORVEX_BUS_TOOL;

std::string prog(const std::string &name) {
    if (name == "orvex-store") return quote(k_store);
    if (name == "orvex-bus") return quote(k_bus);
    return quote(k_bin + "/" + name);
}

bool has_lib_line(const std::string &text) {
    return text.find("err: ") != std::string::npos || text.find("warn: ") != std::string::npos;
}

std::string fresh_dir(const char *name) {
    const std::string dir = k_out + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void blank_image(const std::string &path, uintmax_t size) {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// Every program: a failing command says why with the libraries silenced;
// a bad --log-level is refused; --help shows the options.
TEST(program_logs, every_program_takes_the_options_and_says_why_it_fails) {
    const std::string dir = fresh_dir("logs_fail"), key = unique_key("lf");
    struct failing {
        const char *name, *args;
        int code;
        const char *says;
    } const cases[] = {
        {"orvex-recorder", "--store /nonexistent/x.img", 3, "/nonexistent/x.img: No such file or directory"},
        {"orvex-capture", "--video /nonexistent/v.h264", 3, "/nonexistent/v.h264"},
        {"orvex-ctl", "status", 3, "no bus of key"},
        {"orvex-trace", "--bus a/b", 3, "cannot be opened"},
        {"orvex-store", "info /nonexistent/x.img", 3, "No such file or directory"},
        {"orvex-bus", "query", 3, "no bus with the key"},
        {"orvex-web", "--listen 192.0.2.1:8080", 2, "needs an access token"},
    };
    for (const failing &x : cases) {
        std::string cmd = prog(x.name);
        const std::string args = x.args;
        if (std::string(x.name) == "orvex-bus") cmd += " " + args + " " + key;
        else if (args.find("--bus") == std::string::npos && std::string(x.name) != "orvex-store")
            cmd += " --bus " + key + " " + args;
        else cmd += " " + args;
        run_result r = run("BASEKIT_LOG_LEVEL=off " + cmd);
        EXPECT_EQ(r.code, x.code) << cmd << ": " << r.err;
        EXPECT_NE(r.err.find(x.says), std::string::npos) << cmd << ": " << r.err;
        EXPECT_FALSE(has_lib_line(r.err)) << cmd << ": " << r.err;

        r = run(cmd + " --log-level bogus");
        EXPECT_EQ(r.code, 2) << x.name << ": " << r.err;
        EXPECT_NE(r.err.find("'bogus'"), std::string::npos) << x.name << ": " << r.err;
        r = run(prog(x.name) + " --log-level");
        EXPECT_EQ(r.code, 2) << x.name << ": " << r.err;

        r = run(prog(x.name) + " --help");
        EXPECT_EQ(r.code, 0) << x.name;
        for (const char *w : {"-v, --verbose", "-q, --quiet", "--log-level LEVEL"})
            EXPECT_NE(r.out.find(w), std::string::npos) << x.name << " --help lacks " << w << ":\n" << r.out;
    }
    EXPECT_TRUE(run("ls /dev/shm | grep -q " + key).code != 0) << "names of " << key << " left";
}

// A blank image is no error: the store's lines about it are held and
// shown only with -v; a damaged one is an error, told without addresses.
TEST(program_logs, a_blank_image_prints_no_error_lines) {
    const std::string dir = fresh_dir("logs_blank"), img = dir + "/blank.img";
    blank_image(img, 4u << 20);
    struct level_case {
        const char *opt;
        bool lib_lines;
    } const cases[] = {{"", false}, {"-q", false}, {"--log-level warn", false}, {"-v", true}, {"--log-level=debug", true}};
    for (const level_case &x : cases) {
        run_result r = run(prog("orvex-store") + " " + x.opt + " info " + quote(img));
        EXPECT_EQ(r.code, 4) << x.opt << ": " << r.err;
        EXPECT_NE(r.err.find("is blank (all zeros)"), std::string::npos) << x.opt << ": " << r.err;
        EXPECT_EQ(has_lib_line(r.err), x.lib_lines) << x.opt << ": " << r.err;
    }
    // A damaged boot cluster: the store's lines at the default level, with
    // no address of the process in them; -q keeps only the reason.
    {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.write("damage", 6);
    }
    run_result r = run(prog("orvex-store") + " info " + quote(img));
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_TRUE(has_lib_line(r.err)) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex("0x[0-9a-f]{9,}"))) << r.err;
    EXPECT_NE(r.err.find("holds no valid store"), std::string::npos) << r.err;
    r = run(prog("orvex-store") + " -q info " + quote(img));
    EXPECT_TRUE(has_lib_line(r.err)) << "errors stay with -q: " << r.err;
    r = run(prog("orvex-store") + " --log-level off info " + quote(img));
    EXPECT_FALSE(has_lib_line(r.err)) << r.err;
    EXPECT_NE(r.err.find("holds no valid store"), std::string::npos) << r.err;
}

// The recorder formats a blank image and starts before its capture; the
// capture at --speed 0 fills a small bus (the test makes it first, so the
// programs take its size) while the recorder is stopped: every one of
// these is ordinary, and no program prints an error line. -q leaves the
// recorder's notes out.
TEST(program_logs, ordinary_states_print_no_error_lines) {
    const std::string dir = fresh_dir("logs_ordinary"), img = dir + "/store.img", key = unique_key("lo");
    blank_image(img, 16u << 20);
    // Eight demos (1.8 MB) through a 1 MiB bus.
    {
        std::ofstream v(dir + "/eight.h264", std::ios::binary);
        const std::string demo = slurp(std::string(APPS_DATA) + "/demo.h264");
        for (int i = 0; i < 8; ++i) v << demo;
    }
    mmq_list *bus = mmq_list_create(key.c_str(), 1u << 20, 32);
    ASSERT_NE(bus, nullptr);
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", img}, dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    // The recorder has read the queue it found (and asked the capture that
    // is not there yet for frames) before capture starts.
    for (int i = 0; i < 200 && slurp(dir + "/recorder.log").find("on bus") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(rec, SIGSTOP);
    pid_t cap = spawn("orvex-capture", {"--bus", key, "--speed", "0", "--video", dir + "/eight.h264"},
                      dir + "/capture.log");
    mmq_info info{};
    for (int i = 0; i < 1000 && mmq_query(bus, &info) == 0 && info.alloc_fails == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(info.alloc_fails, 0u) << "the bus never filled";
    kill(rec, SIGCONT);
    EXPECT_EQ(wait_end(cap, 60000), 0) << slurp(dir + "/capture.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    mmq_list_destroy(bus);
    const std::string rlog = slurp(dir + "/recorder.log"), clog = slurp(dir + "/capture.log");
    EXPECT_FALSE(has_lib_line(rlog)) << rlog;
    EXPECT_FALSE(has_lib_line(clog)) << clog;
    EXPECT_NE(rlog.find("held no store: formatted"), std::string::npos) << rlog;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(clog, m, std::regex("(\\d+) waited for room on the bus"))) << clog;
    EXPECT_GT(std::stoul(m[1].str()), 0u) << clog;
    EXPECT_NE(clog.find("1000 video and 217 audio acknowledged"), std::string::npos) << clog;

    // -q: a clean run of the recorder prints nothing of its own.
    const std::string qkey = unique_key("lq");
    pid_t quiet = spawn("orvex-recorder", {"-q", "--bus", qkey, "--store", dir + "/quiet.img"}, dir + "/quiet.log");
    ASSERT_TRUE(wait_ready(qkey, quiet, 30000)) << slurp(dir + "/quiet.log");
    kill(quiet, SIGTERM);
    EXPECT_EQ(wait_end(quiet, 30000), 0);
    EXPECT_EQ(slurp(dir + "/quiet.log"), "");
    EXPECT_TRUE(run("ls /dev/shm | grep -q -e " + key + " -e " + qkey).code != 0) << "bus names left";
}

// The bus's dump shows places in the map as offsets, never an address of
// the process, unless -v.
TEST(program_logs, the_bus_dump_prints_no_address_by_default) {
    const std::string key = unique_key("ld");
    mmq_list *bus = mmq_list_create(key.c_str(), 1u << 20, 8);
    ASSERT_NE(bus, nullptr);
    ASSERT_NE(mmq_open(bus, 5), nullptr);
    void *msg = mmq_alloc(bus, 64, "test", 1);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(mmq_save(bus, 5, msg, MMQ_SAVE_NO_TRANSFER), 0);
    const std::regex address("0x[0-9a-f]{9,}");
    run_result r = run(prog("orvex-bus") + " dump " + key + " --type all");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(std::regex_search(r.out, address)) << r.out;
    EXPECT_NE(r.out.find("map+0x"), std::string::npos) << r.out;
    r = run(prog("orvex-bus") + " -v dump " + key + " --type all");
    EXPECT_TRUE(std::regex_search(r.out, address)) << r.out;
    mmq_list_destroy(bus);
}

} // namespace
