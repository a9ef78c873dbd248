// The programs' TOML configuration (--config FILE) beyond the recorder's
// own file: one file with a table for each program runs both as it says,
// relative paths from its folder; the command line overrides it wherever
// it stands; every bad file of either program is refused in one line
// naming the file, the line and the key (exit 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

std::string fresh_dir(const std::string &name) {
    const std::string dir = k_out + "/config_" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

uint64_t store_bytes(const std::string &image) {
    run_result info = run(quote(ORVEX_STORE_TOOL) + " --json info " + quote(image));
    std::smatch m;
    if (info.code != 0 || !std::regex_search(info.out, m, std::regex("\"store_bytes\": (\\d+)"))) return 0;
    return std::stoull(m[1].str());
}

// Both programs from one file, its store path relative to the file's folder.
TEST(config_file, a_good_file_runs_both_programs_as_its_options_say) {
    const std::string dir = fresh_dir("good"), key = unique_key("g"), file = dir + "/orvex.toml";
    write(file, "# both programs\n[recorder]\nbus = \"" + key + "\"\nstore = \"data/store.img\"\nsize = \"8M\"\n"
                "cluster = 65536\nflush = 50\ncapture = 2\n\n[capture]\nbus = \"" + key + "\"\nspeed = 0\n"
                "wait = 30\nbase = 1767225600000\n");
    fs::create_directories(dir + "/data");
    pid_t rec = spawn("orvex-recorder", {"--config", file}, dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    run_result cap = run(quote(k_bin + "/orvex-capture") + " --config " + quote(file));
    EXPECT_EQ(cap.code, 0) << cap.err;
    EXPECT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
    run_result st = ctl(key, "--timeout 20000 status");
    EXPECT_NE(st.out.find("2026-01-01T00:00:00.000Z"), std::string::npos) << st.out; // base
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    EXPECT_EQ(store_bytes(dir + "/data/store.img"), 8u << 20);
    run_result clusters = run(quote(ORVEX_STORE_TOOL) + " --json info " + quote(dir + "/data/store.img"));
    EXPECT_NE(clusters.out.find("\"cluster_size\": 65536"), std::string::npos) << clusters.out;
    // The examples installed beside the units are good files.
    for (auto [prog, file] : {std::pair{"orvex-recorder", APPS_EXAMPLE_CONFIG},
                              std::pair{"orvex-capture", APPS_CAPTURE_EXAMPLE_CONFIG}}) {
        run_result ex = run(quote(k_bin + "/" + prog) + " --config " + quote(file) + " --version");
        EXPECT_EQ(ex.code, 0) << prog << ": " << ex.err;
    }
}

// A file lists cameras: capture takes the keys of the one --name names,
// over the file's others, and the command line over those.
TEST(config_file, capture_takes_the_camera_its_name_picks) {
    const std::string dir = fresh_dir("cameras"), file = dir + "/cameras.toml";
    write(file, "bus = \"" + unique_key("c") + "\"\nopen-timeout = 2000\n\n[[camera]]\nname = \"front\"\n"
                "input = \"front.mp4\"\n\n[[camera]]\nname = \"yard\"\ninput = \"yard.mp4\"\nverbose = true\n");
    for (const char *cam : {"front", "yard"}) {
        run_result r = run(quote(k_bin + "/orvex-capture") + " --config " + quote(file) + " --name " + cam);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("cannot open " + dir + "/" + cam + ".mp4: No such file or directory"), std::string::npos)
            << r.err;
    }
    run_result line = run(quote(k_bin + "/orvex-capture") + " --config " + quote(file) + " --name yard --input " +
                          quote(dir + "/other.mp4"));
    EXPECT_NE(line.err.find("cannot open " + dir + "/other.mp4"), std::string::npos) << line.err;
    for (const std::string &args : {std::string(""), std::string(" --name back")}) {
        run_result r = run(quote(k_bin + "/orvex-capture") + " --config " + quote(file) + args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err, "orvex-capture: " + file + ": " +
                             (args.empty() ? "lists cameras (front, yard): pick one with --name"
                                           : "lists no camera named back (it lists front, yard)") +
                             " (see --help)\n");
    }
}

// An option given on the command line wins over the file's, wherever it stands.
TEST(config_file, the_command_line_overrides_the_file) {
    const std::string dir = fresh_dir("override"), key = unique_key("o"), file = dir + "/orvex.toml";
    write(file, "[recorder]\nbus = \"" + unique_key("n") + "\"\nstore = \"file.img\"\nsize = \"8M\"\nflush = 50\n");
    pid_t rec = spawn("orvex-recorder", {"--size", "4M", "--config", file, "--bus", key, "--store", dir + "/line.img"},
                      dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    EXPECT_EQ(store_bytes(dir + "/line.img"), 4u << 20);
    EXPECT_FALSE(fs::exists(dir + "/file.img"));
    // A bad value on the command line is the command line's, not the file's.
    run_result bad = run(quote(k_bin + "/orvex-recorder") + " --config " + quote(file) + " --flush 1");
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "orvex-recorder: --flush takes milliseconds from 10 to 600000 (see --help)\n");
}

TEST(config_file, each_bad_file_is_refused_with_its_file_line_and_key) {
    const std::string dir = fresh_dir("bad");
    struct bad_file {
        const char *program, *text;
        int line;          // 0: no line (the file cannot be read)
        const char *key;   // "" for a syntax error
        const char *says;
    } const cases[] = {
        // unknown keys and tables
        {"orvex-recorder", "[recorder]\nstore = \"a.img\"\ncolour = 3\n", 3, "recorder.colour", "unknown key"},
        {"orvex-recorder", "[recordr]\nstore = \"a.img\"\n", 1, "recordr", "unknown key"},
        {"orvex-capture", "store = \"a.img\"\n", 1, "store", "unknown key"},
        {"orvex-capture", "[capture]\nfps = 25\n", 2, "capture.fps", "unknown key"},
        {"orvex-capture", "fps = 25\n", 1, "fps", "unknown key"},
        // the other program's table is checked too
        {"orvex-recorder", "[recorder]\nstore = \"a.img\"\n[capture]\nsped = 2\n", 4, "capture.sped", "unknown key"},
        // values of the wrong type
        {"orvex-recorder", "[recorder]\nflush = \"fast\"\n", 2, "recorder.flush", "takes a whole number, not a string"},
        {"orvex-recorder", "[recorder]\nstore = true\n", 2, "recorder.store", "takes a string (a path), not a boolean"},
        {"orvex-recorder", "[recorder]\nsize = 1.5\n", 2, "recorder.size", "takes a string or a whole number (a size"},
        {"orvex-recorder", "[recorder]\nbus = [\"a\"]\n", 2, "recorder.bus", "takes a string, not an array"},
        {"orvex-recorder", "recorder = 3\n", 1, "recorder", "takes a table, not an integer"},
        {"orvex-capture", "[capture]\nspeed = \"fast\"\n", 2, "capture.speed", "takes a number, not a string"},
        {"orvex-capture", "[capture]\nvideo = 7\n", 2, "capture.video", "takes a string (a path), not an integer"},
        // bad values, told as the option's own message
        {"orvex-recorder", "[recorder]\nstore = \"a.img\"\nsize = \"3T\"\n", 3, "recorder.size",
         "--size takes a size from 1M to 512G"},
        {"orvex-recorder", "[recorder]\n\nflush = -5\n", 3, "recorder.flush", "--flush takes milliseconds from 10 to 600000"},
        {"orvex-recorder", "[recorder]\ncluster = 5000\n", 2, "recorder.cluster", "--cluster takes a power of two"},
        {"orvex-recorder", "[recorder]\ncapture = 0\n", 2, "recorder.capture", "--capture takes a queue id"},
        {"orvex-recorder", "[recorder]\ntrace = 2000000\n", 2, "recorder.trace", "--trace takes a number of frames"},
        {"orvex-capture", "[capture]\nwait = 0\n", 2, "capture.wait", "--wait takes seconds from 1 to 3600"},
        {"orvex-capture", "\nwait = 4000\n", 2, "wait", "--wait takes seconds from 1 to 3600"},
        {"orvex-capture", "[capture]\nspeed = -1\n", 2, "capture.speed", "--speed takes a number from 0 to 1000000"},
        {"orvex-capture", "[capture]\nbase = -1\n", 2, "capture.base", "--base takes milliseconds"},
        // cameras
        {"orvex-capture", "[[camera]]\ninput = \"rtsp://cam/a\"\n", 1, "", ""},
        {"orvex-capture", "[[camera]]\nname = \"a\"\nfps = 1\n", 3, "camera.fps", "unknown key"},
        {"orvex-recorder", "[[camera]]\nname = \"a\"\nstall-timeout = \"1s\"\n", 3, "camera.stall-timeout",
         "takes a whole number, not a string"},
        {"orvex-capture", "[capture]\nverbose = 1\n", 2, "capture.verbose", "takes a boolean, not an integer"},
        // not TOML
        {"orvex-recorder", "[recorder]\nstore = \n", 2, "", ""},
        {"orvex-recorder", "[recorder]\nstore = \"a\"\nstore = \"b\"\n", 3, "", ""},
        {"orvex-capture", "[capture\n", 1, "", ""},
    };
    for (const bad_file &b : cases) {
        const std::string file = dir + "/" + std::to_string(&b - cases) + ".toml";
        write(file, b.text);
        run_result r = run(quote(k_bin + "/" + b.program) + " --bus " + unique_key("b") + " --config " + quote(file));
        const std::string what = std::string(b.program) + " with " + b.text + ": " + r.err;
        EXPECT_EQ(r.code, 2) << what;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
        EXPECT_EQ(r.err.rfind(std::string(b.program) + ": " + file + ":" + std::to_string(b.line) + ": ", 0), 0u) << what;
        if (*b.key) {
            EXPECT_NE(r.err.find(": key " + std::string(b.key) + ": " + b.says), std::string::npos) << what;
        }
    }
    // No file, or a folder: refused before anything runs.
    for (const std::string &file : {dir + "/none.toml", dir}) {
        run_result r = run(quote(k_bin + "/orvex-recorder") + " --config " + quote(file));
        EXPECT_EQ(r.code, 2) << file << ": " << r.err;
        EXPECT_EQ(r.err.rfind("orvex-recorder: " + file + ": ", 0), 0u) << r.err;
    }
    run_result twice = run(quote(k_bin + "/orvex-capture") + " --config a.toml --config b.toml");
    EXPECT_EQ(twice.code, 2);
    EXPECT_NE(twice.err.find("--config is given twice"), std::string::npos) << twice.err;
}

} // namespace
