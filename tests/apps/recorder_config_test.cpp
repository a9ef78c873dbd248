// The recorder's configuration file: every option from TOML, the command
// line over it, and each bad file refused with its file, line and key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of that statement: the text is
// in the file before the path goes to a program that opens it.
std::string write_config(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
    return path;
}

TEST(recorder_config, a_good_file_sets_every_option_and_the_command_line_overrides_it) {
    const std::string dir = k_out + "/recorder_config_good", key = unique_key("k");
    // Images left by an earlier run would upset the checks on which store file exists, so the
    // directory starts empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string conf = write_config(dir + "/recorder.toml",
                                          "# the recorder's settings\n"
                                          "bus = \"" + key + "\"\n"
                                          "store = \"" + dir + "/from_file.img\"\n"
                                          "size = \"4M\"\n"
                                          "cluster = \"64K\"\n"
                                          "flush = 200\n"
                                          "capture = 2\n"
                                          "trace = 0\n");
    // The file's store, overridden on the command line; its size and bus kept.
    pid_t rec = spawn("orvex-recorder", {"--config", conf, "--store", dir + "/from_line.img"}, dir + "/recorder.log");
    // No --bus is passed, so an answer on this key shows that the bus came from the file.
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    EXPECT_FALSE(fs::exists(dir + "/from_file.img"));
    ASSERT_TRUE(fs::exists(dir + "/from_line.img"));
    // The size is only in the file: "4M" is 4 << 20 = 4194304 bytes, so overriding the store
    // leaves the file's other keys in force.
    EXPECT_EQ(fs::file_size(dir + "/from_line.img"), 4u << 20);
    run_result info = run(quote(ORVEX_STORE_TOOL) + " --json info " + quote(dir + "/from_line.img"));
    EXPECT_NE(info.out.find("\"cluster_size\": 65536"), std::string::npos) << info.out;
}

// The example shipped with the programs is a file the recorder takes.
TEST(recorder_config, the_shipped_example_is_taken) {
    const std::string dir = k_out + "/recorder_config_example", key = unique_key("e");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Bus and store are given on the command line so that the run keeps to its own key and
    // directory whatever the example names.
    pid_t rec = spawn("orvex-recorder", {"--config", APPS_EXAMPLE_CONFIG, "--bus", key, "--store", dir + "/s.img"},
                      dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    // No --size is passed, so these 16 << 20 = 16777216 bytes come from the example or the
    // recorder's default.
    EXPECT_EQ(fs::file_size(dir + "/s.img"), 16u << 20);
}

TEST(recorder_config, each_bad_file_is_refused_with_its_file_line_and_key) {
    const std::string dir = k_out + "/recorder_config_bad";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct bad {
        const char *text, *says;
    } const cases[] = {
        {"store = \"x.img\"\nspeed = 4\n", ":2: key speed: unknown key"},
        {"size = \"64Q\"\n", ":1: key size: --size takes a size from 1M to 512G"},
        {"\nflush = 5\n", ":2: key flush: --flush takes milliseconds from 10 to 600000"},
        {"cluster = 1.5\n", ":1: key cluster: takes a string or a whole number"},
        {"bus = [\"a\"]\n", ":1: key bus: takes a string, not an array"},
        {"[store]\npath = \"x\"\n", ":1: key store: takes a string (a path), not a table"},
        {"store = \"unclosed\n", ":1: "},
    };
    // Numbers the files bad0.toml to bad6.toml, so the path in a message also tells which case it
    // belongs to.
    int n = 0;
    for (const bad &x : cases) {
        const std::string conf = write_config(dir + "/bad" + std::to_string(n++) + ".toml", x.text);
        const std::string image = dir + "/store.img";
        // The valid --store and --bus do not rescue a bad value for the same key in the file: the
        // bus and [store] cases must still fail.
        run_result r = run(quote(k_bin + "/orvex-recorder") + " --config " + quote(conf) + " --store " +
                           quote(image) + " --bus " + unique_key("b"));
        EXPECT_EQ(r.code, 2) << x.text << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(conf + x.says), std::string::npos) << x.text << ": " << r.err;
        // The cases share one image path, so an image made by one would fail this check in the
        // later ones too.
        EXPECT_FALSE(fs::exists(image));
    }
    // With no file to read there is no line or key to name, so only the exit code and the path are
    // checked.
    run_result missing = run(quote(k_bin + "/orvex-recorder") + " --config " + quote(dir + "/none.toml"));
    EXPECT_EQ(missing.code, 2) << missing.err;
    EXPECT_NE(missing.err.find(dir + "/none.toml"), std::string::npos) << missing.err;
}

} // namespace
